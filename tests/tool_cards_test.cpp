// The tool's card commands against the built-in virtual reader and cardrw-sim.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_process.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

// Runs the tool with one argument line per table row and holds its exit status and printed text
// against the row. Most tests use the virtual reader built into the tool, where a run starts with
// a fresh card, so their rows do not depend on each other. The two pty tests instead keep one
// cardrw-sim alive, and there the row order matters because later rows read what earlier ones
// wrote. In the tables, status 0 means done, 1 that the card or reader refused or did not match,
// and 2 that the arguments were refused. The last test injects a fault to show that a code is not
// sent twice.
TEST(ToolCards, RunsTheCardCommandsAgainstTheVirtualCards) {
    // Many rows sit on a limit. On the 256-byte SLE4442, address 250 with length 7 would end at
    // 257 and exits with 2, while on the SLE4428 address 1020 with length 4 ends exactly at 1024.
    // A plain SSF1101 address is split into 1024-byte pages, so 1031 is page 1, offset 7, and is
    // dumped as 0001:0007.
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
        {"--sim --card ssf1101 write ssf1101 511:1023 AB", 0,
         "1 byte written and verified at page 511, offset 0x03FF\n"},
        {"--sim --card ssf1101 write ssf1101 511:1023 AB CD", 2, ""},
        {"--sim --card ssf1101 read ssf1101 0:1024 1", 2, ""},
        {"--sim --card ssf1101 read ssf1101 512:0 1", 2, ""},
        {"--sim --card ssf1101 read ssf1101 1031 1", 0,
         "0001:0007  FF                                               |.|\n"},
        {"--sim --card ssf1101 detect ssf1101", 0, "ssf1101: detected\n"},
        {"--sim --card sle4442 detect ssf1101", 1, "ssf1101: not detected\n"},
        {"--sim --card ssf1101 erase-all ssf1101", 0, "ssf1101: erased\n"},
        // Without a chip, detect tells which chip the card is.
        {"--sim --card sle4432 detect", 0, "card type 21: sle4442 (or sle4432)\n"},
        {"--sim --card 101 detect", 0, "card type 51: 102 (or 101)\n"},
        {"--sim --card 1604c detect", 0, "card type 53: 1604b (or 1604c)\n"},
        {"--sim --card 45d041 detect", 0, "card type 10: 45d041\n"},
        {"--sim --card ssf1101 detect", 0, "card type 12: ssf1101\n"},
        {"--sim --card 24c16 detect", 0, "card type 5: 24c16\n"},
        {"--sim detect", 1, "card type 0: not recognised\n"},
        // The chips chk_card leaves out, by their own tests after it.
        {"--sim --card 1608 detect", 0, "1608: detected by its own test (no card type of chk_card names it)\n"},
        {"--sim --card 93c66 detect", 0, "93c66: detected by its own test (no card type of chk_card names it)\n"},
        {"--sim --card sle4418 detect", 1, "card type 0: not recognised\n"},
    };
    // No prefix is passed, so the rows carry --sim themselves. A wrong code in one row costs an
    // attempt on that run's card alone; the next row starts with the full count.
    expect_tool_rows(rows);
}

// The flash card by page and offset, over the serial line and the parallel port.
TEST(ToolCards, ReadsAndWritesTheFlashCardByPageAndOffset) {
    // The card has 2048 pages of 264 bytes, 540672 bytes in all. Reading 4 bytes at 2047:260 ends
    // on the last byte and a fifth is refused; plain address 264 is page 1, offset 0, and 540672
    // is the first address past the end. Writing two bytes at 5:263 puts the second one into page
    // 6, and the message names the starting place, 263 being 0x0107.
    const tool_row rows[] = {
        {"--sim --card 45d041 detect 45d041", 0, "45d041: detected\n"},
        {"--sim --card 45d041 read 45d041 2047:260 4", 0,
         "07FF:0104  FF FF FF FF                                      |....|\n"},
        {"--sim --card 45d041 read 45d041 2047:260 5", 2, ""},
        {"--sim --card 45d041 read 45d041 264 4", 0,
         "0001:0000  FF FF FF FF                                      |....|\n"},
        {"--sim --card 45d041 read 45d041 540672 1", 2, ""},
        {"--sim --card 45d041 write 45d041 5:263 0102", 0, "2 bytes written and verified at page 5, offset 0x0107\n"},
        {"--sim --card sle4442 detect 45d041", 1, "45d041: not detected\n"},
        {"--sim --lpt 0x378 --card 45d041 detect 45d041", 0, "45d041: detected\n"},
        {"--sim --lpt 0x378 --card 45d041 write 45d041 0:0 AABB", 0,
         "2 bytes written and verified at page 0, offset 0x0000\n"},
        // The virtual reader answers in nibble mode: byte mode finds no reader.
        {"--sim --lpt 0x378 --baud 1 --card 45d041 detect 45d041", 1, ""},
        {"--sim --lpt 50 detect 45d041", 2, ""},
    };
    // An --lpt value that is not accepted exits with 2, as a bad argument, while a parallel port
    // on which no reader is found exits with 1.
    expect_tool_rows(rows);
}

TEST(ToolCards, RunsTheCardCommandsAgainstTheVirtualEeproms) {
    // The limits follow the chip's own unit. Two bytes at 8190 just fill the 8192 bytes of the
    // 24c64, but two words at 63 pass the 64 words of the 93c46a. Three data bytes are refused
    // there because they do not make whole words. Asking erase-all of a chip without that
    // function, or giving it an extra argument, exits with 2.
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
        {"--sim --card 93c46a read 93c46a 10 2", 0, "000A  FF FF FF FF                                      |....|\n"},
        {"--sim --card 93c46a read 93c46a 63 2", 2, ""},
        {"--sim --card 93c46a write 93c46a 10 0102 0304", 0, "4 bytes written and verified at word 0x000A\n"},
        {"--sim --card 93c46a write 93c46a 0 010203", 2, ""},
        {"--sim --card 93c57 erase-all 93c57", 0, "93c57: erased\n"},
        {"--sim --card 24c02 erase-all 24c02", 2, ""},
        {"--sim --card 93c57 erase-all 93c57 0", 2, ""},
    };
    expect_tool_rows(rows);
}

#ifdef CARDRW_SIM_EXE

// The built-in virtual reader lasts one run: a write and its read-back go to
// one cardrw-sim over a pty.
TEST(ToolCards, ReadsBackWhatItWroteOnAnAt93c46a) {
    // This one simulator serves all the rows below, so it has to stay in scope until they have
    // run.
    sim_process sim({"--card", "93c46a"});
    // An empty path means that no simulator came up; stopping here keeps the rows from running
    // with a --device option that names nothing.
    ASSERT_FALSE(sim.path().empty());
    // The write must come first. Reading three words from word 9 then shows the untouched word 9
    // as FF FF, followed by words 10 and 11 as 01 02 and 03 04, which also fixes the byte order
    // within a word.
    const tool_row rows[] = {
        {"write 93c46a 10 0102 0304", 0, "4 bytes written and verified at word 0x000A\n"},
        {"read 93c46a 9 3", 0, "0009  FF FF 01 02 03 04                                |......|\n"},
        {"detect 93c46a", 0, "93c46a: detected\n"},
        {"read 93c46a 10 2", 0, "000A  01 02 03 04                                      |....|\n"},
    };
    // The prefix goes before the arguments of a row; its trailing space separates the path from
    // the command.
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

// The data blocks of SSF1101 writes cross a real pty, and the erase-all's
// 2.5 s of work outlasts the ordinary 2 s reply wait.
TEST(ToolCards, WritesAcrossAPageEndAndErasesAnSsf1101) {
    sim_process sim({"--card", "ssf1101"});
    ASSERT_FALSE(sim.path().empty());
    // Page 5 has room for four bytes from offset 1020, so 05 and 06 land at the start of page 6,
    // and the dump begins a new line there. The last read looks at the same two bytes after the
    // erase: they held 05 06, so FF FF shows that the erase reached the card.
    const tool_row rows[] = {
        {"write ssf1101 5:1020 01 02 03 04 05 06", 0, "6 bytes written and verified at page 5, offset 0x03FC\n"},
        {"read ssf1101 5:1020 8", 0,
         "0005:03FC  01 02 03 04                                      |....|\n"
         "0006:0000  05 06 FF FF                                      |....|\n"},
        {"detect ssf1101", 0, "ssf1101: detected\n"},
        {"erase-all ssf1101", 0, "ssf1101: erased\n"},
        {"read ssf1101 6:0 2", 0, "0006:0000  FF FF                                            |..|\n"},
    };
    expect_tool_rows(rows, "--device " + sim.path() + " ");
}

#endif

// A presentation can use up one of the card's attempts, so the tool must not repeat it the way a
// harmless command could be repeated.
TEST(ToolCards, PresentsTheCodeOnlyOnceEvenWhenTheReaderFails) {
    // Only the first presentation is lost on the line: a second one would pass.
    const tool_result got = run_tool("--sim --card sle4442 --fault silent@cmd=64 verify-code sle4442 FFFFFF");
    // A second presentation would have been accepted and the run would have ended with 0.
    EXPECT_EQ(got.status, 1);
    // The count still stands at 3 because the lost presentation never reached the card, and there
    // is no "code accepted" line between the two counts.
    EXPECT_EQ(got.out, "attempts left: 3\nattempts left now: 3\n");
}

#endif

}  // namespace
}  // namespace cardrw::test
