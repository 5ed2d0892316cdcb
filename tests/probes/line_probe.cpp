// line_probe: the library on a pty against the virtual reader, run under
// the transmitter model (uart_model.so) by the tests, which read its one
// line of output.
//
// line_probe flags: opens the reader with ic_init, talks to it and closes
// it, and prints the driver's serial flags before, while open and after, as
// read through a descriptor of its own (the model's driver keeps such flags):
//   before=0x40 open=0x2040 after=0x40 init=ok status=0 exit=0
// A flag read the driver refused shows as "none".
//
// line_probe send RATE: at RATE, writes 144 bytes of reader memory (a
// 154-byte frame; the reader answers at once) and prints the microseconds
// the call took, or "failed CODE".
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardrw.h"
#include "sim/pty_server.h"
#include "sim/reader.h"

namespace {

std::string flags_of(int fd) {
    serial_struct s{};
    if (ioctl(fd, TIOCGSERIAL, &s) != 0) return "none";
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", unsigned(s.flags));
    return text;
}

int flags(const std::string& path) {
    const int own = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        std::fprintf(stderr, "line_probe: cannot open %s\n", path.c_str());
        return 1;
    }
    const std::string before = flags_of(own);
    const int32_t h = ic_init(0, 9600);
    const std::string open = flags_of(own);
    int16_t state = -1;
    const int16_t status = h > 0 ? get_status(h, &state) : 0;
    const int16_t exit = h > 0 ? ic_exit(h) : 0;
    const std::string after = flags_of(own);
    std::printf("before=%s open=%s after=%s init=%s status=%d exit=%d\n", before.c_str(), open.c_str(), after.c_str(),
                h > 0 ? "ok" : std::to_string(h).c_str(), status, exit);
    ::close(own);
    return 0;
}

int send(cardrw::sim::reader& reader, int32_t rate) {
    reader.set_rate(uint32_t(rate));
    const int32_t h = ic_init(0, rate);
    if (h <= 0) {
        std::printf("failed %d\n", h);
        return 0;
    }
    uint8_t data[144] = {};
    const auto start = std::chrono::steady_clock::now();
    const int16_t r = swr_eeprom(h, 0, 144, data);
    const auto took = std::chrono::steady_clock::now() - start;
    ic_exit(h);
    if (r != 0)
        std::printf("failed %d\n", r);
    else
        std::printf("%lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool flags_mode = argc == 2 && std::strcmp(argv[1], "flags") == 0;
    if (!flags_mode && !(argc == 3 && std::strcmp(argv[1], "send") == 0)) {
        std::fprintf(stderr, "usage: line_probe flags | line_probe send RATE\n");
        return 2;
    }
    cardrw::sim::reader reader;
    cardrw::sim::pty_server server(reader);
    if (!server.open()) {
        std::fprintf(stderr, "line_probe: cannot open a pseudo-terminal\n");
        return 1;
    }
    server.start();
    if (cardrw_set_port_path(0, server.path().c_str()) != 0) {
        std::fprintf(stderr, "line_probe: cannot map port 0 to %s\n", server.path().c_str());
        return 1;
    }
    return flags_mode ? flags(server.path()) : send(reader, std::atoi(argv[2]));
}
