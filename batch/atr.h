// The length of a microprocessor card's answer to reset, from its own
// structure: the reset export copies the answer without saying how long it
// is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cardrw::batch {

// TS, T0, the interface bytes each TD announces, the historical bytes, and
// TCK when a protocol other than T=0 is named; at most n (the bytes held).
size_t atr_length(const uint8_t* atr, size_t n);

}  // namespace cardrw::batch
