// The reader's own memory: its map and the two exchanges that read and
// write it, for the operations that keep their data there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/results.h"

namespace cardrw::device {

// Reader memory map.
constexpr uint32_t user_memory_size = 384;    // 0x0000 to 0x017F
constexpr uint32_t config_address = 0x0180;   // rate code and parallel mode
constexpr uint32_t mode_address = 0x0181;     // security-code mode
constexpr uint32_t code_address = 0x0182;     // 3-byte device security code
constexpr uint32_t counter_address = 0x0185;  // 32-bit value counter, least significant byte first
constexpr uint32_t serial_address = 0x0190;   // 16-byte serial number

constexpr uint8_t cmd_write_config = 0xB1;
constexpr uint8_t cmd_compare = 0xB5;
constexpr uint8_t cmd_write_memory = 0xB6;
constexpr uint8_t cmd_read_memory = 0xB7;

// One read of count bytes (command 0xB7) into out. count must not exceed
// one frame's worth (144 bytes).
result read_memory(int32_t handle, uint32_t address, uint16_t count, uint8_t* out);
// One reader write of the form command, address, data (0xB6, 0xB5, 0xB1).
result write_to_reader(int32_t handle, uint8_t command, uint32_t address, const uint8_t* data, size_t n);
// Writes the value counter (no read-back).
result val_write(int32_t handle, int32_t value);

}  // namespace cardrw::device
