#include "link/trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardrw.h"
#include "link/frame.h"
#include "link/session.h"
#include "link/transport.h"
#include "platform/lasting.h"
#include "platform/platform.h"
#include "platform/trace_file.h"

namespace cardrw::link {

namespace {

thread_local const char* outer_operation = nullptr;
thread_local const char* inner_operation = nullptr;
thread_local int secret_scopes = 0;

struct trace_state {
    std::mutex lock;
    cardrw_trace_fn callback = nullptr;
    void* context = nullptr;
    std::map<int32_t, std::string> ports;
};

trace_state& state() { return platform::lasting<trace_state>(); }

std::atomic<bool> active{false};
std::once_flag environment_read;

// The built-in writer that CARDRW_TRACE turns on: one text line per event.
void CARDRW_CALL write_line(void* context, const cardrw_trace_event* event) {
    auto* out = static_cast<FILE*>(context);
    std::fprintf(out, "cardrw trace: %s\n", event->text);
    std::fflush(out);
}

void read_environment() {
    const char* setting = std::getenv("CARDRW_TRACE");
    if (!setting || !*setting) return;
    std::string why;
    FILE* out = std::strcmp(setting, "stderr") == 0 ? stderr : platform::open_trace_file(setting, why);
    if (!out) {
        std::fprintf(stderr, "cardrw: cannot use the trace file %s named by CARDRW_TRACE (%s); no trace is written\n",
                     setting, why.c_str());
        return;
    }
    trace_state& s = state();
    std::lock_guard guard(s.lock);
    if (s.callback) {  // the application set its own first
        if (out != stderr) std::fclose(out);
        return;
    }
    s.callback = write_line;
    s.context = out;
    active.store(true, std::memory_order_release);
}

void ensure_environment() { std::call_once(environment_read, read_environment); }

// Up to the first ':' of the code's text: its err_ name or "reader status 0x.."
std::string code_name(result code) {
    const char* text = cardrw_strerror(code);
    const char* colon = std::strchr(text, ':');
    return colon ? std::string(text, colon) : std::string(text);
}

void deliver(int32_t direction, int32_t handle, const char* port_hint, const uint8_t* bytes, size_t n, size_t hide_from,
             result outcome, const char* message) {
    trace_state& s = state();
    cardrw_trace_fn callback;
    void* context;
    std::string port;
    {
        std::lock_guard guard(s.lock);
        callback = s.callback;
        context = s.context;
        if (port_hint) {
            port = port_hint;
        } else if (auto it = s.ports.find(handle); it != s.ports.end()) {
            port = it->second;
        } else {
            port = "handle " + std::to_string(handle);
        }
    }
    if (!callback) return;
    std::string operation = outer_operation ? outer_operation : "";
    if (inner_operation && inner_operation != outer_operation) operation += std::string(">") + inner_operation;
    std::vector<uint8_t> data(bytes, bytes + n);
    std::vector<uint8_t> hidden(n, 0);
    for (size_t i = hide_from; i < n; ++i) {
        data[i] = 0;
        hidden[i] = 1;
    }
    const uint32_t now = platform::current().tick_ms();
    static constexpr const char* names[] = {"out", "in", "error"};
    std::string text = std::to_string(now) + " ms " + names[direction] + " " + port + " " +
                       (operation.empty() ? "(unnamed)" : operation) + ":";
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
        if (hidden[i]) {
            text += " **";
        } else {
            std::snprintf(hex, sizeof hex, " %02X", data[i]);
            text += hex;
        }
    }
    if (message) text += std::string(" ") + message;
    if (direction != CARDRW_TRACE_OUT && outcome != err_ok)
        text += " -> " + std::to_string(outcome) + " " + code_name(outcome);
    const cardrw_trace_event event{direction,   handle,        port.c_str(), now,     operation.c_str(),
                                   data.data(), hidden.data(), int32_t(n),   outcome, text.c_str()};
    callback(context, &event);
}

// The first byte a secret may sit in: behind a command frame's address, or a
// reply's header. Frames of other operations show every byte.
size_t secret_start(size_t header) { return secret_scopes > 0 || !outer_operation ? header : SIZE_MAX; }

}  // namespace

operation_scope::operation_scope(const char* name)
    : outer_inner_{outer_operation, inner_operation}, secret_(carries_secret(name)) {
    if (!outer_operation) outer_operation = name;
    inner_operation = name;
    if (secret_) ++secret_scopes;
}

operation_scope::~operation_scope() {
    outer_operation = outer_inner_[0];
    inner_operation = outer_inner_[1];
    if (secret_) --secret_scopes;
    if (!outer_operation) release_operation_sessions();  // the export the application called ends
}

bool in_operation() { return outer_operation != nullptr; }

bool carries_secret(const char* operation) {
    if (!operation || !*operation) return true;
    static constexpr const char* prefixes[] = {"csc_", "wsc_", "rsc_", "cesc_", "wesc_", "resc_", "init_auth_"};
    for (const char* p : prefixes)
        if (std::strncmp(operation, p, std::strlen(p)) == 0) return true;
    static constexpr const char* names[] = {"cmp_dvsc", "swr_dvsc", "srd_dvsc"};
    for (const char* n : names)
        if (std::strcmp(operation, n) == 0) return true;
    return std::strstr(operation, "key") != nullptr || std::strstr(operation, "auth") != nullptr;
}

bool tracing() {
    ensure_environment();
    return active.load(std::memory_order_acquire);
}

void trace_port_opened(int32_t handle, const char* port) {
    trace_state& s = state();
    std::lock_guard guard(s.lock);
    s.ports[handle] = port;
}

void trace_port_closed(int32_t handle) {
    trace_state& s = state();
    std::lock_guard guard(s.lock);
    s.ports.erase(handle);
}

void trace_sent(int32_t handle, const uint8_t* frame, size_t n) {
    if (!tracing()) return;
    deliver(CARDRW_TRACE_OUT, handle, nullptr, frame, n, secret_start(9), err_ok, nullptr);
}

void trace_received(int32_t handle, const uint8_t* reply, size_t n, result outcome) {
    if (!tracing()) return;
    deliver(CARDRW_TRACE_IN, handle, nullptr, reply, n, secret_start(reply_data), outcome, nullptr);
}

void trace_system_error(int32_t handle, const char* port, const char* what, const char* reason, result outcome) {
    if (!tracing()) return;
    const std::string message = std::string(what) + " failed: " + (reason && *reason ? reason : "no reason given");
    deliver(CARDRW_TRACE_ERROR, handle, port, nullptr, 0, SIZE_MAX, outcome, message.c_str());
}

}  // namespace cardrw::link

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_set_trace(cardrw_trace_fn callback, void* context) {
    using namespace cardrw::link;
    ensure_environment();
    trace_state& s = state();
    std::lock_guard guard(s.lock);
    s.callback = callback;
    s.context = callback ? context : nullptr;
    active.store(callback != nullptr, std::memory_order_release);
    return err_ok;
}
