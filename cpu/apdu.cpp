#include "cpu/apdu.h"

#include <cstring>

#include "link/trace.h"

namespace cardrw::cpu {

result reset_slot(steps& io, uint8_t slot, std::span<uint8_t> atr, size_t& n) {
    if (slot >= slot_count) return err_slot;
    uint8_t answer[max_response];
    size_t count = 0;
    const int attempts = slot == 0 ? card_reset_attempts : sam_reset_attempts;
    if (result r = reset(io, slot_target(slot), attempts, answer, &count)) return r;
    if (count > atr.size()) return err_length;
    // An empty atr may have a null data pointer, which memcpy must not get.
    if (count) std::memcpy(atr.data(), answer, count);
    n = count;
    return err_ok;
}

// The handle forms are operations of their own: the session is held for the
// whole call (a 61xx chain is not interleaved with another thread's frames),
// and the trace names them.
result reset_slot(int32_t handle, uint8_t slot, std::span<uint8_t> atr, size_t& n) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    return reset_slot(io, slot, atr, n);
}

result transmit_apdu(steps& io, uint8_t slot, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n) {
    if (slot >= slot_count) return err_slot;
    if (apdu.empty() || apdu.size() > max_apdu) return err_length;
    uint8_t block[max_block];
    const size_t size = apdu.size() + 4;
    block[0] = 0x00;  // NAD
    block[1] = 0x00;  // PCB
    block[2] = uint8_t(apdu.size());
    std::memcpy(block + 3, apdu.data(), apdu.size());
    block[size - 1] = link::bcc(block, size - 1);
    const block_rule rule = slot == 0 ? card_rule : sam_protocol_rule(slot_target(slot));
    uint8_t response[max_apdu_response];
    size_t count = 0;
    if (result r = apdu_exchange(io, rule, int16_t(size), block, response, count)) return r;
    if (count > out.size()) return err_length;
    std::memcpy(out.data(), response, count);
    n = count;
    return err_ok;
}

result transmit_apdu(int32_t handle, uint8_t slot, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n) {
    CARDRW_OPERATION;
    handle_steps io(handle);
    return transmit_apdu(io, slot, apdu, out, n);
}

}  // namespace cardrw::cpu
