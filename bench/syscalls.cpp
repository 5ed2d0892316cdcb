// System calls of an 8 KiB AT24C64 write over a pty, counted by strace -c.
//
// The probe (this program with --syscall-probe) opens the reader on a pty
// served by a thread of its own and, with "write", writes 8192 bytes. strace
// without -f traces only the main thread: the library's calls, not the
// server's. The figure is the count with the write less the count without.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "cardrw.h"
#include "sim/cards.h"

namespace cardrw::bench {

namespace {

// The total of calls from strace -c's summary in file, or -1.
long strace_total(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long total = -1;
    while (std::fgets(line, sizeof line, f)) {
        // "100.00    0.000123           1       456        7 total"
        std::vector<std::string> words;
        for (char* w = std::strtok(line, " \t\n"); w; w = std::strtok(nullptr, " \t\n")) words.emplace_back(w);
        if (words.size() >= 4 && words.back() == "total") total = std::atol(words[3].c_str());
    }
    std::fclose(f);
    return total;
}

long count_calls(const options& o, bool write) {
    char file[] = "/tmp/cardrw-bench-strace-XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0) return -1;
    close(fd);
    const std::string command = "strace -c -o " + std::string(file) + " '" + o.self + "' --syscall-probe " +
                                (write ? "write" : "open") + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const long total = status == 0 ? strace_total(file) : -1;
    std::remove(file);
    return total;
}

}  // namespace

int syscall_probe(bool write) {
    served_reader served;
    served.reader.insert(sim::make_card("24c64"));
    const int32_t h = served.open();
    if (!h) return 1;
    std::vector<uint8_t> data(8192, 0x5A);
    return (write ? swr_24c64(h, 0, 8192, data.data()) : 0) == 0 ? 0 : 1;
}

bool syscalls_section(const options& o) {
    print_header("system calls of an 8 KiB AT24C64 write (strace -c, instant responder on a pty)");
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        note("cannot run: strace is not installed");
        return false;
    }
    samples s;
    for (int run = 0; run < o.runs && run < 3; ++run) {
        const long with_write = count_calls(o, true), without = count_calls(o, false);
        if (with_write < 0 || without < 0) {
            note("cannot run: the probe under strace failed");
            return false;
        }
        s.add(double(with_write - without));
    }
    const bool ok = report("system calls, swr_24c64 of 8192 bytes", s, 1000, "", 1, goal::at_most, 1.0);
    note("the probe's calls with the write less those of the same run without it (ic_init, ic_exit)");
    return ok;
}

}  // namespace cardrw::bench
