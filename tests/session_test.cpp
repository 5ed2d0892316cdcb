// Handles as sessions: closing a handle that another thread is busy on.
#include "link/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cardrw.h"
#include "device/device.h"
#include "platform/pty.h"

namespace cardrw::test {
namespace {

// A real line on which nobody answers, so that a query waits its full
// first-byte time unless the handle is closed under it.
class SilentPty : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::pty::supported()) GTEST_SKIP() << "no pseudo-terminals on this system";
        ASSERT_TRUE(platform::pty::open(line));
        ASSERT_EQ(cardrw_set_port_path(3, line.slave_path.c_str()), err_ok);
    }
    void TearDown() override {
        cardrw_set_port_path(3, nullptr);
        platform::pty::close(line);
    }
    platform::pty::terminal line;
};

TEST_F(SilentPty, ClosingAHandleUnderABusyQueryEndsTheQueryAndFreesThePortAfterIt) {
    const int32_t handle = device::open_port_plain(3, 9600);  // no version query on a silent line
    ASSERT_GT(handle, 0);
    int16_t busy_result = 0;
    std::thread busy([&] {
        int16_t state = 0;
        busy_result = get_status0(handle, &state);  // waits up to 2 s for an answer
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ic_exit(handle), err_ok);
    busy.join();
    EXPECT_EQ(busy_result, err_read) << "the query on the closed handle must end with a transport code";
    EXPECT_EQ(ic_exit(handle), err_port) << "a second close of the handle";
    // The busy query released the port when it ended: it opens again at once.
    const int32_t again = device::open_port_plain(3, 9600);
    EXPECT_GT(again, 0);
    EXPECT_EQ(ic_exit(again), err_ok);
}

}  // namespace
}  // namespace cardrw::test
