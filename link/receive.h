// The frame logic every receive routine shares, whatever carries the bytes:
// the 0x55 start, the status and length, the data, the block check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/frame.h"
#include "link/results.h"
#include "link/trace.h"

namespace cardrw::link {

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

// Receives one reply byte by byte into sink: first(out) reads the start byte with its
// own wait, next(out) every later byte. full_length takes the 16-bit length,
// else only its low byte counts.
template <class First, class Next>
result receive_frame(reply_sink& sink, bool full_length, First first, Next next) {
    uint8_t b = 0;
    if (result r = first(&b)) return r;
    sink.put(b);
    if (b != reply_start) return err_reply_start;
    uint8_t header[3];
    for (uint8_t& h : header) {
        if (result r = next(&h)) return r;
        sink.put(h);
    }
    const uint32_t length = full_length ? uint32_t(header[1] << 8 | header[2]) : header[2];
    for (uint32_t i = 0; i <= length; ++i) {
        if (result r = next(&b)) return r;
        sink.put(b);
    }
    return sink.finish();
}

}  // namespace cardrw::link
