// The tool's command line: its options, parsed GNU-style wherever they stand.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace cardrw::tool {

enum class opt {
    device,
    port,
    lpt,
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
    probe,
    removed,
    timeout,
    keep_going,
    last_attempt,
    data,
    reader,
    db,
    station,
    batch_name,
    resume,
    report,
    csv,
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

// The options in the order --help lists them.
std::span<const option_spec> options();
std::string option_label(const option_spec& o);  // "-d, --device PATH"
const char* option_about(const option_spec& o);  // nullptr for an option not listed

// What the command line asked for, before anything is opened.
struct request {
    bool device_given = false, port_given = false;
    bool lpt_given = false;           // --lpt BASE: ctx.port is the I/O base
    bool parallel_mode_baud = false;  // --baud 0 or 1: a parallel-port mode
    std::vector<std::string> faults;
    std::string state;
    bool help = false, version = false, man = false;
    unsigned command_options = 0;  // the command_option bits used
    std::string first_command_option;
    std::vector<std::string> positional;
    bool code_from_stdin = false;  // --code -: read by read_code_from_stdin once parsing is done
};

// Parses argv into ctx and rq: options anywhere, "--" ends them, "-" and
// negative numbers are arguments. Returns 0 or the exit status of a usage
// error (after its message).
int parse_command_line(int argc, char** argv, context& ctx, request& rq);
// Reads the code that --code - asks for from standard input: 0 or the exit status.
int read_code_from_stdin(context& ctx);

}  // namespace cardrw::tool
