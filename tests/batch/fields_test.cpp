// Field references: where they stand, what they become, and what the
// library's own parsers then make of the script.
#include "batch/fields.h"

#include <gtest/gtest.h>

#include "batch/card.h"
#include "support/scratch_dir.h"

namespace cardrw::batch {
namespace {

// Follows a script from parse_batch_script, which finds the field references, through substitute,
// which puts a data row's values in as byte literals, to plan_card, which works out what the
// finished text would write. The data rows come from parse_csv through a small helper, whose
// failure is reported without ending the test. References are parsed without knowing the data
// file, so a missing field shows up later, in check_fields or substitute. Errors come back through
// one string that each step is handed.
csv_table table_of(const std::string& text) {
    csv_table t;
    std::string error;
    EXPECT_TRUE(parse_csv(text, t, error)) << error;
    return t;
}

TEST(BatchFields, ReferencesBecomeBytesOutsideStringsAndLiterals) {
    batch_script s;
    std::string error;
    ASSERT_TRUE(
        parse_batch_script("swr_4442(dev, 0x40, 0) { \"$(name)\" '$' $(name) ($(key:hex))*2 }\n", "/d", s, error))
        << error;
    // The $(name) within the double quotes stays text, so two references are found, not three.
    ASSERT_EQ(s.refs.size(), 2u);
    EXPECT_EQ(s.refs[0].field, "name");
    EXPECT_FALSE(s.refs[0].hex);
    EXPECT_EQ(s.refs[1].field, "key");
    EXPECT_TRUE(s.refs[1].hex);
    const csv_table t = table_of("name,key\nAb,01:fe\n");
    std::string text;
    ASSERT_TRUE(substitute(s, t, t.rows[0], text, error)) << error;
    // The bytes go in with a space on either side, which keeps them apart from whatever touches
    // the reference. The parentheses are the script's own and let *2 repeat both bytes of the key.
    EXPECT_EQ(text, "swr_4442(dev, 0x40, 0) { \"$(name)\" '$'  0x41 0x62  ( 0x01 0xFE )*2 }\n");
}

TEST(BatchFields, ScriptRefusalsNameTheLine) {
    struct refusal {
        const char* script;
        const char* error;
    };
    const refusal cases[] = {
        {"swr_4442(dev, $(a), 0) { 1 }", "line 1: a field reference outside a data section"},
        {"chk_4442(dev) {}\nswr_4442(dev, 0, 0) { $(a)*2 }", "line 2: '*' after a field reference"},
        {"swr_4442(dev, 0, 0) {\n\n $(a b) }", "line 3: '$(a b)' does not name a field"},
        {"swr_4442(dev, 0, 0) { $(a:dec) }", "line 1: a field reference takes only ':hex'"},
        {"swr_4442(dev, 0, 0) { $(a }", "line 1: a field reference '$(' without its ')'"},
        {"swr_4442(dev, 0, 0) { $(a", "line 1: a field reference '$(' without its ')'"},
        {"swr_4442(dev, 0, 0) { <$(a).bin> }", "line 1: a field reference inside a file inclusion's name"},
    };
    for (const auto& c : cases) {
        batch_script s;
        std::string error;
        EXPECT_FALSE(parse_batch_script(c.script, "/d", s, error)) << "accepted: " << c.script;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "for " << c.script << ": " << error;
    }
}

TEST(BatchFields, RelativeInclusionsAreFoundBesideTheScript) {
    batch_script s;
    std::string error;
    ASSERT_TRUE(parse_batch_script("swr_4442(dev, 0, 0) { < key.bin >[2] </abs/f> $(a) }", "/scripts", s, error))
        << error;
    // pieces[0] is the text before the first reference. The relative name loses its inner spaces
    // and gains the script's directory, while the [2] and the absolute path stay as they were.
    EXPECT_EQ(s.pieces[0], "swr_4442(dev, 0, 0) { </scripts/key.bin>[2] </abs/f> ");
}

TEST(BatchFields, MissingFieldAndBadHexNameTheFieldNeverTheValue) {
    batch_script s;
    std::string error;
    // This parse succeeds although no data file has a field 'nick' yet: it sees the script alone.
    ASSERT_TRUE(parse_batch_script("swr_4442(dev, 0, 0) {\n $(code:hex) $(nick) }", "/d", s, error));
    const csv_table t = table_of("code\n0102\n");
    EXPECT_FALSE(check_fields(s, t, error));
    EXPECT_EQ(error, "script line 2: the field 'nick' is not in the data file (its header names: code)");
    std::string text;
    // substitute makes the same check itself, so it fails cleanly even where check_fields was not
    // called, but its message has no script line.
    EXPECT_FALSE(substitute(s, t, t.rows[0], text, error));
    EXPECT_EQ(error, "the field 'nick' is not in the data file");
    // Both fields exist now, so the failure comes from the value: "secret-zz" is no hex, and the
    // message may quote the field but not the text.
    const csv_table u = table_of("code,nick\nsecret-zz,x\n");
    EXPECT_FALSE(substitute(s, u, u.rows[0], text, error));
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(error, "data line 2, field 'code': not hex digits in pairs (the script takes it as $(code:hex))");
}

TEST(BatchFields, SubstitutedScriptParsesToTheRowsBytes) {
    test::scratch_dir dir;
    batch_script s;
    std::string error;
    ASSERT_TRUE(
        parse_batch_script("csc_4442(dev, 3) { $(psc:hex) }\n"
                           "swr_4442(dev, 0x40, 0) { $(serial) 0x00 $(name) }\n"
                           "srd_4442(dev, 0x40, 4, \"out.bin\") { }\n"
                           "swr_24c02(dev, 8, -1) { $(serial)9 }\n",
                           "/d", s, error))
        << error;
    const csv_table t = table_of("psc,serial,name\nFFFFFF,12,\"A, \"\"b\"\"\"\n");
    std::string text;
    ASSERT_TRUE(substitute(s, t, t.rows[0], text, error)) << error;
    card_plan plan;
    ASSERT_TRUE(plan_card(text, plan, error)) << error;
    // Blocks are numbered from 0: csc_4442 is 0, the first write 1, the read 2, the last write 3.
    // The read counts as a block but adds nothing to writes, and the chip is 4442 although the
    // last block addresses a 24c02.
    EXPECT_EQ(plan.blocks, 4u);
    EXPECT_EQ(plan.chip, "4442");
    ASSERT_EQ(plan.writes.size(), 2u);
    EXPECT_EQ(plan.writes[0].block, 1u);
    // Two characters of serial, the 0x00 and the six characters of A, "b" make 9 bytes. The
    // command's length argument is 0, so the 9 units come from the data.
    EXPECT_EQ(plan.writes[0].bytes, (std::vector<uint8_t>{'1', '2', 0, 'A', ',', ' ', '"', 'b', '"'}));
    EXPECT_EQ(plan.writes[0].units, 9);
    EXPECT_EQ(plan.writes[1].block, 3u);
    // In $(serial)9 the space put after the substituted bytes keeps the 9 a number of its own:
    // 0x31 0x32 9, not 0x31 0x329.
    EXPECT_EQ(plan.writes[1].bytes, (std::vector<uint8_t>{'1', '2', 9}));
    // out.bin is absent too: planning does not carry out the read.
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "the parsers' scratch files stay behind";
}

TEST(BatchFields, PlanRefusesWhatTheRunnerWouldRefuse) {
    test::scratch_dir dir;
    card_plan plan;
    std::string error;
    EXPECT_FALSE(plan_card("chk_4442(dev) { }\nswr_4442(dev, 0, 0) { (1) 2 }", plan, error));
    EXPECT_EQ(error, "block 1 (counting from 0): the script runner cannot parse it");
    EXPECT_FALSE(plan_card("foo_4442(dev) { }", plan, error));
    EXPECT_EQ(error, "block 0 (counting from 0): 'foo_4442' is not a command of the script runner");
    // Five bytes are asked for and two are given.
    EXPECT_FALSE(plan_card("swr_4442(dev, 0, 5) { 1 2 }", plan, error));
    EXPECT_EQ(error, "block 0 (counting from 0): the data section holds fewer bytes than 'swr_4442' writes");
}

TEST(BatchFields, HexDecoding) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(decode_hex("0a:FF 10", b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0x0A, 0xFF, 0x10}));
    EXPECT_TRUE(decode_hex("", b));
    // The vector still held three bytes from the call before, so an empty text must clear it.
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(decode_hex("abc", b));
    EXPECT_FALSE(decode_hex("0g", b));
}

}  // namespace
}  // namespace cardrw::batch
