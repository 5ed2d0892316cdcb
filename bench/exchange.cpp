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
constexpr int exchanges = 1000;  // per run

// One exchange by the library; false on failure.
bool library_exchange(int32_t h) {
    uint8_t buffer[piece];
    return srd_eeprom(h, 0, piece, buffer) == 0;
}

// The same exchange by a plain program: one write, reads of what has come.
bool plain_exchange(int fd, const std::vector<uint8_t>& frame) {
    uint8_t reply[512];
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return false;
    size_t got = 0;
    while (got < reply_size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        const ssize_t r = read(fd, reply + got, sizeof reply - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Seconds per exchange over count calls of f; negative on failure.
template <typename F>
double per_exchange(int count, F&& f) {
    const double start = now_s();
    for (int i = 0; i < count; ++i)
        if (!f()) return -1;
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
            const double t = per_exchange(exchanges * 10, [&] { return library_exchange(h); });
            if (t < 0) break;
            in_process.add(t);
        }
        if (h > 0) ic_exit(h);
    }
    {
        // The library and the plain program use the same pty; root opens
        // it beside the library's exclusive hold.
        served_reader served;
        const int32_t h = served.open();
        if (!h) return false;
        uint8_t first[piece];
        std::vector<uint8_t> frame;
        if (srd_eeprom(h, 0, piece, first) == 0) {
            std::lock_guard guard(served.server.lock());
            if (!served.reader.frames.empty()) frame = served.reader.frames.back();
        }
        const int fd = frame.empty() ? -1 : open_plain(served.server.path());
        for (int run = 0; run < o.runs && fd >= 0; ++run) {
            // One exchange each in turn, so that both see the same load.
            double lib = 0, own = 0;
            bool ok = true;
            for (int i = 0; i < exchanges && ok; ++i) {
                const double t0 = now_s();
                ok = library_exchange(h);
                const double t1 = now_s();
                ok = ok && plain_exchange(fd, frame);
                lib += t1 - t0;
                own += now_s() - t1;
            }
            if (!ok) break;
            library.add(lib / exchanges);
            plain.add(own / exchanges);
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
