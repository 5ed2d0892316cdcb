// Reader rate and memory commands: baud, set-baud, mem, serial, counter.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cardrw.h"
#include "device/device.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

bool parse_in_range(const std::string& text, long low, long high, long& value) {
    return parse_int(text, value) && value >= low && value <= high;
}

// Opens nothing itself: chk_baud tries the rates and leaves the port closed.
int baud(context& ctx) {
    if (!ctx.args.empty()) return usage_error("baud takes no arguments");
    const int32_t rate = chk_baud(ctx.port);
    if (rate < 0) return report("finding the reader's rate", rate);
    std::printf("the reader answers at %d bit/s\n", int(rate));
    return 0;
}

// Only the reader's own rates: set_baud takes 0 and 1 for the parallel modes
// and any other rate for 9600, while the line would be set to it as given.
int set_baud_cmd(context& ctx) {
    long rate = 0;
    if (ctx.args.size() != 1 || !parse_in_range(ctx.args[0], 1, INT32_MAX, rate) ||
        !device::accepted_rate(int32_t(rate)))
        return usage_error("set-baud takes one of 1200 2400 4800 9600 19200 28800 38400 57600 115200");
    const int32_t handle = auto_init(ctx.port, int32_t(rate));
    if (handle < 0) return report("switching the reader's rate", handle);
    std::printf("the reader now talks at %ld bit/s\n", rate);
    return report("closing the port", ic_exit(handle));
}

int mem(context& ctx) {
    const auto& a = ctx.args;
    long address = 0;
    if (a.size() != 3 || (a[0] != "read" && a[0] != "write") || !parse_in_range(a[1], -32768, 32767, address))
        return usage_error("mem takes read ADDRESS LENGTH or write ADDRESS HEX");
    if (a[0] == "read") {
        long length = 0;
        if (!parse_in_range(a[2], -32768, 32767, length)) return usage_error("mem read takes a length");
        // The library refuses any range beyond the 384 bytes before it stores anything.
        uint8_t buffer[384];
        if (int r = report("reading reader memory", srd_eeprom(ctx.handle, int16_t(address), int16_t(length), buffer)))
            return r;
        hex_dump(buffer, size_t(length), uint32_t(address));
        return 0;
    }
    std::vector<uint8_t> data;
    if (!parse_hex(a[2], data) || data.size() > 32767) return usage_error("mem write takes hex data");
    if (int r = report("writing reader memory",
                       swr_eeprom(ctx.handle, int16_t(address), int16_t(data.size()), data.data())))
        return r;
    std::printf("wrote %zu bytes at 0x%04lX\n", data.size(), address);
    return 0;
}

int serial(context& ctx) {
    const auto& a = ctx.args;
    if (a.empty() || (a.size() == 1 && a[0] == "read")) {
        uint8_t number[16];
        if (int r = report("reading the serial number", srd_snr(ctx.handle, 16, number))) return r;
        hex_dump(number, sizeof number, 0x0190);
        return 0;
    }
    std::vector<uint8_t> data;
    if (a.size() != 2 || a[0] != "write" || !parse_hex(a[1], data) || data.size() > 32767)
        return usage_error("serial takes read, or write HEX (16 bytes)");
    if (int r = report("writing the serial number", swr_snr(ctx.handle, int16_t(data.size()), data.data())))
        return r;
    std::printf("serial number written and read back\n");
    return 0;
}

int counter(context& ctx) {
    const auto& a = ctx.args;
    long v = 0;
    const bool valued = a.size() == 2 && parse_in_range(a[1], INT32_MIN, INT32_MAX, v);
    int16_t r = 0;
    if (a.size() == 1 && a[0] == "read") {
        r = 0;
    } else if (valued && a[0] == "set") {
        r = val_set(ctx.handle, int32_t(v));
    } else if (valued && a[0] == "inc") {
        r = val_inc(ctx.handle, int32_t(v));
    } else if (valued && a[0] == "dec") {
        r = val_dec(ctx.handle, int32_t(v));
    } else {
        return usage_error("counter takes read, set V, inc N or dec N");
    }
    if (int status = report(("counter " + a[0]).c_str(), r)) return status;
    int32_t value = 0;
    if (int status = report("reading the counter", val_read(ctx.handle, &value))) return status;
    std::printf("counter: %d\n", int(value));
    return 0;
}

command_registrar baud_cmd("baud", "find the rate the reader answers at", baud, false);
command_registrar set_baud_reg("set-baud", "RATE  switch the reader (and the line) to RATE", set_baud_cmd, false);
command_registrar mem_cmd("mem", "read ADDRESS LENGTH | write ADDRESS HEX  the reader's 384 bytes of user memory",
                          mem);
command_registrar serial_cmd("serial", "[read | write HEX]  the reader's 16-byte serial number", serial);
command_registrar counter_cmd("counter", "read | set V | inc N | dec N  the reader's value counter", counter);

}  // namespace
}  // namespace cardrw::tool
