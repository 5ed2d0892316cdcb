// Places in a chip's memory as the card commands name them: a plain ADDRESS,
// ZONE:ADDRESS or PAGE:OFFSET, or "all", the whole memory; the checks against
// the chip's limits, the pieces a long transfer is cut into, and the names of
// places in messages and dumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/chips.h"
#include "tools/tool.h"

namespace cardrw::tool {

// Whether the tool knows the chip's whole memory: its size, and where its
// zones lie.
bool knows_layout(const chip_entry& chip);
// The chip's zones (1 for a chip without zones), and each one's first unit
// and units, counted over the whole memory.
uint32_t zone_total(const chip_entry& chip);
uint32_t zone_begin(const chip_entry& chip, uint32_t zone);
uint32_t zone_units(const chip_entry& chip, uint32_t zone);
// The zone and address of a unit counted over the whole memory.
chip_address address_of(const chip_entry& chip, uint32_t linear);

struct chip_place {
    chip_address at;      // as the chip's functions take it
    uint32_t linear = 0;  // the first unit over the whole memory (chips whose layout is known)
    bool all = false;     // "all": the whole memory
};

// Parses PLACE (and "all" where allow_all): false after a usage message
// that gives the chip's limits.
bool parse_place(const chip_entry& chip, const std::string& text, chip_place& place, bool allow_all);
// Refuses a range past the chip's memory, with the limits (after a usage message).
bool check_range(const chip_entry& chip, const chip_place& place, long long units);
// The units of the whole memory, for "all".
uint32_t whole_units(const chip_entry& chip);

// "0x0010", "zone 1, 0x0010", "page 3, offset 0x0010" (word chips: the word address).
std::string place_text(const chip_entry& chip, chip_address at);
// The place of the unit at offset units past place, for messages.
std::string place_after(const chip_entry& chip, const chip_place& place, uint32_t offset);

// One call of a long transfer: at, units, and the units before it.
struct transfer_piece {
    chip_address at;
    int32_t units = 0;
    uint32_t offset = 0;
};
// The calls [place, place + units) is cut into: no call longer than an
// export takes or than the progress line wants, and none across a zone end
// on zoned chips (their writes stay in a zone); pages are crossed. A chip
// whose layout the tool does not know gets one call.
std::vector<transfer_piece> transfer_pieces(const chip_entry& chip, const chip_place& place, uint32_t units);

// How dumps of the chip name their rows.
dump_labels labels_for(const chip_entry& chip, const chip_place& place);

// The place forms the chip takes, for cardrw help read.
std::string place_forms(const chip_entry& chip);

}  // namespace cardrw::tool
