// The monotonic millisecond clock and the sleep of the POSIX code: the serial
// backend in the library and the pseudo-terminals of the virtual reader.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace cardrw::platform::posix {

inline uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

inline uint64_t monotonic_ms() { return monotonic_us() / 1000u; }

// Sleeps the whole time, resuming after signals.
inline void sleep_for_us(uint64_t us) {
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

inline void sleep_for_ms(uint64_t ms) { sleep_for_us(ms * 1000u); }

}  // namespace cardrw::platform::posix
