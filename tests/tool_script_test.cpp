// cardrw run: the example scripts against the tool's virtual reader, and
// what the tool says when a block fails.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "support/scratch_dir.h"
#include "support/tool_run.h"

namespace cardrw::test {
namespace {

#ifdef CARDRW_EXAMPLE_SCRIPTS
// Runs the four example scripts through the tool's run command, each with the virtual card it
// needs, and judges them by the files they leave in a scratch directory. A second test writes a
// small script of its own that must fail, and checks the message and exit status.
const std::string examples = CARDRW_EXAMPLE_SCRIPTS;

TEST(ToolScript, ExampleScriptsRunAgainstTheVirtualReader) {
    scratch_dir dir;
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
    for (int i = 0; i < 8; ++i) pairs = pairs + bytes{0x11, 0x22};
    EXPECT_EQ(to_hex(dir.read("data.bin")), to_hex(pairs));
    EXPECT_EQ(dir.read("attempts.bin").size(), 2u);
    const tool_result cpu = run_tool("--sim --card cpu run " + examples + "/cpu.script");
    EXPECT_EQ(cpu.status, 0) << cpu.out;
    // 0x12 is 18: the 16 data bytes plus 90 00. The last byte is the XOR of all before it: 00 to
    // 0F cancel out, which leaves 0x12 ^ 0x90 = 0x82.
    EXPECT_EQ(to_hex(dir.read("file1.bin")), "00 00 12 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00 82");
    // All four runs share one directory, so the exact list also catches a stray or missing file.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"atr.bin", "attempts.bin", "data.bin", "dump.bin", "file1.bin",
                                                     "memory.bin", "version.txt", "written.bin"}));
}

// The first block succeeds as number 0. The second writes at 300, past the 256 bytes of the card,
// and so is reported as block 1.
TEST(ToolScript, FailingBlockIsReportedWithItsIndexAndCode) {
    scratch_dir dir;
    dir.write("s.txt", std::string("chk_24c02(dev) {} swr_24c02(dev, 300, 1) { 1 }"));
    const tool_result r = run_tool("--sim --card 24c02 run s.txt", tool_errors::merged);
    EXPECT_EQ(r.status, 1);
    // The code's name and meaning come from the library's own table.
    EXPECT_EQ(r.out.rfind("cardrw: running s.txt stopped at block 1 (counting from 0): -144 (err_address", 0), 0u)
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // A script that cannot be found is a failed operation, status 1; leaving out its name is a
    // usage error, status 2.
    const tool_result missing = run_tool("--sim run none.txt", tool_errors::merged);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("254 (err_script"), std::string::npos) << missing.out;
    EXPECT_EQ(run_tool("--sim run").status, 2);
}
#endif

}  // namespace
}  // namespace cardrw::test
