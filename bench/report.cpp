/*
 * Turns per-run figures into the rows of the benchmark's table and manages the lifetime of the
 * reader served on a pty. A section prints a header, collects its figures in samples and hands
 * them to report, whose result tells whether the goal was met. served_reader ties the server, the
 * path set for port 0 and the library's handle together, so they have to be set up and taken down
 * in order.
 */
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "bench/bench.h"
#include "cardrw.h"

namespace cardrw::bench {

double samples::min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }

double samples::median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    // The middle value, or the mean of the two middle ones: {5, 1, 3} gives 3, and {4, 1, 3, 2}
    // has m = 2 and gives (2 + 3) / 2 = 2.5.
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_header(const char* section) {
    std::printf("\n== %s\n", section);
    std::printf("%-50s %5s %12s %12s %12s %8s  %s\n", "figure", "runs", "min", "median", "bound", "ratio", "goal");
}

bool report(const std::string& name, const samples& s, double bound, const char* unit, double unit_scale, goal g,
            double limit) {
    const double ratio = bound > 0 ? s.median() / bound : 0;
    // The ratio uses unscaled values. A bound of 0 shows a ratio of 0 but still fails an at_most
    // goal.
    const bool met = g == goal::none || (bound > 0 && ratio <= limit);
    char min_text[32], median_text[32], bound_text[32], goal_text[48] = "";
    std::snprintf(min_text, sizeof min_text, "%.4g %s", s.min() * unit_scale, unit);
    std::snprintf(median_text, sizeof median_text, "%.4g %s", s.median() * unit_scale, unit);
    std::snprintf(bound_text, sizeof bound_text, "%.4g %s", bound * unit_scale, unit);
    if (g == goal::at_most) std::snprintf(goal_text, sizeof goal_text, "<= %.2f: %s", limit, met ? "met" : "MISSED");
    std::printf("%-50s %5zu %12s %12s %12s %8.3f  %s\n", name.c_str(), s.values.size(), min_text, median_text,
                bound_text, ratio, goal_text);
    return met;
}

void note(const char* format, ...) {
    std::va_list ap;
    va_start(ap, format);
    std::printf("   ");
    std::vprintf(format, ap);
    std::printf("\n");
    va_end(ap);
}

served_reader::~served_reader() {
    // The handle is closed while the server and reader still exist, since members are destroyed
    // only after this body.
    close();
    cardrw_set_port_path(0, nullptr);
}

void served_reader::close() {
    if (handle > 0) ic_exit(handle);
    // Clearing the handle lets the destructor follow an explicit close without a second ic_exit.
    handle = 0;
}

int32_t served_reader::open() {
    if (!server.open()) {
        note("cannot run: no pseudo-terminal");
        return 0;
    }
    server.start();
    // The path is known only once the pty is open, and must be set before ic_init opens port 0.
    cardrw_set_port_path(0, server.path().c_str());
    const int32_t h = ic_init(0, 9600);
    if (h <= 0) {
        note("cannot run: ic_init failed with %d", h);
        return 0;
    }
    return handle = h;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace cardrw::bench
