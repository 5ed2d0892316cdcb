// What ic_init leaves in a real serial driver, read back from the driver
// itself through the library's port: the time-outs and the line settings.
// Linked with the library's core (not the DLL), so it reaches the port behind
// a handle.
//
// Only a Windows driver reports these on its own (GetCommTimeouts,
// GetCommState); the POSIX backend keeps the time-outs itself, so there the
// check would read back only what it was told. The suites therefore run only
// under wine (CARDRW_TEST_WINE, set by tests/serial/run-serial-test) and skip
// elsewhere. Each suite runs against cardrw-sim at the rate its rows open at
// (tests/serial/scenarios).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cardrw.h"
#include "link/session.h"
#include "platform/platform.h"

namespace {

namespace platform = cardrw::platform;
namespace link = cardrw::link;

struct row {
    int32_t requested;   // ic_init's rate
    uint32_t line_rate;  // the line's rate
    uint32_t multiplier; // read total time-out per byte, ms
};

class port_setup : public ::testing::Test {
protected:
    void SetUp() override {
        const char* wine = std::getenv("CARDRW_TEST_WINE");
        if (!wine || !*wine) GTEST_SKIP() << "only a Windows driver reports its own settings";
    }

    static void check(const row& r) {
        SCOPED_TRACE(testing::Message() << "ic_init(0, " << r.requested << ")");
        const int32_t handle = ic_init(0, r.requested);
        ASSERT_GT(handle, 0);
        platform::serial_port* port = link::serial_line(handle);
        ASSERT_NE(port, nullptr);

        platform::timeouts t;
        ASSERT_TRUE(port->get_timeouts(t));
        EXPECT_EQ(t.read_interval_ms, 200u);
        EXPECT_EQ(t.read_total_multiplier_ms, r.multiplier);
        EXPECT_EQ(t.read_total_constant_ms, 0u);
        EXPECT_EQ(t.write_total_multiplier_ms, 0u);
        EXPECT_EQ(t.write_total_constant_ms, 200u);

        platform::line_settings line;
        ASSERT_TRUE(port->get_line(line));
        EXPECT_EQ(line.rate, r.line_rate);
        EXPECT_EQ(line.data_bits, 8);
        EXPECT_EQ(line.parity, platform::parity::none);
        EXPECT_EQ(line.stop_bits, 1);
        EXPECT_TRUE(line.binary);
        EXPECT_FALSE(line.xon_xoff_out);
        EXPECT_FALSE(line.xon_xoff_in);
        EXPECT_EQ(ic_exit(handle), 0);
    }
};

// A plain cardrw-sim, at 9600 bit/s: 14400 is no rate of the reader's, so
// the line opens at 9600, but the multiplier follows the rate asked for.
using PortSetup9600 = port_setup;

TEST_F(PortSetup9600, TimeoutsAndLineAfterOpening) {
    for (const row& r : {row{9600, 9600, 300}, row{14400, 9600, 200}}) check(r);
}

// cardrw-sim --rate 4800.
using PortSetup4800 = port_setup;

TEST_F(PortSetup4800, TimeoutsAndLineAfterOpening) { check({4800, 4800, 600}); }

// cardrw-sim --rate 57600.
using PortSetup57600 = port_setup;

TEST_F(PortSetup57600, TimeoutsAndLineAfterOpening) { check({57600, 57600, 150}); }

}  // namespace
