#include "tools/tool.h"

#include <cstdio>
#include <cstdlib>

#include "cardrw.h"

namespace cardrw::tool {

namespace {
std::vector<command_entry>& table() {
    static std::vector<command_entry> t;
    return t;
}
}  // namespace

command_registrar::command_registrar(const char* name, const char* usage, command_fn run, bool needs_reader) {
    table().push_back({name, usage, run, needs_reader});
}

const std::vector<command_entry>& commands() { return table(); }

std::string describe(int code) { return cardrw_strerror(code); }

int report(const char* what, int code) {
    if (code == 0) return 0;
    std::fprintf(stderr, "cardrw: %s failed: %d (%s)\n", what, code, describe(code).c_str());
    return 1;
}

bool parse_int(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return *end == 0;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':') digits += c;
    if (digits.empty() || digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        bytes.push_back(uint8_t(v));
    }
    return true;
}

void hex_dump(const uint8_t* data, size_t n, uint32_t base_address) {
    for (size_t row = 0; row < n; row += 16) {
        std::printf("%04X ", unsigned(base_address + row));
        for (size_t i = row; i < row + 16; ++i) {
            if (i < n)
                std::printf(" %02X", data[i]);
            else
                std::printf("   ");
        }
        std::printf("  |");
        for (size_t i = row; i < row + 16 && i < n; ++i)
            std::putchar(data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '.');
        std::printf("|\n");
    }
}

int usage_error(const char* message) {
    std::fprintf(stderr, "cardrw: %s (see cardrw --help)\n", message);
    return 2;
}

}  // namespace cardrw::tool
