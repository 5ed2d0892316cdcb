/*
 * Spawns the simulator, takes the device path from its first output line, then trades one control
 * line for one answer line over the same two pipes. Bytes read beyond a line wait in pending_,
 * which start and control share, so no answer is lost between calls. stop resets the pid and both
 * descriptors, after which start can be used again. port_mapping is independent of the process and
 * only ties a library setting to a scope.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cardrw.h"

extern char** environ;

namespace cardrw::test {
namespace {

// The next line of the output on fd, without its newline; false when none
// came within timeout_ms or the output ended first. pending keeps what was
// read past the line.
bool read_line(int fd, std::string& pending, std::string& line, int timeout_ms) {
    for (;;) {
        // Kept bytes are searched before the descriptor is polled, since one read may bring
        // several lines. After "a\nb\n" the first call returns "a" and the second returns "b"
        // without reading.
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An unfinished last line is not returned; it stays in pending.
        if (n <= 0) return false;
        pending.append(buffer, size_t(n));
    }
}

}  // namespace

bool sim_process::start(const std::vector<std::string>& args) {
#ifdef CARDRW_SIM_EXE
    if (pid_ > 0) return false;
    int pipe_fds[2];
    int in_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    if (pipe2(in_fds, O_CLOEXEC) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 0 and 1 stay open in the child, while the O_CLOEXEC originals close there. The
    // parent closes its copies of the child's ends below, or read_line would never see the output
    // end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    const std::string exe = CARDRW_SIM_EXE;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(in_fds[0]);
    if (r != 0) {
        ::close(pipe_fds[0]);
        ::close(in_fds[1]);
        return false;
    }
    pid_ = pid;
    // The pipes stay open while it runs, so that later output cannot break it.
    out_ = pipe_fds[0];
    in_ = in_fds[1];
    pending_.clear();
    // When no path comes, pid_ and the pipes stay set: another start returns false until stop has
    // run.
    if (read_line(out_, pending_, path_, 10'000) && !path_.empty()) return true;
    path_.clear();
    return false;
#else
    (void)args;
    return false;
#endif
}

std::string sim_process::control(const std::string& line) {
    if (in_ < 0 || out_ < 0) return {};
    signal(SIGPIPE, SIG_IGN);  // a program that has ended gives EPIPE here instead
    const std::string text = line + "\n";
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(in_, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        sent += size_t(n);
    }
    std::string answer;
    // An empty answer line and a missing answer both give an empty string.
    return read_line(out_, pending_, answer, 10'000) ? answer : std::string();
}

int sim_process::stop() {
    path_.clear();
    // The descriptors are closed even when no child is running, and setting them to -1 makes a
    // repeated stop harmless, as when the destructor follows an explicit call.
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child that SIGTERM itself ends gives -1; a status comes back only if it exits on its own.
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

port_mapping::port_mapping(int16_t port, const std::string& path)
    : port_(port), ok_(cardrw_set_port_path(port, path.c_str()) == 0) {}

// Runs whether or not ok_ was set.
port_mapping::~port_mapping() { cardrw_set_port_path(port_, nullptr); }

}  // namespace cardrw::test
