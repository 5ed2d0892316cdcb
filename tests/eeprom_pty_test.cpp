// A whole AT24C64 written and read back through cardrw-sim over a real pty.
// cardrw-sim exists where there are ptys: CARDRW_SIM_EXE names it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cardrw.h"

#ifdef CARDRW_SIM_EXE
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cardrw::test {
namespace {

// cardrw-sim as a child process; path() is the pty it printed first.
class sim_child {
public:
    explicit sim_child(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string exe = CARDRW_SIM_EXE;
            std::vector<char*> argv{exe.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        if (FILE* in = fdopen(out[0], "r")) {
            char line[256];
            if (std::fgets(line, sizeof line, in)) path_ = line;
            std::fclose(in);
        } else {
            close(out[0]);
        }
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == '\r')) path_.pop_back();
    }
    ~sim_child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    sim_child(const sim_child&) = delete;
    sim_child& operator=(const sim_child&) = delete;
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// Port 0 names the pty for the test's lifetime.
struct port_0_on {
    explicit port_0_on(const std::string& path) { ok = cardrw_set_port_path(0, path.c_str()) == 0; }
    ~port_0_on() { cardrw_set_port_path(0, nullptr); }
    bool ok = false;
};

TEST(EepromPty, Whole24c64RoundTripsThroughTheVirtualReader) {
    sim_child sim({"--card", "24c64", "--rate", "115200"});
    ASSERT_FALSE(sim.path().empty());
    port_0_on port(sim.path());
    ASSERT_TRUE(port.ok);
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
