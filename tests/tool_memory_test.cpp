// The tool's rate and reader-memory commands against the built-in virtual reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

// Drives the tool through tables of command lines, each row giving the arguments, the exit status
// and the expected output, which expect_tool_rows runs and checks. Rows with plain --sim are
// independent, because each starts a new virtual reader with its initial contents. The parallel
// port rows instead share a state file, so their order is part of the test. Exit 1 marks a valid
// command that failed at the reader, and exit 2 arguments that are refused.
TEST(ToolMemory, BaudAndSetBaud) {
    const tool_row rows[] = {
        {"--sim baud", 0, "trying 9600 bit/s: answers\nthe reader answers at 9600 bit/s\n"},
        // No version query answers: every open at every rate fails.
        {"--sim --fault silent@cmd=b0*always baud", 1,
         "trying 9600 bit/s: no answer\ntrying 115200 bit/s: no answer\ntrying 57600 bit/s: no answer\n"
         "trying 38400 bit/s: no answer\ntrying 19200 bit/s: no answer\ntrying 28800 bit/s: no answer\n"
         "trying 4800 bit/s: no answer\ntrying 2400 bit/s: no answer\ntrying 1200 bit/s: no answer\n"},
        {"--sim baud 9600", 2, ""},
        {"--sim set-baud 57600", 0, "the reader now talks at 57600 bit/s\n"},
        {"--sim set-baud 1200", 0, "the reader now talks at 1200 bit/s\n"},
        {"--sim --fault silent@cmd=b0*always set-baud 57600", 1,
         "no answer at 9600 bit/s; looking for the reader's rate\nthe reader answers at 9600 bit/s\n"},
        // Only the reader's rates: 0 and 1 are set_baud's parallel modes.
        {"--sim set-baud 0", 2, ""},
        {"--sim set-baud 1", 2, ""},
        {"--sim set-baud 14400", 2, ""},
        {"--sim set-baud -9600", 2, ""},
        {"--sim set-baud", 2, ""},
    };
    expect_tool_rows(rows);
}

// On the parallel port the reader answers in nibble or byte mode; a state
// file keeps the mode from one run of the tool to the next.
TEST(ToolMemory, BaudAndSetBaudOnTheParallelPortNameTheMode) {
    std::random_device rd;
    // The random name keeps runs going on at the same time from sharing a state file.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cardrw-tool-lpt-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directories returns true only for a directory it has made, so a leftover one with an
    // old state fails here instead of giving the first row a wrong starting mode.
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    // The trailing space separates this prefix from the row's own arguments.
    const std::string lpt = "--sim --lpt 0x378 --state " + (dir / "reader").string() + " ";
    // The line about trying is the same for both modes; only the second line tells which one
    // answered.
    const char* nibble_found =
        "trying nibble mode, then byte mode: answers\nthe reader answers in nibble mode (--baud 0)\n";
    const char* byte_found =
        "trying nibble mode, then byte mode: answers\nthe reader answers in byte mode (--baud 1)\n";
    // Each row starts in the mode the earlier ones left. After "set-baud byte" the reader is in
    // byte mode, so "set-baud 0" first looks in nibble mode, finds nothing, searches and only then
    // switches. "--baud 1 set-baud nibble" looks in the right mode at once and prints no search.
    const tool_row rows[] = {
        {"baud", 0, nibble_found},
        {"set-baud byte", 0, "the reader now talks in byte mode\n"},
        {"baud", 0, byte_found},
        // Looked for in the --baud mode first (nibble mode by default).
        {"set-baud 0", 0,
         "no answer in nibble mode; looking for the reader's mode\nthe reader answers in byte mode\n"
         "the reader now talks in nibble mode\n"},
        {"baud", 0, nibble_found},
        {"set-baud 1", 0, "the reader now talks in byte mode\n"},
        {"--baud 1 set-baud byte", 0, "the reader now talks in byte mode\n"},
        {"baud", 0, byte_found},
        {"--baud 1 set-baud nibble", 0, "the reader now talks in nibble mode\n"},
        {"baud", 0, nibble_found},
        // Serial rates are not the parallel port's.
        {"set-baud 9600", 2, ""},
        {"set-baud 115200", 2, ""},
        {"set-baud 2", 2, ""},
        {"set-baud bytes", 2, ""},
        {"--baud 9600 baud", 2, ""},
        {"--fault silent*always baud", 1, "trying nibble mode, then byte mode: no answer\n"},
    };
    expect_tool_rows(rows, lpt);
    // Nor are the parallel modes the serial line's.
    const tool_row serial[] = {
        {"--sim set-baud nibble", 2, ""},
        {"--sim set-baud byte", 2, ""},
    };
    expect_tool_rows(serial);
    // The refusal goes to the error stream; merged puts it into out, where the text can be
    // searched.
    const tool_result refused = run_tool(lpt + "set-baud 9600", tool_errors::merged);
    EXPECT_NE(refused.out.find("on the parallel port set-baud takes nibble or byte"), std::string::npos) << refused.out;
    std::filesystem::remove_all(dir);
}

TEST(ToolMemory, UserMemory) {
    // The memory has 384 bytes, addresses 0 to 383. Reading 2 bytes at 382 (0x017E) just fits,
    // while 8 bytes at 380 would end at 388 and are refused. A write of 2 bytes at 383 fails in
    // the same way, and a length of 0 is not accepted.
    const tool_row rows[] = {
        {"--sim mem read 0 4", 0, "0000  FF FF FF FF                                      |....|\n"},
        {"--sim mem read 382 2", 0, "017E  FF FF                                            |..|\n"},
        {"--sim mem read 380 8", 2, ""},
        {"--sim mem read -1 1", 2, ""},
        {"--sim mem read 0 0", 2, ""},
        {"--sim mem write 382 0102", 0, "2 bytes written at 0x017E\n"},
        {"--sim mem write 383 0102", 2, ""},
        {"--sim mem write 384 01", 2, ""},
        {"--sim mem write 0 zz", 2, ""},
        {"--sim mem read 0", 2, ""},
        {"--sim mem erase 0 1", 2, ""},
    };
    expect_tool_rows(rows);
}

TEST(ToolMemory, SerialNumber) {
    // The number is exactly 16 bytes, 32 hex digits, so 0011 is refused with exit 2. With a fault
    // on the read-back the same valid write ends in exit 1: it counts as done only once it is
    // verified.
    const tool_row rows[] = {
        {"--sim serial", 0, "serial number: 43 52 57 53 49 4D 2D 30 30 30 30 30 30 30 30 31\n"},
        {"--sim serial read", 0, "serial number: 43 52 57 53 49 4D 2D 30 30 30 30 30 30 30 30 31\n"},
        {"--sim serial write 00112233445566778899AABBCCDDEEFF", 0, "serial number written and verified\n"},
        {"--sim --fault alter-read@cmd=b7 serial write 00112233445566778899AABBCCDDEEFF", 1, ""},
        {"--sim serial write 0011", 2, ""},
        {"--sim serial write", 2, ""},
        {"--sim serial erase", 2, ""},
    };
    expect_tool_rows(rows);
}

TEST(ToolMemory, Counter) {
    // The value is a signed 32-bit number: 2147483647 is taken and 2147483648 is refused as an
    // argument. Set accepts -1, but dec 1 from 0 fails with exit 1, so counting down stops at 0. A
    // dropped write must also end in exit 1 rather than report a new value.
    const tool_row rows[] = {
        {"--sim counter read", 0, "counter: 0\n"},
        {"--sim counter set 10", 0, "counter: 10\n"},
        {"--sim counter set -1", 0, "counter: -1\n"},
        {"--sim counter inc 5", 0, "counter: 5\n"},
        {"--sim counter inc 2147483647", 0, "counter: 2147483647\n"},
        {"--sim counter dec 0", 0, "counter: 0\n"},
        {"--sim counter dec 1", 1, ""},
        {"--sim --fault drop-write@cmd=b6 counter inc 3", 1, ""},
        {"--sim counter set 2147483648", 2, ""},
        {"--sim counter set x", 2, ""},
        {"--sim counter inc", 2, ""},
        {"--sim counter reset", 2, ""},
    };
    expect_tool_rows(rows);
}

#endif

}  // namespace
}  // namespace cardrw::test
