// exit_probe: ends the process while other threads are inside the library's
// exports, the way an application (or pcscd at SIGTERM) does. The tests run
// it many times, also in the AddressSanitizer build, and expect a clean exit
// with status 0 and nothing on standard error.
//
// exit_probe PATH return|exit: opens the reader on PATH, starts threads that
// keep calling exports on its handle, on a handle that does not exist and
// on no handle at all, then after a few milliseconds either returns from
// main (return) or calls exit() from one more thread (exit) while main
// itself is inside an export too. Prints "open=ok" or "open=CODE" first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cardrw.h"

namespace {

// Until the process ends: no thread is ever joined.
void keep_calling(int32_t handle, int which) {
    uint8_t buffer[64];
    int16_t state = 0;
    for (unsigned round = 0;; ++round) {
        switch ((which + round) % 4) {
        case 0:
            get_status(handle, &state);
            break;
        case 1:
            srd_eeprom(handle, 0, sizeof buffer, buffer);
            break;
        case 2:
            get_status(987654, &state);
            break;
        default:
            std::strlen(cardrw_strerror(int32_t(round % 40) - 20));
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "return") != 0 && std::strcmp(argv[2], "exit") != 0)) {
        std::fprintf(stderr, "usage: exit_probe PATH return|exit\n");
        return 2;
    }
    if (cardrw_set_port_path(0, argv[1]) != 0) return 3;
    const int32_t handle = ic_init(0, 9600);
    if (handle > 0)
        std::printf("open=ok\n");
    else
        std::printf("open=%d\n", int(handle));
    std::fflush(stdout);
    for (int i = 0; i < 4; ++i) std::thread(keep_calling, handle, i).detach();
    // A different moment in every run, so that the exit meets the threads
    // at different points of their calls.
    const auto delay = std::chrono::microseconds(2000 + (unsigned(getpid()) * 7919u) % 20000);
    if (std::strcmp(argv[2], "exit") == 0) {
        std::thread([delay] {
            std::this_thread::sleep_for(delay);
            std::exit(0);
        }).detach();
        keep_calling(handle, 0);
    }
    std::this_thread::sleep_for(delay);
    return 0;
}
