// Runs the command-line tool and collects its standard output, for tests
// of the tool's commands against its built-in virtual reader.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace cardrw::test {

struct tool_result {
    int status = -1;  // the exit status, -1 when the tool did not exit normally
    std::string out;
};

#ifdef CARDRW_TOOL_EXE
// "ARGS" -> the tool's exit status and standard output (its errors dropped).
inline tool_result run_tool(const std::string& args) {
    const std::string command = std::string(CARDRW_TOOL_EXE) + " " + args + " 2>/dev/null";
    tool_result r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) r.out.append(chunk, n);
    const int s = pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}
#endif

}  // namespace cardrw::test
