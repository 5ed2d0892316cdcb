#include "link/exchange.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"

namespace cardrw::link {

result read_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, uint16_t count, uint8_t* out,
                  size_t copy, size_t skip, receiver how) {
    uint8_t reply[reply_data + max_reply_data + 1];
    if (skip + copy > max_reply_data) return err_length;
    // The array holds the largest reply; a reply may fill the usual 160
    // bytes of it, more only where the answer needs it.
    size_t size = std::max(small_buffer, reply_data + skip + copy + 1);
    if (how == receiver::block_reply) size = sizeof reply;
    uint8_t frame[small_buffer];
    const size_t n = build_read(frame, command, target, address, count);
    if (result r = exchange(handle, frame, n, reply, size, how)) return r;
    if (copy == 0) return err_ok;
    if (received_data(reply, how) < skip + copy) return err_read;
    std::memcpy(out, reply + reply_data + skip, copy);
    return err_ok;
}

result write_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, const uint8_t* data, size_t n,
                   receiver how) {
    if (n > max_frame_data) return err_length;
    uint8_t frame[frame_overhead + max_frame_data];
    uint8_t reply[small_buffer];
    const size_t size = build_write(frame, command, target, address, data, n);
    return exchange(handle, frame, size, reply, sizeof reply, how);
}

result bare_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, receiver how) {
    uint8_t frame[small_buffer];
    uint8_t reply[small_buffer];
    const size_t n = build_bare(frame, command, target, address);
    return exchange(handle, frame, n, reply, sizeof reply, how);
}

}  // namespace cardrw::link
