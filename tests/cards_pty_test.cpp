// A memory card end to end over a real pseudo-terminal and the system's
// serial backend.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cardrw.h"
#include "sim/card_sle44xx.h"
#include "sim/pty_server.h"

namespace {

#ifdef CARDRW_SIM_EXE

TEST(CardsOverPty, WritesAndReadsAnSle4442) {
    cardrw::sim::reader reader;
    reader.insert(std::make_unique<cardrw::sim::sle4442_card>());
    cardrw::sim::pty_server server(reader);
    ASSERT_TRUE(server.open());
    server.start();
    ASSERT_EQ(cardrw_set_port_path(3, server.path().c_str()), 0);
    const int32_t handle = ic_init(3, 9600);
    ASSERT_GT(handle, 0);
    const uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    uint8_t data[200], back[200] = {};
    for (int i = 0; i < 200; ++i) data[i] = uint8_t(3 * i);
    EXPECT_EQ(csc_4442(handle, 3, code), 0);
    EXPECT_EQ(swr_4442(handle, 50, 200, data), 0);
    EXPECT_EQ(srd_4442(handle, 50, 200, back), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(chk_4442(handle), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    cardrw_set_port_path(3, nullptr);
}

#endif

}  // namespace
