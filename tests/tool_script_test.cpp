// cardrw run: the example scripts against the tool's virtual reader, and
// what the tool says when a block fails.
#include <gtest/gtest.h>

#include <string>

#include "cardrw.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_EXAMPLE_SCRIPTS
// Runs script files through the tool's run command and checks the files they leave behind, or the
// message when they stop. Each case creates a scratch_dir before the first run_tool, since scripts
// and results are found there by bare file name. Messages are checked with the error stream merged
// into the output.
const std::string examples = CARDRW_EXAMPLE_SCRIPTS;

TEST(ToolScript, ExampleScriptsRunAgainstTheVirtualReader) {
    scratch_dir dir;
    // The runs share one directory, so their results pile up there and are compared as a whole at
    // the end.
    const tool_result eeprom = run_tool("--sim --card 24c02 run " + examples + "/eeprom.script");
    EXPECT_EQ(eeprom.status, 0) << eeprom.out;
    EXPECT_EQ(to_hex(dir.read("written.bin")), "41 42 43 44 00 00 00 00 A5 5A A5 5A");
    EXPECT_EQ(dir.read("dump.bin").size(), 256u);

    const tool_result reader = run_tool("--sim run " + examples + "/reader.script");
    EXPECT_EQ(reader.status, 0) << reader.out;
    const bytes memory = dir.read("memory.bin");
    EXPECT_EQ(std::string(memory.begin(), memory.end()), "hello, reader");
    EXPECT_EQ(dir.read("version.txt").size(), 18u);

    const tool_result sle = run_tool("--sim --card sle4442 run " + examples + "/sle4442.script");
    EXPECT_EQ(sle.status, 0) << sle.out;
    bytes pairs;
    // Eight times 11 22 gives the 16 bytes expected in data.bin.
    for (int i = 0; i < 8; ++i) pairs = pairs + bytes{0x11, 0x22};
    EXPECT_EQ(to_hex(dir.read("data.bin")), to_hex(pairs));
    EXPECT_EQ(dir.read("attempts.bin").size(), 2u);
    const tool_result cpu = run_tool("--sim --card cpu run " + examples + "/cpu.script");
    EXPECT_EQ(cpu.status, 0) << cpu.out;
    // The third byte, 0x12, counts the 18 bytes between it and the last one. The last is the XOR
    // of those before it: 00 to 0F cancel out, which leaves 0x12 ^ 0x90 = 0x82.
    EXPECT_EQ(to_hex(dir.read("file1.bin")), "00 00 12 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00 82");
    // Comparing the full list also catches a stray file that a script should not have left.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"atr.bin", "attempts.bin", "data.bin", "dump.bin", "file1.bin",
                                                     "memory.bin", "version.txt", "written.bin"}));
}

TEST(ToolScript, FailingBlockIsReportedWithItsIndexLineAndCode) {
    scratch_dir dir;
    dir.write("s.txt", std::string("chk_24c02(dev) {}\n\nswr_24c02(dev, 300, 1) { 1 }"));
    const tool_result r = run_tool("--sim --card 24c02 run s.txt", tool_errors::merged);
    EXPECT_EQ(r.status, 1);
    // The code's name and meaning come from the library's own table.
    EXPECT_EQ(r.out.rfind("cardrw: s.txt:3: the run stopped at block 1 (counting from 0), swr_24c02: the call "
                          "failed: -144 (err_address",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

// The runner's own failures (code 254) say what failed and where, apart
// from a block whose call failed.
TEST(ToolScript, TheRunnersOwnFailuresSayWhatFailedAndWhere) {
    scratch_dir dir;
    dir.write("bad.txt", std::string("chk_24c02(dev) {}\nswr_24c02(dev, 0, 0) {\n  1\n  (2)*3x\n}\n"));
    const tool_result bad = run_tool("--sim --card 24c02 run bad.txt", tool_errors::merged);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "cardrw: bad.txt:4: the script runner failed at block 1 (counting from 0), swr_24c02: the repeat count "
              "'3x' is not a number; code 254 (" +
                  std::string(cardrw_strerror(254)) + ")\n");
    const tool_result missing = run_tool("--sim run none.txt", tool_errors::merged);
    EXPECT_EQ(missing.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. No line number
    // follows the file name, as no block was read.
    EXPECT_EQ(missing.out.rfind("cardrw: none.txt: the script runner failed before its first block: cannot open "
                                "none.txt: No such file or directory; code 254 (err_script",
                                0),
              0u)
        << missing.out;
}

// A usage error sends nothing to the reader, as with every other command.
TEST(ToolScript, AUsageErrorSendsNoFrame) {
    scratch_dir dir;
    dir.write("s.txt", std::string("chk_24c02(dev) {}"));
    // No script, then one too many. s.txt exists, so only the number of arguments can be at fault.
    for (const char* args : {"run", "run s.txt s.txt"}) {
        const tool_result r = run_tool(std::string("-v --sim ") + args, tool_errors::merged);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out.find("trace: "), std::string::npos) << args << ": a frame went out\n" << r.out;
    }
    // The counter-check: a valid run must show "trace: ", otherwise its absence above would prove
    // nothing.
    const tool_result ran = run_tool("-v --sim --card 24c02 run s.txt", tool_errors::merged);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("trace: "), std::string::npos) << "the trace shows no frames at all:\n" << ran.out;
}
#endif

}  // namespace
}  // namespace cardrw::test
