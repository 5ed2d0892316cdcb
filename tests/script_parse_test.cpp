// The script runner's block parsers: the data section's bytes in "data.tmp"
// and the call's script_call record, case by case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "script/script.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"

namespace cardrw::test {
namespace {

using script::script_call;

class BlockParsers : public ::testing::Test {
protected:
    // write_block_data over the block text; the bytes of "data.tmp" on success.
    int16_t data_of(const std::string& block, bytes& out) {
        dir.write("ins.ins", block);
        const int16_t r = script::write_block_data();
        out = dir.read("data.tmp");
        return r;
    }
    scratch_dir dir;
};

bytes marker() { return bytes(10, '@'); }

TEST_F(BlockParsers, DataSectionsGiveTheirBytes) {
    struct row {
        const char* block;
        bytes data;
    };
    const row rows[] = {
        {"f(d) { }", marker()},
        {"f(d) { \"@@@@@@@@@@\" }", marker()},
        {"f(d) { \"@@@@@@@@@\" }", bytes(9, '@')},
        {"f(d) { 300 }", {0x2C}},
        {"f(d) { 0x4142 }", {0x41}},
        {"f(d) { 0xA }", {0x0A}},
        {"f(d) { 0x4 }", {0x04}},
        {"f(d) { 0xff 0Xa0 }", {0xFF, 0xA0}},
        {"f(d) { -1 }", {0x01}},
        {"f(d) { 1A }", {27}},
        {"f(d) { (0x55)*3 }", {0x55, 0x55, 0x55}},
        {"f(d) { (1, 2)*0 }", {1, 2}},
        {"f(d) { (1, 2)*1 }", {1, 2}},
        {"f(d) { (7)*2, (8)*2 }", {7, 7, 8, 8}},
        {"f(d) { (1)*0x0A }", bytes(10, 1)},
        {"f(d) { (1)*  3}", {1, 1, 1}},
        {"f(d) { 9 (1 2)*2 }", {9, 1, 2, 1, 2}},
        // ')' without '(' repeats from the start of the section
        {"f(d) { 1 2)*3 }", {1, 2, 1, 2, 1, 2}},
        // groups do not nest: the latest '(' counts
        {"f(d) { (1 (2)*2 )*2 }", {1, 2, 2, 2, 2}},
        // a number's end character acts: 7( opens a group, 5) closes one, 9} ends
        {"f(d) { 7(5)*2 9} 4", {7, 5, 5, 9}},
        {"f(d) { 'AB' }", {0x41}},
        {"f(d) { '' }", {0x27}},
        {"f(d) { ' ' 'xy' }", {0x20, 'x'}},
        {"f(d) { \"AB\" \"\" \"C\nD\" }", {'A', 'B', 'C', '\n', 'D'}},
        {"f(d) { \"a\xff\" }", {'a', 0xFF}},
        {"f(d) { 1 \xff 2 }", {1}},
        {"f(d) { abc; - ] 5 }", {5}},
        {"garbage before { 6 }", {6}},
    };
    for (const row& r : rows) {
        bytes got;
        EXPECT_EQ(data_of(r.block, got), 0) << r.block;
        EXPECT_EQ(to_hex(got), to_hex(r.data)) << r.block;
    }
}

TEST_F(BlockParsers, FileInclusionsTakeOffsetAndLength) {
    dir.write("f.bin", bytes{10, 11, 12, 13, 14, 15, 16, 17});
    struct row {
        const char* block;
        bytes data;
    };
    const row rows[] = {
        {"f(d) { <f.bin> }", {10, 11, 12, 13, 14, 15, 16, 17}},
        {"f(d) { < f . bin > }", {10, 11, 12, 13, 14, 15, 16, 17}},
        {"f(d) { <f.bin>[4] }", {14, 15, 16, 17}},
        {"f(d) { <f.bin> [2] [3] }", {12, 13, 14}},
        {"f(d) { <f.bin>[2][3] 1 }", {12, 13, 14, 1}},
        {"f(d) { <f.bin>[8] }", marker()},
        // the character after the inclusion is taken: '}' ends, ')' closes, others go
        {"f(d) { <f.bin>[7]} 5 }", {17}},
        {"f(d) { (<f.bin>[6])*2 }", {16, 17, 16, 17}},
        {"f(d) { <f.bin>[7]9 }", {17}},
    };
    for (const row& r : rows) {
        bytes got;
        EXPECT_EQ(data_of(r.block, got), 0) << r.block;
        EXPECT_EQ(to_hex(got), to_hex(r.data)) << r.block;
    }
}

TEST_F(BlockParsers, BadDataSectionsFailAndLeaveNoDataFile) {
    dir.write("f.bin", bytes(8, 1));
    const std::string long_number(200, '1');
    const char* rows[] = {
        "f(d) 1 2",                  // no '{'
        "f(d) { (1) 2 }",            // ')' not followed by '*'
        "f(d) { (1)",                // text ends before '*'
        "f(d) { (1)*3",              // text ends in the count
        "f(d) { (1)*0xG }",          // bad hex digit in the count
        "f(d) { \"a}",               // unterminated string
        "f(d) { 'a",                 // unterminated literal
        "f(d) { 12",                 // text ends in a number
        "f(d) { <f.bin",             // text ends in a file name
        "f(d) { <f.bin>[2",          // text ends in an offset
        "f(d) { <none.bin> }",       // inclusion file missing
        "f(d) { <f.bin>[4][100] }",  // file too short
        "f(d) { <f.bin>[4][5] }",
        "f(d) { <f.bin>[-1] }",  // offset before the start
    };
    for (const char* block : rows) {
        bytes got;
        EXPECT_EQ(data_of(block, got), 254) << block;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"f.bin", "ins.ins"})) << block;
    }
    bytes got;
    EXPECT_EQ(data_of("f(d) { " + long_number + " }", got), 254) << "a number of 200 digits";
    EXPECT_EQ(data_of("f(d) { " + long_number.substr(1) + " }", got), 0) << "a number of 199 digits";
    EXPECT_EQ(data_of("f(d) { <" + std::string(200, 'n') + "> }", got), 254) << "a file name of 200 characters";
}

TEST_F(BlockParsers, DataSectionsStopAtOneMebibyte) {
    bytes got;
    EXPECT_EQ(data_of("f(d) { (1)*1048576 }", got), 0);
    EXPECT_EQ(got.size(), 1048576u);
    EXPECT_EQ(data_of("f(d) { (1)*1048577 }", got), 254);
    EXPECT_EQ(data_of("f(d) { (1 2 3 4)*2147483647 }", got), 254);
    EXPECT_EQ(data_of("f(d) { (1)*1048576 2 }", got), 254);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"ins.ins"}));
    // an empty group repeats nothing, however often
    EXPECT_EQ(data_of("f(d) { 1 ()*4294967295 }", got), 0);
    EXPECT_EQ(to_hex(got), "01");
}

// A repeat count is any 32-bit value, decimal or 0x-hex, ended by a
// separator or any blank (a carriage return too); the whole section stays
// within 1 MiB. Any other character in a count fails the block.
TEST_F(BlockParsers, RepeatCountsAreWhole32BitNumbersEndedByAnyBlank) {
    struct row {
        std::string block;
        int16_t result;
        size_t size;  // bytes on success
    };
    const row rows[] = {
        {"f(d) { (0x41)*4294967295 }", 254, 0},
        {"f(d) { (0x41)*2147483648 }", 254, 0},
        {"f(d) { (0x41)*0xFFFFFFFF }", 254, 0},
        {"f(d) { (0x41)*0x80000000 }", 254, 0},
        {"f(d) { (0x41)*4294967296 }", 254, 0},   // beyond 32 bits
        {"f(d) { (0x41)*0x100000000 }", 254, 0},  // beyond 32 bits
        {"f(d) {\r\n (0x55)*16\r\n}\r\n", 0, 16},
        {"f(d) { (0x55)*4\r 1 }", 0, 5},
        {"f(d) { (0x55)*3\r}", 0, 3},
        {"f(d) { (1)*3\v(2)*2\f}", 0, 5},
        {"f(d) { (1)*16abc }", 254, 0},
        {"f(d) { (1)*1A }", 254, 0},
        {"f(d) { (1)*-3 }", 254, 0},
        {"f(d) { (1)*+3 }", 254, 0},
        {"f(d) { (1)*3(2)*2 }", 254, 0},
        {"f(d) { (1)*1x3 }", 254, 0},  // hex only after "0x"
        {"f(d) { (1)*0x }", 254, 0},
        {"f(d) { (1)*0x1g }", 254, 0},
        {"f(d) { (1)*0X0A }", 0, 10},
        {"f(d) { (1)*0010 }", 0, 10},
        {"f(d) { (1)*0 }", 0, 1},
        {"f(d) { (1)*4294967295 0 }", 254, 0},
        {"f(d) { ()*4294967295 7 }", 0, 1},  // an empty group stays empty
    };
    for (const row& r : rows) {
        bytes got;
        EXPECT_EQ(data_of(r.block, got), r.result) << r.block;
        if (r.result == 0) {
            EXPECT_EQ(got.size(), r.size) << r.block;
        }
    }
    // The fault says what was wrong, for the tool's message.
    dir.write("ins.ins", std::string("f(d) {\n (1)*12x }"));
    script::fault why;
    EXPECT_EQ(script::write_block_data(&why), 254);
    EXPECT_EQ(why.why, "the repeat count '12x' is not a number");
    EXPECT_GT(why.offset, 7);
}

TEST_F(BlockParsers, ScratchFilesAreNotLeftBehind) {
    bytes got;
    EXPECT_EQ(data_of("f(d) { (1 2)*3 }", got), 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"data.tmp", "ins.ins"}));
}

// ---- The call ----------------------------------------------------------------

struct expected_call {
    const char* name;
    int32_t arg1, arg2, arg3;
    const char* out_file;
    const char* out_mode;
};

class CallParser : public BlockParsers {
protected:
    int16_t parse(const std::string& text) {
        dir.write("ins.ins", text + " { }");
        return script::parse_script_call(call);
    }
    void expect(const std::string& text, const expected_call& e) {
        ASSERT_EQ(parse(text), 0) << text;
        EXPECT_STREQ(call.name, e.name) << text;
        EXPECT_EQ(call.arg1, e.arg1) << text;
        EXPECT_EQ(call.arg2, e.arg2) << text;
        EXPECT_EQ(call.arg3, e.arg3) << text;
        EXPECT_STREQ(call.out_file, e.out_file) << text;
        EXPECT_STREQ(call.out_mode, e.out_mode) << text;
    }
    script_call call{};
};

TEST_F(CallParser, CallTextsGiveTheirRecords) {
    struct row {
        const char* text;
        expected_call e;
    };
    const row rows[] = {
        {"SRD_24C02 (dev, 0, 16, \"out.bin\")", {"srd_24c02", 0, 16, 0, "out.bin", "w"}},
        {"srd_24c02(dev, 0, 16, \"out.bin/ab\")", {"srd_24c02", 0, 16, 0, "out.bin", "ab"}},
        {"srd_24c02(dev, 0, 16, \"my file.bin\")", {"srd_24c02", 0, 16, 0, "myfile.bin", "w"}},
        {"srd_24c02(dev, 10, \"a\" \"b\", 99)", {"srd_24c02", 10, 0, 0, "a", "w"}},
        {"  ;\n s rd_4442(dev, 12, *)", {"srd_4442", 12, 0, 0, "*", "w"}},
        {"chk_4442(dev)", {"chk_4442", 0, 0, 0, "*", "w"}},
        {"dv_beep(dev, 10)", {"dv_beep", 10, 0, 0, "*", "w"}},
        {"f(dev, -1, -, -20)", {"f", -1, -1, -1, "", "w"}},
        {"f(dev, 0x1F, 12, 1A)", {"f", 31, 12, 27, "", "w"}},
        {"f(dev, 0xffffffff, 4294967297, 0x)", {"f", -1, 1, 72, "", "w"}},
        {"f(dev, 1 2 , 3\r\n4, 5 6 7)", {"f", 12, 34, 567, "", "w"}},
        {"f(dev, 1, 2, 3, 4, 5)", {"f", 1, 2, 3, "", "w"}},
    };
    for (const row& r : rows) expect(r.text, r.e);
}

TEST_F(CallParser, OutFileStaysUntilAShortLastNumberClearsIt) {
    expect("srd_24c02(dev, 0, 16, \"keep.bin/ab\")", {"srd_24c02", 0, 16, 0, "keep.bin", "ab"});
    // a last number of two characters ends the list: out_file stays
    expect("srd_24c02(dev, 1, 16)", {"srd_24c02", 1, 16, 0, "keep.bin", "ab"});
    expect("chk_4442(dev)", {"chk_4442", 0, 0, 0, "keep.bin", "ab"});
    // a one-character (or '-') last number reads on as empty arguments
    expect("srd_24c02(dev, 0, 1)", {"srd_24c02", 0, 1, 0, "", "ab"});
    expect("srd_24c02(dev, 0, 16, \"k.bin\")", {"srd_24c02", 0, 16, 0, "k.bin", "w"});
    expect("srd_24c02(dev, 0, -16)", {"srd_24c02", 0, -1, 0, "", "w"});
    expect("srd_24c02(dev, 0, 16, \"k.bin\")", {"srd_24c02", 0, 16, 0, "k.bin", "w"});
    expect("srd_24c02(dev, 0, 16, 0x20)", {"srd_24c02", 0, 16, 32, "k.bin", "w"});
    // a fourth number leaves no file name
    expect("f(dev, 10, 11, 12, 13)", {"f", 10, 11, 12, "", "w"});
}

TEST_F(CallParser, OverlongOrBrokenCallsFail) {
    const std::string arg200(200, '1');
    const char* rows[] = {
        "srd_4442 dev, 1, 2",  // no '('
        "srd_4442(dev",        // ends in the device argument
        "srd_4442(dev, 1",     // ends in an argument
        "f(dev, 0xG1)",        // bad hex digit
        "f(dev, \"out.bin)",   // no closing quote
        "f(dev, \"out.bin/wb)",
        "f(dev, \"abcdefghijklmnopqrst\")",  // out_file of 20 characters
        "f(dev, \"a/wbwbwbwbwbwb\")",        // out_mode of 12 characters
        "abcdefghijklmnopqrst(dev)",         // name of 20 characters
    };
    for (const char* text : rows) EXPECT_EQ(parse(text), 254) << text;
    EXPECT_EQ(parse("f(dev, " + arg200 + ")"), 0);
    EXPECT_EQ(parse("f(dev, " + arg200 + "1)"), 254) << "an argument of 201 characters";
    EXPECT_EQ(parse("f(dev, \"abcdefghijklmnopqrs/wbwbwbwbwbw\")"), 0) << "both fields full";
    EXPECT_STREQ(call.out_file, "abcdefghijklmnopqrs");
    EXPECT_STREQ(call.out_mode, "wbwbwbwbwbw");
    EXPECT_EQ(parse("abcdefghijklmnopqrs(dev)"), 0);
}

}  // namespace
}  // namespace cardrw::test
