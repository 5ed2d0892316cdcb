// Windows has no pseudo-terminals: the virtual reader cannot be served on a
// device from a Windows program. Every call fails; tests ask supported().
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/pty.h"

namespace cardrw::platform::pty {

bool supported() { return false; }
bool open(terminal&) { return false; }
void close(terminal& t) { t = terminal{}; }
int read(terminal&, uint8_t*, size_t, int timeout_ms) {
    sleep_ms(uint32_t(timeout_ms > 0 ? timeout_ms : 0));
    return -1;
}
bool write(terminal&, const uint8_t*, size_t) { return false; }
bool host_rate(terminal&, uint32_t&) { return false; }
void sleep_ms(uint32_t ms) { Sleep(ms); }
void sleep_us(uint64_t us) { Sleep(DWORD(us / 1000)); }
uint64_t now_ms() { return GetTickCount64(); }
uint64_t now_us() { return GetTickCount64() * 1000; }

}  // namespace cardrw::platform::pty
