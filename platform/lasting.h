// Process-wide state that lives until the process ends. Exit handlers run
// while other threads may still be inside the library's exports (a server
// stopped by a signal, exit() called from any thread), so nothing such a
// thread can reach is ever destroyed: it is made once, on first use, and
// never freed. Leak checkers count it as reachable through the pointer.
#pragma once

namespace cardrw::platform {

template <class T>
T& lasting() {
    static T* const object = new T();
    return *object;
}

// Runs fn when the process ends normally (exit() or a return from main),
// where the system allows it while other threads still run; elsewhere not at
// all, and the system's own clean-up of the process stands.
void at_process_exit(void (*fn)());

}  // namespace cardrw::platform
