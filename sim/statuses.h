// The virtual reader's own reply statuses. A real reader has statuses of its
// own for these situations; the library passes any of them up as minus the
// status, so these values only have to be distinct and plausible.
//
// | status | when the virtual reader answers it                                   |
// |--------|-----------------------------------------------------------------------|
// | 0x00   | success                                                               |
// | 0x81   | the command frame's block check is wrong                              |
// | 0x82   | unknown command, or a target the reader does not serve                |
// | 0x83   | never sent by default; a test sets it to stand for "reader present"  |
// | 0x85   | the card in the slot is not the chip the target names                 |
// | 0x86   | no card in the slot (also the status query's "no card" answer)        |
// | 0x87   | the card refused: protected byte, wrong or locked code, not unlocked  |
// | 0x8A   | address or count outside the card's memory                            |
// | 0x8B   | the card is not powered; a microprocessor card: not reset since power |
// | 0x91   | the security code presented with 0xB5 is not the reader's own         |
//
// The reader's memory commands (sim/reader_memory.h) answer 0x8A for an
// address or count outside its map, a 0xB7 count above 255 or a 0xB1 whose
// address field is not 0, and 0x87 for a 0xB6 onto the configuration byte
// or a 0xB1 whose rate code is not 1..9. The slot settings (0x22 rate, 0x23
// module select) answer 0x8A for a body that is not one byte.
#pragma once

#include <cstdint>

namespace cardrw::sim::status {

constexpr uint8_t ok = 0x00;
constexpr uint8_t bad_frame = 0x81;
constexpr uint8_t unknown_command = 0x82;
constexpr uint8_t reader_present = 0x83;
constexpr uint8_t wrong_card = 0x85;
constexpr uint8_t no_card = 0x86;
constexpr uint8_t refused = 0x87;
constexpr uint8_t out_of_range = 0x8A;
constexpr uint8_t not_powered = 0x8B;
constexpr uint8_t code_mismatch = 0x91;

}  // namespace cardrw::sim::status
