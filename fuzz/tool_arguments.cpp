// The tool's command line on arbitrary words: the input split at zero bytes
// is argv after the program's name. The parser either takes the words or
// refuses them with exit status 2; the number and hex parsers keep their
// promises on every word.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::tool;
    std::vector<std::string> words{"cardrw"};
    std::string word;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    words.push_back(word);
    if (words.size() > 64) return 0;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    context ctx;
    request rq;
    const int r = parse_command_line(int(words.size()), argv.data(), ctx, rq);
    if (r != 0 && r != 2) __builtin_trap();
    if (r == 0 && ctx.code.size() > 255) __builtin_trap();
    if (r == 0 && (ctx.timeout_ms < -1 || ctx.timeout_ms > 2'000'000'000)) __builtin_trap();

    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        long long v = 0;
        // A decimal number reads back as it was written; hex only after 0x.
        if (parse_number(w, v) && (v < 0 || (w.rfind("0x", 0) != 0 && w.rfind("0X", 0) != 0 && std::to_string(v) != w)))
            __builtin_trap();
        std::vector<uint8_t> bytes;
        std::string error;
        if (parse_hex(w, bytes, error) && (bytes.empty() || bytes.size() * 2 > w.size())) __builtin_trap();
    }
    return 0;
}
