/*
 * Turns the text that names a place in a chip's memory into a zone and address pair and a linear
 * count of units from the start of the memory, then checks, cuts and labels ranges from there. The
 * linear count is the common measure: the zone functions convert to and from it, and range checks
 * and cuts are made on it. parse_place has to come first, then check_range, since transfer_pieces
 * does no range check of its own. For a chip whose layout is not known the linear count stays 0
 * and the pair alone is used.
 */
#include "tools/card_places.h"

#include <algorithm>
#include <cstdio>

namespace cardrw::tool {

namespace {

// The largest length an int16_t export takes.
constexpr uint32_t max_call_units = 32767;
// Calls of flat chips: a multiple of the library's 144-byte pieces, short
// enough for the progress line to move.
constexpr uint32_t flat_step = 1152;
// Calls of paged chips: whole pages, about this many bytes.
constexpr uint32_t paged_step_bytes = 4096;

// Sizes and lengths in these functions are units: two-byte words on some chips, bytes on the
// others. Just the count 1 takes the singular, so 0 gives "0 bytes".
const char* unit_word(const chip_entry& chip, long long n) {
    if (chip.bytes_per_unit == 2) return n == 1 ? "word" : "words";
    return n == 1 ? "byte" : "bytes";
}

std::string units_text(const chip_entry& chip, long long n) { return std::to_string(n) + " " + unit_word(chip, n); }

const char* zone_word(const chip_entry& chip) { return chip.paged ? "page" : "zone"; }
const char* offset_word(const chip_entry& chip) { return chip.paged ? "offset" : "address"; }

}  // namespace

// A size is needed in every case. A zoned chip also needs either one common zone_size or a table
// of sizes with its count.
bool knows_layout(const chip_entry& chip) {
    return chip.size && (!chip.zoned || chip.zone_size || (chip.zone_sizes && chip.zone_count));
}

// Rounds up so that a short last zone counts: 1000 units in zones of 256 give (1000 + 255) / 256 =
// 4. With neither a table nor a zone_size it returns 1, which avoids a division by zero.
uint32_t zone_total(const chip_entry& chip) {
    if (!chip.zoned) return 1;
    if (chip.zone_sizes) return chip.zone_count;
    return chip.zone_size ? (chip.size + chip.zone_size - 1) / chip.zone_size : 1;
}

// With a table the start is the sum of the sizes before the zone, and a zone number past the table
// gives the sum of them all.
uint32_t zone_begin(const chip_entry& chip, uint32_t zone) {
    if (!chip.zoned) return 0;
    if (chip.zone_sizes) {
        uint32_t at = 0;
        for (uint32_t z = 0; z < zone && z < chip.zone_count; ++z) at += chip.zone_sizes[z];
        return at;
    }
    return zone * chip.zone_size;
}

// The last of equal zones may be short: with 1000 units in zones of 256, zone 3 begins at 768 and
// has 232. A zone past the end has 0 units, so no address fits in it.
uint32_t zone_units(const chip_entry& chip, uint32_t zone) {
    if (!chip.zoned) return chip.size;
    if (chip.zone_sizes) return zone < chip.zone_count ? chip.zone_sizes[zone] : 0;
    const uint32_t begin = zone_begin(chip, zone);
    return begin < chip.size ? std::min<uint32_t>(chip.zone_size, chip.size - begin) : 0;
}

// Walks to the last zone that begins at or before linear. With zones of 256, unit 600 passes the
// starts 256 and 512, stops before 768, and gives zone 2, address 88. A unit past the end stays in
// the last zone.
chip_address address_of(const chip_entry& chip, uint32_t linear) {
    if (!chip.zoned) return {0, int16_t(linear)};
    uint32_t zone = 0;
    while (zone + 1 < zone_total(chip) && zone_begin(chip, zone + 1) <= linear) ++zone;
    return {int16_t(zone), int16_t(linear - zone_begin(chip, zone))};
}

uint32_t whole_units(const chip_entry& chip) { return chip.size; }

bool parse_place(const chip_entry& chip, const std::string& text, chip_place& place, bool allow_all) {
    const std::string label = chip_label(chip);
    place = chip_place{};
    if (text == "all") {
        if (!allow_all) {
            usage_error("'all' stands for a whole memory here only with read, write and verify");
            return false;
        }
        if (!knows_layout(chip)) {
            usage_error("the tool does not know the whole memory of the " + label + ": give " +
                        (chip.zoned ? "ZONE:ADDRESS" : "ADDRESS") + " and a length");
            return false;
        }
        // linear is still 0 from the reset above, so the whole memory starts at its first unit;
        // whole_units gives the length.
        place.all = true;
        return true;
    }
    const size_t colon = text.find(':');
    long long v = 0;
    const bool layout = knows_layout(chip);
    if (colon == std::string::npos) {
        // A plain address counts across the zones, and without their sizes it cannot be split into
        // zone and address.
        if (chip.zoned && !layout) {
            usage_error("the " + label + " takes ZONE:ADDRESS, for instance 1:0x10");
            return false;
        }
        // The bound is the larger of the chip's size and a call's limit. On a flat chip of 1024
        // units, address 2000 therefore passes here and is left to check_range.
        const long long last = std::max<long long>(max_call_units, chip.size) - 1;
        if (!number_argument("address", text, 0, last, v)) return false;
        // Flat chips: check_range names the address with the length.
        if (chip.zoned && v >= chip.size) {
            usage_error("address " + std::to_string(v) + " is past the end of the " + label + "'s " +
                        units_text(chip, chip.size));
            return false;
        }
        place.linear = uint32_t(v);
        place.at = chip.zoned ? address_of(chip, place.linear) : chip_address{0, int16_t(v)};
        return true;
    }
    if (!chip.zoned) {
        usage_error("the " + label + " has no zones: give a plain ADDRESS");
        return false;
    }
    // Without a layout the zone is bounded at 32766, which still fits the int16_t it is stored in.
    const long long zones = layout ? zone_total(chip) : 32767;
    if (!number_argument(zone_word(chip), text.substr(0, colon), 0, zones - 1, v)) return false;
    const uint32_t zone = uint32_t(v);
    if (!number_argument(offset_word(chip), text.substr(colon + 1), 0, max_call_units - 1, v)) return false;
    // A second check, so that the message can name the zone and its real size: offset 300 is a
    // valid number but lies past a zone of 256.
    if (layout && v >= zone_units(chip, zone)) {
        usage_error(std::string(offset_word(chip)) + " " + std::to_string(v) + " is past the end of " +
                    zone_word(chip) + " " + std::to_string(zone) + " of the " + label + " (" +
                    units_text(chip, zone_units(chip, zone)) + ")");
        return false;
    }
    place.at = {int16_t(zone), int16_t(v)};
    // With zones of 256, 1:0x10 becomes 256 + 16 = 272.
    place.linear = layout ? zone_begin(chip, zone) + uint32_t(v) : 0;
    return true;
}

// The sum is made in long long, so a large length cannot wrap round to a small one. A range may
// end exactly at the end: from unit 240 of 256, 16 units pass and 17 are refused. Without a layout
// just the length is checked, against the limit of one call.
bool check_range(const chip_entry& chip, const chip_place& place, long long units) {
    if (!knows_layout(chip)) {
        if (units <= max_call_units) return true;
        usage_error("at most " + std::to_string(max_call_units) + " units in one transfer on the " + chip_label(chip));
        return false;
    }
    if (place.linear + units <= chip.size) return true;
    const std::string from = chip.zoned ? zone_word(chip) + std::string(" ") + std::to_string(place.at.zone) + " " +
                                              offset_word(chip) + " " + std::to_string(place.at.address)
                                        : std::string(chip.bytes_per_unit == 2 ? "word address " : "address ") +
                                              std::to_string(place.at.address);
    usage_error(from + " + length " + std::to_string(units) + " is past the end of the " + chip_label(chip) + "'s " +
                units_text(chip, chip.size) + " (at most " + std::to_string(chip.size - place.linear) + " from there)");
    return false;
}

std::string place_text(const chip_entry& chip, chip_address at) {
    char text[48];
    if (chip.zoned)
        std::snprintf(text, sizeof text, chip.paged ? "page %d, offset 0x%04X" : "zone %d, 0x%04X", at.zone,
                      unsigned(at.address));
    else if (chip.bytes_per_unit == 2)
        std::snprintf(text, sizeof text, "word 0x%04X", unsigned(at.address));
    else
        std::snprintf(text, sizeof text, "0x%04X", unsigned(at.address));
    return text;
}

// With a known layout the step is taken on the linear count and so crosses zones: 10 units past
// zone 0, address 250, in zones of 256 is unit 260, or zone 1, address 4. Otherwise the offset is
// added to the address and the zone stays.
std::string place_after(const chip_entry& chip, const chip_place& place, uint32_t offset) {
    if (knows_layout(chip)) return place_text(chip, address_of(chip, place.linear + offset));
    chip_address at = place.at;
    at.address = int16_t(at.address + int32_t(offset));
    return place_text(chip, at);
}

std::vector<transfer_piece> transfer_pieces(const chip_entry& chip, const chip_place& place, uint32_t units) {
    std::vector<transfer_piece> out;
    if (!knows_layout(chip)) {
        out.push_back({place.at, int32_t(units), 0});
        return out;
    }
    // The step is a whole number of pages: pages of 528 give 4096 / 528 = 7 pages, or 3696. The
    // max keeps one page as the least step when a page is larger than 4096. Equal pages thus make
    // later pieces start at the same page offset as the first.
    const uint32_t step = chip.paged ? std::max<uint32_t>(1, paged_step_bytes / chip.zone_size) * chip.zone_size
                                     : std::min(flat_step, max_call_units);
    for (uint32_t done = 0; done < units;) {
        const uint32_t linear = place.linear + done;
        const chip_address at = address_of(chip, linear);
        uint32_t n = std::min(step, units - done);
        // Ends the piece at the zone's end. In zones of 256, 20 units from unit 250 become 6 in
        // zone 0 and then 14 from the start of zone 1, the second with offset 6.
        if (chip.zoned && !chip.paged) {
            const uint32_t zone_end = zone_begin(chip, uint32_t(at.zone)) + zone_units(chip, uint32_t(at.zone));
            n = std::min(n, zone_end - linear);
        }
        out.push_back({at, int32_t(n), done});
        done += n;
    }
    return out;
}

dump_labels labels_for(const chip_entry& chip, const chip_place& place) {
    dump_labels labels;
    const uint8_t unit = chip.bytes_per_unit;
    if (!chip.zoned) {
        if (unit == 1) {
            labels.base = uint32_t(place.at.address);
            return labels;
        }
        // Word chips: rows named by the word address of their first word.
        const uint32_t first = uint32_t(place.at.address);
        // i counts bytes while the label counts words: 16 bytes past word 0x0010 is word 0x0018.
        labels.label = [first, unit](size_t i, size_t&) {
            char text[16];
            std::snprintf(text, sizeof text, "%04X", unsigned(first + i / unit));
            return std::string(text);
        };
        return labels;
    }
    const bool layout = knows_layout(chip);
    // The label function keeps this pointer, so the chip entry must outlive the returned labels.
    // The place is copied and need not.
    const chip_entry* c = &chip;
    const chip_place p = place;
    labels.label = [c, p, layout](size_t i, size_t& left) {
        chip_address at = p.at;
        if (layout) {
            at = address_of(*c, p.linear + uint32_t(i));
            // Here zone_end is the number of units left in the zone, not a position as in
            // transfer_pieces. It shortens a row that would run into the next zone: at address
            // 0x00FA of a 256-unit zone left becomes 6, and index 6 is then labelled 0001:0000.
            const uint32_t zone_end = zone_units(*c, uint32_t(at.zone)) - uint32_t(at.address);
            left = std::min<size_t>(16, zone_end);
        } else {
            at.address = int16_t(at.address + int32_t(i));
        }
        char text[24];
        std::snprintf(text, sizeof text, "%04X:%04X", unsigned(at.zone), unsigned(at.address));
        return std::string(text);
    };
    return labels;
}

std::string place_forms(const chip_entry& chip) {
    const std::string whole = knows_layout(chip) ? ", or all (" + units_text(chip, chip.size) + ")" : "";
    if (!chip.zoned) {
        const std::string what = chip.bytes_per_unit == 2 ? "WORD-ADDRESS" : "ADDRESS";
        return what + " 0.." + std::to_string(chip.size ? chip.size - 1 : max_call_units - 1) + whole;
    }
    const uint32_t zones = zone_total(chip);
    const std::string z = chip.paged ? "PAGE:OFFSET" : "ZONE:ADDRESS";
    if (!knows_layout(chip)) return z + " (zones and their limits are checked by the library)";
    std::string sizes;
    // Zones from a table are listed one by one. Equal zones are given by their one size, with the
    // last added if it is shorter: 1000 bytes in zones of 256 read " of 256 bytes (zone 3 232)".
    if (chip.zone_sizes) {
        for (uint32_t i = 0; i < zones; ++i) sizes += (i ? ", " : "") + std::to_string(zone_units(chip, i));
        sizes = " of " + sizes + " bytes";
    } else {
        sizes = " of " + std::to_string(chip.zone_size) + " bytes";
        if (zone_units(chip, zones - 1) != chip.zone_size)
            sizes += " (" + std::string(zone_word(chip)) + " " + std::to_string(zones - 1) + " " +
                     std::to_string(zone_units(chip, zones - 1)) + ")";
    }
    return z + " with " + zone_word(chip) + " 0.." + std::to_string(zones - 1) + sizes + ", or a plain ADDRESS 0.." +
           std::to_string(chip.size - 1) + " across them" + whole;
}

}  // namespace cardrw::tool
