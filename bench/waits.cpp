// How much CPU the library burns while it waits: a 2.55 s beep, a 2 s
// time-out against a silent reader and a 10 s card wait on an empty slot
// (a state query every 250 ms), all over a real pseudo-terminal. The figure
// is the calling thread's CPU time as a share of the wall time.
#include <sys/resource.h>

#include <string>

#include "bench/bench.h"
#include "cardrw.h"

namespace cardrw::bench {

namespace {

double thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU share of f in per cent.
template <typename F>
double cpu_share(F&& f) {
    const double w0 = now_s(), c0 = thread_cpu_s();
    f();
    const double wall = now_s() - w0;
    return wall > 0 ? (thread_cpu_s() - c0) / wall : 0;
}

}  // namespace

bool waits_section(const options& o) {
    print_header("CPU share of the calling thread while the library waits (pty)");
    served_reader served;
    const int32_t h = served.open();
    if (!h) return false;
    // Three runs are enough for a figure this far from its bound.
    const int runs = o.runs < 3 ? o.runs : 3;
    samples beep, timeout;
    bool ran = true;
    for (int run = 0; run < runs && ran; ++run) {
        int16_t r = 0;
        beep.add(cpu_share([&] { r = dv_beep(h, 255); }));
        ran = r == 0;
        {
            std::lock_guard guard(served.server.lock());
            std::string error;
            served.reader.add_fault(*sim::parse_fault("silent@cmd=b9", error));
        }
        int16_t state = 0;
        timeout.add(cpu_share([&] { r = get_status0(h, &state); }));
        ran = ran && r == err_timeout;
    }
    if (!ran) {
        note("cannot run: the beep or the time-out did not give 0 and -132");
        return false;
    }
    // The card wait: one run of 10 s, or two with five runs or more asked for.
    {
        std::lock_guard guard(served.server.lock());
        served.reader.faults.clear();
        served.reader.remove();
    }
    samples card_wait;
    for (int run = 0; run < (o.runs >= 5 ? 2 : 1) && ran; ++run) {
        int16_t r = 0;
        card_wait.add(cpu_share([&] { r = cardrw_wait_card(h, 1, 10'000); }));
        ran = r == err_timeout;
    }
    if (!ran) {
        note("cannot run: the card wait did not end with -132 at its limit");
        return false;
    }
    bool ok = report("dv_beep(255): 2.55 s", beep, 0.01, "%", 100, goal::at_most, 1.0);
    ok = report("2 s reply time-out (silent reader)", timeout, 0.01, "%", 100, goal::at_most, 1.0) && ok;
    ok = report("cardrw_wait_card: 10 s, empty slot", card_wait, 0.001, "%", 100, goal::at_most, 1.0) && ok;
    return ok;
}

}  // namespace cardrw::bench
