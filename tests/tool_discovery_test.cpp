// The tool's list, wait and watch commands, against a laid-out device tree,
// the built-in virtual reader and cardrw-sim on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/sim_process.h"
#include "support/tool_files.h"

extern char** environ;

namespace cardrw::test {
namespace {

#if defined(CARDRW_TOOL_EXE) && defined(CARDRW_SIM_EXE)

namespace fs = std::filesystem;

struct wait_row {
    std::vector<std::string> args;
    int status;
    const char* out;
};

TEST(ToolWait, WaitsForTheCardStateAskedFor) {
    const wait_row rows[] = {
        {{"--sim", "--card", "sle4442", "wait", "--timeout", "0"}, 0, "card present\n"},
        {{"--sim", "wait", "--removed", "--timeout", "1"}, 0, "card removed\n"},
        // Nothing changes in the built-in reader while a command runs.
        {{"--sim", "--card", "sle4442", "wait"}, 2, ""},
        {{"--sim", "watch"}, 2, ""},
        {{"--sim", "wait", "--timeout", "0.5"}, 1, ""},
        {{"--sim", "--card", "sle4442", "wait", "--removed", "--timeout", "2"}, 1, ""},
        {{"--sim", "wait", "--timeout", "x"}, 2, ""},
        {{"--sim", "wait", "--timeout", "1.2345"}, 2, ""},
        {{"--sim", "wait", "--timeout", "-1"}, 2, ""},
        {{"--sim", "wait", "now"}, 2, ""},
        {{"--sim", "wait", "--probe"}, 2, ""},
        {{"list", "--removed"}, 2, ""},
        {{"list", "extra"}, 2, ""},
    };
    for (const wait_row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += a + " ";
        const program_result got = tool(r.args);
        EXPECT_EQ(got.status, r.status) << line << got.err;
        EXPECT_EQ(got.out, r.out) << line;
    }
}

TEST(ToolWait, GivesUpAfterItsTimeoutOnARealLine) {
    sim_process sim;
    ASSERT_TRUE(sim.start({}));
    const program_result got = tool({"--device", sim.path(), "wait", "--timeout", "1"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "cardrw: no card came within 1 s\n");
}

class ToolList : public ::testing::Test {
protected:
    ToolList() : root(fs::current_path()) {
        fs::create_directories(root / "dev/serial/by-id");
        fs::create_directories(root / "sys/class/tty/ttyS0");
        scratch_dir::write((root / "sys/class/tty/ttyS0/type").string(), std::string("4\n"));
        scratch_dir::write((root / "dev/ttyS0").string(), std::string());
        scratch_dir::write((root / "dev/ttyUSB0").string(), std::string());
    }
    program_result list(const std::vector<std::string>& args) {
        program_options o;
        o.env.push_back({"CARDRW_DEVICE_ROOT", root.string()});
        return tool(args, o);
    }
    scratch_dir dir;
    const fs::path root;
};

TEST_F(ToolList, ShowsEachDeviceBesideItsStableName) {
    sim_process sim({"--rate", "57600"});
    ASSERT_FALSE(sim.path().empty());
    const fs::path link = root / "dev/serial/by-id/usb-Virtual_Reader-if00";
    fs::create_symlink(sim.path(), link);
    const std::string pts = fs::canonical(sim.path()).string();
    const std::string usb = (root / "dev/ttyUSB0").string(), ttys = (root / "dev/ttyS0").string();
    const size_t w = std::max({pts.size(), usb.size(), ttys.size()});
    const size_t sw = link.string().size();
    auto pad = [](std::string s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); };

    program_result got = list({"list"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, pad("DEVICE", w) + "  STABLE NAME\n" + pad(pts, w) + "  " + link.string() + "\n" + pad(usb, w) +
                           "  -\n" + pad(ttys, w) + "  -\n");

    // The probe finds the reader behind the link; the plain files are no ttys.
    got = list({"list", "--probe"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, pad("DEVICE", w) + "  " + pad("STABLE NAME", sw) + "  READER\n" + pad(pts, w) + "  " +
                           link.string() + "  57600  CRWSIM-V1.0-VIRTUA\n" + pad(usb, w) + "  " + pad("-", sw) +
                           "  cannot open (-136)\n" + pad(ttys, w) + "  " + pad("-", sw) + "  cannot open (-136)\n");
}

TEST_F(ToolList, SaysSoWhenThereIsNothing) {
    fs::remove_all(root / "dev");
    const program_result got = list({"list"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "no serial devices\n");
}

// A program that runs until stopped, read line by line.
class running_tool {
public:
    explicit running_tool(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(CARDRW_TOOL_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Ctrl-C must reach it even where this test runs with SIGINT ignored
        // (a background job of a shell), which a child would inherit; and
        // SIGTERM likewise.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, CARDRW_TOOL_EXE, &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~running_tool() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    // The next line of its output, or "" when none came within 10 s.
    std::string line() {
        for (;;) {
            if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            const int ready = poll(&p, 1, 10'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending_.append(buffer, size_t(n));
        }
    }
    // Sends it signal (by default SIGINT, as Ctrl-C would); true when that
    // signal ended it.
    bool stop(int signal = SIGINT) {
        if (pid_ <= 0) return false;
        ::kill(pid_, signal);
        // An interrupt that does not end it within 10 s fails the test, and
        // the tool is killed rather than waited for without end.
        int status = 0;
        for (int waited_ms = 0;; waited_ms += 10) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) return false;
            if (waited_ms >= 10'000) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return false;
            }
            usleep(10'000);
        }
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

TEST(ToolWatch, PrintsEachInsertionAndRemovalScriptedThroughTheSimulator) {
    sim_process sim;
    ASSERT_TRUE(sim.start({}));
    running_tool watch({"--device", sim.path(), "watch"});
    EXPECT_EQ(watch.line(), "watching " + sim.path() + ": no card (interrupt to stop)");
    ASSERT_EQ(sim.control("insert sle4442"), "inserted sle4442");
    EXPECT_EQ(watch.line(), "inserted: card type 21 (sle4442 (or sle4432))");
    ASSERT_EQ(sim.control("remove"), "removed sle4442");
    EXPECT_EQ(watch.line(), "removed");
    ASSERT_EQ(sim.control("insert sle4428"), "inserted sle4428");
    EXPECT_EQ(watch.line(), "inserted: card type 31 (sle4428)");
    ASSERT_EQ(sim.control("remove"), "removed sle4428");
    EXPECT_EQ(watch.line(), "removed");
    // chk_card leaves the AT88SC1608 out: its own test names it.
    ASSERT_EQ(sim.control("insert 1608"), "inserted 1608");
    EXPECT_EQ(watch.line(), "inserted: 1608 (by its own test)");
    EXPECT_TRUE(watch.stop()) << "watch runs until interrupted";
}

struct interrupt_row {
    const char* command;
    int signal;
};

// An interrupted wait closes the reader before the tool ends by the signal:
// a port left open by a killed process stays marked exclusive, and the next
// program cannot open it.
TEST(ToolWatch, AnInterruptOrSigtermEndsTheWaitAndClosesThePort) {
    const interrupt_row rows[] = {{"watch", SIGINT}, {"watch", SIGTERM}, {"wait", SIGINT}, {"wait", SIGTERM}};
    sim_process sim;
    ASSERT_TRUE(sim.start({}));
    for (const interrupt_row& r : rows) {
        const std::string what = std::string(r.command) + " ended by " + strsignal(r.signal);
        running_tool waiting({"--device", sim.path(), r.command});
        if (std::string(r.command) == "watch")
            EXPECT_EQ(waiting.line(), "watching " + sim.path() + ": no card (interrupt to stop)") << what;
        else
            usleep(300'000);  // wait prints nothing: time to start waiting (a signal before is no fault either)
        EXPECT_TRUE(waiting.stop(r.signal)) << what << ": the tool must end by that signal";
        const program_result after = tool({"--device", sim.path(), "wait", "--removed", "--timeout", "1"});
        EXPECT_EQ(after.status, 0) << what << ": the port must be free for the next program: " << after.err;
        EXPECT_EQ(after.out, "card removed\n") << what;
    }
}

#endif

}  // namespace
}  // namespace cardrw::test
