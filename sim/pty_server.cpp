#include "sim/pty_server.h"

namespace cardrw::sim {

pty_server::~pty_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    platform::pty::close(term_);
}

bool pty_server::open() { return platform::pty::open(term_); }

void pty_server::start() { thread_ = std::thread([this] { serve(); }); }

void pty_server::serve() {
    framer frames;
    uint8_t buffer[512];
    while (!stop_) {
        int n = platform::pty::read(term_, buffer, sizeof buffer, 50);
        if (n < 0) {
            platform::pty::sleep_ms(10);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (!frames.feed(buffer[i], platform::pty::now_ms())) continue;
            wire_reply w;
            {
                std::lock_guard guard(lock_);
                uint32_t rate = 0;
                // At another rate than its own the reader receives only noise.
                if (!platform::pty::host_rate(term_, rate) || rate != reader_.rate()) continue;
                w = reader_.exchange(frames.frame().data(), frames.frame().size());
                frames.await_block(reader_.awaited_block());
            }
            if (w.bytes.empty()) continue;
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

}  // namespace cardrw::sim
