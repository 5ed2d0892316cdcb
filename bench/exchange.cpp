// The library's own cost per exchange: a 144-byte reader-memory read against
// the in-process virtual reader and against an instant responder on a pty,
// next to the same exchange made by a plain program on the same pty (one
// write, then reads of whatever has come until the reply is complete).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bench/bench.h"
#include "cardrw.h"
#include "platform/virtual_serial.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"

namespace cardrw::bench {

namespace {

constexpr int16_t piece = 144;
constexpr size_t reply_size = piece + 5;
constexpr int exchanges = 400;  // per run

// Seconds per exchange over one run of srd_eeprom calls; negative on failure.
double library_run(int32_t h, int count) {
    uint8_t buffer[piece];
    const double start = now_s();
    for (int i = 0; i < count; ++i)
        if (srd_eeprom(h, 0, piece, buffer) != 0) return -1;
    return (now_s() - start) / count;
}

// The same exchange by a plain program: one write, reads of what has come.
double plain_run(int fd, const std::vector<uint8_t>& frame, int count) {
    uint8_t reply[512];
    const double start = now_s();
    for (int i = 0; i < count; ++i) {
        if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return -1;
        size_t got = 0;
        while (got < reply_size) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return -1;
            const ssize_t r = read(fd, reply + got, sizeof reply - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;
            got += size_t(r);
        }
    }
    return (now_s() - start) / count;
}

int open_plain(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

}  // namespace

bool exchange_section(const options& o) {
    print_header("cost per exchange: a 144-byte reader-memory read (srd_eeprom), instant responders");
    samples in_process, library, plain;
    {
        platform::scoped_virtual_backend backend;
        sim::reader reader;
        sim::virtual_link link(reader);
        backend->attach(platform::default_port_name(0), &link);
        const int32_t h = ic_init(0, 9600);
        for (int run = 0; run < o.runs && h > 0; ++run) {
            const double t = library_run(h, exchanges * 10);
            if (t < 0) break;
            in_process.add(t);
        }
        if (h > 0) ic_exit(h);
    }
    std::vector<uint8_t> frame;
    {
        served_reader served;
        const int32_t h = served.open();
        if (!h) return false;
        for (int run = 0; run < o.runs; ++run) {
            const double t = library_run(h, exchanges);
            if (t < 0) break;
            library.add(t);
        }
        {
            std::lock_guard guard(served.server.lock());
            if (!served.reader.frames.empty()) frame = served.reader.frames.back();
        }
        served.close();
        const int fd = frame.empty() ? -1 : open_plain(served.server.path());
        for (int run = 0; run < o.runs && fd >= 0; ++run) {
            const double t = plain_run(fd, frame, exchanges);
            if (t < 0) break;
            plain.add(t);
        }
        if (fd >= 0) close(fd);
    }
    if (in_process.values.size() != size_t(o.runs) || library.values.size() != size_t(o.runs) ||
        plain.values.size() != size_t(o.runs)) {
        note("cannot run: an exchange failed");
        return false;
    }
    const double plain_cost = plain.median();
    report("plain program on the pty (one write, bulk reads)", plain, plain_cost, "us", 1e6);
    bool ok = report("library, instant responder on a pty", library, 2 * plain_cost, "us", 1e6, goal::at_most, 1.0);
    report("library, in-process virtual reader", in_process, plain_cost, "us", 1e6);
    note("bound of the pty figure: twice the plain program's median; the others: the plain program's median");
    return ok;
}

}  // namespace cardrw::bench
