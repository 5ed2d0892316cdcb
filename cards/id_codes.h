// Identification codes that an application adds for the detection functions
// (filled by set_code). Nine slots of up to 20 entries in 100 bytes; an entry
// is 2 bytes, 4 in the SLE4428 slot.
#pragma once

#include <cstdint>

namespace cardrw::cards {

constexpr int id_slots = 9;
constexpr int16_t id_max_entries = 20;
constexpr int16_t id_area_size = 100;

struct id_code_slot {
    int16_t count = 0;
    uint8_t codes[id_area_size] = {};
};

extern id_code_slot id_code_table[id_slots];

// Slots by detection function.
constexpr int id_slot_102 = 0, id_slot_1604 = 1, id_slot_1604b = 2, id_slot_4404 = 3, id_slot_4406 = 4,
              id_slot_4428 = 6, id_slot_4442 = 8;

// True when id (width bytes) equals one of the slot's first count entries.
bool id_code_listed(int slot, const uint8_t* id, int width);

}  // namespace cardrw::cards
