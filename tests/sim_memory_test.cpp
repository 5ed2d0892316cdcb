// The virtual reader's memory commands, frame in and reply out.
#include "sim/reader.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

using sim::reader_memory;

TEST(SimReaderMemory, RefusesReadsItCannotAnswerAndAddressedConfigWrites) {
    struct row {
        const char* frame;  // without its block check
        uint8_t status;
        size_t from;        // the reader address the data come from
        size_t data;        // data bytes in the reply
        uint8_t config;     // the configuration byte afterwards
    };
    const row rows[] = {
        {"AA B7 00 07 80 00 00 00 00 00 FF", 0x00, 0, 255, 0x04},
        {"AA B7 00 07 80 00 00 00 00 01 00", 0x8A, 0, 0, 0x04},
        {"AA B7 00 07 80 00 00 00 00 01 A0", 0x8A, 0, 0, 0x04},
        {"AA B7 00 07 80 00 00 01 00 00 A0", 0x00, 0x100, 160, 0x04},
        {"AA B1 00 06 80 00 00 00 00 07", 0x00, 0, 0, 0x07},
        {"AA B1 00 06 80 00 00 01 80 07", 0x8A, 0, 0, 0x04},
        {"AA B1 00 06 80 00 00 00 01 07", 0x8A, 0, 0, 0x04},
        {"AA B1 00 06 80 01 00 00 00 07", 0x8A, 0, 0, 0x04},
    };
    for (const row& r : rows) {
        sim::reader reader;
        const bytes frame = with_bcc(hex(r.frame));
        const bytes reply = reader.exchange(frame.data(), frame.size()).bytes;
        ASSERT_EQ(reply.size(), 5 + r.data) << r.frame;
        EXPECT_EQ(reply[1], r.status) << r.frame;
        EXPECT_EQ(reply[3], uint8_t(r.data)) << r.frame;
        const auto from = reader.memory.bytes.begin() + long(r.from);
        EXPECT_EQ(bytes(reply.begin() + 4, reply.end() - 1), bytes(from, from + long(r.data))) << r.frame;
        EXPECT_EQ(reader.memory.config(), r.config) << r.frame;
    }
}

}  // namespace
}  // namespace cardrw::test
