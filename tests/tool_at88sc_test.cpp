// The tool's card commands with the AT88SC101, AT88SC102 and the AT88SC1604
// family, against the built-in virtual reader and cardrw-sim.
#include <gtest/gtest.h>

#include "support/sim_process.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

TEST(ToolAt88sc, ReadsAndDetectsByZoneAndAddress) {
    const tool_row rows[] = {
        {"--sim --card 101 read 101 0 2", 0, "0000  0F 0F                                            |..|\n"},
        {"--sim --card 101 read 101 171 2", 2, ""},
        {"--sim --card 102 read 102 0:0 2", 0, "0000:0000  71 55                                            |qU|\n"},
        // A read runs on from zone 1 into zone 2; the codes in between read as zeros.
        {"--sim --card 102 read 102 1:62 4", 0, "0001:003E  FF FF 00 00                                      |....|\n"},
        // Past the 178 bytes of the three zones: refused before anything is sent.
        {"--sim --card 102 read 102 1:0 157", 2, ""},
        {"--sim --card 102 read 102 5 1", 0, "0000:0005  FF                                               |.|\n"},
        {"--sim --card 102 read 102 0:22 1", 2, ""},
        {"--sim --card 1604 read 1604 0:0 2", 0, "0000:0000  31 3A                                            |1:|\n"},
        {"--sim --card 1604c read 1604c 4:432 1", 0,
         "0004:01B0  FF                                               |.|\n"},
        {"--sim --card 1604c read 1604c 4:433 1", 1, ""},
        {"--sim --card 1604b write 1604b 1:0 00", 1, ""},
        {"--sim --card 102 verify-code 102 FFFF", 0, "attempts left: 4\ncode accepted\nattempts left now: 4\n"},
        {"--sim --card 102 verify-code 102 1234", 1, "attempts left: 4\nattempts left now: 3\n"},
        {"--sim --card 1604b verify-code 1604b 0000", 1, "attempts left: 8\nattempts left now: 7\n"},
        {"--sim --card 101 verify-code 101 FFFF", 0, "attempts left: 8\ncode accepted\nattempts left now: 8\n"},
        // An erase needs the code, given with --code in the same run.
        {"--sim --card 101 erase 101 20 2", 1, ""},
        {"--sim --card 101 erase 101 20 2 --code FFFF", 0,
         "attempts left: 8\ncode accepted\nattempts left now: 8\n2 bytes erased at 0x0014\n"},
        {"--sim --card 102 erase 102 1:0 2 --code 1234", 1, "attempts left: 4\nattempts left now: 3\n"},
        {"--sim --card 102 erase 102 1:0 2 --code FFFF", 0,
         "attempts left: 4\ncode accepted\nattempts left now: 4\n2 bytes erased at zone 1, 0x0000\n"},
        {"--sim --card 1604c erase 1604c 2:0 3 --code FFFF", 0,
         "attempts left: 8\ncode accepted\nattempts left now: 8\n3 bytes erased at zone 2, 0x0000\n"},
        {"--sim --card 1604c erase 1604c 4:460 3 --code FFFF", 1,
         "attempts left: 8\ncode accepted\nattempts left now: 8\n"},
        {"--sim --card 1604b write 1604b 1:0 12 --code FFFF", 0,
         "attempts left: 8\ncode accepted\nattempts left now: 8\n1 byte written and verified at zone 1, 0x0000\n"},
        {"--sim --card 1604 detect 1604", 0, "1604: detected\n"},
        {"--sim --card 1604b detect 1604c", 0, "1604c: detected\n"},
        {"--sim --card 1604 detect 1604b", 1, "1604b: not detected\n"},
        {"--sim --card 101 detect 102", 0, "102: detected\n"},
        {"--sim --card 102 detect 101", 1, "101: not detected\n"},
    };
    expect_tool_rows(rows);
}

#ifdef CARDRW_SIM_EXE

// One cardrw-sim keeps the card between runs: the code, then a write that the
// card answers only after seconds, then its read-back.
TEST(ToolAt88sc, WritesA1604AfterItsCodeOverAPty) {
    sim_process sim({"--card", "1604"});
    ASSERT_FALSE(sim.path().empty());
    const tool_row rows[] = {
        {"write 1604 1:1 12 34", 1, ""},
        {"verify-code 1604 FFFF", 0, "attempts left: 8\ncode accepted\nattempts left now: 8\n"},
        {"write 1604 1:1 12 34", 0, "2 bytes written and verified at zone 1, 0x0001\n"},
        {"read 1604 1:0 4", 0, "0001:0000  FF 12 34 FF                                      |..4.|\n"},
        {"erase 1604 1:1 1 --code FFFF", 0,
         "attempts left: 8\ncode accepted\nattempts left now: 8\n1 byte erased at zone 1, 0x0001\n"},
        {"read 1604 1:0 4", 0, "0001:0000  FF FF 34 FF                                      |..4.|\n"},
    };
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

#endif
#endif

}  // namespace
}  // namespace cardrw::test
