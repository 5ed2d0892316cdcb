// Backend selection and port names.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/lasting.h"
#include "platform/platform.h"

namespace cardrw::platform {

namespace {

std::atomic<backend*> active{nullptr};

constexpr int port_count = 20;
std::mutex paths_lock;

// Out-of-range ports fall back to entry 0, so -1 and 20 both read port 0's name, while
// set_port_path refuses them.
int port_index(int16_t port) { return port >= 0 && port < port_count ? port : 0; }

struct lpt_mapping {
    uint16_t base = 0;
    std::string path;  // empty = unused
};
// The paths set for ports, under paths_lock (never destroyed: threads may
// still open ports while the process ends).
struct set_paths {
    std::array<std::string, port_count> ports;  // empty = the default name
    std::array<lpt_mapping, 16> lpt;
};
set_paths& paths() { return lasting<set_paths>(); }

// The per-thread records are fixed buffers: a thread_local with a
// destructor is unsafe where a thread's storage may be freed before the
// destructors run at its exit (MinGW's), and these are set by every thread
// that opens a port. Longer texts are cut at the buffer's end.
template <size_t N>
struct text_buffer {
    char text[N] = {};
    void set(const std::string& s) {
        const size_t n = std::min(s.size(), N - 1);
        std::memcpy(text, s.data(), n);
        text[n] = '\0';
    }
};

struct failure_record {
    open_reason reason = open_reason::none;
    text_buffer<256> text;
};
static_assert(std::is_trivially_destructible_v<failure_record>);
thread_local failure_record last_failure;

}  // namespace

open_failure last_open_failure() { return {last_failure.reason, last_failure.text.text}; }

void note_open_failure(open_reason reason, std::string text) {
    last_failure.reason = reason;
    last_failure.text.set(text);
}

backend& current() {
    // The acquire pairs with install's release, so a thread that sees the pointer also sees the
    // backend as it was set up before installing. The pointer is not owned: the backend must
    // outlive its use here.
    backend* b = active.load(std::memory_order_acquire);
    return b ? *b : native();
}

namespace {
static_assert(std::is_trivially_destructible_v<text_buffer<512>>);
thread_local text_buffer<512> last_error_text;
}  // namespace

const char* last_error() { return last_error_text.text; }
void set_last_error(std::string reason) { last_error_text.set(reason); }

uint64_t interrupter::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

void interrupter::interrupt() {
    {
        std::lock_guard guard(lock_);
        ++generation_;
    }
    changed_.notify_all();
}

bool interrupter::wait(uint32_t ms, uint64_t since) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return generation_ != since; });
}

void install(backend* b) { active.store(b, std::memory_order_release); }

std::string port_name(int16_t port) {
    const int index = port_index(port);
    std::lock_guard lock(paths_lock);
    const std::string& set = paths().ports[size_t(index)];
    return set.empty() ? default_port_name(index) : set;
}

bool set_port_path(int16_t port, const char* path) {
    if (port < 0 || port >= port_count) return false;
    std::lock_guard lock(paths_lock);
    paths().ports[size_t(port)] = path ? path : "";
    return true;
}

std::string lpt_name(uint16_t base) {
    {
        std::lock_guard lock(paths_lock);
        for (const lpt_mapping& m : paths().lpt)
            if (!m.path.empty() && m.base == base) return m.path;
    }
    return default_lpt_name(base);
}

bool set_lpt_path(uint16_t base, const char* path) {
    std::lock_guard lock(paths_lock);
    lpt_mapping* free_slot = nullptr;
    for (lpt_mapping& m : paths().lpt) {
        if (!m.path.empty() && m.base == base) {
            m.path = path ? path : "";
            return true;
        }
        if (m.path.empty() && !free_slot) free_slot = &m;
    }
    if (!path || !*path) return true;
    if (!free_slot) return false;
    *free_slot = {base, path};
    return true;
}

}  // namespace cardrw::platform
