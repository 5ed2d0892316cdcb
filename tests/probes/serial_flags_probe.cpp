// serial_flags_probe: opens the virtual reader on a pty with ic_init, talks
// to it and closes it, and prints the driver's serial flags before, while
// open and after, as read through a descriptor of its own. Run under the
// transmitter model (uart_model.so), whose driver keeps such flags; the
// low-latency test reads its one line of output:
//   before=0x40 open=0x2040 after=0x40 init=ok status=0 exit=0
// A flag read the driver refused shows as "none".
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

int main() {
    cardrw::sim::reader reader;
    cardrw::sim::pty_server server(reader);
    if (!server.open()) {
        std::fprintf(stderr, "serial_flags_probe: cannot open a pseudo-terminal\n");
        return 1;
    }
    server.start();
    const int own = ::open(server.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (own < 0 || cardrw_set_port_path(0, server.path().c_str()) != 0) {
        std::fprintf(stderr, "serial_flags_probe: cannot open %s\n", server.path().c_str());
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
