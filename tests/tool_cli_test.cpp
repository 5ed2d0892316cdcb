// The cardrw tool as a user runs it: naming the reader, options anywhere,
// strict arguments, files and pipes, codes, rates, open failures, version,
// help and the manual page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/sim_process.h"
#include "support/tool_files.h"

namespace cardrw::test {
namespace {

#if defined(CARDRW_TOOL_EXE) && defined(CARDRW_SIM_EXE)

namespace fs = std::filesystem;

// Starts the built tool as a separate process with a list of arguments and checks its exit status,
// its standard output and a fragment of its error text. Tests that need a card to outlive one run
// pass the same --state file to several runs, so the order of those runs matters; others talk to a
// cardrw-sim process over its path. Exit status 2 stands for arguments refused up front, and 1 for
// a reader, card or port that failed. The tests on this fixture use its path() for their files,
// while the others use plain suites.
class ToolFiles : public tool_files_test {};

// Watches files for opens by any process (inotify IN_OPEN).
class open_watch {
public:
    // IN_NONBLOCK lets opened() return once the queue is empty instead of waiting for an event,
    // and IN_CLOEXEC keeps the descriptor out of the programs the tests start. If inotify is not
    // available, fd_ is -1 and add() returns false.
    open_watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~open_watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The path must already exist, or inotify refuses the watch and this returns false.
    bool add(const std::string& path) { return fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0; }
    // Whether an open happened since the last call.
    bool opened() {
        // The kernel writes whole inotify_event records here, hence the alignment. The buffer must
        // hold at least one record with its name, or the read would fail instead of returning it.
        alignas(inotify_event) char buffer[4096];
        // The watches ask for IN_OPEN alone, so the records need not be parsed: a read that
        // returns data is enough.
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        // By now the queue is drained, so the next call reports later opens only.
        return any;
    }

private:
    // Owned by this object; closing it in the destructor also drops its watches.
    int fd_;
};

TEST_F(ToolFiles, WithoutANamedReaderItExitsWith2AndOpensNoDevice) {
    // Nothing falls back to the first serial port, which is often the console.
    open_watch watch;
    // Not every machine has this port or lets it be watched. Without the watch the rows still
    // check the status and the message, and only the check for opens is left out.
    const bool watching = access("/dev/ttyS0", F_OK) == 0 && watch.add("/dev/ttyS0");
    // Throws away opens that happened between adding the watch and the first run, so that they are
    // not blamed on the tool.
    watch.opened();
    // The message is a fragment to be found in the error text, not the whole of it. A
    // CARDRW_DEVICE that is set but empty must count as no reader named, while an empty --device
    // has a message of its own.
    struct row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* message;
    };
    const row rows[] = {
        {{"info"}, {}, "no reader named: give --device PATH, --port N or --sim (or set CARDRW_DEVICE)"},
        {{"beep", "5"}, {}, "no reader named"},
        {{"info"}, {{"CARDRW_DEVICE", ""}}, "no reader named"},
        {{"--device", "", "info"}, {}, "--device needs a path; an empty one names no device"},
        {{"info", "--device="}, {}, "--device needs a path"},
        {{"-d", "", "read", "sle4442", "0", "4"}, {}, "--device needs a path"},
    };
    for (const row& r : rows) {
        program_options o;
        o.env = r.env;
        // The row that sets CARDRW_DEVICE hands its environment to run_program; the rows without
        // one go through tool().
        const program_result got = o.env.empty() ? tool(r.args) : run_program(CARDRW_TOOL_EXE, r.args, o);
        EXPECT_EQ(got.status, 2) << r.args[0] << ": " << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_TRUE(contains(got.err, r.message)) << got.err;
        if (watching) {
            // Asking also empties the queue, so an open seen here belongs to this row and does not
            // carry over to the next one.
            EXPECT_FALSE(watch.opened()) << "the run of " << r.args[0] << " opened /dev/ttyS0";
        }
    }
    // The watch sees an open of a device that is named, by option or by the
    // environment variable.
    const std::string named = path("named");
    // An empty regular file can be opened but is no serial port, so the tool gets as far as the
    // open and then fails with 1 rather than 2.
    spill(named, "");
    // Created after spill(), whose own open of the file would otherwise count as one by the tool.
    open_watch named_watch;
    ASSERT_TRUE(named_watch.add(named));
    EXPECT_EQ(tool({"--device", named, "info"}).status, 1);
    // This is the counterpart to the rows above: it shows that the watch does notice the tool, so
    // their silence means something.
    EXPECT_TRUE(named_watch.opened());
    program_options o;
    o.env = {{"CARDRW_DEVICE", named}};
    const program_result from_env = run_program(CARDRW_TOOL_EXE, {"info"}, o);
    EXPECT_EQ(from_env.status, 1);
    EXPECT_TRUE(contains(from_env.err, named)) << from_env.err;
    // The previous check drained the queue, so this open comes from the run that took the name
    // from the environment.
    EXPECT_TRUE(named_watch.opened());
}

TEST(ToolCommandLine, OptionsStandAnywhereAndCommandsRefuseWhatTheyDoNotTake) {
    // The unusual version text lets the loop below tell that the answer came from this simulator
    // and not from some other reader.
    sim_process sim({"--card", "sle4442", "--reader-version", "TESTREADER-2"});
    ASSERT_FALSE(sim.path().empty());
    // Covers the long and short option with a separate value, with "=" and with the value
    // attached, before and after the command. The last entry gives the rate twice, in both
    // spellings, which is accepted.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", "--device", sim.path()},
             {"info", "-d", sim.path()},
             {"info", "--device=" + sim.path()},
             {"-d" + sim.path(), "info"},
             {"--baud", "9600", "info", "-d", sim.path(), "-b9600"},
         }) {
        const program_result got = tool(args);
        EXPECT_EQ(got.status, 0) << args[0] << " " << args[1] << ": " << got.err;
        EXPECT_TRUE(contains(got.out, "reader version: TESTREADER-2")) << got.out;
    }
    // Here the options come after the command's own arguments, and the card is named in capitals
    // while the command names it in small letters.
    const program_result after = tool({"read", "sle4442", "4", "6", "--sim", "-c", "SLE4442"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "0004  FF FF 81 15 FF FF                                |......|\n");

    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    // The rows pass --sim or another way to name a reader, so the refusal comes from the command
    // line itself and not from a missing reader. Options that exist but do not belong to the
    // command are refused by name, not ignored.
    const row refused[] = {
        {{"--sim", "info", "extra"}, "info takes no arguments"},
        {{"--sim", "beep", "1", "2"}, "beep takes at most one length"},
        {{"--sim", "detect", "sle4442", "sle4432"}, "detect takes CHIP"},
        {{"--sim", "baud", "9600"}, "baud takes no arguments"},
        {{"--sim", "chips", "all"}, "chips takes no arguments"},
        {{"--sim", "--", "info", "--sim"}, "info takes no arguments"},  // after --, an argument
        {{"--sim", "info", "-o", "out.bin"}, "info takes no --output"},
        {{"--sim", "-c", "sle4442", "write", "sle4442", "0", "01", "-o", "x"}, "write takes no --output"},
        {{"--sim", "detect", "sle4442", "--code", "FFFFFF"}, "detect takes no --code"},
        {{"--sim", "info", "--slot", "1"}, "info takes no --slot"},
        {{"--sim", "-c", "cpu", "atr", "--reset"}, "atr takes no --reset"},
        {{"--sim", "info", "--bogus"}, "unknown option --bogus"},
        {{"--sim", "info", "-x"}, "unknown option -x"},
        {{"--sim", "info", "--sim=1"}, "--sim takes no value"},
        {{"--sim", "info", "--device"}, "--device needs PATH"},
        {{"--sim", "--device", "/dev/null", "info"}, "give only one of --device, --port and --sim"},
        {{"--port", "1", "--fault", "silent", "info"}, "they need --sim"},
        {{"--sim", "nonsense"}, "unknown command 'nonsense'"},
    };
    for (const row& r : refused) {
        const program_result got = tool(r.args);
        EXPECT_EQ(got.status, 2) << r.message << ": " << got.err;
        // A refused command must leave standard output empty, since a caller may be piping it into
        // a file.
        EXPECT_EQ(got.out, "");
        EXPECT_TRUE(contains(got.err, r.message)) << got.err;
    }
}

TEST(ToolCommandLine, MalformedArgumentsAreRefusedBeforeAnyFrameIsSent) {
    // The virtual reader leaves the first frame it receives unanswered: a
    // run that sent anything before its check would fail with exit 1.
    const std::vector<std::string> common = {"--sim", "--fault", "silent@frame=1"};
    const program_result control = tool({"--sim", "--fault", "silent@frame=1", "info"});
    // This control run shows that the fault really turns a sent frame into exit 1. Without it, the
    // 2s expected below would not prove that nothing was sent, so the table is not tried if this
    // fails.
    ASSERT_EQ(control.status, 1) << control.err;
    EXPECT_TRUE(contains(control.err, "opening the reader on the virtual reader failed")) << control.err;

    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    // Many of the range rows lie one past the limit. Zone 8 of the AT88SC1608 has 128 bytes, so
    // address 100 with length 29 reaches 129. Page 511 is the last one of the SSF1101, so from
    // offset 1000 there are 24 bytes left and 25 are refused. The counter takes signed 32-bit
    // values, so 2147483648 and 0x80000000, the same number, are both one too large. Twenty nines
    // do not fit in 64 bits and are reported as not a number, not wrapped round.
    const row rows[] = {
        // Hex data: pairs of digits, optionally separated by spaces or colons.
        {{"write", "24c02", "32", "-1"}, "bad hex data '-1': '-' at character 1 is not a hex digit"},
        {{"write", "24c02", "32", "+f"}, "bad hex data '+f'"},
        {{"write", "24c02", "32", "12-3"}, "bad hex data '12-3'"},
        {{"write", "24c02", "32", "1 2"}, "a lone hex digit at character 1"},
        {{"write", "24c02", "32", "0x12"}, "'x' at character 2 is not a hex digit"},
        {{"write", "24c02", "32", "AB:"}, "a separator at the end"},
        {{"write", "24c02", "32", ":AB"}, "a separator in the wrong place"},
        {{"write", "24c02", "32", "AB  CD"}, "a separator in the wrong place"},
        {{"write", "24c02", "32", ""}, "no hex digits"},
        {{"write", "24c02", "32", "ABC"}, "a lone hex digit at character 3"},
        {{"write", "24c02", "32"}, "no data: give hex bytes or -f FILE"},
        {{"mem", "write", "0", "zz"}, "bad hex data 'zz'"},
        {{"verify-code", "sle4442", "FF-FF-FF"}, "verify-code takes the code as hex"},
        {{"read", "sle4442", "0", "1", "--code", "12 3"}, "--code takes the code as hex"},
        // Numbers: decimal or 0x-prefixed hex, no octal, no sign, no blanks.
        {{"read", "sle4442", "010", "4"}, "address '010' is not a number: a leading zero is not taken"},
        {{"read", "sle4442", "8", "04"}, "length '04' is not a number"},
        {{"read", "sle4442", "-8", "4"}, "address '-8' is not a number"},
        {{"read", "sle4442", "+8", "4"}, "address '+8' is not a number"},
        {{"read", "sle4442", "8 ", "4"}, "address '8 ' is not a number"},
        {{"read", "sle4442", "0x", "4"}, "address '0x' is not a number"},
        {{"read", "sle4442", "0x1G", "4"}, "address '0x1G' is not a number"},
        {{"read", "sle4442", "99999999999999999999", "4"}, "address '99999999999999999999' is not a number"},
        // Ranges, with their limits.
        {{"read", "sle4442", "250", "10"}, "address 250 + length 10 is past the end of the SLE4442's 256 bytes"},
        {{"read", "sle4442", "0x100", "1"}, "address 256 + length 1 is past the end of the SLE4442's 256 bytes"},
        {{"read", "24c64", "0", "8193"}, "address 0 + length 8193 is past the end of the AT24C64's 8192 bytes"},
        {{"read", "24c64", "0", "0"}, "length 0 is out of range: it takes 1 to 32767"},
        {{"write", "24c02", "255", "01", "02"}, "address 255 + length 2 is past the end of the AT24C02's 256 bytes"},
        {{"read", "93c46a", "63", "2"}, "address 63 + length 2 is past the end of the AT93C46A's 64 words"},
        {{"read", "1608", "9:0", "1"}, "zone 9 is out of range: it takes 0 to 8"},
        {{"read", "1608", "8:128", "1"}, "address 128 is past the end of zone 8 of the AT88SC1608 (128 bytes)"},
        {{"read", "1608", "8:100", "29"}, "zone 8 address 100 + length 29 is past the end of the AT88SC1608's 2176"},
        {{"read", "1608", "2176", "1"}, "address 2176 is past the end of the AT88SC1608's 2176 bytes"},
        {{"read", "1604", "2007", "1"}, "address 2007 is past the end of the AT88SC1604's 2007 bytes"},
        {{"read", "45d041", "2048:0", "1"}, "page 2048 is out of range: it takes 0 to 2047"},
        {{"read", "45d041", "7:264", "1"}, "offset 264 is past the end of page 7 of the AT45D041 (264 bytes)"},
        {{"read", "ssf1101", "511:1000", "25"},
         "page 511 offset 1000 + length 25 is past the end of the SSF1101's 524288 bytes (at most 24 from there)"},
        {{"read", "24c64", "all", "1"}, "read takes CHIP ADDRESS LENGTH or CHIP all"},
        {{"write", "24c64", "all", "01"}, "write CHIP all takes its data with -f FILE"},
        {{"read", "1604c", "4:433", "1"}, "address 433 is past the end of zone 4 of the AT88SC1604C (433 bytes)"},
        {{"read", "1604", "all", "1"}, "read takes CHIP ZONE:ADDRESS LENGTH or CHIP all"},
        {{"erase", "sle4404", "all"}, "erase takes CHIP ADDRESS LENGTH"},
        {{"verify-code", "sle4442", "FFFF"}, "the SLE4442's code is 3 bytes; 2 given"},
        {{"read", "sle4442", "0", "1", "--code", "FFFFFFFF"}, "the SLE4442's code is 3 bytes; 4 given"},
        {{"write", "1608", "0", "01", "--code", "FF"}, "the AT88SC1608's code is 3 bytes; 1 given"},
        {{"apdu", "00B0", "00B0810004"}, "APDU 1: a command APDU has 4 to 246 bytes; 2 given"},
        {{"apdu", "--keep-going"}, "no APDU: give hex bytes or -f FILE"},
        {{"read", "sle4442", "0", "1", "--keep-going"}, "read takes no --keep-going"},
        {{"read", "sle4442", "1:0", "2"}, "the SLE4442 has no zones"},
        {{"mem", "read", "380", "8"}, "address 380 + length 8 is past the end of the reader's 384 bytes"},
        {{"mem", "read", "384", "1"}, "address 384 is out of range: it takes 0 to 383"},
        {{"serial", "write", "0011"}, "the serial number is 16 bytes; 2 given"},
        {{"beep", "256"}, "beep length (units of 10 ms) 256 is out of range: it takes 0 to 255"},
        {{"beep", "-1"}, "beep length (units of 10 ms) '-1' is not a number"},
        {{"counter", "set", "2147483648"},
         "counter value 2147483648 is out of range: it takes -2147483648 to 2147483647"},
        {{"counter", "inc", "0x80000000"}, "counter amount 0x80000000 is out of range: it takes 0 to 2147483647"},
        {{"counter", "dec", "-1"}, "counter amount '-1' is not a number"},
        {{"set-baud", "14400"}, "set-baud 14400: the reader takes 1200 2400 4800 9600"},
        {{"set-baud", "0"}, "the reader takes 1200"},
        {{"--baud", "99999999999999999999", "info"}, "--baud 99999999999999999999 is not a rate of the reader"},
        {{"--baud", "14400", "info"}, "--baud 14400 is not a rate of the reader"},
        {{"--port", "20", "info"}, "--port 20 is out of range: it takes 0 to 19"},
        {{"--port", "07", "info"}, "--port '07' is not a number"},
        {{"read", "nochip", "0", "1"}, "unknown chip 'nochip' (cardrw chips lists them)"},
        {{"erase", "sle4442", "0", "1"}, "the SLE4442 has no erase function"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = common;
        // The row's arguments come after --sim, so the two --port rows name a reader twice. Their
        // messages show that a bad number is reported ahead of that conflict.
        args.insert(args.end(), r.args.begin(), r.args.end());
        const program_result got = tool(args);
        // Status 1 here would mean that a frame went out and met the silent reader before the
        // argument was checked.
        EXPECT_EQ(got.status, 2) << r.message << ": " << got.err;
        EXPECT_EQ(got.out, "") << r.message;
        EXPECT_TRUE(contains(got.err, r.message)) << got.err;
    }
    // Chip names in any case, addresses in hex.
    const program_result upper = tool({"--sim", "-c", "sle4442", "read", "SLE4442", "0x4", "0x6"});
    EXPECT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(upper.out, "0004  FF FF 81 15 FF FF                                |......|\n");
}

TEST_F(ToolFiles, An8KiBAt24c64ImageRoundTripsThroughFilesAndPipes) {
    // 8192 bytes fill the AT24C64 completely, so the write and the read run to its last address.
    std::string image(8192, '\0');
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure can
    // be repeated with the same image.
    std::mt19937 random(16);
    // Keeping the low eight bits gives arbitrary byte values, among them zeros and newlines, which
    // a path that treats the data as text would damage.
    for (char& c : image) c = char(random() & 0xFF);
    const std::string in = path("image.bin"), out = path("read.bin"), state = path("card.state");
    spill(in, image);

    // The card type is given with the new state file; the read that follows names only the state
    // file and finds the same card in it.
    program_result w = tool({"--sim", "--card", "24c64", "--state", state, "write", "24c64", "0", "-f", in});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "8192 bytes written and verified at 0x0000\n");
    program_result r = tool({"--sim", "--state", state, "read", "24c64", "0", "8192", "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    // With the data going to a file, standard output stays empty.
    EXPECT_EQ(r.out, "");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary images on a failure.
    EXPECT_TRUE(slurp(out) == image) << "the file read back differs from the image written";

    // Through pipes: standard input into a fresh card, standard output back.
    const std::string piped = path("piped.state");
    program_options feed;
    feed.input = image;
    w = tool({"--sim", "-c", "24c64", "--state", piped, "write", "24c64", "0", "-f", "-", "--no-verify"}, feed);
    EXPECT_EQ(w.status, 0) << w.err;
    // With --no-verify there is no read-back, and the message must not claim one.
    EXPECT_EQ(w.out, "8192 bytes written at 0x0000\n");
    // The length 0x2000 is 8192, and "-o -" sends the bare bytes to standard output, with no dump
    // and no message mixed in.
    r = tool({"--sim", "--state", piped, "read", "24c64", "0", "0x2000", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == image) << "standard output differs from the image written (" << r.out.size() << " bytes)";
    // Asking for the raw format gives the same bytes without -o.
    r = tool({"--sim", "--state", piped, "read", "24c64", "0", "8192", "--format", "raw"});
    EXPECT_TRUE(r.out == image);

    // A dump into a file when asked for; the part of the image at 0x1FF0.
    r = tool({"--sim", "--state", piped, "read", "24c64", "0x1FF0", "16", "-o", out, "--format", "hex"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0x1FF0 is 8176, so 16 bytes from there end exactly at the end of the chip.
    EXPECT_EQ(slurp(out).substr(0, 6), "1FF0  ");
    // Six characters for the address, 49 for the hex column, 18 for the text between its bars and
    // one newline make 74. The file held 8192 bytes before, so the size also shows that the old
    // content was replaced.
    EXPECT_EQ(slurp(out).size(), 74u);  // one line of the dump

    // A file larger than the room from the address on is refused before sending.
    w = tool({"--sim", "-c", "24c64", "write", "24c64", "1", "-f", in});
    EXPECT_EQ(w.status, 2);
    // The same file fitted at address 0; from address 1 it would end at 8193. The message
    // therefore uses the length found in the file.
    EXPECT_TRUE(contains(w.err, "address 1 + length 8192 is past the end of the AT24C64's 8192 bytes")) << w.err;
    w = tool({"--sim", "-c", "24c64", "write", "24c64", "0", "-f", path("missing.bin")});
    EXPECT_EQ(w.status, 2);
    // A data file that cannot be read counts as a bad argument, with status 2, and the system's
    // reason is passed on.
    EXPECT_TRUE(contains(w.err, "cannot read " + path("missing.bin") + ": No such file or directory")) << w.err;
    w = tool({"--sim", "-c", "24c64", "write", "24c64", "0", "00", "-f", in});
    EXPECT_EQ(w.status, 2);
    // Hex bytes and a file together are refused, not joined, and neither takes precedence.
    EXPECT_TRUE(contains(w.err, "not both")) << w.err;
}

TEST_F(ToolFiles, AWriteThatDoesNotReadBackTheSameFails) {
    // The reader changes the data of its first card read: the read-back.
    const program_result got =
        tool({"--sim", "-c", "24c02", "--fault", "alter-read@cmd=61", "write", "24c02", "16", "01:02:03"});
    EXPECT_EQ(got.status, 1);
    // The write itself went through, but the success line must wait for the read-back, so nothing
    // is printed here.
    EXPECT_EQ(got.out, "");
    // The altered byte is the inverse of the one written, 0x01 against 0xFE, and the message names
    // the first address that differs, 16 or 0x0010.
    EXPECT_TRUE(contains(got.err, "the read-back differs at 0x0010: 0x01 was written, 0xFE reads back")) << got.err;
}

TEST_F(ToolFiles, TheCodeIsPresentedOnceInTheSameRunAsTheWrite) {
    // The state file carries the card's memory and its attempt counter from run to run, so the
    // steps below build on each other and cannot be reordered.
    const std::string state = path("sle4442.state");
    program_result got = tool(
        {"--sim", "--card", "sle4442", "--state", state, "write", "sle4442", "32", "A1 B2 C3", "--code", "FFFFFF"});
    EXPECT_EQ(got.status, 0) << got.err;
    // The code is presented before the write, and the count is shown on both sides of it. The data
    // is given with spaces, and 32 is reported as 0x0020.
    EXPECT_EQ(got.out,
              "attempts left: 3\ncode accepted\nattempts left now: 3\n3 bytes written and verified at 0x0020\n");

    // Without the code the card refuses, and the message says a code is needed.
    got = tool({"--sim", "--state", state, "write", "sle4442", "35", "01"});
    // The code accepted in the run before does not carry over, although the state file is the
    // same. That is why the code has to go with the write in one run.
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err,
                         "writing 1 byte at 0x0023 of the SLE4442 failed: the card refused it: the SLE4442 "
                         "needs its security code first (give --code HEX); code -135 (err_value_short"))
        << got.err;

    // A wrong code costs an attempt, shown before and after; nothing is written.
    got = tool({"--sim", "--state", state, "write", "sle4442", "35", "01", "--code", "123456"});
    EXPECT_EQ(got.status, 1);
    // The lost attempt is stored in the state file, so the next run starts at 2.
    EXPECT_EQ(got.out, "attempts left: 3\nattempts left now: 2\n");
    EXPECT_TRUE(contains(got.err, "presenting the SLE4442's code failed: wrong code, 2 attempts left; code -135\n"))
        << got.err;
    // Error text often ends up in logs, so the code that was tried must not appear in it.
    EXPECT_FALSE(contains(got.err, "123456")) << "the code is shown: " << got.err;
    // Code -135 stands in both refusals, but the name err_value_short belongs to the one for a
    // missing code.
    EXPECT_FALSE(contains(got.err, "err_value_short")) << "a wrong code is not a short counter: " << got.err;

    // The code from standard input; the right code restores the attempts.
    program_options code;
    // The spaces and the final newline, as a typed line would have them, are accepted.
    code.input = "FF FF FF\n";
    got = tool({"--sim", "--state", state, "write", "sle4442", "35", "44", "--code", "-"}, code);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out,
              "attempts left: 2\ncode accepted\nattempts left now: 3\n1 byte written and verified at 0x0023\n");
    got = tool({"--sim", "--state", state, "read", "sle4442", "32", "4"});
    // Addresses 32 to 34 still hold the first write and 35 holds 44 from the last one. The two
    // refused writes of 01 to address 35 left no trace in the runs between.
    EXPECT_EQ(got.out, "0020  A1 B2 C3 44                                      |...D|\n");

    // Erasing takes a code too, on the chips that erase.
    const std::string sle4404 = path("sle4404.state");
    got = tool({"--sim", "-c", "sle4404", "--state", sle4404, "write", "sle4404", "12", "0000", "--code", "FFFF"});
    // Writes zeros first, so that the two bytes erased below are not already blank.
    EXPECT_EQ(got.status, 0) << got.err;
    got = tool({"--sim", "--state", sle4404, "erase", "sle4404", "12", "2"});
    // The state file remembers the card but not that its code was accepted, so erasing without
    // --code fails just as writing did.
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err, "the SLE4404 needs its security code first")) << got.err;
    got = tool({"--sim", "--state", sle4404, "erase", "sle4404", "12", "2", "--code", "FFFF"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "attempts left: 4\ncode accepted\nattempts left now: 4\n2 bytes erased at 0x000C\n");
    // A place within the chip that the library refuses for erasing.
    got = tool({"--sim", "--state", sle4404, "erase", "sle4404", "16", "4"});
    // The range lies inside the chip and passes the tool's own argument check. The refusal comes
    // later, from the library, and so the status is 1 and not 2.
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err,
                         "erasing 4 bytes at 0x0010 of the SLE4404 failed: the SLE4404 does not take this "
                         "place for this operation; code -144 (err_address"))
        << got.err;

    // No card: said as such.
    got = tool({"--sim", "read", "sle4442", "0", "4"});
    // Without --card or --state the virtual reader is empty. The arguments are valid, so this
    // counts as a failed operation and exits with 1.
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(got.err, "reading 4 bytes at 0x0000 of the SLE4442 failed: no card in the reader")) << got.err;
}

TEST_F(ToolFiles, SetBaudBringsTheReaderBackFromAnyRate) {
    // The rates lie on both sides of the usual 9600.
    for (const char* rate : {"38400", "1200", "28800", "4800"}) {
        // The state file also keeps the reader's rate, so each rate starts from a reader of its
        // own at 9600.
        const std::string state = path(std::string("rate-") + rate);
        program_result got = tool({"--sim", "--state", state, "set-baud", rate});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, std::string("the reader now talks at ") + rate + " bit/s\n");
        // Without --baud the tool talks at 9600, so this failure proves that the reader has really
        // moved to the new rate.
        EXPECT_EQ(tool({"--sim", "--state", state, "info"}).status, 1) << "the reader still answers at 9600";

        got = tool({"--sim", "--state", state, "baud"});
        EXPECT_EQ(got.status, 0) << got.err;
        // The search ends with the rate that answered, named once in its own trial line and once
        // in the result.
        EXPECT_TRUE(contains(
            got.out, std::string("trying ") + rate + " bit/s: answers\nthe reader answers at " + rate + " bit/s\n"))
            << got.out;
        // The trials that got no answer are listed as well, 9600 among them.
        EXPECT_TRUE(contains(got.out, "trying 9600 bit/s: no answer\n")) << got.out;

        got = tool({"--sim", "--state", state, "set-baud", "9600"});
        EXPECT_EQ(got.status, 0) << got.err;
        // The tool first tries 9600, the wrong rate here, then searches, and changes the rate once
        // it has found the reader. The whole output is compared, so these three lines are all it
        // prints.
        EXPECT_EQ(got.out, std::string("no answer at 9600 bit/s; looking for the reader's rate\n"
                                       "the reader answers at ") +
                               rate + " bit/s\nthe reader now talks at 9600 bit/s\n");
        // A plain command works again, which shows that the reader is back at 9600.
        EXPECT_EQ(tool({"--sim", "--state", state, "info"}).status, 0);
    }
    // --baud is the rate tried first.
    const std::string state = path("rate-first");
    // The next step depends on a reader at 57600, so the test stops if this fails.
    ASSERT_EQ(tool({"--sim", "--state", state, "set-baud", "57600"}).status, 0);
    program_result got = tool({"--sim", "--state", state, "--baud", "57600", "set-baud", "19200"});
    EXPECT_EQ(got.status, 0) << got.err;
    // There is no "no answer" line and no search, because the rate given with --baud was already
    // right.
    EXPECT_EQ(got.out, "the reader now talks at 19200 bit/s\n");
    got = tool({"--sim", "--state", state, "-b", "19200", "baud"});
    // Exactly one trial line: the search stops at the first rate that answers.
    EXPECT_EQ(got.out, "trying 19200 bit/s: answers\nthe reader answers at 19200 bit/s\n");
}

TEST(ToolOpenFailures, GiveTheSystemsReason) {
    program_result got = tool({"--device", "/dev/cardrw-no-such-device", "info"});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(
        contains(got.err, "cannot open /dev/cardrw-no-such-device: No such file or directory; code -136 (err_port"))
        << got.err;

    // Started by hand here, with no card options; the tests below need just a port that answers.
    sim_process sim;
    ASSERT_TRUE(sim.start());
    {
        // Another program holds the port.
        const int other = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        // An exclusive lock that does not wait. It belongs to this open of the port, so the tool,
        // which opens the port separately, finds it taken.
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        got = tool({"--device", sim.path(), "info"});
        // The tool must give up with a message instead of waiting for the lock or sharing the
        // line.
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(
            contains(got.err, "cannot open " + sim.path() + ": " + sim.path() + " is in use by another program"))
            << got.err;
        ::close(other);
        // Closing the descriptor released the lock. The same command now succeeds, so the lock
        // alone was the reason for the failure.
        EXPECT_EQ(tool({"--device", sim.path(), "info"}).status, 0);
    }
    // Only root may switch to another user, and root itself would get past the file mode that is
    // set next.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    // Leaves the port to its owner, so the other user's open fails on permissions.
    ASSERT_EQ(chmod(sim.path().c_str(), 0600), 0);
    program_options nobody;
    // 65534 is by custom the number of the user "nobody", who does not own the port.
    nobody.uid = 65534;
    nobody.unset = {"CARDRW_DEVICE"};
    // A build tree below a private directory keeps other users out of the tool itself.
    if (run_program(CARDRW_TOOL_EXE, {"--version"}, nobody).status != 0)
        GTEST_SKIP() << "uid 65534 cannot run " << CARDRW_TOOL_EXE;
    got = run_program(CARDRW_TOOL_EXE, {"--device", sim.path(), "info"}, nobody);
    // A denied open has its own code, -149, apart from the -136 of a missing device, and the
    // message adds a hint about the group.
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(contains(
        got.err, "cannot open " + sim.path() + ": permission denied (is the user in the dialout group?); code -149"))
        << got.err;
}

TEST(ToolVersionAndHelp, VersionHelpForEveryCommandAndTheManualPage) {
    program_result got = tool({"--version"});
    EXPECT_EQ(got.status, 0);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(got.out.rfind("cardrw ", 0), 0u) << got.out;
    EXPECT_TRUE(contains(got.out, "\nlibrary version: ")) << got.out;
    EXPECT_EQ(tool({"-V"}).out, got.out);
    // Skips the seven characters of "cardrw " and takes the rest of the first line, so "cardrw X"
    // gives X.
    const std::string project = got.out.substr(7, got.out.find('\n') - 7);
    got = run_program(CARDRW_SIM_EXE, {"--version"});
    EXPECT_EQ(got.status, 0);
    // Both programs must report the same project version, and the simulator prints nothing else.
    EXPECT_EQ(got.out, "cardrw-sim " + project + "\n");

    got = tool({"help", "read"});
    EXPECT_EQ(got.status, 0);
    // The place is called PLACE here because its form depends on the chip; the chip list checked
    // next gives the form for several of them, with the limits that a read is held to.
    EXPECT_EQ(got.out.rfind("usage: cardrw [OPTIONS] read CHIP PLACE LENGTH | CHIP all\n", 0), 0u) << got.out;
    // Every chip with its place forms.
    for (const char* form :
         {"\n  1608     ZONE:ADDRESS with zone 0..8 of 256 bytes (zone 8 128), or a plain ADDRESS 0..2175 across them, "
          "or all (2176 bytes)\n",
          "\n  45d041   PAGE:OFFSET with page 0..2047 of 264 bytes, or a plain ADDRESS 0..540671 across them, or all "
          "(540672 bytes)\n",
          "\n  ssf1101  PAGE:OFFSET with page 0..511 of 1024 bytes",
          "\n  102      ZONE:ADDRESS with zone 0..2 of 22, 70, 86",
          "\n  1604     ZONE:ADDRESS with zone 0..4 of 27, 1200, 261, 261, 258 bytes, or a plain ADDRESS 0..2006 "
          "across them, or all (2007 bytes)\n",
          "\n  93c46a   WORD-ADDRESS 0..63, or all (64 words)\n", "\n  sle4442  ADDRESS 0..255, or all (256 bytes)\n"})
        EXPECT_TRUE(contains(got.out, form)) << form << " missing from:\n" << got.out;
    EXPECT_TRUE(contains(got.out, "-o, --output FILE")) << got.out;
    // Both ways of asking for a command's help must print the same text.
    EXPECT_EQ(tool({"read", "--help"}).out, got.out);

    got = tool({"--help"});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(contains(got.out, "--fault SPEC")) << got.out;
    EXPECT_TRUE(contains(got.out, "kinds: silent late start bcc status cut garbage length drop-write alter-read"));
    // Every command listed has its own help.
    size_t listed = 0;
    // Starts at the word "commands" and steps through the lines indented by two spaces. If that
    // word were missing, the loop would not run at all.
    for (size_t at = got.out.find("\n  ", got.out.find("commands")); at != std::string::npos;
         at = got.out.find("\n  ", at + 1)) {
        // The name begins three characters on, after the newline and the two spaces, and ends at
        // the next space. On a line indented further, that space comes at once and the name is
        // empty.
        const std::string name = got.out.substr(at + 3, got.out.find(' ', at + 3) - at - 3);
        if (name.empty()) continue;  // the summary of a long synopsis, on a line of its own
        const program_result help = tool({"help", name});
        EXPECT_EQ(help.status, 0) << name;
        // The usage line must begin with the listed name, so a command cannot show another one's
        // help.
        EXPECT_EQ(help.out.rfind("usage: cardrw [OPTIONS] " + name, 0), 0u) << help.out;
        ++listed;
    }
    // Guards against a listing that the loop could not read, which would otherwise pass with
    // nothing checked.
    EXPECT_GE(listed, 12u);
    EXPECT_EQ(tool({"help", "nosuch"}).status, 2);

    got = tool({});
    EXPECT_EQ(got.status, 2);
    // The complaint goes to the error output, even when the tool is run with no arguments at all.
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(contains(got.err, "no command given")) << got.err;

#ifdef CARDRW_MAN_DIR
    for (const char* page : {"cardrw.1", "cardrw-sim.1"}) {
        const std::string file = std::string(CARDRW_MAN_DIR) + "/" + page;
        // The page must be there even on a machine without man, where the rest of the check is
        // left out.
        ASSERT_EQ(access(file.c_str(), R_OK), 0) << file;
        for (const char* man : {"/usr/bin/man", "/bin/man"}) {
            // Uses the first man program that can be run; the break below keeps the page from
            // being checked twice.
            if (access(man, X_OK) != 0) continue;
            program_options plain;
            // cat as the pager keeps man from waiting for a key, the fixed width makes line breaks
            // predictable, and the C locale gives the English headings checked below.
            plain.env = {{"MANPAGER", "cat"}, {"MANWIDTH", "100"}, {"LC_ALL", "C"}};
            got = run_program(man, {"-l", file}, plain);
            EXPECT_EQ(got.status, 0) << got.err;
            // Both pages go through this one check, so an option from either of them is enough.
            EXPECT_TRUE(contains(got.out, "--device PATH") || contains(got.out, "--reader-version TEXT")) << got.out;
            EXPECT_TRUE(contains(got.out, "SYNOPSIS")) << got.out;
            break;
        }
    }
#endif
}

TEST_F(ToolFiles, LongTransfersShowProgressOnATerminalOnly) {
    program_options terminal;
    // Gives the tool a terminal as its error output, where it may show progress.
    terminal.errors_on_terminal = true;
    program_result got = tool({"--sim", "-c", "24c64", "read", "24c64", "0", "8192", "-o", path("a.bin")}, terminal);
    EXPECT_EQ(got.status, 0) << got.err;
    // The last progress line must reach the full size.
    EXPECT_TRUE(contains(got.err, "reading: 8192 of 8192 bytes")) << got.err;
    // A count from the middle of the transfer shows that progress is reported while the data comes
    // in, not just at the end.
    EXPECT_TRUE(contains(got.err, "reading: 1152 of 8192 bytes")) << got.err;
    got = tool({"--sim", "-c", "24c64", "read", "24c64", "0", "8192", "-o", path("a.bin")});
    // The same command without a terminal prints nothing there, so scripts and logs stay free of
    // progress lines.
    EXPECT_EQ(got.err, "");
}

#endif

}  // namespace
}  // namespace cardrw::test
