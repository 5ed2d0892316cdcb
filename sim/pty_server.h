// Serves a virtual reader on a pseudo-terminal: the host opens the slave
// device like any serial port. The reader answers only frames sent at its
// own rate, as a real one would.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"
#include "sim/reader.h"

namespace cardrw::sim {

class pty_server {
public:
    explicit pty_server(reader& r) : reader_(r) {}
    ~pty_server();

    bool open();
    const std::string& path() const { return term_.slave_path; }

    // Paced, the reader takes the host's bytes and sends its replies at the
    // line rate (10 bit times a byte), as over a real line: a frame counts as
    // received one byte time after its last byte came, and each reply byte
    // reaches the host one byte time after the one before. Unpaced, replies
    // go out at once.
    void set_pace(bool on) { pace_ = on; }

    // Serves frames until stop() is called (from another thread or a signal
    // handler).
    void serve();
    void stop() { stop_ = true; }

    // Serves on a thread of its own; the destructor stops and joins it.
    void start();

    // Guards the reader while the server uses it; hold it to change the
    // reader from another thread.
    std::mutex& lock() { return lock_; }

private:
    reader& reader_;
    platform::pty::terminal term_;
    // Writes a reply whose first byte starts at start_us, at the line rate.
    void write_paced(const std::vector<uint8_t>& bytes, uint64_t start_us, uint32_t rate);

    std::atomic<bool> stop_{false};
    bool pace_ = false;
    std::thread thread_;
    std::mutex lock_;
};

}  // namespace cardrw::sim
