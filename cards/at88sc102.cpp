// AT88SC101 (target 0x71) and AT88SC102 (target 0x72) cards: a 2-byte
// security code, erase codes, attempt counters kept as bit fields, flag bytes,
// personalisation and a fake fuse. The AT88SC101 is one flat area of 172
// bytes. The AT88SC102 has three zones; its address field carries 00, the
// zone, 00 and the absolute address (zone base + relative address), and its
// erase codes belong to zones 1 and 2.
#include "cardrw.h"
#include "cards/at88sc.h"
#include "cards/id_codes.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;
using namespace cardrw::cards::at88sc;

namespace {

// The frame template for one fixed place on the card. The address goes in as given, so AT88SC102
// callers must have put the zone byte in already, through at_102.
constexpr card_field field(uint8_t target, uint8_t command, uint32_t address, int16_t size) {
    return {.target = target, .command = command, .address = address, .size = size};
}
// A code at address: erased, then written with the code-write command.
constexpr card_rewrite rewrite(uint8_t target, uint32_t address, int16_t size) {
    // Both steps take the same address and size, so the cells erased are exactly those then
    // written.
    return {field(target, cmd_erase, address, size), field(target, cmd_write_code, address, size)};
}
// Pairs a read and a write of the same single byte; the flag to clear within it is named later, by
// the caller of flag_clear.
constexpr card_flag flag_byte(uint8_t target, uint32_t address) {
    return {field(target, cmd_read, address, 1), field(target, cmd_write, address, 1)};
}

// ---- AT88SC101 ----
constexpr uint8_t t101 = 0x71;

// Also the template for writes and erases, which swap in their own command and keep these limits.
// A start at 171 leaves room for one byte, since 171 + 1 reaches end.
constexpr card_op main_101{.target = t101, .command = cmd_read, .last = 171, .end = 172};
// The presentation frame carries address 0, although the code is stored at 10. The AT88SC102
// differs: its presentation names address 10.
constexpr card_field present_code_101 = field(t101, cmd_present, 0, 2);
constexpr card_field read_code_101 = field(t101, cmd_read, 10, 2);
constexpr card_rewrite code_101 = rewrite(t101, 10, 2);
// The counter byte follows the 2-byte code at 10 and 11. No bit mask is given here, unlike
// code_counter_102.
constexpr card_counter code_counter_101{field(t101, cmd_read, 12, 1)};
// As with the security code, the presentation carries address 0, while reading and changing the
// erase code use its place, 150.
constexpr card_field present_erase_101 = field(t101, cmd_present_erase, 0, 4);
constexpr card_field read_erase_101 = field(t101, cmd_read, 150, 4);
constexpr card_rewrite erase_code_101 = rewrite(t101, 150, 4);
// Starts right behind the erase code (150 to 153) and covers 16 bytes, 154 to 169, where the
// security code's counter has one.
constexpr card_counter erase_counter_101{field(t101, cmd_read, 154, 16)};
constexpr card_flag flags_101 = flag_byte(t101, 22);
constexpr card_field fake_fuse_101 = field(t101, cmd_fake_fuse, 0, 1);
// Size 0: the frame has no data bytes and is sent with field_bare.
constexpr card_field personalise_101 = field(t101, cmd_personalise, 0, 0);

constexpr id_pattern ids_101[] = {"0F 0F"};
// The two bytes at address 0 are compared with the list. "0F 0F" is also in ids_102, so the
// pattern alone does not tell the two chips apart; the target byte of the read differs as well.
constexpr card_id id_101{.read = field(t101, cmd_read, 0, 2), .built_in = ids_101};

// ---- AT88SC102 ----
constexpr uint8_t t102 = 0x72;

// The address field of a zone-relative address.
constexpr uint32_t at_102(int16_t zone, uint32_t absolute) { return uint32_t(zone) << 16 | absolute; }

// Indexed by zone. Each base must equal the previous base plus its entry in writable_102: 0 + 22 =
// 22, 22 + 70 = 92, and 92 + 86 = 178 is the card's end.
constexpr uint32_t base_102[] = {0, 22, 92};
constexpr int32_t card_end_102 = 178;  // reads and erases may run on to here
constexpr int16_t writable_102[] = {22, 70, 86};

// Reads and erases may run from a zone on to the end of the card; writes
// stay in their zone. Every piece keeps the zone byte the caller named.
constexpr card_op zone_op_102(int16_t zone, uint8_t command, bool writing) {
    // The limit is relative to the zone. For reads and erases it comes to 178, 156 and 86 for
    // zones 0 to 2; for writes it is 22, 70 and 86. The cast keeps the subtraction signed.
    const int32_t end = writing ? writable_102[zone] : card_end_102 - int32_t(base_102[zone]);
    // The start must lie inside the zone even where the length may run past it. In zone 1, start
    // 60 with length 50 ends at 110: within 156 for a read, but beyond 70 for a write.
    return {.target = t102,
            .command = command,
            .last = int16_t(writable_102[zone] - 1),
            .end = end,
            .base = at_102(zone, base_102[zone]),
            .order = check_order::length_first};
}
// The position in the array is the zone number, so the order of the entries matters.
constexpr card_op read_ops_102[] = {zone_op_102(0, cmd_read, false), zone_op_102(1, cmd_read, false),
                                    zone_op_102(2, cmd_read, false)};
constexpr card_op write_ops_102[] = {zone_op_102(0, cmd_write, true), zone_op_102(1, cmd_write, true),
                                     zone_op_102(2, cmd_write, true)};
// Passing false gives erases the wide limit of reads: one started at address 0 of zone 1 may cover
// 156 bytes and so run through zone 2.
constexpr card_op erase_ops_102[] = {zone_op_102(0, cmd_erase, false), zone_op_102(1, cmd_erase, false),
                                     zone_op_102(2, cmd_erase, false)};
// A zone out of range is err_address for reads but err_length for writes and erases.
constexpr card_zones read_102{read_ops_102, err_address};
constexpr card_zones write_102{write_ops_102, err_length};
constexpr card_zones erase_102{erase_ops_102, err_length};

// Unlike present_code_101, this carries the address where the code is stored, the same one that
// read_code_102 and code_102 use.
constexpr card_field present_code_102 = field(t102, cmd_present, at_102(0, 10), 2);
constexpr card_field read_code_102 = field(t102, cmd_read, at_102(0, 10), 2);
constexpr card_rewrite code_102 = rewrite(t102, at_102(0, 10), 2);
// The attempts of the security code are bits 4 to 7 of byte 12.
constexpr card_counter code_counter_102{field(t102, cmd_read, at_102(0, 12), 1), 0xF0};

// Erase codes: zone 1 at 86 (6 bytes), zone 2 at 156 (4 bytes).
constexpr card_field present_erase_ops_102[] = {field(t102, cmd_present_erase, at_102(1, 86), 6),
                                                field(t102, cmd_present_erase, at_102(2, 156), 4)};
// Both codes sit 64 bytes into their zone (86 - 22 and 156 - 92), but their sizes differ, 6 and 4,
// so the length a caller must pass depends on the zone.
constexpr card_field read_erase_ops_102[] = {field(t102, cmd_read, at_102(1, 86), 6),
                                             field(t102, cmd_read, at_102(2, 156), 4)};
constexpr card_rewrite erase_code_ops_102[] = {rewrite(t102, at_102(1, 86), 6), rewrite(t102, at_102(2, 156), 4)};
// The 1 is the zone of the first entry: zone 1 uses entry 0, zone 2 entry 1, and zone 0 has none.
// The tables below that start at 1 work alike.
constexpr zone_fields present_erase_102{present_erase_ops_102, 1};
constexpr zone_fields read_erase_102{read_erase_ops_102, 1};
constexpr zone_rewrites erase_code_102{erase_code_ops_102, 1};
// Only zone 2's erase code counts its attempts (16 bytes at 160).
constexpr card_counter erase_counter_ops_102[] = {{field(t102, cmd_read, at_102(2, 160), 16)}};
// With one entry starting at zone 2, zone 1 is out of range here although it has an erase code.
constexpr zone_counters erase_counter_102{erase_counter_ops_102, 2};
// Zones 1 and 2 begin with their flag byte.
constexpr card_flag flag_ops_102[] = {flag_byte(t102, at_102(1, 22)), flag_byte(t102, at_102(2, 92))};
constexpr zone_flags flags_102{flag_ops_102, 1};

constexpr card_field fake_fuse_102 = field(t102, cmd_fake_fuse, 0, 1);
// The address is 194, past card_end_102, so no read, write or erase of a zone reaches it. Like
// personalise_101, the frame has no data.
constexpr card_field personalise_102 = field(t102, cmd_personalise, 0xC2, 0);

constexpr id_pattern ids_102[] = {"0F 0F", "71 55", "17 AA", "77 57"};
// Besides the built-in list this names a slot, id_slot_102, which id_101 leaves at its default.
constexpr card_id id_102{.read = field(t102, cmd_read, 0, 2), .built_in = ids_102, .slot = id_slot_102};

}  // namespace

// ---- AT88SC101 ----

extern "C" CARDRW_API int16_t CARDRW_CALL srd_101(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, main_101, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_101(int32_t handle, int16_t address, int16_t length,
                                                  const uint8_t* data) {
    CARDRW_OPERATION;
    // Only the command changes, so writes accept the same range as srd_101: starts 0 to 171,
    // ending by 172.
    return card_write(handle, main_101.with_command(cmd_write), address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL ser_101(int32_t handle, int16_t address, int16_t length) {
    CARDRW_OPERATION;
    // No data is passed: in an erase frame the count says how many bytes to erase.
    return card_erase(handle, main_101.with_command(cmd_erase), address, length);
}
extern "C" CARDRW_API int16_t CARDRW_CALL csc_101(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_code_101, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_101(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_code_101, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_101(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    // The erase goes first, so the stored code is already erased when the new one is sent.
    return field_erase_write(handle, code_101, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_101(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, code_counter_101, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL cesc_101(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_erase_101, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wesc_101(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_erase_write(handle, erase_code_101, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resc_101(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_erase_101, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resct_101(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, erase_counter_101, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrpr_101(int32_t handle) {
    CARDRW_OPERATION;
    // Flag 7 of byte 22; clrrd_101 clears flag 6 of the same byte.
    return flag_clear(handle, flags_101, 7);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrrd_101(int32_t handle) {
    CARDRW_OPERATION;
    return flag_clear(handle, flags_101, 6);
}
extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_101(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return field_switch(handle, fake_fuse_101, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_101(int32_t handle) {
    CARDRW_OPERATION;
    // The frame is complete in personalise_101, so the caller has nothing to supply but the
    // handle.
    return field_bare(handle, personalise_101);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_101(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_101);
}

// ---- AT88SC102 ----

extern "C" CARDRW_API int16_t CARDRW_CALL srd_102(int32_t handle, int16_t zone, int16_t address, int16_t length,
                                                  uint8_t* buffer) {
    CARDRW_OPERATION;
    // The zone picks the entry and the address is relative to it: zone 2, address 5 gives absolute
    // 92 + 5 = 97, sent as 0x00020061. A zone outside 0 to 2 gives err_address.
    return zone_read(handle, read_102, zone, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_102(int32_t handle, int16_t zone, int16_t address, int16_t length,
                                                  const uint8_t* data) {
    CARDRW_OPERATION;
    // A zone outside 0 to 2 gives err_length here, not the err_address of srd_102, so callers
    // cannot treat the two alike.
    return zone_write(handle, write_102, zone, address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL ser_102(int32_t handle, int16_t zone, int16_t address, int16_t length) {
    CARDRW_OPERATION;
    return zone_erase(handle, erase_102, zone, address, length);
}
extern "C" CARDRW_API int16_t CARDRW_CALL csc_102(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_code_102, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_102(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_code_102, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_102(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_erase_write(handle, code_102, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_102(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, code_counter_102, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL cesc_102(int32_t handle, int16_t zone, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return zone_field_write(handle, present_erase_102, zone, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wesc_102(int32_t handle, int16_t zone, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    // The zone selects a pair of erase and write frames, so both steps work on the same zone's
    // code.
    return zone_field_erase_write(handle, erase_code_102, zone, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resc_102(int32_t handle, int16_t zone, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return zone_field_read(handle, read_erase_102, zone, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resct_102(int32_t handle, int16_t zone, int16_t* counter) {
    CARDRW_OPERATION;
    // Zone 2 is the one zone accepted.
    return zone_counter_read(handle, erase_counter_102, zone, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrpr_102(int32_t handle, int16_t zone) {
    CARDRW_OPERATION;
    // The flag byte is also address 0 of its zone, absolute 22 or 92, so srd_102 reads the same
    // byte.
    return zone_flag_clear(handle, flags_102, zone, 7);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrrd_102(int32_t handle, int16_t zone) {
    CARDRW_OPERATION;
    return zone_flag_clear(handle, flags_102, zone, 6);
}
extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_102(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return field_switch(handle, fake_fuse_102, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_102(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, personalise_102);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_102(int32_t handle) {
    CARDRW_OPERATION;
    // Any of the four built-in pairs may match; the read names zone 0, address 0.
    return identify(handle, id_102);
}
