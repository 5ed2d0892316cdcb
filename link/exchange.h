// One command frame in each body form, exchanged and its answer copied out:
// the single step every operation on the reader or a card is built from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/results.h"
#include "link/transport.h"

namespace cardrw::link {

// The largest data part of any command frame (a full flash page and its header).
constexpr size_t max_frame_data = 270;
// The largest reply any command gets (a block reply of 1024 bytes).
constexpr size_t max_reply_data = 1024;

// How an exchange is repeated when it fails. The default is no repeat.
struct repeat_rule {
    // Failed exchanges that are sent again before the code is returned: a
    // send or receive failure, and with status_fails a non-zero status too.
    uint8_t repeats = 0;
    bool status_fails = false;
    // A reply with this status (not 0) is sent again up to busy_repeats
    // times: the target was busy.
    uint8_t busy_status = 0;
    uint8_t busy_repeats = 0;
    // The pause before every repeat.
    uint16_t pause_ms = 0;
    // Reads only: each read is made twice (each exchange with its own
    // repeats) and the two answers compared. A difference costs one of
    // verify_attempts; when they are used up the read fails with err_read.
    uint8_t verify_attempts = 0;
};
inline constexpr repeat_rule once{};

// Read form: count at address; copies copy bytes from the reply's data at
// offset skip into out. A reply that carries fewer data bytes than that
// fails with err_read and leaves out as it was: copying would hand the
// caller bytes the reader never sent. A longer reply is accepted.
result read_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, uint16_t count, uint8_t* out,
                  size_t copy, size_t skip = 0, receiver how = receiver::reply, const repeat_rule& rule = once);
// Write form: n data bytes at address (n up to max_frame_data).
result write_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address, const uint8_t* data, size_t n,
                   receiver how = receiver::reply, const repeat_rule& rule = once);
// Bare form: the address only.
result bare_frame(int32_t handle, uint8_t target, uint8_t command, uint32_t address,
                  receiver how = receiver::reply);

}  // namespace cardrw::link
