// AT24C01A to AT24C64 serial EEPROM cards. Reads (0x61) and writes (0x62) go
// in pieces of 144 bytes; detection writes a probe value at a high address
// and looks whether it reached a lower one, which tells how many address bits
// the card decodes.
#include "cards/eeprom.h"
#include "link/trace.h"

namespace cardrw::cards {
namespace {

constexpr eeprom_chip at24(uint8_t target, int16_t capacity, result write_overrun = err_length) {
    const card_op read{.target = target, .command = 0x61, .last = int16_t(capacity - 1), .end = capacity};
    card_op write = read.with_command(0x62);
    write.overrun = write_overrun;
    return {read, write};
}

constexpr eeprom_chip at24c01a = at24(0x60, 128);
constexpr eeprom_chip at24c02 = at24(0x61, 256);
// swr_24c04 reports a length past the end as a bad address; its read, and
// every other chip, as a bad length.
constexpr eeprom_chip at24c04 = at24(0x62, 512, err_address);
constexpr eeprom_chip at24c08 = at24(0x62, 1024);  // the AT24C04's target code
constexpr eeprom_chip at24c16 = at24(0x64, 2048);
constexpr eeprom_chip at24c32 = at24(0x65, 4096);
constexpr eeprom_chip at24c64 = at24(0x66, 8192);

// A byte that a detection reads aside and writes back on its own.
struct kept_byte {
    uint32_t address;
    uint8_t value = 0;
};

// The span test: does the card hold distinct cells at high and low, or does
// a write at high land on low? The probe value differs from low's value (and
// from third's, where given), so finding it there means the card decodes too
// few address bits. keep, where given, is read after low, before anything is
// written. Every failure is err_card_type.
result span_test(int32_t h, const eeprom_chip& x, uint32_t high, uint32_t low, const uint32_t* third = nullptr,
                 kept_byte* keep = nullptr) {
    uint8_t saved = 0, v = 0, m = 0;
    if (!probe_read(h, x, high, &saved) || !probe_read(h, x, low, &v)) return err_card_type;
    if (third && !probe_read(h, x, *third, &m)) return err_card_type;
    if (keep && !probe_read(h, x, keep->address, &keep->value)) return err_card_type;
    uint8_t t = uint8_t(v + 1);
    if (third && t == m) t = uint8_t(v + 2);
    uint8_t back = 0;
    const bool distinct = probe_write(h, x, high, &t) && probe_read(h, x, high, &back) && back == t &&
                          probe_read(h, x, low, &back) && back != t &&
                          (!third || (probe_read(h, x, *third, &back) && back != t));
    if (!distinct) {
        probe_write(h, x, high, &saved);  // undo; the verdict stands whatever it returns
        return err_card_type;
    }
    return verdict(probe_write(h, x, high, &saved));
}

}  // namespace

result probe_24c02(int32_t h) { return span_test(h, at24c02, 255, 127); }
result probe_24c04(int32_t h) { return span_test(h, at24c04, 511, 255); }
result probe_24c08(int32_t h) { return span_test(h, at24c08, 1023, 511); }
result probe_24c16(int32_t h) { return span_test(h, at24c16, 2047, 1023); }
result probe_24c32(int32_t h) { return span_test(h, at24c32, 4095, 3840); }

}  // namespace cardrw::cards

using namespace cardrw;
using namespace cardrw::cards;

extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c01a(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c01a.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c01a(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c01a.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c02(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c02.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c02(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c02.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c04(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c04.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c04(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c04.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c08(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c08.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c08(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c08.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c16(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c16.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c16(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c16.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c32(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c32.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c32(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c32.write, offset, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_24c64(int32_t h, int16_t offset, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at24c64.read, offset, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_24c64(int32_t h, int16_t offset, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at24c64.write, offset, length, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c01a(int32_t h) {
    CARDRW_OPERATION;
    if (cell_test(h, at24c01a, 127, true)) return err_card_type;
    return unless_larger(probe_24c02(h));
}
// The own test of chk_24c02, chk_24c04 and chk_24c08 is the probe of their size.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c02(int32_t h) {
    CARDRW_OPERATION;
    if (probe_24c02(h)) return err_card_type;
    return unless_larger(probe_24c04(h));
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c04(int32_t h) {
    CARDRW_OPERATION;
    if (probe_24c04(h)) return err_card_type;
    return unless_larger(probe_24c08(h));
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c08(int32_t h) {
    CARDRW_OPERATION;
    if (probe_24c08(h)) return err_card_type;
    return unless_larger(probe_24c16(h));
}
// A smaller part takes the first byte of probe_24c32's two-byte addresses
// (0x0FFF, 0x0F00) as its address, 15: byte 15 is kept aside and written back
// whatever the probe found.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c16(int32_t h) {
    CARDRW_OPERATION;
    kept_byte byte15{15};
    if (span_test(h, at24c16, 2047, 1023, nullptr, &byte15)) return err_card_type;
    const result larger = probe_24c32(h);
    const bool restored = probe_write(h, at24c16, byte15.address, &byte15.value);
    if (larger == err_ok) return err_card_type;
    return verdict(restored);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c32(int32_t h) {
    CARDRW_OPERATION;
    if (probe_24c32(h)) return err_card_type;
    return unless_larger(chk_24c64(h));
}
// 7936 (0x1F00) is where a smaller part lands a write at 8191 (0x1FFF) when it
// takes the first address byte as its address: the probe value must differ
// from what is there and must not appear there.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_24c64(int32_t h) {
    CARDRW_OPERATION;
    const uint32_t m = 7936;
    return span_test(h, at24c64, 8191, 4095, &m);
}
