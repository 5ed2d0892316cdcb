/*
 * Linear search of one slot in the shared code table.
 */
#include "cards/id_codes.h"

#include <cstring>

namespace cardrw::cards {

id_code_slot id_code_table[id_slots];

bool id_code_listed(int slot, const uint8_t* id, int width) {
    if (slot < 0 || slot >= id_slots || width <= 0) return false;
    const id_code_slot& s = id_code_table[slot];
    // The second test bounds the compare to codes: at width 4, at most 25 entries.
    for (int i = 0; i < s.count && (i + 1) * width <= id_area_size; ++i)
        if (std::memcmp(s.codes + i * width, id, size_t(width)) == 0) return true;
    return false;
}

}  // namespace cardrw::cards
