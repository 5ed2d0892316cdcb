// Catching Ctrl-C and SIGTERM for a program that must end a blocking wait
// cleanly (cancel it, close the reader) before it ends by that signal.
#pragma once

#include <functional>
#include <memory>

namespace cardrw::platform {

// While it lives, the interrupt signals (SIGINT, SIGTERM; on Windows the
// console's Ctrl-C, Ctrl-Break and close) do not end the process: at the
// first, on_interrupt is called from a thread of the watch's own, and again
// every 100 ms until stop(), so that a wait started just after the first
// call is ended too. A second signal after the first ends the process at
// once, as without the watch. A signal that was ignored when the watch
// started stays ignored.
class interrupt_watch {
public:
    explicit interrupt_watch(std::function<void()> on_interrupt);
    ~interrupt_watch();
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    // Stops watching and puts the signals' previous actions back: the signal
    // that came (SIGINT or SIGTERM), or 0.
    int stop();

    // Ends the process by signal under its default action, as an uncaught
    // one would have (Windows: the exit status of a console Ctrl-C).
    [[noreturn]] static void end_by(int signal);

    struct state;  // each platform's own

private:
    std::unique_ptr<state> state_;
};

}  // namespace cardrw::platform
