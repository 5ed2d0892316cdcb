#include <cstring>
#include <string>

#include "cards/id_codes.h"
#include "support/fixture.h"

extern "C" uint8_t test_call_xor(int32_t a, int32_t b);

namespace cardrw::test {
namespace {

TEST(Convert, NumbersToBytesAndBack) {
    uint8_t out[4] = {};
    EXPECT_EQ(short_uchar(0x1234, out), 0);
    EXPECT_EQ(bytes(out, out + 2), hex("34 12"));
    int16_t s = 0;
    EXPECT_EQ(uchar_short(out, &s), 0);
    EXPECT_EQ(s, 0x1234);
    const uint8_t negative[] = {0xFE, 0xFF};
    uchar_short(negative, &s);
    EXPECT_EQ(s, -2);

    EXPECT_EQ(float_uchar(1.0f, out), 0);
    EXPECT_EQ(bytes(out, out + 4), hex("00 00 80 3F"));
    float f = 0;
    EXPECT_EQ(uchar_float(out, &f), 0);
    EXPECT_EQ(f, 1.0f);
    uint8_t same[4];
    EXPECT_EQ(long_uchar(1065353216, same), 0);
    EXPECT_EQ(bytes(same, same + 4), hex("00 00 80 3F"));
    int32_t l = 0;
    EXPECT_EQ(uchar_long(hex("78 56 34 F2").data(), &l), 0);
    EXPECT_EQ(l, int32_t(0xF2345678));
    float_uchar(-2.5f, out);
    uchar_float(out, &f);
    EXPECT_EQ(f, -2.5f);
}

TEST(Convert, HexTextToBytes) {
    char text[] = "0aFf";
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(asc_hex(text, out, 2), 0);
    EXPECT_EQ(bytes(out, out + 3), hex("0A FF EE"));
    EXPECT_STREQ(text, "0AFF");

    char bad[] = "0G";
    out[0] = 0xEE;
    EXPECT_EQ(asc_hex(bad, out, 1), err_no_reader);
    EXPECT_EQ(out[0], 0xEE);

    char second_bad[] = "12x4";  // upper-cased to 12X4; the second byte fails
    EXPECT_EQ(asc_hex(second_bad, out, 2), err_no_reader);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_STREQ(second_bad, "12X4");

    char high[] = "\xC1" "1";
    EXPECT_EQ(asc_hex(high, out, 1), err_no_reader);

    char whole[] = "ab cd";  // the whole text is upper-cased, even past count
    EXPECT_EQ(asc_hex(whole, out, 0), 0);
    EXPECT_STREQ(whole, "AB CD");
}

TEST(Convert, BytesToHexText) {
    const uint8_t data[] = {0x0A, 0xFF};
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(hex_asc(data, text, 2), 0);
    EXPECT_EQ(std::string(text, 6), std::string("0AFF\0x", 6));
    EXPECT_EQ(hex_asc(data, text, 0), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], 'A');
    EXPECT_EQ(hex_asc(data, text, -3), 0);
    EXPECT_EQ(text[0], 0);
}

TEST(Convert, CopyAndXor) {
    const uint8_t src[] = {1, 2, 3, 4};
    uint8_t dst[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(asc_asc(src, dst, 4), 0);
    EXPECT_EQ(bytes(dst, dst + 5), hex("01 02 03 04 09"));
    EXPECT_EQ(test_call_xor(0x0F, 0xF0), 0xFF);
    EXPECT_EQ(test_call_xor(0x1FF, 0x100), 0xFF);  // only the low bytes count
    EXPECT_EQ(cardrw_xor(0x0F, 0xF0), 0xFF);
}

TEST(Convert, CommBccConvertsInPlace) {
    struct row {
        std::string text;
        int16_t length;
        uint8_t result;
        std::string expected;  // the text afterwards
    };
    const row rows[] = {
        {"0102f0", 6, 0xF3, std::string("\x01\x02\xF0\xF3\x00", 5) + ""},
        // An odd length ignores its last character; the characters behind
        // the five bytes written stay.
        {"0102f0Z", 7, 0xF3, std::string("\x01\x02\xF0\xF3\x00", 5) + "0Z"},
        // The whole text up to its zero is upper-cased, as the conversion
        // does, also behind the characters converted.
        {"0102f0ab", 6, 0xF3, std::string("\x01\x02\xF0\xF3\x00", 5) + "0AB"},
        {"", 0, 0x00, std::string("\x00\x00", 2)},
        {"AB", -4, 0x00, std::string("\x00\x00", 2)},
        // A non-hexadecimal character ends the conversion: only the bytes
        // before it count.
        {"0102G304", 8, 0x03, std::string("\x01\x02\x03\x00", 4) + "G304"},
        {"0X", 2, 0x00, std::string("\x00\x00", 2)},
    };
    for (const row& r : rows) {
        std::string buffer = r.text + std::string(8, '\0');
        EXPECT_EQ(comm_bcc(r.length, buffer.data()), r.result) << r.text;
        EXPECT_EQ(buffer.substr(0, r.expected.size()), r.expected) << r.text;
    }
}

TEST(Convert, CommBccCutsLongText) {
    // 298 zero bytes, then 5A: past the 597-character limit, so it does not count.
    for (int16_t length : {int16_t(598), int16_t(700), int16_t(32767)}) {
        std::string text;
        for (int i = 0; i < 298; ++i) text += "00";
        text += "5A5A";
        text.push_back('\0');
        EXPECT_EQ(comm_bcc(length, text.data()), 0x00) << length;
        EXPECT_EQ(uint8_t(text[298]), 0x00);  // the check byte
        EXPECT_EQ(uint8_t(text[299]), 0x00);  // the terminating zero
        EXPECT_EQ(text[300], '0');            // the text behind is untouched
    }
    std::string text;
    for (int i = 0; i < 297; ++i) text += "00";
    text += "5A";
    EXPECT_EQ(comm_bcc(int16_t(text.size()), text.data()), 0x5A);  // 298 bytes: all count
}

TEST(Convert, SetCodeFillsTheTable) {
    uint8_t codes[120];
    for (int i = 0; i < 120; ++i) codes[i] = uint8_t(i);
    EXPECT_EQ(set_code(3, 25, 120, codes), 0);
    EXPECT_EQ(cards::id_code_table[3].count, 20);
    EXPECT_EQ(cards::id_code_table[3].codes[99], 99);

    EXPECT_EQ(set_code(9, 1, 2, codes), err_address);
    EXPECT_EQ(set_code(-1, 1, 2, codes), err_address);

    // A shorter copy leaves the rest of the area as it was.
    const uint8_t pair[] = {0x12, 0x34};
    EXPECT_EQ(set_code(3, 1, 2, pair), 0);
    EXPECT_EQ(cards::id_code_table[3].count, 1);
    EXPECT_EQ(cards::id_code_table[3].codes[0], 0x12);
    EXPECT_EQ(cards::id_code_table[3].codes[2], 2);
    EXPECT_TRUE(cards::id_code_listed(3, pair, 2));
    EXPECT_FALSE(cards::id_code_listed(3, codes + 2, 2));

    EXPECT_EQ(set_code(3, -1, -5, pair), 0);
    EXPECT_EQ(cards::id_code_table[3].count, 0);
    EXPECT_FALSE(cards::id_code_listed(3, pair, 2));

    // No bytes to copy: the codes pointer is not touched, so null is fine.
    EXPECT_EQ(set_code(3, 0, 0, nullptr), 0);
    EXPECT_EQ(cards::id_code_table[3].codes[0], 0x12);

    // Four-byte entries: the second entry of slot 6 matches.
    const uint8_t wide[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(set_code(6, 2, 8, wide), 0);
    EXPECT_TRUE(cards::id_code_listed(6, wide + 4, 4));
    EXPECT_FALSE(cards::id_code_listed(6, wide + 2, 4));
}

}  // namespace
}  // namespace cardrw::test
