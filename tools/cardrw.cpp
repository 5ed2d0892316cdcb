// cardrw: the command-line tool. It opens the reader on a device path, a port
// number or the built-in virtual reader, and runs one command.
#include "cardrw.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device/device.h"
#include "platform/platform.h"
#include "platform/virtual_serial.h"
#include "sim/cards.h"
#include "sim/faults.h"
#include "sim/reader.h"
#include "sim/state_file.h"
#include "sim/virtual_link.h"
#include "tools/manual.h"
#include "tools/tool.h"

#ifndef CARDRW_PROJECT_VERSION
#error "CARDRW_PROJECT_VERSION comes from the build"
#endif

using namespace cardrw;

namespace {

enum class opt {
    device,
    port,
    sim,
    baud,
    card,
    fault,
    state,
    verbose,
    help,
    version,
    output,
    format,
    input,
    no_verify,
    code,
    slot,
    reset,
    man
};

struct option_spec {
    const char* long_name;
    char short_name;    // 0 when there is none
    const char* value;  // the value's name, nullptr for a flag
    opt id;
    unsigned command_bit;  // 0 for the tool's own options
    const char* about;     // nullptr: not listed
};

constexpr option_spec option_table[] = {
    {"device", 'd', "PATH", opt::device, 0, "the reader's serial device, for instance /dev/ttyUSB0"},
    {"port", 'p', "N", opt::port, 0, "the port numbered 0..19 (/dev/ttyS0 to /dev/ttyS19, COM1 to COM20 on Windows)"},
    {"sim", 0, nullptr, opt::sim, 0, "use the built-in virtual reader"},
    {"baud", 'b', "RATE", opt::baud, 0,
     "the line rate to open at, and the rate set-baud tries first (default 9600; 1200 2400 4800 9600 19200 28800 38400 "
     "57600 115200)"},
    {"card", 'c', "CHIP", opt::card, 0, "with --sim: the card in the virtual reader (see cardrw chips)"},
    {"fault", 0, "SPEC", opt::fault, 0, nullptr},  // listed with the fault kinds below
    {"state", 0, "FILE", opt::state, 0,
     "with --sim: keep the virtual reader and its card in FILE between runs (as cardrw-sim --state)"},
    {"verbose", 'v', nullptr, opt::verbose, 0, "say what is opened and closed, on standard error"},
    {"help", 'h', nullptr, opt::help, 0, "this help, or with a command that command's help"},
    {"version", 'V', nullptr, opt::version, 0, "the tool's and the library's versions"},
    {"output", 'o', "FILE", opt::output, tool::opt_output,
     "read: write the bytes to FILE (- for standard output), raw unless --format hex"},
    {"format", 0, "hex|raw", opt::format, tool::opt_output, "read: a hex dump, or the bytes as they are"},
    {"file", 'f', "FILE", opt::input, tool::opt_input, "write: take the data from FILE (- for standard input)"},
    {"no-verify", 0, nullptr, opt::no_verify, tool::opt_no_verify, "write: do not read back and compare"},
    {"code", 0, "HEX", opt::code, tool::opt_code,
     "read, write, erase: present this security code first, once (- reads it from standard input)"},
    {"slot", 0, "N", opt::slot, tool::opt_slot, "atr, apdu: the card slot (0, the default) or a SAM slot (1 to 3)"},
    {"reset", 0, nullptr, opt::reset, tool::opt_reset, "apdu: reset the card first and show its answer to reset"},
    {"man", 0, nullptr, opt::man, 0, nullptr},  // the manual page, for the build
};

const std::string fault_about = std::string("with --sim: a fault for the virtual reader to inject, ") +
                                sim::fault_syntax + " (repeatable); kinds: " + sim::fault_kinds;

std::string option_label(const option_spec& o) {
    std::string s;
    if (o.short_name) s = std::string("-") + o.short_name + ", ";
    s += std::string("--") + o.long_name;
    if (o.value) s += std::string(" ") + o.value;
    return s;
}

const char* option_about(const option_spec& o) { return o.id == opt::fault ? fault_about.c_str() : o.about; }

constexpr const char* synopsis = "cardrw [OPTIONS] COMMAND [ARGS...]";
constexpr const char* description =
    "Reads and writes memory cards and talks to the reader itself, through a contact card reader on a serial port, or "
    "through the built-in virtual reader. The reader must be named: --device PATH, --port N, --sim, or the environment "
    "variable CARDRW_DEVICE. Options may stand anywhere; -- ends them. Numbers are decimal or 0x-prefixed hex; data is "
    "pairs of hex digits, optionally separated by spaces or colons.";

void print_command_line(FILE* out, const tool::command_entry& c) {
    const char* gap = std::strstr(c.usage, "  ");
    const std::string args = gap ? std::string(c.usage, gap) : std::string();
    const char* summary = gap ? gap + 2 : c.usage;
    const std::string label = std::string(c.name) + (args.empty() ? "" : " " + args);
    // A long synopsis takes a line of its own.
    if (label.size() > 42)
        std::fprintf(out, "  %s\n  %-42s %s\n", label.c_str(), "", summary);
    else
        std::fprintf(out, "  %-42s %s\n", label.c_str(), summary);
}

void print_help() {
    std::printf("usage: %s\n\n%s\n\noptions:\n", synopsis, description);
    for (auto& o : option_table)
        if (option_about(o)) std::printf("  %-22s %s\n", option_label(o).c_str(), option_about(o));
    std::printf("\ncommands (cardrw help COMMAND tells more):\n");
    for (auto& c : tool::commands()) print_command_line(stdout, c);
    std::printf(
        "\nexit status: 0 success, 1 the operation failed, 2 a usage error (nothing was sent)\nenvironment: "
        "CARDRW_DEVICE names the reader's device when no option does\n");
}

int command_help(const tool::command_entry& c) {
    const char* gap = std::strstr(c.usage, "  ");
    const std::string args = gap ? std::string(c.usage, gap) : std::string();
    std::printf("usage: cardrw [OPTIONS] %s%s%s\n\n%s\n", c.name, args.empty() ? "" : " ", args.c_str(),
                gap ? gap + 2 : c.usage);
    if (c.help) std::printf("\n%s\n", c.help);
    bool first = true;
    for (auto& o : option_table) {
        if (!(o.command_bit & c.options)) continue;
        if (first) std::printf("\noptions of %s:\n", c.name);
        first = false;
        std::printf("  %-22s %s\n", option_label(o).c_str(), o.about);
    }
    return 0;
}

int print_manual() {
    tool::manual m("CARDRW", CARDRW_PROJECT_VERSION, "cardrw",
                   "read and write smart cards through a contact card reader");
    m.synopsis(synopsis);
    m.section("DESCRIPTION");
    m.paragraph(description);
    m.section("OPTIONS");
    for (auto& o : option_table)
        if (option_about(o)) m.item(option_label(o), option_about(o));
    m.section("COMMANDS");
    for (auto& c : tool::commands()) {
        const char* gap = std::strstr(c.usage, "  ");
        const std::string args = gap ? std::string(c.usage, gap) : std::string();
        m.item(std::string(c.name) + (args.empty() ? "" : " " + args),
               std::string(gap ? gap + 2 : c.usage) + (c.help ? std::string(". ") + c.help : std::string()));
    }
    m.section("ENVIRONMENT");
    m.item("CARDRW_DEVICE", "the reader's device path when none of --device, --port and --sim is given");
    m.section("EXIT STATUS");
    m.paragraph(
        "0 when the command succeeded, 1 when it failed (the message says what was being done, why it failed, and the "
        "library's code and its err_ name), 2 for a usage error: then nothing was sent to the reader.");
    m.section("SEE ALSO");
    m.paragraph("cardrw-sim(1)");
    std::fputs(m.text().c_str(), stdout);
    return 0;
}

int print_version() {
    char lib[20] = {};
    lib_ver(lib);
    std::printf("cardrw %s\nlibrary version: %s\n", CARDRW_PROJECT_VERSION, lib);
    return 0;
}

int help_command(tool::context& ctx) {
    if (ctx.args.empty()) {
        print_help();
        return 0;
    }
    if (ctx.args.size() > 1) return tool::usage_error("help takes one command");
    const tool::command_entry* c = tool::find_command(ctx.args[0]);
    if (!c) return tool::usage_error("unknown command '" + ctx.args[0] + "'");
    return command_help(*c);
}

const tool::command_registrar help_reg("help", "[COMMAND]  the tool's help, or one command's", help_command,
                                       tool::access::nothing);

// What the command line asked for, before anything is opened.
struct request {
    bool device_given = false, port_given = false;
    std::vector<std::string> faults;
    std::string state;
    bool help = false, version = false, man = false;
    unsigned command_options = 0;  // the command_option bits used
    std::string first_command_option;
    std::vector<std::string> positional;
};

const option_spec* find_long(const std::string& name) {
    for (auto& o : option_table)
        if (name == o.long_name) return &o;
    return nullptr;
}

const option_spec* find_short(char c) {
    for (auto& o : option_table)
        if (o.short_name == c) return &o;
    return nullptr;
}

// Reads a code given as "-" from standard input: one line of hex.
bool code_from_stdin(std::vector<uint8_t>& code, std::string& error) {
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) {
        error = "no code on standard input";
        return false;
    }
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return tool::parse_hex(text, code, error);
}

// One option with its value: 0 to go on, else the exit status.
int take_option(const option_spec& o, const std::string& value, tool::context& ctx, request& rq) {
    const std::string name = std::string("--") + o.long_name;
    long long n = 0;
    if (o.command_bit) {
        if (!rq.command_options) rq.first_command_option = name;
        rq.command_options |= o.command_bit;
    }
    switch (o.id) {
    case opt::device:
        if (value.empty()) return tool::usage_error("--device needs a path; an empty one names no device");
        ctx.device = value;
        rq.device_given = true;
        break;
    case opt::port:
        if (!tool::number_argument("--port", value, 0, 19, n)) return 2;
        ctx.port = int16_t(n);
        rq.port_given = true;
        break;
    case opt::sim:
        ctx.sim = true;
        break;
    case opt::baud:
        if (!tool::parse_number(value, n) || n > INT32_MAX || !device::accepted_rate(int32_t(n)))
            return tool::usage_error(
                "--baud " + value + " is not a rate of the reader: 1200 2400 4800 9600 19200 28800 38400 57600 115200");
        ctx.baud = int32_t(n);
        ctx.baud_given = true;
        break;
    case opt::card:
        ctx.card = value;
        for (char& c : ctx.card) c = char(std::tolower(static_cast<unsigned char>(c)));
        break;
    case opt::fault:
        rq.faults.push_back(value);
        break;
    case opt::state:
        if (value.empty()) return tool::usage_error("--state needs a file");
        rq.state = value;
        break;
    case opt::verbose:
        ctx.verbose = true;
        break;
    case opt::help:
        rq.help = true;
        break;
    case opt::version:
        rq.version = true;
        break;
    case opt::man:
        rq.man = true;
        break;
    case opt::output:
        if (value.empty()) return tool::usage_error("-o needs a file (- for standard output)");
        ctx.output = value;
        break;
    case opt::format:
        if (value == "hex")
            ctx.format = tool::output_format::hex;
        else if (value == "raw")
            ctx.format = tool::output_format::raw;
        else
            return tool::usage_error("--format takes hex or raw");
        break;
    case opt::input:
        if (value.empty()) return tool::usage_error("-f needs a file (- for standard input)");
        ctx.input = value;
        break;
    case opt::no_verify:
        ctx.verify = false;
        break;
    case opt::slot:
        if (!tool::number_argument("--slot", value, 0, 3, n)) return 2;
        ctx.slot = uint8_t(n);
        break;
    case opt::reset:
        ctx.reset = true;
        break;
    case opt::code: {
        // The code itself is never repeated in a message.
        std::string error;
        ctx.code.clear();
        const bool ok = value == "-" ? code_from_stdin(ctx.code, error) : tool::parse_hex(value, ctx.code, error);
        if (!ok) return tool::usage_error("--code takes the code as hex: " + error);
        if (ctx.code.size() > 255) return tool::usage_error("--code: a code is at most 255 bytes");
        ctx.code_given = true;
        break;
    }
    }
    return 0;
}

// GNU-style parsing: options anywhere, "--" ends them, "-" and negative
// numbers are arguments. Returns 0 or the exit status of a usage error.
int parse_command_line(int argc, char** argv, tool::context& ctx, request& rq) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool negative_number = a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9';
        if (options_end || a.size() < 2 || a[0] != '-' || negative_number) {
            rq.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        if (a[1] == '-') {
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const option_spec* o = find_long(name);
            if (!o) return tool::usage_error("unknown option --" + name);
            std::string value;
            if (o->value) {
                if (eq != std::string::npos)
                    value = a.substr(eq + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return tool::usage_error("--" + name + " needs " + o->value);
            } else if (eq != std::string::npos) {
                return tool::usage_error("--" + name + " takes no value");
            }
            if (int r = take_option(*o, value, ctx, rq)) return r;
            continue;
        }
        // Short options, flags possibly grouped ("-vh"); a value follows in
        // the same word or the next.
        for (size_t k = 1; k < a.size(); ++k) {
            const option_spec* o = find_short(a[k]);
            if (!o) return tool::usage_error(std::string("unknown option -") + a[k]);
            std::string value;
            if (o->value) {
                if (k + 1 < a.size())
                    value = a.substr(k + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return tool::usage_error(std::string("-") + a[k] + " needs " + o->value);
                k = a.size();
            }
            if (int r = take_option(*o, value, ctx, rq)) return r;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tool::context ctx;
    request rq;
    if (int r = parse_command_line(argc, argv, ctx, rq)) return r;
    if (rq.man) return print_manual();
    if (rq.version) return print_version();
    if (rq.help && rq.positional.empty()) {
        print_help();
        return 0;
    }
    if (rq.positional.empty()) return tool::usage_error("no command given");
    const std::string name = rq.positional[0];
    ctx.args.assign(rq.positional.begin() + 1, rq.positional.end());
    const tool::command_entry* command = tool::find_command(name);
    if (!command) return tool::usage_error("unknown command '" + name + "'");
    if (rq.help) return command_help(*command);
    if (rq.command_options & ~command->options)
        return tool::usage_error(name + " takes no " + rq.first_command_option +
                                 (command->options ? " (cardrw help " + name + " lists its options)" : ""));

    if (command->needs == tool::access::nothing) return command->run(ctx);

    // The reader must be named: nothing falls back to a port nobody asked for.
    if (int(ctx.sim) + int(rq.device_given) + int(rq.port_given) > 1)
        return tool::usage_error("give only one of --device, --port and --sim");
    if (!ctx.sim && !rq.device_given && !rq.port_given) {
        const char* env = std::getenv("CARDRW_DEVICE");
        if (!env || !*env)
            return tool::usage_error("no reader named: give --device PATH, --port N or --sim (or set CARDRW_DEVICE)");
        ctx.device = env;
        rq.device_given = true;
    }
    if (!ctx.sim && (!rq.faults.empty() || !rq.state.empty() || !ctx.card.empty()))
        return tool::usage_error("--card, --fault and --state are for the virtual reader: they need --sim");

    // The virtual reader lives in this process on the virtual clock.
    std::unique_ptr<platform::scoped_virtual_backend> backend;
    sim::reader reader;
    sim::virtual_link link(reader);
    std::unique_ptr<sim::state_file> state;
    if (ctx.sim) {
        if (!ctx.card.empty()) {
            auto card = sim::make_card(ctx.card);
            if (!card) {
                std::string known;
                for (auto& c : sim::card_names()) known += " " + c;
                return tool::usage_error("the virtual reader has no card '" + ctx.card +
                                         "' (known:" + (known.empty() ? " none" : known) + ")");
            }
            reader.insert(std::move(card));
        }
        for (auto& spec : rq.faults) {
            std::string error;
            auto f = sim::parse_fault(spec, error);
            if (!f) return tool::usage_error("--fault: " + error);
            reader.add_fault(*f);
        }
        if (!rq.state.empty()) {
            state = std::make_unique<sim::state_file>(rq.state);
            std::string error;
            if (!state->load(reader, error)) {
                std::fprintf(stderr, "cardrw: cannot load the virtual reader's state: %s\n", error.c_str());
                return 1;
            }
            reader.after_command = [&] {
                std::string e;
                if (!state->save_if_changed(reader, e))
                    std::fprintf(stderr, "cardrw: cannot save the virtual reader's state: %s\n", e.c_str());
            };
        }
        backend = std::make_unique<platform::scoped_virtual_backend>();
        (*backend)->attach(platform::port_name(ctx.port), &link);
    } else if (rq.device_given && cardrw_set_port_path(ctx.port, ctx.device.c_str()) != 0) {
        return tool::usage_error("cannot use the device path '" + ctx.device + "'");
    }

    if (command->needs == tool::access::port) return command->run(ctx);
    if (command->needs == tool::access::reader)
        if (int r = tool::open_reader(ctx)) return r;
    const int status = command->run(ctx);
    if (ctx.handle <= 0) return status;
    const int16_t closed = ic_exit(ctx.handle);
    if (ctx.verbose) std::fprintf(stderr, "cardrw: closed %s\n", ctx.where().c_str());
    return status ? status : tool::report("closing the port", closed);
}
