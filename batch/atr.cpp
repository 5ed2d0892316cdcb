#include "batch/atr.h"

#include <algorithm>
#include <bit>

namespace cardrw::batch {

size_t atr_length(const uint8_t* a, size_t n) {
    if (n < 2) return n;
    size_t at = 2;
    uint8_t y = a[1] >> 4;
    bool tck = false;
    while (at < n) {
        at += size_t(std::popcount(unsigned(y & 7)));  // TA, TB, TC
        if (!(y & 8) || at >= n) break;
        const uint8_t td = a[at++];
        if (td & 15) tck = true;
        y = td >> 4;
    }
    return std::min(n, at + (a[1] & 15) + (tck ? 1 : 0));
}

}  // namespace cardrw::batch
