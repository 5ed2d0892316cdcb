// The script runner's two block parsers on arbitrary block text: the data
// section into "data.tmp" and the call into the record. They run in a
// directory of their own, with one file (f.bin) to include. Whatever the
// text, a parser returns 0 or 254 (with a reason), "data.tmp" exists
// exactly after a successful data section and holds at most 1 MiB,
// "data.tmq" never outlives a run, and the record's strings stay within
// their fields.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/script.h"

namespace {

bool exists(const char* name, long long* size = nullptr) {
    struct stat st {};
    if (::lstat(name, &st) != 0) return false;
    if (size) *size = st.st_size;
    return true;
}

bool terminated(const char* field, size_t n) { return std::memchr(field, '\0', n) != nullptr; }

// Inclusions by absolute or parent path could name a terminal or a pipe that
// never ends; the fuzzer stays inside its directory.
bool includes_a_path(const uint8_t* data, size_t n) {
    bool inside = false;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '<') inside = true;
        if (data[i] == '>') inside = false;
        if (inside && data[i] == '/') return true;
    }
    return false;
}

}  // namespace

// The parsers work in the current directory, so the target moves to a
// directory of its own; the corpus and artifact paths it was given are made
// absolute first, so that they still name the same places.
std::string absolute(const std::string& path, const std::string& cwd) {
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char here[4096];
    if (!::getcwd(here, sizeof here)) std::abort();
    static std::vector<std::string> args;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && a[0] != '-') a = absolute(a, here);
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="})
            if (a.rfind(flag, 0) == 0) a = flag + absolute(a.substr(std::strlen(flag)), here);
        args.push_back(a);
    }
    static std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
    char dir[] = "/tmp/cardrw-fuzz-script.XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
    std::FILE* f = std::fopen("f.bin", "wb");
    for (int i = 0; i < 300; ++i) std::fputc(i & 0xFF, f);
    std::fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::script;
    if (includes_a_path(data, n)) return 0;
    std::FILE* f = std::fopen(block_file, "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, n, f);
    std::fclose(f);

    fault data_fault;
    const int16_t written = write_block_data(&data_fault);
    long long size = 0;
    if (written != 0 && written != failure) __builtin_trap();
    // A failure always says why, for the tool's message.
    if (written == failure && data_fault.why.empty()) __builtin_trap();
    if (exists(data_file, &size) != (written == 0)) __builtin_trap();
    if (written == 0 && (size < 1 || size > max_data)) __builtin_trap();
    if (exists(group_file)) __builtin_trap();
    std::remove(data_file);

    static script_call call{};
    fault call_fault;
    const int16_t parsed = parse_script_call(call, &call_fault);
    if (parsed != 0 && parsed != failure) __builtin_trap();
    if (parsed == failure && call_fault.why.empty()) __builtin_trap();
    if (!terminated(call.name, sizeof call.name) || !terminated(call.out_file, sizeof call.out_file) ||
        !terminated(call.out_mode, sizeof call.out_mode))
        __builtin_trap();
    return 0;
}
