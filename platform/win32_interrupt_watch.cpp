// The interrupt watch on Windows: the console runs its control handler on a
// thread of its own, where any library call is allowed; a thread of the
// watch repeats the call until stop().
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/interrupt_watch.h"

namespace cardrw::platform {

struct interrupt_watch::state {
    std::function<void()> on_interrupt;
    std::mutex lock;
    std::condition_variable changed;
    int received = 0;
    bool stopping = false;
    bool stopped = false;
    bool installed = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (stopping) return;
            if (received) {
                held.unlock();
                on_interrupt();
                held.lock();
                changed.wait_for(held, std::chrono::milliseconds(100));
            } else {
                changed.wait(held);
            }
        }
    }
};

namespace {

// One watch at a time; the lock keeps a handler that is running from a
// watch that stops.
std::mutex current_lock;
interrupt_watch::state* current = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    std::lock_guard<std::mutex> watch(current_lock);
    interrupt_watch::state* s = current;
    if (!s) return FALSE;
    std::lock_guard<std::mutex> held(s->lock);
    if (s->received) return FALSE;  // a second one: the default action
    s->received = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    s->changed.notify_all();
    return TRUE;
}

}  // namespace

interrupt_watch::interrupt_watch(std::function<void()> on_interrupt) : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.on_interrupt = std::move(on_interrupt);
    {
        std::lock_guard<std::mutex> watch(current_lock);
        current = &s;
    }
    s.thread = std::thread([&s] { s.run(); });
    s.installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

interrupt_watch::~interrupt_watch() { stop(); }

int interrupt_watch::stop() {
    state& s = *state_;
    if (s.stopped) return s.received;
    s.stopped = true;
    if (s.installed) SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        std::lock_guard<std::mutex> watch(current_lock);
        current = nullptr;
    }
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.stopping = true;
        s.changed.notify_all();
    }
    s.thread.join();
    std::lock_guard<std::mutex> held(s.lock);
    return s.received;
}

void interrupt_watch::end_by(int) {
    ExitProcess(STATUS_CONTROL_C_EXIT);  // what an uncaught Ctrl-C leaves
}

}  // namespace cardrw::platform
