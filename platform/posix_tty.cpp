#include "platform/posix_tty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include <cstring>

#include "platform/posix_ioctl.h"

namespace cardrw::platform::posix {

namespace {

struct rate_code {
    tcflag_t code;
    uint32_t rate;
};
constexpr rate_code standard_rates[] = {
    {B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
};

// The numeric c_ospeed wins whenever it is filled in; the table serves only a standard code whose
// speed field is 0. So BOTHER with 28800 gives 28800, and B9600 with c_ospeed 0 gives 9600. An
// unlisted code gives 0, meaning unknown.
uint32_t rate_of(const termios2& t) {
    if ((t.c_cflag & CBAUD) == BOTHER || t.c_ospeed != 0) return t.c_ospeed;
    for (auto r : standard_rates)
        if ((t.c_cflag & CBAUD) == r.code) return r.rate;
    return 0;
}

}  // namespace

bool tty_get_line(int fd, line_settings& s) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    s.rate = rate_of(t);
    switch (t.c_cflag & CSIZE) {
        case CS5: s.data_bits = 5; break;
        case CS6: s.data_bits = 6; break;
        case CS7: s.data_bits = 7; break;
        default: s.data_bits = 8; break;
    }
    // PARODD has no meaning while PARENB is clear, so PARENB is tested first.
    s.parity = !(t.c_cflag & PARENB) ? parity::none : (t.c_cflag & PARODD) ? parity::odd : parity::even;
    s.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s.binary = !(t.c_lflag & ICANON) && !(t.c_oflag & OPOST);
    s.xon_xoff_out = (t.c_iflag & IXON) != 0;
    s.xon_xoff_in = (t.c_iflag & IXOFF) != 0;
    return true;
}

bool tty_save_state(int fd, std::vector<uint8_t>& state) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(&t);
    state.assign(p, p + sizeof t);
    return true;
}

bool tty_restore_state(int fd, const std::vector<uint8_t>& state) {
    termios2 t{};
    if (state.size() != sizeof t) return false;
    std::memcpy(&t, state.data(), sizeof t);
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool tty_set_line(int fd, const line_settings& s) {
    // A rate of 0 would hang the line up rather than set a rate. Mark and
    // space parity and 1.5 stop bits (Windows settings, never read here)
    // are not set as something else.
    if (s.rate == 0) return false;
    if (s.parity == parity::mark || s.parity == parity::space || s.stop_bits == one_and_a_half_stop_bits)
        return false;
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // Each of these would alter or swallow binary data: ICRNL turns 0x0D into 0x0A, ISTRIP drops
    // the top bit, and IXON takes 0x11 and 0x13 out of the stream.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    if (s.xon_xoff_out) t.c_iflag |= IXON;
    if (s.xon_xoff_in) t.c_iflag |= IXOFF;
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // The rate fields hold codes, not single flags: an old B9600 left in place would mix with the
    // BOTHER set below. The shifted mask clears the input rate's code.
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (s.parity != parity::none) t.c_cflag |= PARENB | (s.parity == parity::odd ? PARODD : 0);
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    // BOTHER in both fields makes the kernel take the rates from c_ispeed and c_ospeed. CLOCAL
    // ignores the modem control lines.
    t.c_cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = s.rate;
    t.c_ospeed = s.rate;
    // Reads are timed with poll, so the driver returns whatever it has.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool tty_get_rate(int fd, uint32_t& rate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    rate = rate_of(t);
    return true;
}

bool tty_set_exclusive(int fd, bool on) { return ioctl(fd, on ? TIOCEXCL : TIOCNXCL) == 0; }

bool tty_is_exclusive(int fd) {
    int on = 0;
    return ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

bool tty_purge(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH) == 0; }

bool tty_discard_output(int fd) { return ioctl(fd, TCFLSH, TCOFLUSH) == 0; }

bool tty_transmitter_empty(int fd, bool& empty) {
    unsigned int lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return false;
    empty = (lsr & TIOCSER_TEMT) != 0;
    return true;
}

bool tty_output_pending(int fd, int& count) { return ioctl(fd, TIOCOUTQ, &count) == 0; }


// previous is filled before the change is tried, so use it only when the result is true.
bool tty_request_low_latency(int fd, int& previous) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY)) return false;
    previous = s.flags;
    s.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &s) == 0;
}

bool tty_restore_serial_flags(int fd, int flags) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return false;
    // With nothing to undo, this succeeds without asking the driver for a change it might refuse.
    if (s.flags == flags) return true;
    s.flags = flags;
    return ioctl(fd, TIOCSSERIAL, &s) == 0;
}

}  // namespace cardrw::platform::posix
