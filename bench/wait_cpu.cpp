// How much CPU the library burns while it waits: a 2.55 s beep and a 2 s
// time-out against a silent reader, both over a real pseudo-terminal. The
// figure is the calling thread's CPU time as a share of the wall time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cardrw.h"
#include "sim/pty_server.h"
#include "sim/reader.h"

namespace {

// RUSAGE_THREAD leaves out the pty server's own thread, so only the thread calling the library is
// charged, for user and system time together.
double thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct measurement {
    double wall, cpu;
    // In per cent: 0.0051 s of CPU over 2.55 s of wall time gives 0.2.
    double share() const { return wall > 0 ? 100.0 * cpu / wall : 0; }
};

template <typename F>
measurement measure(F&& f) {
    const double w0 = wall_s(), c0 = thread_cpu_s();
    f();
    // Braced initialisers are evaluated left to right, so the wall clock is read before the CPU
    // clock here, as it was at the start.
    return {wall_s() - w0, thread_cpu_s() - c0};
}

}  // namespace

int main() {
    using namespace cardrw;
    sim::reader reader;
    sim::pty_server server(reader);
    if (!server.open()) {
        std::fprintf(stderr, "cannot open a pseudo-terminal\n");
        return 1;
    }
    server.start();
    cardrw_set_port_path(0, server.path().c_str());
    const int32_t h = ic_init(0, 9600);
    if (h < 0) {
        std::fprintf(stderr, "ic_init failed: %d\n", h);
        return 1;
    }

    int16_t beep_result = 0;
    const measurement beep = measure([&] { beep_result = dv_beep(h, 255); });
    {
        // The fault goes in only after the beep, which is thus measured against a reader that
        // answers. The lock is needed because the server's thread is already working with the same
        // reader.
        std::lock_guard guard(server.lock());
        std::string error;
        reader.add_fault(*sim::parse_fault("silent@cmd=b9", error));
    }
    int16_t state = 0, timeout_result = 0;
    const measurement timeout = measure([&] { timeout_result = get_status0(h, &state); });
    ic_exit(h);

    std::printf("dv_beep(255):        %d, wall %.3f s, cpu %.4f s, share %.3f %%\n", beep_result, beep.wall, beep.cpu,
                beep.share());
    std::printf("2 s reply time-out:  %d, wall %.3f s, cpu %.4f s, share %.3f %%\n", timeout_result, timeout.wall,
                timeout.cpu, timeout.share());
    // Both waits must pass on their own; for the 2.55 s beep, 2 % is about 51 ms of CPU time. The
    // verdict rests on the shares alone, while the calls' results appear in the lines above.
    const bool ok = beep.share() < 2.0 && timeout.share() < 2.0;
    std::printf("wait CPU share: %.3f %% and %.3f %% (target below 2 %%): %s\n", beep.share(), timeout.share(),
                ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
