// Backend selection, port names and the device-handle table.
#include "platform/platform.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace cardrw::platform {

namespace {

std::atomic<backend*> active{nullptr};

constexpr int port_count = 20;
std::array<std::string, port_count> port_paths;  // empty = the default name
std::mutex paths_lock;

int port_index(int16_t port) { return port >= 0 && port < port_count ? port : 0; }

struct handle_entry {
    int32_t handle = 0;
    std::unique_ptr<serial_port> port;
};
constexpr size_t max_open = 64;
std::array<handle_entry, max_open> handles;
int32_t next_handle = 1;
std::mutex handles_lock;

bool reserved(int32_t h) { return h == 6666 || h == 8888; }

thread_local open_failure last_failure;

}  // namespace

open_failure last_open_failure() { return last_failure; }

void note_open_failure(open_reason reason, std::string text) { last_failure = {reason, std::move(text)}; }

backend& current() {
    backend* b = active.load(std::memory_order_acquire);
    return b ? *b : native();
}

namespace {
thread_local std::string last_error_text;
}  // namespace

const char* last_error() { return last_error_text.c_str(); }
void set_last_error(std::string reason) { last_error_text = std::move(reason); }

void install(backend* b) { active.store(b, std::memory_order_release); }

std::string port_name(int16_t port) {
    const int index = port_index(port);
    std::lock_guard lock(paths_lock);
    return port_paths[index].empty() ? default_port_name(index) : port_paths[index];
}

bool set_port_path(int16_t port, const char* path) {
    if (port < 0 || port >= port_count) return false;
    std::lock_guard lock(paths_lock);
    port_paths[port] = path ? path : "";
    return true;
}

int32_t register_port(std::unique_ptr<serial_port> port) {
    std::lock_guard lock(handles_lock);
    for (auto& entry : handles) {
        if (entry.port) continue;
        // Handles count upwards so that a closed handle is not soon reused.
        auto in_use = [](int32_t h) {
            for (auto& e : handles)
                if (e.port && e.handle == h) return true;
            return false;
        };
        int32_t h = next_handle;
        while (reserved(h) || in_use(h)) h = h == INT32_MAX ? 1 : h + 1;
        next_handle = h == INT32_MAX ? 1 : h + 1;
        entry.handle = h;
        entry.port = std::move(port);
        return h;
    }
    return 0;
}

// The pointer stays valid until the handle is closed; callers serialise the
// operations on one handle, closing included.
serial_port* find_port(int32_t handle) {
    if (handle <= 0) return nullptr;
    std::lock_guard lock(handles_lock);
    for (auto& entry : handles)
        if (entry.port && entry.handle == handle) return entry.port.get();
    return nullptr;
}

bool close_port(int32_t handle) {
    std::unique_ptr<serial_port> port;
    {
        std::lock_guard lock(handles_lock);
        for (auto& entry : handles)
            if (entry.port && entry.handle == handle) {
                port = std::move(entry.port);
                entry.handle = 0;
                break;
            }
    }
    return port && port->close();
}

}  // namespace cardrw::platform
