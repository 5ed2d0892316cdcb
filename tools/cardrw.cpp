// cardrw: the command-line tool. It opens the reader on a device path, a port
// number or the built-in virtual reader, and runs one command.
#include "cardrw.h"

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
#include "sim/lpt_link.h"
#include "sim/reader.h"
#include "sim/state_file.h"
#include "sim/virtual_link.h"
#include "tools/command_line.h"
#include "tools/manual.h"
#include "tools/tool.h"

#ifndef CARDRW_PROJECT_VERSION
#error "CARDRW_PROJECT_VERSION comes from the build"
#endif

using namespace cardrw;

namespace {

// Turns one command line into one exit status. main parses the options, finds the command in the
// table that registrars fill before main starts, refuses options the command does not take, and
// runs commands that need no reader at once. For the others it settles which reader is meant, maps
// the device path or sets up the virtual reader, and opens the port where the command's access
// level asks for it. The help, the per-command help and the manual are printed from the same
// option and command tables, so a new command or option shows up in all of them.
constexpr const char* synopsis = "cardrw [OPTIONS] COMMAND [ARGS...]";
constexpr const char* description =
    "Reads and writes memory cards and talks to the reader itself, through a contact card reader on a serial port, or "
    "through the built-in virtual reader. The reader must be named: --device PATH, --port N, --sim, or the environment "
    "variable CARDRW_DEVICE. Options may stand anywhere; -- ends them. Numbers are decimal or 0x-prefixed hex; data is "
    "pairs of hex digits, optionally separated by spaces or colons.";

// A usage string is "ARGS  summary", split at the first double space. "[COMMAND]  the tool's help"
// of help gives the label "help [COMMAND]"; a usage without a double space, as that of chips, is
// all summary and the label is the bare name. An argument list must therefore never hold two
// spaces in a row.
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
    // An option without an about text is accepted on the command line but stays out of this list
    // and out of the manual.
    for (auto& o : tool::options())
        if (tool::option_about(o)) std::printf("  %-22s %s\n", tool::option_label(o).c_str(), tool::option_about(o));
    std::printf("\ncommands (cardrw help COMMAND tells more):\n");
    for (auto& c : tool::commands()) print_command_line(stdout, c);
    std::printf(
        "\nexit status: 0 success, 1 the operation failed, 2 a usage error (nothing was sent)\nenvironment: "
        "CARDRW_DEVICE names the reader's device and CARDRW_BAUD its rate when no option does; CARDRW_CODE_FILE a "
        "file (readable by its owner only) that holds the security code\n");
}

// Serves both "help COMMAND" and "COMMAND --help". It splits the usage at the double space as
// print_command_line does.
int command_help(const tool::command_entry& c) {
    const char* gap = std::strstr(c.usage, "  ");
    const std::string args = gap ? std::string(c.usage, gap) : std::string();
    std::printf("usage: cardrw [OPTIONS] %s%s%s\n\n%s\n", c.name, args.empty() ? "" : " ", args.c_str(),
                gap ? gap + 2 : c.usage);
    if (c.help) std::printf("\n%s\n", c.help);
    // more_help is a function rather than a text, so that its answer is built at the time of
    // printing, when all registrars have run; the chip commands list their chips this way.
    if (c.more_help) std::printf("\n%s\n", c.more_help().c_str());
    bool first = true;
    for (auto& o : tool::options()) {
        // An option that belongs to no single command has no bit here and is skipped. The heading
        // waits for the first match, so a command without options of its own gets no empty
        // section.
        if (!(o.command_bit & c.options)) continue;
        if (first) std::printf("\noptions of %s:\n", c.name);
        first = false;
        std::printf("  %-22s %s\n", tool::option_label(o).c_str(), o.about);
    }
    return 0;
}

// Builds the page from the tables print_help uses, and writes it out in one go at the end once all
// sections are in.
int print_manual() {
    tool::manual m("CARDRW", CARDRW_PROJECT_VERSION, "cardrw",
                   "read and write smart cards through a contact card reader");
    m.synopsis(synopsis);
    m.section("DESCRIPTION");
    m.paragraph(description);
    m.section("OPTIONS");
    for (auto& o : tool::options())
        if (tool::option_about(o)) m.item(tool::option_label(o), tool::option_about(o));
    m.section("COMMANDS");
    for (auto& c : tool::commands()) {
        const char* gap = std::strstr(c.usage, "  ");
        const std::string args = gap ? std::string(c.usage, gap) : std::string();
        // One paragraph per command: the summary, then its help after a full stop, then the text
        // built by more_help. A registrar's summary should therefore not end in a full stop of its
        // own.
        m.item(std::string(c.name) + (args.empty() ? "" : " " + args),
               std::string(gap ? gap + 2 : c.usage) + (c.help ? std::string(". ") + c.help : std::string()) +
                   (c.more_help ? " " + c.more_help() : std::string()));
    }
    m.section("ENVIRONMENT");
    m.item("CARDRW_DEVICE", "the reader's device path when none of --device, --port and --sim is given");
    m.item("CARDRW_BAUD", "the line rate to open at when --baud is not given");
    m.item("CARDRW_CODE_FILE",
           "a file holding the security code as hex, presented by read, write, verify and erase when no --code is "
           "given and by verify-code without a code; it must belong to the user and be readable by nobody else");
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
    // Zeroed first, so that the text is terminated even if lib_ver writes only the characters.
    char lib[20] = {};
    lib_ver(lib);
    std::printf("cardrw %s\nlibrary version: %s (%s)\n", CARDRW_PROJECT_VERSION, cardrw_version(), lib);
    return 0;
}

// Without an argument this prints what --help alone prints; with one it ends in command_help.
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

// -v: the library's trace lines on stderr.
void CARDRW_CALL print_trace(void*, const cardrw_trace_event* event) {
    // On stderr, so that the trace does not mix with a dump or raw data on standard output.
    std::fprintf(stderr, "trace: %s\n", event->text);
}

// With access::nothing main runs help before it looks for a reader, so it works with no device
// named.
const tool::command_registrar help_reg("help", "[COMMAND]  the tool's help, or one command's", help_command,
                                       tool::access::nothing);

}  // namespace

// The order of the checks matters: everything that can be refused from the command line alone is
// refused with status 2 before a port is opened, so a usage error sends nothing to a card.
int main(int argc, char** argv) {
    tool::context ctx;
    tool::request rq;
    if (int r = tool::parse_command_line(argc, argv, ctx, rq)) return r;
    // Set before any other library call that a command makes, so that the trace also covers the
    // opening of the port.
    if (ctx.verbose) cardrw_set_trace(print_trace, nullptr);
    if (rq.man) return print_manual();
    if (rq.version) return print_version();
    if (rq.help && rq.positional.empty()) {
        print_help();
        return 0;
    }
    if (rq.positional.empty()) return tool::usage_error("no command given");
    const std::string name = rq.positional[0];
    // The command's own name is dropped: args[0] is its first argument, for instance the chip in
    // "read sle4442 0 16".
    ctx.args.assign(rq.positional.begin() + 1, rq.positional.end());
    const tool::command_entry* command = tool::find_command(name);
    if (!command) return tool::usage_error("unknown command '" + name + "'");
    if (rq.help) return command_help(*command);
    // The mask leaves the bits of options that were given and that this command does not list.
    // With -o given to erase, which lists only the code options, the output bit remains and the
    // command is refused instead of quietly ignoring -o.
    if (rq.command_options & ~command->options)
        return tool::usage_error(name + " takes no " + rq.first_command_option +
                                 (command->options ? " (cardrw help " + name + " lists its options)" : ""));
    if (rq.code_from_stdin) {
        // Standard input can be read to its end only once, so the code and the data cannot both
        // come from it.
        if (!ctx.input.empty() && ctx.input == "-")
            return tool::usage_error("--code - and -f - both read standard input");
        if (int r = tool::read_code_from_stdin(ctx)) return r;
    }

    if (command->needs == tool::access::nothing) return command->run(ctx);

    // CARDRW_BAUD sets the default rate as CARDRW_DEVICE sets the device.
    if (!ctx.baud_given && !rq.parallel_mode_baud)
        if (const char* env = std::getenv("CARDRW_BAUD"); env && *env) {
            // Parsed wide and compared with INT32_MAX before the cast: 4294976896 would otherwise
            // wrap to 9600 and pass as a valid rate.
            long long rate = 0;
            if (!tool::parse_number(env, rate) || rate > INT32_MAX || !device::accepted_rate(int32_t(rate)))
                return tool::usage_error(std::string("CARDRW_BAUD=") + env +
                                         " is not a rate of the reader: 1200 2400 4800 9600 19200 28800 38400 57600 "
                                         "115200");
            ctx.baud = int32_t(rate);
            ctx.baud_given = true;
        }

    // The reader must be named: nothing falls back to a port nobody asked for.
    // With --lpt, --device names the parport device and --sim the virtual one.
    if (rq.lpt_given && rq.port_given) return tool::usage_error("give only one of --port and --lpt");
    if (rq.parallel_mode_baud && !rq.lpt_given)
        return tool::usage_error("--baud 0 and 1 are the parallel port's modes: they need --lpt");
    if (ctx.baud_given && rq.lpt_given)
        return tool::usage_error(
            "--baud " + std::to_string(ctx.baud) +
            " is a serial rate: on the parallel port --baud takes 0 (nibble mode) or 1 (byte mode)");
    // Counts the ways a reader was named. --sim --port 2 gives 2 and is refused; with --lpt,
    // --device only says where the parallel port is, so it is not counted.
    if (int(ctx.sim) + int(rq.device_given && !rq.lpt_given) + int(rq.port_given) > 1)
        return tool::usage_error("give only one of --device, --port and --sim");
    // The environment is asked only when no option names a reader, so an option overrides it
    // rather than conflicting with it.
    if (!ctx.sim && !rq.device_given && !rq.port_given && !rq.lpt_given) {
        const char* env = std::getenv("CARDRW_DEVICE");
        if (!env || !*env)
            return tool::usage_error("no reader named: give --device PATH, --port N or --sim (or set CARDRW_DEVICE)");
        ctx.device = env;
        // From here the path counts as one given by --device, which makes the code below register
        // it for the port.
        rq.device_given = true;
    }
    // Refused rather than ignored: someone who asks for a fault or a state file on a real reader
    // would otherwise believe it was in effect.
    if (!ctx.sim && (!rq.faults.empty() || !rq.state.empty() || !ctx.card.empty()))
        return tool::usage_error("--card, --fault and --state are for the virtual reader: they need --sim");

    // The virtual reader lives in this process on the virtual clock.
    std::unique_ptr<platform::scoped_virtual_backend> backend;
    // Declared outside the branch below because the back end holds pointers to the links, and the
    // after_command hook refers to the reader, for as long as the command runs.
    sim::reader reader;
    sim::virtual_link link(reader);
    sim::lpt_link lpt(reader);
    std::unique_ptr<sim::state_file> state;
    if (ctx.sim) {
        if (!ctx.card.empty()) {
            auto card = sim::make_card(ctx.card);
            if (!card) {
                // Each name is added with a space before it, which also separates the list from
                // "known:" in the message.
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
            // Kept in the outer variable, not in this block, since the hook below uses it after
            // each command of the reader.
            state = std::make_unique<sim::state_file>(rq.state);
            std::string error;
            if (!state->load(reader, error)) {
                std::fprintf(stderr, "cardrw: cannot load the virtual reader's state: %s\n", error.c_str());
                return 1;
            }
            // A change that cannot be kept ends the run before the reader
            // answers, so that no command passes for done (exit 1).
            reader.after_command = [&] {
                std::string e;
                if (state->save_if_changed(reader, e)) return;
                std::fprintf(stderr, "cardrw: cannot save the virtual reader's state: %s\n", e.c_str());
                std::exit(1);
            };
        }
        backend = std::make_unique<platform::scoped_virtual_backend>();
        (*backend)->attach(platform::port_name(ctx.port), &link);
        // Port numbers above 100 mean parallel ports. The same limit picks between
        // cardrw_set_lpt_path and cardrw_set_port_path for a real device, so the two must change
        // together.
        if (ctx.port > 100) (*backend)->attach_parallel(platform::lpt_name(uint16_t(ctx.port)), &lpt);
    } else if (rq.device_given && (ctx.port > 100 ? cardrw_set_lpt_path(ctx.port, ctx.device.c_str())
                                                  : cardrw_set_port_path(ctx.port, ctx.device.c_str())) != 0) {
        return tool::usage_error("cannot use the device path '" + ctx.device + "'");
    }

    // Commands of this level get the port configured but not opened, and open whatever they need
    // themselves.
    if (command->needs == tool::access::port) return command->run(ctx);
    // Only the reader level is opened here. Commands with access::checked, such as read and write,
    // call open_reader themselves after they have checked their arguments.
    if (command->needs == tool::access::reader)
        if (int r = tool::open_reader(ctx)) return r;
    const int status = command->run(ctx);
    // No handle means that the command stopped before opening the reader, so there is nothing to
    // close.
    if (ctx.handle <= 0) return status;
    const int16_t closed = ic_exit(ctx.handle);
    // The port is closed after a failed command too, but the command's own status wins: a failure
    // to close decides the exit status only when the command returned 0.
    return status ? status : tool::report("closing the port", closed);
}
