// The length the batch takes for an answer to reset, on any bytes the card
// may answer: never beyond the bytes held, and TS and T0 at least.
#include <cstddef>
#include <cstdint>

#include "batch/atr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = cardrw::batch::atr_length(data, size);
    if (n > size || (size >= 2 && n < 2)) __builtin_trap();
    return 0;
}
