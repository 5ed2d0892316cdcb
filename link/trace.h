// The frame trace: every frame out and in, and the system's reason for a
// failed open, read or write, handed to the application's callback (or to
// the writer that CARDRW_TRACE names). Recorded here, in the link layer, so
// that every family is traced the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/results.h"

namespace cardrw::link {

// Names the export running on this thread for the trace: the one the
// application called, and the inner one running when it calls another
// ("ic_init>srd_ver"). A frame is masked when any of them carries a secret.
class operation_scope {
public:
    explicit operation_scope(const char* name);
    ~operation_scope();
    operation_scope(const operation_scope&) = delete;
    operation_scope& operator=(const operation_scope&) = delete;

private:
    const char* outer_inner_[2];  // the names before this scope
    bool secret_;
};

// Whether an export is running on this thread.
bool in_operation();

// Whether an operation's frames carry a security code, erase code, device
// code or key, by its name (the operation rows of the table in trace.cpp,
// which also names the PIN and key APDUs whose data is hidden); an unnamed
// operation is taken to carry one.
bool carries_secret(const char* operation);

// Whether anything is listening (a callback or the built-in writer).
bool tracing();

// The port name of a handle, for the trace: recorded at open, dropped at close.
void trace_port_opened(int32_t handle, const char* port);
void trace_port_closed(int32_t handle);

void trace_sent(int32_t handle, const uint8_t* frame, size_t n);
// A receive routine's bytes, as many as arrived, and its outcome.
void trace_received(int32_t handle, const uint8_t* reply, size_t n, result outcome);
// A system call that failed: what was being done, the system's reason, and
// the code the operation gives for it.
void trace_system_error(int32_t handle, const char* port, const char* what, const char* reason, result outcome);

}  // namespace cardrw::link

// The first statement of every export that talks to the reader.
#define CARDRW_OPERATION ::cardrw::link::operation_scope cardrw_operation_scope_(__func__)
