#include "sim/pty_server.h"

#include <algorithm>

#include "platform/platform.h"

namespace cardrw::sim {

pty_server::~pty_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    platform::pty::close(term_);
}

bool pty_server::open() { return platform::pty::open(term_); }

void pty_server::start() {
    thread_ = std::thread([this] { serve(); });
}

void pty_server::serve() {
    framer frames;
    uint8_t buffer[512];
    // Paced: when the last byte taken from the host has fully arrived.
    uint64_t arrived_us = 0;
    while (!stop_) {
        int n = platform::pty::read(term_, buffer, sizeof buffer, 50);
        if (n < 0) {
            platform::pty::sleep_ms(10);
            continue;
        }
        uint32_t rate = 0;
        uint64_t byte_us = 0, read_us = 0;
        if (n > 0 && pace_) {
            platform::pty::host_rate(term_, rate);
            byte_us = platform::line_time_us(1, rate ? rate : 9600);
            read_us = platform::pty::now_us();
        }
        for (int i = 0; i < n; ++i) {
            if (pace_) arrived_us = std::max(arrived_us, read_us) + byte_us;
            if (!frames.feed(buffer[i], platform::pty::now_ms())) continue;
            wire_reply w;
            {
                std::lock_guard guard(lock_);
                // At another rate than its own the reader receives only noise.
                if (!platform::pty::host_rate(term_, rate) || rate != reader_.rate()) continue;
                reader_.run_due(platform::pty::now_ms());
                w = reader_.exchange(frames.frame().data(), frames.frame().size());
                frames.await_block(reader_.awaited_block());
            }
            if (w.bytes.empty()) continue;
            if (pace_) {
                write_paced(w.bytes, arrived_us + uint64_t(w.delay_ms) * 1000, rate);
                continue;
            }
            // Wait out the reply's delay in slices, so that stop() is heard.
            for (uint32_t left = w.delay_ms; left > 0 && !stop_;) {
                const uint32_t slice = left < 50 ? left : 50;
                platform::pty::sleep_ms(slice);
                left -= slice;
            }
            if (!stop_) platform::pty::write(term_, w.bytes.data(), w.bytes.size());
        }
    }
}

void pty_server::write_paced(const std::vector<uint8_t>& bytes, uint64_t start_us, uint32_t rate) {
    // Byte i has reached the host at start + (i + 1) byte times: each goes
    // to the pty then, together with any others already due.
    size_t sent = 0;
    while (sent < bytes.size() && !stop_) {
        const uint64_t due = start_us + platform::line_time_us(sent + 1, rate);
        const uint64_t now = platform::pty::now_us();
        if (now < due) {
            platform::pty::sleep_us(std::min<uint64_t>(due - now, 50'000));
            continue;
        }
        size_t ready = sent + 1;
        while (ready < bytes.size() && start_us + platform::line_time_us(ready + 1, rate) <= now) ++ready;
        if (!platform::pty::write(term_, bytes.data() + sent, ready - sent)) return;
        sent = ready;
    }
}

}  // namespace cardrw::sim
