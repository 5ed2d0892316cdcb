// The tool's atr and apdu commands against the built-in virtual reader and
// against cardrw-sim with SAMs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/sim_process.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

constexpr const char* card_atr = "ATR: 3B 85 81 31 FE 45 43 50 55 30 31 C9\n";

TEST(ToolCpu, ShowsTheAnswerToResetAndTheResponseOfAnApdu) {
    const std::string atr = card_atr;
    const std::string four = atr + "0000  10 11 12 13                                      |....|\nSW1 SW2: 90 00\n";
    // Through GET RESPONSE: 40 bytes come as 32 and 8.
    const std::string forty = atr +
                              "0000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n"
                              "0010  51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F 60  |QRSTUVWXYZ[\\]^_`|\n"
                              "0020  61 62 63 64 65 66 67 68                          |abcdefgh|\n"
                              "SW1 SW2: 90 00\n";
    const std::string not_found = atr + "SW1 SW2: 6A 82\n";
    const tool_row rows[] = {
        {"--sim --card cpu atr", 0, card_atr},
        {"--sim --card cpu atr --slot 0", 0, card_atr},
        {"--sim --card cpu apdu --reset 00 B0 81 10 04", 0, four.c_str()},
        {"--sim --card cpu apdu --reset 00B0814128", 0, forty.c_str()},
        {"--sim --card cpu apdu --reset 00 A4 00 00 02 99 99", 1, not_found.c_str()},
        // Le 0 asks for 256 bytes: more than a response can hold.
        {"--sim --card cpu apdu --reset 00 B0 81 00 00", 1, card_atr},
        // No reset: the card has no power yet.
        {"--sim --card cpu apdu 00 B0 81 00 04", 1, ""},
        {"--sim --card cpu atr --slot 1", 1, ""},
    };
    expect_tool_rows(rows);
}

TEST(ToolCpu, RefusesBadArguments) {
    const tool_row rows[] = {
        {"--sim --card cpu atr --slot 4", 2, ""},
        {"--sim --card cpu atr --slot", 2, ""},
        {"--sim --card cpu atr extra", 2, ""},
        {"--sim --card cpu apdu", 2, ""},
        {"--sim --card cpu apdu 00B081", 2, ""},
        {"--sim --card cpu apdu 00B0810", 2, ""},
        {"--sim --card cpu apdu --slot -1 00B0810004", 2, ""},
    };
    expect_tool_rows(rows);
    // 247 bytes do not fit a block.
    const tool_result got = run_tool("--sim --card cpu apdu " + std::string(2 * 247, 'A'), tool_errors::merged);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.out.find("4 to 246 bytes"), std::string::npos) << got.out;
}

TEST(ToolCpu, SaysWhyAnOverlongResponseFailed) {
    const tool_result got = run_tool("--sim --card cpu apdu --reset 00 B0 81 00 00", tool_errors::merged);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.out.find("longer than 255 bytes"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("-143"), std::string::npos) << got.out;
}

#ifdef CARDRW_SIM_EXE

// cardrw-sim keeps the cards' state between runs of the tool: a SAM reset
// once answers later APDUs.
TEST(ToolCpu, TalksToSamsOfCardrwSim) {
    sim_process sim(
        {"--card", "cpu", "--atr", "3B0211FF", "--sam", "2=3B021122", "--sam", "3", "--cpu-fault", "endless-61@3"});
    ASSERT_FALSE(sim.path().empty());
    const tool_row rows[] = {
        {"atr", 0, "ATR: 3B 02 11 FF\n"},
        {"atr --slot 2", 0, "ATR: 3B 02 11 22\n"},
        {"apdu --slot 2 00 A4 00 00 02 01 01", 0,
         "0000  62 0B 82 01 01 83 02 01 01 80 02 02 00           |b............|\nSW1 SW2: 90 00\n"},
        {"apdu --slot 2 00 B0 00 02 02", 0,
         "0000  02 03                                            |..|\nSW1 SW2: 90 00\n"},
        {"apdu --slot 1 00 B0 81 00 02", 1, ""},
        {"apdu --slot 3 --reset 00 B0 81 00 02", 1, "ATR: 3B 85 81 31 FE 45 53 41 4D 30 33 D2\n"},
    };
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

TEST(ToolCpu, CardrwSimRefusesBadCpuOptions) {
    for (const char* args :
         {"--sam 4", "--sam 1=XY", "--atr 3B", "--card cpu --atr 3B0", "--card cpu --cpu-fault endless",
          "--card cpu --cpu-fault endless-61@1", "--card cpu --cpu-fault endless-61@4"}) {
        // A bound on the run, should the options be taken and the reader served.
        const std::string command = "timeout 10 " + std::string(CARDRW_SIM_EXE) + " " + args + " >/dev/null 2>&1";
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2) << args;
    }
}

#endif
#endif

}  // namespace
}  // namespace cardrw::test
