// cardrw_list_ports on a device tree laid out from arbitrary bytes: names of
// device nodes and stable links, link targets (relative, absolute, dangling,
// looping) and the UART type files of ttyS ports. The input is records
// split at zero bytes: "fNAME" a node in dev/, "lNAME\x01TARGET" a link in
// dev/serial/by-id/, "tNAME\x01TEXT" a ttyS node with TEXT as its type
// file. The list is whole, counted right, and a buffer one byte short gets
// the size needed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cardrw.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory for one input, removed with it: libFuzzer ends a run
// with _Exit, so nothing may be left for an exit handler.
struct scratch_root {
    fs::path path;
    scratch_root() {
        std::string templ = (fs::temp_directory_path() / "cardrw-fuzz-ports-XXXXXX").string();
        if (!mkdtemp(templ.data())) __builtin_trap();
        path = templ;
        setenv("CARDRW_DEVICE_ROOT", templ.c_str(), 1);
    }
    ~scratch_root() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file name from fuzzed bytes: no separator, never empty, "." or "..".
std::string file_name(std::string s) {
    for (char& c : s)
        if (c == '/') c = '_';
    if (s.empty() || s == "." || s == "..") s = "x" + s;
    return s.substr(0, 200);
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    const scratch_root scratch;
    const fs::path& r = scratch.path;
    std::error_code ec;
    fs::create_directories(r / "dev/serial/by-id", ec);
    fs::create_directories(r / "sys/class/tty", ec);
    size_t records = 0;
    for (size_t at = 0; at < n && records < 32; ++records) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0, n - at));
        const size_t stop = end ? size_t(end - data) : n;
        const std::string record(reinterpret_cast<const char*>(data + at), stop - at);
        at = stop + 1;
        if (record.empty()) continue;
        const size_t split = record.find('\x01');
        const std::string name =
            file_name(record.substr(1, split == std::string::npos ? std::string::npos : split - 1));
        const std::string value = split == std::string::npos ? std::string() : record.substr(split + 1);
        switch (record[0]) {
        case 'f':
            write(r / "dev" / name, "");
            break;
        case 'l':
            if (!value.empty()) fs::create_symlink(value, r / "dev/serial/by-id" / name, ec);
            break;
        case 't':
            write(r / "dev" / ("ttyS" + name), "");
            fs::create_directories(r / "sys/class/tty" / ("ttyS" + name), ec);
            write(r / "sys/class/tty" / ("ttyS" + name) / "type", value);
            break;
        default:
            break;
        }
    }
    std::vector<char> out(1 << 16);
    const int32_t count = cardrw_list_ports(out.data(), int32_t(out.size()));
    if (count < 0) return 0;  // a tree too large for the buffer: not the point here
    const std::string text(out.data());
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (size_t(count) != lines || (!text.empty() && text.back() != '\n')) __builtin_trap();
    const int32_t needed = int32_t(text.size() + 1);
    std::vector<char> short_buffer(size_t(needed), '#');
    if (cardrw_list_ports(short_buffer.data(), needed - 1) != err_address) __builtin_trap();
    // The size needed, in digits, as far as the buffer allows.
    const std::string digits = std::to_string(needed);
    if (needed - 1 > int32_t(digits.size()) && std::string(short_buffer.data()) != digits) __builtin_trap();
    if (short_buffer[size_t(needed) - 1] != '#') __builtin_trap();
    return 0;
}
