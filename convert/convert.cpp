// Byte and hexadecimal conversions, and the identification-code setter.
// Numbers go into byte buffers least significant byte first.
#include <cstring>

#include "cardrw.h"
#include "cards/id_codes.h"
#include "link/results.h"

using namespace cardrw;

namespace {

void store_le32(uint32_t v, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

uint32_t load_le32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// Converts up to count digit pairs of upper-case text into out and returns
// how many bytes it converted: it stops at the first character that is not a
// hexadecimal digit.
int32_t convert_pairs(const char* text, uint8_t* out, int32_t count) {
    int32_t i = 0;
    for (; i < count; ++i) {
        const int high = hex_value(text[2 * i]);
        if (high < 0) break;
        const int low = hex_value(text[2 * i + 1]);
        if (low < 0) break;
        out[i] = uint8_t(high << 4 | low);
    }
    return i;
}

// Upper-cases text in place up to its terminating zero.
void upper_case(char* text) {
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
}

// The block check of comm_bcc covers at most this many bytes.
constexpr int comm_bcc_max_bytes = 298;

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL short_uchar(int16_t value, uint8_t* out) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(uint16_t(value) >> 8);
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL uchar_short(const uint8_t* in, int16_t* out) {
    *out = int16_t(uint16_t(in[0] | in[1] << 8));
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL long_uchar(int32_t value, uint8_t* out) {
    store_le32(uint32_t(value), out);
    return err_ok;
}

// A float travels in another register than an integer on most ABIs, so it has
// an entry point of its own over the same byte copy.
extern "C" CARDRW_API int16_t CARDRW_CALL float_uchar(float value, uint8_t* out) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    store_le32(bits, out);
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL uchar_long(const uint8_t* in, int32_t* out) {
    *out = int32_t(load_le32(in));
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL uchar_float(const uint8_t* in, float* out) {
    const uint32_t bits = load_le32(in);
    std::memcpy(out, &bits, sizeof bits);
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL asc_hex(char* text, uint8_t* out, int32_t count) {
    upper_case(text);
    return convert_pairs(text, out, count) < count ? result(err_no_reader) : result(err_ok);
}

extern "C" CARDRW_API int16_t CARDRW_CALL hex_asc(const uint8_t* data, char* text, int32_t count) {
    int32_t i = 0;
    for (; i < count; ++i) {
        text[2 * i] = hex_digits[data[i] >> 4];
        text[2 * i + 1] = hex_digits[data[i] & 0x0F];
    }
    text[2 * i] = 0;
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL asc_asc(const uint8_t* source, uint8_t* destination, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) destination[i] = source[i];
    return err_ok;
}

extern "C" CARDRW_API uint8_t CARDRW_CALL comm_bcc(int16_t length, char* text) {
    int n = length > 0 ? length / 2 : 0;
    if (n > comm_bcc_max_bytes) n = comm_bcc_max_bytes;  // longer text is cut
    // The conversion upper-cases the whole text up to its terminating zero.
    upper_case(text);
    // Convert up to the first character that is not a hexadecimal digit;
    // only the bytes converted take part.
    uint8_t bytes[comm_bcc_max_bytes + 2];
    const int k = convert_pairs(text, bytes, n);
    uint8_t check = 0;
    for (int i = 0; i < k; ++i) check ^= bytes[i];
    bytes[k] = check;
    bytes[k + 1] = 0;
    std::memcpy(text, bytes, size_t(k) + 2);
    return check;
}

extern "C" CARDRW_API int16_t CARDRW_CALL set_code(int16_t slot, int16_t count, int16_t length, const uint8_t* codes) {
    if (slot < 0 || slot >= cards::id_slots) return err_address;
    cards::id_code_slot& s = cards::id_code_table[slot];
    s.count = count < 0 ? 0 : count > cards::id_max_entries ? cards::id_max_entries : count;
    const int16_t n = length < 0 ? 0 : length > cards::id_area_size ? cards::id_area_size : length;
    if (n > 0) std::memcpy(s.codes, codes, size_t(n));  // codes may be null when n is 0
    return err_ok;
}
