// A memory card end to end over a real pseudo-terminal and the system's
// serial backend: served in the test's own process and by cardrw-sim.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cardrw.h"
#include "device/device.h"
#include "sim/card_sle44xx.h"
#include "sim/pty_server.h"
#include "support/sim_process.h"

namespace {

#ifdef CARDRW_SIM_EXE

TEST(CardsOverPty, WritesAndReadsAnSle4442) {
    cardrw::sim::reader reader;
    reader.insert(std::make_unique<cardrw::sim::sle4442_card>());
    cardrw::sim::pty_server server(reader);
    ASSERT_TRUE(server.open());
    server.start();
    // The library knows ports by number; this directs port 3 to the pseudo-terminal, whose path is
    // taken after open() has succeeded.
    ASSERT_EQ(cardrw_set_port_path(3, server.path().c_str()), 0);
    const int32_t handle = ic_init(3, 9600);
    ASSERT_GT(handle, 0);
    const uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    uint8_t data[200], back[200] = {};
    // Multiples of 3 modulo 256 do not repeat within 200 bytes, so a misplaced piece cannot
    // compare equal.
    for (int i = 0; i < 200; ++i) data[i] = uint8_t(3 * i);
    // The code must be presented before the write, or the card refuses it.
    EXPECT_EQ(csc_4442(handle, 3, code), 0);
    // Bytes 50 to 249 lie behind the 32 that an SLE4442 can write-protect and within its 256.
    EXPECT_EQ(swr_4442(handle, 50, 200, data), 0);
    EXPECT_EQ(srd_4442(handle, 50, 200, back), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(chk_4442(handle), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    // The mapping outlives the handle, so it is removed separately, after the port is closed.
    cardrw_set_port_path(3, nullptr);
}

// A whole AT45D041 card, 540672 bytes, written and read back in 144-byte
// pieces through the cardrw-sim program.
TEST(CardsOverPty, AWholeFlashCardRoundTripsThroughCardrwSim) {
    // A global that other code in the process can change, so the test sets it instead of relying
    // on its current value.
    cardrw::device::ext_reader_flag = 0;
    cardrw::test::sim_process sim({"--card", "45d041", "--rate", "115200"});
    ASSERT_FALSE(sim.path().empty());
    cardrw::test::port_mapping port(4, sim.path());
    ASSERT_TRUE(port.ok());
    const int32_t handle = ic_init(4, 115200);
    ASSERT_GT(handle, 0);
    // 2048 pages of 264 bytes.
    std::vector<uint8_t> data(540672), back(540672, 0);
    // The low byte of i alone would repeat every 256 bytes. Folding in i >> 9 makes neighbouring
    // 512-byte blocks differ: byte 0 is 00, byte 512 is 01.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 9));
    EXPECT_EQ(swr_45d041(handle, 0, 0, int32_t(data.size()), data.data()), 0);
    EXPECT_EQ(srd_45d041(handle, 0, 0, int32_t(back.size()), back.data()), 0);
    EXPECT_TRUE(back == data) << "the card read back differs from what was written";
    EXPECT_EQ(ic_exit(handle), 0);
}

// The same through the cardrw-sim program, the card named on its command line.
TEST(CardsOverPty, CardrwSimServesAnSle4442) {
    cardrw::test::sim_process sim({"--card", "sle4442"});
    ASSERT_FALSE(sim.path().empty());
    cardrw::test::port_mapping port(4, sim.path());
    ASSERT_TRUE(port.ok());
    const int32_t handle = ic_init(4, 9600);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(chk_4442(handle), 0);
    // A check for another card type must fail on the card's identity, not with a communication
    // error.
    EXPECT_EQ(chk_2042(handle), err_card_type);
    // Two spare bytes behind the 150, filled with EE below, show whether the read writes past its
    // length.
    uint8_t data[150], back[150 + 2];
    for (int i = 0; i < 150; ++i) data[i] = uint8_t(5 * i + 1);
    std::memset(back, 0xEE, sizeof back);
    EXPECT_EQ(swr_4442(handle, 100, 150, data), -0x87) << "the card is locked until the code is presented";
    const uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(csc_4442(handle, 3, code), 0);
    int16_t left = -1;
    EXPECT_EQ(rsct_4442(handle, &left), 0);
    // The full three attempts: the refused write above has not used one up.
    EXPECT_EQ(left, 3);
    EXPECT_EQ(swr_4442(handle, 100, 150, data), 0);
    EXPECT_EQ(srd_4442(handle, 100, 150, back), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(back[150], 0xEE);
    EXPECT_EQ(back[151], 0xEE);
    EXPECT_EQ(ic_exit(handle), 0);
}

#endif

}  // namespace
