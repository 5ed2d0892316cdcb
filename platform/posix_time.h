// The monotonic millisecond clock and the sleep of the POSIX code: the serial
// backend in the library and the pseudo-terminals of the virtual reader.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace cardrw::platform::posix {

inline uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Sleeps the whole time, resuming after signals.
inline void sleep_for_ms(uint64_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace cardrw::platform::posix
