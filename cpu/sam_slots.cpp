// The SAM slots: the plain sam_ functions address the first SAM slot (target
// 0x21), the sam_slt_ functions slot 0..3 (target 0x20 + slot, slot 0 being
// the card slot).
#include "cardrw.h"
#include "cpu/engine.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cpu;

namespace {

// The compatibility build powers the first SAM slot where the standard
// build sends the power commands to the reader itself.
constexpr uint8_t power_target = compat_build ? first_sam_target : link::reader_target;

// The command goes out once, with no tail and no retry. The result is 0, a transport code or minus
// the reader's reply status, and the exports pass it on unchanged.
result power(int32_t handle, uint8_t command, uint8_t target) {
    handle_steps io(handle);
    return single_command(io, command, target);
}

// *length is 0 until a reset succeeds.
result reset_with_length(int32_t handle, uint8_t target, int16_t* length, uint8_t* atr) {
    handle_steps io(handle);
    size_t count = 0;
    // The reset leaves count untouched on failure, and the early return skips the store below, so
    // the 0 that the callers wrote to *length stands. On success count is at most 255, so it fits
    // int16_t.
    if (result r = reset(io, target, sam_reset_attempts, atr, &count)) return r;
    *length = int16_t(count);
    return err_ok;
}

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL sam_power_on(int32_t handle) {
    CARDRW_OPERATION;
    return power(handle, cmd_power_on, power_target);
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_power_down(int32_t handle) {
    CARDRW_OPERATION;
    return power(handle, cmd_power_off, power_target);
}

#if CARDRW_COMPAT
// Only the compatibility build has the slot power functions.
extern "C" CARDRW_API int16_t CARDRW_CALL sam_slt_power_on(int32_t handle, uint8_t slot) {
    CARDRW_OPERATION;
    // Checked before the target is formed: slot 3 gives 0x23, while slot 4 would give 0x24, past
    // the last slot. Nothing is sent for a bad slot.
    if (slot >= slot_count) return err_slot;
    return power(handle, cmd_power_on, slot_target(slot));
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_slt_power_down(int32_t handle, uint8_t slot) {
    CARDRW_OPERATION;
    if (slot >= slot_count) return err_slot;
    return power(handle, cmd_power_off, slot_target(slot));
}
#endif

extern "C" CARDRW_API int16_t CARDRW_CALL sam_reset(int32_t handle, int16_t* length, uint8_t* atr) {
    CARDRW_OPERATION;
    *length = 0;
    return reset_with_length(handle, first_sam_target, length, atr);
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_slt_reset(int32_t handle, uint8_t slot, int16_t* length, uint8_t* atr) {
    CARDRW_OPERATION;
    *length = 0;
    // *length is cleared before this check, so a bad slot also reports a length of 0.
    if (slot >= slot_count) return err_slot;
    return reset_with_length(handle, slot_target(slot), length, atr);
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_select(int32_t handle, uint8_t number) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    // The number travels as the frame's one-byte tail; its range is not checked here.
    return single_command(io, cmd_select, first_sam_target, &number, 1);
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_protocol(int32_t handle, int16_t n, const uint8_t* block,
                                                       uint8_t* response) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    // There is no length parameter, so the caller reads the count from response[2]. The buffer
    // must have room for up to 258 bytes, 3 + 255.
    return protocol(io, sam_protocol_rule(first_sam_target), n, block, response);
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_slt_protocol(int32_t handle, uint8_t slot, int16_t n,
                                                           const uint8_t* block, int16_t* length, uint8_t* response) {
    CARDRW_OPERATION;
    if (slot >= slot_count) return err_slot;
    handle_steps io(handle);
    // On failure *length keeps the caller's value, unlike in sam_slt_reset.
    if (result r = protocol(io, sam_protocol_rule(slot_target(slot)), n, block, response)) return r;
    *length = response[2];
    // The length leaves out the three leading bytes: with response[2] = 16, *length is 16 and the
    // response fills 19 bytes.
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL sam_comres(int32_t handle, int16_t n, const uint8_t* block, uint8_t* reply) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    size_t count = 0;
    // The count is dropped, so the caller has to take the answer's size from the block's own LEN
    // byte, reply[2].
    return comres(io, sam_comres_rule, n, block, reply, &count);
}
