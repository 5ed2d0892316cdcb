// The AT24C and AT93C serial EEPROM families: what their detection shares,
// and the internal probes that the chk_ functions run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cards/pattern.h"

namespace cardrw::cards {

// A chip's read and write over its whole memory.
struct eeprom_chip {
    card_op read;
    card_op write;
    uint8_t unit = 1;  // bytes per address: 2 for the 16-bit words of the AT93C46A
};

// One unit (byte or word) at address, read or written with the chip's
// commands; false on any failure.
bool probe_read(int32_t handle, const eeprom_chip& x, uint32_t address, uint8_t* out);
bool probe_write(int32_t handle, const eeprom_chip& x, uint32_t address, const uint8_t* data);

// The one-cell test of chk_24c01a, chk_93c46 and chk_93c46a: read the unit at
// address, write it with every byte plus one, read it back, write the old
// value back. With compare, the first byte read back must be the one
// written. 0, or err_card_type on any failure (after undoing the write).
result cell_test(int32_t handle, const eeprom_chip& x, uint32_t address, bool compare);

// A detection's result: 0 when the card passed, else err_card_type.
constexpr result verdict(bool passed) { return passed ? result(err_ok) : result(err_card_type); }
// The verdict of a detection whose own test passed: its chip, unless the
// test for the next larger size passed too.
constexpr result unless_larger(result larger) { return verdict(larger != err_ok); }

// 0 when the card has at least 256, 512, 1024, 2048 or 4096 bytes as the
// AT24C parts address them, else err_card_type. Each leaves the card's
// contents as they were when its write-back succeeds.
result probe_24c02(int32_t handle);
result probe_24c04(int32_t handle);
result probe_24c08(int32_t handle);
result probe_24c16(int32_t handle);
result probe_24c32(int32_t handle);
// 0 when the card has at least 256 bytes as the AT93C57 addresses them.
result probe_93c57(int32_t handle);

}  // namespace cardrw::cards
