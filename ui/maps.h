// A card's memory as the console's map shows it: its zones, the bytes that
// are protected, where its codes and counters sit and how many attempts are
// left. The layouts are those of the chips' data sheets, as the card
// families of the library address them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/chips.h"

namespace cardrw::ui {

struct map_zone {
    std::string name;
    uint32_t start = 0;  // absolute byte address
    uint32_t size = 0;
};

struct map_mark {
    uint32_t at = 0;  // absolute byte address
    uint32_t length = 1;
    std::string kind;   // "code", "counter", "id"
    std::string label;  // "zone 1 security code", ...
};

struct map_attempts {
    std::string label;
    int left = -1;  // -1: could not be read
    int most = 0;
    std::string error;  // why it could not be read
};

struct card_map {
    uint32_t size = 0;  // bytes
    std::vector<map_zone> zones;
    std::vector<map_mark> marks;
    std::vector<uint32_t> protected_bytes;
    std::string protection_error;  // why the protection could not be read, if it was asked for
    std::vector<map_attempts> attempts;
    std::string note;  // what the map leaves out
};

// The largest memory the console shows as a map, in bytes.
constexpr uint32_t max_map = 16384;

// The layout of chip (its zones and marks) without touching the card; false
// when the console knows no size for it, or the memory is too large.
bool chip_layout(const tool::chip_entry& chip, card_map& map);
// The layout with what the card says now (protected bytes, attempts left),
// by the chip's own library calls on handle.
bool read_map(const tool::chip_entry& chip, int32_t handle, card_map& map);
// The place the tool names an absolute byte address by: "ADDRESS" or
// "ZONE:ADDRESS" relative to the zone (in units of the chip).
std::string place_of(const tool::chip_entry& chip, const card_map& map, uint32_t address);
std::string map_json(const tool::chip_entry& chip, const card_map& map);

}  // namespace cardrw::ui
