// The tool's readers of outside text for microprocessor cards: a card's
// answer to reset read out field by field, and a file of command APDUs. The
// first input byte chooses which; every input is either taken or refused,
// and what is taken keeps the readers' promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/cpu_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::tool;
    if (n == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, n - 1);
    if (data[0] & 1) {
        const std::vector<std::string> lines = describe_atr(rest);
        if (lines.empty()) __builtin_trap();
        for (const std::string& l : lines)
            if (l.empty() || l.find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    std::vector<apdu_line> apdus;
    std::string error;
    const std::string text(rest.begin(), rest.end());
    if (parse_apdu_file(text, apdus, error)) {
        size_t last = 0;
        for (const apdu_line& a : apdus) {
            // Every APDU has bytes, and comes from a line after the one before.
            if (a.bytes.empty() || a.line <= last) __builtin_trap();
            if (a.bytes.size() * 2 > text.size()) __builtin_trap();
            last = a.line;
        }
    } else if (error.rfind("line ", 0) != 0) {
        __builtin_trap();
    }
    return 0;
}
