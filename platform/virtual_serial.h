// A virtual backend: serial devices that are objects in this process, and a
// virtual clock that only moves when the library waits. Time-outs therefore
// cost no real time and every run is the same.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "platform/platform.h"

namespace cardrw::platform {

// What a peer may do with the line: queue bytes for the host, arriving at a
// given virtual time (microseconds).
class virtual_line {
public:
    virtual ~virtual_line() = default;
    virtual void send(uint8_t byte, uint64_t arrival_us) = 0;
};

// The device at the other end of a virtual port (the virtual reader).
class virtual_peer {
public:
    virtual ~virtual_peer() = default;
    // A byte from the host has fully arrived at time_us, sent at line rate.
    virtual void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, virtual_line& line) = 0;
};

// Failures a test can ask a virtual device to produce.
struct virtual_device_faults {
    bool deny_open = false;  // the device is in use elsewhere
    bool fail_open = false;  // any other open failure
    bool fail_get_line = false;
    bool fail_set_line = false;
    bool fail_set_mask = false;
    bool fail_close = false;
    bool fail_read = false;
    bool fail_write = false;
};

// What a virtual device saw of the host, for tests to inspect.
struct virtual_device_record {
    uint32_t opens = 0;
    uint32_t purges = 0;
    uint32_t in_buffer = 0, out_buffer = 0;
    timeouts last_timeouts{};
    uint32_t timeout_sets = 0;  // set_timeouts calls
    line_settings last_line{};
    bool line_set = false;
    bool mask_set = false;
};

// The device at the other end of a virtual parallel port. Every register
// access happens at a virtual time (microseconds), and the peer answers from
// its state at that time: reading the status register is what lets it move on.
class virtual_lpt_peer {
public:
    virtual ~virtual_lpt_peer() = default;
    virtual void host_control(uint8_t value, uint64_t time_us) = 0;
    virtual void host_data(uint8_t value, uint64_t time_us) = 0;
    virtual uint8_t status(uint64_t time_us) = 0;
    // The data lines while the host has turned them to input (control bit 5).
    virtual uint8_t data_lines(uint64_t time_us) = 0;
};

// What a virtual parallel port saw of the host.
struct virtual_lpt_record {
    uint32_t opens = 0;
    uint32_t open_now = 0;  // opened and not yet closed
    uint32_t claims = 0;    // claims granted
    bool claimed = false;   // a port of this process holds the claim
    // Register accesses made while the port was not claimed: a real device
    // refuses them.
    uint64_t unclaimed_accesses = 0;
    uint8_t control = 0;  // the last value written to each register
    uint8_t data = 0;
    uint64_t status_reads = 0;
    uint64_t control_writes = 0;
};

class virtual_backend final : public backend {
public:
    virtual_backend();
    ~virtual_backend() override;

    // Puts peer at device name; a name without a device fails to open.
    void attach(const std::string& name, virtual_peer* peer);
    void detach(const std::string& name);
    virtual_device_faults& faults(const std::string& name);
    const virtual_device_record& record(const std::string& name);
    bool is_open(const std::string& name);

    // A parallel port at device name; a null peer is a port with nothing
    // on it (every status line low).
    void attach_parallel(const std::string& name, virtual_lpt_peer* peer);
    void detach_parallel(const std::string& name);
    const virtual_lpt_record& parallel_record(const std::string& name);
    // Another program holds the port: a claim waits its limit out on the
    // virtual clock and fails.
    void hold_parallel(const std::string& name, bool held);
    // Every register access takes this long.
    static constexpr uint64_t register_access_us = 1;

    uint64_t now_us() const { return now_us_; }
    uint64_t now_ms() const { return now_us_ / 1000; }
    void advance_us(uint64_t us) { now_us_ += us; }

    std::unique_ptr<serial_port> open_serial(const char* name, open_status& status) override;
    std::unique_ptr<parallel_port> open_parallel(uint16_t base, const char* name, open_status& status) override;
    uint32_t tick_ms() override { return uint32_t(now_us_ / 1000); }
    void sleep_ms(uint32_t ms) override { now_us_ += uint64_t(ms) * 1000; }
    // A pause on the virtual clock: at once when already interrupted, else
    // the whole pause (nothing can interrupt it while the clock stands).
    bool pause_ms(uint32_t ms, interrupter& i, uint64_t since) override {
        if (i.generation() != since) return true;
        sleep_ms(ms);
        return false;
    }

    struct device;

private:
    friend class virtual_port;
    friend class virtual_lpt_port;
    std::map<std::string, device*> devices_;
    struct lpt_device {
        virtual_lpt_peer* peer = nullptr;
        virtual_lpt_record record{};
        bool held_elsewhere = false;
    };
    std::map<std::string, lpt_device> lpt_devices_;
    device& get(const std::string& name);
    uint64_t now_us_ = 1'000'000;  // start away from 0 so that tick arithmetic is exercised
};

// Installs a fresh virtual backend for the lifetime of the object.
class scoped_virtual_backend {
public:
    scoped_virtual_backend() { install(&backend_); }
    ~scoped_virtual_backend() { install(nullptr); }
    scoped_virtual_backend(const scoped_virtual_backend&) = delete;
    scoped_virtual_backend& operator=(const scoped_virtual_backend&) = delete;
    virtual_backend& operator*() { return backend_; }
    virtual_backend* operator->() { return &backend_; }

private:
    virtual_backend backend_;
};

}  // namespace cardrw::platform
