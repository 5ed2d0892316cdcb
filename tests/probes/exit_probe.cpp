// exit_probe: ends the process while other threads are inside the library's
// exports, the way an application (or pcscd at SIGTERM) does. The tests run
// it many times, also in the AddressSanitizer build, and expect a clean exit
// with status 0 and nothing on standard error.
//
// exit_probe PATH return|exit|inside: opens the reader on PATH, starts
// threads that keep calling exports on its handle, on a handle that does not
// exist and on no handle at all, then after a few milliseconds returns from
// main (return), calls exit() from one more thread while main itself is
// inside an export too (exit), or calls exit() from a trace callback, that
// is from inside an export (inside). Prints "open=ok" or "open=CODE" first.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

std::atomic<bool> time_is_up{false};

void CARDRW_CALL exit_when_told(void*, const cardrw_trace_event*) {
    if (time_is_up.load()) std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string how = argc == 3 ? argv[2] : "";
    if (how != "return" && how != "exit" && how != "inside") {
        std::fprintf(stderr, "usage: exit_probe PATH return|exit|inside\n");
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
    if (how == "exit") {
        std::thread([delay] {
            std::this_thread::sleep_for(delay);
            std::exit(0);
        }).detach();
        keep_calling(handle, 0);
    }
    if (how == "inside") {
        if (handle <= 0) return 4;  // no frames, so no trace callback would ever end it
        cardrw_set_trace(exit_when_told, nullptr);
        std::this_thread::sleep_for(delay);
        time_is_up = true;
        keep_calling(handle, 0);
    }
    std::this_thread::sleep_for(delay);
    return 0;
}
