#include "ui/maps.h"

#include <algorithm>
#include <cstring>

#include "cardrw.h"
#include "cards/at88sc_zones.h"
#include "ui/json.h"

namespace cardrw::ui {

namespace {

using protection_fn = int16_t(CARDRW_CALL*)(int32_t, int16_t, uint8_t*);
using zone_counter_fn = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t*);

// The AT88SC1604 family's layout over the shared zone map. Zone 0's security
// code is the issuer's code kept in zone 0; zone z's (z > 0) lies just past
// zone z-1's writable bytes. Each code takes two bytes, followed by its
// counter where it has one, then by zone z's erase code (two bytes) and its
// counter, which end where zone z begins.
struct at88_layout {
    const cards::at88sc::zone_map& zones;
    bool counted[5];                 // whether zone z's security code has a counter
    zone_counter_fn attempts;        // rsct_: security codes
    zone_counter_fn erase_attempts;  // resct_: erase codes
};

constexpr uint32_t code_at(const at88_layout& l, int z) {
    return z == 0 ? l.zones.kept[1].at : l.zones.base[z - 1] + l.zones.writable[z - 1];
}
constexpr uint32_t code_counter_at(const at88_layout& l, int z) { return code_at(l, z) + 2; }
// Zones 1 to 4.
constexpr uint32_t erase_code_at(const at88_layout& l, int z) { return code_at(l, z) + (l.counted[z] ? 3 : 2); }
constexpr uint32_t erase_counter_at(const at88_layout& l, int z) { return erase_code_at(l, z) + 2; }

// The codes and counters fill the gap before each zone exactly.
constexpr bool fits(const at88_layout& l) {
    if (l.zones.zones != 5 || code_counter_at(l, 0) + 1 != l.zones.kept[1].at + l.zones.kept[1].length) return false;
    for (int z = 1; z < 5; ++z)
        if (erase_counter_at(l, z) + 1 != l.zones.base[z]) return false;
    return l.zones.base[4] < l.zones.end;
}

constexpr at88_layout at88sc1604{cards::at88sc::zones_1604, {true, true, false, false, false}, rsct_1604, resct_1604};
constexpr at88_layout at88sc1604b{cards::at88sc::zones_1604b, {true, true, true, true, true}, rsct_1604b, resct_1604b};
constexpr at88_layout at88sc1604c{
    cards::at88sc::zones_1604c, {true, true, false, false, false}, rsct_1604c, resct_1604c};
static_assert(fits(at88sc1604) && fits(at88sc1604b) && fits(at88sc1604c));

struct flat_layout {
    const char* chip;
    uint32_t size;
    protection_fn protection;  // the SLE4442's 32 protection bits
    int most_attempts;
    const char* code_label;
    uint32_t counter_at = 0, code_at = 0, code_length = 0;  // in main memory (code_length 0: not there)
};

constexpr flat_layout flat_layouts[] = {
    {"sle4442", 256, prd_4442, 3, "security code (error counter)"},
    {"2042", 256, prd_2042, 3, "security code (error counter)"},
    {"sle4432", 256, prd_4432, 0, nullptr},
    // The SLE4428 keeps its error counter and code in the last three bytes.
    {"sle4428", 1024, nullptr, 8, "programmable security code (error counter)", 1021, 1022, 2},
    {"sle4418", 1024, nullptr, 0, nullptr},
    {"sle4404", 52, nullptr, 4, "user code (error counter)"},
    {"sle4406", 13, nullptr, 8, "transport code (error counter)"},
    {"101", 172, nullptr, 8, "security code (attempt counter)"},
};

const at88_layout* at88_of(const tool::chip_entry& chip) {
    if (!std::strcmp(chip.name, "1604")) return &at88sc1604;
    if (!std::strcmp(chip.name, "1604b")) return &at88sc1604b;
    if (!std::strcmp(chip.name, "1604c")) return &at88sc1604c;
    return nullptr;
}

const flat_layout* flat_of(const tool::chip_entry& chip) {
    for (auto& f : flat_layouts)
        if (!std::strcmp(chip.name, f.chip)) return &f;
    return nullptr;
}

void at88_marks(const at88_layout& l, card_map& map) {
    const cards::at88sc::zone_map& zm = l.zones;
    map.size = zm.end;
    for (int z = 0; z < 5; ++z)
        map.zones.push_back({z == 0 ? "zone 0 (system)" : "zone " + std::to_string(z), zm.base[z],
                             (z < 4 ? zm.base[z + 1] : zm.end) - zm.base[z]});
    map.marks.push_back({0, 2, "id", "identification"});
    for (int z = 0; z < 5; ++z) {
        map.marks.push_back({code_at(l, z), 2, "code", "zone " + std::to_string(z) + " security code"});
        if (l.counted[z])
            map.marks.push_back({code_counter_at(l, z), 1, "counter", "zone " + std::to_string(z) + " code counter"});
    }
    for (int z = 1; z < 5; ++z) {
        map.marks.push_back({erase_code_at(l, z), 2, "code", "zone " + std::to_string(z) + " erase code"});
        map.marks.push_back({erase_counter_at(l, z), 1, "counter", "zone " + std::to_string(z) + " erase counter"});
    }
}

}  // namespace

bool chip_layout(const tool::chip_entry& chip, card_map& map) {
    map = {};
    if (const at88_layout* l = at88_of(chip)) {
        at88_marks(*l, map);
        return true;
    }
    const flat_layout* f = flat_of(chip);
    const uint32_t unit = chip.bytes_per_unit ? chip.bytes_per_unit : 1;
    if (!f && chip.zoned) {
        // Zones that follow each other, the last one may be shorter. Paged
        // flash is too large for a map.
        if (chip.paged || !chip.size || !chip.zone_size || chip.size * unit > max_map) return false;
        map.size = chip.size * unit;
        for (uint32_t start = 0, z = 0; start < chip.size; start += chip.zone_size, ++z)
            map.zones.push_back({"zone " + std::to_string(z), start * unit,
                                 std::min<uint32_t>(chip.zone_size, chip.size - start) * unit});
        return true;
    }
    const uint32_t size = f ? f->size : chip.size * unit;
    if (!size || size > max_map) return false;
    map.size = size;
    map.zones.push_back({"main memory", 0, size});
    if (f && f->code_length) {
        map.marks.push_back({f->counter_at, 1, "counter", "error counter"});
        map.marks.push_back({f->code_at, f->code_length, "code", "security code"});
    }
    if (f && !std::strncmp(f->chip, "sle44", 5) && f->protection)
        map.note = "bytes 0 to 31 can be protected; the code and its counter are in the security memory";
    return true;
}

bool read_map(const tool::chip_entry& chip, int32_t handle, card_map& map) {
    if (!chip_layout(chip, map)) return false;
    auto failed = [](int16_t r) { return std::string(cardrw_strerror(r)); };
    // A counter of attempts as read (r, left): its count, or why it could not be read.
    auto counter = [&](std::string label, int most, int16_t r, int16_t left) {
        map_attempts a{std::move(label), -1, most, {}};
        if (r)
            a.error = failed(r);
        else
            a.left = left;
        map.attempts.push_back(a);
    };
    if (const at88_layout* l = at88_of(chip)) {
        for (int z = 0; z < 5; ++z) {
            if (!l->counted[z]) continue;
            int16_t left = 0;
            const int16_t r = l->attempts(handle, int16_t(z), &left);
            counter("zone " + std::to_string(z) + " security code", 8, r, left);
        }
        for (int z = 1; z < 5; ++z) {
            int16_t left = 0;
            const int16_t r = l->erase_attempts(handle, int16_t(z), &left);
            counter("zone " + std::to_string(z) + " erase code", 8, r, left);
        }
        return true;
    }
    const flat_layout* f = flat_of(chip);
    if (f && f->protection) {
        uint8_t bits[4] = {};
        if (int16_t r = f->protection(handle, 4, bits)) {
            map.protection_error = failed(r);
        } else {
            // A cleared bit protects its byte, most significant bit first.
            for (uint32_t i = 0; i < 32; ++i)
                if (!((bits[i / 8] >> (7 - i % 8)) & 1)) map.protected_bytes.push_back(i);
        }
    }
    if (chip.attempts) {
        int16_t left = 0;
        const int16_t r = chip.attempts(handle, &left);
        counter(f && f->code_label ? f->code_label : "security code", f ? f->most_attempts : 0, r, left);
    }
    return true;
}

std::string place_of(const tool::chip_entry& chip, const card_map& map, uint32_t address) {
    const uint32_t unit = chip.bytes_per_unit ? chip.bytes_per_unit : 1;
    if (!chip.zoned) return std::to_string(address / unit);
    size_t z = 0;
    while (z + 1 < map.zones.size() && map.zones[z + 1].start <= address) ++z;
    const uint32_t start = map.zones.empty() ? 0 : map.zones[z].start;
    return std::to_string(z) + ":" + std::to_string((address - start) / unit);
}

std::string map_json(const tool::chip_entry& chip, const card_map& map) {
    std::string zones, marks, prot, attempts;
    for (auto& z : map.zones)
        zones += (zones.empty() ? "" : ",") +
                 json_object().str("name", z.name).num("start", z.start).num("size", z.size).text();
    for (auto& m : map.marks)
        marks += (marks.empty() ? "" : ",") +
                 json_object().num("at", m.at).num("length", m.length).str("kind", m.kind).str("label", m.label).text();
    for (uint32_t p : map.protected_bytes) prot += (prot.empty() ? "" : ",") + std::to_string(p);
    for (auto& a : map.attempts)
        attempts +=
            (attempts.empty() ? "" : ",") +
            json_object().str("label", a.label).num("left", a.left).num("most", a.most).str("error", a.error).text();
    return json_object()
        .str("chip", chip.name)
        .str("about", chip.about ? chip.about : "")
        .num("size", map.size)
        .flag("zoned", chip.zoned)
        .flag("writable", chip.write != nullptr)
        .flag("code", chip.present_code != nullptr)
        .raw("zones", "[" + zones + "]")
        .raw("marks", "[" + marks + "]")
        .raw("protected", "[" + prot + "]")
        .str("protectionError", map.protection_error)
        .raw("attempts", "[" + attempts + "]")
        .str("note", map.note)
        .text();
}

}  // namespace cardrw::ui
