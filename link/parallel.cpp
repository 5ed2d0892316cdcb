#include "link/parallel.h"

#include <mutex>

#include "link/receive.h"
#include "link/trace.h"
#include "link/transport.h"
#include "platform/lasting.h"
#include "platform/platform.h"

namespace cardrw::link {

uint16_t lpt_base = 0;

namespace {

// The claimed port of lpt_base, with the backend it came from: a port of
// a backend that is no longer the active one is not used.
struct claimed_port {
    std::mutex lock;
    std::shared_ptr<platform::parallel_port> port;
    platform::backend* owner = nullptr;
};

claimed_port& claimed() { return platform::lasting<claimed_port>(); }

std::shared_ptr<platform::parallel_port> current_port() {
    claimed_port& c = claimed();
    std::lock_guard lock(c.lock);
    if (c.port && c.owner != &platform::current()) c.port.reset();
    return c.port;
}

// Rounds of a wait made back to back before each further round pauses for a
// millisecond: a reader that answers at once costs no pause, a slow one
// does not keep the processor busy.
constexpr uint32_t spin_rounds = 64;

// One use of the port: the registers and the handshake waits.
class handshake {
public:
    explicit handshake(platform::parallel_port& p) : port_(p) {}

    void control(uint8_t v, int times = 1) {
        for (int i = 0; i < times; ++i) port_.write_control(v);
    }

    // Waits for the line at level. A plain round reads the status once,
    // then compares the time with the limit, then tests the line; a
    // debounced round compares the time first, then needs three reads in a
    // row at the level (a read off it ends the round). false, with the
    // control register at 0x24, when the limit ran out.
    bool wait(bool high, uint32_t limit_ms, bool debounced) {
        auto& clock = platform::current();
        const uint32_t start = clock.tick_ms();
        for (uint32_t round = 0;; ++round) {
            if (debounced) {
                if (clock.tick_ms() - start > limit_ms) return timed_out();
                int run = 0;
                while (run < 3 && at_level(port_.read_status(), high)) ++run;
                if (run == 3) return true;
            } else {
                const uint8_t s = port_.read_status();
                if (clock.tick_ms() - start > limit_ms) return timed_out();
                if (at_level(s, high)) return true;
            }
            if (round >= spin_rounds) clock.sleep_ms(1);
        }
    }

    platform::parallel_port& port() { return port_; }

private:
    static bool at_level(uint8_t status, bool high) { return bool(status & lpt_line) == high; }
    bool timed_out() {
        port_.write_control(lpt_idle);
        return false;
    }

    platform::parallel_port& port_;
};

// One byte from the reader. The first byte of a reply (first) writes every
// control value three times, waits up to first_limit for the line the first
// time, debounces every wait and reads the value three times.
result read_byte(platform::parallel_port& p, lpt_mode mode, uint8_t* out, bool first, uint32_t first_limit) {
    handshake h(p);
    const int times = first ? 3 : 1;
    uint32_t limit = first ? first_limit : lpt_wait_limit;
    auto wait = [&](bool high) {
        const bool ok = h.wait(high, limit, first);
        limit = lpt_wait_limit;
        return ok;
    };
    auto value = [&](bool status) {
        uint8_t v = 0;
        for (int i = 0; i < times; ++i) v = status ? p.read_status() : p.read_data();
        return v;
    };
    if (mode == lpt_mode::byte) {
        h.control(lpt_ask_byte, times);
        if (!wait(true)) return err_timeout;
        const uint8_t v = value(false);
        h.control(lpt_byte_taken, times);
        if (!wait(false)) return err_timeout;
        *out = v;
        return err_ok;
    }
    // Nibble mode: bits 3 to 6 of the status, the low half first.
    uint8_t halves[2] = {};
    for (uint8_t& half : halves) {
        h.control(lpt_ask_nibble, times);
        if (!wait(true)) return err_timeout;
        half = uint8_t((value(true) >> 3) & 0x0F);
        h.control(lpt_idle, times);
        if (!wait(false)) return err_timeout;
    }
    *out = uint8_t(halves[0] | halves[1] << 4);
    return err_ok;
}

result write_byte(platform::parallel_port& p, uint8_t value) {
    handshake h(p);
    h.control(lpt_send);
    if (!h.wait(true, lpt_wait_limit, false)) return err_timeout;  // the reader is ready
    p.write_data(value);
    h.control(lpt_strobe);
    if (!h.wait(false, lpt_wait_limit, false)) return err_timeout;  // the reader took the byte
    h.control(lpt_send);
    return err_ok;
}

class parallel_transport final : public transport {
public:
    explicit parallel_transport(lpt_mode mode) : mode_(mode) {
        set_trace_handle(parallel_handle(mode));
        trace_port_opened(parallel_handle(mode), "parallel port");
    }

    // No purge on this line: the reader drops an unread reply when the next
    // frame begins.
    result send_frame(int16_t n, const uint8_t* frame) override {
        if (n > 0) trace_sent(trace_handle(), frame, size_t(n));
        auto p = current_port();
        if (!p) return n <= 0 ? err_ok : err_timeout;
        p->write_control(lpt_send);
        p->write_data(0xFF);
        for (int16_t i = 0; i < n; ++i)
            if (result r = write_byte(*p, frame[i])) return r;
        return err_ok;
    }
    // Every receive routine takes the full 16-bit length here.
    result receive_reply(uint8_t* reply, size_t size, bool) override { return receive(reply, size, lpt_first_limit); }
    result receive_long_reply(uint8_t* reply, size_t size) override {
        return receive(reply, size, lpt_long_first_limit);
    }
    result receive_block_reply(uint8_t* reply, size_t size) override { return receive(reply, size, lpt_first_limit); }

private:
    result receive(uint8_t* reply, size_t size, uint32_t first_limit) {
        delay_ms(1);
        reply_sink sink{reply, size};
        auto p = current_port();
        if (!p) return sink.traced(trace_handle(), err_timeout);
        return sink.traced(trace_handle(),
                           receive_frame(
                               sink, true, [&](uint8_t* b) { return read_byte(*p, mode_, b, true, first_limit); },
                               [&](uint8_t* b) { return read_byte(*p, mode_, b, false, 0); }));
    }

    lpt_mode mode_;
};

}  // namespace

result lpt_open(uint16_t base) {
    lpt_base = base;
    claimed_port& c = claimed();
    std::lock_guard lock(c.lock);
    c.port.reset();  // a port claimed before is released first
    platform::backend& b = platform::current();
    platform::open_status status{};
    const std::string name = platform::lpt_name(base);
    platform::set_last_error("");
    std::unique_ptr<platform::parallel_port> p = b.open_parallel(base, name.c_str(), status);
    if (!p) {
        const char* reason = *platform::last_error() ? platform::last_error() : "the port cannot be claimed";
        trace_system_error(0, name.c_str(), ("opening " + name).c_str(), reason, err_port);
        return err_port;
    }
    p->write_control(lpt_idle);
    p->write_data(0xFF);
    c.port = std::move(p);
    c.owner = &b;
    return err_ok;
}

result lpt_write_byte(uint8_t value) {
    auto p = current_port();
    return p ? write_byte(*p, value) : result(err_timeout);
}

result lpt_read_byte(lpt_mode mode, uint8_t* out) {
    auto p = current_port();
    return p ? read_byte(*p, mode, out, false, 0) : result(err_timeout);
}

result lpt_read_first_byte(lpt_mode mode, uint8_t* out, uint32_t limit_ms) {
    auto p = current_port();
    return p ? read_byte(*p, mode, out, true, limit_ms) : result(err_timeout);
}

std::unique_ptr<transport> make_parallel_transport(lpt_mode mode) { return std::make_unique<parallel_transport>(mode); }

}  // namespace cardrw::link
