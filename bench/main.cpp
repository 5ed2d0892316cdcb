// cardrw-bench: the library's benchmark suite (see README, "Performance").
//
// usage: cardrw-bench [--runs N] [--quick] [SECTION]...
// Sections: wire exchange waits des syscalls batch (default: all of them).
// The exit status is 0 only when every goal was met.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"

using namespace cardrw::bench;

#ifndef CARDRW_BENCH_OPENSSL
bool cardrw::bench::des_section(const options&) {
    print_header("DES-ECB encryption against OpenSSL");
    note("cannot run: built without OpenSSL");
    return false;
}
#endif

#ifdef CARDRW_BENCH_NO_BATCH
bool cardrw::bench::batch_section(const options&) {
    print_header("batch: time per card against the card's own exchanges");
    note("cannot run: built without the batch library");
    return false;
}
#endif

int main(int argc, char** argv) {
    options o;
    o.self = argv[0];
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            o.runs = std::atoi(argv[++i]);
            if (o.runs < 1) {
                std::fprintf(stderr, "cardrw-bench: --runs needs a count of at least 1\n");
                return 2;
            }
        } else if (a == "--quick") {
            o.runs = 1;
        } else if (a == "--wire-child") {
            return wire_child(o) ? 0 : 1;
        } else if (a == "--syscall-probe" && i + 1 < argc) {
            return syscall_probe(std::strcmp(argv[++i], "write") == 0);
        } else if (a == "wire" || a == "exchange" || a == "waits" || a == "des" || a == "syscalls" || a == "batch") {
            sections.push_back(a);
        } else {
            std::fprintf(stderr,
                         "usage: cardrw-bench [--runs N] [--quick] [wire|exchange|waits|des|syscalls|batch]...\n");
            return 2;
        }
    }
    if (sections.empty()) sections = {"exchange", "syscalls", "waits", "des", "wire", "batch"};
    bool ok = true;
    for (const std::string& s : sections) {
        bool met = s == "wire"       ? wire_section(o)
                   : s == "exchange" ? exchange_section(o)
                   : s == "waits"    ? waits_section(o)
                   : s == "des"      ? des_section(o)
                   : s == "batch"    ? batch_section(o)
                                     : syscalls_section(o);
        ok = ok && met;
        std::fflush(stdout);
    }
    std::printf("\ncardrw-bench: %s\n", ok ? "every goal met" : "a goal was MISSED or a section could not run");
    return ok ? 0 : 1;
}
