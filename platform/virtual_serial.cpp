#include "platform/virtual_serial.h"

#include <algorithm>

namespace cardrw::platform {

struct virtual_backend::device {
    virtual_peer* peer = nullptr;
    virtual_device_faults faults{};
    virtual_device_record record{};
    bool open = false;
    // The line's settings stay with the device between opens, as a tty's do.
    line_settings line{};
    // Bytes on their way to the host, in arrival order.
    struct timed_byte {
        uint8_t value;
        uint64_t arrival_us;
    };
    std::deque<timed_byte> rx;
};

namespace {

using rx_queue = std::deque<virtual_backend::device::timed_byte>;

class queue_line final : public virtual_line {
public:
    explicit queue_line(rx_queue& rx) : rx_(rx) {}
    void send(uint8_t byte, uint64_t arrival_us) override {
        // Keep arrival order even if a peer queues out of order.
        auto at = std::upper_bound(rx_.begin(), rx_.end(), arrival_us,
                                   [](uint64_t t, const auto& b) { return t < b.arrival_us; });
        // Equal times keep the order of sending: with 100 and 200 queued, a new 200 goes last and
        // a 150 goes between them.
        rx_.insert(at, {byte, arrival_us});
    }

private:
    rx_queue& rx_;
};

}  // namespace

class virtual_port final : public serial_port {
public:
    virtual_port(virtual_backend& owner, virtual_backend::device& dev) : owner_(owner), dev_(dev) {}
    ~virtual_port() override {
        if (dev_.open) dev_.open = false;
    }

    bool set_buffer_sizes(uint32_t in, uint32_t out) override {
        dev_.record.in_buffer = in;
        dev_.record.out_buffer = out;
        return true;
    }
    bool get_timeouts(timeouts& t) override {
        t = timeouts_;
        return true;
    }
    bool set_timeouts(const timeouts& t) override {
        timeouts_ = t;
        dev_.record.last_timeouts = t;
        ++dev_.record.timeout_sets;
        return true;
    }
    bool get_line(line_settings& s) override {
        if (dev_.faults.fail_get_line) return false;
        s = dev_.line;
        return true;
    }
    bool set_line(const line_settings& s) override {
        if (dev_.faults.fail_set_line) return false;
        dev_.line = s;
        dev_.record.last_line = s;
        dev_.record.line_set = true;
        return true;
    }
    bool set_tx_empty_mask() override {
        if (dev_.faults.fail_set_mask) return false;
        dev_.record.mask_set = true;
        return true;
    }
    // Writes already took the byte's transmission time.
    bool wait_tx_empty() override { return true; }

    // Drops only what has arrived by now: at 5000 a byte due at 4900 goes, while one due at 5100
    // stays and can still be read later.
    bool purge() override {
        ++dev_.record.purges;
        auto& rx = dev_.rx;
        while (!rx.empty() && rx.front().arrival_us <= owner_.now_us()) rx.pop_front();
        return true;
    }

    bool read(uint8_t* buffer, uint32_t n, uint32_t& got) override {
        got = 0;
        if (dev_.faults.fail_read) {
            set_last_error("read: the virtual device fails its reads");
            return false;
        }
        const uint64_t start = owner_.now_us();
        // A multiplier of 10, a constant of 100 and n of 5 give 150 ms, or 150000 us, counted from
        // the start of the read. A result of 0 means no total limit.
        const uint64_t total_us =
            (uint64_t(timeouts_.read_total_multiplier_ms) * n + timeouts_.read_total_constant_ms) * 1000;
        const uint64_t interval_us = uint64_t(timeouts_.read_interval_ms) * 1000;
        auto& rx = dev_.rx;
        uint64_t last = start;
        while (got < n) {
            uint64_t limit = total_us ? start + total_us : UINT64_MAX;
            // The gap limit applies only after a first byte. For a read begun at 1000000 with 150
            // ms in total and a 20 ms interval, a byte taken at 1010000 makes the limit 1030000
            // rather than 1150000.
            if (got > 0 && interval_us) limit = std::min(limit, last + interval_us);
            // A read with no time-out at all would wait for ever: fail it,
            // so that a test that forgot its time-outs fails rather than hangs.
            if (rx.empty() && limit == UINT64_MAX) return false;
            // A byte due exactly at the limit is still delivered.
            if (rx.empty() || rx.front().arrival_us > limit) {
                // Nothing more in time: the read returns when its time-out expires.
                if (limit != UINT64_MAX) owner_.now_us_ = std::max(owner_.now_us_, limit);
                break;
            }
            // A byte that arrived earlier costs no time; max keeps the clock from running
            // backwards.
            owner_.now_us_ = std::max(owner_.now_us_, rx.front().arrival_us);
            buffer[got++] = rx.front().value;
            last = owner_.now_us_;
            rx.pop_front();
        }
        // A time-out is a success too: the caller recognises it by got being less than n.
        return true;
    }

    bool write(const uint8_t* data, uint32_t n, uint32_t& put) override {
        put = 0;
        if (dev_.faults.fail_write) {
            set_last_error("write: the virtual device fails its writes");
            return false;
        }
        const uint32_t rate = dev_.line.rate ? dev_.line.rate : 9600;
        const uint64_t byte_us = line_time_us(1, rate);
        queue_line line(dev_.rx);
        for (uint32_t i = 0; i < n; ++i) {
            owner_.now_us_ += byte_us;
            if (dev_.peer) dev_.peer->host_byte(data[i], owner_.now_us_, rate, line);
            ++put;
        }
        return true;
    }

    // The device is released even when fail_close makes the result false, so it can be opened
    // again.
    bool close() override {
        dev_.open = false;
        return !dev_.faults.fail_close;
    }

private:
    virtual_backend& owner_;
    virtual_backend::device& dev_;
    timeouts timeouts_{};
};

virtual_backend::virtual_backend() = default;

// Only the devices are owned here; peers belong to whoever attached them.
virtual_backend::~virtual_backend() {
    for (auto& [name, dev] : devices_) delete dev;
}

// Creates the device on first use, so faults can be set before a peer is attached. Devices are not
// removed until the backend goes, which keeps the references handed out valid.
virtual_backend::device& virtual_backend::get(const std::string& name) {
    auto& slot = devices_[name];
    if (!slot) slot = new device;
    return *slot;
}

void virtual_backend::attach(const std::string& name, virtual_peer* peer) { get(name).peer = peer; }
// The device keeps its record and faults. A port still open goes on working, but its writes reach
// nobody.
void virtual_backend::detach(const std::string& name) { get(name).peer = nullptr; }
virtual_device_faults& virtual_backend::faults(const std::string& name) { return get(name).faults; }
const virtual_device_record& virtual_backend::record(const std::string& name) { return get(name).record; }
bool virtual_backend::is_open(const std::string& name) { return get(name).open; }

std::unique_ptr<serial_port> virtual_backend::open_serial(const char* name, open_status& status) {
    auto it = devices_.find(name);
    // A device without a peer counts as missing, since asking for its faults or record is enough
    // to create one.
    if (it == devices_.end() || !it->second->peer || it->second->faults.fail_open) {
        set_last_error(it == devices_.end() || !it->second->peer ? "open: no virtual device of that name"
                                                                 : "open: the virtual device fails its opens");
        status = open_status::failed;
        note_open_failure(it == devices_.end() || !it->second->peer ? open_reason::missing : open_reason::other);
        return nullptr;
    }
    device& dev = *it->second;
    if (dev.open || dev.faults.deny_open) {
        set_last_error("open: the virtual device is in use");
        status = open_status::access_denied;
        // Both cases return access_denied; only the reason tells a port already open here from the
        // deny_open fault, and busy wins if both hold.
        note_open_failure(dev.open ? open_reason::busy : open_reason::denied);
        return nullptr;
    }
    // Clears the reason left by an earlier failed open.
    note_open_failure(open_reason::none);
    dev.open = true;
    ++dev.record.opens;
    status = open_status::ok;
    return std::make_unique<virtual_port>(*this, dev);
}

}  // namespace cardrw::platform
