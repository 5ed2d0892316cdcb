// A whole AT24C64 written and read back through cardrw-sim over a real pty.
// cardrw-sim exists where there are ptys: CARDRW_SIM_EXE names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardrw.h"
#include "support/sim_process.h"

#ifdef CARDRW_SIM_EXE

namespace cardrw::test {
namespace {

TEST(EepromPty, Whole24c64RoundTripsThroughTheVirtualReader) {
    sim_process sim({"--card", "24c64", "--rate", "115200"});
    ASSERT_FALSE(sim.path().empty());
    port_mapping port(0, sim.path());
    ASSERT_TRUE(port.ok());
    const int32_t h = ic_init(0, 115200);
    ASSERT_GT(h, 0);
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + (i >> 8));
    EXPECT_EQ(swr_24c64(h, 0, 8192, data.data()), 0);
    std::vector<uint8_t> back(8192 + 4, 0xEE);
    EXPECT_EQ(srd_24c64(h, 0, 8192, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 8192), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 8192, back.end()), std::vector<uint8_t>(4, 0xEE));
    // Detection over the same line finds the chip and changes nothing.
    EXPECT_EQ(chk_24c64(h), 0);
    EXPECT_EQ(chk_24c32(h), err_card_type);
    EXPECT_EQ(srd_24c64(h, 0, 8192, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 8192), data);
    EXPECT_EQ(ic_exit(h), 0);
}

}  // namespace
}  // namespace cardrw::test

#endif
