// The command-line tool's pieces: a table of commands that each tools/cmd_*.cpp
// fills, and helpers for arguments, files and messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cardrw::sim {
class reader;
}

namespace cardrw::tool {

// The options a command may take besides the tool's own; the parser refuses
// any other on that command.
enum command_option : unsigned {
    opt_output = 1u << 0,         // -o FILE, --format hex|raw
    opt_input = 1u << 1,          // -f FILE
    opt_no_verify = 1u << 2,      // --no-verify
    opt_code = 1u << 3,           // --code HEX
    opt_slot = 1u << 4,           // --slot N
    opt_reset = 1u << 5,          // --reset
    opt_probe = 1u << 6,          // --probe
    opt_removed = 1u << 7,        // --removed
    opt_timeout = 1u << 8,        // --timeout S
    opt_keep_going = 1u << 9,     // --keep-going
    opt_last_attempt = 1u << 10,  // --last-attempt
    opt_batch = 1u << 11,         // --data, --reader, --db, --station, --name, --resume, --report, --csv
    opt_listen = 1u << 12,        // --listen ADDRESS:PORT
};

enum class output_format { unset, hex, raw };

struct context {
    int16_t port = 0;         // the port number the reader is on
    int32_t baud = 9600;      // --baud
    bool baud_given = false;  // --baud was given
    bool sim = false;         // --sim: the reader is the built-in virtual one
    std::string device;       // the device path, when one was named
    int32_t handle = 0;       // the open reader (commands that need one)
    std::string card;         // --card, when given
    bool verbose = false;     // -v
    std::string output;       // -o FILE ("-" standard output), empty when not given
    output_format format = output_format::unset;
    std::string input;              // -f FILE ("-" standard input), empty when not given
    bool verify = true;             // cleared by --no-verify
    bool code_given = false;        // --code was given
    std::vector<uint8_t> code;      // its bytes
    uint8_t slot = 0;               // --slot N: the card slot (0) or a SAM slot (1..3)
    bool reset = false;             // --reset
    bool probe = false;             // --probe
    bool removed = false;           // --removed
    int32_t timeout_ms = -1;        // --timeout S, in milliseconds; -1: no limit
    bool keep_going = false;        // --keep-going
    bool last_attempt = false;      // --last-attempt
    std::vector<std::string> args;  // the command's own arguments

    // batch's options.
    std::string data;                  // --data ROWS.csv
    std::vector<std::string> readers;  // --reader DEV, repeatable
    std::string db;                    // --db URL
    std::string station;               // --station NAME
    std::string batch_name;            // --name NAME
    std::string report;                // --report URL
    bool resume = false;               // --resume
    bool csv = false;                  // --csv

    // The browser console (ui).
    std::vector<std::string> devices;          // every --device, in order
    std::string listen;                        // --listen ADDRESS:PORT, empty when not given
    sim::reader* virtual_reader = nullptr;     // with --sim: the built-in virtual reader
    std::vector<uint8_t>* response = nullptr;  // when set, apdu copies the last response APDU here

    // What the reader is, for messages: the device path or "the virtual reader".
    std::string where() const;
};

// A command returns the process exit status: 0 success, 1 failure, 2 usage.
using command_fn = int (*)(context&);

// What a command needs before it runs.
enum class access {
    reader,   // an open reader: ctx.handle
    checked,  // checks its arguments first, then opens the reader with open_reader
    port,     // a named port that the command opens itself (ctx.port)
    nothing,  // no reader at all
};

struct command_entry {
    const char* name;
    const char* usage;  // "ARGS  summary"
    command_fn run;
    access needs;
    unsigned options;                      // command_option bits
    const char* help;                      // further lines for cardrw help NAME, or nullptr
    std::string (*more_help)() = nullptr;  // text made once every table is filled (cardrw help NAME)
};

struct command_registrar {
    command_registrar(const char* name, const char* usage, command_fn run, access needs = access::reader,
                      unsigned options = 0, const char* help = nullptr, std::string (*more_help)() = nullptr);
};

const std::vector<command_entry>& commands();
const command_entry* find_command(const std::string& name);

// One line of cardrw_list_ports: the device, and the stable name that
// points at it ("-" when it has none).
struct port_line {
    std::string device;
    std::string stable;
    std::string open_by;  // the name to open it by
};
// The machine's serial devices; false after a message when they cannot be listed.
bool list_ports(std::vector<port_line>& out);

// The tool's chip name of a card type chk_card names; nullptr for another value.
const char* type_name(int16_t type);

// The library's text for a result code: its err_ name and meaning, with the
// reader status that shares its value (cardrw_strerror).
std::string describe(int code);
// What a code means to the user where the operation says nothing more
// specific ("no card in the reader"); empty when the code's name says it all.
std::string common_reason(int code);
// True for the reader's "no card" statuses.
bool no_card(int code);
// True for the codes of the line and the reader rather than of the card.
bool transport_failure(int code);
// Prints "cardrw: WHAT failed: REASON; code C (name)" to stderr and returns
// the exit status 1 when code is not 0; returns 0 otherwise. Without a reason
// the common one of the code is given.
int report(const std::string& what, int code, const std::string& reason = {});
// As report, with the code's number only: for a reason that replaces the
// library's text where that text would mislead (the reader's "no card" of an
// empty SAM slot, the status of a wrong code).
int report_number_only(const std::string& what, int code, const std::string& reason);
// The message of a failed open of the reader (why the system refused it).
int report_open_failure(const context& ctx, int code);
// Opens the reader at --baud into ctx.handle (closed by the tool after the
// command): 0, or the exit status after a message.
int open_reader(context& ctx);

// Strict numbers: decimal without a leading zero, or 0x-prefixed hex; no
// sign, no blanks. parse_signed also takes a leading minus.
bool parse_number(const std::string& text, long long& value);
bool parse_signed(const std::string& text, long long& value);
// A number argument in low..high: prints what is wrong and returns false.
bool number_argument(const std::string& what, const std::string& text, long long low, long long high, long long& value,
                     bool is_signed = false);
// Hex data: pairs of hex digits, optionally separated by spaces or colons.
// Appends to bytes; on failure says what is wrong in error.
bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes, std::string& error);
// The command's hex arguments from index first on (or its -f file) as bytes;
// prints the error and returns false on bad input.
bool data_arguments(const context& ctx, size_t first, std::vector<uint8_t>& bytes);

// How a hex dump names its rows. By default by the address of their first
// byte from base; with label set, label(i, left) names the row starting at
// byte i and may shorten it (left, at most 16: the bytes to the end of a zone
// or page), so that no row straddles two of them.
struct dump_labels {
    uint32_t base = 0;
    std::function<std::string(size_t i, size_t& left)> label;
};

void hex_dump(FILE* out, const uint8_t* data, size_t n, uint32_t base_address);
void hex_dump(FILE* out, const uint8_t* data, size_t n, const dump_labels& labels);
std::string hex_bytes(const uint8_t* data, size_t n);  // "31 32 33"
// Writes data where -o and --format say (a hex dump on standard output by
// default); false after a message when the file cannot be written.
bool put_output(const context& ctx, const std::vector<uint8_t>& data, uint32_t base_address);
bool put_output(const context& ctx, const std::vector<uint8_t>& data, const dump_labels& labels);
bool read_file(const std::string& path, std::vector<uint8_t>& bytes);  // "-" = standard input

int usage_error(const std::string& message);

// Where the commands write: standard output and standard error, unless a
// front end that runs the commands itself (the browser console) gives its own
// streams for the calls of its thread. The observer, when set, sees the
// progress of long transfers (which then go in steps, as for a terminal).
FILE* out();
FILE* err();
using progress_observer = std::function<void(size_t done, size_t total)>;
class scoped_streams {
public:
    scoped_streams(FILE* out, FILE* err, progress_observer observer = {});
    ~scoped_streams();
    scoped_streams(const scoped_streams&) = delete;
    scoped_streams& operator=(const scoped_streams&) = delete;

private:
    FILE* out_;
    FILE* err_;
    const progress_observer* outer_observer_;
    progress_observer observer_;
};

// The code from standard input (--code -, verify-code CHIP -), asked for
// without echo on a terminal, into ctx.code: 0 or the exit status.
int code_from_stdin(context& ctx);
// The code from the file CARDRW_CODE_FILE names, into ctx.code (code_given
// set). Without the variable: 0 with nothing read, or a usage error when
// required. A file others may read is refused: 0 or the exit status.
int code_from_file(context& ctx, bool required);

// A progress line on standard error for long transfers, when it is a
// terminal (or the thread's progress observer).
class progress {
public:
    progress(const char* what, size_t total);
    ~progress();
    bool shown() const { return shown_; }
    void update(size_t done);

private:
    const char* what_;
    size_t total_;
    bool shown_;
    uint64_t start_ms_;
};

}  // namespace cardrw::tool
