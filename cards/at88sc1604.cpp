// AT88SC1604, AT88SC1604B and AT88SC1604C cards (one target, 0x73): a system
// zone and four application zones, each application zone with its own
// security code and erase code and their attempt counters. Every frame's
// address field carries the variant byte, an area byte and the 16-bit
// absolute address (zone base + relative address). The three chips differ
// only in the data of their variant_layout: zone bases and limits, where the
// codes lie, and which commands the reader answers only after a long wait.
#include <array>

#include "cardrw.h"
#include "cards/at88sc.h"
#include "cards/id_codes.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;
using namespace cardrw::cards::at88sc;

namespace {

constexpr uint8_t target = 0x73;

constexpr size_t zones = 5;      // zone 0, the system zone, and application zones 1 to 4
constexpr size_t app_zones = 4;  // the zones with an erase code and a flag byte
constexpr int16_t code_size = 2;

// One chip of the family, as numbers.
struct variant_layout {
    uint8_t variant;          // the first address byte of every frame
    uint8_t present_variant;  // the same, in the frame that presents a security code
    std::array<uint16_t, zones> base;
    uint16_t read_end;                     // the last absolute address a read reaches
    std::array<int16_t, zones> read_last;  // the highest relative address a read starts at
    std::array<int16_t, zones> writable;   // bytes a write may reach from relative address 0
    std::array<int16_t, zones> erasable;   // the same for an erase
    std::array<uint16_t, zones> code;      // absolute address of each zone's security code
    std::array<uint16_t, zones> code_counter;
    size_t counted_codes;                        // zones 0 .. counted_codes - 1 offer their code counter
    std::array<uint16_t, app_zones> erase_code;  // zones 1 to 4
    std::array<uint16_t, app_zones> erase_counter;
    uint16_t personalise;  // the low half of the personalisation frame's address field
    // The receive routine of each writing command: the reader answers some
    // only after the card has programmed its cells, which takes seconds.
    receiver write_how, erase_how, code_write_how;
};

constexpr variant_layout layout_1604{
    .variant = 0x00,
    .present_variant = 0x00,
    .base = {0, 27, 1227, 1488, 1749},
    .read_end = 2006,
    .read_last = {26, 1199, 260, 260, 257},
    .writable = {21, 1195, 256, 256, 258},
    .erasable = {27, 1200, 261, 261, 258},
    .code = {10, 21, 1222, 1483, 1744},
    .code_counter = {12, 23},
    .counted_codes = 2,
    .erase_code = {24, 1224, 1485, 1746},
    .erase_counter = {26, 1226, 1487, 1748},
    .personalise = 0x07F4,
    .write_how = receiver::long_reply,
    .erase_how = receiver::reply,
    .code_write_how = receiver::long_reply,
};

constexpr variant_layout layout_1604b{
    .variant = 0x0B,
    .present_variant = 0x0B,
    .base = {0, 27, 545, 1063, 1581},
    .read_end = 2041,
    .read_last = {26, 517, 517, 517, 460},
    .writable = {21, 512, 512, 512, 461},
    .erasable = {27, 518, 518, 518, 461},
    .code = {10, 21, 539, 1057, 1575},
    .code_counter = {12, 23, 541, 1059, 1577},
    .counted_codes = 5,
    .erase_code = {24, 542, 1060, 1578},
    .erase_counter = {26, 544, 1062, 1580},
    .personalise = 0x07FC,
    .write_how = receiver::long_reply,
    .erase_how = receiver::long_reply,
    .code_write_how = receiver::reply,
};

// The 1604C presents its security codes with the variant byte of the 1604.
// On zone 4 a read accepts start addresses up to 461 while its length limit
// is below 1 from 433 on, so starts 433 to 461 always fail the length check.
constexpr variant_layout layout_1604c{
    .variant = 0x0B,
    .present_variant = 0x00,
    .base = {0, 27, 544, 1061, 1578},
    .read_end = 2010,
    .read_last = {26, 516, 516, 516, 461},
    .writable = {21, 512, 512, 512, 460},
    .erasable = {27, 517, 517, 517, 462},
    .code = {10, 21, 539, 1056, 1573},
    .code_counter = {12, 23},
    .counted_codes = 2,
    .erase_code = {24, 541, 1058, 1575},
    .erase_counter = {26, 543, 1060, 1577},
    .personalise = 0x07FC,
    .write_how = receiver::long_reply,
    .erase_how = receiver::long_reply,
    .code_write_how = receiver::reply,
};

// The frames of one chip, built from its layout.
struct family {
    std::array<card_op, zones> read, write, erase;
    std::array<card_field, zones> present_code, read_code;
    std::array<card_rewrite, zones> code;
    std::array<card_counter, zones> code_counter;
    size_t counted_codes;
    std::array<card_field, app_zones> present_erase, read_erase;
    std::array<card_rewrite, app_zones> erase_code;
    std::array<card_counter, app_zones> erase_counter;
    std::array<card_flag, app_zones> flags;
    card_field fake_fuse, personalise;
    card_field id_read;
};

constexpr uint32_t address_field(uint8_t variant, size_t area, uint16_t absolute) {
    return uint32_t(variant) << 24 | uint32_t(area) << 16 | absolute;
}

constexpr family build(const variant_layout& v) {
    // A code position carries the area byte of the zone whose addresses
    // hold it (the codes of zone z lie in front of its data, in zone z - 1).
    auto area_of = [&v](uint16_t absolute) {
        size_t z = 0;
        while (z + 1 < zones && v.base[z + 1] <= absolute) ++z;
        return z;
    };
    auto at = [&](uint16_t absolute) { return address_field(v.variant, area_of(absolute), absolute); };
    auto field = [](uint8_t command, uint32_t address, int16_t size, receiver how = receiver::reply) {
        return card_field{.target = target, .command = command, .address = address, .size = size, .how = how};
    };
    auto rewrite = [&](uint16_t absolute) {
        return card_rewrite{field(cmd_erase, at(absolute), code_size, v.erase_how),
                            field(cmd_write_code, at(absolute), code_size, v.code_write_how)};
    };
    auto op = [&](size_t zone, uint8_t command, int16_t last, int32_t end, receiver how) {
        return card_op{.target = target,
                       .command = command,
                       .last = last,
                       .end = end,
                       .base = address_field(v.variant, zone, v.base[zone]),
                       .order = check_order::length_first,
                       .how = how};
    };

    family f{};
    for (size_t z = 0; z < zones; ++z) {
        // Reads may run on into the following zones; writes and erases stay in theirs.
        f.read[z] = op(z, cmd_read, v.read_last[z], v.read_end + 1 - v.base[z], receiver::reply);
        f.write[z] = op(z, cmd_write, int16_t(v.writable[z] - 1), v.writable[z], v.write_how);
        f.erase[z] = op(z, cmd_erase, int16_t(v.erasable[z] - 1), v.erasable[z], v.erase_how);
        // The presentation names the zone itself as its area.
        f.present_code[z] = field(cmd_present, address_field(v.present_variant, z, v.code[z]), code_size);
        f.read_code[z] = field(cmd_read, at(v.code[z]), code_size);
        f.code[z] = rewrite(v.code[z]);
        f.code_counter[z] = {field(cmd_read, at(v.code_counter[z]), 1)};
    }
    f.counted_codes = v.counted_codes;
    for (size_t i = 0; i < app_zones; ++i) {
        const size_t zone = i + 1;
        f.present_erase[i] = field(cmd_present_erase, at(v.erase_code[i]), code_size);
        f.read_erase[i] = field(cmd_read, at(v.erase_code[i]), code_size);
        f.erase_code[i] = rewrite(v.erase_code[i]);
        f.erase_counter[i] = {field(cmd_read, at(v.erase_counter[i]), 1)};
        // The flag byte is the zone's first byte.
        const uint32_t flag = address_field(v.variant, zone, v.base[zone]);
        f.flags[i] = {field(cmd_read, flag, 1), field(cmd_write, flag, 1, v.write_how)};
    }
    f.fake_fuse = field(cmd_fake_fuse, address_field(v.variant, 0, 0), 1);
    f.personalise = field(cmd_personalise, address_field(v.variant, 0, v.personalise), 0);
    f.id_read = field(cmd_read, address_field(v.variant, 0, 0), 2);
    return f;
}

// What the exports of one chip call.
struct tables {
    card_zones read, write, erase;
    zone_fields present_code, read_code;
    zone_rewrites code;
    zone_counters code_counter;
    zone_fields present_erase, read_erase;
    zone_rewrites erase_code;
    zone_counters erase_counter;
    zone_flags flags;
};

// Data operations give err_length for a zone out of range, the code
// operations err_address; the code operations check the length first.
constexpr tables tables_of(const family& f) {
    return {.read = {f.read, err_length},
            .write = {f.write, err_length},
            .erase = {f.erase, err_length},
            .present_code = {f.present_code, 0, code_size},
            .read_code = {f.read_code, 0, code_size},
            .code = {f.code, 0, code_size},
            .code_counter = {std::span(f.code_counter).first(f.counted_codes), 0},
            .present_erase = {f.present_erase, 1, code_size},
            .read_erase = {f.read_erase, 1, code_size},
            .erase_code = {f.erase_code, 1, code_size},
            .erase_counter = {f.erase_counter, 1},
            .flags = {f.flags, 1}};
}

constexpr family family_1604 = build(layout_1604);
constexpr family family_1604b = build(layout_1604b);
constexpr family family_1604c = build(layout_1604c);
constexpr tables t1604 = tables_of(family_1604);
constexpr tables t1604b = tables_of(family_1604b);
constexpr tables t1604c = tables_of(family_1604c);

// The compatibility build knows only the first of the built-in pairs.
#if CARDRW_COMPAT
constexpr id_pattern ids_1604[] = {"31 3A"};
#else
constexpr id_pattern ids_1604[] = {"31 3A", "31 35", "69 3A", "69 35"};
#endif
constexpr id_pattern ids_1604b[] = {"72 55"};
constexpr card_id id_1604{.read = family_1604.id_read, .built_in = ids_1604, .slot = id_slot_1604};
constexpr card_id id_1604b{.read = family_1604b.id_read, .built_in = ids_1604b, .slot = id_slot_1604b};
constexpr card_id id_1604c{.read = family_1604c.id_read, .built_in = ids_1604b};

}  // namespace

// The functions every chip of the family has, over its tables T.
#define CARDRW_AT88SC1604_EXPORTS(CHIP, T)                                                                   \
    extern "C" CARDRW_API int16_t CARDRW_CALL srd_##CHIP(int32_t handle, int16_t zone, int16_t address,      \
                                                         int16_t length, uint8_t* buffer) {                  \
        CARDRW_OPERATION;                                                                                    \
        return zone_read(handle, T.read, zone, address, length, buffer);                                     \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL swr_##CHIP(int32_t handle, int16_t zone, int16_t address,      \
                                                         int16_t length, const uint8_t* data) {              \
        CARDRW_OPERATION;                                                                                    \
        return zone_write(handle, T.write, zone, address, length, data);                                     \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL ser_##CHIP(int32_t handle, int16_t zone, int16_t address,      \
                                                         int16_t length) {                                   \
        CARDRW_OPERATION;                                                                                    \
        return zone_erase(handle, T.erase, zone, address, length);                                           \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL csc_##CHIP(int32_t handle, int16_t zone, int16_t length,       \
                                                         const uint8_t* code) {                              \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_write(handle, T.present_code, zone, length, code);                                 \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL rsc_##CHIP(int32_t handle, int16_t zone, int16_t length,       \
                                                         uint8_t* buffer) {                                  \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_read(handle, T.read_code, zone, length, buffer);                                   \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL wsc_##CHIP(int32_t handle, int16_t zone, int16_t length,       \
                                                         const uint8_t* code) {                              \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_erase_write(handle, T.code, zone, length, code);                                   \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL rsct_##CHIP(int32_t handle, int16_t zone, int16_t* counter) {  \
        CARDRW_OPERATION;                                                                                    \
        return zone_counter_read(handle, T.code_counter, zone, counter);                                     \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL cesc_##CHIP(int32_t handle, int16_t zone, int16_t length,      \
                                                          const uint8_t* code) {                             \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_write(handle, T.present_erase, zone, length, code);                                \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL wesc_##CHIP(int32_t handle, int16_t zone, int16_t length,      \
                                                          const uint8_t* code) {                             \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_erase_write(handle, T.erase_code, zone, length, code);                             \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL resc_##CHIP(int32_t handle, int16_t zone, int16_t length,      \
                                                          uint8_t* buffer) {                                 \
        CARDRW_OPERATION;                                                                                    \
        return zone_field_read(handle, T.read_erase, zone, length, buffer);                                  \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL resct_##CHIP(int32_t handle, int16_t zone, int16_t* counter) { \
        CARDRW_OPERATION;                                                                                    \
        return zone_counter_read(handle, T.erase_counter, zone, counter);                                    \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL clrpr_##CHIP(int32_t handle, int16_t zone) {                   \
        CARDRW_OPERATION;                                                                                    \
        return zone_flag_clear(handle, T.flags, zone, 7);                                                    \
    }                                                                                                        \
    extern "C" CARDRW_API int16_t CARDRW_CALL clrrd_##CHIP(int32_t handle, int16_t zone) {                   \
        CARDRW_OPERATION;                                                                                    \
        return zone_flag_clear(handle, T.flags, zone, 6);                                                    \
    }

CARDRW_AT88SC1604_EXPORTS(1604, t1604)
CARDRW_AT88SC1604_EXPORTS(1604b, t1604b)
CARDRW_AT88SC1604_EXPORTS(1604c, t1604c)

#undef CARDRW_AT88SC1604_EXPORTS

extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_1604(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return field_switch(handle, family_1604.fake_fuse, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_1604(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, family_1604.personalise);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_1604(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_1604);
}

// The 1604B and 1604C share these frames: one function under both names.
extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_1604b(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return field_switch(handle, family_1604b.fake_fuse, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_1604c(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return fakefus_1604b(handle, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_1604b(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, family_1604b.personalise);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_1604c(int32_t handle) {
    CARDRW_OPERATION;
    return psnl_1604b(handle);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_1604b(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_1604b);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_1604c(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_1604c);
}
