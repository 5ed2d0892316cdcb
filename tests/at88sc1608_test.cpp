// AT88SC1608: frames, argument checks, transfers across zones, codes,
// personalisation and authentication against the virtual card.
#include <functional>

#include "link/results.h"
#include "sim/card_1608.h"
#include "sim/cards.h"
#include "sim/statuses.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using sim::at88sc1608_card;
using call = std::function<int16_t(int32_t)>;

// What the host calls return when the card itself turns a command down, as opposed to the err_
// codes, which here stand for argument, transport or card type errors.
const result refused = from_status(sim::status::refused);
const bytes open_code = hex("FF FF FF");  // every code of a fresh card
// Serves as the write code of set 2 in the fixture, and as a wrong code for set 0, which still
// holds the open code.
const bytes code_2 = hex("12 34 56");

// Fixture for the tests below. It prepares code set 2 directly in the card's memory, so no frame
// or secure code is spent on it, and adds helpers that look at the card either from behind
// (zone_memory) or through the host calls (read_config).
class At88sc1608 : public card_test<at88sc1608_card> {
protected:
    void SetUp() override {
        // The base set-up runs first, so the two codes go on top of whatever it prepares.
        card_test::SetUp();
        // Code set 2 gets its own write and read codes.
        card->set_bytes(at88sc1608_card::config_base + 0x51, code_2);
        // A set takes 8 bytes from 0x40 + 8 * index: write counter, 3-byte write code, read
        // counter, 3-byte read code. For set 2 that is 0x50, 0x51, 0x54 and 0x55. The two codes
        // must differ, or the tests could not tell which one a call presented.
        card->set_bytes(at88sc1608_card::config_base + 0x55, hex("65 43 21"));
    }
    // Presents the secure code (write code 7), which opens the configuration area.
    void unlock() {
        // On failure ASSERT_EQ leaves only this helper, not the calling test; it also needs a
        // function that returns void. The frames are cleared afterwards so that presenting the
        // code does not show up in a test's own count.
        ASSERT_EQ(csc_1608(handle, 7, 3, 0, open_code.data()), err_ok);
        clear_frames();
    }
    // Takes the bytes straight from the card's memory, so access rights and the code under test
    // play no part. Zones start 256 bytes apart: zone 2, address 200 is offset 712. The range is
    // not checked; zone 8 has only 128 bytes, so the end must not pass 2176.
    bytes zone_memory(size_t zone, size_t address, size_t n) const {
        const auto& m = card->memory();
        const size_t at = zone * 256 + address;
        return bytes(m.begin() + long(at), m.begin() + long(at + n));
    }
    // Reads one configuration byte through the host call, so it sends a frame and needs the card's
    // permission. EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a
    // value; b starts at 0 so that a failed read still returns a defined value.
    uint8_t read_config(int16_t address) {
        uint8_t b = 0;
        EXPECT_EQ(srdconfig_1608(handle, address, 1, &b), err_ok);
        return b;
    }
};

// Runs each call against the card and compares both its result and the exact list of frames sent.
// This pins down how a transfer is split: at the end of a zone and at 144 bytes (0x90) per frame.
TEST_F(At88sc1608, SendsTheDocumentedFrames) {
    // Static, like auth and buffer, so that lambdas without a capture can use them.
    static const bytes data = counting(300, 0x30);
    static const bytes auth = counting(16, 0xA0);
    static uint8_t buffer[400];
    struct row {
        const char* what;
        call run;
        std::vector<bytes> expected;
        // Most rows succeed and leave this out; a row whose call the card refuses names its result
        // last.
        result code = err_ok;
    };
    // Cuts out the share of the data that one write frame should carry.
    const auto part = [](size_t from, size_t n) { return bytes(data.begin() + long(from), data.begin() + long(from + n)); };
    // The two bytes after the command count everything from 74 on: a read has 7, a write 5 plus
    // its data, so 6 bytes give 0B. Example: 300 bytes from zone 0 go as 144 and 112 (0x70), which
    // fill the zone, then 44 (0x2C) from zone 1. The order of rows matters: the rows presenting 65
    // 43 21 come before the one that overwrites that read code, and psnl comes last because it
    // closes the configuration area for good.
    const row rows[] = {
        {"srd 2 200 100", [](int32_t h) { return srd_1608(h, 2, 200, 100, buffer); },
         {frame("AA 61 00 07 74 00 02 00 C8 00 38"), frame("AA 61 00 07 74 00 03 00 00 00 2C")}},
        {"srd 0 0 300", [](int32_t h) { return srd_1608(h, 0, 0, 300, buffer); },
         {frame("AA 61 00 07 74 00 00 00 00 00 90"), frame("AA 61 00 07 74 00 00 00 90 00 70"),
          frame("AA 61 00 07 74 00 01 00 00 00 2C")}},
        {"srd 7 200 184", [](int32_t h) { return srd_1608(h, 7, 200, 184, buffer); },
         {frame("AA 61 00 07 74 00 07 00 C8 00 38"), frame("AA 61 00 07 74 00 08 00 00 00 80")}},
        {"swr 0 250 10", [](int32_t h) { return swr_1608(h, 0, 250, 10, data.data()); },
         {frame("AA 60 00 0B 74 00 00 00 FA", part(0, 6)), frame("AA 60 00 09 74 00 01 00 00", part(6, 4))}},
        {"swr 1 0 256", [](int32_t h) { return swr_1608(h, 1, 0, 256, data.data()); },
         {frame("AA 60 00 95 74 00 01 00 00", part(0, 144)), frame("AA 60 00 75 74 00 01 00 90", part(144, 112))}},
        {"swr 8 100 28", [](int32_t h) { return swr_1608(h, 8, 100, 28, data.data()); },
         {frame("AA 60 00 21 74 00 08 00 64", part(0, 28))}},
        {"srd_zone 1 10 200", [](int32_t h) { return srd_1608_zone(h, 1, 10, 200, buffer); },
         {frame("AA 61 00 07 74 00 01 00 0A 00 90"), frame("AA 61 00 07 74 00 01 00 9A 00 38")}},
        {"swr_zone 8 126 2", [](int32_t h) { return swr_1608_zone(h, 8, 126, 2, data.data()); },
         {frame("AA 60 00 07 74 00 08 00 7E 30 31")}},
        {"srdconfig 0x18 8", [](int32_t h) { return srdconfig_1608(h, 0x18, 8, buffer); },
         {frame("AA 61 00 07 74 01 00 00 18 00 08")}},
        {"swrconfig 0x18 2", [](int32_t h) { return swrconfig_1608(h, 0x18, 2, data.data()); },
         {frame("AA 60 00 07 74 01 00 00 18 30 31")}},
        {"srfus", [](int32_t h) { return srfus_1608(h, 1, buffer); }, {frame("AA 61 00 07 74 01 00 00 80 00 01")}},
        {"csc 2 read", [](int32_t h) { return csc_1608(h, 2, 3, 1, hex("65 43 21").data()); },
         {frame("AA 64 00 0A 74 00 00 00 00 54 0A 65 43 21")}},
        {"csc 2 write", [](int32_t h) { return csc_1608(h, 2, 3, 0, code_2.data()); },
         {frame("AA 64 00 0A 74 00 00 00 00 50 02 12 34 56")}},
        // which is a flag: any value but 0 names the read code, in both bytes.
        {"csc 2 which=2", [](int32_t h) { return csc_1608(h, 2, 3, 2, hex("65 43 21").data()); },
         {frame("AA 64 00 0A 74 00 00 00 00 54 0A 65 43 21")}},
        {"csc 0 which=0x100", [](int32_t h) { return csc_1608(h, 0, 3, 0x100, code_2.data()); },
         {frame("AA 64 00 0A 74 00 00 00 00 44 08 12 34 56")}, refused},
        {"wsc 2 read", [](int32_t h) { return wsc_1608(h, 2, 3, 1, code_2.data()); },
         {frame("AA 60 00 08 74 01 00 00 55 12 34 56")}},
        {"wsc 2 write", [](int32_t h) { return wsc_1608(h, 2, 3, 0, code_2.data()); },
         {frame("AA 60 00 08 74 01 00 00 51 12 34 56")}},
        {"rsc 2 write", [](int32_t h) { return rsc_1608(h, 2, 3, 0, buffer); }, {frame("AA 61 00 07 74 01 00 00 51 00 03")}},
        {"rsc 7 read", [](int32_t h) { return rsc_1608(h, 7, 3, 1, buffer); }, {frame("AA 61 00 07 74 01 00 00 7D 00 03")}},
        {"rsct 2 read", [](int32_t h) { return rsct_1608(h, 2, 1, 1, buffer); }, {frame("AA 61 00 07 74 01 00 00 54 00 01")}},
        {"rsct 2 write", [](int32_t h) { return rsct_1608(h, 2, 1, 0, buffer); }, {frame("AA 61 00 07 74 01 00 00 50 00 01")}},
        {"rac 3", [](int32_t h) { return rac_1608(h, 3, 1, buffer); }, {frame("AA 61 00 07 74 01 00 00 13 00 01")}},
        {"wac 7", [](int32_t h) { return wac_1608(h, 7, 1, hex("FF").data()); }, {frame("AA 60 00 06 74 01 00 00 17 FF")}},
        {"reset", [](int32_t h) { return reset_1608(h, 4, buffer); }, {frame("AA 63 00 07 74 00 00 00 00 00 04")}},
        {"chk", [](int32_t h) { return chk_1608(h); }, {frame("AA 63 00 07 74 00 00 00 00 00 04")}},
        // Not the cipher's answer: the card refuses it.
        {"init_auth", [](int32_t h) { return init_auth_1608(h, 16, auth.data()); },
         {frame("AA 6D 00 15 74 00 00 00 00", auth)}, refused},
        {"psnl", [](int32_t h) { return psnl_1608(h); }, {frame("AA 71 00 05 74 00 00 00 00")}},
    };
    for (const row& r : rows) {
        // Needed before each row, since the reset and chk rows end the session and with it the
        // right to use the configuration area.
        unlock();
        EXPECT_EQ(r.run(handle), r.code) << r.what;
        EXPECT_EQ(frames(), r.expected) << r.what;
    }
}

// Many rows have two bad arguments at once, so the result shows which check comes first. No row
// may reach the card.
TEST_F(At88sc1608, ArgumentChecksComeInOrderAndSendNothing) {
    // Larger than the largest count in the table, 2177, so a call that got past its checks would
    // still stay inside the buffer.
    static uint8_t buffer[3000];
    // A pointer to const for the write calls. It is a local variable, so the lambdas that use it
    // capture by reference and must not outlive this function.
    const uint8_t* d = buffer;
    struct row {
        const char* what;
        call run;
        result code;
    };
    // Reach is counted from the start of the card. Reading may run to 2176: zone 7, address 200 is
    // offset 1992, so 184 bytes fit and 185 do not. Writing from zones 0 to 7 must end by 2048, so
    // 57 bytes from the same place are one too many; zone 8 is written only by a call that starts
    // there. For zone 0, address 300, the reach of 310 is fine, but the share left in the zone is
    // 256 - 300 = -44, hence err_length.
    const row rows[] = {
        // srd_1608 / swr_1608: count, zone, then address and reach.
        {"srd count 0 zone 9", [](int32_t h) { return srd_1608(h, 9, 0, 0, buffer); }, err_length},
        {"srd count -1", [](int32_t h) { return srd_1608(h, 0, 0, -1, buffer); }, err_length},
        {"srd zone 9", [](int32_t h) { return srd_1608(h, 9, 0, 1, buffer); }, err_address},
        {"srd zone -1", [](int32_t h) { return srd_1608(h, -1, 0, 1, buffer); }, err_address},
        {"srd address -1", [](int32_t h) { return srd_1608(h, 0, -1, 1, buffer); }, err_address},
        {"srd address -1 zone 9", [](int32_t h) { return srd_1608(h, 9, -1, 1, buffer); }, err_address},
        {"srd address -1 count 0", [](int32_t h) { return srd_1608(h, 0, -1, 0, buffer); }, err_length},
        {"srd 7 200 185", [](int32_t h) { return srd_1608(h, 7, 200, 185, buffer); }, err_address},
        {"srd 0 0 2177", [](int32_t h) { return srd_1608(h, 0, 0, 2177, buffer); }, err_address},
        {"srd 8 0 129", [](int32_t h) { return srd_1608(h, 8, 0, 129, buffer); }, err_address},
        // Within reach but past the zone's end: the first share is below 1 byte.
        {"srd 0 300 10", [](int32_t h) { return srd_1608(h, 0, 300, 10, buffer); }, err_length},
        {"swr 7 200 57", [&](int32_t h) { return swr_1608(h, 7, 200, 57, d); }, err_address},
        {"swr 8 100 29", [&](int32_t h) { return swr_1608(h, 8, 100, 29, d); }, err_address},
        {"swr 0 0 2049", [&](int32_t h) { return swr_1608(h, 0, 0, 2049, d); }, err_address},
        {"swr count 0 zone 10", [&](int32_t h) { return swr_1608(h, 10, 0, 0, d); }, err_length},
        {"swr zone 9", [&](int32_t h) { return swr_1608(h, 9, 0, 1, d); }, err_address},
        {"swr address -5", [&](int32_t h) { return swr_1608(h, 2, -5, 1, d); }, err_address},
        // One zone's share: count, zone, address within the zone.
        {"srd_zone count 0", [](int32_t h) { return srd_1608_zone(h, 9, 0, 0, buffer); }, err_length},
        {"srd_zone zone 9", [](int32_t h) { return srd_1608_zone(h, 9, 0, 1, buffer); }, err_address},
        {"srd_zone 0 200 57", [](int32_t h) { return srd_1608_zone(h, 0, 200, 57, buffer); }, err_address},
        {"srd_zone 0 0 300", [](int32_t h) { return srd_1608_zone(h, 0, 0, 300, buffer); }, err_address},
        {"srd_zone 0 -1 1", [](int32_t h) { return srd_1608_zone(h, 0, -1, 1, buffer); }, err_address},
        {"swr_zone 8 100 29", [&](int32_t h) { return swr_1608_zone(h, 8, 100, 29, d); }, err_address},
        {"swr_zone count -3", [&](int32_t h) { return swr_1608_zone(h, 0, 0, -3, d); }, err_length},
        // Configuration area: address, then count 1..144.
        {"srdconfig -1 0", [](int32_t h) { return srdconfig_1608(h, -1, 0, buffer); }, err_address},
        {"srdconfig 0 0", [](int32_t h) { return srdconfig_1608(h, 0, 0, buffer); }, err_length},
        {"srdconfig 0 145", [](int32_t h) { return srdconfig_1608(h, 0, 145, buffer); }, err_length},
        {"swrconfig -5 200", [&](int32_t h) { return swrconfig_1608(h, -5, 200, d); }, err_address},
        {"swrconfig 0 -1", [&](int32_t h) { return swrconfig_1608(h, 0, -1, d); }, err_length},
        {"swrconfig 0 145", [&](int32_t h) { return swrconfig_1608(h, 0, 145, d); }, err_length},
        {"srfus 2", [](int32_t h) { return srfus_1608(h, 2, buffer); }, err_length},
        // csc: count before index; the others index first.
        {"csc 9 2", [&](int32_t h) { return csc_1608(h, 9, 2, 0, d); }, err_length},
        {"csc 9 3", [&](int32_t h) { return csc_1608(h, 9, 3, 0, d); }, err_address},
        {"csc -1 3", [&](int32_t h) { return csc_1608(h, -1, 3, 1, d); }, err_address},
        {"wsc 9 2", [&](int32_t h) { return wsc_1608(h, 9, 2, 0, d); }, err_address},
        {"wsc 0 4", [&](int32_t h) { return wsc_1608(h, 0, 4, 0, d); }, err_length},
        {"rsc 8 2", [](int32_t h) { return rsc_1608(h, 8, 2, 1, buffer); }, err_address},
        {"rsc 7 2", [](int32_t h) { return rsc_1608(h, 7, 2, 1, buffer); }, err_length},
        {"rsct 8 3", [](int32_t h) { return rsct_1608(h, 8, 3, 0, buffer); }, err_address},
        {"rsct 0 3", [](int32_t h) { return rsct_1608(h, 0, 3, 0, buffer); }, err_length},
        {"rac 8 2", [](int32_t h) { return rac_1608(h, 8, 2, buffer); }, err_address},
        {"rac 0 2", [](int32_t h) { return rac_1608(h, 0, 2, buffer); }, err_length},
        {"wac -1 1", [&](int32_t h) { return wac_1608(h, -1, 1, d); }, err_address},
        {"wac 7 0", [&](int32_t h) { return wac_1608(h, 7, 0, d); }, err_length},
        {"reset 3", [](int32_t h) { return reset_1608(h, 3, buffer); }, err_length},
        {"init_auth 15", [&](int32_t h) { return init_auth_1608(h, 15, d); }, err_length},
    };
    for (const row& r : rows) {
        // Cleared for each row, so that a frame sent by one row is not blamed on the next.
        clear_frames();
        EXPECT_EQ(r.run(handle), r.code) << r.what;
        EXPECT_TRUE(frames().empty()) << r.what;
    }
}

// Compares what the host call delivers with the card's memory, for transfers inside one zone and
// across several.
TEST_F(At88sc1608, ReadsAcrossZonesFromTheCard) {
    // 2176 bytes are the whole user memory: eight zones of 256 and the last one of 128.
    card->set_bytes(0, counting(2176, 0x11));
    struct row {
        int16_t zone, address, count;
    };
    // The edges covered are the whole card, one byte on each side of a zone border (3, 255, 2),
    // the step into the shorter zone 8, and the very last byte (8, 127, 1).
    for (row r : {row{0, 0, 2176}, row{2, 200, 100}, row{7, 200, 184}, row{8, 0, 128}, row{8, 127, 1}, row{3, 255, 2},
                  row{0, 0, 300}}) {
        // Four extra bytes of 0xEE follow the requested range; they must survive, which shows that
        // the pieces do not write past count.
        bytes buffer(size_t(r.count) + 4, 0xEE);
        EXPECT_EQ(srd_1608(handle, r.zone, r.address, r.count, buffer.data()), err_ok) << r.zone << ":" << r.address;
        EXPECT_EQ(bytes(buffer.begin(), buffer.end() - 4), zone_memory(size_t(r.zone), size_t(r.address), size_t(r.count)))
            << r.zone << ":" << r.address;
        EXPECT_EQ(bytes(buffer.end() - 4, buffer.end()), hex("EE EE EE EE"));
    }
}

// Checks each write twice: directly in the card's memory, then by reading it back through the host
// call.
TEST_F(At88sc1608, WritesAcrossZonesLandOnTheCardAndReadBack) {
    struct row {
        int16_t zone, address, count;
    };
    // Raised by 7 before each use, so the first row starts at 0x47 and each later row brings a
    // different pattern. Data left by an earlier row therefore cannot pass for a new write.
    uint8_t start = 0x40;
    // The rows 0, 100, 1948 and 7, 0, 256 end exactly at 2048, the limit for writes that start
    // below zone 8. The rows for zone 8 reach its end at 128.
    for (row r : {row{0, 0, 2048}, row{0, 100, 1948}, row{3, 255, 2}, row{6, 10, 500}, row{8, 0, 128}, row{8, 100, 28},
                  row{7, 0, 256}}) {
        // A copy of the whole memory from before the write. With the new data laid over it, it
        // gives the expected state, so a byte changed outside the range fails the test as well.
        const bytes before = card->memory();
        const bytes data = counting(size_t(r.count), start += 7);
        ASSERT_EQ(swr_1608(handle, r.zone, r.address, r.count, data.data()), err_ok) << r.zone << ":" << r.address;
        const size_t at = size_t(r.zone) * 256 + size_t(r.address);
        bytes expected = before;
        std::copy(data.begin(), data.end(), expected.begin() + long(at));
        EXPECT_EQ(card->memory(), expected) << r.zone << ":" << r.address;
        bytes back(data.size());
        EXPECT_EQ(srd_1608(handle, r.zone, r.address, r.count, back.data()), err_ok);
        EXPECT_EQ(back, data);
    }
    // One zone's share alone.
    const bytes data = counting(256, 0x90);
    // A full zone is more than one frame holds, so even the single-zone call has to split it, into
    // 144 and 112 bytes.
    ASSERT_EQ(swr_1608_zone(handle, 4, 0, 256, data.data()), err_ok);
    EXPECT_EQ(zone_memory(4, 0, 256), data);
    bytes back(256);
    EXPECT_EQ(srd_1608_zone(handle, 4, 0, 256, back.data()), err_ok);
    EXPECT_EQ(back, data);
}

// A transfer of several frames is not atomic: pieces before the failure stay done, later ones are
// not sent, and the caller gets the failing frame's result.
TEST_F(At88sc1608, TransferStopsAtTheFirstFailingFrame) {
    // Fills zones 0 and 1 only. Zone 2 keeps the 0xFF of a fresh card, which the write check
    // further down relies on.
    card->set_bytes(0, counting(512, 0x01));
    bytes buffer(300, 0xEE);
    fault_on_frame(2, "status=0x8A");
    // The 300 bytes need three frames, of 144, 112 and 44 bytes. The second fails, so the third is
    // not sent and the status byte comes back through from_status.
    EXPECT_EQ(srd_1608(handle, 0, 0, 300, buffer.data()), from_status(0x8A));
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 144), zone_memory(0, 0, 144));  // the first piece stays copied
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(156, 0xEE));

    clear_frames();
    const bytes data = counting(20, 0xA0);
    fault_on_frame(2, "status=0x8B");
    // From address 246, 10 bytes fit into zone 1 and the other 10 go to zone 2 in a second frame,
    // the one that fails.
    EXPECT_EQ(swr_1608(handle, 1, 246, 20, data.data()), from_status(0x8B));
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(zone_memory(1, 246, 10), bytes(data.begin(), data.begin() + 10));  // zone 1's share is written
    EXPECT_EQ(zone_memory(2, 0, 10), bytes(10, 0xFF));                           // zone 2's share is not

    // A transport failure is passed up unchanged.
    clear_frames();
    fault_on_frame(1, "silent");
    // One frame in the log means that a silent card is neither asked again nor asked for the next
    // piece.
    EXPECT_EQ(srd_1608(handle, 0, 0, 300, buffer.data()), err_timeout);
    EXPECT_EQ(frames().size(), 1u);
}

// chk sends the same frame as reset and compares the four bytes that come back. Unlike the
// transfers, it reports whatever goes wrong as err_card_type, so a caller cannot tell a silent
// card from a different one.
TEST_F(At88sc1608, ChkAcceptsOnlyTheResetAnswer) {
    // The fifth byte is a guard: reset must write four bytes and no more.
    uint8_t answer[5] = {0, 0, 0, 0, 0xEE};
    EXPECT_EQ(reset_1608(handle, 4, answer), err_ok);
    EXPECT_EQ(bytes(answer, answer + 5), hex("2C AA 55 A0 EE"));
    EXPECT_EQ(chk_1608(handle), err_ok);
    for (const char* f : {"alter-read=0x01", "silent", "status=0x87", "bcc"}) {
        fault(f);
        EXPECT_EQ(chk_1608(handle), err_card_type) << f;
    }
    // A card of another type must also give err_card_type.
    reader.insert(sim::make_card("sle4442"));
    EXPECT_EQ(chk_1608(handle), err_card_type);
}

// Follows the attempt counters and access rights through a session. The steps build on each other,
// as presented codes stay in force until a reset or a power-off.
TEST_F(At88sc1608, CodesCostAttemptsAndOpenProtectedZones) {
    uint8_t counter = 0;
    // A wrong code costs an attempt; the right one restores the counter.
    EXPECT_EQ(csc_1608(handle, 2, 3, 0, hex("00 00 00").data()), refused);
    EXPECT_EQ(rsct_1608(handle, 2, 1, 0, &counter), err_ok);
    // One failure takes the counter from FF to FE; eight take it to 00, as the end of this test
    // shows.
    EXPECT_EQ(counter, 0xFE);
    EXPECT_EQ(rsct_1608(handle, 2, 1, 1, &counter), err_ok);
    EXPECT_EQ(counter, 0xFF);  // the read code's counter is its own
    EXPECT_EQ(csc_1608(handle, 2, 3, 0, code_2.data()), err_ok);
    EXPECT_EQ(rsct_1608(handle, 2, 1, 0, &counter), err_ok);
    EXPECT_EQ(counter, 0xFF);

    // Zone 3: reading needs a code of set 2, writing its write code.
    unlock();
    const uint8_t ar = 0x32;  // write and read protected, set 2
    // Access bytes lie in the configuration area, hence the unlock before this. The new rights
    // must be set before the reset below, which takes that permission away.
    ASSERT_EQ(wac_1608(handle, 3, 1, &ar), err_ok);
    EXPECT_EQ(rac_1608(handle, 3, 1, &counter), err_ok);
    EXPECT_EQ(counter, ar);
    // The reset answer is not needed here. The temporary lives until the end of the statement,
    // long enough to take the four bytes.
    ASSERT_EQ(reset_1608(handle, 4, hex("00 00 00 00").data()), err_ok);  // a reset ends the session
    uint8_t buffer[4];
    const bytes data = hex("01 02 03 04");
    EXPECT_EQ(srd_1608(handle, 3, 0, 4, buffer), refused);
    // Two bytes come from zone 2 and two from zone 3. The refusal of the second share becomes the
    // result of the whole call.
    EXPECT_EQ(srd_1608(handle, 2, 254, 4, buffer), refused);  // zone 2's share reads, zone 3's is refused
    // The read code opens reading alone, so the write below is still refused until the write code
    // has been presented.
    EXPECT_EQ(csc_1608(handle, 2, 3, 1, hex("65 43 21").data()), err_ok);
    EXPECT_EQ(srd_1608(handle, 3, 0, 4, buffer), err_ok);
    EXPECT_EQ(swr_1608(handle, 3, 0, 4, data.data()), refused);
    EXPECT_EQ(csc_1608(handle, 2, 3, 0, code_2.data()), err_ok);
    EXPECT_EQ(swr_1608(handle, 3, 0, 4, data.data()), err_ok);
    EXPECT_EQ(zone_memory(3, 0, 4), data);
    // Switching the card off ends the session too.
    ASSERT_EQ(turn_on(handle), err_ok);
    EXPECT_EQ(srd_1608(handle, 3, 0, 4, buffer), err_ok);
    ASSERT_EQ(turn_off(handle), err_ok);
    EXPECT_EQ(srd_1608(handle, 3, 0, 4, buffer), refused);

    // Eight wrong codes lock the code for good.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(csc_1608(handle, 5, 3, 1, hex("00 00 00").data()), refused);
    EXPECT_EQ(rsct_1608(handle, 5, 1, 1, &counter), err_ok);
    EXPECT_EQ(counter, 0x00);
    EXPECT_EQ(csc_1608(handle, 5, 3, 1, open_code.data()), refused);
}

// Compares rights before and after psnl. The secure code is needed to run it, but no longer helps
// afterwards.
TEST_F(At88sc1608, PersonalisationClosesTheConfigurationArea) {
    const uint8_t ar = 0xFF;
    uint8_t b[3];
    EXPECT_EQ(wac_1608(handle, 0, 1, &ar), refused);  // the secure code opens the area
    EXPECT_EQ(psnl_1608(handle), refused);
    unlock();
    // Written while the area is open, so that the later refusal to read 0x30 is due to
    // personalisation alone.
    EXPECT_EQ(swrconfig_1608(handle, 0x30, 8, counting(8).data()), err_ok);
    EXPECT_EQ(swrconfig_1608(handle, 0x00, 1, &ar), refused);  // the reset answer is fixed
    EXPECT_EQ(srfus_1608(handle, 1, b), err_ok);
    // The fuse byte reads FF before personalisation and 00 after it.
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(psnl_1608(handle), err_ok);
    EXPECT_EQ(srfus_1608(handle, 1, b), err_ok);
    EXPECT_EQ(b[0], 0x00);

    // No reset has come in between, so the secure code from unlock was presented in this same
    // session, yet it no longer opens the area.
    EXPECT_EQ(wac_1608(handle, 0, 1, &ar), refused);
    EXPECT_EQ(srdconfig_1608(handle, 0x30, 1, b), refused);  // the secret seed is hidden now
    // From here on a set's codes can be read only after its write code has been presented; the
    // same call type succeeds two lines below.
    EXPECT_EQ(rsc_1608(handle, 2, 3, 0, b), refused);
    EXPECT_EQ(csc_1608(handle, 2, 3, 0, code_2.data()), err_ok);
    EXPECT_EQ(rsc_1608(handle, 2, 3, 1, b), err_ok);
    EXPECT_EQ(bytes(b, b + 3), hex("65 43 21"));
    EXPECT_EQ(wsc_1608(handle, 2, 3, 1, hex("0A 0B 0C").data()), err_ok);  // write code 2 changes set 2
    EXPECT_EQ(wsc_1608(handle, 3, 3, 1, hex("0A 0B 0C").data()), refused);  // but not set 3
    // Looks at the card directly: 0x55 is the first byte of set 2's read code, so the new code
    // really was stored.
    EXPECT_EQ(card->config(0x55), 0x0A);
}

// Plays the host's part of the authentication with SetInit and Authenticate and checks the card's
// reaction to a spoilt, a good, a repeated and a fresh answer. The order matters, because a
// success changes the card's cryptogram and so the next valid answer.
TEST_F(At88sc1608, CardChecksAHostThatAuthenticatesWithTheCipher) {
    const bytes seed = hex("10 32 54 76 98 BA DC FE"), start = hex("C0 C1 C2 C3 C4 C5 C6 C7");
    unlock();
    // The seed goes to 0x30 and the first cryptogram to 0x28. Both writes, and the access byte
    // below, need the configuration area opened by unlock.
    ASSERT_EQ(swrconfig_1608(handle, 0x30, 8, seed.data()), err_ok);
    ASSERT_EQ(swrconfig_1608(handle, 0x28, 8, start.data()), err_ok);
    const uint8_t ar = 0xDF;  // zone 5 needs an authentication
    ASSERT_EQ(wac_1608(handle, 5, 1, &ar), err_ok);
    uint8_t buffer[8];
    EXPECT_EQ(srd_1608(handle, 5, 0, 8, buffer), refused);

    // The host's side: the card's cryptogram, a random value, the shared
    // seed; the frame carries the random value and the first result.
    struct host_answer {
        bytes frame_data, next;
    };
    // Reads the cryptogram from the card on each call, so the answer fits the card's present
    // state. SetInit must come before Authenticate, which takes no input of its own and works on
    // the state SetInit leaves behind.
    auto compute = [&](const bytes& random) {
        uint8_t cryptogram[8], out1[8], out2[8];
        EXPECT_EQ(srdconfig_1608(handle, 0x28, 8, cryptogram), err_ok);
        SetInit(cryptogram, random.data(), seed.data());
        Authenticate(out1, out2);
        // frame_data starts with the 8 random bytes and gets out1 appended, which makes the 16
        // bytes init_auth_1608 demands. out2 is kept as the cryptogram to expect after a success.
        host_answer a{random, bytes(out2, out2 + 8)};
        a.frame_data.insert(a.frame_data.end(), out1, out1 + 8);
        return a;
    };
    const bytes random = hex("01 23 45 67 89 AB CD EF");
    host_answer spoilt = compute(random);
    // Flips one bit in the last byte of the first result; the random value stays intact, so only
    // the answer is wrong.
    spoilt.frame_data[15] ^= 0x01;
    EXPECT_EQ(init_auth_1608(handle, 16, spoilt.frame_data.data()), refused);
    EXPECT_EQ(read_config(0x20), 0xFE);  // the attempt counter
    // A failed attempt must leave the cryptogram alone. The good answer below is therefore
    // computed from the same values as the spoilt one.
    EXPECT_EQ(bytes(&card->config(0x28), &card->config(0x28) + 8), start);

    const host_answer good = compute(random);
    EXPECT_EQ(init_auth_1608(handle, 16, good.frame_data.data()), err_ok);
    // A success restores the attempt counter, just as a right code does.
    EXPECT_EQ(read_config(0x20), 0xFF);
    EXPECT_EQ(srd_1608(handle, 5, 0, 8, buffer), err_ok);
    // The card's new cryptogram is the host's second result.
    bytes cryptogram(8);
    EXPECT_EQ(srdconfig_1608(handle, 0x28, 8, cryptogram.data()), err_ok);
    EXPECT_EQ(cryptogram, good.next);
    EXPECT_NE(cryptogram, start);

    // A replayed frame no longer fits the changed cryptogram; a fresh answer does.
    EXPECT_EQ(init_auth_1608(handle, 16, good.frame_data.data()), refused);
    // The failed attempt has also ended the earlier authentication, so zone 5 is closed again.
    EXPECT_EQ(srd_1608(handle, 5, 0, 8, buffer), refused);
    // The random value is the same as before, but the cryptogram read by compute has changed, and
    // so has the answer.
    EXPECT_EQ(init_auth_1608(handle, 16, compute(random).frame_data.data()), err_ok);
    EXPECT_EQ(srd_1608(handle, 5, 0, 8, buffer), err_ok);
    ASSERT_EQ(reset_1608(handle, 4, buffer), err_ok);
    EXPECT_EQ(srd_1608(handle, 5, 0, 8, buffer), refused);  // a reset ends the authentication
}

// The saved state must carry both the user memory and the fuse to another card object.
TEST_F(At88sc1608, StateSurvivesSaveAndLoad) {
    const bytes data = counting(300, 0x05);
    // Spans two zones: 156 bytes to the end of zone 6 and 144 in zone 7.
    ASSERT_EQ(swr_1608(handle, 6, 100, 300, data.data()), err_ok);
    unlock();
    ASSERT_EQ(psnl_1608(handle), err_ok);
    const bytes state = card->save();

    auto copy = sim::make_card("1608");
    // Loaded before the card is handed to the reader, because the move leaves copy empty.
    ASSERT_TRUE(copy->load(state));
    reader.insert(std::move(copy));
    bytes back(300);
    EXPECT_EQ(srd_1608(handle, 6, 100, 300, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // Starts at 0xEE so that the expected 0x00 can only come from the card.
    uint8_t fuse = 0xEE;
    EXPECT_EQ(srfus_1608(handle, 1, &fuse), err_ok);
    EXPECT_EQ(fuse, 0x00);

    // load must refuse a state saved by another card type, and below one that is a single byte
    // short.
    EXPECT_FALSE(sim::make_card("1608")->load(sim::make_card("sle4442")->save()));
    EXPECT_FALSE(sim::make_card("1608")->load(bytes(state.begin(), state.end() - 1)));
}

}  // namespace
}  // namespace cardrw::test
