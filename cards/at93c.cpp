// AT93C46A, AT93C46, AT93C57 and AT93C66 serial EEPROM cards: reads (0x61),
// writes (0x60, or 0x62 for the AT93C66), erase-all (0x78), and detection by
// write and read-back tests like the AT24C family's.
#include "cards/eeprom.h"
#include "link/trace.h"

namespace cardrw::cards {
namespace {

constexpr eeprom_chip at93(uint8_t target, int16_t capacity, uint8_t write_command) {
    const card_op read{.target = target, .command = 0x61, .last = int16_t(capacity - 1), .end = capacity};
    return {read, read.with_command(write_command)};
}

// The AT93C46A counts in 16-bit words: 64 of them, two bytes each in the
// caller's buffer, in the order the reader delivers and takes them. One frame
// holds the whole chip.
constexpr eeprom_chip at93c46a = [] {
    eeprom_chip x = at93(0x68, 64, 0x60);
    x.read.piece = x.write.piece = 64;
    x.read.unit_bytes = 2;
    x.write.unit_bytes = 2;
    x.unit = 2;
    return x;
}();
constexpr eeprom_chip at93c46 = at93(0x69, 128, 0x60);
constexpr eeprom_chip at93c57 = at93(0x6A, 256, 0x60);
constexpr eeprom_chip at93c66 = at93(0x6B, 512, 0x62);

// The AT93C span test. Unlike the AT24C one, the probe value is the byte at
// high plus one, and only low is read back: a card whose byte at low happens
// to be that value fails it although it is large enough.
result span_test(int32_t h, const eeprom_chip& x, uint32_t high, uint32_t low) {
    uint8_t saved = 0, v = 0;
    if (!probe_read(h, x, high, &saved) || !probe_read(h, x, low, &v)) return err_card_type;
    const uint8_t t = uint8_t(saved + 1);
    const bool distinct = probe_write(h, x, high, &t) && probe_read(h, x, low, &v) && v != t;
    if (!distinct) {
        probe_write(h, x, high, &saved);  // undo; the verdict stands whatever it returns
        return err_card_type;
    }
    return verdict(probe_write(h, x, high, &saved));
}

result erase_all(int32_t h, const eeprom_chip& x) {
    return bare_frame(h, x.read.target, 0x78, 0);
}

}  // namespace

result probe_93c57(int32_t h) { return span_test(h, at93c57, 255, 127); }

}  // namespace cardrw::cards

using namespace cardrw;
using namespace cardrw::cards;

extern "C" CARDRW_API int16_t CARDRW_CALL srd_93c46a(int32_t h, int16_t offset, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at93c46a.read, offset, count, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_93c46a(int32_t h, int16_t offset, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at93c46a.write, offset, count, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_93c46(int32_t h, int16_t offset, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at93c46.read, offset, count, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_93c46(int32_t h, int16_t offset, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at93c46.write, offset, count, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_93c57(int32_t h, int16_t offset, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at93c57.read, offset, count, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_93c57(int32_t h, int16_t offset, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at93c57.write, offset, count, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_93c66(int32_t h, int16_t offset, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(h, at93c66.read, offset, count, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_93c66(int32_t h, int16_t offset, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(h, at93c66.write, offset, count, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL eral_93c46a(int32_t h) {
    CARDRW_OPERATION;
    return erase_all(h, at93c46a);
}
extern "C" CARDRW_API int16_t CARDRW_CALL eral_93c46(int32_t h) {
    CARDRW_OPERATION;
    return erase_all(h, at93c46);
}
extern "C" CARDRW_API int16_t CARDRW_CALL eral_93c57(int32_t h) {
    CARDRW_OPERATION;
    return erase_all(h, at93c57);
}
extern "C" CARDRW_API int16_t CARDRW_CALL eral_93c66(int32_t h) {
    CARDRW_OPERATION;
    return erase_all(h, at93c66);
}

// Word 63 with both bytes plus one; only the first byte read back is compared.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_93c46a(int32_t h) {
    CARDRW_OPERATION;
    return cell_test(h, at93c46a, 63, true);
}
// Byte 127 is written and read back without comparing: the size test is
// probe_93c57's.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_93c46(int32_t h) {
    CARDRW_OPERATION;
    if (cell_test(h, at93c46, 127, false)) return err_card_type;
    return unless_larger(probe_93c57(h));
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_93c57(int32_t h) {
    CARDRW_OPERATION;
    if (probe_93c57(h)) return err_card_type;
    return unless_larger(chk_93c66(h));
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_93c66(int32_t h) {
    CARDRW_OPERATION;
    return span_test(h, at93c66, 511, 255);
}
