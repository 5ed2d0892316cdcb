// The cardrw command-line tool against its built-in virtual reader.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct run_result {
    int status = -1;
    std::string output;  // stdout and stderr together
};

run_result run_tool(const std::string& args) {
    run_result r;
#ifdef CARDRW_TOOL_EXE
    const std::string command = std::string(CARDRW_TOOL_EXE) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 256> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), p)) > 0) r.output.append(chunk.data(), n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)args;
#endif
    return r;
}

TEST(Tool, InfoAndBeepAgainstTheVirtualReader) {
    run_result info = run_tool("--sim info");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("reader version: CRWSIM"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("card state: 0 (no card)"), std::string::npos) << info.output;
    run_result beep = run_tool("--sim beep 300");
    EXPECT_EQ(beep.status, 0) << beep.output;
}

TEST(Tool, FailuresNameTheirCodeAndExitNonZero) {
    run_result silent = run_tool("--sim --fault silent@cmd=b0 info");
    EXPECT_EQ(silent.status, 1) << silent.output;
    EXPECT_NE(silent.output.find("-132"), std::string::npos) << silent.output;
    EXPECT_NE(silent.output.find("err_timeout"), std::string::npos) << silent.output;

    run_result refused = run_tool("--sim --fault status=0x85@cmd=b4 beep");
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("err_card_type"), std::string::npos) << refused.output;

    run_result missing = run_tool("--device /dev/cardrw-no-such-device info");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("err_port"), std::string::npos) << missing.output;

    for (const char* usage : {"--fault silent info", "nonsense", "--sim --fault bogus info", "--port 20 info"}) {
        run_result u = run_tool(usage);
        EXPECT_EQ(u.status, 2) << usage << ": " << u.output;
    }
}

}  // namespace
