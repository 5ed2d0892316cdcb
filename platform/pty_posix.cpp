// Only the kernel's termios2 is used here (it reads any bit rate); the C
// library's <termios.h> would clash with it.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_ioctl.h"
#include "platform/posix_time.h"
#include "platform/pty.h"

namespace cardrw::platform::pty {

bool supported() { return true; }

// The slave can be opened only after grantpt and unlockpt, hence the order. Both descriptors in t
// are overwritten, so t must not hold an open terminal. Each failure after the first step goes
// through close, which leaves both at -1.
bool open(terminal& t) {
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0) return false;
    if (grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
        close(t);
        return false;
    }
    char name[128];
    if (ptsname_r(t.master, name, sizeof name) != 0) {
        close(t);
        return false;
    }
    t.slave_path = name;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0) {
        close(t);
        return false;
    }
    // Raw from the start: with echo on, the reader's replies would come back
    // to it as input.
    termios2 tio{};
    if (ioctl(t.slave, TCGETS2, &tio) == 0) {
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        tio.c_cflag = (tio.c_cflag & ~tcflag_t(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
        // These settings belong to the terminal, not to this descriptor: a host that opens
        // slave_path later starts with them.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ioctl(t.slave, TCSETS2, &tio);
    }
    int flags = fcntl(t.master, F_GETFL);
    // A full line then makes write fail with EAGAIN instead of blocking inside the kernel.
    fcntl(t.master, F_SETFL, flags | O_NONBLOCK);
    return true;
}

// Descriptors at -1 are skipped, so a half-opened terminal or a second call is fine. slave_path
// keeps its text.
void close(terminal& t) {
    if (t.slave >= 0) ::close(t.slave);
    if (t.master >= 0) ::close(t.master);
    t.slave = t.master = -1;
}

int read(terminal& t, uint8_t* buffer, size_t n, int timeout_ms) {
    pollfd p{t.master, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // A signal ends the wait early and looks like a time-out, so 0 can come back before timeout_ms
    // has passed.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    ssize_t got = ::read(t.master, buffer, n);
    // Linux reports EIO on the master while no slave is open; that counts as no data, not as a
    // failure.
    if (got < 0) return (errno == EAGAIN || errno == EINTR || errno == EIO) ? 0 : -1;
    return int(got);
}

// Continues after partial writes: if 6 of 10 bytes are taken, the next call offers the last 4 from
// data + 6. A false result can therefore follow bytes that did go out.
bool write(terminal& t, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(t.master, data + done, n - done);
        if (r > 0) {
            done += size_t(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{t.master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

bool host_rate(terminal& t, uint32_t& rate) {
    // On the master side the kernel reports the slave's settings.
    termios2 tio{};
    if (ioctl(t.master, TCGETS2, &tio) != 0) return false;
    rate = tio.c_ospeed;
    return true;
}

uint64_t now_ms() { return posix::monotonic_ms(); }
uint64_t now_us() { return posix::monotonic_us(); }

void sleep_ms(uint32_t ms) { posix::sleep_for_ms(ms); }
void sleep_us(uint64_t us) { posix::sleep_for_us(us); }

}  // namespace cardrw::platform::pty
