/*
 * Forks a child, wires its three standard descriptors, writes the whole input, then drains both
 * outputs in one poll loop and reaps the child. A set-up step that fails returns the result
 * untouched, so its status is still -1. Statuses 126 and 127 can also come from the child's side
 * of the fork, before the program itself has run.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace cardrw::test {

program_result run_program(const std::string& path, const std::vector<std::string>& args,
                           const program_options& options) {
    program_result result;
    // With a terminal, err[1] stays -1: the child opens the terminal by name, and the parent has
    // no write end to close.
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    std::string terminal;
    if (options.errors_on_terminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return result;
        terminal = ptsname(err[0]);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The group changes first: once setuid has given up root, setgid would be refused.
        if (options.uid >= 0 && (setgid(gid_t(options.uid)) != 0 || setuid(uid_t(options.uid)) != 0)) _exit(126);
        for (auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        for (auto& name : options.unset) unsetenv(name.c_str());
        int err_fd = err[1];
        if (!terminal.empty()) err_fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        // The copies dup2 makes at 0, 1 and 2 survive the exec, while the O_CLOEXEC originals
        // close. Otherwise the child would hold the write end of its own input and never see it
        // end.
        if (err_fd < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // The input is small (a pipe holds 64 KiB). A child that does not read it
    // leaves EPIPE here, not SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < options.input.size();) {
        const ssize_t n = ::write(in[1], options.input.data() + done, options.input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(in[1]);

    // Both outputs until each ends (a terminal ends with EIO once the child closed it).
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    bool exited = false;
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    while (open_fds > 0) {
        // A reaped child is not signalled, as its pid may be in use again. After the kill the loop
        // goes on, to collect what was already written.
        if (options.time_limit_ms > 0 && !exited && !result.timed_out &&
            std::chrono::steady_clock::now() - started > std::chrono::milliseconds(options.time_limit_ms)) {
            kill(pid, SIGKILL);
            result.timed_out = true;
        }
        // Under a time limit the wait is 20 ms, so an overrun by a silent child is noticed soon.
        // Once the child is gone, 0 only picks up what is left.
        const int ready = poll(fds, 2, exited ? 0 : options.time_limit_ms > 0 ? 20 : 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // A terminal's master does not see the end of its last user: stop
            // once the child is gone and nothing is left to read.
            if (exited) break;
            exited = waitpid(pid, &status, WNOHANG) == pid;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor, so the entry can stay and fds keeps matching
                // sinks by index.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            sinks[i]->append(chunk, size_t(n));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Both outputs can end before the loop has reaped the child; a second waitpid after a
    // successful one would fail.
    if (!exited && waitpid(pid, &status, 0) != pid) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace cardrw::test
