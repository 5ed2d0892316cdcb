// The native backend on POSIX systems: termios serial ports, a monotonic
// millisecond clock and sleeps. Every wait blocks in poll or nanosleep.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lasting.h"
#include "platform/platform.h"
#include "platform/posix_time.h"
#include "platform/posix_tty.h"

namespace cardrw::platform {

namespace {

// Records the system's reason for a failed call: what failed and errno's text.
void note_errno(const char* what, int error) {
    set_last_error(std::string(what) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")");
}

using posix::monotonic_ms;
using posix::monotonic_us;
using posix::sleep_for_ms;
using posix::sleep_for_us;

// Waits up to ms for fd to become ready for events; -1 on error, 0 on
// time-out, else the revents.
int wait_fd(int fd, short events, uint64_t ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, int(std::min<uint64_t>(ms, 1u << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        return r == 0 ? 0 : p.revents;
    }
}

class posix_port final : public serial_port {
public:
    // serial_flags: the driver's flags to put back on closing, when opening
    // changed them (low_latency_set).
    posix_port(int fd, bool exclusive_set, bool low_latency_set, int serial_flags)
        : fd_(fd), exclusive_set_(exclusive_set), low_latency_set_(low_latency_set), serial_flags_(serial_flags) {}
    ~posix_port() override {
        if (fd_ >= 0) close();
    }

    // Linux sizes its tty buffers itself.
    bool set_buffer_sizes(uint32_t, uint32_t) override { return true; }

    bool get_timeouts(timeouts& t) override {
        t = timeouts_;
        return true;
    }
    bool set_timeouts(const timeouts& t) override {
        timeouts_ = t;
        return true;
    }

    bool get_line(line_settings& s) override { return posix::tty_get_line(fd_, s); }
    bool set_line(const line_settings& s) override {
        if (!posix::tty_set_line(fd_, s)) return false;
        rate_ = s.rate ? s.rate : 9600;
        return true;
    }

    // poll tells when output is done; there is no event mask to set.
    bool set_tx_empty_mask() override { return true; }

    // tcdrain can block for ever behind stuck flow control; this wait is
    // bounded by the write time-out plus the time the queued bytes need. The
    // driver's queue first, then, where the driver tells, the transmitter
    // itself (the queue count leaves out the UART's FIFO). Each sleep lasts
    // the line time of what is still to go, so a frame costs a query or two,
    // not one per byte.
    bool wait_tx_empty() override {
        const uint64_t start = monotonic_us();
        int pending = 0;
        if (!posix::tty_output_pending(fd_, pending)) return false;
        const uint64_t bound =
            uint64_t(timeouts_.write_total_constant_ms) * 1000 + line_time_us(uint64_t(pending) + 1, rate_) + 10'000;
        for (;;) {
            uint64_t need = 0;
            if (pending > 0) {
                need = line_time_us(uint64_t(pending), rate_);
            } else {
                // A pty and many USB adapters answer the line-status query
                // with an error; it is not asked again on this port.
                bool empty = true;
                if (!lsr_works_ || !posix::tty_transmitter_empty(fd_, empty)) {
                    lsr_works_ = false;
                    return true;
                }
                if (empty) return true;
                need = line_time_us(1, rate_);
            }
            const uint64_t elapsed = monotonic_us() - start;
            if (elapsed >= bound) return false;
            sleep_for_us(std::min(need, bound - elapsed));
            if (!posix::tty_output_pending(fd_, pending)) return false;
        }
    }

    // The read-ahead holds bytes the driver had received: they go too.
    bool purge() override {
        ahead_begin_ = ahead_end_ = 0;
        return posix::tty_purge(fd_);
    }

    // Bytes come from the read-ahead, which one read refills with whatever
    // the driver holds; poll waits only when there is nothing.
    bool read(uint8_t* buffer, uint32_t n, uint32_t& got) override {
        got = 0;
        if (n == 0) return true;
        const timeouts t = timeouts_;
        const uint64_t start = monotonic_ms();
        const uint64_t total = uint64_t(t.read_total_multiplier_ms) * n + t.read_total_constant_ms;
        uint64_t last_byte = start;
        while (got < n) {
            if (ahead_begin_ < ahead_end_) {
                const uint32_t take = std::min<uint32_t>(n - got, ahead_end_ - ahead_begin_);
                std::memcpy(buffer + got, ahead_.data() + ahead_begin_, take);
                ahead_begin_ += take;
                got += take;
                last_byte = monotonic_ms();
                continue;
            }
            const int filled = fill();
            if (filled < 0) return false;
            if (filled > 0) continue;
            uint64_t now = monotonic_ms();
            uint64_t wait = UINT64_MAX;
            if (total) wait = start + total > now ? start + total - now : 0;
            if (got > 0 && t.read_interval_ms) {
                uint64_t until = last_byte + t.read_interval_ms;
                wait = std::min<uint64_t>(wait, until > now ? until - now : 0);
            }
            if (wait == 0) break;
            int ev = wait_fd(fd_, POLLIN, wait == UINT64_MAX ? 1u << 30 : wait);
            if (ev < 0 || (ev & (POLLERR | POLLNVAL))) {
                if (ev < 0)
                    note_errno("poll", errno);
                else
                    set_last_error("poll: the device reported an error");
                return false;
            }
            if (ev == 0) {
                if (wait == UINT64_MAX) continue;
                break;
            }
            // Readable yet empty: a hung-up line reads as end of file, and
            // that is a failed read.
            const int more = fill();
            if (more == 0) set_last_error("read: end of file (the line hung up)");
            if (more <= 0) return false;
        }
        return true;
    }

    bool write(const uint8_t* data, uint32_t n, uint32_t& put) override {
        put = 0;
        const uint64_t start = monotonic_ms();
        const uint64_t total = uint64_t(timeouts_.write_total_multiplier_ms) * n + timeouts_.write_total_constant_ms;
        while (put < n) {
            ssize_t r = ::write(fd_, data + put, n - put);
            if (r > 0) {
                put += uint32_t(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN) {
                note_errno("write", errno);
                return false;
            }
            uint64_t elapsed = monotonic_ms() - start;
            if (total && elapsed >= total) break;  // time-out: fewer bytes written
            int ev = wait_fd(fd_, POLLOUT, total ? total - elapsed : 1u << 30);
            if (ev < 0 || (ev & (POLLERR | POLLNVAL))) return false;
        }
        return true;
    }

    // The termios settings whole, and the time-outs (which are this
    // object's own).
    bool keep_settings() override {
        kept_timeouts_ = timeouts_;
        return kept_ = posix::tty_save_state(fd_, kept_state_);
    }
    bool restore_settings() override {
        if (!kept_) return false;
        timeouts_ = kept_timeouts_;
        if (!posix::tty_restore_state(fd_, kept_state_)) return false;
        uint32_t rate = 0;
        if (posix::tty_get_rate(fd_, rate) && rate) rate_ = rate;
        return true;
    }

    bool close() override {
        // The serial flags and the exclusive flag belong to the device and
        // outlive this descriptor: put them back so that the next open (ours
        // or another program's) finds the device as it was.
        if (low_latency_set_) posix::tty_restore_serial_flags(fd_, serial_flags_);
        if (exclusive_set_) posix::tty_set_exclusive(fd_, false);
        // Closing a real UART waits for unsent output, behind stuck flow
        // control for up to half a minute: drop it instead.
        posix::tty_discard_output(fd_);
        flock(fd_, LOCK_UN);
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    // One read of whatever the driver holds into the empty read-ahead: the
    // count, 0 when nothing is there, -1 when the read failed. With VMIN and
    // VTIME 0 an empty line reads as 0 bytes, as does a hung-up one; poll
    // tells them apart.
    int fill() {
        for (;;) {
            ssize_t r = ::read(fd_, ahead_.data(), ahead_.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) return 0;
            if (r < 0) {
                note_errno("read", errno);
                return -1;
            }
            ahead_begin_ = 0;
            ahead_end_ = uint32_t(r);
            return int(r);
        }
    }

    int fd_;
    bool exclusive_set_;
    bool low_latency_set_;
    int serial_flags_;
    bool lsr_works_ = true;
    uint32_t rate_ = 9600;
    timeouts timeouts_{};
    bool kept_ = false;
    std::vector<uint8_t> kept_state_;
    timeouts kept_timeouts_{};
    std::array<uint8_t, 4096> ahead_{};
    uint32_t ahead_begin_ = 0, ahead_end_ = 0;
};

class posix_backend final : public backend {
public:
    std::unique_ptr<serial_port> open_serial(const char* name, open_status& status) override {
        note_open_failure(open_reason::none);
        int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            note_errno("open", e);
            status = (e == EACCES || e == EPERM || e == EBUSY) ? open_status::access_denied : open_status::failed;
            note_open_failure(e == EACCES || e == EPERM                  ? open_reason::denied
                              : e == EBUSY                               ? open_reason::busy
                              : e == ENOENT || e == ENODEV || e == ENXIO ? open_reason::missing
                                                                         : open_reason::other,
                              std::strerror(e));
            return nullptr;
        }
        // Only a terminal takes a line's settings: a regular file, /dev/null
        // or a pipe is refused here with the system's word for it.
        if (!isatty(fd)) {
            const int e = errno;
            note_errno("open", e);
            ::close(fd);
            status = open_status::failed;
            note_open_failure(open_reason::other,
                              std::string("not a terminal/serial device (") + std::strerror(e) + ")");
            return nullptr;
        }
        // TIOCEXCL does not stop a privileged process, a lock does; take the
        // lock first so that a refused open never touches the owner's flag.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            note_errno("lock", e);
            status = e == EWOULDBLOCK ? open_status::access_denied : open_status::failed;
            note_open_failure(e == EWOULDBLOCK ? open_reason::busy : open_reason::other, std::strerror(e));
            ::close(fd);
            return nullptr;
        }
        bool exclusive = false;
        if (isatty(fd)) {
            // A program that holds the port with only the exclusive flag does
            // not stop a privileged open: honour its flag ourselves.
            if (posix::tty_is_exclusive(fd)) {
                set_last_error("open: another program holds the port exclusively (TIOCEXCL)");
                flock(fd, LOCK_UN);
                ::close(fd);
                status = open_status::access_denied;
                note_open_failure(open_reason::busy, std::strerror(EBUSY));
                return nullptr;
            }
            exclusive = posix::tty_set_exclusive(fd, true);
        }
        // USB-serial adapters hold received bytes until a latency timer runs
        // out (16 ms by default): low-latency mode passes them on at once. A
        // driver that refuses (a pty, some built-in UARTs) is left as it is.
        int serial_flags = 0;
        const bool low_latency = posix::tty_request_low_latency(fd, serial_flags);
        status = open_status::ok;
        return std::make_unique<posix_port>(fd, exclusive, low_latency, serial_flags);
    }

    uint32_t tick_ms() override { return uint32_t(monotonic_ms()); }
    void sleep_ms(uint32_t ms) override { sleep_for_ms(ms); }
};

}  // namespace

backend& native() { return lasting<posix_backend>(); }

void at_process_exit(void (*fn)()) { std::atexit(fn); }

const char* default_port_name(int index) {
    static const auto names = [] {
        std::array<std::array<char, 16>, 20> n{};
        for (unsigned i = 0; i < 20; ++i) std::snprintf(n[i].data(), n[i].size(), "/dev/ttyS%u", i % 20);
        return n;
    }();
    return names[index >= 0 && index < 20 ? index : 0].data();
}

}  // namespace cardrw::platform
