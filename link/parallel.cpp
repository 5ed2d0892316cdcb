#include "link/parallel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "link/receive.h"
#include "link/trace.h"
#include "link/transport.h"
#include "platform/lasting.h"
#include "platform/platform.h"

namespace cardrw::link {

std::atomic<uint16_t> lpt_base{0};

namespace {

// The port of lpt_base, open and claimed for one operation: from its first
// use in an export (the opening, or the export's first frame) to the
// export's end; outside an export, for the one call. One thread of the
// process holds it at a time; the others, and other programs, wait for it
// up to lpt_claim_limit.
struct port_slot {
    std::mutex lock;
    std::condition_variable freed;
    bool held = false;
    std::thread::id holder;
    uint16_t base = 0;
    platform::backend* owner = nullptr;
    std::unique_ptr<platform::parallel_port> port;  // set while held
};

// Never destroyed: a thread may still be inside when the process ends.
port_slot& slot() { return platform::lasting<port_slot>(); }

// Lets go of the port this thread holds, if any: released to other
// programs, and the device closed.
void give_back() {
    port_slot& s = slot();
    std::unique_ptr<platform::parallel_port> p;
    {
        std::lock_guard lock(s.lock);
        if (!s.held || s.holder != std::this_thread::get_id()) return;
        p = std::move(s.port);
    }
    // Released and closed before the next thread may take the slot: until
    // then the device is still claimed, and that thread's claim would wait
    // for it as for another program's.
    if (p) p->release();
    p.reset();
    {
        std::lock_guard lock(s.lock);
        s.held = false;
    }
    s.freed.notify_all();
}

// The port at base for this thread, taken unless it holds it already:
// err_port, traced with the system's reason, when the device cannot be opened
// or is not granted within the limit.
result take_port(uint16_t base, platform::parallel_port*& out) {
    port_slot& s = slot();
    platform::backend& b = platform::current();
    const auto me = std::this_thread::get_id();
    // Another thread's hold is waited for in real time, and counts on the
    // backend's clock only where that is the real one.
    const uint32_t start = b.tick_ms();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lpt_claim_limit);
    {
        std::unique_lock lock(s.lock);
        if (s.held && s.holder == me) {
            if (s.base == base && s.owner == &b) {
                out = s.port.get();
                return err_ok;
            }
            lock.unlock();
            give_back();  // another port: this one is let go first
            lock.lock();
        }
        if (!s.freed.wait_until(lock, deadline, [&s] { return !s.held; })) {
            const std::string name = platform::lpt_name(base);
            trace_system_error(0, name.c_str(), ("claiming " + name).c_str(),
                               "another thread of this program holds the port", err_port);
            return err_port;
        }
        s.held = true;
        s.holder = me;
        s.base = base;
        s.owner = &b;
    }
    const std::string name = platform::lpt_name(base);
    platform::set_last_error("");
    platform::open_status status{};
    std::unique_ptr<platform::parallel_port> p = b.open_parallel(base, name.c_str(), status);
    const char* step = "opening ";
    if (p) {
        step = "claiming ";
        // What is left of the limit, on the backend's clock.
        const uint32_t spent = b.tick_ms() - start;
        if (!p->claim(spent < lpt_claim_limit ? lpt_claim_limit - spent : 0)) p.reset();
    }
    std::lock_guard lock(s.lock);
    if (!p) {
        s.held = false;
        s.freed.notify_all();
        const char* reason = *platform::last_error() ? platform::last_error() : "the port cannot be claimed";
        trace_system_error(0, name.c_str(), (step + name).c_str(), reason, err_port);
        return err_port;
    }
    s.port = std::move(p);
    out = s.port.get();
    return err_ok;
}

// The port of lpt_base for one routine of this file: taken if this thread
// does not hold it yet, and given back at the routine's end when no export
// runs (inside one, the export's end gives it back).
class port_use {
public:
    port_use() : r_(take_port(lpt_base, p_)) {}
    ~port_use() {
        if (!in_operation()) give_back();
    }
    port_use(const port_use&) = delete;
    port_use& operator=(const port_use&) = delete;

    result error() const { return r_; }
    platform::parallel_port& operator*() const { return *p_; }
    platform::parallel_port* operator->() const { return p_; }

private:
    platform::parallel_port* p_ = nullptr;
    result r_;
};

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
        if (n <= 0) return err_ok;  // nothing to send: the port is not taken
        trace_sent(trace_handle(), frame, size_t(n));
        port_use p;
        if (result r = p.error()) return r;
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
        port_use p;
        if (result r = p.error()) return sink.traced(trace_handle(), r);
        return sink.traced(trace_handle(),
                           receive_frame(
                               sink, true, [&](uint8_t* b) { return read_byte(*p, mode_, b, true, first_limit); },
                               [&](uint8_t* b) { return read_byte(*p, mode_, b, false, 0); }));
    }

    lpt_mode mode_;
};

}  // namespace

result lpt_open(uint16_t base) {
    // The parallel sessions' lock first, as every transfer takes it before
    // the port: so the export holds both in the same order as the others.
    const session_ref sessions = find_session(parallel_handle(lpt_mode::nibble));
    lpt_base = base;
    port_use p;
    if (p.error()) return err_port;
    p->write_control(lpt_idle);
    p->write_data(0xFF);
    return err_ok;
}

void lpt_release() { give_back(); }

result lpt_write_byte(uint8_t value) {
    port_use p;
    return p.error() ? p.error() : write_byte(*p, value);
}

result lpt_read_byte(lpt_mode mode, uint8_t* out) {
    port_use p;
    return p.error() ? p.error() : read_byte(*p, mode, out, false, 0);
}

result lpt_read_first_byte(lpt_mode mode, uint8_t* out, uint32_t limit_ms) {
    port_use p;
    return p.error() ? p.error() : read_byte(*p, mode, out, true, limit_ms);
}

std::unique_ptr<transport> make_parallel_transport(lpt_mode mode) { return std::make_unique<parallel_transport>(mode); }

}  // namespace cardrw::link
