// The virtual reader's state file as the tool saves it: the temporary file
// is never a link's target, a save that fails ends the run with exit 1 and
// the system's reason, and saves killed half-way leave no pile of
// temporary files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "support/fixture.h"
#include "support/program_run.h"
#include "support/tool_files.h"

namespace cardrw::test {
namespace {

#if defined(CARDRW_TOOL_EXE)

namespace fs = std::filesystem;

class ToolState : public tool_files_test {
protected:
    // The names in the directory that start with prefix.
    std::vector<std::string> names_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) found.push_back(n);
        }
        return found;
    }

    // Starts the tool with its output in files of the directory; it waits
    // until ready(pid) has run with its process id, then runs. kill_after:
    // SIGKILL after that long (0: let it end).
    program_result tool_with_pid(const std::vector<std::string>& args, const std::function<void(pid_t)>& ready,
                                 std::chrono::microseconds kill_after = {}) {
        int go[2];
        if (pipe(go) != 0) return {};
        const std::string out = path("tool.out"), err = path("tool.err");
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(126);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
            unsetenv("CARDRW_DEVICE");
            std::vector<char*> argv{const_cast<char*>(CARDRW_TOOL_EXE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CARDRW_TOOL_EXE, argv.data());
            _exit(127);
        }
        ::close(go[0]);
        if (pid < 0) {
            ::close(go[1]);
            return {};
        }
        if (ready) ready(pid);
        const char c = 'g';
        const bool started = ::write(go[1], &c, 1) == 1;
        ::close(go[1]);
        if (started && kill_after.count()) {
            std::this_thread::sleep_for(kill_after);
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        program_result r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
};

// A link at every name the save could take for its temporary file: each is
// refused, the files behind them keep their contents, and the write ends
// with exit 1 and the system's reason, without "written and verified".
TEST_F(ToolState, ASaveNeverWritesThroughALinkAtItsTemporaryName) {
    const std::string state = path("card.state");
    program_result made = tool_with_pid({"--sim", "-c", "24c64", "--state", state, "write", "24c64", "0", "01"}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string saved = slurp(state);
    std::vector<std::string> victims;
    auto plant = [&](pid_t pid) {
        for (unsigned i = 0; i < platform::temporary_names; ++i) {
            const std::string victim = path("victim" + std::to_string(i));
            spill(victim, "precious " + std::to_string(i));
            victims.push_back(victim);
            fs::create_symlink(victim, platform::temporary_name(state, static_cast<unsigned long>(pid), i));
        }
    };
    const program_result got = tool_with_pid({"--sim", "--state", state, "write", "24c64", "0", "A5 5A"}, plant);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_FALSE(contains(got.out, "written")) << got.out;
    EXPECT_TRUE(contains(got.err, "cannot save the virtual reader's state")) << got.err;
    EXPECT_TRUE(contains(got.err, "File exists")) << got.err;
    for (size_t i = 0; i < victims.size(); ++i)
        EXPECT_EQ(slurp(victims[i]), "precious " + std::to_string(i)) << "the file behind link " << i << " changed";
    EXPECT_EQ(slurp(state), saved) << "the state file changed although the save failed";
    EXPECT_FALSE(fs::is_symlink(state));
}

// A state file in a directory the tool cannot write: exit 1 with the reason.
TEST_F(ToolState, ASaveIntoAnUnwritableDirectoryExits1WithTheReason) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    program_options options;
    options.unset = {"CARDRW_DEVICE"};
    if (geteuid() == 0) {
        // Root writes anywhere: another user meets the directory's modes.
        options.uid = 65534;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        if (run_program(CARDRW_TOOL_EXE, {"--version"}, options).status != 0)
            GTEST_SKIP() << "uid 65534 cannot run " << CARDRW_TOOL_EXE;
    }
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string state = (locked / "card.state").string();
    const program_result got = run_program(
        CARDRW_TOOL_EXE, {"--sim", "-c", "24c64", "--state", state, "write", "24c64", "0", "01 02"}, options);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_FALSE(contains(got.out, "written")) << got.out;
    EXPECT_TRUE(contains(got.err, "cannot create " + state + ".tmp.")) << got.err;
    EXPECT_TRUE(contains(got.err, "Permission denied")) << got.err;
    EXPECT_TRUE(fs::is_empty(locked));
}

// Saves killed at random moments: each next save removes what the killed
// ones left, so at most the last run's temporary file remains, and the
// state file is always a whole one.
TEST_F(ToolState, KilledSavesLeaveAtMostOneTemporaryFile) {
    const std::string state = path("card.state");
    // Two images in turn, so that every run changes the card and saves
    // after every frame it writes.
    std::mt19937 random(23);
    std::vector<std::vector<std::string>> writes;
    for (const char* name : {"a.bin", "b.bin"}) {
        std::string bytes(8192, '\0');
        for (char& c : bytes) c = char(random() & 0xFF);
        spill(path(name), bytes);
        writes.push_back({"--sim", "-c", "24c64", "--state", state, "write", "24c64", "0", "-f", path(name)});
    }
    // A whole run times the kills: each lands somewhere inside a run.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tool_with_pid(writes[0], {}).status, 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    int left_behind = 0;
    for (int run = 0; run < 50; ++run) {
        const auto after = std::chrono::microseconds(whole / 5 + long(random() % unsigned(whole * 7 / 10 + 1)));
        tool_with_pid(writes[size_t(run + 1) % 2], {}, after);
        const size_t temporaries = names_starting("card.state.tmp.").size();
        if (temporaries) ++left_behind;
        EXPECT_LE(temporaries, 1u) << "after run " << run;
    }
    const program_result read = tool_with_pid({"--sim", "--state", state, "read", "24c64", "0", "16"}, {});
    EXPECT_EQ(read.status, 0) << "the state file is no longer whole: " << read.err;
    // Without a kill inside a save the test would show nothing.
    EXPECT_GT(left_behind, 0) << "no run was killed inside a save";
}

#endif

}  // namespace
}  // namespace cardrw::test
