#include "tools/command_line.h"

#include <cctype>
#include <cstdio>

#include "device/device.h"
#include "sim/faults.h"

namespace cardrw::tool {

namespace {

constexpr option_spec option_table[] = {
    {"device", 'd', "PATH", opt::device, 0, "the reader's serial device, for instance /dev/ttyUSB0"},
    {"port", 'p', "N", opt::port, 0, "the port numbered 0..19 (/dev/ttyS0 to /dev/ttyS19, COM1 to COM20 on Windows)"},
    {"lpt", 0, "BASE", opt::lpt, 0,
     "the reader on the parallel port at I/O base BASE (0x378 = /dev/parport0; --device maps another parport "
     "device); --baud 1 for byte mode, 0 (the default there) for nibble mode"},
    {"sim", 0, nullptr, opt::sim, 0, "use the built-in virtual reader"},
    {"baud", 'b', "RATE", opt::baud, 0,
     "the line rate to open at, and the rate set-baud tries first (default 9600; 1200 2400 4800 9600 19200 28800 38400 "
     "57600 115200)"},
    {"card", 'c', "CHIP", opt::card, 0, "with --sim: the card in the virtual reader (see cardrw chips)"},
    {"fault", 0, "SPEC", opt::fault, 0, nullptr},  // listed with the fault kinds below
    {"state", 0, "FILE", opt::state, 0,
     "with --sim: keep the virtual reader and its card in FILE between runs (as cardrw-sim --state)"},
    {"verbose", 'v', nullptr, opt::verbose, 0, "print the frame trace on standard error (codes and keys hidden)"},
    {"help", 'h', nullptr, opt::help, 0, "this help, or with a command that command's help"},
    {"version", 'V', nullptr, opt::version, 0, "the tool's and the library's versions"},
    {"output", 'o', "FILE", opt::output, opt_output,
     "read: write the bytes to FILE (- for standard output), raw unless --format hex"},
    {"format", 0, "hex|raw", opt::format, opt_output, "read: a hex dump, or the bytes as they are"},
    {"file", 'f', "FILE", opt::input, opt_input,
     "write, verify: take the data from FILE; apdu: the APDUs, one a line (- for standard input)"},
    {"no-verify", 0, nullptr, opt::no_verify, opt_no_verify, "write: do not read back and compare"},
    {"code", 0, "HEX", opt::code, opt_code,
     "read, write, erase: present this security code first, once (- reads it from standard input)"},
    {"slot", 0, "N", opt::slot, opt_slot, "atr, apdu: the card slot (0, the default) or a SAM slot (1 to 3)"},
    {"reset", 0, nullptr, opt::reset, opt_reset, "apdu: reset the card first and show its answer to reset"},
    {"probe", 0, nullptr, opt::probe, opt_probe, "list: look for a reader on each device (version requests only)"},
    {"removed", 0, nullptr, opt::removed, opt_removed, "wait: wait for the card to be taken out"},
    {"timeout", 0, "S", opt::timeout, opt_timeout, "wait: give up after S seconds (up to 3 decimals; default: never)"},
    {"keep-going", 0, nullptr, opt::keep_going, opt_keep_going,
     "apdu: send every APDU even after a status other than 90 00 or 61 xx"},
    {"last-attempt", 0, nullptr, opt::last_attempt, opt_last_attempt,
     "read, write, erase, verify-code: present the code even when one attempt is left (a wrong one locks the card)"},
    {"data", 0, "ROWS.csv", opt::data, opt_batch,
     "batch: the rows, one card each (CSV, the first line names the fields)"},
    {"reader", 0, "DEV", opt::reader, opt_batch, "batch: a reader's serial device (repeatable: one thread each)"},
    {"db", 0, "URL", opt::db, opt_batch,
     "batch: the record, sqlite:PATH or a path (default batch.db), or postgresql://... for several stations"},
    {"station", 0, "NAME", opt::station, opt_batch, "batch: this station's name in the record (default: the host's)"},
    {"name", 0, "NAME", opt::batch_name, opt_batch, "batch: the batch's name (default: the data file's name)"},
    {"resume", 0, nullptr, opt::resume, opt_batch,
     "batch: continue a batch this station worked on; a card left in progress is read back (done) or spoiled"},
    {"report", 0, "URL", opt::report, opt_batch, "batch: print the record's counts, rate and failed cards"},
    {"csv", 0, nullptr, opt::csv, opt_batch, "batch --report: every card record as CSV"},
    {"man", 0, nullptr, opt::man, 0, nullptr},  // the manual page, for the build
};

// Built at run time from the simulator's own texts, so it cannot stand in the constexpr table;
// option_about puts it in place of that row's nullptr.
const std::string fault_about = std::string("with --sim: a fault for the virtual reader to inject, ") +
                                sim::fault_syntax + " (repeatable); kinds: " + sim::fault_kinds;

}  // namespace

// An option without a short name starts at the dashes, as in "--lpt BASE", and a flag ends after
// its name, as in "-v, --verbose".
std::string option_label(const option_spec& o) {
    std::string s;
    if (o.short_name) s = std::string("-") + o.short_name + ", ";
    s += std::string("--") + o.long_name;
    if (o.value) s += std::string(" ") + o.value;
    return s;
}

const char* option_about(const option_spec& o) { return o.id == opt::fault ? fault_about.c_str() : o.about; }

namespace {

// "S" or "S.FFF" seconds -> milliseconds; no sign, at most 2000000 s.
bool parse_seconds(const std::string& text, int32_t& ms) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    long long s = 0;
    if (whole.empty() || !parse_number(whole, s) || whole.compare(0, 2, "0x") == 0 || s > 2'000'000) return false;
    if (dot != std::string::npos && (part.empty() || part.size() > 3)) return false;
    long long fraction = 0;
    for (size_t i = 0; i < 3; ++i) {
        const char c = i < part.size() ? part[i] : '0';
        if (c < '0' || c > '9') return false;
        fraction = fraction * 10 + (c - '0');
    }
    ms = int32_t(s * 1000 + fraction);
    return true;
}

// Takes exact names only: an abbreviation such as --verb is not found.
const option_spec* find_long(const std::string& name) {
    for (auto& o : option_table)
        if (name == o.long_name) return &o;
    return nullptr;
}

// Rows without a short name hold 0, which cannot match, because the characters come from argv
// words and those hold no NUL.
const option_spec* find_short(char c) {
    for (auto& o : option_table)
        if (o.short_name == c) return &o;
    return nullptr;
}

// One option with its value: 0 to go on, else the exit status.
int take_option(const option_spec& o, const std::string& value, context& ctx, request& rq) {
    const std::string name = std::string("--") + o.long_name;
    long long n = 0;
    if (o.command_bit) {
        if (!rq.command_options) rq.first_command_option = name;
        rq.command_options |= o.command_bit;
    }
    switch (o.id) {
    case opt::device:
        if (value.empty()) return usage_error("--device needs a path; an empty one names no device");
        ctx.device = value;
        rq.device_given = true;
        break;
    case opt::port:
        if (!number_argument("--port", value, 0, 19, n)) return 2;
        ctx.port = int16_t(n);
        rq.port_given = true;
        break;
    case opt::lpt:
        if (!number_argument("--lpt", value, 101, 0x7FFF, n)) return 2;
        ctx.port = int16_t(n);
        rq.lpt_given = true;
        break;
    case opt::sim:
        ctx.sim = true;
        break;
    case opt::baud:
        if (parse_number(value, n) && (n == 0 || n == 1)) {  // the parallel port's modes
            ctx.baud = int32_t(n);
            rq.parallel_mode_baud = true;
            break;
        }
        if (!parse_number(value, n) || n > INT32_MAX || !device::accepted_rate(int32_t(n)))
            return usage_error("--baud " + value +
                               " is not a rate of the reader: 1200 2400 4800 9600 19200 28800 38400 57600 115200");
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
        if (value.empty()) return usage_error("--state needs a file");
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
        if (value.empty()) return usage_error("-o needs a file (- for standard output)");
        ctx.output = value;
        break;
    case opt::format:
        if (value == "hex")
            ctx.format = output_format::hex;
        else if (value == "raw")
            ctx.format = output_format::raw;
        else
            return usage_error("--format takes hex or raw");
        break;
    case opt::input:
        if (value.empty()) return usage_error("-f needs a file (- for standard input)");
        ctx.input = value;
        break;
    case opt::no_verify:
        ctx.verify = false;
        break;
    case opt::slot:
        if (!number_argument("--slot", value, 0, 3, n)) return 2;
        ctx.slot = uint8_t(n);
        break;
    case opt::reset:
        ctx.reset = true;
        break;
    case opt::probe:
        ctx.probe = true;
        break;
    case opt::removed:
        ctx.removed = true;
        break;
    case opt::timeout:
        if (!parse_seconds(value, ctx.timeout_ms))
            return usage_error("--timeout takes seconds, 0 to 2000000 with up to 3 decimals: " + value);
        break;
    case opt::keep_going:
        ctx.keep_going = true;
        break;
    case opt::last_attempt:
        ctx.last_attempt = true;
        break;
    case opt::data:
        if (value.empty()) return usage_error("--data needs a file");
        ctx.data = value;
        break;
    case opt::reader:
        if (value.empty()) return usage_error("--reader needs a device path");
        ctx.readers.push_back(value);
        break;
    case opt::db:
        if (value.empty()) return usage_error("--db needs a URL or a path");
        ctx.db = value;
        break;
    case opt::station:
        if (value.empty()) return usage_error("--station needs a name");
        ctx.station = value;
        break;
    case opt::batch_name:
        if (value.empty()) return usage_error("--name needs a name");
        ctx.batch_name = value;
        break;
    case opt::report:
        if (value.empty()) return usage_error("--report needs a URL or a path");
        ctx.report = value;
        break;
    case opt::resume:
        ctx.resume = true;
        break;
    case opt::csv:
        ctx.csv = true;
        break;
    case opt::code: {
        // The code itself is never repeated in a message.
        std::string error;
        ctx.code.clear();
        rq.code_from_stdin = value == "-";
        if (!rq.code_from_stdin && !parse_hex(value, ctx.code, error))
            return usage_error("--code takes the code as hex: " + error);
        if (ctx.code.size() > 255) return usage_error("--code: a code is at most 255 bytes");
        ctx.code_given = true;
        break;
    }
    }
    return 0;
}

}  // namespace

std::span<const option_spec> options() { return option_table; }

// GNU-style parsing: options anywhere, "--" ends them, "-" and negative
// numbers are arguments. Returns 0 or the exit status of a usage error.
int parse_command_line(int argc, char** argv, context& ctx, request& rq) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A dash and a digit make a word an argument, so "-5" needs no "--" before it. No option
        // can therefore have a digit as its short name.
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
            // For "--baud=9600" eq is 6, so the name is the 4 characters from index 2 and the
            // value is "9600". Only the first equals sign splits, so a value may hold more of
            // them.
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const option_spec* o = find_long(name);
            if (!o) return usage_error("unknown option --" + name);
            std::string value;
            if (o->value) {
                if (eq != std::string::npos)
                    value = a.substr(eq + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return usage_error("--" + name + " needs " + o->value);
            } else if (eq != std::string::npos) {
                return usage_error("--" + name + " takes no value");
            }
            if (int r = take_option(*o, value, ctx, rq)) return r;
            continue;
        }
        // Short options, flags possibly grouped ("-vh"); a value follows in
        // the same word or the next.
        for (size_t k = 1; k < a.size(); ++k) {
            const option_spec* o = find_short(a[k]);
            if (!o) return usage_error(std::string("unknown option -") + a[k]);
            std::string value;
            // "-vd/dev/ttyUSB0" sets verbose, then gives d the rest of the word as its path.
            if (o->value) {
                if (k + 1 < a.size())
                    value = a.substr(k + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return usage_error(std::string("-") + a[k] + " needs " + o->value);
                // Ends the loop over this word, whose remaining letters were the value and not
                // options.
                k = a.size();
            }
            if (int r = take_option(*o, value, ctx, rq)) return r;
        }
    }
    return 0;
}

int read_code_from_stdin(context& ctx) { return code_from_stdin(ctx); }

}  // namespace cardrw::tool
