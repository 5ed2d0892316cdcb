// The command bytes of the AT88SC101, AT88SC102 and AT88SC1604 families.
#pragma once

#include <cstdint>

namespace cardrw::cards::at88sc {

constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_present = 0x64;        // a security code
constexpr uint8_t cmd_write_code = 0x66;     // the second step of a code change
constexpr uint8_t cmd_present_erase = 0x68;  // an erase code
constexpr uint8_t cmd_personalise = 0x73;
constexpr uint8_t cmd_erase = 0x76;  // read form: the count is the bytes to erase
constexpr uint8_t cmd_fake_fuse = 0x80;

}  // namespace cardrw::cards::at88sc
