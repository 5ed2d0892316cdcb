// The tool's card commands against the built-in virtual reader and cardrw-sim.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_process.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

TEST(ToolCards, RunsTheCardCommandsAgainstTheVirtualCards) {
    const tool_row rows[] = {
        {"--sim --card sle4442 read sle4442 4 6", 0,
         "0004  FF FF 81 15 FF FF                                |......|\n"},
        {"--sim --card 2042 read 2042 0 4", 0, "0000  A2 13 10 91                                      |....|\n"},
        {"--sim --card sle4442 read sle4442 250 7", 2, ""},
        {"--sim --card sle4442 read sle4442 0", 2, ""},
        {"--sim --card sle4442 read nochip 0 1", 2, ""},
        {"--sim --card sle4432 write sle4432 16 AB CDEF", 0, "3 bytes written and verified at 0x0010\n"},
        {"--sim --card sle4442 write sle4442 16 AB", 1, ""},
        {"--sim --card sle4442 write sle4442 16 ABC", 2, ""},
        {"--sim --card sle4442 verify-code sle4442 FFFFFF", 0,
         "attempts left: 3\ncode accepted\nattempts left now: 3\n"},
        {"--sim --card sle4442 verify-code sle4442 123456", 1, "attempts left: 3\nattempts left now: 2\n"},
        {"--sim --card sle4442 verify-code sle4432 FF", 2, ""},
        {"--sim --card sle4442 detect sle4442", 0, "sle4442: detected\n"},
        {"--sim --card sle4442 detect 2042", 1, "2042: not detected\n"},
        {"--sim detect sle4442", 1, ""},
        {"--sim --card sle4428 read sle4428 1020 4", 0,
         "03FC  FF FF 00 00                                      |....|\n"},
        {"--sim --card sle4428 verify-code sle4428 FFFF", 0, "attempts left: 8\ncode accepted\nattempts left now: 8\n"},
        {"--sim --card sle4418 write sle4418 1023 00", 0, "1 byte written and verified at 0x03FF\n"},
        {"--sim --card sle4418 detect sle4418", 0,
         "sle4418: accepted without a test (this chip has no identification)\n"},
        {"--sim --card sle4442 detect sle4418", 0,
         "sle4418: accepted without a test (this chip has no identification)\n"},
        {"--sim --card sle4404 verify-code sle4404 0000", 1, "attempts left: 4\nattempts left now: 3\n"},
        {"--sim --card sle4406 detect sle4406", 0, "sle4406: detected\n"},
        {"--sim --card sle4406 detect sle4404", 1, "sle4404: not detected\n"},
    };
    expect_tool_rows(rows);
}

TEST(ToolCards, RunsTheCardCommandsAgainstTheVirtualEeproms) {
    const tool_row rows[] = {
        {"--sim --card 24c16 detect 24c16", 0, "24c16: detected\n"},
        {"--sim --card 24c16 detect 24c32", 1, "24c32: not detected\n"},
        {"--sim --card 24c16 detect 24c08", 1, "24c08: not detected\n"},
        {"--sim --card 93c46 detect 93c46", 0, "93c46: detected\n"},
        {"--sim --card 93c46 detect 93c57", 1, "93c57: not detected\n"},
        {"--sim --card 24c64 read 24c64 8190 2", 0, "1FFE  FF FF                                            |..|\n"},
        {"--sim --card 24c02 write 24c02 255 01 02", 2, ""},
        {"--sim --card 93c66 write 93c66 511 AA", 0, "1 byte written and verified at 0x01FF\n"},
        // The AT93C46A counts in 16-bit words: two bytes each, the dump at twice the word address.
        {"--sim --card 93c46a read 93c46a 10 2", 0, "0014  FF FF FF FF                                      |....|\n"},
        {"--sim --card 93c46a read 93c46a 63 2", 2, ""},
        {"--sim --card 93c46a write 93c46a 10 0102 0304", 0, "4 bytes written and verified at 0x0014\n"},
        {"--sim --card 93c46a write 93c46a 0 010203", 2, ""},
    };
    expect_tool_rows(rows);
}

#ifdef CARDRW_SIM_EXE

// The built-in virtual reader lasts one run: a write and its read-back go to
// one cardrw-sim over a pty.
TEST(ToolCards, ReadsBackWhatItWroteOnAnAt93c46a) {
    sim_process sim({"--card", "93c46a"});
    ASSERT_FALSE(sim.path().empty());
    const tool_row rows[] = {
        {"write 93c46a 10 0102 0304", 0, "4 bytes written and verified at 0x0014\n"},
        {"read 93c46a 9 3", 0, "0012  FF FF 01 02 03 04                                |......|\n"},
        {"detect 93c46a", 0, "93c46a: detected\n"},
        {"read 93c46a 10 2", 0, "0014  01 02 03 04                                      |....|\n"},
    };
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

#endif

TEST(ToolCards, PresentsTheCodeOnlyOnceEvenWhenTheReaderFails) {
    // Only the first presentation is lost on the line: a second one would pass.
    const tool_result got = run_tool("--sim --card sle4442 --fault silent@cmd=64 verify-code sle4442 FFFFFF");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "attempts left: 3\nattempts left now: 3\n");
}

#endif

}  // namespace
}  // namespace cardrw::test
