// The library's information exports: result-code texts and the version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cardrw.h"

namespace cardrw::test {
namespace {

// Checks each text for how it begins, what it contains and that it has no line break. A code and
// its reader status are one number with opposite signs: 0x84 is 132, so err_timeout, which is
// -132, also names status 0x84.
TEST(ResultText, NamesEveryOwnCodeAndTheReaderStatusItStandsFor) {
    struct row {
        int32_t code;
        const char* starts;  // the text begins with this
        const char* also;    // and contains this ("" for nothing more)
    };
    // The last rows probe the edges. 65393 is 65536 - 143, which is how -143 (minus status 0x8F)
    // looks when read as unsigned 16-bit. -255 is minus the highest one-byte status, and -256 is
    // the first value below that.
    static constexpr row rows[] = {
        {err_ok, "err_ok: success", ""},
        {err_read, "err_read: ", "; or reader status 0x80: the reader refused or failed the command"},
        {err_write, "err_write: ", "reader status 0x81"},
        {err_timeout, "err_timeout: ", "reader status 0x84"},
        {err_card_type, "err_card_type: ", "reader status 0x85: the card is not the chip the command is for"},
        {err_value_short, "err_value_short: ", "reader status 0x87"},
        {err_port, "err_port: ", "reader status 0x88"},
        {err_bcc, "err_bcc: ", "reader status 0x8A"},
        {err_no_reader, "err_no_reader: ", "reader status 0x8D"},
        {err_reply_start, "err_reply_start: ", "reader status 0x8E"},
        {err_length, "err_length: ", "reader status 0x8F"},
        {err_address, "err_address: ", "reader status 0x90"},
        {err_access_denied, "err_access_denied: ", "reader status 0x95"},
        {err_slot, "err_slot: ", ""},
        {err_script, "err_script: ", ""},
        // Minus a reader status that is no code of the library's own.
        {-5, "reader status 0x05: the reader refused or failed the command", ""},
        {-131, "reader status 0x83: the reader is attached", ""},
        {-134, "reader status 0x86: no card in the reader", ""},
        {-137, "reader status 0x89: no card in the reader", ""},
        {-255, "reader status 0xFF: ", ""},
        // A 16-bit result read as unsigned, and values no operation returns.
        {65393, "not a result code of this library", ""},
        {1, "not a result code of this library", ""},
        {-256, "not a result code of this library", ""},
    };
    for (const row& r : rows) {
        const std::string text = cardrw_strerror(r.code);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. An empty r.also is found in any string, so such rows rest on the prefix.
        EXPECT_EQ(text.rfind(r.starts, 0), 0u) << r.code << ": " << text;
        EXPECT_NE(text.find(r.also), std::string::npos) << r.code << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << r.code << ": " << text;
    }
}

// The first check compares addresses, not characters, so a text allocated anew for each call would
// fail; the second compares contents, using the literal value of err_timeout.
TEST(ResultText, IsTheSameLastingTextOnEveryCall) {
    const char* first = cardrw_strerror(err_timeout);
    EXPECT_EQ(cardrw_strerror(err_timeout), first);
    EXPECT_STREQ(first, cardrw_strerror(-132));
}

TEST(Version, IsTheHeadersMacrosAsText) {
    // The version macros must be integers for %d; 1, 2 and 3 would give "1.2.3".
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", CARDRW_VERSION_MAJOR, CARDRW_VERSION_MINOR,
                  CARDRW_VERSION_PATCH);
    EXPECT_STREQ(cardrw_version(), expected);
}

}  // namespace
}  // namespace cardrw::test
