// Microprocessor cards and SAMs: the answer to reset of a slot, and command
// APDUs sent as T=1-layout blocks.
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/apdu.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

void print_bytes(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf(i ? " %02X" : "%02X", data[i]);
    std::printf("\n");
}

// Takes "--slot N" (0..3) and, where allowed, "--reset" from the front of
// the arguments; the rest stays in rest.
bool parse_slot_options(const context& ctx, bool reset_allowed, uint8_t& slot, bool& reset,
                        std::vector<std::string>& rest) {
    slot = 0;
    reset = false;
    for (size_t i = 0; i < ctx.args.size(); ++i) {
        const std::string& a = ctx.args[i];
        long n = 0;
        if (a == "--slot") {
            if (i + 1 >= ctx.args.size() || !parse_int(ctx.args[i + 1], n) || n < 0 || n > 3) return false;
            slot = uint8_t(n);
            ++i;
        } else if (reset_allowed && a == "--reset") {
            reset = true;
        } else {
            rest.push_back(a);
        }
    }
    return true;
}

int reset_and_print(const context& ctx, uint8_t slot) {
    uint8_t atr[cpu::max_response];
    size_t n = 0;
    const std::string what = "resetting the card in slot " + std::to_string(slot);
    if (int r = report(what.c_str(), cpu::reset_slot(ctx.handle, slot, atr, n))) return r;
    std::printf("ATR: ");
    print_bytes(atr, n);
    return 0;
}

int atr(context& ctx) {
    uint8_t slot = 0;
    bool reset = false;
    std::vector<std::string> rest;
    if (!parse_slot_options(ctx, false, slot, reset, rest) || !rest.empty())
        return usage_error("atr takes [--slot N], N 0..3");
    return reset_and_print(ctx, slot);
}

int apdu(context& ctx) {
    uint8_t slot = 0;
    bool reset = false;
    std::vector<std::string> rest;
    std::vector<uint8_t> command;
    bool ok = parse_slot_options(ctx, true, slot, reset, rest) && !rest.empty();
    for (size_t i = 0; ok && i < rest.size(); ++i) ok = parse_hex(rest[i], command);
    if (!ok) return usage_error("apdu takes [--slot N] [--reset] HEX..., N 0..3");
    if (command.size() < 4 || command.size() > cpu::max_apdu)
        return usage_error(("a command APDU has 4 to " + std::to_string(cpu::max_apdu) + " bytes").c_str());
    if (reset)
        if (int r = reset_and_print(ctx, slot)) return r;
    uint8_t response[cpu::max_response];
    size_t n = 0;
    const int16_t sent = cpu::transmit_apdu(ctx.handle, slot, command, response, n);
    if (sent == err_length)
        std::fprintf(stderr,
                     "cardrw: the card's answer was malformed, longer than 255 bytes, or still not final after "
                     "%d exchanges\n",
                     cpu::max_exchanges);
    if (int r = report("sending the APDU", sent)) return r;
    if (n > 2) hex_dump(response, n - 2, 0);
    const uint8_t sw1 = response[n - 2], sw2 = response[n - 1];
    std::printf("SW1 SW2: %02X %02X\n", sw1, sw2);
    if (sw1 == 0x90 && sw2 == 0x00) return 0;
    std::fprintf(stderr, "cardrw: the card answered %02X %02X, not 90 00\n", sw1, sw2);
    return 1;
}

command_registrar atr_cmd("atr", "[--slot N]  reset the card in slot N (0 card, 1..3 SAM) and show its ATR", atr);
command_registrar apdu_cmd("apdu",
                           "[--slot N] [--reset] HEX...  send a command APDU (after a reset with --reset);\n"
                           "                 shows the response data and SW1 SW2, exits 1 unless 90 00",
                           apdu);

}  // namespace
}  // namespace cardrw::tool
