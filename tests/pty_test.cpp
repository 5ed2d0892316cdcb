// The real POSIX backend over pseudo-terminals, against the virtual reader
// served in this process and by the cardrw-sim program. Time-outs here take
// real time, so there are few of them.
#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/platform.h"
#include "sim/pty_server.h"
#include "support/fixture.h"
#include "support/sim_process.h"

namespace cardrw::test {
namespace {

uint64_t real_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.open());
        mapping = std::make_unique<port_mapping>(0, server.path());
        server.start();
    }
    sim::reader reader;
    sim::pty_server server{reader};
    std::unique_ptr<port_mapping> mapping;
};

TEST_F(Pty, OpensTalksAndClosesOverARealTty) {
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    EXPECT_NE(h, 6666);
    EXPECT_NE(h, 8888);
    char text[18] = {};
    EXPECT_EQ(srd_ver(h, 18, text), 0);
    EXPECT_EQ(std::string(text, 18), reader.version.substr(0, 18));
    int16_t state = -1;
    EXPECT_EQ(get_status(h, &state), 0);
    EXPECT_EQ(state, 0);
    {
        std::lock_guard guard(server.lock());
        ASSERT_GE(reader.frames.size(), 3u);
        EXPECT_EQ(reader.frames[0], with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 0A")));
        EXPECT_EQ(reader.frames[2], hex("AA B9 00 05 80 00 00 00 00 96"));
    }
    // The port is held exclusively, against this process too (tests run as root).
    EXPECT_EQ(ic_init(0, 9600), err_access_denied);
    EXPECT_EQ(ic_exit(h), 0);
    EXPECT_EQ(ic_exit(h), err_port);
    // Closing released the lock and the exclusive flag.
    const int32_t again = ic_init(0, 9600);
    EXPECT_GT(again, 0);
    EXPECT_EQ(ic_exit(again), 0);
}

TEST_F(Pty, SilentReaderTimesOutAfterTwoSeconds) {
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    {
        std::lock_guard guard(server.lock());
        std::string error;
        reader.add_fault(*sim::parse_fault("silent@cmd=b9", error));
    }
    int16_t state = -1;
    const uint64_t start = real_ms();
    EXPECT_EQ(get_status0(h, &state), err_timeout);
    const uint64_t took = real_ms() - start;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 2000u + 300u + 500u);
    EXPECT_EQ(ic_exit(h), 0);
}

TEST_F(Pty, WrongBccAndWrongStart) {
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    int16_t state = -1;
    for (auto [spec, code] : {std::pair{"bcc@cmd=b9", err_bcc}, std::pair{"start@cmd=b9", err_reply_start}}) {
        {
            std::lock_guard guard(server.lock());
            std::string error;
            reader.add_fault(*sim::parse_fault(spec, error));
        }
        EXPECT_EQ(get_status0(h, &state), code) << spec;
    }
    EXPECT_EQ(ic_exit(h), 0);
}

TEST_F(Pty, BeepWaitsAndStatusRetriesThreeTimes) {
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    uint64_t start = real_ms();
    EXPECT_EQ(dv_beep(h, 300), 0);
    EXPECT_GE(real_ms() - start, 2550u);
    {
        std::lock_guard guard(server.lock());
        EXPECT_EQ(reader.frames.back(), with_bcc(hex("AA B4 00 07 80 00 00 00 00 00 FF")));
        std::string error;
        reader.add_fault(*sim::parse_fault("silent@cmd=b9*3", error));
    }
    int16_t state = -1;
    start = real_ms();
    EXPECT_EQ(get_status(h, &state), err_timeout);
    EXPECT_GE(real_ms() - start, 3 * 2000u);
    {
        std::lock_guard guard(server.lock());
        ASSERT_GE(reader.frames.size(), 3u);
        for (size_t i = reader.frames.size() - 3; i < reader.frames.size(); ++i)
            EXPECT_EQ(reader.frames[i], hex("AA B9 00 05 80 00 00 00 00 96"));
    }
    EXPECT_EQ(ic_exit(h), 0);
}

// ic_init in a child process running as an unprivileged user: 0 when it got a
// handle, else minus its code.
int open_as_nobody() {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        const int32_t h = ic_init(0, 9600);
        if (h > 0) ic_exit(h);
        _exit(h > 0 ? 0 : -h);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Pty, ExclusiveAgainstOtherUsersAndPermissions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    ASSERT_EQ(chmod(server.path().c_str(), 0666), 0);
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    EXPECT_EQ(open_as_nobody(), -err_access_denied);  // held: the exclusive flag refuses it
    EXPECT_EQ(ic_exit(h), 0);
    EXPECT_EQ(open_as_nobody(), 0);  // the flag was cleared on closing
    ASSERT_EQ(chmod(server.path().c_str(), 0600), 0);
    EXPECT_EQ(open_as_nobody(), -err_access_denied);  // permission refused
}

TEST_F(Pty, AnotherProgramsExclusiveFlagIsHonoured) {
    // Another program holds the port with the exclusive flag alone; root
    // would get past the flag, so the library checks it.
    const int other = ::open(server.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(ic_init(0, 9600), err_access_denied);
    int excl = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);  // and it is not cleared
    ioctl(other, TIOCNXCL);
    ::close(other);
    const int32_t h = ic_init(0, 14400);  // an unlisted rate opens at 9600, where the reader listens
    EXPECT_GT(h, 0);
    EXPECT_EQ(ic_exit(h), 0);
}

TEST(PtyProcess, SimulatorAnswersOnlyAtItsRate) {
    sim_process sim({"--rate", "28800"});
    ASSERT_FALSE(sim.path().empty());
    port_mapping mapping(0, sim.path());
    // 28800 has no termios constant: the line must still be set to it.
    const int32_t h = ic_init(0, 28800);
    ASSERT_GT(h, 0);
    int16_t state = -1;
    EXPECT_EQ(get_status0(h, &state), 0);
    EXPECT_EQ(ic_exit(h), 0);
    // At 9600 the reader hears only noise: the version query times out.
    const uint64_t start = real_ms();
    EXPECT_EQ(ic_init(0, 9600), err_timeout);
    EXPECT_GE(real_ms() - start, 2000u);
}

// The line of output of the probe (tests/probes/line_probe.cpp) run with
// args under the transmitter model with the given driver settings.
std::string run_line_probe(const std::string& driver, const std::string& args) {
#if defined(CARDRW_LINE_PROBE_EXE) && defined(CARDRW_UART_MODEL)
    // A sanitizer runtime wants to come first; the model only stands in
    // for a few libc calls.
    const std::string command = "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" CARDRW_UART_MODEL " " + driver +
                                " " CARDRW_LINE_PROBE_EXE " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    pclose(p);
    return out;
#else
    (void)driver;
    (void)args;
    return "";
#endif
}

TEST(PtyLowLatency, OpeningSetsTheFlagAndClosingPutsThePreviousFlagsBack) {
#if !defined(CARDRW_LINE_PROBE_EXE)
    GTEST_SKIP() << "the transmitter model is built on Linux only";
#endif
    struct row {
        const char* driver;  // the modelled driver's settings
        const char* out;     // flags before, while open and after, and the calls' results
    };
    // ASYNC_LOW_LATENCY is 0x2000.
    const row rows[] = {
        {"CARDRW_UART_SERIAL=0x40", "before=0x40 open=0x2040 after=0x40 init=ok status=0 exit=0\n"},
        {"CARDRW_UART_SERIAL=0", "before=0x0 open=0x2000 after=0x0 init=ok status=0 exit=0\n"},
        // Already in low-latency mode: it stays so after closing.
        {"CARDRW_UART_SERIAL=0x2040", "before=0x2040 open=0x2040 after=0x2040 init=ok status=0 exit=0\n"},
        // A driver that refuses the change is left as it is, and the port works.
        {"CARDRW_UART_SERIAL=0x40 CARDRW_UART_SERIAL_REFUSE=1",
         "before=0x40 open=0x40 after=0x40 init=ok status=0 exit=0\n"},
        // A pty has no serial flags at all.
        {"", "before=none open=none after=none init=ok status=0 exit=0\n"},
    };
    for (const row& r : rows) EXPECT_EQ(run_line_probe(r.driver, "flags"), r.out) << "driver settings: " << r.driver;
}

// Under the transmitter model the line is busy for 10 bit times a byte: a
// send that returned before its frame had left would let the exchange end
// sooner than the frame's 154 bytes need on the line.
TEST(PtyTransmitter, AnExchangeLastsAtLeastItsFramesLineTime) {
#if !defined(CARDRW_LINE_PROBE_EXE)
    GTEST_SKIP() << "the transmitter model is built on Linux only";
#endif
    for (const uint32_t rate : {9600u, 115200u}) {
        const std::string out = run_line_probe("", "send " + std::to_string(rate));
        char* end = nullptr;
        const unsigned long long took_us = std::strtoull(out.c_str(), &end, 10);
        ASSERT_TRUE(end != out.c_str() && *end == '\n') << "at " << rate << ": " << out;
        EXPECT_GE(took_us, platform::line_time_us(154, rate)) << "at " << rate;
    }
}

// The real backend reads ahead whatever the driver holds; the purge before
// each frame must drop those bytes as it drops the driver's, and the read
// time-outs still count from the call.
TEST(PtyReadAhead, PurgeDropsBytesReadAheadAndTimeoutsStillHold) {
    platform::pty::terminal term;
    ASSERT_TRUE(platform::pty::open(term));
    platform::open_status status{};
    auto port = platform::native().open_serial(term.slave_path.c_str(), status);
    ASSERT_NE(port, nullptr);
    platform::line_settings line;
    ASSERT_TRUE(port->get_line(line));
    line.rate = 9600;
    ASSERT_TRUE(port->set_line(line));
    platform::timeouts t;
    t.read_interval_ms = 200;
    t.read_total_multiplier_ms = 300;
    ASSERT_TRUE(port->set_timeouts(t));

    const uint8_t sent[] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(platform::pty::write(term, sent, sizeof sent));
    uint8_t got[8] = {};
    uint32_t n = 0;
    ASSERT_TRUE(port->read(got, 1, n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got[0], 1);
    // One byte asked for, the rest read ahead: a block read gets them, in order.
    ASSERT_TRUE(port->read(got, 2, n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 3);
    ASSERT_TRUE(port->purge());
    uint64_t start = real_ms();
    ASSERT_TRUE(port->read(got, 1, n));
    EXPECT_EQ(n, 0u) << "bytes read ahead before the purge came back after it";
    EXPECT_GE(real_ms() - start, 300u) << "an empty one-byte read waits its total time-out";

    // A block read that finds two bytes waiting and then no more ends at
    // the gap limit after them, not at its total time-out (300 ms a byte).
    ASSERT_TRUE(platform::pty::write(term, sent, 2));
    start = real_ms();
    ASSERT_TRUE(port->read(got, 8, n));
    const uint64_t took = real_ms() - start;
    EXPECT_EQ(n, 2u);
    EXPECT_GE(took, 200u);
    EXPECT_LT(took, 1000u);
    EXPECT_TRUE(port->close());
    platform::pty::close(term);
}

TEST(PtyProcess, PacedSimulatorTakesFramesAndRepliesAtTheLineRate) {
    sim_process sim({"--pace"});
    ASSERT_FALSE(sim.path().empty());
    port_mapping mapping(0, sim.path());
    const int32_t h = ic_init(0, 9600);
    ASSERT_GT(h, 0);
    const bytes data = hex("01 02 03 04 05 06 07 08");
    ASSERT_EQ(swr_eeprom(h, 10, int16_t(data.size()), data.data()), 0);
    // A 12-byte frame and a 149-byte reply: 161 bytes of 10 bit times each.
    bytes read(144);
    const uint64_t start = real_ms();
    ASSERT_EQ(srd_eeprom(h, 0, 144, read.data()), 0);
    EXPECT_GE(real_ms() - start, platform::line_time_us(161, 9600) / 1000);
    EXPECT_EQ(bytes(read.begin() + 10, read.begin() + 18), data);
    EXPECT_EQ(ic_exit(h), 0);
}

TEST(PtyProcess, MissingDeviceIsAPortError) {
    port_mapping mapping(0, "/dev/cardrw-no-such-device");
    EXPECT_EQ(ic_init(0, 9600), err_port);
}

}  // namespace
}  // namespace cardrw::test
