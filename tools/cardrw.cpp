// cardrw: the command-line tool. It opens the reader on a port, a device
// path or the built-in virtual reader, and runs one command.
#include "cardrw.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/virtual_serial.h"
#include "sim/cards.h"
#include "sim/lpt_link.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"
#include "tools/tool.h"

using namespace cardrw;

namespace {

void print_help() {
    std::printf(
        "usage: cardrw [--device PATH | --port N | --lpt BASE | --sim] [--card CHIP] [--baud RATE]\n"
        "              [--fault SPEC] [-v] COMMAND [ARGS...]\n\n"
        "  --device PATH  the reader's serial device (for instance /dev/ttyUSB0), or with --lpt its parport device\n"
        "  --port N       port number 0..19 (COM1..COM20; default 0 = /dev/ttyS0)\n"
        "  --lpt BASE     the reader on the parallel port at I/O base BASE (0x378 = /dev/parport0);\n"
        "                 --baud 1 for byte mode, anything else for nibble mode\n"
        "  --sim          use the built-in virtual reader\n"
        "  --card CHIP    the card the virtual reader holds, or the chip a command is for\n"
        "  --baud RATE    line rate (default 9600)\n"
        "  --fault SPEC   with --sim: a fault for the virtual reader to inject\n"
        "  -v, --verbose  print the frame trace to stderr (codes and keys hidden)\n\n"
        "commands:\n");
    for (auto& c : tool::commands()) std::printf("  %-14s %s\n", c.name, c.usage);
}

// -v: the library's trace lines on stderr.
void CARDRW_CALL print_trace(void*, const cardrw_trace_event* event) {
    std::fprintf(stderr, "trace: %s\n", event->text);
}

}  // namespace

int main(int argc, char** argv) {
    tool::context ctx;
    bool sim_mode = false;
    std::string device;
    std::vector<std::string> fault_specs;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cardrw: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        long n = 0;
        if (a == "--help" || a == "-h") {
            print_help();
            return 0;
        } else if (a == "-v" || a == "--verbose") {
            cardrw_set_trace(print_trace, nullptr);
        } else if (a == "--sim") {
            sim_mode = true;
        } else if (a == "--device") {
            device = value("--device");
        } else if (a == "--port") {
            if (!tool::parse_int(value("--port"), n) || n < 0 || n > 19) return tool::usage_error("--port takes 0..19");
            ctx.port = int16_t(n);
        } else if (a == "--lpt") {
            if (!tool::parse_int(value("--lpt"), n) || n <= 100 || n > 0x7FFF)
                return tool::usage_error("--lpt takes an I/O base address above 100 (0x378)");
            ctx.port = int16_t(n);
        } else if (a == "--baud") {
            if (!tool::parse_int(value("--baud"), n) || n <= 0) return tool::usage_error("--baud takes a rate");
            ctx.baud = int32_t(n);
        } else if (a == "--card") {
            ctx.card = value("--card");
        } else if (a == "--fault") {
            fault_specs.push_back(value("--fault"));
        } else if (a.rfind("--", 0) == 0) {
            return tool::usage_error(("unknown option " + a).c_str());
        } else {
            break;
        }
    }
    if (i >= argc) {
        print_help();
        return 2;
    }
    const std::string name = argv[i++];
    for (; i < argc; ++i) ctx.args.push_back(argv[i]);
    const tool::command_entry* command = nullptr;
    for (auto& c : tool::commands())
        if (name == c.name) command = &c;
    if (!command) return tool::usage_error(("unknown command " + name).c_str());
    if (sim_mode && !device.empty()) return tool::usage_error("--sim and --device exclude each other");

    // The virtual reader lives in this process on the virtual clock.
    std::unique_ptr<platform::scoped_virtual_backend> backend;
    sim::reader reader;
    sim::virtual_link link(reader);
    sim::lpt_link lpt(reader);
    if (sim_mode) {
        if (!ctx.card.empty()) {
            auto card = sim::make_card(ctx.card);
            if (!card) {
                std::string known;
                for (auto& c : sim::card_names()) known += " " + c;
                std::fprintf(stderr, "cardrw: the virtual reader has no card '%s' (known:%s)\n", ctx.card.c_str(),
                             known.empty() ? " none" : known.c_str());
                return 2;
            }
            reader.insert(std::move(card));
        }
        for (auto& spec : fault_specs) {
            std::string error;
            auto f = sim::parse_fault(spec, error);
            if (!f) return tool::usage_error(("--fault: " + error).c_str());
            reader.add_fault(*f);
        }
        backend = std::make_unique<platform::scoped_virtual_backend>();
        (*backend)->attach(platform::port_name(ctx.port), &link);
        if (ctx.port > 100) (*backend)->attach_parallel(platform::lpt_name(uint16_t(ctx.port)), &lpt);
    } else if (!fault_specs.empty()) {
        return tool::usage_error("--fault needs --sim");
    }
    const bool parallel = ctx.port > 100;
    if (!device.empty() && (parallel ? cardrw_set_lpt_path(ctx.port, device.c_str())
                                     : cardrw_set_port_path(ctx.port, device.c_str())) != 0)
        return tool::usage_error("cannot map the device path");

    if (!command->needs_reader) return command->run(ctx);
    const int32_t handle = ic_init(ctx.port, ctx.baud);
    if (handle < 0) {
        const std::string path = parallel ? platform::lpt_name(uint16_t(ctx.port)) : platform::port_name(ctx.port);
        std::fprintf(stderr, "cardrw: cannot open the reader on %s: %d (%s)\n",
                     sim_mode ? "the virtual reader" : path.c_str(), handle, tool::describe(handle).c_str());
        return 1;
    }
    ctx.handle = handle;
    const int status = command->run(ctx);
    const int16_t closed = ic_exit(handle);
    return status ? status : tool::report("closing the port", closed);
}
