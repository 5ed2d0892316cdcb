// SLE4404 (52 bytes) and SLE4406 (13 bytes) cards: small memories that keep
// their codes, attempt counters and flags in the memory itself. Every
// operation is one frame.
#include <cstring>

#include "cardrw.h"
#include "cards/id_codes.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

// ---- SLE4404 ----
constexpr uint8_t t4404 = 0x7A;

// Covers the whole memory, code, counter and flag bytes included. All 52 bytes fit one standard
// piece, so a transfer is a single frame.
constexpr card_op main_4404{.target = t4404, .command = 0x61, .last = 51, .end = 52};
// Erasing is allowed at 0..13 and 40..51 only.
constexpr card_op erase_4404{.target = t4404, .command = 0x76, .last = 51, .end = 52, .gap_first = 14, .gap_last = 39};

// The address field stays 0 here; the stored code that wsc_4404 and rsc_4404 reach is at address
// 8.
constexpr card_field present_code_4404{.target = t4404, .command = 0x64, .size = 2};
// Bytes 8 and 9. The erase, the write and the read-back entry must name the same address and size,
// or wsc_4404 would erase one place and write another. count is left 0, so the erase sends a count
// of 2.
constexpr card_field erase_code_4404{.target = t4404, .command = 0x76, .address = 8, .size = 2};
constexpr card_field code_4404{.target = t4404, .command = 0x60, .address = 8, .size = 2};
constexpr card_field read_code_4404{.target = t4404, .command = 0x61, .address = 8, .size = 2};
// The attempts of the security code are bits 4 to 7 of byte 10.
constexpr card_counter code_counter_4404{{.target = t4404, .command = 0x61, .address = 10, .size = 1}, 0xF0};

// Four bytes, against two for the security code.
constexpr card_field present_erase_4404{.target = t4404, .command = 0x68, .size = 4};
// Bytes 40 to 43, inside the upper range that erase_4404 accepts; the counter bytes follow
// directly at 44.
constexpr card_field erase_erase_4404{.target = t4404, .command = 0x76, .address = 40, .size = 4};
constexpr card_field erase_code_write_4404{.target = t4404, .command = 0x60, .address = 40, .size = 4};
constexpr card_field read_erase_4404{.target = t4404, .command = 0x61, .address = 40, .size = 4};
// Bytes 44 to 51, the last of the chip. The default mask counts every bit, so the result lies
// between 0 and 64.
constexpr card_counter erase_counter_4404{{.target = t4404, .command = 0x61, .address = 44, .size = 8}};

// One byte holds both flags: clrpr_4404 clears bit 7 and clrrd_4404 bit 6. Command 0x61 reads it
// and 0x60 writes it, at the same address.
constexpr card_flag flags_4404{{.target = t4404, .command = 0x61, .address = 14, .size = 1},
                               {.target = t4404, .command = 0x60, .address = 14, .size = 1}};
// field_switch always sends one data byte and does not look at size.
constexpr card_field fake_fuse_4404{.target = t4404, .command = 0x80, .size = 1};
// size stays 0 because field_bare uses only the target, command, address and receive routine.
constexpr card_field personalise_4404{.target = t4404, .command = 0x71};

// Either pattern is enough, and both test only the first two bytes read.
constexpr id_pattern ids_4404[] = {"B7 A0", "81 24"};
// Three bytes are read, but a slot entry is compared with the first two, the default width.
// every_failure_is_type stays false, so a failed read keeps its own code, unlike in id_4406.
constexpr card_id id_4404{.read = {.target = t4404, .command = 0x61, .size = 3},
                          .built_in = ids_4404,
                          .slot = id_slot_4404};

// ---- SLE4406 ----
constexpr uint8_t t4406 = 0x7B;

// The limits for reads; swr_4406 reuses them with the write command.
constexpr card_op main_4406{.target = t4406, .command = 0x61, .last = 12, .end = 13};
// Used by card_bare alone, which checks the start address and no length: 8 to 12 pass, 7 and 13
// give err_address.
constexpr card_op byte_command_4406{.target = t4406, .command = 0x70, .first = 8, .last = 12, .end = 13};

constexpr card_field present_code_4406{.target = t4406, .command = 0x64, .size = 3};
// Bytes 10 to 12, the end of the chip. No erase entry goes with it, so wsc_4406 sends the write
// alone.
constexpr card_field code_4406{.target = t4406, .command = 0x60, .address = 10, .size = 3};
constexpr card_field read_code_4406{.target = t4406, .command = 0x61, .address = 10, .size = 3};
// A single byte under the full mask, so the count runs from 0 to 8.
constexpr card_counter counter_4406{{.target = t4406, .command = 0x61, .address = 9, .size = 1}};
// The personalisation bit is bit 7 of byte 8.
constexpr card_flag personal_4406{{.target = t4406, .command = 0x61, .address = 8, .size = 1},
                                  {.target = t4406, .command = 0x60, .address = 8, .size = 1}};

// The second pattern ignores the first two bytes and needs 0x22 in the third, which is why id_4406
// reads three bytes.
constexpr id_pattern ids_4406[] = {"98 20", ".. .. 22"};
constexpr card_id id_4406{.read = {.target = t4406, .command = 0x61, .size = 3},
                          .built_in = ids_4406,
                          .slot = id_slot_4406,
                          .every_failure_is_type = true};

}  // namespace

// ---- SLE4404 ----

extern "C" CARDRW_API int16_t CARDRW_CALL srd_4404(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, main_4404, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4404(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, main_4404.with_command(0x60), address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL ser_4404(int32_t handle, int16_t address, int16_t length) {
    CARDRW_OPERATION;
    // A start at 13 or 40 passes; 14 to 39 gives err_address before any frame is sent.
    return card_erase(handle, erase_4404, address, length);
}
extern "C" CARDRW_API int16_t CARDRW_CALL csc_4404(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_code_4404, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_4404(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    // Two exchanges: the write follows only when the erase returned 0.
    return field_erase_write(handle, erase_code_4404, code_4404, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_4404(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_code_4404, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_4404(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    // Only the upper half of the byte counts: 0xB5 is masked to 0xB0 and gives 3.
    return counter_read(handle, code_counter_4404, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL cesc_4404(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_erase_4404, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wesc_4404(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_erase_write(handle, erase_erase_4404, erase_code_write_4404, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resc_4404(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_erase_4404, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL resct_4404(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, erase_counter_4404, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrpr_4404(int32_t handle) {
    CARDRW_OPERATION;
    // Costs one frame when the bit is clear already, two when it is set; bit 6 goes back as it was
    // read.
    return flag_clear(handle, flags_4404, 7);
}
extern "C" CARDRW_API int16_t CARDRW_CALL clrrd_4404(int32_t handle) {
    CARDRW_OPERATION;
    return flag_clear(handle, flags_4404, 6);
}
extern "C" CARDRW_API int16_t CARDRW_CALL fakefus_4404(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    return field_switch(handle, fake_fuse_4404, mode);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_4404(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, personalise_4404);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_4404(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_4404);
}

// ---- SLE4406 ----

extern "C" CARDRW_API int16_t CARDRW_CALL srd_4406(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, main_4406, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4406(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, main_4406.with_command(0x60), address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL eswc_4406(int32_t handle, int16_t address) {
    CARDRW_OPERATION;
    return card_bare(handle, byte_command_4406, address);
}

// Presents the code, then reads the code bytes back: a reader that accepted
// a code the card does not hold is reported as err_write.
extern "C" CARDRW_API int16_t CARDRW_CALL csc_4406(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    // This also proves that length is 3, so the compare below stays within the caller's code.
    if (result r = field_write(handle, present_code_4406, length, code)) return r;
    uint8_t back[3];
    // A failed read-back returns its own code, so err_write from the compare means the bytes were
    // read and differ.
    if (result r = field_read(handle, read_code_4406, 3, back)) return r;
    return std::memcmp(back, code, sizeof back) ? result(err_write) : result(err_ok);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_4406(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, code_4406, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_4406(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_code_4406, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_4406(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, counter_4406, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL psnl_4406(int32_t handle) {
    CARDRW_OPERATION;
    // A repeated call succeeds without writing, because the bit then reads as clear.
    return flag_clear(handle, personal_4406, 7);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_4406(int32_t handle) {
    CARDRW_OPERATION;
    // A failed read comes back as err_card_type too, so the caller cannot tell it from a card of
    // another type.
    return identify(handle, id_4406);
}
