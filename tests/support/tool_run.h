// Runs the command-line tool and collects its output, for tests of the tool's
// commands against its built-in virtual reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

#ifdef CARDRW_TOOL_EXE
#include <sys/wait.h>
#endif

namespace cardrw::test {

struct tool_result {
    int status = -1;  // the exit status, -1 when the tool did not exit normally
    std::string out;
};

// What becomes of the tool's standard error.
enum class tool_errors { dropped, merged };

// "ARGS" -> the tool's exit status and standard output, with its standard
// error dropped or merged into the output. Status -1 where the tool is not built.
inline tool_result run_tool(const std::string& args, tool_errors errors = tool_errors::dropped) {
    tool_result r;
#ifdef CARDRW_TOOL_EXE
    const std::string command =
        std::string(CARDRW_TOOL_EXE) + " " + args + (errors == tool_errors::merged ? " 2>&1" : " 2>/dev/null");
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) r.out.append(chunk, n);
    const int s = pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
#else
    (void)args;
    (void)errors;
#endif
    return r;
}

// One run of the tool and what it must give.
struct tool_row {
    const char* args;
    int status;
    const char* out;  // the whole standard output
};

// Runs each row (its errors dropped), its arguments after the common ones,
// and compares exit status and output.
inline void expect_tool_rows(std::span<const tool_row> rows, const std::string& common = {}) {
    for (const tool_row& r : rows) {
        const tool_result got = run_tool(common + r.args);
        EXPECT_EQ(got.status, r.status) << r.args;
        EXPECT_EQ(got.out, r.out) << r.args;
    }
}

}  // namespace cardrw::test
