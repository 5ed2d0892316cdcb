/*
 * Builds command frames in stack buffers, exchanges them and reduces the outcome to one result
 * code. Reads and writes go through repeated, which owns the resend loop. A read then checks the
 * length of the reply, confirms it with a second read if the rule asks for that, and only then
 * copies data out.
 */
#include "link/exchange.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"

namespace cardrw::link {

namespace {

// One exchange under rule: 0, the transport's code or minus the status of
// the last attempt.
result repeated(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, receiver how,
                const repeat_rule& rule) {
    unsigned failures = 0, busy = 0;
    for (;;) {
        const result r = transfer(handle, frame, n, reply, size, how);
        const uint8_t status = r ? 0 : reply[reply_status];
        if (!r && !status) return err_ok;
        // Busy replies have their own budget; once it is spent, a busy status counts as a failure
        // if status_fails is set. With busy_repeats 2 and repeats 1, a target that stays busy is
        // then sent the frame four times.
        if (!r && rule.busy_status && status == rule.busy_status && busy < rule.busy_repeats) {
            ++busy;
        } else if ((r || rule.status_fails) && failures < rule.repeats) {
            ++failures;
        } else {
            return r ? r : from_status(status);
        }
        if (rule.pause_ms) delay_ms(rule.pause_ms);
    }
}

}  // namespace

result read_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, uint16_t count, uint8_t* out,
                  size_t copy, size_t skip, receiver how, const repeat_rule& rule) {
    uint8_t reply[reply_data + max_reply_data + 1];
    // Keeps size, computed below, within the array: at most 4 + 1024 + 1 = 1029 bytes.
    if (skip + copy > max_reply_data) return err_length;
    // The array holds the largest reply; a reply may fill the usual 160
    // bytes of it, more only where the answer needs it.
    size_t size = std::max(small_buffer, reply_data + skip + copy + 1);
    if (how == receiver::block_reply) size = sizeof reply;
    uint8_t frame[small_buffer];
    const size_t n = build_read(frame, command, target, address, count);
    for (unsigned mismatches = 0;;) {
        if (result r = repeated(handle, frame, n, reply, size, how, rule)) return r;
        if (copy && received_data(reply, how) < skip + copy) return err_read;
        if (!rule.verify_attempts) break;
        // The same read again: the piece counts only when both answers agree.
        uint8_t again[sizeof reply];
        if (result r = repeated(handle, frame, n, again, size, how, rule)) return r;
        const size_t data = received_data(reply, how);
        // The lengths must match first; the min keeps the comparison inside the buffer if the
        // received length exceeds it.
        if (received_data(again, how) == data &&
            std::memcmp(reply + reply_data, again + reply_data, std::min(data, size - reply_data)) == 0)
            break;
        // After a difference both answers are read anew; with verify_attempts 2, the second
        // differing pair ends the read.
        if (++mismatches == rule.verify_attempts) return err_read;
    }
    if (copy) std::memcpy(out, reply + reply_data + skip, copy);
    return err_ok;
}

result write_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, const uint8_t* data, size_t n,
                   receiver how, const repeat_rule& rule) {
    if (n > max_frame_data) return err_length;
    uint8_t frame[frame_overhead + max_frame_data];
    uint8_t reply[small_buffer];
    const size_t size = build_write(frame, command, target, address, data, n);
    return repeated(handle, frame, size, reply, sizeof reply, how, rule);
}

// The data of the reply is dropped; only the result reaches the caller.
result bare_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, receiver how) {
    uint8_t frame[small_buffer];
    uint8_t reply[small_buffer];
    const size_t n = build_bare(frame, command, target, address);
    return exchange(handle, frame, n, reply, sizeof reply, how);
}

}  // namespace cardrw::link
