// The cardrw command-line tool against its built-in virtual reader.
#include <string>

#include <gtest/gtest.h>

#include "support/tool_run.h"

namespace cardrw::test {
namespace {

// The tests read the tool's errors too.
tool_result run_with_errors(const std::string& args) { return run_tool(args, tool_errors::merged); }

// No --card is given, so the virtual reader starts empty and info must report card state 0.
TEST(Tool, InfoAndBeepAgainstTheVirtualReader) {
    tool_result info = run_with_errors("--sim info");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("reader version: CRWSIM"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("card state: 0 (no card)"), std::string::npos) << info.out;
    tool_result beep = run_with_errors("--sim beep 255");
    EXPECT_EQ(beep.status, 0) << beep.out;
}

// Three causes of failure, each with status 1: a reader that stays silent, a reader that answers
// with an error status, and a port that cannot be opened.
TEST(Tool, FailuresNameTheirCodeAndExitNonZero) {
    tool_result silent = run_with_errors("--sim --fault silent@cmd=b0 info");
    EXPECT_EQ(silent.status, 1) << silent.out;
    EXPECT_NE(silent.out.find("-132"), std::string::npos) << silent.out;
    EXPECT_NE(silent.out.find("err_timeout"), std::string::npos) << silent.out;

    tool_result refused = run_with_errors("--sim --fault status=0x85@cmd=b4 beep");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("err_card_type"), std::string::npos) << refused.out;

    // Without --sim the path goes to the real serial backend, so the failure comes from the
    // system.
    tool_result missing = run_with_errors("--device /dev/cardrw-no-such-device info");
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_NE(missing.out.find("err_port"), std::string::npos) << missing.out;

    // The first case lacks --sim: it ends with status 2 whether or not CARDRW_DEVICE is set, since
    // either no reader is named or --fault is refused for a real one.
    for (const char* usage : {"--fault silent info", "nonsense", "--sim --fault bogus info", "--port 20 info"}) {
        tool_result u = run_with_errors(usage);
        EXPECT_EQ(u.status, 2) << usage << ": " << u.out;
    }
}

}  // namespace
}  // namespace cardrw::test
