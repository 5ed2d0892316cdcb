// Pseudo-terminals, for serving the virtual reader on a real tty device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cardrw::platform::pty {

struct terminal {
    int master = -1;
    int slave = -1;  // held open so the line never hangs up between host sessions
    std::string slave_path;
};

// Whether this system has pseudo-terminals at all (Windows has none: there a
// virtual reader is reached over a COM port that wine maps to a pty).
bool supported();
bool open(terminal& t);
void close(terminal& t);
// Waits up to timeout_ms for bytes from the host; returns the count read,
// 0 on time-out, -1 on failure.
int read(terminal& t, uint8_t* buffer, size_t n, int timeout_ms);
bool write(terminal& t, const uint8_t* data, size_t n);
// The bit rate the host has set on its side of the line.
bool host_rate(terminal& t, uint32_t& rate);
void sleep_ms(uint32_t ms);
void sleep_us(uint64_t us);
// A monotonic clock in milliseconds, and in microseconds.
uint64_t now_ms();
uint64_t now_us();

}  // namespace cardrw::platform::pty
