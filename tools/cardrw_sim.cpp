// cardrw-sim: the virtual reader on a pseudo-terminal. It prints the device
// path on its first line and serves frames until it is stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/cards.h"
#include "sim/pty_server.h"
#include "sim/reader.h"
#include "sim/state_file.h"

using namespace cardrw;

namespace {

sim::pty_server* running = nullptr;

void on_signal(int) {
    if (running) running->stop();
}

void print_help() {
    std::printf(
        "usage: cardrw-sim [--rate R] [--card CHIP] [--version TEXT] [--state FILE]\n"
        "                  [--pace] [--fault SPEC]...\n\n"
        "Serves a virtual card reader on a pseudo-terminal and prints its path.\n"
        "  --rate R        the line rate the reader listens at (default 9600, or the\n"
        "                  rate kept in the state file)\n"
        "  --card CHIP     the card in the slot\n"
        "  --version TEXT  the reader's version text\n"
        "  --state FILE    keep the reader's memory and the card in FILE across runs\n"
        "  --pace          take frames and send replies at the line rate (10 bit\n"
        "                  times a byte), as over a real line; default: at once\n"
        "  --fault SPEC    inject a fault: KIND[=VALUE][@cmd=HH][@frame=N][*TIMES|*always]\n"
        "                  kinds: silent late start bcc status cut garbage length\n"
        "                         drop-write alter-read\n");
}

}  // namespace

int main(int argc, char** argv) {
    sim::reader reader;
    uint32_t rate = 0;
    std::string state_path;
    bool pace = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cardrw-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            print_help();
            return 0;
        } else if (a == "--rate") {
            char* end = nullptr;
            std::string v = value();
            long r = std::strtol(v.c_str(), &end, 10);
            if (*end || r <= 0) {
                std::fprintf(stderr, "cardrw-sim: bad rate '%s'\n", v.c_str());
                return 2;
            }
            rate = uint32_t(r);
        } else if (a == "--card") {
            std::string chip = value();
            auto card = sim::make_card(chip);
            if (!card) {
                std::fprintf(stderr, "cardrw-sim: unknown card '%s'\n", chip.c_str());
                return 2;
            }
            reader.insert(std::move(card));
        } else if (a == "--pace") {
            pace = true;
        } else if (a == "--state") {
            state_path = value();
        } else if (a == "--version") {
            reader.version = value();
        } else if (a == "--fault") {
            std::string error;
            auto f = sim::parse_fault(value(), error);
            if (!f) {
                std::fprintf(stderr, "cardrw-sim: --fault: %s\n", error.c_str());
                return 2;
            }
            reader.add_fault(*f);
        } else {
            std::fprintf(stderr, "cardrw-sim: unknown option '%s'\n", a.c_str());
            return 2;
        }
    }
    // The state file comes first: an explicit rate overrides the one it keeps.
    std::unique_ptr<sim::state_file> state;
    if (!state_path.empty()) {
        state = std::make_unique<sim::state_file>(state_path);
        std::string error;
        if (!state->load(reader, error)) {
            std::fprintf(stderr, "cardrw-sim: %s\n", error.c_str());
            return 2;
        }
    }
    if (rate) reader.set_rate(rate);
    if (state) {
        reader.after_command = [&] {
            std::string error;
            if (!state->save_if_changed(reader, error)) std::fprintf(stderr, "cardrw-sim: %s\n", error.c_str());
        };
    }
    sim::pty_server server(reader);
    server.set_pace(pace);
    if (!server.open()) {
        std::perror("cardrw-sim: cannot open a pseudo-terminal");
        return 1;
    }
    std::printf("%s\n", server.path().c_str());
    std::fflush(stdout);
    running = &server;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    server.serve();
    return 0;
}
