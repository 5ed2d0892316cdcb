// The memory-card chips that the tool's card commands (read, write,
// verify-code, detect) serve, by name. Each family registers its chips from a
// file of its own, tools/cmd_chips_FAMILY.cpp:
//
//   const chip_registrar sle4442{{.name = "sle4442", .about = "SLE4442, 256 bytes, 3-byte code",
//                                 .read = flat_read<srd_4442>, .write = flat_write<swr_4442>,
//                                 .present_code = code_of<csc_4442>, .attempts = rsct_4442,
//                                 .detect = chk_4442}};
//
// A function the chip lacks stays null and its command says so. Chips whose
// functions take a zone set .zoned and use the zoned_ adapters: the command
// line then names the place as ZONE:ADDRESS (PAGE:OFFSET with .paged). With
// .size set, the tool knows the whole memory ("all"), takes plain addresses
// on zoned chips too, and refuses a place or length beyond the memory before
// sending anything. Zoned chips with a size also set .zone_size (zones of one
// size, the last one may be shorter) or .zone_sizes (zones of their own
// sizes); their zones follow each other. .kept_in_whole names the units
// that write all never writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardrw.h"

namespace cardrw::tool {

// Where a read or write starts.
struct chip_address {
    int16_t zone = 0;
    int16_t address = 0;
};

struct chip_entry {
    const char* name = nullptr;
    const char* about = nullptr;
    int16_t (*read)(int32_t handle, chip_address at, int32_t length, uint8_t* out) = nullptr;
    int16_t (*write)(int32_t handle, chip_address at, int32_t length, uint8_t* data) = nullptr;
    int16_t (*erase)(int32_t handle, chip_address at, int16_t length) = nullptr;
    int16_t (*present_code)(int32_t handle, int16_t length, uint8_t* code) = nullptr;
    // The exports themselves (their calling convention).
    int16_t(CARDRW_CALL* attempts)(int32_t handle, int16_t* counter) = nullptr;  // attempts left
    int16_t(CARDRW_CALL* detect)(int32_t handle) = nullptr;
    int16_t(CARDRW_CALL* erase_all)(int32_t handle) = nullptr;  // the whole card
    bool zoned = false;                                         // the place is ZONE:ADDRESS
    bool detect_untested = false;          // the chip has no identification: detect accepts any card
    bool detect_after_card = false;        // chk_card leaves it out: detect without a chip runs .detect after it
    uint8_t bytes_per_unit = 1;            // a read of LENGTH units fills LENGTH x this many bytes
    uint32_t size = 0;                     // the memory in units; 0 leaves every check to the library
    uint16_t zone_size = 0;                // zoned chips: units per zone
    bool paged = false;                    // the zone of the place is a page: PAGE:OFFSET
    const uint16_t* zone_sizes = nullptr;  // zoned chips with zones of their own sizes: zone_count of them
    uint8_t zone_count = 0;
    uint8_t code_length = 0;  // the security code's bytes (0: the library checks it)
    // Chips with codes and counters in their image: true for a unit that a
    // write of the whole memory ("all") leaves alone. There the file must
    // hold what the card does, and verify all compares only the others.
    bool (*kept_in_whole)(uint32_t linear) = nullptr;
    // The PC/SC driver's name of the chip (the CHIP of its DEVICENAME, which
    // takes this name too); nullptr: the same; "": the driver does not serve it.
    const char* pcsc_name = nullptr;
};

struct chip_registrar {
    explicit chip_registrar(const chip_entry& chip);
};

// The chips in the order of their names; nullptr for an unknown name (names
// are matched without regard to case).
const std::vector<chip_entry>& chips();
const chip_entry* find_chip(const std::string& name);
// The chip's name for messages: its description's first word ("SLE4442").
std::string chip_label(const chip_entry& chip);
// Where chk_card named nothing: the first chip it leaves out
// (.detect_after_card) whose own test takes the card, each test after a
// turn_off as chk_card runs its probes; nullptr when none does.
const chip_entry* detect_left_out(int32_t handle);

// Adapters from the exports' own argument lists.
// The tool never asks for more units in one call than an export's length
// argument takes (tools/card_places.h cuts transfers into pieces).
template <auto F>
int16_t flat_read(int32_t h, chip_address at, int32_t n, uint8_t* out) {
    return F(h, at.address, n, out);
}
template <auto F>
int16_t flat_write(int32_t h, chip_address at, int32_t n, uint8_t* data) {
    return F(h, at.address, n, data);
}
template <auto F>
int16_t zoned_read(int32_t h, chip_address at, int32_t n, uint8_t* out) {
    return F(h, at.zone, at.address, n, out);
}
template <auto F>
int16_t zoned_write(int32_t h, chip_address at, int32_t n, uint8_t* data) {
    return F(h, at.zone, at.address, n, data);
}
template <auto F>
int16_t flat_erase(int32_t h, chip_address at, int16_t n) {
    return F(h, at.address, n);
}
template <auto F>
int16_t code_of(int32_t h, int16_t n, uint8_t* code) {
    return F(h, n, code);
}
template <auto F>
int16_t zoned_erase(int32_t h, chip_address at, int16_t n) {
    return F(h, at.zone, at.address, n);
}

}  // namespace cardrw::tool
