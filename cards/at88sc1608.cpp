// AT88SC1608 secure memory cards (target 0x74): eight user zones of 256
// bytes and a ninth of 128, the configuration area (access registers, codes
// with their attempt counters, the fuse byte), reset, personalisation and
// the frame that starts an authentication. The address field is selector,
// zone, address high byte, address low byte; selector 0 reaches the zones,
// selector 1 (zone 0) the configuration area.
#include <array>
#include <cstdint>

#include "cardrw.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

constexpr uint8_t target = 0x74;
constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_reset = 0x63;
constexpr uint8_t cmd_verify = 0x64;
constexpr uint8_t cmd_start_auth = 0x6D;
constexpr uint8_t cmd_personalise = 0x71;

constexpr size_t zone_count = 9;         // user zones 0..7 and the ninth
constexpr int16_t zone_size = 256;       // where a request is cut into shares
constexpr int32_t last_zone_size = 128;  // the ninth zone
constexpr int16_t code_sets = 8;
constexpr int16_t user_zones = 8;

constexpr uint32_t config_area = 0x01000000;  // selector 1, zone 0
constexpr uint16_t access_registers = 0x10;
constexpr uint16_t code_base = 0x40;
constexpr uint16_t fuse_byte = 0x80;
// Configuration transfers are one frame; the library bounds them to a
// frame's usual 144 data bytes (the count travels as one byte).
constexpr int16_t config_longest = standard_piece;

constexpr int32_t size_of_zone(size_t z) { return z == zone_count - 1 ? last_zone_size : zone_size; }

// One zone's share: count, zone, then the address inside the zone; a share
// longer than 144 bytes goes as two frames.
constexpr std::array<card_op, zone_count> zone_shares(uint8_t command) {
    std::array<card_op, zone_count> ops{};
    for (size_t z = 0; z < zone_count; ++z)
        ops[z] = card_op{.target = target, .command = command, .first = 0, .last = int16_t(size_of_zone(z) - 1),
                         .end = size_of_zone(z), .base = uint32_t(z) << 16, .order = check_order::length_first,
                         .overrun = err_address};
    return ops;
}
constexpr auto read_share_ops = zone_shares(cmd_read);
constexpr auto write_share_ops = zone_shares(cmd_write);
constexpr card_zones read_shares{read_share_ops};
constexpr card_zones write_shares{write_share_ops};

// How far a whole request starting in zone z may run (used for checks only):
// a read on through zone 8 (2176 - 256 z), a write within zone 8 or to the
// end of zone 7. A negative address gives err_address too, after the count
// and zone checks.
constexpr std::array<card_op, zone_count> reach(bool writing) {
    std::array<card_op, zone_count> ops{};
    for (size_t z = 0; z < zone_count; ++z) {
        const int32_t end = !writing                ? int32_t(2176 - 256 * z)
                            : z == zone_count - 1 ? last_zone_size
                                                  : int32_t(256 * (8 - z));
        ops[z] = card_op{.target = target, .first = 0, .last = int16_t(end - 1), .end = end,
                         .order = check_order::length_first, .overrun = err_address};
    }
    return ops;
}
constexpr auto read_reach_ops = reach(false);
constexpr auto write_reach_ops = reach(true);
constexpr card_zones read_reach{read_reach_ops};
constexpr card_zones write_reach{write_reach_ops};

constexpr card_op config_op{.target = target, .first = 0, .last = INT16_MAX};

constexpr card_field config_field(uint8_t command, uint16_t address, int16_t size) {
    return card_field{.target = target, .command = command, .address = config_area | address, .size = size};
}
constexpr card_field reset_field{.target = target, .command = cmd_reset, .size = 4};
constexpr card_field start_auth_field{.target = target, .command = cmd_start_auth, .size = 16};
constexpr card_field personalise_field{.target = target, .command = cmd_personalise};
constexpr card_field fuse_field = config_field(cmd_read, fuse_byte, 1);

constexpr id_pattern reset_answers[] = {"2C AA 55 A0"};
constexpr card_id card_1608_id{.read = reset_field, .built_in = reset_answers, .width = 4,
                               .every_failure_is_type = true};

constexpr bool in_range(int16_t v, int16_t count) { return v >= 0 && v < count; }

// Write code i at 0x41 + 8i, read code i at 0x45 + 8i; each counter one
// byte before its code.
constexpr uint16_t counter_address(int16_t index, bool read_code) {
    return uint16_t(code_base + 8 * index + (read_code ? 4 : 0));
}
constexpr uint16_t code_address(int16_t index, bool read_code) { return uint16_t(counter_address(index, read_code) + 1); }

// Cuts a request at zone ends and hands each zone's share to share_fn in
// order; the first failing share ends it. An address at or beyond the zone's
// end leaves a share below 1, which the share routine refuses with err_length.
template <class Byte, class Share>
result across_zones(int32_t handle, int16_t zone, int16_t address, int16_t count, Byte* data, Share share_fn) {
    int32_t z = zone, at = address, left = count;
    for (;;) {
        const int32_t share = at + left <= zone_size ? left : zone_size - at;
        if (result r = share_fn(handle, int16_t(z), int16_t(at), int16_t(share), data)) return r;
        left -= share;
        if (left <= 0) return err_ok;
        data += share;
        ++z;
        at = 0;
    }
}

}  // namespace

// ---- Zones ----------------------------------------------------------------

extern "C" CARDRW_API int16_t CARDRW_CALL srd_1608_zone(int32_t handle, int16_t zone, int16_t address, int16_t count,
                                                        uint8_t* buffer) {
    CARDRW_OPERATION;
    return zone_read(handle, read_shares, zone, address, count, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_1608_zone(int32_t handle, int16_t zone, int16_t address, int16_t count,
                                                        const uint8_t* data) {
    CARDRW_OPERATION;
    return zone_write(handle, write_shares, zone, address, count, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL srd_1608(int32_t handle, int16_t zone, int16_t address, int16_t count,
                                                   uint8_t* buffer) {
    CARDRW_OPERATION;
    const card_op* limit = nullptr;
    if (result r = check_zone(read_reach, zone, count, &limit)) return r;
    if (result r = check_range(*limit, address, count)) return r;
    return across_zones(handle, zone, address, count, buffer, srd_1608_zone);
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_1608(int32_t handle, int16_t zone, int16_t address, int16_t count,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    const card_op* limit = nullptr;
    if (result r = check_zone(write_reach, zone, count, &limit)) return r;
    if (result r = check_range(*limit, address, count)) return r;
    return across_zones(handle, zone, address, count, data, swr_1608_zone);
}

// ---- Configuration area -----------------------------------------------------

// Address first (negative: err_address), then the count (1 to 144).
extern "C" CARDRW_API int16_t CARDRW_CALL srdconfig_1608(int32_t handle, int16_t address, int16_t count,
                                                         uint8_t* buffer) {
    CARDRW_OPERATION;
    if (result r = check_address(config_op, address)) return r;
    if (count < 1 || count > config_longest) return err_length;
    return read_frame(handle, target, cmd_read, config_area | uint16_t(address), uint16_t(count), buffer,
                      size_t(count));
}

extern "C" CARDRW_API int16_t CARDRW_CALL swrconfig_1608(int32_t handle, int16_t address, int16_t count,
                                                         const uint8_t* data) {
    CARDRW_OPERATION;
    if (result r = check_address(config_op, address)) return r;
    if (count < 1 || count > config_longest) return err_length;
    return write_frame(handle, target, cmd_write, config_area | uint16_t(address), data, size_t(count));
}

extern "C" CARDRW_API int16_t CARDRW_CALL srfus_1608(int32_t handle, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, fuse_field, count, buffer);
}

// ---- Codes and access registers ------------------------------------------

// The verify frame: counter address, code number (i, or i + 8 for a read
// code), the three code bytes. which counts as a flag here as in the other
// code functions, so the counter address and the code number always name
// the same code.
extern "C" CARDRW_API int16_t CARDRW_CALL csc_1608(int32_t handle, int16_t index, int16_t count, int16_t which,
                                                   const uint8_t* code) {
    CARDRW_OPERATION;
    if (count != 3) return err_length;
    if (!in_range(index, code_sets)) return err_address;
    const bool read_code = which != 0;
    const uint8_t body[5] = {uint8_t(counter_address(index, read_code)), uint8_t(index + (read_code ? 8 : 0)),
                             code[0], code[1], code[2]};
    return write_frame(handle, target, cmd_verify, 0, body, sizeof body);
}

extern "C" CARDRW_API int16_t CARDRW_CALL wsc_1608(int32_t handle, int16_t index, int16_t count, int16_t which,
                                                   const uint8_t* code) {
    CARDRW_OPERATION;
    if (!in_range(index, code_sets)) return err_address;
    return field_write(handle, config_field(cmd_write, code_address(index, which != 0), 3), count, code);
}

extern "C" CARDRW_API int16_t CARDRW_CALL rsc_1608(int32_t handle, int16_t index, int16_t count, int16_t which,
                                                   uint8_t* buffer) {
    CARDRW_OPERATION;
    if (!in_range(index, code_sets)) return err_address;
    return field_read(handle, config_field(cmd_read, code_address(index, which != 0), 3), count, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL rsct_1608(int32_t handle, int16_t index, int16_t count, int16_t which,
                                                    uint8_t* buffer) {
    CARDRW_OPERATION;
    if (!in_range(index, code_sets)) return err_address;
    return field_read(handle, config_field(cmd_read, counter_address(index, which != 0), 1), count, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL rac_1608(int32_t handle, int16_t zone, int16_t count, uint8_t* buffer) {
    CARDRW_OPERATION;
    if (!in_range(zone, user_zones)) return err_address;
    return field_read(handle, config_field(cmd_read, uint16_t(access_registers + zone), 1), count, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL wac_1608(int32_t handle, int16_t zone, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    if (!in_range(zone, user_zones)) return err_address;
    return field_write(handle, config_field(cmd_write, uint16_t(access_registers + zone), 1), count, data);
}

// ---- Reset, identification, personalisation, authentication --------------

extern "C" CARDRW_API int16_t CARDRW_CALL reset_1608(int32_t handle, int16_t count, uint8_t* out) {
    CARDRW_OPERATION;
    return field_read(handle, reset_field, count, out);
}

// 0 for the reset answer 2C AA 55 A0; every failure, a transport error
// included, is err_card_type.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_1608(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, card_1608_id);
}

extern "C" CARDRW_API int16_t CARDRW_CALL init_auth_1608(int32_t handle, int16_t count, const uint8_t* data) {
    CARDRW_OPERATION;
    return field_write(handle, start_auth_field, count, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL psnl_1608(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, personalise_field);
}
