#include "link/transport.h"

#include <algorithm>

#include "link/frame.h"
#include "link/trace.h"
#include "platform/platform.h"

namespace cardrw::link {

namespace {

// Collects reply bytes into the caller's buffer, never past its end, and
// keeps the running block check.
struct reply_sink {
    uint8_t* reply;
    size_t size;
    size_t count = 0;
    uint8_t check = 0;

    void put(uint8_t b) {
        if (count < size) reply[count] = b;
        ++count;
        check ^= b;
    }
    bool overflowed() const { return count > size; }
    result finish() const {
        if (overflowed()) return err_length;
        return check == 0 ? err_ok : err_bcc;
    }
    // Traces what arrived (as much as the buffer holds) and passes r on.
    result traced(int32_t handle, result r) const {
        trace_received(handle, reply, count < size ? count : size, r);
        return r;
    }
};

result receive_serial(reply_sink& sink, int32_t handle, uint32_t first_limit, bool full_length) {
    uint8_t b = 0;
    if (result r = read_serial_byte(handle, &b, first_limit)) return r;
    sink.put(b);
    if (b != reply_start) return err_reply_start;
    uint8_t header[3];
    for (uint8_t& h : header) {
        if (result r = read_serial_byte(handle, &h, next_byte_limit)) return r;
        sink.put(h);
    }
    const uint32_t length = full_length ? uint32_t(header[1] << 8 | header[2]) : header[2];
    for (uint32_t i = 0; i <= length; ++i) {
        if (result r = read_serial_byte(handle, &b, next_byte_limit)) return r;
        sink.put(b);
    }
    return sink.finish();
}

}  // namespace

uint32_t tick_ms() { return platform::current().tick_ms(); }

void delay_ms(uint16_t ms) {
    auto& clock = platform::current();
    const uint32_t start = clock.tick_ms();
    for (uint32_t elapsed = 0; elapsed < ms; elapsed = clock.tick_ms() - start) clock.sleep_ms(ms - elapsed);
}

namespace {

// A failed system read, traced with the system's reason.
result read_failed(int32_t handle) {
    trace_system_error(handle, nullptr, "read", platform::last_error(), err_read);
    return err_read;
}

}  // namespace

result read_serial_byte(int32_t handle, uint8_t* out, uint32_t limit_ms) {
    platform::serial_port* port = platform::find_port(handle);
    if (!port) return err_read;
    const uint32_t start = tick_ms();
    for (;;) {
        uint32_t got = 0;
        if (!port->read(out, 1, got)) return read_failed(handle);
        if (got == 1) return err_ok;
        if (tick_ms() - start > limit_ms) return err_timeout;
    }
}

result read_serial_block(int32_t handle, uint8_t* buffer, uint32_t n) {
    platform::serial_port* port = platform::find_port(handle);
    if (!port) return err_read;
    uint32_t got = 0;
    if (!port->read(buffer, n, got)) return read_failed(handle);
    return got < n ? err_timeout : err_ok;
}

result send_frame(int32_t handle, int16_t n, const uint8_t* frame) {
    if (is_parallel(handle)) {
        if (n > 0) trace_sent(handle, frame, size_t(n));
        return parallel_send_frame(handle, n, frame);
    }
    platform::serial_port* port = platform::find_port(handle);
    if (port) port->purge();
    if (n <= 0) return err_ok;
    trace_sent(handle, frame, size_t(n));
    if (!port) return err_write;
    // The whole frame in one write, then one wait until it has left the
    // transmitter: the same guarantee as a wait after every byte, without
    // gaps between the bytes. A write cut short by its time-out while the
    // line was moving goes on with the rest (a long frame at a low rate can
    // take longer than one write time-out); a write that moved nothing
    // within it is a failed write: the frame would go out with bytes missing.
    for (int16_t sent = 0; sent < n;) {
        uint32_t put = 0;
        if (!port->write(frame + sent, uint32_t(n - sent), put)) {
            trace_system_error(handle, nullptr, "write", platform::last_error(), err_write);
            return err_write;
        }
        if (put == 0) return err_write;
        sent = int16_t(sent + put);
    }
    port->wait_tx_empty();  // its outcome does not matter
    return err_ok;
}

namespace {

// The parallel-port branch, traced: its routine fills the reply but does not
// count, so a success shows the frame its length field gives.
result parallel_traced(int32_t handle, uint8_t* reply, size_t size, uint32_t first_limit) {
    const result r = parallel_receive(handle, reply, size, first_limit);
    size_t n = 0;
    if (r == err_ok && size >= header_size) n = std::min(size, header_size + reply_length(reply) + 1);
    trace_received(handle, reply, n, r);
    return r;
}

result receive_blocks(reply_sink& sink, int32_t handle);

}  // namespace

result receive_reply(int32_t handle, uint8_t* reply, size_t size) {
    if (is_parallel(handle)) return parallel_traced(handle, reply, size, 3000);
    reply_sink sink{reply, size};
    return sink.traced(handle, receive_serial(sink, handle, first_byte_limit, false));
}

result receive_long_reply(int32_t handle, uint8_t* reply, size_t size) {
    if (is_parallel(handle)) return parallel_traced(handle, reply, size, 8000);
    reply_sink sink{reply, size};
    return sink.traced(handle, receive_serial(sink, handle, long_first_byte_limit, true));
}

result receive_block_reply(int32_t handle, uint8_t* reply, size_t size) {
    if (is_parallel(handle)) return parallel_traced(handle, reply, size, 3000);
    reply_sink sink{reply, size};
    return sink.traced(handle, receive_blocks(sink, handle));
}

namespace {

result receive_blocks(reply_sink& sink, int32_t handle) {
    uint8_t* const reply = sink.reply;
    const size_t size = sink.size;
    uint8_t header[header_size] = {};
    const result header_read = read_serial_block(handle, header, header_size);
    for (uint8_t b : header) sink.put(b);
    if (header_read) return header_read;
    if (header[0] != reply_start) return err_reply_start;
    uint32_t rest = uint32_t(header[2] << 8 | header[3]) + 1;
    if (header_size + rest <= size) {
        // The common case: one read straight into the caller's buffer.
        if (result r = read_serial_block(handle, reply + header_size, rest)) return r;
        sink.check ^= bcc(reply + header_size, rest);
        sink.count += rest;
        return sink.finish();
    }
    // Too long for the buffer: read the rest through a scratch block so that
    // nothing is stored past the end.
    uint8_t scratch[256];
    while (rest > 0) {
        uint32_t part = rest < sizeof scratch ? rest : uint32_t(sizeof scratch);
        if (result r = read_serial_block(handle, scratch, part)) return r;
        for (uint32_t i = 0; i < part; ++i) sink.put(scratch[i]);
        rest -= part;
    }
    return sink.finish();
}

}  // namespace

result exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, receiver how) {
    if (result r = send_frame(handle, int16_t(n), frame)) return r;
    result r = how == receiver::long_reply    ? receive_long_reply(handle, reply, size)
               : how == receiver::block_reply ? receive_block_reply(handle, reply, size)
                                              : receive_reply(handle, reply, size);
    if (r) return r;
    return from_status(reply[reply_status]);
}

}  // namespace cardrw::link
