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
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_time.h"
#include "platform/posix_tty.h"

namespace cardrw::platform {

namespace {

using posix::monotonic_ms;
using posix::sleep_for_ms;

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
    posix_port(int fd, bool exclusive_set) : fd_(fd), exclusive_set_(exclusive_set) {}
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
    // bounded by the write time-out plus the time the queued bytes need.
    bool wait_tx_empty() override {
        uint64_t start = monotonic_ms();
        int pending = 0;
        if (!posix::tty_output_pending(fd_, pending)) return false;
        const uint64_t bound = timeouts_.write_total_constant_ms + byte_time_ms(pending + 1) + 10;
        // The driver's queue first, then, where the driver tells, the
        // transmitter itself (the queue count leaves out the UART's FIFO).
        bool empty = false;
        while (pending > 0 || (posix::tty_transmitter_empty(fd_, empty) && !empty)) {
            const uint64_t elapsed = monotonic_ms() - start;
            if (elapsed >= bound) return false;
            sleep_for_ms(std::clamp<uint64_t>(byte_time_ms(pending > 0 ? pending : 1), 1, bound - elapsed));
            if (!posix::tty_output_pending(fd_, pending)) return false;
        }
        return true;
    }

    bool purge() override { return posix::tty_purge(fd_); }

    bool read(uint8_t* buffer, uint32_t n, uint32_t& got) override {
        got = 0;
        if (n == 0) return true;
        const timeouts t = timeouts_;
        const uint64_t start = monotonic_ms();
        const uint64_t total = uint64_t(t.read_total_multiplier_ms) * n + t.read_total_constant_ms;
        uint64_t last_byte = start;
        while (got < n) {
            uint64_t now = monotonic_ms();
            uint64_t wait = UINT64_MAX;
            if (total) wait = start + total > now ? start + total - now : 0;
            if (got > 0 && t.read_interval_ms) {
                uint64_t until = last_byte + t.read_interval_ms;
                wait = std::min<uint64_t>(wait, until > now ? until - now : 0);
            }
            if (wait == 0) break;
            int ev = wait_fd(fd_, POLLIN, wait == UINT64_MAX ? 1u << 30 : wait);
            if (ev < 0 || (ev & (POLLERR | POLLNVAL))) return false;
            if (ev == 0) {
                if (wait == UINT64_MAX) continue;
                break;
            }
            ssize_t r = ::read(fd_, buffer + got, n - got);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A hung-up line reads as end of file: that is a failed read.
            if (r <= 0) return false;
            got += uint32_t(r);
            last_byte = monotonic_ms();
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
            if (r < 0 && errno != EAGAIN) return false;
            uint64_t elapsed = monotonic_ms() - start;
            if (total && elapsed >= total) break;  // time-out: fewer bytes written
            int ev = wait_fd(fd_, POLLOUT, total ? total - elapsed : 1u << 30);
            if (ev < 0 || (ev & (POLLERR | POLLNVAL))) return false;
        }
        return true;
    }

    bool close() override {
        // The exclusive flag belongs to the device and outlives this
        // descriptor: clear it so the next open (ours or another program's)
        // is not refused.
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
    uint64_t byte_time_ms(int bytes) const { return (line_time_us(uint64_t(bytes), rate_) + 999) / 1000; }

    int fd_;
    bool exclusive_set_;
    uint32_t rate_ = 9600;
    timeouts timeouts_{};
};

class posix_backend final : public backend {
public:
    std::unique_ptr<serial_port> open_serial(const char* name, open_status& status) override {
        note_open_failure(open_reason::none);
        int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            status = (e == EACCES || e == EPERM || e == EBUSY) ? open_status::access_denied : open_status::failed;
            note_open_failure(e == EACCES || e == EPERM                  ? open_reason::denied
                              : e == EBUSY                               ? open_reason::busy
                              : e == ENOENT || e == ENODEV || e == ENXIO ? open_reason::missing
                                                                         : open_reason::other,
                              std::strerror(e));
            return nullptr;
        }
        // TIOCEXCL does not stop a privileged process, a lock does; take the
        // lock first so that a refused open never touches the owner's flag.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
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
                flock(fd, LOCK_UN);
                ::close(fd);
                status = open_status::access_denied;
                note_open_failure(open_reason::busy, std::strerror(EBUSY));
                return nullptr;
            }
            exclusive = posix::tty_set_exclusive(fd, true);
        }
        status = open_status::ok;
        return std::make_unique<posix_port>(fd, exclusive);
    }

    uint32_t tick_ms() override { return uint32_t(monotonic_ms()); }
    void sleep_ms(uint32_t ms) override { sleep_for_ms(ms); }
};

}  // namespace

backend& native() {
    static posix_backend instance;
    return instance;
}

const char* default_port_name(int index) {
    static const auto names = [] {
        std::array<std::array<char, 16>, 20> n{};
        for (int i = 0; i < 20; ++i) std::snprintf(n[i].data(), n[i].size(), "/dev/ttyS%d", i);
        return n;
    }();
    return names[index >= 0 && index < 20 ? index : 0].data();
}

}  // namespace cardrw::platform
