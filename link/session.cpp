// The session table.
#include "link/session.h"

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "cardrw.h"
#include "link/parallel.h"
#include "link/trace.h"
#include "platform/lasting.h"

namespace cardrw::link {

session::~session() { close(); }

bool session::close() {
    if (pseudo_ || closed_.exchange(true, std::memory_order_acq_rel)) return true;
    return link_->close();
}

namespace {

constexpr int32_t nibble_handle = CARDRW_HANDLE_NIBBLE;
constexpr int32_t byte_handle = CARDRW_HANDLE_BYTE;

struct entry {
    int32_t handle = 0;
    std::shared_ptr<session> s;
};

constexpr size_t max_open = 64;

struct table {
    std::mutex lock;
    std::vector<entry> entries = std::vector<entry>(max_open);
    int32_t next_handle = 1;
    // The parallel port's sessions live as long as the library. They stand
    // for one port and take turns under one lock: an export that uses both
    // (chk_baud, Init_45) holds it once, and two such exports cannot each
    // hold one mode's lock while waiting for the other's.
    std::shared_ptr<session> nibble = std::make_shared<session>(make_parallel_transport(lpt_mode::nibble), true);
    std::shared_ptr<session> byte =
        std::make_shared<session>(make_parallel_transport(lpt_mode::byte), true, &nibble->operation_lock());
};

void close_all_at_exit();

// Never destroyed (threads may still be inside exports when the process
// ends); the handles still open are closed at exit, so that the devices
// get their settings back.
table& sessions() {
    static table& t = []() -> table& {
        table& made = platform::lasting<table>();
        platform::at_process_exit(close_all_at_exit);
        return made;
    }();
    return t;
}

bool reserved(int32_t h) { return h == nibble_handle || h == byte_handle; }

}  // namespace

namespace {

// The sessions the export running on this thread holds, with their
// operation locks taken. Made at the export's first hold and freed at its
// end, so that the thread_local itself has no destructor: where a thread's
// storage may be freed before its destructors run (MinGW's), one would
// walk freed memory at thread exit.
thread_local std::list<session_ref>* held_sessions = nullptr;

// Takes s's operation lock for the rest of the export, once. Outside an
// export (the library's own tests of the link) nothing is held.
void hold_for_operation(const std::shared_ptr<session>& s) {
    if (!s || !in_operation()) return;
    if (held_sessions) {
        for (const session_ref& h : *held_sessions)
            if (&h->operation_lock() == &s->operation_lock()) return;
    } else {
        held_sessions = new std::list<session_ref>();
    }
    s->operation_lock().lock();
    held_sessions->emplace_back(s);
}

// Lets go of this thread's hold on s, if it has one: an export that closes a
// handle it used (the rate search) closes the port there and then.
void release_hold(const session* s) {
    if (!held_sessions) return;
    for (auto it = held_sessions->begin(); it != held_sessions->end(); ++it)
        if (&**it == s) {
            (*it)->operation_lock().unlock();
            held_sessions->erase(it);
            return;
        }
}

}  // namespace

void release_operation_sessions() {
    // Unlock first, then let go: the last holder of a closed session closes its port.
    std::unique_ptr<std::list<session_ref>> done(held_sessions);
    held_sessions = nullptr;
    if (!done) return;
    for (const session_ref& h : *done) h->operation_lock().unlock();
}

session_ref find_session(int32_t handle) {
    table& t = sessions();
    std::shared_ptr<session> found;
    if (handle == nibble_handle) {
        found = t.nibble;
    } else if (handle == byte_handle) {
        found = t.byte;
    } else if (handle > 0) {
        std::lock_guard lock(t.lock);
        for (entry& e : t.entries)
            if (e.s && e.handle == handle) {
                found = e.s;
                break;
            }
    }
    if (!found) return {};
    session_ref ref(found);  // counted in before the wait, so a close waits for this holder
    hold_for_operation(found);
    return ref;
}

namespace {

// A handle's session without the operation hold (for what must not wait
// for the lock: a cancel, or a wait before it queues for the lock).
std::shared_ptr<session> unheld_session(int32_t handle) {
    table& t = sessions();
    if (handle == nibble_handle) return t.nibble;
    if (handle == byte_handle) return t.byte;
    if (handle <= 0) return {};
    std::lock_guard lock(t.lock);
    for (entry& e : t.entries)
        if (e.s && e.handle == handle) return e.s;
    return {};
}

}  // namespace

bool wait_generation(int32_t handle, uint64_t& generation) {
    const std::shared_ptr<session> s = unheld_session(handle);
    if (s) generation = s->waits().generation();
    return bool(s);
}

result interrupt_waits(int32_t handle) {
    const std::shared_ptr<session> s = unheld_session(handle);
    if (!s) return err_port;
    s->waits().interrupt();
    return err_ok;
}

int32_t open_session(std::unique_ptr<transport> link) {
    auto s = std::make_shared<session>(std::move(link), false);
    table& t = sessions();
    std::lock_guard lock(t.lock);
    auto in_use = [&t](int32_t h) {
        for (const entry& e : t.entries)
            if (e.s && e.handle == h) return true;
        return false;
    };
    for (entry& e : t.entries) {
        if (e.s) continue;
        // Handles count upwards so that a closed handle is not soon reused.
        int32_t h = t.next_handle;
        while (reserved(h) || in_use(h)) h = h == INT32_MAX ? 1 : h + 1;
        t.next_handle = h == INT32_MAX ? 1 : h + 1;
        e.handle = h;
        s->link().set_trace_handle(h);
        e.s = std::move(s);
        return h;
    }
    return 0;
}

namespace {

// Takes the session of handle out of the table; null when there is none.
std::shared_ptr<session> take_out(int32_t handle) {
    table& t = sessions();
    std::lock_guard lock(t.lock);
    for (entry& e : t.entries)
        if (e.s && e.handle == handle) {
            e.handle = 0;
            return std::move(e.s);
        }
    return nullptr;
}

// Out of the table nobody can take the session any more (a holder counts
// itself in under the table's lock). When a routine still holds it, the
// last holder closes the port on release.
result retire(session& s) {
    s.link().mark_closing();
    s.waits().interrupt();  // a card wait on the handle ends now, not at its next poll
    if (s.in_use()) return err_ok;
    return s.close() ? err_ok : err_port;
}

}  // namespace

result close_session(int32_t handle) {
    if (reserved(handle)) return err_ok;
    std::shared_ptr<session> s = take_out(handle);
    if (!s) return err_port;
    release_hold(s.get());  // before the mark, so that letting go closes nothing
    trace_port_closed(handle);
    return retire(*s);
}

namespace {

// At exit the handles still open are closed as ic_exit closes them, but
// without a trace event (the application's callback may be gone) and
// without this thread's holds: exit() may come from inside an export (a
// trace callback), whose thread-local holds are already destroyed. A port
// some routine still holds is left to the system.
void close_all_at_exit() {
    std::vector<int32_t> open;
    {
        table& t = sessions();
        std::lock_guard lock(t.lock);
        for (const entry& e : t.entries)
            if (e.s) open.push_back(e.handle);
    }
    for (int32_t h : open)
        if (std::shared_ptr<session> s = take_out(h)) retire(*s);
}

}  // namespace

int32_t parallel_handle(lpt_mode mode) { return mode == lpt_mode::byte ? byte_handle : nibble_handle; }

platform::serial_port* serial_line(int32_t handle) {
    session_ref s = find_session(handle);
    return s ? s->link().serial_line() : nullptr;
}

}  // namespace cardrw::link
