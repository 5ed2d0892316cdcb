#include "link/trace.h"

#include <algorithm>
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
#include "link/parallel.h"
#include "link/session.h"
#include "link/transport.h"
#include "platform/lasting.h"
#include "platform/platform.h"
#include "platform/trace_file.h"

namespace cardrw::link {

namespace {

// Null means that no export runs on this thread. Only the pointer is kept, so a name must outlive
// its scope, as __func__ does.
thread_local const char* outer_operation = nullptr;
thread_local const char* inner_operation = nullptr;
// A count, not a flag, because scopes nest: a plain export called from a secret one stays masked
// until the secret one ends.
thread_local int secret_scopes = 0;

// lock guards all the other members.
struct trace_state {
    std::mutex lock;
    cardrw_trace_fn callback = nullptr;
    void* context = nullptr;
    std::map<int32_t, std::string> ports;
};

trace_state& state() { return platform::lasting<trace_state>(); }

// Mirrors whether a callback is set, so that tracing() need not take the lock for every frame.
std::atomic<bool> active{false};
std::once_flag environment_read;

// The built-in writer that CARDRW_TRACE turns on: one text line per event.
void CARDRW_CALL write_line(void* context, const cardrw_trace_event* event) {
    auto* out = static_cast<FILE*>(context);
    std::fprintf(out, "cardrw trace: %s\n", event->text);
    // Flushed per event, so that the lines written so far survive a crash of the application.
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
    // Code -131 gives "reader status 0x83"; a text without a colon is returned whole.
    const char* text = cardrw_strerror(code);
    const char* colon = std::strchr(text, ':');
    return colon ? std::string(text, colon) : std::string(text);
}

// hidden: n flags, 1 for a byte to hide (nullptr: none).
void deliver(int32_t direction, int32_t handle, const char* port_hint, const uint8_t* bytes, size_t n,
             const uint8_t* hide, result outcome, const char* message) {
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
    for (size_t i = 0; hide && i < n; ++i)
        if (hide[i]) {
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

// What the trace hides, as one table: every frame and reply that no row
// names is shown in full.
//
// | match            | rows                                              | hidden                                |
// |------------------|---------------------------------------------------|---------------------------------------|
// | operation prefix | csc_ wsc_ rsc_ cesc_ wesc_ resc_ init_auth_       | a command frame's bytes after its     |
// | operation name   | cmp_dvsc swr_dvsc srd_dvsc                        | 9-byte header, a reply's data: codes, |
// | operation part   | key, auth                                         | keys, erase and device codes          |
// | (no operation)   | a frame sent outside any export                   | as above: taken to carry a secret     |
// | APDU instruction | 20 VERIFY, 21 VERIFY (BER-TLV data), 24 CHANGE    | the APDU's data after CLA INS P1 P2   |
// |                  | REFERENCE DATA, 2C RESET RETRY COUNTER, 28 ENABLE | Lc (all of it when Lc does not fit),  |
// |                  | VERIFICATION, 26 DISABLE VERIFICATION, 82         | and the block's and frame's check     |
// |                  | EXTERNAL/MUTUAL AUTHENTICATE                      | bytes; never the card's answer        |
//
// The APDU rows look at the command APDU of an I-block in a slot block frame
// (command 0x21 with the slot flag), of any class: proprietary classes use
// the same instructions for PINs and keys (80 82 EXTERNAL AUTHENTICATE).
enum class secret_match { operation_prefix, operation_name, operation_part, apdu_instruction };

struct secret_rule {
    secret_match match;
    const char* name;  // the operation's name or part; the command's name
    uint8_t instruction = 0;
};

constexpr secret_rule secret_rules[] = {
    {secret_match::operation_prefix, "csc_"},
    {secret_match::operation_prefix, "wsc_"},
    {secret_match::operation_prefix, "rsc_"},
    {secret_match::operation_prefix, "cesc_"},
    {secret_match::operation_prefix, "wesc_"},
    {secret_match::operation_prefix, "resc_"},
    {secret_match::operation_prefix, "init_auth_"},
    {secret_match::operation_name, "cmp_dvsc"},
    {secret_match::operation_name, "swr_dvsc"},
    {secret_match::operation_name, "srd_dvsc"},
    {secret_match::operation_part, "key"},
    {secret_match::operation_part, "auth"},
    {secret_match::apdu_instruction, "VERIFY", 0x20},
    {secret_match::apdu_instruction, "VERIFY", 0x21},
    {secret_match::apdu_instruction, "CHANGE REFERENCE DATA", 0x24},
    {secret_match::apdu_instruction, "RESET RETRY COUNTER", 0x2C},
    {secret_match::apdu_instruction, "ENABLE VERIFICATION", 0x28},
    {secret_match::apdu_instruction, "DISABLE VERIFICATION", 0x26},
    {secret_match::apdu_instruction, "EXTERNAL/MUTUAL AUTHENTICATE", 0x82},
};

bool secret_instruction(uint8_t ins) {
    for (const secret_rule& r : secret_rules)
        if (r.match == secret_match::apdu_instruction && r.instruction == ins) return true;
    return false;
}

constexpr size_t frame_header = 9;  // AA, command, length, target, address
constexpr uint8_t block_command = 0x21;
constexpr uint8_t slot_flag = 0x80;  // byte 2 of a slot frame

// Marks in hide what the APDU rows hide of a command frame.
void hide_apdu_secret(const uint8_t* frame, size_t n, std::vector<uint8_t>& hide) {
    // The block: NAD PCB LEN INF.. LRC behind the header; the frame's BCC last.
    if (n < frame_header + 3 + 5 || frame[1] != block_command || frame[2] != slot_flag) return;
    const uint8_t* block = frame + frame_header;
    if (block[1] & 0x80) return;  // R- and S-blocks carry no APDU
    const size_t inf = frame_header + 3;
    const size_t len = std::min<size_t>(block[2], n - inf);
    if (len < 5 || !secret_instruction(block[3 + 1])) return;
    const size_t lc = block[3 + 4];
    // A short APDU's data follows Lc; where Lc does not fit (an extended
    // length, a malformed block) everything after it is hidden.
    const size_t end = lc && 5 + lc <= len ? 5 + lc : len;
    for (size_t i = 5; i < end; ++i) hide[inf + i] = 1;
    // The check bytes are XORs over the data: they would give it away.
    if (inf + block[2] < n) hide[inf + block[2]] = 1;
    hide[n - 1] = 1;
}

// What a frame (or reply) hides: everything from header on under an
// operation that carries a secret (or none at all), else the APDU rows' bytes.
std::vector<uint8_t> hidden_bytes(const uint8_t* bytes, size_t n, size_t header, bool command) {
    std::vector<uint8_t> hide(n, 0);
    if (secret_scopes > 0 || !outer_operation) {
        for (size_t i = header; i < n; ++i) hide[i] = 1;
    } else if (command) {
        hide_apdu_secret(bytes, n, hide);
    }
    return hide;
}

}  // namespace

// The old names are saved before the body changes them; only the outermost scope sets
// outer_operation.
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
    if (!outer_operation) {  // the export the application called ends
        release_operation_sessions();
        lpt_release();
    }
}

bool in_operation() { return outer_operation != nullptr; }

bool carries_secret(const char* operation) {
    if (!operation || !*operation) return true;
    for (const secret_rule& r : secret_rules) {
        const size_t length = std::strlen(r.name);
        switch (r.match) {
        case secret_match::operation_prefix:
            if (std::strncmp(operation, r.name, length) == 0) return true;
            break;
        case secret_match::operation_name:
            if (std::strcmp(operation, r.name) == 0) return true;
            break;
        case secret_match::operation_part:
            if (std::strstr(operation, r.name)) return true;
            break;
        case secret_match::apdu_instruction:
            break;
        }
    }
    return false;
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
    const std::vector<uint8_t> hide = hidden_bytes(frame, n, frame_header, true);
    deliver(CARDRW_TRACE_OUT, handle, nullptr, frame, n, hide.data(), err_ok, nullptr);
}

void trace_received(int32_t handle, const uint8_t* reply, size_t n, result outcome) {
    if (!tracing()) return;
    const std::vector<uint8_t> hide = hidden_bytes(reply, n, reply_data, false);
    deliver(CARDRW_TRACE_IN, handle, nullptr, reply, n, hide.data(), outcome, nullptr);
}

void trace_system_error(int32_t handle, const char* port, const char* what, const char* reason, result outcome) {
    if (!tracing()) return;
    const std::string message = std::string(what) + " failed: " + (reason && *reason ? reason : "no reason given");
    deliver(CARDRW_TRACE_ERROR, handle, port, nullptr, 0, nullptr, outcome, message.c_str());
}

}  // namespace cardrw::link

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_set_trace(cardrw_trace_fn callback, void* context) {
    using namespace cardrw::link;
    // Comes first, so that a later first read of the environment cannot replace the application's
    // choice.
    ensure_environment();
    trace_state& s = state();
    std::lock_guard guard(s.lock);
    s.callback = callback;
    s.context = callback ? context : nullptr;
    // Changed under the lock together with the callback, so the two agree; a null callback also
    // silences the built-in writer.
    active.store(callback != nullptr, std::memory_order_release);
    return err_ok;
}
