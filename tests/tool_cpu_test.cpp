// The tool's atr and apdu commands against the built-in virtual reader and
// against cardrw-sim with SAMs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/program_run.h"
#include "support/sim_process.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

constexpr const char* card_atr = "ATR: 3B 85 81 31 FE 45 43 50 55 30 31 C9\n";
// What atr shows of it, field by field.
constexpr const char* card_atr_fields =
    "ATR: 3B 85 81 31 FE 45 43 50 55 30 31 C9\n"
    "  TS = 3B  direct convention\n"
    "  T0 = 85  Y1 = 8, 5 historical bytes\n"
    "  TD1 = 81  Y2 = 8, protocol T=1\n"
    "  TD2 = 31  Y3 = 3, protocol T=1\n"
    "  TA3 = FE  IFSC: 254\n"
    "  TB3 = 45  block waiting integer 4, character waiting integer 5\n"
    "  historical bytes: 43 50 55 30 31  \"CPU01\"\n"
    "  TCK = C9  correct check byte\n"
    "  protocols: T=1\n";

// The hex dump of the virtual card's data file from offset to offset + n
// (byte i holds i mod 256), as the tool prints a response's data.
std::string file_dump(size_t offset, size_t n) {
    std::string out;
    char text[24];  // room for the widest size_t
    for (size_t row = 0; row < n; row += 16) {
        std::snprintf(text, sizeof text, "%04zX ", row);
        out += text;
        std::string ascii;
        for (size_t i = row; i < row + 16; ++i) {
            if (i < n) {
                const unsigned b = unsigned((offset + i) % 256);
                std::snprintf(text, sizeof text, " %02X", b);
                ascii += b >= 0x20 && b < 0x7F ? char(b) : '.';
            } else {
                std::snprintf(text, sizeof text, "   ");
            }
            out += text;
        }
        out += "  |" + ascii + "|\n";
    }
    return out;
}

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
    // Le 0: 256 bytes and SW1 SW2, gathered over eight 61xx answers.
    const std::string full = atr + file_dump(0, 256) + "SW1 SW2: 90 00\n";
    const tool_row rows[] = {
        {"--sim --card cpu atr", 0, card_atr_fields},
        {"--sim --card cpu atr --slot 0", 0, card_atr_fields},
        {"--sim --card cpu apdu --reset 00 B0 81 10 04", 0, four.c_str()},
        {"--sim --card cpu apdu --reset 00B0814128", 0, forty.c_str()},
        {"--sim --card cpu apdu --reset 00 A4 00 00 02 99 99", 1, not_found.c_str()},
        {"--sim --card cpu apdu --reset 00 B0 81 00 00", 0, full.c_str()},
        {"--sim --card cpu apdu --reset 00B0810000", 0, full.c_str()},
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
        // Several APDUs: each one whole.
        {"--sim --card cpu apdu 00B0810004 00B0", 2, ""},
        {"--sim --card cpu apdu 00B0810004 -f -", 2, ""},
    };
    expect_tool_rows(rows);
    // 247 bytes do not fit a block.
    const tool_result got = run_tool("--sim --card cpu apdu " + std::string(2 * 247, 'A'), tool_errors::merged);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.out.find("4 to 246 bytes"), std::string::npos) << got.out;
}

TEST(ToolCpu, SendsSeveralApdusInOneRunAndFromAFile) {
    const std::string select = "> 00 A4 00 00 02 01 01\nSW1 SW2: 90 00\n";
    const std::string first = "> 00 B0 00 00 04\n" + file_dump(0, 4) + "SW1 SW2: 90 00\n";
    const std::string last = "> 00 B0 01 FE 02\n" + file_dump(510, 2) + "SW1 SW2: 90 00\n";
    const std::string expected = std::string(card_atr) + select + first + last;
    const tool_result args =
        run_tool("--sim --card cpu apdu --reset 00A4000002010100 \"00 B0 00 00 04\" 00:B0:01:FE:02");
    // SELECT with Le 00 answers the FCI; the file's own bytes follow.
    EXPECT_EQ(args.status, 0);
    const std::string fci =
        "> 00 A4 00 00 02 01 01 00\n"
        "0000  62 0B 82 01 01 83 02 01 01 80 02 02 00           |b............|\n"
        "SW1 SW2: 90 00\n";
    EXPECT_EQ(args.out, std::string(card_atr) + fci + first + last);

    program_options file;
    // Comments, blank lines, blanks of any length; SELECT without Le has its FCI fetched.
    file.input =
        "# select the data file\n00A4 0000 02 0101   # the FCI follows\n\n"
        "  00 B0 00 00 04\n\t00B001FE02\n";
    const program_result got =
        run_program(CARDRW_TOOL_EXE, {"--sim", "--card", "cpu", "apdu", "--reset", "-f", "-"}, file);
    EXPECT_EQ(got.status, 0) << got.err;
    const std::string fci_waiting =
        "> 00 A4 00 00 02 01 01\n"
        "0000  62 0B 82 01 01 83 02 01 01 80 02 02 00           |b............|\n"
        "SW1 SW2: 90 00\n";
    EXPECT_EQ(got.out, std::string(card_atr) + fci_waiting + first + last);

    // A bad line is named, and nothing is sent.
    file.input = "00A4000002 0101\n00B0 0000 0\n";
    const program_result bad = run_program(CARDRW_TOOL_EXE, {"--sim", "--card", "cpu", "apdu", "-f", "-"}, file);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("standard input, line 2: a lone hex digit"), std::string::npos) << bad.err;
    file.input = "# nothing\n\n";
    EXPECT_EQ(run_program(CARDRW_TOOL_EXE, {"--sim", "--card", "cpu", "apdu", "-f", "-"}, file).status, 2);
}

TEST(ToolCpu, StopsAtTheFirstStatusThatIsNeither9000Nor61xxUnlessToldToKeepGoing) {
    // READ BINARY before a file is selected: 69 86.
    const std::string read_none = "> 00 B0 00 00 04\nSW1 SW2: 69 86\n";
    const std::string read_sfi = "> 00 B0 81 00 02\n" + file_dump(0, 2) + "SW1 SW2: 90 00\n";
    tool_result got = run_tool("--sim --card cpu apdu --reset 00B0000004 00B0810002", tool_errors::dropped);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, std::string(card_atr) + read_none) << "nothing after 69 86 is sent";
    got = run_tool("--sim --card cpu apdu --reset --keep-going 00B0000004 00B0810002");
    EXPECT_EQ(got.status, 1) << "a status other than 90 00 still fails the run";
    EXPECT_EQ(got.out, std::string(card_atr) + read_none + read_sfi);
    got = run_tool("--sim --card cpu apdu --reset 00B0000004 00B0810002", tool_errors::merged);
    EXPECT_NE(got.out.find("the card answered 69 86 to APDU 1, not 90 00; the APDUs after it were not sent"),
              std::string::npos)
        << got.out;
}

#ifdef CARDRW_SIM_EXE

// cardrw-sim keeps the cards' state between runs of the tool: a SAM reset
// once answers later APDUs.
TEST(ToolCpu, TalksToSamsOfCardrwSim) {
    sim_process sim(
        {"--card", "cpu", "--atr", "3B0211FF", "--sam", "2=3B021122", "--sam", "3", "--cpu-fault", "endless-61@3"});
    ASSERT_FALSE(sim.path().empty());
    const tool_row rows[] = {
        {"atr", 0,
         "ATR: 3B 02 11 FF\n  TS = 3B  direct convention\n  T0 = 02  Y1 = 0, 2 historical bytes\n"
         "  historical bytes: 11 FF  \"..\"\n  protocols: T=0\n"},
        {"atr --slot 2", 0,
         "ATR: 3B 02 11 22\n  TS = 3B  direct convention\n  T0 = 02  Y1 = 0, 2 historical bytes\n"
         "  historical bytes: 11 22  \".\"\"\n  protocols: T=0\n"},
        {"apdu --slot 2 00 A4 00 00 02 01 01", 0,
         "0000  62 0B 82 01 01 83 02 01 01 80 02 02 00           |b............|\nSW1 SW2: 90 00\n"},
        {"apdu --slot 2 00 B0 00 02 02", 0,
         "0000  02 03                                            |..|\nSW1 SW2: 90 00\n"},
        {"apdu --slot 1 00 B0 81 00 02", 1, ""},
        {"apdu --slot 3 --reset 00 B0 81 00 02", 1, "ATR: 3B 85 81 31 FE 45 53 41 4D 30 33 D2\n"},
    };
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

TEST(ToolCpu, SaysWhyAResponseThatNeverEndsFailed) {
    // Every APDU answered 61 10 without data: no response is ever final.
    sim_process sim({"--card", "cpu", "--cpu-fault", "endless-61"});
    ASSERT_FALSE(sim.path().empty());
    const tool_result got = run_tool("--device " + sim.path() + " apdu --reset 00B0810004", tool_errors::merged);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.out.find("still not final after 32 exchanges"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("-143"), std::string::npos) << got.out;
}

// READ BINARY with Le 00 on the 512-byte file over a real pty: 256 bytes and
// 90 00, from the start and from the middle.
TEST(ToolCpu, ReadBinaryWithLe00GivesAll256BytesOverAPty) {
    sim_process sim({"--card", "cpu"});
    ASSERT_FALSE(sim.path().empty());
    const tool_result got = run_tool("--device " + sim.path() + " apdu --reset 00A4000C020101 00B0000000 00B0010000");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, std::string(card_atr) + "> 00 A4 00 0C 02 01 01\nSW1 SW2: 90 00\n> 00 B0 00 00 00\n" +
                           file_dump(0, 256) + "SW1 SW2: 90 00\n> 00 B0 01 00 00\n" + file_dump(256, 256) +
                           "SW1 SW2: 90 00\n");
}

TEST(ToolCpu, AnEmptySamSlotIsNamed) {
    sim_process sim({"--card", "cpu", "--sam", "2"});
    ASSERT_FALSE(sim.path().empty());
    for (const char* command : {" atr --slot 1", " apdu --slot 3 --reset 00B0810004"}) {
        const tool_result got = run_tool("--device " + sim.path() + command, tool_errors::merged);
        EXPECT_EQ(got.status, 1) << command;
        const std::string slot = std::string(command).find("--slot 1") != std::string::npos ? "1" : "3";
        EXPECT_NE(got.out.find("no SAM in SAM slot " + slot), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find("no card in the reader"), std::string::npos) << got.out;
    }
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
