// Sessions: what a device handle names. A session holds the transport that
// carries its frames (the serial line, or the parallel port's handshake) and
// the state that belongs to one reader. The session table is the only place
// that knows what a handle's value means.
//
// A session is reference-counted: every routine that uses one holds it
// through a session_ref for its whole run, so that closing a handle while
// another thread is busy on it never frees the port under that thread. The
// busy routine then ends with a transport code, and the port is released
// when the last holder lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/results.h"
#include "platform/platform.h"

namespace cardrw::link {

// The way frames go to one reader and replies come back: the send routine
// and the three receive routines. Each stores a reply as received, header
// included, in reply[0..size); a reply longer than size is read to its end,
// stored only up to size, and gives err_length.
class transport {
public:
    virtual ~transport() = default;
    virtual result send_frame(int16_t n, const uint8_t* frame) = 0;
    // full_length: take the whole 16-bit length field even where this
    // routine otherwise takes only its low byte (the serial line).
    virtual result receive_reply(uint8_t* reply, size_t size, bool full_length) = 0;
    virtual result receive_long_reply(uint8_t* reply, size_t size) = 0;
    virtual result receive_block_reply(uint8_t* reply, size_t size) = 0;
    // receive_reply with a first-byte wait of its own (the serial line; the
    // parallel port keeps its handshake limits).
    virtual result receive_reply_within(uint8_t* reply, size_t size, uint32_t /*first_ms*/) {
        return receive_reply(reply, size, false);
    }
    // Releases the system's object; false when the system refused. Called
    // at most once, when nobody uses the transport any more.
    virtual bool close() { return true; }
    // The serial line under this transport, for its settings; none elsewhere.
    virtual platform::serial_port* serial_line() { return nullptr; }

    // Set when the handle was closed while a routine was busy on it: the
    // routine stops at its next byte with a transport code.
    bool closing() const { return closing_.load(std::memory_order_acquire); }
    void mark_closing() { closing_.store(true, std::memory_order_release); }

    // The handle the frame trace names this transport's traffic by; the
    // session table sets it.
    int32_t trace_handle() const { return trace_handle_; }
    void set_trace_handle(int32_t h) { trace_handle_ = h; }

private:
    std::atomic<bool> closing_{false};
    int32_t trace_handle_ = 0;
};

// Card state kept per card slot of a reader (the card slot and the SAM
// slots); nothing yet needs any.
struct slot_state {};
constexpr size_t slot_count = 4;

// What belongs to one reader.
struct reader_state {
    // The reader named itself an extended one in its version text.
    std::atomic<bool> extended{false};
    std::array<slot_state, slot_count> slots{};
};

class session {
public:
    // A pseudo session (the parallel port) has nothing to close and stays.
    // shared_lock: the operation lock of another session for the same port,
    // taken in place of this one's own.
    session(std::unique_ptr<transport> t, bool pseudo, std::mutex* shared_lock = nullptr)
        : shared_lock_(shared_lock), link_(std::move(t)), pseudo_(pseudo) {}
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    transport& link() { return *link_; }
    bool pseudo() const { return pseudo_; }
    // Closes the transport, once; false when the system refused.
    bool close();

    // The routines holding the session (session_ref counts them).
    void enter() { users_.fetch_add(1, std::memory_order_relaxed); }
    // true when the caller was the last one.
    bool leave() { return users_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool in_use() const { return users_.load(std::memory_order_acquire) > 0; }

    // Held by the export that uses the session, from its first frame to its
    // end, so that two threads' operations on one handle take turns instead
    // of taking each other's replies.
    std::mutex& operation_lock() { return shared_lock_ ? *shared_lock_ : operation_lock_; }

    // Ends the pauses of a card wait on this session early: interrupted by
    // cardrw_cancel, and by closing the handle. Reached without the
    // operation lock, which the wait holds.
    platform::interrupter& waits() { return waits_; }

    reader_state reader;

private:
    std::mutex operation_lock_;
    std::mutex* shared_lock_;
    platform::interrupter waits_;
    std::unique_ptr<transport> link_;
    bool pseudo_;
    std::atomic<int> users_{0};
    std::atomic<bool> closed_{false};
};

// A session held for the length of one routine. The last holder of a
// session whose handle was closed closes its port.
class session_ref {
public:
    session_ref() = default;
    explicit session_ref(std::shared_ptr<session> s) : s_(std::move(s)) {
        if (s_) s_->enter();
    }
    ~session_ref() {
        if (s_ && s_->leave() && s_->link().closing()) s_->close();
    }
    session_ref(session_ref&& other) noexcept : s_(std::move(other.s_)) {}
    session_ref(const session_ref&) = delete;
    session_ref& operator=(const session_ref&) = delete;
    session_ref& operator=(session_ref&&) = delete;

    explicit operator bool() const { return bool(s_); }
    session& operator*() const { return *s_; }
    session* operator->() const { return s_.get(); }

private:
    std::shared_ptr<session> s_;
};

// The session of a handle; empty for a handle that is not open. Inside an
// export the session's operation lock is taken the first time and held until
// the export ends (release_operation_sessions).
session_ref find_session(int32_t handle);

// The generation of a handle's wait interrupter, read without taking the
// session's operation lock: false for a handle that is not open.
bool wait_generation(int32_t handle, uint64_t& generation);
// Interrupts the card wait on a handle, without the operation lock (the
// wait holds it): 0, or err_port for a handle that is not open.
result interrupt_waits(int32_t handle);

// Lets go of the sessions the export ending on this thread held.
void release_operation_sessions();

// Enters a serial session and returns its handle: positive, counting up, never
// one of the parallel port's; 0 when the table is full (t is closed then).
int32_t open_session(std::unique_ptr<transport> t);

// Closes a handle: 0, or err_port when the handle is not open or the system
// refused to close it. A parallel-port handle closes nothing and gives 0. A
// session another routine is still using is closed when that routine ends.
result close_session(int32_t handle);

// The two parallel-port sessions: the reader answering in nibble mode and in
// byte mode. Both stand for the port at lpt_base.
enum class lpt_mode { nibble, byte };
int32_t parallel_handle(lpt_mode mode);

// The serial line of a handle, for tests and the line-rate changes; nullptr
// for a handle without one. Valid while the handle is open.
platform::serial_port* serial_line(int32_t handle);

}  // namespace cardrw::link
