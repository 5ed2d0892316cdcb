// Text of the microprocessor-card commands that comes from outside: a
// card's answer to reset, read out field by field, and a file of command
// APDUs. Both are safe for any bytes (fuzz/tool_cpu_text.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cardrw::tool {

// The answer to reset as pcsc_scan shows it: TS, T0, each interface byte
// with its meaning, the protocols offered, the historical bytes and TCK.
// One line each, without the "ATR:" line itself; a malformed answer ends
// with a line saying what is missing.
std::vector<std::string> describe_atr(std::span<const uint8_t> atr);

// One command APDU of a list, with the line it came from (0 for an argument).
struct apdu_line {
    std::vector<uint8_t> bytes;
    size_t line = 0;
};

// A file of command APDUs: one a line as hex (pairs of digits, spaces or
// colons between them), blank lines and everything from a '#' on ignored.
// False with error ("line N: ...") on the first bad line.
bool parse_apdu_file(const std::string& text, std::vector<apdu_line>& out, std::string& error);

}  // namespace cardrw::tool
