// The microprocessor card in the card slot (target 0x20), and the rate of
// any slot.
#include "cardrw.h"
#include "cpu/engine.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cpu;

// The length stays in count and is not passed on, so atr must have room for the longest answer.
extern "C" CARDRW_API int16_t CARDRW_CALL cpu_reset(int32_t handle, uint8_t* atr) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    size_t count = 0;
    return reset(io, card_target, card_reset_attempts, atr, &count);
}

// Follows 61 and 6C status words itself, so response holds NAD, PCB, a count and the joined data,
// without a check byte.
extern "C" CARDRW_API int16_t CARDRW_CALL cpu_protocol(int32_t handle, int16_t n, const uint8_t* block,
                                                       uint8_t* response) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    return protocol(io, card_rule, n, block, response);
}

// Hands back the card's block as received; 61 and 6C are left to the caller.
extern "C" CARDRW_API int16_t CARDRW_CALL cpu_comres(int32_t handle, int16_t n, const uint8_t* block, uint8_t* reply) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    size_t count = 0;
    return comres(io, card_rule, n, block, reply, &count);
}

extern "C" CARDRW_API int16_t CARDRW_CALL set_card_baud(int32_t handle, uint8_t slot, uint8_t rate) {
    CARDRW_OPERATION;
    // Checked before slot_target turns the number into a target code.
    if (slot >= slot_count) return err_slot;
    handle_steps io(handle);
    return single_command(io, cmd_card_baud, slot_target(slot), &rate, 1);
}
