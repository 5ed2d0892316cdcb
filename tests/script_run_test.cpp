// Running scripts against the virtual reader: exp_dis block by block, the
// command table's patterns and count rule, and the files a run leaves.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "script/script.h"
#include "script/table.h"
#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"

namespace cardrw::test {
namespace {

// Multiplying by 29, an odd number, gives 256 different values before the sequence repeats, so a
// read that starts a few bytes off cannot match. With seed 5 it begins 5, 34, 63.
bytes pattern(size_t n, uint8_t seed = 5) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 29 + seed);
    return b;
}

// Each test gets an open reader, a directory for its files and a log of the frames sent. A test
// inserts a card, calls run(), then compares three things: the result, the card's memory and the
// files left behind. Scripts name their files without a directory, so these tests rely on dir's
// files being reachable by bare name.
class Script : public reader_test {
protected:
    Script() { handle = open(); }
    // A card of a chip whose saved state is its memory, holding a pattern.
    void insert_pattern(const std::string& chip) { insert(chip, pattern(sim::make_card(chip)->save().size())); }
    // Puts a card of the named chip holding contents (a pattern when empty).
    void insert(const std::string& chip, bytes contents = {}) {
        // The card is built and loaded before it goes into the reader. A failed ASSERT here
        // returns from this helper only, not from the calling test. The frame log is cleared last,
        // so what a test counts afterwards starts with its first script.
        auto card = sim::make_card(chip);
        ASSERT_TRUE(card) << chip;
        if (!contents.empty()) {
            ASSERT_TRUE(card->load(contents)) << chip;
        }
        reader.insert(std::move(card));
        clear_frames();
    }
    // Takes the memory from the simulated card itself instead of reading it through the library,
    // so a faulty read command cannot hide a faulty write.
    bytes card() const { return reader.card()->save(); }
    // Runs text as a script file; failed receives the failing block.
    int16_t run(const std::string& text) {
        dir.write("script.txt", text);
        // No test expects -7, so a later check for 0 also proves that exp_dis stored a value, even
        // when no block failed.
        failed = -7;
        return exp_dis(handle, "script.txt", &failed);
    }
    // The read frames' (address, count) pairs.
    std::vector<std::pair<int, int>> reads() const {
        // A read frame is recognised by its length of 12 and 0x61 in its second byte. Address and
        // count follow high byte first: 0x00 0xFA in bytes 7 and 8 is address 250. The length is
        // tested first, which keeps the indexing inside the frame.
        std::vector<std::pair<int, int>> r;
        for (const bytes& f : frames())
            if (f.size() == 12 && f[1] == 0x61) r.push_back({f[7] << 8 | f[8], f[9] << 8 | f[10]});
        return r;
    }
    size_t writes() const {
        // Counts frames with 0x62 in the second byte, whatever their length. The count runs from
        // the last clear_frames() or insert, so it adds up over several run() calls.
        size_t n = 0;
        for (const bytes& f : frames()) n += f.size() > 1 && f[1] == 0x62;
        return n;
    }
    std::vector<std::string> names() const { return dir.names(); }

    scratch_dir dir;
    int16_t failed = -7;
};

TEST_F(Script, WorkedExampleWritesElevenBytesAndDumpsTheCard) {
    // The card starts as 0xFF so that the four zero bytes the script writes stand out from
    // untouched memory.
    insert("24c02", bytes(256, 0xFF));
    dir.write("key.bin", bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    // The data section adds up to 2 + 1 + 1 + 4 + 3 = 11 bytes: "AB", 0x43, 'D', four zeros, and
    // three bytes of key.bin from offset 2 (A2 A3 A4). A count of 0 takes them all, and 0x10 puts
    // them at byte 16. The second block then dumps all 256 bytes.
    ASSERT_EQ(run("swr_24c02(dev, 0x10, 0) { \"AB\", 0x43, 'D', (0x00)*4, <key.bin>[2][3] }\n"
                  "srd_24c02(dev, 0, 0, \"dump.bin/wb\") { }\n"),
              0);
    EXPECT_EQ(failed, 0);
    bytes expected(256, 0xFF);
    const bytes eleven = hex("41 42 43 44 00 00 00 00 A2 A3 A4");
    std::copy(eleven.begin(), eleven.end(), expected.begin() + 16);
    EXPECT_EQ(to_hex(card()), to_hex(expected));
    EXPECT_EQ(to_hex(dir.read("dump.bin")), to_hex(expected));
    // The exact list of names also shows that a successful run removes its scratch files.
    EXPECT_EQ(names(), (std::vector<std::string>{"dump.bin", "key.bin", "script.txt"}));
}

TEST_F(Script, CountRuleDecidesHowMuchIsRead) {
    insert_pattern("24c02");
    const bytes c = card();
    struct row {
        const char* script;
        int16_t result;
        std::vector<std::pair<int, int>> reads;  // asked of the card
    };
    const row rows[] = {
        {"srd_24c02(d, 250, 0, \"o\") { }", 0, {{250, 6}}},
        {"srd_24c02(d, 250, -1, \"o\") { (0)*10 }", 0, {{250, 6}}},
        {"srd_24c02(d, 250, 0, \"o\") { (0)*10 }", -143, {}},  // asks for 10: refused
        {"srd_24c02(d, 250, 20, \"o\") { }", -143, {}},
        {"srd_24c02(d, 0, 0, \"o\") { }", 0, {{0, 144}, {144, 112}}},
        {"srd_24c02(d, 0, 3000, \"o\") { }", 254, {}},                  // beyond the transfer buffer
        {"srd_24c02(d, 0, -3, \"o\") { }", 0, {{0, 144}, {144, 112}}},  // '-': -1
        // the export takes the low 16 bits of 0xFFFF000A: 10
        {"srd_24c02(d, 0, 4294901770, \"o\") { }", 0, {{0, 10}}},
    };
    for (const row& r : rows) {
        clear_frames();
        std::remove("o");  // each row's file is its own: a failed one removes it
        EXPECT_EQ(run(r.script), r.result) << r.script;
        EXPECT_EQ(reads(), r.reads) << r.script;
        if (r.result == 0) {
            const auto [address, count] = r.reads.front();
            size_t total = 0;
            for (const auto& p : r.reads) total += size_t(p.second);
            EXPECT_EQ(to_hex(dir.read("o")), to_hex(bytes(c.begin() + address, c.begin() + address + long(total))))
                << r.script;
            (void)count;
        } else {
            EXPECT_FALSE(dir.exists("o")) << r.script;
        }
    }
}

TEST_F(Script, WritesNeedTheirBytesInTheDataSection) {
    insert("24c02", bytes(256, 0));
    // Asking for five bytes with only three given fails before the first frame, so the card does
    // not end up partly written.
    EXPECT_EQ(run("swr_24c02(d, 4, 5) { 1 2 3 }"), 254);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(run("swr_24c02(d, 4, 0) { 1 2 3 }"), 0);
    EXPECT_EQ(run("swr_24c02(d, 10, 2) { 7 8 9 }"), 0);  // extra bytes are ignored
    bytes expected(256, 0);
    expected[4] = 1, expected[5] = 2, expected[6] = 3, expected[10] = 7, expected[11] = 8;
    EXPECT_EQ(to_hex(card()), to_hex(expected));
    EXPECT_EQ(run("swr_24c02(d, 0, 0) { }"), 254);  // no data: the rest of the card, with nothing to write
    // The total is still 2, one frame for each of the two successful runs above; the log was not
    // cleared in between.
    EXPECT_EQ(writes(), 2u);
}

TEST_F(Script, Large24c64TransfersGoInPiecesOf2100) {
    insert_pattern("24c64");
    const bytes c = card();
    // 4200 is exactly two pieces of 2100, so both the cut between export calls and the cut into
    // frames can be seen.
    ASSERT_EQ(run("srd_24c64(d, 100, 4200, \"o\") { }"), 0);
    EXPECT_EQ(to_hex(dir.read("o")), to_hex(bytes(c.begin() + 100, c.begin() + 4300)));
    // Each export call cuts its 2100 bytes into 144-byte frames; the second
    // call starts a new run of frames at 100 + 2100.
    const auto r = reads();
    // One uncut run of 4200 bytes would also need 30 frames (29 full ones and a rest), so the
    // number alone does not show the pieces. The next two checks do.
    ASSERT_EQ(r.size(), 30u);
    // 2100 = 14 * 144 + 84, so the fifteenth frame of the first piece is a short one of 84 bytes,
    // at 100 + 2016 = 2116.
    EXPECT_EQ(r[14], (std::pair<int, int>{100 + 14 * 144, 84}));
    EXPECT_EQ(r[15], (std::pair<int, int>{2200, 144}));
    clear_frames();
    ASSERT_EQ(run("srd_24c64(d, 0, 2100, \"o\") { }"), 0);
    // Exactly 2100 bytes still fit in one piece: 14 full frames and one of 84, with no empty
    // second call.
    EXPECT_EQ(reads().size(), 15u);
    EXPECT_EQ(dir.read("o").size(), 2100u);

    const bytes data = pattern(2500, 77);
    dir.write("big.bin", data);
    clear_frames();
    ASSERT_EQ(run("swr_24c64(d, 1000, 0) { <big.bin> }"), 0);
    // 2500 bytes make a piece of 2100 in 15 frames and one of 400 in three: 144 + 144 + 112.
    EXPECT_EQ(writes(), 15u + 3u);
    bytes expected = c;
    std::copy(data.begin(), data.end(), expected.begin() + 1000);
    EXPECT_EQ(to_hex(card()), to_hex(expected));
    // A piece the card refuses ends the run; earlier pieces stay written.
    dir.write("big.bin", pattern(2500, 1));
    // The 24C64 holds 8192 bytes. The first piece would cover 7000 to 9099 and so already passes
    // the end, which makes -143 the result of the first call.
    EXPECT_EQ(run("swr_24c64(d, 7000, 2500) { <big.bin> }"), -143);
    EXPECT_EQ(failed, 0);
}

TEST_F(Script, WordsOfThe93c46a) {
    insert("93c46a", bytes(128, 0));
    // Addresses and counts of this card are in 16-bit words, so address 2 is byte 4. Five data
    // bytes give 5 / 2 = 2 words, and the odd fifth byte is dropped.
    ASSERT_EQ(run("swr_93c46a(d, 2, 0) { 1 2 3 4 5 }"), 0);  // 5 bytes: two words
    bytes expected(128, 0);
    expected[4] = 1, expected[5] = 2, expected[6] = 3, expected[7] = 4;
    EXPECT_EQ(to_hex(card()), to_hex(expected));
    ASSERT_EQ(run("srd_93c46a(d, 2, 2, \"o\") { }"), 0);
    EXPECT_EQ(to_hex(dir.read("o")), "01 02 03 04");
    // 128 bytes are 64 words, so four words, or 8 bytes, remain from word 60.
    ASSERT_EQ(run("srd_93c46a(d, 60, 0, \"o\") { }"), 0);  // no data: to the end, 4 words
    EXPECT_EQ(dir.read("o").size(), 8u);
    // An explicit count is not rounded down to fit: three words need six bytes and only five are
    // there.
    EXPECT_EQ(run("swr_93c46a(d, 0, 3) { 1 2 3 4 5 }"), 254);
}

TEST_F(Script, FetchesWriteTheirFixedSizes) {
    insert("sle4442");
    ASSERT_EQ(run("rsct_4442(d, \"c.bin\") { }"), 0);
    int16_t counter = 0;
    ASSERT_EQ(rsct_4442(handle, &counter), 0);
    EXPECT_EQ(to_hex(dir.read("c.bin")), to_hex({uint8_t(counter & 0xFF), uint8_t(uint16_t(counter) >> 8)}));
    ASSERT_EQ(run("prd_4442(d, 4, \"p.bin\") { }"), 0);
    EXPECT_EQ(dir.read("p.bin").size(), 4u);
    std::remove("p.bin");
    EXPECT_EQ(run("prd_4442(d, 5, \"p.bin\") { }"), -143);
    EXPECT_FALSE(dir.exists("p.bin"));
    insert("sle4428");
    ASSERT_EQ(run("rdwpb_4428(d, 0, 4, \"w.bin\") { }"), 0);
    EXPECT_EQ(dir.read("w.bin").size(), 8u);
}

TEST_F(Script, NamesMatchByTheirBeginning) {
    insert("sle4442");
    // Matching ignores case and whatever follows a known name, so "xyz" changes nothing. The three
    // blocks also show that no separator is needed between them.
    ASSERT_EQ(run("SRD_4442(d, 0, 16, \"a\") {} srd_4442(d, 0, 16, \"b\") {} srd_4442xyz(d, 0, 16, \"c\") {}"), 0);
    EXPECT_EQ(dir.read("a"), dir.read("b"));
    EXPECT_EQ(dir.read("a"), dir.read("c"));
    EXPECT_EQ(dir.read("a").size(), 16u);
    ASSERT_EQ(run("get_status0(d, \"s\") { }"), 0);  // selects get_status
    EXPECT_EQ(dir.read("s").size(), 2u);
    clear_frames();
    // No table entry begins this name. The run reports 254 for block 0 without sending a frame.
    EXPECT_EQ(run("foo_4442(d) { }"), 254);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(frames().empty());
}

TEST_F(Script, FailingBlockStopsTheRunAndIsReported) {
    insert("24c02", bytes(256, 0));
    // Blocks count from 0, so the refused third one is reported as 2. A start address beyond the
    // card gives -144, while a valid start with too long a count gives -143 in the tests above.
    // The ';' after the second block is accepted.
    EXPECT_EQ(run("swr_24c02(d, 0, 1) { 1 }\n"
                  "swr_24c02(d, 1, 1) { 2 };\n"
                  "swr_24c02(d, 300, 1) { 3 }\n"
                  "swr_24c02(d, 3, 1) { 4 }\n"),
              -144);
    EXPECT_EQ(failed, 2);
    const bytes c = card();
    // The blocks before the failure keep their effect, nothing is rolled back, and byte 3 shows
    // that the fourth block never ran.
    EXPECT_EQ(to_hex(bytes(c.begin(), c.begin() + 4)), "01 02 00 00");
    EXPECT_EQ(names(), (std::vector<std::string>{"script.txt"}));
}

// A failed read removes an out_file that it created, never one that was
// there before (a mode that empties the file has emptied it).
TEST_F(Script, FailedReadRemovesOnlyAnOutFileItCreated) {
    insert_pattern("24c02");
    dir.write("log.bin", bytes{1, 2, 3});
    EXPECT_EQ(run("srd_24c02(d, 0, 300, \"log.bin/ab\") { }"), -143);
    EXPECT_EQ(dir.read("log.bin"), (bytes{1, 2, 3}));
    ASSERT_EQ(run("srd_24c02(d, 0, 2, \"log.bin/ab\") { }"), 0);
    EXPECT_EQ(dir.read("log.bin").size(), 5u);
    EXPECT_EQ(run("srd_24c02(d, 0, 300, \"log.bin\") { }"), -143);
    EXPECT_TRUE(dir.exists("log.bin"));
    EXPECT_EQ(dir.read("log.bin").size(), 0u);
    EXPECT_EQ(run("srd_24c02(d, 0, 300, \"new.bin\") { }"), -143);
    EXPECT_FALSE(dir.exists("new.bin"));
}

// A mode that cannot write is refused before anything is opened or sent:
// the file stays as it was.
TEST_F(Script, AnOutFileModeThatCannotWriteIsRefusedFirst) {
    insert_pattern("24c02");
    for (const char* mode : {"r", "rb", "q", "w++", "wbb", "ax", ""}) {
        dir.write("e.bin", bytes{7, 7});
        clear_frames();
        const std::string script = std::string("srd_24c02(d, 0, 4, \"e.bin/") + mode + "\") { }";
        EXPECT_EQ(run(script), 254) << script;
        EXPECT_EQ(dir.read("e.bin"), (bytes{7, 7})) << script;
        EXPECT_TRUE(frames().empty()) << script << ": a frame went out";
    }
    for (const char* mode : {"r+", "r+b", "w", "wb", "a", "ab+", "w+"}) {
        dir.write("e.bin", bytes{7, 7});
        const std::string script = std::string("srd_24c02(d, 0, 4, \"e.bin/") + mode + "\") { }";
        EXPECT_EQ(run(script), 0) << script;
        EXPECT_GE(dir.read("e.bin").size(), 4u) << script;
    }
}

// A script saved by a Windows editor: CR LF line ends and a UTF-8
// byte-order mark run as the same script without them.
TEST_F(Script, ScriptsWithCrLfLineEndsAndAByteOrderMarkRunAsWritten) {
    insert("24c02", bytes(256, 0));
    ASSERT_EQ(run("\xEF\xBB\xBFswr_24c02(dev, 0, 0) {\r\n  (0x55)*16\r\n  (0x66)*4\r\n  (0x77)*3\r\n}\r\n"
                  "srd_24c02(dev, 0, 23, \"o.bin\") {}\r\n"),
              0);
    bytes expected = bytes(16, 0x55) + bytes(4, 0x66) + bytes(3, 0x77);
    EXPECT_EQ(to_hex(dir.read("o.bin")), to_hex(expected));
    EXPECT_EQ(card()[23], 0x00) << "more bytes were written than the counts say";
    // A mark anywhere else is text, as any other.
    EXPECT_EQ(run("chk_24c02(dev) {}\xEF\xBB\xBF"
                  "chk_24c02(dev) {}"),
              254);
    EXPECT_EQ(failed, 1);
}

// The runner's own failures say what failed and on which line of the script.
TEST_F(Script, TheRunnersOwnFailuresNameWhatAndWhere) {
    insert("24c02", bytes(256, 0));
    struct row {
        std::string script;
        int32_t block, line;
        std::string why;
    };
    const row rows[] = {
        {"chk_24c02(dev) {}\nswr_24c02(dev, 0, 0) {\n  1 2\n  (3)*4q\n}\n", 1, 4,
         "the repeat count '4q' is not a number"},
        {"chk_24c02(dev) {}\n\n  swr_24c02(dev, 0x1G, 0) { 1 }", 1, 3, "an argument with a bad hexadecimal digit"},
        {"chk_24c02(dev) {}\nchk_24c02(dev) {\n", -1, 2, "the script ends inside a block (a '{' without its '}')"},
        {"chk_24c02(dev) {}\nfoo_24c02(dev) {}", 1, 2, "no command is called foo_24c02"},
        {"\n\nswr_24c02(dev, 0, 9) { 1 2 }", 0, 3, "the data section holds fewer than the 9 bytes the call takes"},
        {"srd_24c02(dev, 0, 4, \"e.bin/r\") {}", 0, 1, "the output file mode 'r' is not one that writes"},
        {"swr_24c02(dev, 0, 0) { <none.bin> }", 0, 1, "an inclusion: cannot open none.bin: No such file or directory"},
    };
    for (const row& r : rows) {
        dir.write("script.txt", r.script);
        int16_t block = 0;
        script::run_report report;
        EXPECT_EQ(script::run_script(handle, "script.txt", block, report), 254) << r.script;
        EXPECT_EQ(report.block, r.block) << r.script;
        EXPECT_EQ(report.line, r.line) << r.script;
        EXPECT_EQ(report.why, r.why) << r.script;
    }
    // A block whose call fails is no failure of the runner: no reason, the
    // call's line and name.
    dir.write("script.txt", std::string("chk_24c02(dev) {}\n\nswr_24c02(dev, 300, 1) { 1 }"));
    int16_t block = 0;
    script::run_report report;
    EXPECT_EQ(script::run_script(handle, "script.txt", block, report), -144);
    EXPECT_EQ(block, 1);
    EXPECT_EQ(report.line, 3);
    EXPECT_EQ(report.name, "swr_24c02");
    EXPECT_EQ(report.why, "");
}

// The script must be a regular file of at most 1 MiB: anything else fails
// at once, before any block.
TEST_F(Script, OnlyARegularScriptOfBoundedSizeIsRead) {
    insert("24c02", bytes(256, 0));
    std::string big = "chk_24c02(dev) {}";
    big.resize(size_t(script::max_script) + 1, ' ');
    dir.write("big.txt", big);
    int16_t block = 0;
    EXPECT_EQ(exp_dis(handle, "big.txt", &block), 254);
    big.resize(size_t(script::max_script));
    dir.write("big.txt", big);
    EXPECT_EQ(exp_dis(handle, "big.txt", &block), 0) << "a script of exactly 1 MiB runs";
    std::filesystem::create_directory("a_dir");
    EXPECT_EQ(exp_dis(handle, "a_dir", &block), 254);
}

#ifndef _WIN32
// A FIFO or a device as the script, an inclusion or the output file would
// block the run or never end: each fails at once with 254, the output file
// before any frame goes out.
TEST_F(Script, FifosAndDevicesFailAtOnce) {
    insert_pattern("24c02");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    struct row {
        const char* what;
        std::string path;
        std::string script;  // run from script.txt when path is empty
    };
    const row rows[] = {
        {"a FIFO as the script", "fifo", ""},
        {"/dev/zero as the script", "/dev/zero", ""},
        {"a FIFO included", "", "swr_24c02(dev, 0, 0) { <fifo> }"},
        {"/dev/zero included", "", "swr_24c02(dev, 0, 0) { </dev/zero> }"},
        {"a FIFO as the output file", "", "srd_24c02(dev, 0, 4, \"fifo\") {}"},
        {"/dev/null as the output file", "", "srd_24c02(dev, 0, 4, \"/dev/null/ab\") {}"},
    };
    for (const row& r : rows) {
        clear_frames();
        const auto start = std::chrono::steady_clock::now();
        int16_t block = 0;
        const int16_t result = r.path.empty() ? run(r.script) : exp_dis(handle, r.path.c_str(), &block);
        EXPECT_EQ(result, 254) << r.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << r.what;
        EXPECT_EQ(writes(), 0u) << r.what;
        EXPECT_TRUE(reads().empty()) << r.what << ": the card was read";
    }
}
#endif

TEST_F(Script, RunnerFailuresLeaveTheDocumentedFiles) {
    insert_pattern("24c02");
    struct row {
        const char* script;
        int16_t result;
        int16_t failed;
        std::vector<std::string> left;  // besides script.txt
    };
    // Scripts without any block succeed and still set failed to 0. A row lists data.tmp only where
    // the failure comes after the data section has been written out.
    const row rows[] = {
        {"no block at all", 0, 0, {}},
        {"", 0, 0, {}},
        {"swr_24c02(d, 0, 0) { 1 } srd_24c02(d, 0, 1, \"o\") {", 254, 0, {}},  // unbalanced: nothing runs
        {"swr_24c02(d, 0, 0) { (1) 2 }", 254, 0, {}},                          // data section fails
        {"swr_24c02(d, 0x1G, 0) { 1 }", 254, 0, {"data.tmp"}},                 // the call fails
        {"} swr_24c02(d, 0, 0) { 1 }", 254, 0, {}},                            // a stray '}' cuts the next block short
        {"srd_24c02(d, 0, 1) { }", 254, 0, {}},                                // one-character last number: no out_file
        {"srd_24c02(d, 0, 16, \"o/q\") { }", 254, 0, {}},                      // a mode the runner does not pass on
        {"srd_24c02(d, 0, 16, \"o/wt\") { }", 254, 0, {}},                     // text mode would change the bytes
        {"srd_24c02(d, 0, 16, \"o/wbb\") { }", 254, 0, {}},
    };
    for (const row& r : rows) {
        clear_frames();
        EXPECT_EQ(run(r.script), r.result) << r.script;
        EXPECT_EQ(failed, r.failed) << r.script;
        std::vector<std::string> left = r.left;
        left.push_back("script.txt");
        // The expected names are compared in order, so script.txt has to be sorted in among the
        // row's own files.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(names(), left) << r.script;
        // Every script here that contains a block fails, and it must do so before anything is
        // written to the card.
        if (r.result != 0) {
            EXPECT_EQ(writes(), 0u) << r.script;
        }
        // Clears what the 0x1G row leaves, so that it cannot appear among a later row's files.
        // Removing a file that is not there is no error.
        std::filesystem::remove("data.tmp");
    }
    failed = -7;
    // A script that cannot be opened also reports block 0, although no block was reached.
    EXPECT_EQ(exp_dis(handle, "missing.txt", &failed), 254);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(exp_dis(handle, nullptr, &failed), 254);
}

// Commands whose exports the library does not have fail with 254 and send nothing.
TEST_F(Script, CommandsWithoutTheirExportFailWith254) {
    insert_pattern("24c02");
    size_t absent = 0;
    for (const script::command& cmd : script::command_table()) {
        if (cmd.present) continue;
        ++absent;
        clear_frames();
        // The text supplies numbers, an output name and data bytes together, so one script form
        // serves commands of different kinds.
        const std::string text = std::string(cmd.name) + "(d, 0, 1, 2, \"o\") { 1 2 3 }";
        EXPECT_EQ(run(text), 254) << cmd.name;
        EXPECT_TRUE(frames().empty()) << cmd.name;
        EXPECT_FALSE(dir.exists("o")) << cmd.name;
    }
    // The number is only noted in the test report. The test also passes when the table has no
    // absent command.
    RecordProperty("absent_exports", int(absent));
}

TEST_F(Script, MicroprocessorCardAnswersGoToTheirFiles) {
    insert("cpu");
    // READ BINARY of 0x60 bytes of file 1: the card answers in pieces, the
    // export gathers them.
    ASSERT_EQ(run("cpu_reset(dev, \"atr.bin\") { }\n"
                  "cpu_protocol(dev, 0, \"r.bin\") { 0x00 0x00 0x05 0x00 0xB0 0x81 0x00 0x60 0x54 }\n"),
              0);
    EXPECT_EQ(to_hex(dir.read("atr.bin")), to_hex(sim::cpu_card::default_atr()));
    const bytes r = dir.read("r.bin");
    ASSERT_EQ(r.size(), 3u + 0x62 + 1);
    EXPECT_EQ(r[2], 0x62);
    for (size_t i = 0; i < 0x60; ++i) EXPECT_EQ(r[3 + i], uint8_t(i)) << i;
    EXPECT_EQ(to_hex(bytes(r.begin() + 3 + 0x60, r.end() - 1)), "90 00");
    uint8_t lrc = 0;
    for (uint8_t b : r) lrc ^= b;
    EXPECT_EQ(lrc, 0) << "the last byte is the block's LRC";
    // Before a reset the card refuses blocks: the file goes.
    reader.remove();
    insert("cpu");
    std::remove("r.bin");
    EXPECT_EQ(run("cpu_protocol(dev, 0, \"r.bin\") { 0x00 0x00 0x05 0x00 0xB0 0x81 0x00 0x60 0x54 }"), -0x8B);
    EXPECT_FALSE(dir.exists("r.bin"));
}

TEST_F(Script, ZoneCommandsTakeTheirAreaFromTheZone) {
    insert("102");
    ASSERT_EQ(run("srd_102(dev, 1, 10, 0, \"z.bin\") { }"), 0);
    EXPECT_EQ(dir.read("z.bin").size(), 60u);  // zone 1 holds 70 bytes
    // A zone outside the table has no area: the count rule asks for nothing, which the export refuses.
    std::remove("z.bin");
    EXPECT_LT(run("srd_102(dev, 3, 0, 0, \"z.bin\") { }"), 0);
    EXPECT_FALSE(dir.exists("z.bin"));
    insert("1604b");
    ASSERT_EQ(run("srd_1604b(dev, 0, 0, 0, \"b.bin\") { }"), 0);
    EXPECT_EQ(dir.read("b.bin").size(), 2042u);
    insert("1604");
    EXPECT_EQ(run("chk_1604c(dev) { }"), 0);  // selects chk_1604
    ASSERT_EQ(run("rsct_1604(dev, 1, \"c.bin\") { }"), 0);
    EXPECT_EQ(dir.read("c.bin").size(), 2u);
}

#ifndef _WIN32
// A link planted at a scratch file's name must not let a run write through it.
TEST_F(Script, ScratchFileLinksAreNotFollowed) {
    insert_pattern("24c02");
    for (const char* name : {"ins.ins", "data.tmp", "data.tmq"}) {
        dir.write("victim.txt", std::string("keep me"));
        std::filesystem::create_symlink("victim.txt", name);
        EXPECT_EQ(run("swr_24c02(d, 0, 0) { (1 2)*3 }"), 0) << name;
        EXPECT_EQ(to_hex(dir.read("victim.txt")), to_hex(bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << name;
        const bytes c = card();
        EXPECT_EQ(to_hex(bytes(c.begin(), c.begin() + 6)), "01 02 01 02 01 02") << name;
        EXPECT_FALSE(dir.exists(name)) << name;
    }
    // Nor a second name of another file (a hard link).
    for (const char* name : {"ins.ins", "data.tmp", "data.tmq"}) {
        dir.write("victim.txt", std::string("keep me"));
        std::filesystem::create_hard_link("victim.txt", name);
        EXPECT_EQ(run("swr_24c02(d, 0, 0) { (3)*2 }"), 0) << name;
        EXPECT_EQ(dir.read("victim.txt").size(), 7u) << name;
        EXPECT_FALSE(dir.exists(name)) << name;
    }
}
#endif

// ---- Dispatcher rules for the microprocessor card, over stand-in exports ----

bytes reset_answer;
// Passes on no length, just the bytes, so the dispatcher has to find the end of the answer itself.
// The caller's buffer must have room for the longest one used here, 60 bytes.
int16_t CARDRW_CALL stand_in_reset(int32_t, uint8_t* atr) {
    std::copy(reset_answer.begin(), reset_answer.end(), atr);
    return 0;
}
bytes exchange_answer;
bytes exchange_sent;
// Keeps what was sent for the test to compare, and copies the whole prepared answer, including
// bytes after the block's end that the dispatcher must cut off.
int16_t CARDRW_CALL stand_in_exchange(int32_t, int16_t n, const uint8_t* block, uint8_t* response) {
    exchange_sent.assign(block, block + n);
    std::copy(exchange_answer.begin(), exchange_answer.end(), response);
    return 0;
}

// A table entry over a stand-in export.
script::command stand_in(const char* name, script::shape kind, script::pattern how, script::export_fn f,
                         script::roles args = script::roles::address, int32_t capacity = 0) {
    // The values are positional and must follow the member order of script::command. The one name
    // serves as both command name and export name.
    return {name, name, kind, how, args, capacity, nullptr, 0, 1, f, true};
}

// The flash page calls a stand-in received: (page, offset, count).
std::vector<std::tuple<int, int, int>> page_calls;
int16_t page_result = 0;
int16_t CARDRW_CALL stand_in_page_write(int32_t, int16_t page, int16_t offset, int32_t count, const uint8_t*) {
    page_calls.emplace_back(page, offset, count);
    return page_result;
}
int16_t CARDRW_CALL stand_in_page_read(int32_t, int16_t page, int16_t offset, int32_t count, uint8_t* buffer) {
    page_calls.emplace_back(page, offset, count);
    // The first byte of each piece equals its page number, which shows where a piece landed in the
    // output file.
    for (int32_t i = 0; i < count; ++i) buffer[i] = uint8_t(page + i);
    return page_result;
}

class CardRules : public ::testing::Test {
protected:
    // Hands one command straight to the dispatcher, without parsing a script. Empty data is passed
    // as length -1, meaning no data section. The output is always "o" in mode "wb", whatever the
    // caller put in those two fields.
    int16_t dispatch(const script::command& cmd, const std::string& data, script::script_call call = {}) {
        scratch_dir::write("data.tmp", data);
        std::FILE* f = std::fopen("data.tmp", "rb");
        std::strcpy(call.out_file, "o");
        std::strcpy(call.out_mode, "wb");
        const int16_t r = script::dispatch_command(cmd, 1, call, data.empty() ? -1 : int32_t(data.size()), f);
        std::fclose(f);
        return r;
    }
    scratch_dir dir;
};

TEST_F(CardRules, ResetAnswerEndsAtThreeFillBytes) {
    const script::command cmd = stand_in("cpu_reset", script::shape::fetch_bytes, script::pattern::reset,
                                         script::fn::fetch_bytes(stand_in_reset));
    // Two EE bytes inside an answer are kept; three in a row end it, and the 01 behind them is not
    // written. For the four-byte answer to end in the right place, the buffer must already hold EE
    // beyond the bytes the export copies.
    const std::pair<bytes, bytes> rows[] = {
        {hex("3B 02 14 50"), hex("3B 02 14 50")},
        {hex("3B EE EE 50 EE EE EE 01"), hex("3B EE EE 50")},
        {bytes(60, 0x3B), bytes(60, 0x3B)},  // longer than 48 bytes: written whole
    };
    for (const auto& [answer, written] : rows) {
        reset_answer = answer;
        ASSERT_EQ(dispatch(cmd, ""), 0);
        EXPECT_EQ(to_hex(dir.read("o")), to_hex(written));
    }
}

TEST_F(CardRules, ExchangeWritesTheAnswerBlock) {
    const script::command cmd = stand_in("cpu_protocol", script::shape::exchange, script::pattern::exchange,
                                         script::fn::exchange(stand_in_exchange));
    exchange_answer = hex("00 00 02 90 00 55 77 77");  // the byte after the answer is not its LRC
    ASSERT_EQ(dispatch(cmd, std::string("\x00\x00\x05\x00\x84\x00\x00\x08\x89", 9)), 0);
    EXPECT_EQ(to_hex(dir.read("o")), "00 00 02 90 00 92");
    EXPECT_EQ(to_hex(exchange_sent), "00 00 05 00 84 00 00 08 89");
    std::remove("o");                   // made by this call: removed after its failure
    EXPECT_EQ(dispatch(cmd, ""), 254);  // no data: 256 bytes would be needed
    EXPECT_FALSE(dir.exists("o"));
}

TEST_F(CardRules, FlashPagesGoInPiecesOf2100) {
    using script::roles;
    const script::command write = stand_in("swr_45d041", script::shape::page_in, script::pattern::pieces_write,
                                           script::fn::page_in(stand_in_page_write), roles::page, 540672);
    const script::command read = stand_in("srd_45d041", script::shape::page_out, script::pattern::pieces_read,
                                          script::fn::page_out(stand_in_page_read), roles::page, 540672);
    using calls = std::vector<std::tuple<int, int, int>>;
    page_calls.clear();
    ASSERT_EQ(dispatch(write, std::string(2500, 'x'), {"", 0, 100, 0, "", ""}), 0);
    EXPECT_EQ(page_calls, (calls{{0, 100, 2100}, {8, 88, 400}}));
    page_calls.clear();
    EXPECT_EQ(dispatch(write, std::string(2500, 'x'), {"", 0, 100, 2600, "", ""}), 254);  // too little data
    EXPECT_EQ(page_calls, (calls{{0, 100, 2100}}));                                       // the first piece stays
    page_calls.clear();
    ASSERT_EQ(dispatch(read, "", {"", 2047, 200, 0, "o", "wb"}), 0);  // to the end: 64 bytes
    EXPECT_EQ(page_calls, (calls{{2047, 200, 64}}));
    EXPECT_EQ(dir.read("o").size(), 64u);
    page_calls.clear();
    ASSERT_EQ(dispatch(read, "", {"", 10, 0, 4300, "o", "wb"}), 0);
    EXPECT_EQ(page_calls, (calls{{10, 0, 2100}, {17, 252, 2100}, {25, 240, 100}}));
    const bytes out = dir.read("o");
    ASSERT_EQ(out.size(), 4300u);
    EXPECT_EQ(out[2100], 17);
    page_result = -129;
    page_calls.clear();
    EXPECT_EQ(dispatch(read, "", {"", 10, 0, 4300, "o", "wb"}), -129);
    EXPECT_EQ(dir.read("o").size(), 0u) << "a file that was there stays (emptied by wb)";
    std::remove("o");
    EXPECT_EQ(dispatch(read, "", {"", 10, 0, 4300, "o", "wb"}), -129);
    EXPECT_FALSE(dir.exists("o"));
    EXPECT_EQ(dispatch(write, "\x01", {"", 0, 0, 0, "", ""}), -129);
    page_result = 0;
}

}  // namespace
}  // namespace cardrw::test
