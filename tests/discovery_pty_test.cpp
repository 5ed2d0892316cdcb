// Probing and card waits over real pseudo-terminals, in real time: the
// probe against cardrw-sim and against a line with nothing behind it, cards
// arriving through cardrw-sim's standard input, and a wait ended by
// cardrw_cancel or by closing the handle from another thread.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/pty.h"
#include "support/fixture.h"
#include "support/sim_process.h"

#ifdef CARDRW_SIM_EXE

namespace cardrw::test {
namespace {

// Read from the steady clock, so a change of the system time cannot distort the measured spans. A
// single reading means nothing by itself.
uint64_t real_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The line settings of a tty, read through a descriptor of its own.
bool line_of(const std::string& path, termios& t) {
    // The settings belong to the terminal and not to the descriptor, so a second open sees what
    // the probe left. O_NOCTTY keeps the tty from becoming the controlling terminal, and
    // O_NONBLOCK keeps open from waiting for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = tcgetattr(fd, &t) == 0;
    ::close(fd);
    return ok;
}

bool set_line_of(const std::string& path, speed_t speed, tcflag_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t{};
    bool ok = tcgetattr(fd, &t) == 0;
    cfmakeraw(&t);
    // cfmakeraw has set 8 bits without parity, so the size and PARENB must come after it. CSIZE is
    // cleared first because the size is a field of bits and not a single flag.
    t.c_cflag = (t.c_cflag & ~CSIZE) | size | PARENB;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    ok = ok && tcsetattr(fd, TCSANOW, &t) == 0;
    ::close(fd);
    return ok;
}

void expect_same_line(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
}

TEST(ProbeOnPty, FindsCardrwSimAt57600AndPutsTheLineBack) {
    sim_process sim({"--rate", "57600"});
    ASSERT_FALSE(sim.path().empty()) << "cardrw-sim printed no path";
    // Another program left the line at 4800, 7 bits with parity.
    ASSERT_TRUE(set_line_of(sim.path(), B4800, CS7));
    termios before{}, after{};
    ASSERT_TRUE(line_of(sim.path(), before));
    int32_t rate = 0;
    // Room for 18 characters and the terminator, which the simulator's version text fills exactly.
    char version[19] = {};
    ASSERT_EQ(cardrw_probe(sim.path().c_str(), &rate, version, sizeof version), 0);
    EXPECT_EQ(rate, 57600);
    EXPECT_STREQ(version, "CRWSIM-V1.0-VIRTUA");
    ASSERT_TRUE(line_of(sim.path(), after));
    expect_same_line(before, after);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(ProbeOnPty, ReportsNoReaderOnALineWithNothingBehindIt) {
    platform::pty::terminal term;
    ASSERT_TRUE(platform::pty::open(term));
    ASSERT_TRUE(set_line_of(term.slave_path, B2400, CS8));
    termios before{}, after{};
    ASSERT_TRUE(line_of(term.slave_path, before));
    // -1 is no baud rate, so a write to rate on failure would show.
    int32_t rate = -1;
    char version[19] = {};
    const uint64_t start = real_ms();
    EXPECT_EQ(cardrw_probe(term.slave_path.c_str(), &rate, version, sizeof version), err_no_reader);
    const uint64_t took = real_ms() - start;
    EXPECT_LT(took, 8000u) << "nine rates at 500 ms each, and the read time-outs";
    EXPECT_EQ(rate, -1);
    ASSERT_TRUE(line_of(term.slave_path, after));
    expect_same_line(before, after);
    // What reached the line: nothing but version requests.
    uint8_t buffer[512];
    // A pseudo-terminal passes bytes unchanged whatever rate is set, so the requests made at
    // different rates can all be read at the other end. Nine of 12 bytes are 108, well within the
    // buffer.
    const int n = platform::pty::read(term, buffer, sizeof buffer, 100);
    ASSERT_GT(n, 0);
    const bytes request = with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 12"));
    ASSERT_EQ(size_t(n) % request.size(), 0u);
    for (size_t at = 0; at < size_t(n); at += request.size())
        EXPECT_EQ(bytes(buffer + at, buffer + at + request.size()), request) << "frame at byte " << at;
    platform::pty::close(term);
}

class WaitOnPty : public ::testing::Test {
protected:
    // The mapping has to be in place before ic_init, since it leads port 0 to the simulator's
    // path. A failed ASSERT skips the test body but still runs TearDown, where a handle of 0 means
    // there is nothing to close.
    void SetUp() override {
        ASSERT_TRUE(sim.start({})) << "cardrw-sim printed no path";
        mapping = std::make_unique<port_mapping>(0, sim.path());
        handle = ic_init(0, 9600);
        ASSERT_GT(handle, 0);
    }
    void TearDown() override {
        if (handle > 0) ic_exit(handle);
    }
    sim_process sim;
    std::unique_ptr<port_mapping> mapping;
    int32_t handle = 0;
};

TEST_F(WaitOnPty, SeesACardInsertedThroughTheSimulatorsInput) {
    const uint64_t start = real_ms();
    // The wait blocks this thread, so the card has to be inserted from another one.
    auto later = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return sim.control("insert sle4442");
    });
    EXPECT_EQ(cardrw_wait_card(handle, 1, 5000), 0);
    const uint64_t took = real_ms() - start;
    EXPECT_EQ(later.get(), "inserted sle4442");
    EXPECT_GE(took, 1000u);
    // The delay, one pause of 250 ms between queries, and 200 ms of slack.
    EXPECT_LT(took, 1000u + 250u + 200u);
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_SLE4442);
    EXPECT_EQ(sim.control("remove"), "removed sle4442");
    EXPECT_EQ(cardrw_wait_card(handle, 0, 1000), 0);
}

TEST_F(WaitOnPty, HonoursItsTimeLimit) {
    const uint64_t start = real_ms();
    EXPECT_EQ(cardrw_wait_card(handle, 1, 1000), err_timeout);
    const uint64_t took = real_ms() - start;
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 1000u + 300u);
}

TEST_F(WaitOnPty, CancelEndsTheWaitAtOnceAndOtherCallsWaitTheirTurn) {
    std::atomic<uint64_t> ended{0};
    auto wait = std::async(std::launch::async, [&] {
        // With -1 the wait is still running some 700 ms later, when the cancel comes.
        const int16_t r = cardrw_wait_card(handle, 1, -1);
        ended = real_ms();
        return r;
    });
    // Gives the wait time to start and take the handle. Otherwise the query could get in first,
    // and a cancel that came before the wait would not end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A status query on the same handle queues behind the wait.
    std::atomic<bool> queried{false};
    auto query = std::async(std::launch::async, [&] {
        int16_t state = -1;
        const int16_t r = get_status(handle, &state);
        queried = true;
        return r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(queried) << "a call on the handle ran during the wait";
    const uint64_t cancelled = real_ms();
    EXPECT_EQ(cardrw_cancel(handle), 0);
    EXPECT_EQ(wait.get(), err_cancelled);
    // 50 ms is less than the 250 ms between two queries, so the cancel has to break into the
    // pause. wait.get() has returned by now, so ended is already stored.
    EXPECT_LT(ended - cancelled, 50u) << "the wait ended " << ended - cancelled << " ms after the cancel";
    EXPECT_EQ(query.get(), 0);
}

TEST_F(WaitOnPty, ClosingTheHandleEndsTheWait) {
    std::atomic<uint64_t> ended{0};
    auto wait = std::async(std::launch::async, [&] {
        const int16_t r = cardrw_wait_card(handle, 1, 10000);
        ended = real_ms();
        return r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t closed = real_ms();
    EXPECT_EQ(ic_exit(handle), 0);
    // err_port and not err_cancelled: the waiter learns that its handle is gone.
    EXPECT_EQ(wait.get(), err_port);
    EXPECT_LT(ended - closed, 50u);
    // Keeps TearDown from closing the handle a second time.
    handle = 0;
}

}  // namespace
}  // namespace cardrw::test

#endif
