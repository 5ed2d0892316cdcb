// The frame trace from outside a program: cardrw -v, and CARDRW_TRACE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/tool_run.h"

namespace cardrw::test {
namespace {

// Runs the tool as a separate process and searches its output for trace lines, turned on either by
// -v or by the CARDRW_TRACE variable. With -v the lines begin with "trace: ", while the variable's
// writer puts "cardrw trace: " before them, which lets the tests tell the two apart.
TEST(ToolTrace, VerbosePrintsEveryFrameWithTheCodeHidden) {
    const tool_result r = run_tool("-v --sim --card sle4442 verify-code sle4442 FFFFFF", tool_errors::merged);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("trace: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" out /dev/ttyS0 ic_init>srd_ver: AA B0 00 07 80 00 00 00 00 00 0A 97"), std::string::npos)
        << r.out;
    // Four bytes are starred, not three: the block check is the XOR of the frame, so showing it
    // would reveal the XOR of the code bytes.
    EXPECT_NE(r.out.find(" out /dev/ttyS0 csc_4442: AA 64 00 08 79 00 00 00 00 ** ** ** **"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("FF FF FF"), std::string::npos) << r.out;
    // Without -v there is no trace.
    const tool_result quiet = run_tool("--sim beep", tool_errors::merged);
    EXPECT_EQ(quiet.out.find("trace"), std::string::npos) << quiet.out;
}

TEST(ToolTrace, TheEnvironmentTurnsOnTheBuiltInWriterToStderrOrAFile) {
    char file[] = "/tmp/cardrw-trace-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the tool opens the file itself.
    close(fd);
    setenv("CARDRW_TRACE", file, 1);
    const tool_result to_file = run_tool("--sim beep", tool_errors::merged);
    setenv("CARDRW_TRACE", "stderr", 1);
    const tool_result to_stderr = run_tool("--sim beep", tool_errors::merged);
    // The tool inherits this process's environment, so a variable left set would trace the runs of
    // later tests too.
    unsetenv("CARDRW_TRACE");
    EXPECT_EQ(to_file.status, 0) << to_file.out;
    EXPECT_EQ(to_file.out.find("cardrw trace"), std::string::npos) << to_file.out;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // The text is already in memory, and removing the file before the checks leaves nothing behind
    // when one fails.
    std::remove(file);
    EXPECT_NE(text.str().find("cardrw trace: "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" out /dev/ttyS0 dv_beep: AA B4 00 07 80"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" in /dev/ttyS0 dv_beep: 55 00 00 00 55"), std::string::npos) << text.str();
    EXPECT_EQ(to_stderr.status, 0) << to_stderr.out;
    EXPECT_NE(to_stderr.out.find("cardrw trace: "), std::string::npos) << to_stderr.out;
}

}  // namespace
}  // namespace cardrw::test
