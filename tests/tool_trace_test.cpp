// The frame trace from outside a program: cardrw -v, and CARDRW_TRACE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/program_run.h"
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

// The one masking table of the library: PIN and key APDUs keep CLA INS P1
// P2 Lc and hide their data and the check bytes over it; every other APDU,
// and every answer, is shown in full.
TEST(ToolTrace, VerboseHidesTheDataOfPinAndKeyApdusOnly) {
    struct row {
        const char* apdu;   // as the tool takes it
        const char* shown;  // what the trace line of its block frame ends with
    };
    const row rows[] = {
        {"00200001083132333435363738", "00 00 0D 00 20 00 01 08 ** ** ** ** ** ** ** ** ** **"},
        {"002400010431323334", "00 00 09 00 24 00 01 04 ** ** ** ** ** **"},
        {"002C00010431323334", "00 00 09 00 2C 00 01 04 ** ** ** ** ** **"},
        {"002800010431323334", "00 00 09 00 28 00 01 04 ** ** ** ** ** **"},
        {"002600010431323334", "00 00 09 00 26 00 01 04 ** ** ** ** ** **"},
        {"848200001000112233445566778899AABBCCDDEEFF",
         "00 00 15 84 82 00 00 10 ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **"},
        // VERIFY without data asks for the attempts left: nothing to hide.
        // Shown in full with the block's LRC and the frame's check byte.
        {"00200001", "00 00 04 00 20 00 01 25 26"},
        {"00B0810004", "00 00 05 00 B0 81 00 04 30 25"},
        {"0084000008", "00 00 05 00 84 00 00 08 89 25"},
    };
    for (const row& r : rows) {
        const tool_result got =
            run_tool(std::string("-v --sim --card cpu apdu --reset --keep-going ") + r.apdu, tool_errors::merged);
        EXPECT_NE(got.out.find(std::string("transmit_apdu: AA 21 80 ")), std::string::npos) << got.out;
        const size_t line = got.out.find(" out /dev/ttyS0 transmit_apdu: ");
        ASSERT_NE(line, std::string::npos) << got.out;
        const std::string text = got.out.substr(line, got.out.find('\n', line) - line);
        EXPECT_TRUE(text.size() >= std::strlen(r.shown) && text.ends_with(r.shown)) << r.apdu << ": the trace line is\n"
                                                                                    << text;
        // The card's answers are never hidden.
        const size_t in = got.out.find(" in /dev/ttyS0 transmit_apdu: ");
        ASSERT_NE(in, std::string::npos) << got.out;
        EXPECT_EQ(got.out.substr(in, got.out.find('\n', in) - in).find("**"), std::string::npos) << got.out;
    }
    // The PIN itself appears nowhere.
    const tool_result pin =
        run_tool("-v --sim --card cpu apdu --reset 00200001083132333435363738", tool_errors::merged);
    EXPECT_EQ(pin.out.find("31 32 33"), std::string::npos) << pin.out;
    // A READ BINARY's answer, 256 bytes and 90 00 over eight blocks, in full.
    const tool_result read = run_tool("-v --sim --card cpu apdu --reset 00B0810000", tool_errors::merged);
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("F8 F9 FA FB FC FD FE FF 90 00"), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find("**"), std::string::npos) << read.out;
}

TEST(ToolTrace, TheEnvironmentTurnsOnTheBuiltInWriterToStderrOrAFile) {
    char file[] = "/tmp/cardrw-trace-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("CARDRW_TRACE", file, 1);
    const tool_result to_file = run_tool("--sim beep", tool_errors::merged);
    setenv("CARDRW_TRACE", "stderr", 1);
    const tool_result to_stderr = run_tool("--sim beep", tool_errors::merged);
    unsetenv("CARDRW_TRACE");
    EXPECT_EQ(to_file.status, 0) << to_file.out;
    EXPECT_EQ(to_file.out.find("cardrw trace"), std::string::npos) << to_file.out;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(file);
    EXPECT_NE(text.str().find("cardrw trace: "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" out /dev/ttyS0 dv_beep: AA B4 00 07 80"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" in /dev/ttyS0 dv_beep: 55 00 00 00 55"), std::string::npos) << text.str();
    EXPECT_EQ(to_stderr.status, 0) << to_stderr.out;
    EXPECT_NE(to_stderr.out.find("cardrw trace: "), std::string::npos) << to_stderr.out;
}

#if defined(CARDRW_TOOL_EXE)
// CARDRW_TRACE naming something the trace cannot go to without waiting or
// harm: the program says so once and runs on without a trace.
TEST(ToolTrace, AnUnusableTraceFileIsReportedAndTheProgramRunsOn) {
    char dir[] = "/tmp/cardrw-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string path;
        std::string why;
    };
    const row rows[] = {
        {fifo, "it is a FIFO that no program reads"},
        {dir, "it is a directory"},
        {"/dev/null", "it is a device that is not a terminal"},
        {std::string(dir) + "/missing/trace", "No such file or directory"},
    };
    for (const row& r : rows) {
        program_options options;
        options.env = {{"CARDRW_TRACE", r.path}};
        options.unset = {"CARDRW_DEVICE"};
        options.time_limit_ms = 3000;
        const program_result got = run_program(CARDRW_TOOL_EXE, {"--sim", "beep"}, options);
        EXPECT_FALSE(got.timed_out) << r.path << ": the tool hung at its first frame";
        EXPECT_EQ(got.status, 0) << r.path << ": " << got.err;
        EXPECT_NE(got.err.find("cannot use the trace file " + r.path + " named by CARDRW_TRACE (" + r.why + ")"),
                  std::string::npos)
            << r.path << ": " << got.err;
    }
    // With a reader on the FIFO the trace goes to it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    program_options options;
    options.env = {{"CARDRW_TRACE", fifo}};
    options.unset = {"CARDRW_DEVICE"};
    options.time_limit_ms = 3000;
    const program_result got = run_program(CARDRW_TOOL_EXE, {"--sim", "beep"}, options);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    std::string lines;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) lines.append(chunk, size_t(n));
    ::close(reader);
    EXPECT_NE(lines.find(" out /dev/ttyS0 dv_beep: AA B4 00 07 80"), std::string::npos) << lines;
    std::filesystem::remove_all(dir);

    // A terminal takes the trace too.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    options.env = {{"CARDRW_TRACE", ptsname(master)}};
    const program_result on_terminal = run_program(CARDRW_TOOL_EXE, {"--sim", "beep"}, options);
    EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
    EXPECT_EQ(on_terminal.err, "");
    lines.clear();
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) lines.append(chunk, size_t(n));
    ::close(master);
    EXPECT_NE(lines.find(" in /dev/ttyS0 dv_beep: 55 00 00 00 55"), std::string::npos) << lines;
}
#endif

}  // namespace
}  // namespace cardrw::test
