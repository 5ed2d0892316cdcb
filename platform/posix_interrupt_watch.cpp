// The interrupt watch on POSIX: a handler that writes the signal's number
// into a pipe (all it may do inside a signal handler), and a thread that
// reads it and calls back, where any library call is allowed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/interrupt_watch.h"

namespace cardrw::platform {
namespace {

constexpr int watched[] = {SIGINT, SIGTERM};
int pipe_write_end = -1;  // the handler's; one watch at a time

extern "C" void on_watched_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t written = ::write(pipe_write_end, &byte, 1);
    errno = saved;
}

}  // namespace

struct interrupt_watch::state {
    std::function<void()> on_interrupt;
    int fds[2] = {-1, -1};
    struct sigaction previous[std::size(watched)] = {};
    bool installed[std::size(watched)] = {};
    int received = 0;  // written by the thread, read after its join
    std::thread thread;
    bool stopped = false;

    void run() {
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // Once interrupted, the call is repeated until stop(): a wait
            // that began just after a cancel is not ended by it.
            const int ready = ::poll(&p, 1, received ? 100 : -1);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0) {
                unsigned char byte = 0;
                if (::read(fds[0], &byte, 1) != 1) return;
                if (byte == 0) return;  // stop()
                if (!received) received = byte;
            }
            if (received) on_interrupt();
        }
    }
};

interrupt_watch::interrupt_watch(std::function<void()> on_interrupt) : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.on_interrupt = std::move(on_interrupt);
    if (::pipe(s.fds) != 0) {
        s.stopped = true;  // no watch: the signals keep their actions
        return;
    }
    for (int fd : s.fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pipe_write_end = s.fds[1];
    s.thread = std::thread([&s] { s.run(); });
    for (size_t i = 0; i < std::size(watched); ++i) {
        struct sigaction current = {};
        if (::sigaction(watched[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_watched_signal;
        sigemptyset(&action.sa_mask);
        // The first signal is caught; a second one has the default action
        // again and ends a cleanup that hangs.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        s.installed[i] = ::sigaction(watched[i], &action, &s.previous[i]) == 0;
    }
}

interrupt_watch::~interrupt_watch() { stop(); }

int interrupt_watch::stop() {
    state& s = *state_;
    if (s.stopped) return s.received;
    s.stopped = true;
    // The handlers go first, so that none writes into a closed pipe.
    for (size_t i = 0; i < std::size(watched); ++i)
        if (s.installed[i]) ::sigaction(watched[i], &s.previous[i], nullptr);
    const unsigned char stop_byte = 0;
    while (::write(s.fds[1], &stop_byte, 1) < 0 && errno == EINTR) {
    }
    s.thread.join();
    // A signal that came after the thread's last read is in the pipe still.
    ::fcntl(s.fds[0], F_SETFL, O_NONBLOCK);
    unsigned char byte = 0;
    while (!s.received && ::read(s.fds[0], &byte, 1) == 1)
        if (byte) s.received = byte;
    pipe_write_end = -1;
    ::close(s.fds[0]);
    ::close(s.fds[1]);
    return s.received;
}

void interrupt_watch::end_by(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // where the signal could not end it
}

}  // namespace cardrw::platform
