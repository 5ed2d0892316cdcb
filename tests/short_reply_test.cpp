// A reader that answers a read with fewer data bytes than were asked for:
// the operation fails with err_read and takes nothing of the reply as data.
#include <cstring>
#include <functional>

#include "support/fixture.h"

namespace cardrw::test {
namespace {

using ShortReply = scripted_reader_test;

TEST_F(ShortReply, ReaderMemoryReadsRefuseIt) {
    ASSERT_GT(handle, 0);
    struct row {
        const char* name;
        std::function<int16_t(int32_t, uint8_t*)> call;
    };
    const row rows[] = {
        {"srd_snr", [](int32_t h, uint8_t* b) { return srd_snr(h, 16, b); }},
        {"srd_dvsc", [](int32_t h, uint8_t* b) { return srd_dvsc(h, 3, b); }},
        {"srd_eeprom", [](int32_t h, uint8_t* b) { return srd_eeprom(h, 0, 10, b); }},
        {"val_read", [](int32_t h, uint8_t* b) { return val_read(h, reinterpret_cast<int32_t*>(b)); }},
        {"val_inc", [](int32_t h, uint8_t*) { return val_inc(h, 1); }},
        {"set_baud", [](int32_t h, uint8_t*) { return set_baud(h, 9600); }},
    };
    for (const row& r : rows) {
        // Status 0 and no data at all; the block check byte must not be read as data.
        peer.replies.push_back({with_bcc(hex("55 00 00 00"))});
        const size_t sent = peer.received.size();
        alignas(4) uint8_t buffer[20];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(r.call(handle, buffer), err_read) << r.name;
        EXPECT_EQ(bytes(buffer, buffer + sizeof buffer), bytes(sizeof buffer, 0xEE)) << r.name;
        EXPECT_EQ(peer.received.size(), sent + 1) << r.name << ": nothing is written after the failed read";
    }
}

}  // namespace
}  // namespace cardrw::test
