// Microprocessor cards and SAMs: the answer to reset of a slot, and command
// APDUs sent as T=1-layout blocks.
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/apdu.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

int reset_and_print(const context& ctx) {
    uint8_t atr[cpu::max_response];
    size_t n = 0;
    const std::string what = "resetting the card in slot " + std::to_string(ctx.slot);
    if (int r = report(what, cpu::reset_slot(ctx.handle, ctx.slot, atr, n))) return r;
    std::fprintf(out(), "ATR: %s\n", hex_bytes(atr, n).c_str());
    return 0;
}

int atr(context& ctx) {
    if (!ctx.args.empty()) return usage_error("atr takes no arguments but --slot N");
    if (int r = open_reader(ctx)) return r;
    return reset_and_print(ctx);
}

int apdu(context& ctx) {
    std::vector<uint8_t> command;
    if (!data_arguments(ctx, 0, command)) return 2;
    if (command.size() < 4 || command.size() > cpu::max_apdu)
        return usage_error("a command APDU has 4 to " + std::to_string(cpu::max_apdu) + " bytes; " +
                           std::to_string(command.size()) + " given");
    if (int r = open_reader(ctx)) return r;
    if (ctx.reset)
        if (int r = reset_and_print(ctx)) return r;
    uint8_t response[cpu::max_response];
    size_t n = 0;
    const int16_t sent = cpu::transmit_apdu(ctx.handle, ctx.slot, command, response, n);
    const std::string reason =
        sent == err_length ? "the card's answer was malformed, longer than 255 bytes, or still not final after " +
                                 std::to_string(cpu::max_exchanges) + " exchanges"
                           : std::string();
    if (int r = report("sending the APDU to slot " + std::to_string(ctx.slot), sent, reason)) return r;
    if (ctx.response) ctx.response->assign(response, response + n);
    if (n > 2) hex_dump(out(), response, n - 2, 0);
    const uint8_t sw1 = response[n - 2], sw2 = response[n - 1];
    std::fprintf(out(), "SW1 SW2: %02X %02X\n", sw1, sw2);
    if (sw1 == 0x90 && sw2 == 0x00) return 0;
    std::fprintf(err(), "cardrw: the card answered %02X %02X, not 90 00\n", sw1, sw2);
    return 1;
}

command_registrar atr_cmd("atr", "reset the card in slot --slot N (0 card, 1..3 SAM) and show its ATR", atr,
                          access::checked, opt_slot);
command_registrar apdu_cmd("apdu", "HEX...  send a command APDU; show the response data and SW1 SW2", apdu,
                           access::checked, opt_slot | opt_reset,
                           "The APDU goes to the card in --slot N (0, the default, the card slot; 1 to 3 the SAM "
                           "slots) in a T=1-layout block, after a reset when --reset is given; what a 61xx answer "
                           "announces is fetched. The command exits 1 unless the card answers 90 00.");

}  // namespace
}  // namespace cardrw::tool
