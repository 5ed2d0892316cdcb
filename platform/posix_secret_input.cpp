/*
 * Reads a secret either as one line from standard input or as the whole of a small file. On a
 * terminal the line is read with echo off, and the settings saved beforehand are shared with a
 * signal handler through file-level variables, so one such read can run at a time. Piped input
 * skips the prompt and the terminal handling. A file is read only after checks on its opened
 * descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/secret_input.h"

namespace cardrw::platform {

namespace {

// The terminal's settings while its echo is off, for the signal handler.
struct termios saved_settings;
volatile sig_atomic_t echo_off = 0;
int terminal_fd = -1;

// Puts the echo back, then raises the signal again under its default action, so the process still
// ends or stops as the sender meant.
void restore_and_reraise(int signal_number) {
    if (echo_off) tcsetattr(terminal_fd, TCSAFLUSH, &saved_settings);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

constexpr int restored_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

}  // namespace

bool read_secret_line(const char* prompt, std::string& line) {
    line.clear();
    const int fd = STDIN_FILENO;
    const bool terminal = isatty(fd) != 0;
    void (*previous[std::size(restored_signals)])(int) = {};
    if (terminal) {
        if (tcgetattr(fd, &saved_settings) == 0) {
            struct termios quiet = saved_settings;
            quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
            // Canonical mode lets the terminal handle erase keys before read sees the line.
            quiet.c_lflag |= ICANON;
            terminal_fd = fd;
            for (size_t i = 0; i < std::size(restored_signals); ++i)
                previous[i] = std::signal(restored_signals[i], restore_and_reraise);
            if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0) echo_off = 1;
        }
        // The prompt goes where the typing happens, not into standard output.
        if (::write(fd, prompt, std::strlen(prompt)) < 0) {
        }
    }
    bool got_line = false;
    for (char c;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input also ends a line: "ab" without a newline is returned as a line, and only
        // input with no bytes at all gives false.
        if (n <= 0) break;
        got_line = true;
        if (c == '\n') break;
        line += c;
    }
    if (terminal) {
        if (echo_off) {
            tcsetattr(fd, TCSAFLUSH, &saved_settings);
            echo_off = 0;
            for (size_t i = 0; i < std::size(restored_signals); ++i) std::signal(restored_signals[i], previous[i]);
        }
        if (::write(fd, "\n", 1) < 0) {
        }
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return got_line;
}

bool read_private_file(const std::string& path, std::string& text, std::string& error) {
    // O_NOFOLLOW refuses a symbolic link as the last path component; O_NONBLOCK keeps a FIFO from
    // blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ok = false;
    } else if (st.st_uid != geteuid()) {
        error = "it belongs to another user";
        ok = false;
    } else if (st.st_mode & 077) {
        // Any group or other bit refuses the file: 0644 & 077 leaves 044, while 0600 leaves 0.
        char mode[64];
        std::snprintf(mode, sizeof mode, "its mode %04o lets others in (chmod 600 it)", unsigned(st.st_mode & 07777));
        error = mode;
        ok = false;
    }
    text.clear();
    char chunk[512];
    for (ssize_t n; ok && (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ok = false;
            break;
        }
        text.append(chunk, size_t(n));
        // Checked after each chunk, so exactly 4096 bytes pass and text never grows beyond 4608.
        if (text.size() > 4096) {
            error = "it is far longer than any code";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace cardrw::platform
