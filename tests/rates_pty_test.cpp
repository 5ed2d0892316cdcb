// The rate exports and the state file against cardrw-sim on a real
// pseudo-terminal, at real line rates. A rate the reader does not listen at
// costs a real 2 s time-out, so these are few.
#include <unistd.h>

#include <filesystem>

#include "link/results.h"
#include "link/session.h"
#include "platform/platform.h"
#include "support/fixture.h"
#include "support/sim_process.h"

#ifdef CARDRW_SIM_EXE

namespace cardrw::test {
namespace {

namespace fs = std::filesystem;

class SimOnPty : public ::testing::Test {
protected:
    ~SimOnPty() override { cardrw_set_port_path(0, nullptr); }

    // Starts cardrw-sim and maps port 0 to the pty it prints.
    void start(const std::vector<std::string>& args) {
        ASSERT_TRUE(sim.start(args)) << "cardrw-sim printed no path";
        ASSERT_EQ(cardrw_set_port_path(0, sim.path().c_str()), err_ok);
    }

    sim_process sim;
};

TEST_F(SimOnPty, AutoInitSwitchesAReaderAt9600To57600) {
    start({});
    const int32_t handle = auto_init(0, 57600);
    ASSERT_GT(handle, 0);
    int32_t value = -1;
    EXPECT_EQ(val_read(handle, &value), err_ok);
    // The port is ours now: a search on it is refused at once.
    EXPECT_EQ(chk_baud(0), err_access_denied);
    EXPECT_EQ(ic_exit(handle), err_ok);
    // The reader stays at 57600 for the next connection.
    const int32_t again = ic_init(0, 57600);
    ASSERT_GT(again, 0);
    int16_t state = -1;
    EXPECT_EQ(get_status0(again, &state), err_ok);
    EXPECT_EQ(ic_exit(again), err_ok);
    EXPECT_EQ(sim.stop(), 0);
}

// Four rates fail first, each with a real 2 s time-out.
TEST_F(SimOnPty, ChkBaudFindsAReaderAt38400) {
    start({"--rate", "38400"});
    EXPECT_EQ(chk_baud(0), 38400);
    // Nothing stays open: the port opens again at once.
    const int32_t handle = ic_init(0, 38400);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(ic_exit(handle), err_ok);
    EXPECT_EQ(sim.stop(), 0);
}

// On a tty a rate of 0 means "hang up": the line refuses it and stays usable.
TEST_F(SimOnPty, ALineRateOfZeroIsRefused) {
    start({});
    const int32_t handle = ic_init(0, 9600);
    ASSERT_GT(handle, 0);
    platform::serial_port* port = link::serial_line(handle);
    ASSERT_NE(port, nullptr);
    platform::line_settings line;
    ASSERT_TRUE(port->get_line(line));
    line.rate = 0;
    EXPECT_FALSE(port->set_line(line));
    ASSERT_TRUE(port->get_line(line));
    EXPECT_EQ(line.rate, 9600u);
    int16_t state = -1;
    EXPECT_EQ(get_status0(handle, &state), err_ok);
    EXPECT_EQ(ic_exit(handle), err_ok);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(SimOnPty, StateFileKeepsTheReaderMemoryAcrossRuns) {
    // Per process too: the trees of several builds may run their tests at once.
    const fs::path dir =
        fs::path(::testing::TempDir()) /
        (std::string("cardrw-pty-state-") + (compat_build ? "compat-" : "std-") + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "reader.state").string();
    const bytes data = hex("DE AD BE EF");

    start({"--state", file});
    int32_t handle = ic_init(0, 9600);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(swr_eeprom(handle, 380, 4, data.data()), err_ok);
    ASSERT_EQ(val_set(handle, 1234), err_ok);
    EXPECT_EQ(ic_exit(handle), err_ok);
    EXPECT_EQ(sim.stop(), 0);

    // A second run, told to listen at another rate, still holds the memory.
    start({"--state", file, "--rate", "19200"});
    handle = ic_init(0, 19200);
    ASSERT_GT(handle, 0);
    uint8_t back[4] = {};
    EXPECT_EQ(srd_eeprom(handle, 380, 4, back), err_ok);
    EXPECT_EQ(bytes(back, back + 4), data);
    int32_t value = 0;
    EXPECT_EQ(val_read(handle, &value), err_ok);
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(ic_exit(handle), err_ok);
    EXPECT_EQ(sim.stop(), 0);
    fs::remove_all(dir);
}

// A change the reader cannot save ends it with exit 1 before it answers:
// the host never takes the write for done.
TEST_F(SimOnPty, AChangeThatCannotBeSavedEndsTheReaderWithExit1) {
    const fs::path dir =
        fs::path(::testing::TempDir()) /
        (std::string("cardrw-pty-unsaved-") + (compat_build ? "compat-" : "std-") + std::to_string(getpid()));
    fs::remove_all(dir);
    start({"--state", (dir / "missing" / "reader.state").string()});  // a fresh reader: nothing to load
    const int32_t handle = ic_init(0, 9600);
    ASSERT_GT(handle, 0);
    const bytes data = hex("01 02");
    EXPECT_NE(swr_eeprom(handle, 0, 2, data.data()), err_ok) << "the write passed although it was not kept";
    ic_exit(handle);
    EXPECT_EQ(sim.stop(), 1);
}

}  // namespace
}  // namespace cardrw::test

#endif
