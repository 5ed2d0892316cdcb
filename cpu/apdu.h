// Command APDUs for the card or a SAM in one of the reader's slots, over the
// exports' own exchange: what the tool and other front ends (a PC/SC driver)
// build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu/engine.h"

namespace cardrw::cpu {

// The longest command APDU one block carries (a block is at most max_block).
constexpr size_t max_apdu = max_block - 4;

// Resets the card in slot 0..3 (err_slot otherwise) and copies its answer to
// reset into atr: slot 0 with cpu_reset's attempts, the others with
// sam_slt_reset's. atr must hold the answer (err_length otherwise: up to 255
// bytes); n gets its length.
result reset_slot(steps& io, uint8_t slot, std::span<uint8_t> atr, size_t& n);
result reset_slot(int32_t handle, uint8_t slot, std::span<uint8_t> atr, size_t& n);

// Sends a command APDU (1..max_apdu bytes, else err_length with nothing sent)
// to the card in slot 0..3 as a T=1-layout block with NAD 0 and PCB 0, by the
// exchange of cpu_protocol (slot 0) or sam_slt_protocol (the others), and
// copies the response APDU (the data, SW1 and SW2; 2 to max_apdu_response
// bytes) to out; n gets its length. err_length when out cannot hold it.
// Unlike cpu_protocol the response is not bound by a count byte: up to 256
// data bytes are gathered; past them the card's 61 xx is handed back (see
// apdu_exchange).
result transmit_apdu(steps& io, uint8_t slot, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n);
result transmit_apdu(int32_t handle, uint8_t slot, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n);

}  // namespace cardrw::cpu
