// Reader rate and memory commands: baud, set-baud, mem, serial, counter.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cardrw.h"
#include "device/device.h"
#include "platform/platform.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

// Finds or changes the reader's line rate and accesses what the reader itself stores: user memory,
// serial number and value counter. The two rate commands call ic_init themselves, since the reader
// may be at an unknown rate, and close each handle they get with ic_exit. The other three check
// their arguments first, then open through open_reader and work on ctx.handle. Bad arguments found
// by the shared parsers give 2, and device failures give what report returns.
constexpr long long user_memory = 384;
constexpr size_t serial_length = 16;

// The order in which baud tries the rates: the one given with --baud, then
// the common ones first.
std::vector<int32_t> rates_to_try(const context& ctx) {
    // With --baud 19200 the order is 19200, 9600, 115200, 57600, 38400, 28800 and so on. The
    // filter in the loop drops the second 19200, so no rate is tried twice.
    std::vector<int32_t> order;
    if (ctx.baud_given) order.push_back(ctx.baud);
    for (int32_t r : {9600, 115200, 57600, 38400, 19200, 28800, 4800, 2400, 1200})
        if (!ctx.baud_given || r != ctx.baud) order.push_back(r);
    return order;
}

// A failed open that the system refused (rather than a reader that did not answer).
bool open_refused(int code) {
    // The code alone does not decide it: the platform must also have recorded a reason for the
    // last open. Ask right after the failed ic_init, before another open can replace that record.
    return (code == err_port || code == err_access_denied) &&
           platform::last_open_failure().reason != platform::open_reason::none;
}

bool on_parallel_port(const context& ctx) { return ctx.port > device::last_serial_port; }

// The parallel port's two modes: set_baud's rates 0 and 1, and the --baud
// that opens in each.
constexpr int32_t nibble_mode = 0;
constexpr int32_t byte_mode = 1;
const char* mode_name(int32_t mode) { return mode == byte_mode ? "byte mode" : "nibble mode"; }

constexpr const char* serial_rates = "1200 2400 4800 9600 19200 28800 38400 57600 115200";
constexpr const char* parallel_modes = "nibble or byte (0 or 1)";

// The reader on a parallel port answers in one of the two modes: chk_baud
// tries nibble mode, then byte mode.
int parallel_baud(context& ctx) {
    std::printf("trying nibble mode, then byte mode: ");
    std::fflush(stdout);
    const int32_t mode = chk_baud(ctx.port);
    if (mode == err_no_reader) {
        std::printf("no answer\n");
        std::fprintf(stderr, "cardrw: no reader answered on %s in nibble or byte mode\n", ctx.where().c_str());
        return 1;
    }
    if (mode < 0) {
        std::printf("failed\n");
        return report("looking for the reader on " + ctx.where(), mode,
                      mode == err_port ? "the port cannot be opened or another program holds it" : "");
    }
    std::printf("answers\nthe reader answers in %s (--baud %d)\n", mode_name(mode), int(mode));
    return 0;
}

int baud(context& ctx) {
    if (!ctx.args.empty()) return usage_error("baud takes no arguments");
    if (on_parallel_port(ctx)) return parallel_baud(ctx);
    for (int32_t rate : rates_to_try(ctx)) {
        std::printf("trying %d bit/s: ", int(rate));
        std::fflush(stdout);
        const int32_t h = ic_init(ctx.port, rate);
        if (h > 0) {
            ic_exit(h);
            std::printf("answers\nthe reader answers at %d bit/s\n", int(rate));
            return 0;
        }
        std::printf("%s\n", h == err_timeout || h == err_no_reader ? "no answer" : "failed");
        if (open_refused(h)) return report_open_failure(ctx, h);
    }
    std::fprintf(stderr, "cardrw: no reader answered on %s at any rate\n", ctx.where().c_str());
    return 1;
}

// How set-baud's RATE reads: a serial rate, or a parallel mode by name or number.
std::string setting_name(bool parallel, int32_t value) {
    return parallel ? mode_name(value) : std::to_string(value) + " bit/s";
}

// set-baud's RATE as set_baud takes it, for the kind of port the reader is
// on; false after a usage message.
bool parse_setting(const context& ctx, const std::string& text, int32_t& value) {
    const bool parallel = on_parallel_port(ctx);
    long long n = -1;
    const bool mode_named = text == "nibble" || text == "byte";
    const bool number = parse_number(text, n);
    if (mode_named || (number && (n == nibble_mode || n == byte_mode))) {
        if (!parallel) {
            usage_error("set-baud " + text +
                        ": nibble and byte (0 and 1) are the parallel port's modes (they need --lpt); " +
                        "on the serial line the reader takes " + serial_rates);
            return false;
        }
        value = mode_named ? (text == "byte" ? byte_mode : nibble_mode) : int32_t(n);
        return true;
    }
    if (number && n <= INT32_MAX && device::accepted_rate(int32_t(n))) {
        if (parallel) {
            usage_error("set-baud " + text + ": a serial rate; on the parallel port set-baud takes " + parallel_modes);
            return false;
        }
        value = int32_t(n);
        return true;
    }
    // Only the reader's own settings: set_baud takes any other rate for
    // 9600, while the line would be set to it.
    usage_error("set-baud " + text + ": the reader takes " + (parallel ? parallel_modes : serial_rates));
    return false;
}

// Opens the reader at --baud (on the parallel port: in the --baud mode), or
// where the full search finds it, so that a reader at any of its settings
// can be switched.
int32_t open_at_current_setting(context& ctx) {
    const bool parallel = on_parallel_port(ctx);
    const int32_t h = ic_init(ctx.port, ctx.baud);
    if (h > 0 || open_refused(h)) return h;
    const int32_t tried = parallel ? (ctx.baud == byte_mode ? byte_mode : nibble_mode) : ctx.baud;
    std::printf("no answer %s %s; looking for the reader's %s\n", parallel ? "in" : "at",
                setting_name(parallel, tried).c_str(), parallel ? "mode" : "rate");
    std::fflush(stdout);
    const int32_t found = chk_baud(ctx.port);
    if (found < 0) return found;
    std::printf("the reader answers %s %s\n", parallel ? "in" : "at", setting_name(parallel, found).c_str());
    return ic_init(ctx.port, found);
}

int set_baud_cmd(context& ctx) {
    if (ctx.args.size() != 1) return usage_error("set-baud takes one RATE");
    int32_t value = 0;
    if (!parse_setting(ctx, ctx.args[0], value)) return 2;
    const bool parallel = on_parallel_port(ctx);
    const std::string setting = setting_name(parallel, value);
    const int32_t h = open_at_current_setting(ctx);
    if (h < 0) {
        if (open_refused(h)) return report_open_failure(ctx, h);
        return report("finding the reader on " + ctx.where(), h);
    }
    const int16_t r = set_baud(h, value);
    ic_exit(h);
    // On the parallel port the reader answers a change of mode already in
    // the new mode, which set_baud, listening in the old one, does not hear:
    // the check in the new mode tells whether the switch was made.
    const bool mode_changed = parallel && value != (h == CARDRW_HANDLE_BYTE ? byte_mode : nibble_mode);
    if (r && !(mode_changed && r == err_timeout)) return report("switching the reader to " + setting, r);
    // The check opens as an application would at the new setting: on the
    // parallel port, the mode's pseudo-handle.
    const int32_t check = ic_init(ctx.port, value);
    if (check < 0)
        return report("talking to the reader " + std::string(parallel ? "in " : "at ") + setting + " after the switch",
                      check);
    ic_exit(check);
    std::printf("the reader now talks %s %s\n", parallel ? "in" : "at", setting.c_str());
    return 0;
}

// Prints the usage error itself, so callers just return 2. Address 380 with length 4 ends at
// exactly 384 and passes; length 5 is refused. The sum cannot overflow, since the address is
// already limited to 0..383.
bool memory_range(long long address, long long length) {
    if (address + length <= user_memory) return true;
    usage_error("address " + std::to_string(address) + " + length " + std::to_string(length) +
                " is past the end of the reader's 384 bytes of user memory");
    return false;
}

int mem(context& ctx) {
    const auto& a = ctx.args;
    long long address = 0;
    if (a.size() < 2 || (a[0] != "read" && a[0] != "write"))
        return usage_error("mem takes read ADDRESS LENGTH or write ADDRESS HEX...");
    // Serves both read and write; the size test above guarantees that a[1] exists.
    if (!number_argument("address", a[1], 0, user_memory - 1, address)) return 2;
    if (a[0] == "read") {
        long long length = 0;
        if (a.size() != 3) return usage_error("mem read takes ADDRESS LENGTH");
        if (!ctx.input.empty()) return usage_error("mem read takes no -f");
        // The order matters: number_argument fills length before memory_range uses it. The limits
        // also keep the later casts to int16_t lossless.
        if (!number_argument("length", a[2], 1, user_memory, length) || !memory_range(address, length)) return 2;
        if (int r = open_reader(ctx)) return r;
        std::vector<uint8_t> buffer(static_cast<size_t>(length));
        if (int r =
                report("reading " + std::to_string(length) + " bytes of reader memory at " + std::to_string(address),
                       srd_eeprom(ctx.handle, int16_t(address), int16_t(length), buffer.data())))
            return r;
        return put_output(ctx, buffer, uint32_t(address)) ? 0 : 1;
    }
    // The command is registered with both output and input options, so each form has to refuse the
    // one it cannot use.
    if (!ctx.output.empty() || ctx.format != output_format::unset) return usage_error("mem write takes no -o");
    std::vector<uint8_t> data;
    if (!data_arguments(ctx, 2, data)) return 2;
    if (!memory_range(address, (long long)data.size())) return 2;
    if (int r = open_reader(ctx)) return r;
    // Room for 0x, four digits and the terminator, 7 characters in all; the highest address, 383,
    // prints as 0x017F.
    char place[8];
    std::snprintf(place, sizeof place, "0x%04llX", address);
    if (int r = report("writing " + std::to_string(data.size()) + " bytes of reader memory at " + place,
                       swr_eeprom(ctx.handle, int16_t(address), int16_t(data.size()), data.data())))
        return r;
    std::printf("%zu byte%s written at %s\n", data.size(), data.size() == 1 ? "" : "s", place);
    return 0;
}

int serial(context& ctx) {
    const auto& a = ctx.args;
    // A bare serial means read, so writing needs the explicit word.
    if (a.empty() || (a.size() == 1 && a[0] == "read")) {
        if (int r = open_reader(ctx)) return r;
        uint8_t number[serial_length];
        if (int r = report("reading the serial number", srd_snr(ctx.handle, int16_t(serial_length), number))) return r;
        std::printf("serial number: %s\n", hex_bytes(number, serial_length).c_str());
        return 0;
    }
    if (a[0] != "write" || a.size() < 2) return usage_error("serial takes read, or write HEX (16 bytes)");
    std::vector<uint8_t> data;
    if (!data_arguments(ctx, 1, data)) return 2;
    // Only the full length is accepted; a shorter number is neither padded nor partly written.
    if (data.size() != serial_length)
        return usage_error("the serial number is 16 bytes; " + std::to_string(data.size()) + " given");
    if (int r = open_reader(ctx)) return r;
    if (int r = report("writing the serial number", swr_snr(ctx.handle, int16_t(data.size()), data.data()))) return r;
    std::printf("serial number written and verified\n");
    return 0;
}

int counter(context& ctx) {
    const auto& a = ctx.args;
    long long v = 0;
    // The size is tested first, so a[0] is not touched when there are no arguments.
    const bool set = a.size() == 2 && a[0] == "set";
    const bool change = a.size() == 2 && (a[0] == "inc" || a[0] == "dec");
    if (!(a.size() == 1 && a[0] == "read") && !set && !change)
        return usage_error("counter takes read, set VALUE, inc AMOUNT or dec AMOUNT");
    if (set && !number_argument("counter value", a[1], INT32_MIN, INT32_MAX, v, true)) return 2;
    // The amount starts at 0, so a negative number cannot turn inc into dec or the reverse.
    if (change && !number_argument("counter amount", a[1], 0, INT32_MAX, v)) return 2;
    if (int r = open_reader(ctx)) return r;
    int16_t r = 0;
    if (set) r = val_set(ctx.handle, int32_t(v));
    if (change) r = a[0] == "inc" ? val_inc(ctx.handle, int32_t(v)) : val_dec(ctx.handle, int32_t(v));
    if (r) {
        const std::string reason = a[0] == "dec" && r == err_value_short ? "the counter would go below 0" : "";
        // Using a[1] is sound here: r stays 0 for a plain read, so a nonzero r means set, inc or
        // dec, which have two arguments.
        return report("counter " + a[0] + " " + a[1], r, reason);
    }
    int32_t value = 0;
    // Runs for every form, so the value printed after a change comes from the reader and is not
    // worked out here.
    if (int status = report("reading the counter", val_read(ctx.handle, &value))) return status;
    std::printf("counter: %d\n", int(value));
    return 0;
}

command_registrar baud_cmd("baud",
                           "find the rate the reader answers at, showing each rate tried (on the parallel port: "
                           "its mode, nibble or byte)",
                           baud, access::port);
command_registrar set_baud_reg(
    "set-baud", "RATE  switch the reader to RATE (on the parallel port: to nibble or byte mode)", set_baud_cmd,
    access::port, 0,
    "The reader is looked for at --baud (default 9600) first, then with the full rate search, so that it can be "
    "switched from any of its rates, and is then checked at the new one. RATE is one of 1200 2400 4800 9600 19200 "
    "28800 38400 57600 115200. With --lpt, RATE is nibble or byte (0 or 1): the mode the reader answers the "
    "parallel port in, looked for in the --baud mode first, then in both.");
command_registrar mem_cmd("mem", "read ADDRESS LENGTH | write ADDRESS HEX...  the reader's 384 bytes of user memory",
                          mem, access::checked, opt_output | opt_input);
command_registrar serial_cmd("serial", "[read | write HEX]  the reader's 16-byte serial number", serial,
                             access::checked, opt_input);
command_registrar counter_cmd(
    "counter", "read | set VALUE | inc AMOUNT | dec AMOUNT  the reader's value counter", counter, access::checked, 0,
    "VALUE is -2147483648 to 2147483647, AMOUNT 0 to 2147483647; the counter cannot go below 0 by dec.");

}  // namespace
}  // namespace cardrw::tool
