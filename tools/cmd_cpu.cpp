// Microprocessor cards and SAMs: the answer to reset of a slot, read out,
// and command APDUs sent as T=1-layout blocks, one or a list of them.
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/apdu.h"
#include "tools/cpu_text.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

std::string slot_name(uint8_t slot) { return slot ? "SAM slot " + std::to_string(slot) : "the card slot"; }

// Why an exchange with a slot failed, where the code alone would mislead:
// an empty SAM slot is not "no card in the reader".
std::string slot_reason(uint8_t slot, int code) {
    if (!no_card(code)) return {};
    return slot ? "no SAM in SAM slot " + std::to_string(slot) : "no card in the card slot";
}

int reset_slot(const context& ctx, std::vector<uint8_t>& atr) {
    atr.assign(cpu::max_response, 0);
    size_t n = 0;
    const int16_t r = cpu::reset_slot(ctx.handle, ctx.slot, atr, n);
    const std::string what = "resetting the card in " + slot_name(ctx.slot);
    if (no_card(r)) return report_number_only(what, r, slot_reason(ctx.slot, r));
    if (int status = report(what, r)) return status;
    atr.resize(n);
    std::printf("ATR: %s\n", hex_bytes(atr.data(), n).c_str());
    return 0;
}

int atr(context& ctx) {
    if (!ctx.args.empty()) return usage_error("atr takes no arguments but --slot N");
    if (int r = open_reader(ctx)) return r;
    std::vector<uint8_t> answer;
    if (int r = reset_slot(ctx, answer)) return r;
    for (const std::string& line : describe_atr(answer)) std::printf("%s\n", line.c_str());
    return 0;
}

// The APDUs of the command line: each argument one APDU, or (the form of a
// single APDU written byte by byte, "00 B0 81 00 04") every argument one byte
// of the same APDU. From -f FILE one a line. False after a message.
bool apdu_list(const context& ctx, std::vector<apdu_line>& list) {
    if (!ctx.input.empty()) {
        if (!ctx.args.empty()) {
            usage_error("give the APDUs as hex arguments or with -f FILE, not both");
            return false;
        }
        std::vector<uint8_t> bytes;
        if (!read_file(ctx.input, bytes)) return false;
        std::string error;
        const std::string name = ctx.input == "-" ? "standard input" : ctx.input;
        if (!parse_apdu_file(std::string(bytes.begin(), bytes.end()), list, error)) {
            usage_error(name + ", " + error + " (one APDU a line in hex; # starts a comment)");
            return false;
        }
        if (list.empty()) {
            usage_error(name + " holds no APDU");
            return false;
        }
        return true;
    }
    if (ctx.args.empty()) {
        usage_error("no APDU: give hex bytes or -f FILE");
        return false;
    }
    std::vector<std::vector<uint8_t>> words;
    for (const std::string& a : ctx.args) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!parse_hex(a, bytes, error)) {
            std::fprintf(stderr,
                         "cardrw: bad hex data '%s': %s (give pairs of hex digits, optionally separated by spaces or "
                         "colons)\n",
                         a.c_str(), error.c_str());
            return false;
        }
        words.push_back(std::move(bytes));
    }
    bool byte_by_byte = true;
    for (const auto& w : words) byte_by_byte = byte_by_byte && w.size() == 1;
    if (byte_by_byte) {
        apdu_line one;
        for (const auto& w : words) one.bytes.push_back(w[0]);
        list.push_back(std::move(one));
    } else {
        for (auto& w : words) list.push_back({std::move(w), 0});
    }
    return true;
}

// "APDU 2" or "line 5 of FILE", for messages about one of several APDUs.
std::string apdu_name(const context& ctx, const apdu_line& a, size_t index) {
    if (a.line)
        return "the APDU of line " + std::to_string(a.line) + " of " +
               (ctx.input == "-" ? "standard input" : ctx.input);
    return "APDU " + std::to_string(index + 1);
}

int apdu(context& ctx) {
    std::vector<apdu_line> list;
    if (!apdu_list(ctx, list)) return 2;
    for (size_t i = 0; i < list.size(); ++i) {
        const size_t size = list[i].bytes.size();
        if (size >= 4 && size <= cpu::max_apdu) continue;
        return usage_error((list.size() > 1 || list[i].line ? apdu_name(ctx, list[i], i) + ": " : std::string()) +
                           "a command APDU has 4 to " + std::to_string(cpu::max_apdu) + " bytes; " +
                           std::to_string(size) + " given");
    }
    if (int r = open_reader(ctx)) return r;
    if (ctx.reset) {
        std::vector<uint8_t> answer;
        if (int r = reset_slot(ctx, answer)) return r;
    }
    const bool several = list.size() > 1;
    int status = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const apdu_line& a = list[i];
        if (several) std::printf("> %s\n", hex_bytes(a.bytes.data(), a.bytes.size()).c_str());
        std::fflush(stdout);
        uint8_t response[cpu::max_apdu_response];
        size_t n = 0;
        const int16_t sent = cpu::transmit_apdu(ctx.handle, ctx.slot, a.bytes, response, n);
        std::string reason = slot_reason(ctx.slot, sent);
        if (sent == err_length)
            reason = "the card's answer was malformed, longer than it was asked for, or still not final after " +
                     std::to_string(cpu::max_exchanges) + " exchanges";
        const std::string what =
            "sending " + (several ? apdu_name(ctx, a, i) : std::string("the APDU")) + " to " + slot_name(ctx.slot);
        if (no_card(sent)) return report_number_only(what, sent, reason);
        if (int r = report(what, sent, reason)) return r;
        if (n > 2) hex_dump(stdout, response, n - 2, 0);
        const uint8_t sw1 = response[n - 2], sw2 = response[n - 1];
        std::printf("SW1 SW2: %02X %02X\n", sw1, sw2);
        std::fflush(stdout);
        if (sw1 == 0x90 && sw2 == 0x00) continue;
        if (sw1 == 0x61) {
            // More than a short response holds: the rest waits on the card.
            std::fprintf(stderr,
                         "cardrw: %d more bytes wait on the card: GET RESPONSE (00 C0 00 00 %02X) fetches them\n",
                         sw2 ? sw2 : 256, sw2);
            continue;
        }
        status = 1;
        std::fprintf(stderr, "cardrw: the card answered %02X %02X%s, not 90 00%s\n", sw1, sw2,
                     several ? (" to " + apdu_name(ctx, a, i)).c_str() : "",
                     several && i + 1 < list.size() && !ctx.keep_going ? "; the APDUs after it were not sent" : "");
        if (!ctx.keep_going) break;
    }
    return status;
}

command_registrar atr_cmd("atr", "reset the card in slot --slot N (0 card, 1..3 SAM) and read out its ATR", atr,
                          access::checked, opt_slot,
                          "The answer to reset is shown as it came, then field by field: TS, T0, each interface byte "
                          "with its meaning, the historical bytes, TCK and the protocols offered.");
command_registrar apdu_cmd(
    "apdu", "HEX... | -f FILE  send command APDUs; show each response's data and SW1 SW2", apdu, access::checked,
    opt_slot | opt_reset | opt_input | opt_keep_going,
    "Each argument is one APDU (\"00A4000002 0101\" is one, quoted with its blanks); arguments of one byte each "
    "make up a single APDU (00 B0 81 00 04). -f FILE takes one APDU a line, blank lines and # comments ignored. The "
    "APDUs go to the card in --slot N (0, the default, the card slot; 1 to 3 the SAM slots) in T=1-layout blocks, "
    "after a reset when --reset is given. Responses of up to 256 data bytes and SW1 SW2 are gathered through 61xx "
    "and 6Cxx; a longer one ends with the card's 61 xx, the rest waiting for GET RESPONSE. The run stops at the first "
    "status that is not 90 00 or 61 xx (--keep-going sends the rest) and exits 1 when a status was neither.");

}  // namespace
}  // namespace cardrw::tool
