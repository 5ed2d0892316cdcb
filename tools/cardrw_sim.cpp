// cardrw-sim: the virtual reader on a pseudo-terminal. It prints the device
// path on its first line and serves frames until it is stopped.
#include <cerrno>
#include <csignal>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "sim/control.h"
#include "sim/faults.h"
#include "sim/pty_server.h"
#include "sim/reader.h"
#include "sim/state_file.h"
#include "tools/manual.h"

using namespace cardrw;

namespace {

#ifdef _WIN32
// Builds a virtual reader from the options, puts it behind a pseudo-terminal and serves it until a
// signal ends the program. main first collects the options, then loads the state file, then
// applies the settings that need every card in place, and only then opens the terminal and prints
// its path. Afterwards two or three parties touch the same reader: the server, the thread that
// takes insert and remove lines from standard input and, except on Windows, the loop that waits
// for signals. The last two take the server's lock before they change a card.
sim::pty_server* running = nullptr;

// A signal handler gets no argument of its own, so it finds the server through the global pointer;
// before main sets that pointer a signal does nothing here.
void on_signal(int) {
    if (running) running->stop();
}
#endif

// One row of the table that both --help and --man print.
struct option_help {
    const char* label;
    const char* about;
};

// Must stand before the options table, which keeps a pointer to this string's characters: within
// one file, objects are initialised in the order of their definitions.
const std::string fault_about =
    std::string("inject a fault: ") + sim::fault_syntax + " (repeatable); kinds: " + sim::fault_kinds;

// Only texts for the help: main compares the option names itself, so a new option has to be added
// in both places.
const option_help options[] = {
    {"--rate R", "the line rate the reader listens at (default 9600, or the rate kept in the state file)"},
    {"--card CHIP", "the card in the slot (cpu: a microprocessor card)"},
    {"--atr HEX", "the answer to reset of the cpu card in the card slot"},
    {"--sam N[=HEX]", "a SAM (a microprocessor card) in SAM slot N (1..3), with its answer to reset"},
    {"--cpu-fault KIND[@SLOT]",
     "make the microprocessor card in slot 0..3 (default 0) misbehave: endless-61 (every command answered 61 10, "
     "nothing ever ends), endless-6c (every Le refused with 6C)"},
    {"--reader-version TEXT", "the reader's version text"},
    {"--state FILE",
     "keep the reader's memory and the card in FILE across runs (a change that cannot be saved ends the reader with "
     "exit 1)"},
    {"--pace",
     "take frames and send replies at the line rate (10 bit times a byte), as over a real line; default: "
     "at once"},
    {"--fault SPEC", fault_about.c_str()},
    {"--version", "the program's version"},
    {"--help", "this help"},
};

constexpr const char* synopsis =
    "cardrw-sim [--rate R] [--card CHIP] [--reader-version TEXT] [--state FILE] [--atr HEX] [--sam N[=HEX]]...\n"
    "           [--cpu-fault KIND[@SLOT]]... [--pace] [--fault SPEC]...";
// The preprocessor cuts this literal in pieces that the compiler joins again, so the sentence on
// SIGUSR1 and SIGUSR2 appears only where those signals exist.
constexpr const char* description =
    "Serves a virtual card reader on a pseudo-terminal and prints its path on the first line of standard output; it "
    "serves frames until it is stopped (SIGINT or SIGTERM)."
#ifndef _WIN32
    " SIGUSR1 pulls the card out of the slot, SIGUSR2 puts it back."
#endif
    " While it runs, lines on standard input put cards in and take them out: \"insert CHIP [--state FILE]\" "
    "(into an empty slot; with --state the card takes the card state that FILE, a state file, holds) and "
    "\"remove\". Each line is answered by one line on standard output: \"inserted CHIP\", \"removed CHIP\" or "
    "\"error: REASON\".";

void print_help() {
    std::printf("usage: %s\n\n%s\n\n", synopsis, description);
    for (auto& o : options) std::printf("  %-22s %s\n", o.label, o.about);
}

void print_manual() {
    tool::manual m("CARDRW-SIM", CARDRW_PROJECT_VERSION, "cardrw-sim", "a virtual card reader on a pseudo-terminal");
    m.synopsis(synopsis);
    m.section("DESCRIPTION");
    m.paragraph(description);
    std::string names;
    // The comma goes before every name but the first, so the list ends without one.
    for (auto& c : sim::card_names()) names += (names.empty() ? "" : ", ") + c;
    m.paragraph("Cards known: " + names + ".");
    m.section("OPTIONS");
    for (auto& o : options) m.item(o.label, o.about);
    m.section("SEE ALSO");
    m.paragraph("cardrw(1)");
    std::fputs(m.text().c_str(), stdout);
}

// "KIND[@SLOT]" -> the loop and the slot, or false.
bool parse_cpu_fault(const std::string& spec, sim::cpu_card::loop& kind, int& slot) {
    // For "endless-6c@2" the @ is at index 10: the name is "endless-6c" and the slot text "2".
    // Without an @, substr takes the whole string as the name.
    const size_t at = spec.find('@');
    const std::string name = spec.substr(0, at);
    if (name == "endless-61")
        kind = sim::cpu_card::loop::endless_more;
    else if (name == "endless-6c")
        kind = sim::cpu_card::loop::endless_wrong_le;
    else
        return false;
    // Slot 0, the card slot, unless an @ follows.
    slot = 0;
    if (at == std::string::npos) return true;
    const std::string n = spec.substr(at + 1);
    // Exactly one digit from 0 to 3, so "@", "@4" and "@02" are all refused.
    if (n.size() != 1 || n[0] < '0' || n[0] > '3') return false;
    slot = n[0] - '0';
    return true;
}

// The microprocessor card in slot 0..3, or nullptr.
sim::cpu_card* cpu_in_slot(sim::reader& reader, int slot) {
    // A dynamic_cast of a null pointer gives null, so an empty slot and a slot with another kind
    // of card get the same answer, which callers report as an error.
    return dynamic_cast<sim::cpu_card*>(slot == 0 ? reader.card() : reader.sam(slot));
}

}  // namespace

int main(int argc, char** argv) {
    sim::reader reader;
    // 0 stands for "no --rate given", which is why the option itself refuses 0.
    uint32_t rate = 0;
    std::string state_path;
    bool pace = false;
    // The answer to reset and the faults are only noted while the options are read, so --atr may
    // stand before --card and --cpu-fault before --sam.
    std::vector<uint8_t> card_atr;
    std::vector<std::pair<sim::cpu_card::loop, int>> cpu_faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option. It takes whatever stands there: in "--rate --pace" the rate would be "--pace",
        // which the check then refuses.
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
        } else if (a == "--version" || a == "-V") {
            std::printf("cardrw-sim %s\n", CARDRW_PROJECT_VERSION);
            return 0;
        } else if (a == "--man") {
            print_manual();
            return 0;
        } else if (a == "--rate") {
            char* end = nullptr;
            std::string v = value();
            // strtol reports an overflow only through errno, and it never clears it, so an older
            // error has to be wiped first.
            errno = 0;
            long r = std::strtol(v.c_str(), &end, 10);
            // The test of the first character refuses what strtol would accept: leading spaces, a
            // sign and a leading zero. It also catches the empty string, whose first character is
            // the terminator.
            if (*end || r <= 0 || r > 4000000 || errno || v[0] < '1' || v[0] > '9') {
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
        } else if (a == "--atr") {
            // Cleared so that a second --atr replaces the first instead of adding to it.
            card_atr.clear();
            if (!sim::parse_hex_bytes(value(), card_atr) || card_atr.size() > 255) {
                std::fprintf(stderr, "cardrw-sim: --atr takes 1 to 255 bytes of hex\n");
                return 2;
            }
        } else if (a == "--sam") {
            int slot = 0;
            std::vector<uint8_t> atr;
            std::string error;
            if (!sim::parse_sam_option(value(), slot, atr, error)) {
                std::fprintf(stderr, "cardrw-sim: --sam: %s\n", error.c_str());
                return 2;
            }
            reader.insert_sam(slot, std::make_unique<sim::cpu_card>(atr));
        } else if (a == "--cpu-fault") {
            sim::cpu_card::loop kind{};
            int slot = 0;
            if (!parse_cpu_fault(value(), kind, slot)) {
                std::fprintf(stderr, "cardrw-sim: --cpu-fault takes endless-61 or endless-6c, then @0..@3\n");
                return 2;
            }
            // With two faults for one slot the later one wins, as they are applied in this order
            // below.
            cpu_faults.emplace_back(kind, slot);
        } else if (a == "--state") {
            state_path = value();
        } else if (a == "--reader-version") {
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
        // Loading fails here with status 2, before a path is printed, so a caller waiting for the
        // first line sees the end of the program instead.
        if (!state->load(reader, error)) {
            std::fprintf(stderr, "cardrw-sim: %s\n", error.c_str());
            return 2;
        }
    }
    // Without --rate this leaves the reader at the rate it has after loading, or at its default.
    if (rate) reader.set_rate(rate);
    // The microprocessor cards' settings, once every card is in place.
    if (!card_atr.empty()) {
        // Looked up only now, after all options and the state file have been handled. Any other
        // card, or none, makes --atr an error rather than a setting without effect.
        sim::cpu_card* card = cpu_in_slot(reader, 0);
        if (!card) {
            std::fprintf(stderr, "cardrw-sim: --atr needs --card cpu\n");
            return 2;
        }
        card->atr = card_atr;
    }
    for (auto& [kind, slot] : cpu_faults) {
        sim::cpu_card* card = cpu_in_slot(reader, slot);
        if (!card) {
            std::fprintf(stderr, "cardrw-sim: --cpu-fault: no microprocessor card in slot %d\n", slot);
            return 2;
        }
        // Set on the card object, so the fault belongs to this card and not to the slot.
        card->fault = kind;
    }
    if (state) {
        // A change that cannot be kept ends the reader before it answers
        // (exit 1): the host must not take the command for done.
        reader.after_command = [&] {
            std::string error;
            // True lets the reader go on and answer. The hook is installed after the load, so only
            // changes made while serving pass through it.
            if (state->save_if_changed(reader, error)) return;
            std::fprintf(stderr, "cardrw-sim: cannot save the state: %s\n", error.c_str());
            std::exit(1);
        };
    }
    sim::pty_server server(reader);
    server.set_pace(pace);
    if (!server.open()) {
        std::perror("cardrw-sim: cannot open a pseudo-terminal");
        return 1;
    }
    std::printf("%s\n", server.path().c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a program that waits
    // for the path on the first line would wait forever.
    std::fflush(stdout);
    // Cards in and out from standard input, on a thread of its own: a read
    // of a terminal cannot be interrupted, so the thread is left to end with
    // the process.
    std::thread([&server, &reader] {
        // The loop ends when standard input closes; the server goes on without it.
        for (std::string line; std::getline(std::cin, line);) {
            sim::control_command c;
            std::string error, answer;
            if (!sim::parse_control(line, c, error)) {
                answer = "error: " + error;
            } else {
                // The lock covers only the change of the card. The answer is printed after it is
                // released, so a slow reader of standard output does not hold up the frames.
                std::lock_guard guard(server.lock());
                answer = sim::apply_control(reader, c);
            }
            // A line that gives neither an error nor an answer prints nothing.
            if (answer.empty()) continue;
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
        }
    }).detach();
#ifdef _WIN32
    // Set before the handlers are installed, so that a signal arriving right after finds the
    // server.
    running = &server;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Here the server runs on the main thread, and serve comes back once on_signal has called
    // stop.
    server.serve();
#else
    // The server runs on its own thread; this one waits for signals: the end,
    // or a card pulled out and put back.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    server.start();
    // Holds the card between SIGUSR1 and SIGUSR2, so the same card with the same contents goes
    // back in. Null means that no card waits.
    std::unique_ptr<sim::card_model> pulled;
    for (;;) {
        int s = 0;
        if (sigwait(&signals, &s) != 0) continue;
        if (s == SIGINT || s == SIGTERM) break;
        // Taken anew in each round and released at its end: held across sigwait it would stop the
        // server for good.
        std::lock_guard guard(server.lock());
        // With the slot empty nothing happens, so a second SIGUSR1 does not lose the card pulled
        // by the first.
        if (s == SIGUSR1 && reader.card()) pulled = reader.remove();
        // Ignored when another card was put in by an insert line meanwhile; the pulled one then
        // stays where it is.
        if (s == SIGUSR2 && pulled && !reader.card()) reader.insert(std::move(pulled));
    }
#endif
    return 0;
}
