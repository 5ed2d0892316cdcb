// The real POSIX backend over pseudo-terminals, against the virtual reader
// served in this process and by the cardrw-sim program. Time-outs here take
// real time, so there are few of them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

TEST(PtyProcess, MissingDeviceIsAPortError) {
    port_mapping mapping(0, "/dev/cardrw-no-such-device");
    EXPECT_EQ(ic_init(0, 9600), err_port);
}

}  // namespace
}  // namespace cardrw::test
