// The tool's card commands with the AT88SC1608 against the built-in virtual reader.
#include <gtest/gtest.h>

#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_TOOL_EXE

TEST(Tool1608, ReadsWritesAndDetectsByZoneAndAddress) {
    const tool_row rows[] = {
        {"--sim --card 1608 read 1608 8:126 2", 0,
         "0008:007E  FF FF                                            |..|\n"},
        // A read runs on from zone 7 into zone 8.
        // Dump rows break at zone ends.
        {"--sim --card 1608 read 1608 7:254 4", 0,
         "0007:00FE  FF FF                                            |..|\n"
         "0008:0000  FF FF                                            |..|\n"},
        {"--sim --card 1608 read 1608 8:100 29", 2, ""},
        // A plain address counts across the zones.
        {"--sim --card 1608 read 1608 2049 2", 0, "0008:0001  FF FF                                            |..|\n"},
        {"--sim --card 1608 read 1608 2175 2", 2, ""},
        {"--sim --card 1608 write 1608 1:250 0102030405060708", 0, "8 bytes written and verified at zone 1, 0x00FA\n"},
        // One piece a zone: the write runs on from zone 7 into zone 8.
        {"--sim --card 1608 write 1608 7:255 0102", 0, "2 bytes written and verified at zone 7, 0x00FF\n"},
        {"--sim --card 1608 verify-code 1608 FFFFFF", 0, "attempts left: 8\ncode accepted\nattempts left now: 8\n"},
        {"--sim --card 1608 verify-code 1608 123456", 1, "attempts left: 8\nattempts left now: 7\n"},
        {"--sim --card 1608 detect 1608", 0, "1608: detected\n"},
        {"--sim --card sle4442 detect 1608", 1, "1608: not detected\n"},
    };
    expect_tool_rows(rows);
}

#endif

}  // namespace
}  // namespace cardrw::test
