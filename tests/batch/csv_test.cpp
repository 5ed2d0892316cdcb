// The data file's parser: what RFC 4180 allows, and each refusal naming its
// line.
#include "batch/csv.h"

#include <gtest/gtest.h>

namespace cardrw::batch {
namespace {

// Runs parse_csv on literal texts and compares the resulting table, or the error it leaves, with
// what is expected. An accepted text yields the header's names, then rows that carry their values
// and the line they start on. A refused one returns false with a message that begins with the
// line. Each test has its own table and string, so none depends on another's order.
TEST(BatchCsv, ReadsQuotedValuesLineBreaksAndBlankLines) {
    csv_table t;
    std::string error;
    const std::string text =
        "\xEF\xBB\xBFid,name,key\r\n1,\"Carol, C.\",0011\r\n\r\n2,\"two\nlines\",\"say \"\"hi\"\"\"\n3,,\n";
    ASSERT_TRUE(parse_csv(text, t, error)) << error;
    EXPECT_EQ(t.fields, (std::vector<std::string>{"id", "name", "key"}));
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0].line, 2u);
    EXPECT_EQ(t.rows[0].values, (std::vector<std::string>{"1", "Carol, C.", "0011"}));
    EXPECT_EQ(t.rows[1].line, 4u);
    EXPECT_EQ(t.rows[1].values, (std::vector<std::string>{"2", "two\nlines", "say \"hi\""}));
    EXPECT_EQ(t.rows[2].line, 6u);  // the quoted line break counts
    EXPECT_EQ(t.rows[2].values, (std::vector<std::string>{"3", "", ""}));
    EXPECT_EQ(t.field("key"), 2);
    EXPECT_EQ(t.field("nope"), -1);
}

TEST(BatchCsv, RefusalsNameTheLine) {
    struct refusal {
        const char* text;
        const char* error_start;
    };
    const refusal cases[] = {
        {"", "line 1: no header line"},
        {"a,b\n1,2\n3\n", "line 3: 1 values where the header names 2 fields"},
        {"a,b\n1,2,3\n", "line 2: 3 values where the header names 2 fields"},
        {"a,b\n1,\"2\n", "line 2: a quoted value is not closed"},
        {"a,b\n1,\"2\"x\n", "line 2: text after a quoted value's closing quote"},
        {"a,b\n1,2\"3\n", "line 2: a quote inside an unquoted value"},
        {"a,b\n1,2\r3\n", "line 2: a carriage return inside an unquoted value"},
        {"a,1b\n", "line 1, field 2: '1b' is not a field name"},
        {"a,a\n", "line 1, field 2: the field name 'a' is given twice"},
        {"a,\n", "line 1, field 2: '' is not a field name"},
    };
    for (const auto& c : cases) {
        csv_table t;
        std::string error;
        EXPECT_FALSE(parse_csv(c.text, t, error)) << "accepted: " << c.text;
        // rfind from position 0 is a prefix test, so a message may go on after the expected start.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << "for " << c.text << ": " << error;
    }
}

TEST(BatchCsv, NulByteInsideTheTextIsRefused) {
    csv_table t;
    std::string error;
    // The length 6 keeps the NUL and what follows it; built from the literal alone, the string
    // would end after "a\nx".
    EXPECT_FALSE(parse_csv(std::string("a\nx\0y\n", 6), t, error));
    EXPECT_EQ(error, "line 2: a NUL byte in a value");
}

TEST(BatchCsv, HeaderWithoutRowsIsAnEmptyTable) {
    csv_table t;
    std::string error;
    ASSERT_TRUE(parse_csv("a,b", t, error)) << error;
    EXPECT_TRUE(t.rows.empty());
}

}  // namespace
}  // namespace cardrw::batch
