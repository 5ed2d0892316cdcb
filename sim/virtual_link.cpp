#include "sim/virtual_link.h"

namespace cardrw::sim {

void virtual_link::host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) {
    // At another rate than its own the reader receives only noise.
    if (rate != reader_.rate()) {
        framer_.reset();
        return;
    }
    if (!framer_.feed(byte, time_us / 1000)) return;
    reader_.run_due(time_us / 1000);
    wire_reply w = reader_.exchange(framer_.frame().data(), framer_.frame().size());
    framer_.await_block(reader_.awaited_block());
    const uint64_t byte_us = platform::line_time_us(1, rate);
    uint64_t at = time_us + turnaround_us + uint64_t(w.delay_ms) * 1000;
    for (uint8_t b : w.bytes) {
        at += byte_us;
        line.send(b, at);
    }
}

}  // namespace cardrw::sim
