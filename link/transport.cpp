#include "link/transport.h"

#include "link/frame.h"
#include "link/receive.h"
#include "link/trace.h"
#include "platform/platform.h"

namespace cardrw::link {

namespace {

// The serial line: the port's own time-outs bound every read and write.
class serial_transport final : public transport {
public:
    explicit serial_transport(std::unique_ptr<platform::serial_port> port) : port_(std::move(port)) {}

    result send_frame(int16_t n, const uint8_t* frame) override;
    result receive_reply(uint8_t* reply, size_t size, bool full_length) override {
        return receive_serial(reply, size, first_byte_limit, full_length);
    }
    result receive_long_reply(uint8_t* reply, size_t size) override {
        return receive_serial(reply, size, long_first_byte_limit, true);
    }
    result receive_block_reply(uint8_t* reply, size_t size) override;
    result receive_reply_within(uint8_t* reply, size_t size, uint32_t first_ms) override {
        return receive_serial(reply, size, first_ms, false);
    }
    bool close() override { return port_->close(); }
    platform::serial_port* serial_line() override { return port_.get(); }

private:
    // A failed system read, traced with the system's reason.
    result read_failed() {
        trace_system_error(trace_handle(), nullptr, "read", platform::last_error(), err_read);
        return err_read;
    }
    result read_serial_byte(uint8_t* out, uint32_t limit_ms);
    result read_serial_block(uint8_t* buffer, uint32_t n);
    result receive_serial(uint8_t* reply, size_t size, uint32_t first_limit, bool full_length) {
        reply_sink sink{reply, size};
        return sink.traced(trace_handle(),
                           receive_frame(
                               sink, full_length, [&](uint8_t* b) { return read_serial_byte(b, first_limit); },
                               [&](uint8_t* b) { return read_serial_byte(b, next_byte_limit); }));
    }
    result receive_blocks(reply_sink& sink);

    std::unique_ptr<platform::serial_port> port_;
};

result serial_transport::read_serial_byte(uint8_t* out, uint32_t limit_ms) {
    const uint32_t start = tick_ms();
    for (;;) {
        if (closing()) return err_read;
        uint32_t got = 0;
        if (!port_->read(out, 1, got)) return read_failed();
        if (got == 1) return err_ok;
        if (tick_ms() - start > limit_ms) return err_timeout;
    }
}

result serial_transport::read_serial_block(uint8_t* buffer, uint32_t n) {
    if (closing()) return err_read;
    uint32_t got = 0;
    if (!port_->read(buffer, n, got)) return read_failed();
    return got < n ? err_timeout : err_ok;
}

result serial_transport::send_frame(int16_t n, const uint8_t* frame) {
    if (closing()) return err_write;
    port_->purge();
    if (n <= 0) return err_ok;
    trace_sent(trace_handle(), frame, size_t(n));
    // The whole frame in one write, then one wait until it has left the
    // transmitter: the same guarantee as a wait after every byte, without
    // gaps between the bytes. A write cut short by its time-out while the
    // line was moving goes on with the rest (a long frame at a low rate can
    // take longer than one write time-out); a write that moved nothing
    // within it is a failed write: the frame would go out with bytes missing.
    for (int16_t sent = 0; sent < n;) {
        if (closing()) return err_write;
        uint32_t put = 0;
        if (!port_->write(frame + sent, uint32_t(n - sent), put)) {
            trace_system_error(trace_handle(), nullptr, "write", platform::last_error(), err_write);
            return err_write;
        }
        if (put == 0) return err_write;
        sent = int16_t(sent + put);
    }
    port_->wait_tx_empty();  // its outcome does not matter
    return err_ok;
}

result serial_transport::receive_block_reply(uint8_t* reply, size_t size) {
    reply_sink sink{reply, size};
    return sink.traced(trace_handle(), receive_blocks(sink));
}

result serial_transport::receive_blocks(reply_sink& sink) {
    uint8_t* const reply = sink.reply;
    const size_t size = sink.size;
    uint8_t header[header_size] = {};
    const result header_read = read_serial_block(header, header_size);
    for (uint8_t b : header) sink.put(b);
    if (header_read) return header_read;
    if (header[0] != reply_start) return err_reply_start;
    uint32_t rest = uint32_t(header[2] << 8 | header[3]) + 1;
    if (header_size + rest <= size) {
        // The common case: one read straight into the caller's buffer.
        if (result r = read_serial_block(reply + header_size, rest)) return r;
        sink.check ^= bcc(reply + header_size, rest);
        sink.count += rest;
        return sink.finish();
    }
    // Too long for the buffer: read the rest through a scratch block so that
    // nothing is stored past the end.
    uint8_t scratch[256];
    while (rest > 0) {
        uint32_t part = rest < sizeof scratch ? rest : uint32_t(sizeof scratch);
        if (result r = read_serial_block(scratch, part)) return r;
        for (uint32_t i = 0; i < part; ++i) sink.put(scratch[i]);
        rest -= part;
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

std::unique_ptr<transport> make_serial_transport(std::unique_ptr<platform::serial_port> port) {
    return std::make_unique<serial_transport>(std::move(port));
}

result send_frame(int32_t handle, int16_t n, const uint8_t* frame) {
    session_ref s = find_session(handle);
    if (!s) return n <= 0 ? err_ok : err_write;
    return s->link().send_frame(n, frame);
}

result receive_reply(int32_t handle, uint8_t* reply, size_t size) {
    session_ref s = find_session(handle);
    return s ? s->link().receive_reply(reply, size, false) : result(err_read);
}

result receive_long_reply(int32_t handle, uint8_t* reply, size_t size) {
    session_ref s = find_session(handle);
    return s ? s->link().receive_long_reply(reply, size) : result(err_read);
}

result receive_block_reply(int32_t handle, uint8_t* reply, size_t size) {
    session_ref s = find_session(handle);
    return s ? s->link().receive_block_reply(reply, size) : result(err_read);
}

size_t received_data(const uint8_t* reply, receiver how) {
    return how == receiver::reply ? reply[3] : reply_length(reply);
}

result transfer(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, receiver how) {
    // One hold for the whole exchange: a close in between cannot part the
    // reply from its command.
    session_ref s = find_session(handle);
    if (!s) return n ? err_write : err_read;
    transport& t = s->link();
    if (result r = t.send_frame(int16_t(n), frame)) return r;
    return how == receiver::long_reply    ? t.receive_long_reply(reply, size)
           : how == receiver::block_reply ? t.receive_block_reply(reply, size)
                                          : t.receive_reply(reply, size, how == receiver::page_reply);
}

result exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, receiver how) {
    if (result r = transfer(handle, frame, n, reply, size, how)) return r;
    return from_status(reply[reply_status]);
}

result exchange_within(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, uint32_t first_ms) {
    session_ref s = find_session(handle);
    if (!s) return err_write;
    transport& t = s->link();
    if (result r = t.send_frame(int16_t(n), frame)) return r;
    if (result r = t.receive_reply_within(reply, size, first_ms)) return r;
    return from_status(reply[reply_status]);
}

result slow_exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, uint32_t read_ms,
                     receiver how) {
    // Held across the exchange, so that the port stays while its time-outs are changed.
    session_ref s = find_session(handle);
    platform::serial_port* port = s ? s->link().serial_line() : nullptr;
    platform::timeouts saved;
    const bool kept = port && port->get_timeouts(saved);
    if (kept)
        port->set_timeouts(
            {.read_interval_ms = read_ms, .read_total_multiplier_ms = read_ms, .write_total_constant_ms = 200});
    const result r = exchange(handle, frame, n, reply, size, how);
    if (kept) port->set_timeouts(saved);  // also after a failed send or receive
    return r;
}

}  // namespace cardrw::link
