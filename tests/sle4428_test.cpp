// SLE4428 and SLE4418: frames, argument checks, and the functions against
// the virtual cards.
#include "sim/card_sle44xx.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using sim::sle4428_card;

class Sle4428 : public card_test<sle4428_card> {
protected:
    void unlock() {
        ASSERT_EQ(csc_4428(handle, 2, hex("FF FF").data()), err_ok);
        clear_frames();
    }
};

// One card model serves both chips; this fixture puts in its SLE4418 form before the shared set-up
// runs.
class Sle4418 : public card_test<sle4428_card> {
protected:
    void SetUp() override {
        insert(sle4428_card::chip::sle4418);
        card_test::SetUp();
    }
};

TEST_F(Sle4428, SendsTheDocumentedFrames) {
    // Static storage lets the captureless lambdas use these. The buffer is sized for reads with
    // protect bits, which return two bytes for one card byte: 1000 bytes need 2000.
    static const bytes data = counting(300, 0x40);
    static uint8_t buffer[2100];
    static int16_t counter;
    // A frame carries at most 144 data bytes here, so a read of 289 goes as 144 + 144 + 1 at 0,
    // 0x90 and 0x120. Reads with protect bits return double and move on by 72: 1000 = 13 * 72 +
    // 64, fourteen frames with 0x40 in the last. Row order matters near the end: the wrong code in
    // the csc_4428 row locks the card again, so the wsc_4428 row expects -0x87.
    const frame_row rows[] = {
        {"srd_4428 0 289", [](int32_t h) { return srd_4428(h, 0, 289, buffer); },
         err_ok, {frame("AA 61 00 07 77 00 00 00 00 00 90"), frame("AA 61 00 07 77 00 00 00 90 00 90"),
          frame("AA 61 00 07 77 00 00 01 20 00 01")}},
        {"srd_4418 1023 1", [](int32_t h) { return srd_4418(h, 1023, 1, buffer); },
         err_card_type, {frame("AA 61 00 07 76 00 00 03 FF 00 01")}},
        {"swr_4428 1020 1", [](int32_t h) { return swr_4428(h, 1020, 1, data.data()); },
         err_ok, {frame("AA 60 00 06 77 00 00 03 FC 40")}},
        {"swr_4418 1000 22", [](int32_t h) { return swr_4418(h, 1000, 22, data.data()); },
         err_card_type, {frame("AA 60 00 1B 76 00 00 03 E8", bytes(data.begin(), data.begin() + 22))}},
        {"swr_4418 1021 1", [](int32_t h) { return swr_4418(h, 1021, 1, data.data()); },
         err_card_type, {frame("AA 60 00 06 76 00 00 03 FD 40")}},
        {"rdwpb_4428 10 1000", [](int32_t h) { return rdwpb_4428(h, 10, 1000, buffer); },
         err_ok, {frame("AA 6E 00 07 77 00 00 00 0A 00 48"), frame("AA 6E 00 07 77 00 00 00 52 00 48"),
          frame("AA 6E 00 07 77 00 00 00 9A 00 48"), frame("AA 6E 00 07 77 00 00 00 E2 00 48"),
          frame("AA 6E 00 07 77 00 00 01 2A 00 48"), frame("AA 6E 00 07 77 00 00 01 72 00 48"),
          frame("AA 6E 00 07 77 00 00 01 BA 00 48"), frame("AA 6E 00 07 77 00 00 02 02 00 48"),
          frame("AA 6E 00 07 77 00 00 02 4A 00 48"), frame("AA 6E 00 07 77 00 00 02 92 00 48"),
          frame("AA 6E 00 07 77 00 00 02 DA 00 48"), frame("AA 6E 00 07 77 00 00 03 22 00 48"),
          frame("AA 6E 00 07 77 00 00 03 6A 00 48"), frame("AA 6E 00 07 77 00 00 03 B2 00 40")}},
        {"rdwpb_4418 0 3", [](int32_t h) { return rdwpb_4418(h, 0, 3, buffer); },
         err_card_type, {frame("AA 6E 00 07 76 00 00 00 00 00 03")}},
        {"wrwpb_4428 5 2", [](int32_t h) { return wrwpb_4428(h, 5, 2, data.data()); },
         err_ok, {frame("AA 6D 00 07 77 00 00 00 05 40 41")}},
        {"wrwpb_4428 150 145", [](int32_t h) { return wrwpb_4428(h, 150, 145, data.data()); },
         err_ok, {frame("AA 6D 00 95 77 00 00 00 96", bytes(data.begin(), data.begin() + 144)),
          frame("AA 6D 00 06 77 00 00 01 26", {data[144]})}},
        {"pwr_4428 7 1", [](int32_t h) { return pwr_4428(h, 7, 1, data.data()); },
         err_ok, {frame("AA 6F 00 06 77 00 00 00 07 40")}},
        {"pwr_4418 1023 1", [](int32_t h) { return pwr_4418(h, 1023, 1, data.data()); },
         err_card_type, {frame("AA 6F 00 06 76 00 00 03 FF 40")}},
        {"csc_4428", [](int32_t h) { return csc_4428(h, 2, data.data()); }, -0x87, {frame("AA 64 00 07 77 00 00 00 00 40 41")}},
        {"wsc_4428", [](int32_t h) { return wsc_4428(h, 2, data.data()); }, -0x87, {frame("AA 60 00 07 77 00 00 03 FE 40 41")}},
        {"rsc_4428", [](int32_t h) { return rsc_4428(h, 2, buffer); }, err_ok, {frame("AA 61 00 07 77 00 00 03 FE 00 02")}},
        {"rsct_4428", [](int32_t h) { return rsct_4428(h, &counter); }, err_ok, {frame("AA 67 00 07 77 00 00 00 00 00 01")}},
        {"chk_4428", [](int32_t h) { return chk_4428(h); }, err_ok, {frame("AA 61 00 07 77 00 00 00 00 00 04")}},
        {"chk_4418", [](int32_t h) { return chk_4418(h); }, err_ok, {}},
        {"auto_chk", [](int32_t h) { return auto_chk(h); }, err_ok, {}},
    };
    // Multi-piece rows need an unlocked SLE4428 (the SLE4418 rows stop at
    // their first frame, which names the other chip).
    card->unlocked = true;
    expect_frames(rows);
}

TEST_F(Sle4428, RefusesBadArgumentsWithoutSending) {
    static const bytes data(1100, 0x55);
    static uint8_t buffer[2200];
    // The limits differ by function and chip. Plain reads reach 1023 on both, but SLE4428 writes
    // and protect-bit functions stop at 1020, before the counter and the code. So 22 bytes at 1000
    // would end at 1021 and give err_length here, although swr_4418 sends the same range.
    const check_row rows[] = {
        {"srd_4428 1024 1", [](int32_t h) { return srd_4428(h, 1024, 1, buffer); }, err_address},
        {"srd_4428 -1 1", [](int32_t h) { return srd_4428(h, -1, 1, buffer); }, err_address},
        {"srd_4428 0 1025", [](int32_t h) { return srd_4428(h, 0, 1025, buffer); }, err_length},
        {"srd_4428 0 0", [](int32_t h) { return srd_4428(h, 0, 0, buffer); }, err_length},
        {"srd_4418 1024 1", [](int32_t h) { return srd_4418(h, 1024, 1, buffer); }, err_address},
        {"srd_4418 1 1024", [](int32_t h) { return srd_4418(h, 1, 1024, buffer); }, err_length},
        {"swr_4428 1021 1", [](int32_t h) { return swr_4428(h, 1021, 1, data.data()); }, err_address},
        {"swr_4428 1000 22", [](int32_t h) { return swr_4428(h, 1000, 22, data.data()); }, err_length},
        {"swr_4418 1024 1", [](int32_t h) { return swr_4418(h, 1024, 1, data.data()); }, err_address},
        {"swr_4418 1000 25", [](int32_t h) { return swr_4418(h, 1000, 25, data.data()); }, err_length},
        {"rdwpb_4428 1021 1", [](int32_t h) { return rdwpb_4428(h, 1021, 1, buffer); }, err_address},
        {"rdwpb_4428 0 1022", [](int32_t h) { return rdwpb_4428(h, 0, 1022, buffer); }, err_length},
        {"rdwpb_4418 0 -3", [](int32_t h) { return rdwpb_4418(h, 0, -3, buffer); }, err_length},
        {"wrwpb_4428 1020 2", [](int32_t h) { return wrwpb_4428(h, 1020, 2, data.data()); }, err_length},
        {"wrwpb_4418 -5 2", [](int32_t h) { return wrwpb_4418(h, -5, 2, data.data()); }, err_address},
        {"pwr_4428 1021 1", [](int32_t h) { return pwr_4428(h, 1021, 1, data.data()); }, err_address},
        {"pwr_4418 0 0", [](int32_t h) { return pwr_4418(h, 0, 0, data.data()); }, err_length},
        {"csc_4428 3", [](int32_t h) { return csc_4428(h, 3, data.data()); }, err_length},
        {"wsc_4428 1", [](int32_t h) { return wsc_4428(h, 1, data.data()); }, err_length},
        {"rsc_4428 3", [](int32_t h) { return rsc_4428(h, 3, buffer); }, err_length},
    };
    expect_refused(rows);
}

TEST_F(Sle4428, WritesReadsAndProtectsByteByByte) {
    const bytes data = counting(300, 0x11);
    EXPECT_EQ(swr_4428(handle, 100, 300, data.data()), -0x87) << "a locked card refuses writes";
    unlock();
    ASSERT_EQ(swr_4428(handle, 100, 300, data.data()), err_ok);
    bytes back(300);
    ASSERT_EQ(srd_4428(handle, 100, 300, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // Write with protect bits, then read the pairs back.
    ASSERT_EQ(wrwpb_4428(handle, 10, 2, hex("A1 A2").data()), err_ok);
    bytes pairs(8, 0xEE);
    ASSERT_EQ(rdwpb_4428(handle, 9, 4, pairs.data()), err_ok);
    // The second byte of a pair is 00 for a protected byte and 01 for a free one. Neighbours 9 and
    // 12 stay free, and byte 11 now refuses a write although the card is open.
    EXPECT_EQ(pairs, hex("FF 01 A1 00 A2 00 FF 01"));
    EXPECT_EQ(swr_4428(handle, 11, 1, hex("00").data()), -0x87);
    // A protect write sets the bits only where the bytes hold the data.
    ASSERT_EQ(pwr_4428(handle, 100, 2, hex("11 00").data()), err_ok);
    // Byte 100 holds 0x11 and matches; byte 101 holds 0x12, not 00, and stays free. The call still
    // returns err_ok, so success does not prove that the bits were set.
    EXPECT_TRUE(card->protect_bits[100]);
    EXPECT_FALSE(card->protect_bits[101]);
}

TEST_F(Sle4428, TheCounterAndTheCodeTakeNoProtectBit) {
    card->unlocked = true;
    struct row {
        uint32_t address;
        const char* data;  // what the bytes there hold, so that only the refusal stops the protect
        uint8_t status;
    };
    const row rows[] = {
        {1020, "FF", 0x00}, {1021, "FF", 0x87}, {1019, "FF FF FF", 0x87}, {1022, "FF FF", 0x87}, {1023, "FF", 0x87},
    };
    // The command goes straight to the card model, because pwr_4428 would refuse 1021 itself. A
    // range that touches 1021 to 1023 is refused as a whole: three bytes at 1019 set no bit at
    // 1019 either, which the final comparison confirms.
    for (const row& r : rows) {
        const bytes data = hex(r.data);
        const sim::command c{.code = 0x6F, .target = 0x77, .address = r.address, .tail = data.data(),
                             .tail_size = data.size()};
        EXPECT_EQ(card->handle(c).status, r.status) << r.address;
    }
    std::vector<bool> expected(1024, false);
    expected[1020] = true;
    EXPECT_EQ(card->protect_bits, expected);
}

TEST_F(Sle4428, AReadWithProtectBitsFailingOnItsSecondPieceKeepsTheFirst) {
    unlock();
    ASSERT_EQ(wrwpb_4428(handle, 0, 3, hex("01 02 03").data()), err_ok);
    bytes buffer(200, 0xEE);
    fault_on_frame(2, "status=0x8A");
    // The 100 card bytes go as 72 + 28. The first piece has already filled 72 * 2 = 144 buffer
    // bytes when the second fails, and the last 56 keep their EE. After an error the caller may
    // therefore hold part of the data.
    EXPECT_EQ(rdwpb_4428(handle, 0, 100, buffer.data()), -0x8A);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 8), hex("01 00 02 00 03 00 91 01"));
    EXPECT_EQ(buffer[143], 0x01);
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(56, 0xEE));
}

TEST_F(Sle4428, AReadWithProtectBitsFillsTwoBytesPerCardByte) {
    // The i >> 8 term tells the 256-byte pages apart; i * 7 alone repeats after 256 bytes and
    // would hide an address that is wrong by a whole page.
    for (size_t i = 0; i < 1021; ++i) card->memory()[i] = uint8_t(i * 7 + (i >> 8));
    // The protected bytes sit at the edges: 10 is the first byte read, 81 and 82 lie on either
    // side of the first piece's end (10 + 72 = 82), 1009 is the last byte read, and 1010 must not
    // show up.
    for (size_t i : {10, 11, 81, 82, 500, 1009, 1010}) card->protect_bits[i] = true;
    bytes buffer(2001, 0xEE);
    ASSERT_EQ(rdwpb_4428(handle, 10, 1000, buffer.data()), err_ok);
    bytes expected;
    for (size_t i = 10; i < 1010; ++i) {
        expected.push_back(card->memory()[i]);
        expected.push_back(card->protect_bits[i] ? 0x00 : 0x01);
    }
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 2000), expected);
    EXPECT_EQ(buffer[2000], 0xEE) << "the byte after the 2000 is left alone";
}

TEST_F(Sle4428, EightWrongCodesLockTheCard) {
    card->set_bytes(sle4428_card::code_address, hex("12 34"));
    const bytes right = hex("12 34"), wrong = hex("12 35");
    int16_t left = -1;
    ASSERT_EQ(rsct_4428(handle, &left), err_ok);
    EXPECT_EQ(left, 8);
    EXPECT_EQ(csc_4428(handle, 2, wrong.data()), -0x87);
    ASSERT_EQ(rsct_4428(handle, &left), err_ok);
    EXPECT_EQ(left, 7);
    // The right code restores all eight attempts, so the loop below needs eight more misses to
    // reach 0. With none left the card refuses the right code too.
    ASSERT_EQ(csc_4428(handle, 2, right.data()), err_ok);
    ASSERT_EQ(rsct_4428(handle, &left), err_ok);
    EXPECT_EQ(left, 8);
    for (int16_t expected = 7; expected >= 0; --expected) {
        EXPECT_EQ(csc_4428(handle, 2, wrong.data()), -0x87);
        ASSERT_EQ(rsct_4428(handle, &left), err_ok);
        EXPECT_EQ(left, expected);
    }
    EXPECT_EQ(csc_4428(handle, 2, right.data()), -0x87);
}

TEST_F(Sle4428, ChangesAndReadsTheCode) {
    bytes code(2, 0xEE);
    // Before the code is presented, the read succeeds but shows 00 00 in place of the real FF FF.
    // A result of err_ok alone does not mean that the bytes are the code.
    ASSERT_EQ(rsc_4428(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("00 00"));
    unlock();
    ASSERT_EQ(wsc_4428(handle, 2, hex("5A A5").data()), err_ok);
    ASSERT_EQ(rsc_4428(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("5A A5"));
    ASSERT_EQ(turn_on(handle), err_ok);
    ASSERT_EQ(turn_off(handle), err_ok);
    // The new code outlasts the power calls. This try with the old one is refused, and the new one
    // still passes right after it.
    EXPECT_EQ(csc_4428(handle, 2, hex("FF FF").data()), -0x87);
    EXPECT_EQ(csc_4428(handle, 2, hex("5A A5").data()), err_ok);
}

TEST_F(Sle4428, DetectsByTheFourIdentificationBytes) {
    EXPECT_EQ(chk_4428(handle), err_ok);
    card->set_bytes(0, hex("11 22 33 44"));
    EXPECT_EQ(chk_4428(handle), err_card_type);
    {
        // The card keeps 11 22 33 44, which has just failed and passes only while this entry is in
        // scope.
        scoped_id_codes codes(cards::id_slot_4428, 1, hex("11 22 33 44"));
        EXPECT_EQ(chk_4428(handle), err_ok);
    }
    {
        // The slot's entries are four bytes: a matching first half is not enough.
        scoped_id_codes codes(cards::id_slot_4428, 2, hex("11 22 00 00 00 00 33 44"));
        // The eight bytes make two entries, 11 22 00 00 and 00 00 33 44. Both halves of the card's
        // bytes are present, but no single entry holds them together.
        EXPECT_EQ(chk_4428(handle), err_card_type);
    }
    fault("silent");
    EXPECT_EQ(chk_4428(handle), err_timeout);
    reader.remove();
    // chk_4418 and auto_chk send no frame, as their empty frame lists above show, so they return
    // err_ok even with the card removed or a handle of -1. Their result says nothing about the
    // card.
    EXPECT_EQ(chk_4418(handle), err_ok);
    EXPECT_EQ(auto_chk(-1), err_ok);
}

TEST_F(Sle4418, HasNoCodeAndWritesUpToTheLastByte) {
    // No code has to be presented first, and 1021 to 1023 are ordinary memory on this chip.
    ASSERT_EQ(swr_4418(handle, 1020, 4, hex("01 02 03 04").data()), err_ok);
    bytes back(4);
    ASSERT_EQ(srd_4418(handle, 1020, 4, back.data()), err_ok);
    EXPECT_EQ(back, hex("01 02 03 04"));
    ASSERT_EQ(pwr_4418(handle, 1023, 1, hex("04").data()), err_ok);
    EXPECT_EQ(swr_4418(handle, 1023, 1, hex("00").data()), -0x87);
    bytes pairs(6);
    ASSERT_EQ(rdwpb_4418(handle, 1021, 3, pairs.data()), err_ok);
    EXPECT_EQ(pairs, hex("02 01 03 01 04 00"));
    // The SLE4428 functions name another chip.
    EXPECT_EQ(csc_4428(handle, 2, hex("FF FF").data()), err_card_type);
    EXPECT_EQ(chk_4428(handle), err_card_type);
}

TEST(Sle4428Models, KeepTheirStateAcrossSaveAndLoad) {
    sle4428_card a;
    a.set_bytes(500, hex("01 02"));
    a.protect_bits[3] = a.protect_bits[1023] = true;
    sle4428_card b;
    ASSERT_TRUE(b.load(a.save()));
    EXPECT_EQ(b.memory(), a.memory());
    EXPECT_EQ(b.protect_bits, a.protect_bits);
    // A state saved by one chip form is refused by the other, though both are the same class.
    sle4428_card other(sle4428_card::chip::sle4418);
    EXPECT_FALSE(other.load(a.save()));
}

}  // namespace
}  // namespace cardrw::test
