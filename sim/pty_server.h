// Serves a virtual reader on a pseudo-terminal: the host opens the slave
// device like any serial port. The reader answers only frames sent at its
// own rate, as a real one would.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pty.h"
#include "sim/reader.h"

namespace cardrw::sim {

class pty_server {
public:
    explicit pty_server(reader& r) : reader_(r) {}
    ~pty_server();

    bool open();
    const std::string& path() const { return term_.slave_path; }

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
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
};

}  // namespace cardrw::sim
