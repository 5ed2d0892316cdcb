// Everyday card work with the tool as a subprocess: whole memories in one
// command, codes typed without echo or kept in a private file, the guard of
// the last attempt, and the messages of what goes wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"
#include "support/program_run.h"
#include "support/sim_process.h"
#include "support/tool_files.h"

namespace cardrw::test {
namespace {

#if defined(CARDRW_TOOL_EXE) && defined(CARDRW_SIM_EXE)

namespace fs = std::filesystem;

// Runs the tool as a child process and compares its exit status, output and error text with fixed
// expectations. The reader is either a separate simulator process on a pty, reached with -d, or
// the tool's own --sim, whose card lasts for one run unless --state names a file that carries it
// to the next. Images come from seeded random bytes, go out through files of the fixture and are
// compared after the round trip. In these cases exit 0 means done, 1 a failure or refusal met
// while working with the card or device, and 2 a request refused as given. An echoing_line plays a
// device that answers without being a reader.
class ToolEveryday : public tool_files_test {
protected:
    // The output of mt19937 is fixed by the standard, so a seed gives the same bytes on each run
    // and a failure can be repeated. The mask keeps the low byte of each 32-bit draw.
    static std::string random_bytes(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char& c : s) c = char(gen() & 0xFF);
        return s;
    }
};

// A whole AT45D041 (540672 bytes) and SSF1101 (524288 bytes) over a pty:
// written from a file, verified against it, read back to a file, each in one
// command; a changed file is verified with its first differing places named.
TEST_F(ToolEveryday, WholeFlashCardsAreWrittenVerifiedAndReadInOneCommandEach) {
    struct row {
        const char* chip;
        size_t size;
        const char* first_difference;   // the place of byte 1000 of the file
        const char* second_difference;  // of byte 270000
    };
    // The places follow from the page size. With 264-byte pages 1000 = 3 * 264 + 208 is page 3,
    // offset 0xD0, and 270000 = 1022 * 264 + 192 is page 1022, offset 0xC0. With 1024-byte pages
    // 1000 stays in page 0 at 0x3E8, and 270000 = 263 * 1024 + 688 is page 263, offset 0x2B0.
    const row rows[] = {
        {"45d041", 540672, "differs at page 3, offset 0x00D0", "differs at page 1022, offset 0x00C0"},
        {"ssf1101", 524288, "differs at page 0, offset 0x03E8", "differs at page 263, offset 0x02B0"},
    };
    for (const row& r : rows) {
        // One simulator serves the whole iteration, so the card keeps its contents between the
        // separate runs of the tool; verify and read depend on what write left there.
        sim_process sim({"--card", r.chip});
        ASSERT_FALSE(sim.path().empty());
        const std::string image = path(std::string(r.chip) + ".bin"), back = path(std::string(r.chip) + "-back.bin");
        const std::string data = random_bytes(r.size, 7);
        spill(image, data);
        program_result got = tool({"-d", sim.path(), "write", r.chip, "all", "-f", image});
        // This one is an ASSERT because the later verify and read mean nothing if the write did
        // not go through.
        ASSERT_EQ(got.status, 0) << r.chip << ": " << got.err;
        EXPECT_EQ(got.out, std::to_string(r.size) + " bytes written and verified at page 0, offset 0x0000\n");
        got = tool({"-d", sim.path(), "verify", r.chip, "all", "-f", image});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.err;
        EXPECT_EQ(got.out,
                  "the card matches " + image + ": " + std::to_string(r.size) + " bytes at page 0, offset 0x0000\n");
        got = tool({"-d", sim.path(), "read", r.chip, "all", "-o", back});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print half a megabyte of binary
        // data, as EXPECT_EQ would.
        EXPECT_TRUE(slurp(back) == data) << r.chip << ": the file read back differs from the one written";
        // On a terminal a progress line counts the pieces.
        program_options terminal;
        terminal.errors_on_terminal = true;
        got = tool({"-d", sim.path(), "read", r.chip, "all", "-o", back}, terminal);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(
            contains(got.err, "reading: " + std::to_string(r.size) + " of " + std::to_string(r.size) + " bytes"))
            << got.err;
        // The counts advance by whole pages: 4096 is 4 pages of 1024 bytes and 3960 is 15 pages of
        // 264. One of them has to show up before the final total, which proves that the line moves
        // during the read.
        EXPECT_TRUE(contains(got.err, "reading: 4096 of ") || contains(got.err, "reading: 3960 of ")) << got.err;
        // Any length from any place: here the whole card from 0:0.
        got = tool({"-d", sim.path(), "read", r.chip, "0:0", std::to_string(r.size), "-o", back});
        EXPECT_EQ(got.status, 0) << r.chip << ": " << got.err;
        EXPECT_TRUE(slurp(back) == data) << r.chip << ": the read of 0:0 " << r.size << " differs";

        std::string changed = data;
        // Inverting the bits guarantees a different value whatever the random byte was, so exactly
        // 2 bytes differ. Only the file changes; the card still holds the old data.
        changed[1000] = char(~changed[1000]);
        changed[270000] = char(~changed[270000]);
        spill(image, changed);
        got = tool({"-d", sim.path(), "verify", r.chip, "all", "-f", image});
        EXPECT_EQ(got.status, 1) << r.chip;
        // Position 0 means that the output starts with the lower of the two places, so the order
        // of the report is checked as well as its text.
        EXPECT_EQ(got.out.find(r.first_difference), 0u) << got.out;
        EXPECT_TRUE(contains(got.out, r.second_difference)) << got.out;
        EXPECT_TRUE(contains(got.err, "differs from " + image + " in 2 of " + std::to_string(r.size) + " bytes"))
            << got.err;
        // A file of another size is not the whole card: refused before anything is sent.
        spill(image, data.substr(1));
        got = tool({"-d", sim.path(), "write", r.chip, "all", "-f", image});
        EXPECT_EQ(got.status, 2);
        EXPECT_TRUE(contains(got.err, "holds " + std::to_string(r.size - 1) + " bytes; the whole")) << got.err;
    }
}

// With stdin on a terminal the code is asked for without echo: it never
// appears in what the terminal shows.
TEST(ToolCodes, TheCodeTypedOnATerminalIsNotEchoed) {
    struct row {
        std::vector<std::string> args;
        const char* done;
    };
    const row rows[] = {
        {{"--sim", "--card", "sle4442", "verify-code", "sle4442", "-"}, "code accepted"},
        {{"--sim", "--card", "sle4442", "read", "sle4442", "0", "4", "--code", "-"}, "code accepted"},
    };
    for (const row& r : rows) {
        int master = -1;
        // The child gets the slave side as its controlling terminal and as stdin, stdout and
        // stderr, so the master sees both the tool's output and whatever the terminal echoes.
        const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<char*> argv{const_cast<char*>(CARDRW_TOOL_EXE)};
            for (const std::string& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Without the variable the code can come only from what is typed at the prompt.
            unsetenv("CARDRW_CODE_FILE");
            execv(CARDRW_TOOL_EXE, argv.data());
            // Reached only if execv fails. _exit ends the forked copy at once, without running the
            // test program's exit handlers or flushing its buffers a second time.
            _exit(127);
        }
        std::string shown;
        bool typed = false;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            // The limit is 10 seconds of silence, not of total run time: each piece of output
            // starts the wait afresh.
            if (poll(&p, 1, 10000) <= 0) break;
            char chunk[256];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            // Once the child has ended and the slave side is closed, read on the master gives an
            // error or 0, which is the normal way out of the loop.
            if (n <= 0) break;
            shown.append(chunk, size_t(n));
            // The search covers everything gathered so far, because the prompt may arrive split
            // over two reads. For the same reason it stays found afterwards, and typed keeps the
            // code from being sent twice.
            if (!typed && contains(shown, "code (hex, not shown): ")) {
                // Six digits and the newline make 7 bytes. They are sent only after the prompt,
                // since input that arrives while the terminal still echoes would show up in the
                // output and fail the check below.
                ASSERT_EQ(::write(master, "FFFFFF\n", 7), 7);
                typed = true;
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        ::close(master);
        EXPECT_TRUE(typed) << "no prompt: " << shown;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
        EXPECT_TRUE(contains(shown, r.done)) << shown;
        EXPECT_FALSE(contains(shown, "FFFFFF")) << "the code was echoed: " << shown;
    }
    // From a pipe there is no prompt.
    program_options input;
    input.input = "FF FF FF\n";
    const program_result piped = tool({"--sim", "--card", "sle4442", "verify-code", "sle4442", "-"}, input);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(contains(piped.out + piped.err, "not shown")) << piped.err;
}

TEST_F(ToolEveryday, WithOneAttemptLeftTheCodeGoesOnlyWithLastAttempt) {
    // The state file carries the card and its attempt counter from one process to the next; with a
    // fresh card in each run the count would never fall to 1.
    const std::string state = path("card.state");
    // Two wrong codes leave one attempt.
    for (const char* expected :
         {"wrong code, 2 attempts left; code -135\n", "wrong code, 1 attempt left; code -135\n"}) {
        const program_result got =
            tool({"--sim", "--card", "sle4442", "--state", state, "verify-code", "sle4442", "123456"});
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(contains(got.err, expected)) << got.err;
    }
    // The card comes from the state file here, without --card. The code is wrong on purpose: had
    // it been presented, the last attempt would be gone and the right code further down could not
    // be accepted.
    program_result got = tool({"--sim", "--state", state, "verify-code", "sle4442", "123456"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "attempts left: 1\n") << "nothing is presented";
    EXPECT_TRUE(contains(got.err,
                         "one attempt is left on the SLE4442: a wrong code now locks the card for good, so "
                         "the code was not presented (give --last-attempt to present it)"))
        << got.err;
    // Even the right code is held back, as the tool cannot know that it is right before presenting
    // it. The guard therefore covers --code on a write as well as verify-code.
    got = tool({"--sim", "--state", state, "write", "sle4442", "32", "01", "--code", "FFFFFF"});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err, "give --last-attempt")) << got.err;
    // With --last-attempt the right code goes, and restores the attempts.
    got = tool({"--sim", "--state", state, "verify-code", "sle4442", "FFFFFF", "--last-attempt"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "attempts left: 1\ncode accepted\nattempts left now: 3\n");
}

TEST_F(ToolEveryday, TheCodeFileMustBeTheOwnersAlone) {
    const std::string file = path("code");
    spill(file, "FF FF FF\n");
    // The mode is set explicitly because that of a newly created file depends on the umask.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    program_options o;
    o.env = {{"CARDRW_CODE_FILE", file}};
    program_result got = tool({"--sim", "--card", "sle4442", "verify-code", "sle4442"}, o);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "attempts left: 3\ncode accepted\nattempts left now: 3\n");
    // A write on a chip with a code presents it when no --code is given.
    got = tool({"--sim", "--card", "sle4442", "write", "sle4442", "32", "A1"}, o);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out,
              "attempts left: 3\ncode accepted\nattempts left now: 3\n1 byte written and verified at 0x0020\n");
    // Chips without a code do not read it.
    got = tool({"--sim", "--card", "24c02", "write", "24c02", "32", "A1"}, o);
    EXPECT_EQ(got.out, "1 byte written and verified at 0x0020\n");

    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    got = tool({"--sim", "--card", "sle4442", "verify-code", "sle4442"}, o);
    EXPECT_EQ(got.status, 2);
    // Empty output shows that the refusal comes before the attempts are read, so a bad file mode
    // costs no attempt.
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(contains(got.err, "CARDRW_CODE_FILE: " + file + " is refused: its mode 0644 lets others in"))
        << got.err;
    // The refusal names the file and its mode but must not leak the code in it.
    EXPECT_FALSE(contains(got.err, "FF FF")) << got.err;
    o.env = {{"CARDRW_CODE_FILE", path("missing")}};
    got = tool({"--sim", "--card", "sle4442", "verify-code", "sle4442"}, o);
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(contains(got.err, "No such file or directory")) << got.err;
    got = tool({"--sim", "--card", "sle4442", "verify-code", "sle4442"});
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(contains(got.err, "no code given: give HEX, - for standard input, or set CARDRW_CODE_FILE")) << got.err;
}

// A pty whose other end answers every frame with its own bytes, or with noise.
class echoing_line {
public:
    // The worker starts only when the pty opened, so ok() has to be checked before path() is used.
    explicit echoing_line(bool noise) : noise_(noise) {
        ok_ = platform::pty::open(t_);
        if (ok_) worker_ = std::thread([this] { serve(); });
    }
    // The order matters: the worker uses t_ until it has seen stop_, so the terminal is closed
    // only after the join.
    ~echoing_line() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        platform::pty::close(t_);
    }
    const std::string& path() const { return t_.slave_path; }
    bool ok() const { return ok_; }

private:
    void serve() {
        // The fixed seed makes the noise the same for each line created, so a failure can be
        // repeated.
        std::mt19937 gen(3);
        uint8_t buffer[512];
        while (!stop_) {
            const int n = platform::pty::read(t_, buffer, sizeof buffer, 50);
            if (n <= 0) continue;
            // Noise replaces the values but keeps the count: a frame of n bytes is answered by n
            // bytes in both modes.
            if (noise_)
                for (int i = 0; i < n; ++i) buffer[i] = uint8_t(gen());
            platform::pty::write(t_, buffer, size_t(n));
        }
    }
    platform::pty::terminal t_;
    bool noise_;
    bool ok_ = false;
    // Atomic because the destructor sets it in one thread while serve() reads it in another.
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

TEST_F(ToolEveryday, OpenFailuresSayWhatTheDeviceIs) {
    const std::string file = path("plain");
    spill(file, "");
    // Two different kinds of wrong device: a character device that is no terminal, and a regular
    // file.
    for (const std::string& device : {std::string("/dev/null"), file}) {
        const program_result got = tool({"-d", device, "info"});
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(contains(got.err, "cannot open " + device + ": not a terminal/serial device (")) << got.err;
    }
    for (bool noise : {false, true}) {
        echoing_line line(noise);
        ASSERT_TRUE(line.ok());
        const program_result got = tool({"-d", line.path(), "info"});
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(contains(got.err, "something answered, but it is not a reader"))
            << (noise ? "noise: " : "echo: ") << got.err;
    }
}

TEST_F(ToolEveryday, ACardPulledDuringAWriteSaysHowMuchReachedIt) {
    const std::string image = path("8k.bin");
    // 8192 bytes fill the addresses 0x0000 to 0x1FFF. The fault cuts the write at 6912 = 0x1B00
    // bytes, so the last address reported as written is 0x1AFF.
    spill(image, random_bytes(8192, 11));
    // From the 100th frame on the reader answers "no card".
    const program_result got = tool(
        {"--sim", "--card", "24c64", "--fault", "status=0x86@frame=100*always", "write", "24c64", "0", "-f", image});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err,
                         "writing 8192 bytes at 0x0000 of the AT24C64 failed: no card in the reader (was it "
                         "taken out?); 6912 of 8192 bytes were written and verified before it (up to "
                         "0x1AFF)"))
        << got.err;
}

TEST_F(ToolEveryday, DetectNamesAMicroprocessorCard) {
    program_result got = tool({"--sim", "--card", "cpu", "detect"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out,
              "a microprocessor card, ATR 3B 85 81 31 FE 45 43 50 55 30 31 C9 (cardrw atr reads it out, cardrw apdu "
              "talks to it)\n");
    got = tool({"--sim", "--card", "sle4442", "detect"});
    EXPECT_EQ(got.out, "card type 21: sle4442 (or sle4432)\n");
}

TEST_F(ToolEveryday, TheBaudVariableSetsTheDefaultRate) {
    // The simulator listens at 19200 only, so exit 0 from info proves which rate the tool really
    // used.
    sim_process sim({"--rate", "19200", "--card", "sle4442"});
    ASSERT_FALSE(sim.path().empty());
    program_options o;
    o.env = {{"CARDRW_BAUD", "19200"}};
    EXPECT_EQ(run_program(CARDRW_TOOL_EXE, {"-d", sim.path(), "info"}, o).status, 0);
    EXPECT_EQ(tool({"-d", sim.path(), "info"}).status, 1) << "at 9600 the reader does not answer";
    o.env = {{"CARDRW_BAUD", "9600"}};
    EXPECT_EQ(run_program(CARDRW_TOOL_EXE, {"-d", sim.path(), "-b", "19200", "info"}, o).status, 0)
        << "--baud wins over the variable";
    // 14400 is refused as a setting with exit 2, unlike the right-looking but wrong rate above,
    // which ends in exit 1 because no answer comes.
    o.env = {{"CARDRW_BAUD", "14400"}};
    const program_result bad = run_program(CARDRW_TOOL_EXE, {"-d", sim.path(), "info"}, o);
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, "CARDRW_BAUD=14400 is not a rate of the reader")) << bad.err;
}

#endif

}  // namespace
}  // namespace cardrw::test
