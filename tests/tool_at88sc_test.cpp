// The tool's card commands with the AT88SC101, AT88SC102 and the AT88SC1604
// family, against the built-in virtual reader and cardrw-sim.
#include <gtest/gtest.h>

#include "support/sim_process.h"
#include "support/tool_files.h"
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
        // Zone 4 of the 1604C ends at 433 bytes from its base: refused before anything is sent.
        {"--sim --card 1604c read 1604c 4:433 1", 2, ""},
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
        // Past the 1604C's image (zone 4 reads end at its 433rd byte): refused before the code goes.
        {"--sim --card 1604c erase 1604c 4:460 3 --code FFFF", 2, ""},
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

class ToolAt88scImage : public tool_files_test {};

// The whole image of absolute addresses: read to a file, three data bytes
// changed, written back (the codes, counters and fabrication bytes left as
// the card holds them), verified, read again; then a file that differs at a
// code, and one that differs between the zones, refused before anything is
// written.
TEST_F(ToolAt88scImage, WholeImagesAreWrittenAroundTheCodesAndCounters) {
    struct row {
        const char* chip;
        size_t size;
        size_t changed[3];          // image positions of data bytes
        const char* written;        // write all's report
        const char* first_changed;  // the place of changed[0]
        size_t between;             // a byte of another zone's code, between the zones
        const char* between_place;
    };
    const row rows[] = {
        {"1604",
         2007,
         {30, 1300, 2006},
         "1981 bytes written and verified at zone 0, 0x0000 (26 bytes of codes, counters and fabrication bytes left "
         "as they are)\n",
         "zone 1, 0x0003",
         1222,
         "zone 1, 0x04AB"},
        {"1604b",
         2042,
         {30, 600, 2041},
         "2013 bytes written and verified at zone 0, 0x0000 (29 bytes of codes, counters and fabrication bytes left "
         "as they are)\n",
         "zone 1, 0x0003",
         539,
         "zone 1, 0x0200"},
        {"1604c",
         2011,
         {30, 600, 2010},
         "1985 bytes written and verified at zone 0, 0x0000 (26 bytes of codes, counters and fabrication bytes left "
         "as they are)\n",
         "zone 1, 0x0003",
         539,
         "zone 1, 0x0200"},
        // The 102's zones hold its codes: the same rule.
        {"102",
         178,
         {30, 100, 177},
         "147 bytes written and verified at zone 0, 0x0000 (31 bytes of codes, counters and fabrication bytes left "
         "as they are)\n",
         "zone 1, 0x0008",
         86,
         "zone 1, 0x0040"},
    };
    for (const row& r : rows) {
        const std::string state = path(std::string(r.chip) + ".state"), image = path(std::string(r.chip) + ".bin"),
                          back = path(std::string(r.chip) + "-back.bin");
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--sim", "--card", r.chip, "--state", state});
            return tool(args);
        };
        program_result got = run({"read", r.chip, "all", "-o", image});
        ASSERT_EQ(got.status, 0) << r.chip << ": " << got.err;
        const std::string original = slurp(image);
        ASSERT_EQ(original.size(), r.size) << r.chip << ": the image of the absolute addresses";
        std::string changed = original;
        for (size_t at : r.changed) changed[at] = char(changed[at] ^ 0x5A);
        spill(image, changed);

        got = run({"write", r.chip, "all", "-f", image, "--code", "FFFF"});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.err;
        EXPECT_TRUE(contains(got.out, r.written)) << r.chip << ": " << got.out;
        got = run({"verify", r.chip, "all", "-f", image});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.out << got.err;
        got = run({"read", r.chip, "all", "-o", back});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.err;
        EXPECT_TRUE(slurp(back) == changed) << r.chip << ": the image read back is not the one written";
        spill(back, original);
        got = run({"verify", r.chip, "all", "-f", back});
        EXPECT_EQ(got.status, 1) << r.chip;
        EXPECT_EQ(got.out.find(std::string("differs at ") + r.first_changed), 0u) << r.chip << ": " << got.out;
        EXPECT_TRUE(contains(got.err, "in 3 of")) << r.chip << ": " << got.err;

        // A changed data byte with a changed code (or a byte between the
        // zones): refused, and the data byte is not written either.
        for (const auto& [at, place] : {std::pair<size_t, std::string>{10, "zone 0, 0x000A"},
                                        std::pair<size_t, std::string>{r.between, r.between_place}}) {
            std::string refused = changed;
            refused[40] = char(refused[40] ^ 0x0F);
            refused[at] = char(refused[at] ^ 0x01);
            spill(back, refused);
            got = run({"write", r.chip, "all", "-f", back, "--code", "FFFF"});
            EXPECT_EQ(got.status, 2) << r.chip << " at " << place;
            EXPECT_TRUE(contains(got.err, "at " + place + " where the card holds")) << r.chip << ": " << got.err;
            EXPECT_TRUE(contains(got.err, "nothing was written")) << r.chip << ": " << got.err;
            got = run({"verify", r.chip, "all", "-f", image});
            EXPECT_EQ(got.status, 0) << r.chip << ": a refused write changed the card: " << got.out;
        }
    }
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
