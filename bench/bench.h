// The benchmark suite: each section measures a few figures over several
// runs and prints each next to the bound it is measured against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/pty_server.h"
#include "sim/reader.h"

namespace cardrw::bench {

struct options {
    int runs = 5;
    std::string self;  // this program's path, to start it again
};

// The figures of one measurement, one per run.
struct samples {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double min() const;
    double median() const;
};

// How a figure relates to its bound.
enum class goal {
    at_most,  // met when median / bound <= limit
    none,     // the ratio is shown, nothing is required
};

// Prints one row: name, min, median, bound, ratio median / bound and, for
// a goal, whether the ratio is within limit. unit_scale converts the stored
// value into the unit shown. Returns false when the goal was missed.
bool report(const std::string& name, const samples& s, double bound, const char* unit, double unit_scale,
            goal g = goal::none, double limit = 0);
void print_header(const char* section);
// A line under a section's rows.
void note(const char* format, ...);

// The sections; each returns false when one of its goals was missed or it
// could not run.
bool wire_section(const options& o);      // starts this program under the transmitter model
bool wire_child(const options& o);        // ... which runs this
bool exchange_section(const options& o);  // the library's own cost per exchange
bool waits_section(const options& o);     // CPU share while waiting
bool des_section(const options& o);       // DES against OpenSSL
bool syscalls_section(const options& o);  // strace -c of an 8 KiB AT24C64 write
int syscall_probe(bool write);            // ... which runs this
bool batch_section(const options& o);     // a batch's time per card against its exchanges

// The virtual reader served on a pty by a thread of this program, opened
// with ic_init at 9600 bit/s on port 0; closed and unmapped at the end.
class served_reader {
public:
    served_reader() : server(reader) {}
    ~served_reader();
    // The handle, or 0 (after a note saying why) when that failed.
    int32_t open();
    void close();
    sim::reader reader;
    sim::pty_server server;
    int32_t handle = 0;
};

// Wall-clock seconds from a monotonic clock.
double now_s();

}  // namespace cardrw::bench
