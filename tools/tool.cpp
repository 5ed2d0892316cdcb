/*
 * Gives the commands their common ground: a table to register in, messages, strict parsing of
 * numbers and hex, file input and output, and progress. Registrars append to one table, which
 * lookups search by name. Output and messages go through a per-thread pair of streams that a scope
 * object can redirect and then restore. Most failures are printed where they are found and passed
 * up as false or as an exit status, 1 for a failed operation and 2 for wrong usage, so a caller
 * need only return.
 */
#include "tools/tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "cardrw.h"
#include "platform/platform.h"
#include "platform/secret_input.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// The Windows library spells these with an underscore; the macros let the progress constructor use
// one spelling.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cardrw::tool {

namespace {
// The vector is built on the first call. Registrars that are static objects in other source files
// may run in any order and still find it ready.
std::vector<command_entry>& table() {
    static std::vector<command_entry> t;
    return t;
}

// The reader's "no card" statuses.
constexpr int no_card_codes[] = {-0x86, -0x89};

// Trivially destructible: a thread_local with a destructor is unsafe where
// thread storage may be freed before the destructors run (MinGW's).
struct streams {
    // Null means not redirected: out() and err() then fall back to the standard streams.
    FILE* out = nullptr;
    FILE* err = nullptr;
    // A pointer into the scoped_streams object, valid only while that object lives. Holding the
    // std::function itself would give this struct a destructor and fail the assertion below.
    const progress_observer* observer = nullptr;  // the innermost scope's
};
static_assert(std::is_trivially_destructible_v<streams>);
thread_local streams current;

// The steady clock never goes back, so a change of the system time cannot make an elapsed time
// negative.
uint64_t now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

#ifdef _WIN32
// In text mode Windows would write each 0A as 0D 0A and take 1A as the end of the input, which
// would corrupt raw card data.
void binary_mode(FILE* f) { _setmode(_fileno(f), _O_BINARY); }
#else
void binary_mode(FILE*) {}
#endif

}  // namespace

// A number above 100 is taken as the I/O base of a parallel port, such as 0x378 (888), and a
// smaller one as a serial port number.
std::string context::where() const {
    if (sim) return "the virtual reader";
    return port > 100 ? platform::lpt_name(uint16_t(port)) : platform::port_name(port);
}

// Only the pointers are stored, so the strings must live as long as the table; literals do.
command_registrar::command_registrar(const char* name, const char* usage, command_fn run, access needs,
                                     unsigned options, const char* help, std::string (*more_help)()) {
    table().push_back({name, usage, run, needs, options, help, more_help});
}

const std::vector<command_entry>& commands() { return table(); }

// Returns the first entry with that name. The pointer leads into the vector, so a registration
// made later may invalidate it.
const command_entry* find_command(const std::string& name) {
    for (auto& c : table())
        if (name == c.name) return &c;
    return nullptr;
}

std::string describe(int code) { return cardrw_strerror(code); }

bool no_card(int code) {
    for (int c : no_card_codes)
        if (code == c) return true;
    return false;
}

// An absent card counts as a transport failure here, through the default branch. A wrong card type
// does not, since the reader did answer.
bool transport_failure(int code) {
    switch (code) {
    case err_read:
    case err_write:
    case err_timeout:
    case err_port:
    case err_bcc:
    case err_no_reader:
    case err_reply_start:
    case err_access_denied:
        return true;
    default:
        for (int c : no_card_codes)
            if (code == c) return true;
        return false;
    }
}

// An empty result tells report to print the code's own text alone.
std::string common_reason(int code) {
    for (int c : no_card_codes)
        if (code == c) return "no card in the reader";
    switch (code) {
    case err_timeout:
        return "the reader did not answer in time";
    case err_no_reader:
        return "no reader answered (is it on this port? cardrw baud finds its rate)";
    case err_card_type:
        return "the card in the reader is not this chip";
    default:
        return {};
    }
}

// A code of 0 prints nothing and returns 0, so a command can end by returning report of its last
// result. A reason from the caller wins over the common one, and with neither the "; " before the
// code is dropped too.
int report(const std::string& what, int code, const std::string& reason) {
    if (code == 0) return 0;
    const std::string why = reason.empty() ? common_reason(code) : reason;
    std::fprintf(err(), "cardrw: %s failed: %s%scode %d (%s)\n", what.c_str(), why.c_str(), why.empty() ? "" : "; ",
                 code, describe(code).c_str());
    return 1;
}

int report_number_only(const std::string& what, int code, const std::string& reason) {
    if (code == 0) return 0;
    std::fprintf(err(), "cardrw: %s failed: %s; code %d\n", what.c_str(), reason.c_str(), code);
    return 1;
}

// Chooses the message by the failure the platform recorded last, so call it straight after the
// failed open, before another open can replace that record.
int report_open_failure(const context& ctx, int code) {
    const std::string path = ctx.where();
    const platform::open_failure f = platform::last_open_failure();
    std::string why;
    switch (f.reason) {
    case platform::open_reason::missing:
        why = "cannot open " + path + ": " + (f.text.empty() ? "No such device" : f.text);
        break;
    case platform::open_reason::busy:
        why = "cannot open " + path + ": " + path + " is in use by another program";
        break;
    case platform::open_reason::denied:
        why = "cannot open " + path + ": permission denied (is the user in the dialout group?)";
        break;
    case platform::open_reason::other:
        why = "cannot open " + path + (f.text.empty() ? "" : ": " + f.text);
        break;
    case platform::open_reason::none:
        // The port opened; the reader did not answer or the line could not be set up.
        if (code == err_reply_start || code == err_bcc)
            return report("opening the reader on " + path, code,
                          "something answered, but it is not a reader (an echo, a modem or line noise?)");
        return report("opening the reader on " + path, code);
    }
    // Reached only when the system refused the port; the case where the port itself opened has
    // returned through report.
    std::fprintf(err(), "cardrw: %s; code %d (%s)\n", why.c_str(), code, describe(code).c_str());
    return 1;
}

// A handle already open is kept, so a second call does no harm. ctx.handle is written only on
// success.
int open_reader(context& ctx) {
    if (ctx.handle > 0) return 0;
    const int32_t handle = ic_init(ctx.port, ctx.baud);
    if (handle < 0) return report_open_failure(ctx, handle);
    ctx.handle = handle;
    return 0;
}

// On failure value is left as it was. "0" is accepted, while "0x" alone fails as a leading zero.
bool parse_number(const std::string& text, long long& value) {
    if (text.empty()) return false;
    unsigned long long v = 0;
    // The bound is tested before each multiplication, so v can reach at most 2^62 + 15. That fits
    // a long long, and so does its negative.
    constexpr unsigned long long limit = 1ull << 62;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0 || v > limit / 16) return false;
            v = v * 16 + unsigned(d);
        }
    } else {
        // A leading zero would be octal to C and decimal to a person: neither is guessed.
        if (text[0] == '0' && text.size() > 1) return false;
        for (char c : text) {
            if (c < '0' || c > '9' || v > limit / 10) return false;
            v = v * 10 + unsigned(c - '0');
        }
    }
    value = (long long)v;
    return true;
}

// The minus is cut off and the rest must be a plain number: "-0x10" gives -16, "--5" fails.
bool parse_signed(const std::string& text, long long& value) {
    if (!text.empty() && text[0] == '-') {
        if (!parse_number(text.substr(1), value)) return false;
        value = -value;
        return true;
    }
    return parse_number(text, value);
}

// Both bounds are inclusive, and value is written only when the number is within them.
bool number_argument(const std::string& what, const std::string& text, long long low, long long high, long long& value,
                     bool is_signed) {
    long long v = 0;
    if (!(is_signed ? parse_signed(text, v) : parse_number(text, v))) {
        // Only picks the hint: "010" is told about the leading zero, "12a" about the accepted
        // forms.
        const bool octal = text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9';
        std::fprintf(err(), "cardrw: %s '%s' is not a number: %s (see cardrw --help)\n", what.c_str(), text.c_str(),
                     octal ? "a leading zero is not taken (write decimal, or hex as 0x...)"
                           : "give it in decimal or as 0x-prefixed hex");
        return false;
    }
    if (v < low || v > high) {
        std::fprintf(err(), "cardrw: %s %s is out of range: it takes %lld to %lld\n", what.c_str(), text.c_str(), low,
                     high);
        return false;
    }
    value = v;
    return true;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes, std::string& error) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    // Collected apart and appended at the end, so bad input leaves the caller's bytes unchanged.
    std::vector<uint8_t> out;
    size_t i = 0;
    bool separator_ok = false;  // a separator may follow a pair, never start or end the data
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ':') {
            // The flag is true only straight after a pair, so a leading separator or two in a row
            // are refused.
            if (!separator_ok) {
                error = "a separator in the wrong place at character " + std::to_string(i + 1);
                return false;
            }
            separator_ok = false;
            ++i;
            continue;
        }
        // Decides which character to blame. "3G" names 'G' at character 2, while "3" and "3 1"
        // report a lone digit at character 1.
        const size_t bad = digit(c) < 0 ? i : i + 1;  // the first character that is not a hex digit
        // The length test must stand before the look at text[i + 1].
        if (bad == i || i + 1 >= text.size() || digit(text[i + 1]) < 0) {
            const char b = bad < text.size() ? text[bad] : 0;
            error = bad >= text.size() || b == ' ' || b == ':'
                        ? "a lone hex digit at character " + std::to_string(i + 1)
                        : std::string("'") + b + "' at character " + std::to_string(bad + 1) + " is not a hex digit";
            return false;
        }
        out.push_back(uint8_t(digit(c) * 16 + digit(text[i + 1])));
        i += 2;
        separator_ok = true;
    }
    if (out.empty()) {
        error = "no hex digits";
        return false;
    }
    // At least one pair was read, so a cleared flag here can only come from a separator after the
    // last pair.
    if (!separator_ok) {
        error = "a separator at the end";
        return false;
    }
    bytes.insert(bytes.end(), out.begin(), out.end());
    return true;
}

// The caller should pass an empty vector, since bytes are appended and the check for an empty file
// looks at the whole vector.
bool data_arguments(const context& ctx, size_t first, std::vector<uint8_t>& bytes) {
    if (!ctx.input.empty()) {
        if (ctx.args.size() > first) {
            usage_error("give the data as hex arguments or with -f FILE, not both");
            return false;
        }
        if (!read_file(ctx.input, bytes)) return false;
        if (bytes.empty()) {
            std::fprintf(err(), "cardrw: %s holds no data\n", ctx.input == "-" ? "standard input" : ctx.input.c_str());
            return false;
        }
        return true;
    }
    if (ctx.args.size() <= first) {
        usage_error("no data: give hex bytes or -f FILE");
        return false;
    }
    // Each argument is parsed by itself, so a pair of digits cannot be split over two arguments.
    for (size_t i = first; i < ctx.args.size(); ++i) {
        std::string error;
        if (!parse_hex(ctx.args[i], bytes, error)) {
            std::fprintf(
                err(),
                "cardrw: bad hex data '%s': %s (give pairs of hex digits, optionally separated by spaces or colons)\n",
                ctx.args[i].c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

void hex_dump(FILE* out, const uint8_t* data, size_t n, uint32_t base_address) {
    hex_dump(out, data, n, dump_labels{base_address, {}});
}

// A row covers 16 bytes or fewer when the label shortens it, and the next row starts where it
// ended.
void hex_dump(FILE* out, const uint8_t* data, size_t n, const dump_labels& labels) {
    for (size_t row = 0; row < n;) {
        size_t width = 16;
        if (labels.label) {
            std::fprintf(out, "%s ", labels.label(row, width).c_str());
            // A width of 0 would never advance row and loop forever; more than 16 would not fit
            // the columns.
            if (width == 0 || width > 16) width = 16;
        } else {
            std::fprintf(out, "%04X ", unsigned(labels.base + row));
        }
        const size_t end = std::min(n, row + width);
        // Runs over all 16 columns even in a short row, so that the text column stays aligned.
        for (size_t i = row; i < row + 16; ++i) {
            if (i < end)
                std::fprintf(out, " %02X", data[i]);
            else
                std::fputs("   ", out);
        }
        std::fputs("  |", out);
        for (size_t i = row; i < end; ++i) std::fputc(data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '.', out);
        std::fputs("|\n", out);
        row = end;
    }
}

std::string hex_bytes(const uint8_t* data, size_t n) {
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

bool put_output(const context& ctx, const std::vector<uint8_t>& data, uint32_t base_address) {
    return put_output(ctx, data, dump_labels{base_address, {}});
}

bool put_output(const context& ctx, const std::vector<uint8_t>& data, const dump_labels& labels) {
    // No -o and "-o -" both write to standard output but differ in the default format: the first
    // gives a hex dump, the second the raw bytes.
    const bool to_stdout = ctx.output.empty() || ctx.output == "-";
    // A file gets the bytes as they are unless hex is asked for; the terminal a dump.
    const bool raw = ctx.format == output_format::raw || (ctx.format == output_format::unset && !ctx.output.empty());
    FILE* out = to_stdout ? tool::out() : std::fopen(ctx.output.c_str(), raw ? "wb" : "w");
    if (!out) {
        std::fprintf(err(), "cardrw: cannot write %s: %s\n", ctx.output.c_str(), std::strerror(errno));
        return false;
    }
    if (raw) {
        if (to_stdout) binary_mode(out);
        std::fwrite(data.data(), 1, data.size(), out);
    } else {
        hex_dump(out, data.data(), data.size(), labels);
    }
    // Flushing here brings out write errors such as a full disk, also for standard output, which
    // is not closed.
    const bool ok = std::fflush(out) == 0 && !std::ferror(out);
    // Saved now because fclose may change errno before the message is printed.
    const int error = errno;
    // fclose stands before ok in the condition so that the file is closed after a failed write as
    // well. This message is only for an error that closing itself brings up.
    if (!to_stdout && std::fclose(out) != 0 && ok) {
        std::fprintf(err(), "cardrw: cannot write %s: %s\n", ctx.output.c_str(), std::strerror(errno));
        return false;
    }
    if (!ok) {
        std::fprintf(err(), "cardrw: cannot write %s: %s\n", to_stdout ? "standard output" : ctx.output.c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

// Appends to bytes, and a failure leaves there what was read so far.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
    const bool from_stdin = path == "-";
    FILE* in = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
        std::fprintf(err(), "cardrw: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (from_stdin) binary_mode(stdin);
    // The largest card holds 540672 bytes: a larger input is refused without reading it all.
    constexpr size_t limit = 1u << 20;
    uint8_t chunk[4096];
    // fread returns 0 at the end of the input and on an error alike; ferror below tells them
    // apart.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > limit) break;
    }
    // Taken before fclose, after which the stream may no longer be asked.
    const bool failed = std::ferror(in);
    const int error = errno;
    if (!from_stdin) std::fclose(in);
    if (failed) {
        std::fprintf(err(), "cardrw: cannot read %s: %s\n", from_stdin ? "standard input" : path.c_str(),
                     std::strerror(error));
        return false;
    }
    if (bytes.size() > limit) {
        std::fprintf(err(), "cardrw: %s is larger than any card\n", from_stdin ? "standard input" : path.c_str());
        return false;
    }
    return true;
}

namespace {

// The code's hex text into ctx.code; the code itself is never repeated in a message.
int take_code_text(context& ctx, std::string text, const std::string& from) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // The trailing line end had to go first, since parse_hex would refuse it.
    std::string error;
    // parse_hex appends, so a code taken earlier would otherwise stay in front of the new one.
    ctx.code.clear();
    if (!parse_hex(text, ctx.code, error)) {
        ctx.code.clear();
        return usage_error("the code " + from + " is not hex: " + error);
    }
    if (ctx.code.size() > 255) return usage_error("a code is at most 255 bytes");
    // Set last, so a refused code is not marked as given.
    ctx.code_given = true;
    return 0;
}

}  // namespace

int code_from_stdin(context& ctx) {
    std::string line;
    if (!platform::read_secret_line("code (hex, not shown): ", line)) return usage_error("no code on standard input");
    return take_code_text(ctx, line, "from standard input");
}

// An empty variable counts as unset. When no code is required that returns 0 too, so a caller
// learns from ctx.code_given, not from the status, whether one was read.
int code_from_file(context& ctx, bool required) {
    const char* path = std::getenv("CARDRW_CODE_FILE");
    if (!path || !*path)
        return required ? usage_error("no code given: give HEX, - for standard input, or set CARDRW_CODE_FILE") : 0;
    std::string text, error;
    if (!platform::read_private_file(path, text, error))
        return usage_error(std::string("CARDRW_CODE_FILE: ") + path + " is refused: " + error);
    return take_code_text(ctx, text, std::string("in ") + path);
}

// Returns the usage status 2, so that a command can print and leave in one statement.
int usage_error(const std::string& message) {
    std::fprintf(err(), "cardrw: %s (see cardrw --help)\n", message.c_str());
    return 2;
}

// Looked up anew at each call. Don't keep the pointer beyond the scope that set it.
FILE* out() { return current.out ? current.out : stdout; }
FILE* err() { return current.err ? current.err : stderr; }

// The outer settings are saved before current is replaced. A null stream here means the standard
// one, not the outer scope's, and a scope without an observer hides the outer one. current points
// at this object's own observer_, so the object must stay where it is.
scoped_streams::scoped_streams(FILE* o, FILE* e, progress_observer observer)
    : out_(current.out), err_(current.err), outer_observer_(current.observer), observer_(std::move(observer)) {
    current = {o, e, observer_ ? &observer_ : nullptr};
}

// Scopes must end on the thread that began them and in reverse order, or current would be left
// pointing at an observer that is gone.
scoped_streams::~scoped_streams() { current = {out_, err_, outer_observer_}; }

// Whether to show anything is settled once, here: with an observer, or when messages are not
// redirected and standard error is a terminal. The pointer what is kept, so its text must outlive
// the object.
progress::progress(const char* what, size_t total)
    : what_(what),
      total_(total),
      shown_(current.observer || (!current.err && isatty(fileno(stderr)) != 0)),
      start_ms_(now_ms()) {}

void progress::update(size_t done) {
    if (!shown_) return;
    if (current.observer) {
        (*current.observer)(done, total_);
        return;
    }
    const uint64_t ms = now_ms() - start_ms_;
    // The average since construction: 500 bytes after 250 ms make 2000 bytes/s. Within the first
    // millisecond it is 0, which avoids a division by zero.
    const double rate = ms ? double(done) * 1000.0 / double(ms) : 0.0;
    // The carriage return redraws the same line, and the blanks at the end cover what a longer one
    // left behind.
    std::fprintf(err(), "\r%s: %zu of %zu bytes, %.0f bytes/s   ", what_, done, total_, rate);
    // Without a newline the text could otherwise stay in the buffer.
    std::fflush(err());
}

// Ends the redrawn line so that the next message starts on its own; an observer gets no such sign.
progress::~progress() {
    if (shown_ && !current.observer) std::fputc('\n', err());
}

}  // namespace cardrw::tool
