// AT24C and AT93C EEPROM cards: frames, argument checks, transfers in pieces,
// erase-all and detection against the virtual cards.
#include <functional>
#include <string>

#include "cards/eeprom.h"
#include "sim/cards.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

using read_fn = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, uint8_t*);
using write_fn = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, const uint8_t*);
using detect_fn = int16_t(CARDRW_CALL*)(int32_t);

// One row of the chip table that the tests below loop over. Offsets and lengths passed to read and
// write count address units, while buffers and card contents count bytes, so a test multiplies by
// unit when it crosses over. The 93c46a has 64 units of 2 bytes and therefore holds 128 bytes.
struct chip {
    const char* name;  // the virtual card's name
    int16_t capacity;  // in address units
    uint8_t unit;      // bytes per address unit
    read_fn read;
    write_fn write;
    detect_fn detect;
    // Reads past the end give err_length on every chip, but writes differ: the 24c04 row expects
    // err_address, as for 413 bytes at offset 100 of 512, and the other rows expect err_length.
    result write_overrun;  // the code of a write past the end
};

// Tests depend on more than the values here: a name starting with '2' selects the AT24C rows, and
// the address of a row serves as the chip's identity. A new row is also run against the detection
// of each other chip.
const chip chips[] = {
    {"24c01a", 128, 1, srd_24c01a, swr_24c01a, chk_24c01a, err_length},
    {"24c02", 256, 1, srd_24c02, swr_24c02, chk_24c02, err_length},
    {"24c04", 512, 1, srd_24c04, swr_24c04, chk_24c04, err_address},
    {"24c08", 1024, 1, srd_24c08, swr_24c08, chk_24c08, err_length},
    {"24c16", 2048, 1, srd_24c16, swr_24c16, chk_24c16, err_length},
    {"24c32", 4096, 1, srd_24c32, swr_24c32, chk_24c32, err_length},
    {"24c64", 8192, 1, srd_24c64, swr_24c64, chk_24c64, err_length},
    {"93c46a", 64, 2, srd_93c46a, swr_93c46a, chk_93c46a, err_length},
    {"93c46", 128, 1, srd_93c46, swr_93c46, chk_93c46, err_length},
    {"93c57", 256, 1, srd_93c57, swr_93c57, chk_93c57, err_length},
    {"93c66", 512, 1, srd_93c66, swr_93c66, chk_93c66, err_length},
};

// Bytes that differ from their neighbours and from an erased card.
bytes pattern(size_t n, uint8_t seed = 11) {
    bytes b(n);
    // 37 is odd, so 256 consecutive bytes are all different and then the pattern repeats. With the
    // default seed it starts 11, 48, 85. Another seed shifts every value, which lets a test tell
    // written data from what was there before.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + seed);
    return b;
}

// The bytes a virtual card of the named chip holds.
size_t card_size(const char* name) { return sim::make_card(name)->save().size(); }

// Fixture for the virtual cards. Tests set up a card with insert(), call the exported functions
// through the open handle, then compare contents() and the frames sent.
class Eeprom : public reader_test {
protected:
    // Puts a card of the named chip with the given contents in the slot.
    sim::card_model& insert(const std::string& name, const bytes& contents) {
        auto card = sim::make_card(name);
        EXPECT_TRUE(card) << name;
        // The reference is taken before card is moved into the reader below, because the
        // moved-from pointer can no longer be used to reach the card.
        sim::card_model& c = *card;
        EXPECT_TRUE(c.load(contents)) << name;
        reader.insert(std::move(card));
        return c;
    }
    // Fills the whole chip with the default seed, so a test can check for unchanged contents
    // against pattern(size) without keeping a copy. The size is in bytes: 64 * 2 = 128 for the
    // 93c46a.
    sim::card_model& insert(const chip& c) { return insert(c.name, pattern(size_t(c.capacity) * c.unit)); }
    // Asks the virtual card itself instead of reading through the handle, so a check shows what
    // the card holds and not what a read call reports.
    bytes contents() const { return reader.card()->save(); }
};

// ---- Frames ----------------------------------------------------------------

// One expected frame: a whole frame in hex, its block check written out, or a
// head in hex followed by a run of the caller's data and the block check.
// (support/cards.h's frame() always computes the block check.)
struct frame_shape {
    const char* hex;
    size_t data_from = 0;
    // Zero means that hex is already the complete frame, including its block check.
    size_t data_count = 0;
};

// Builds the frame to compare with. The length field inside hex has to agree with data_count: in
// AA 62 00 95 it is 0x95 = 149, which is one chip byte, four address bytes and 144 data bytes.
bytes expected_frame(const frame_shape& f, const bytes& data) {
    // These frames spell out their block check, the XOR of the bytes before it, so adding one here
    // would make them a byte too long.
    if (!f.data_count) return hex(f.hex);
    bytes out = hex(f.hex);
    // data_from and data_count are byte positions in the caller's buffer, not card addresses. Four
    // words written to the 93c46a are therefore a run of 8.
    out.insert(out.end(), data.begin() + long(f.data_from), data.begin() + long(f.data_from + f.data_count));
    return with_bcc(out);
}

// Pins the exact bytes and the split into pieces of at most 144 data bytes. Reading 246 bytes at
// 10 gives 144 at 0x0A and then 102 at 0x9A = 154. Writing 400 bytes at 100 gives pieces at 100,
// 244 and 388, the last with 112 bytes.
TEST_F(Eeprom, FramesAreTheDocumentedBytes) {
    // Longer than the longest write in the table, 400 bytes. The write rows capture this buffer by
    // reference and expected_frame() cuts its runs from the same bytes, so both sides have to use
    // this one object.
    const bytes data = pattern(600, 3);
    struct row {
        const char* call;
        const char* card;
        // The second argument is the read buffer. Writes and erases ignore it, so that one
        // signature fits all rows.
        std::function<result(int32_t, uint8_t*)> run;
        std::vector<frame_shape> frames;
    };
    // The write command depends on the chip: 0x60 for 93c46a, 93c46 and 93c57, but 0x62 for 93c66
    // and the AT24C chips. Reads use 0x61 and erase-all 0x78. The byte after the length field
    // selects the chip.
    const row rows[] = {
        {"srd_24c01a(1, 1)", "24c01a", [](int32_t h, uint8_t* b) { return srd_24c01a(h, 1, 1, b); },
         {{"AA 61 00 07 60 00 00 00 01 00 01 AC"}}},
        {"srd_24c01a(0, 128)", "24c01a", [](int32_t h, uint8_t* b) { return srd_24c01a(h, 0, 128, b); },
         {{"AA 61 00 07 60 00 00 00 00 00 80 2C"}}},
        {"swr_24c02(1, 1, 30)", "24c02",
         [](int32_t h, uint8_t*) {
             const uint8_t one = 0x30;
             return swr_24c02(h, 1, 1, &one);
         },
         {{"AA 62 00 06 61 00 00 00 01 30 9E"}}},
        {"srd_24c02(10, 246)", "24c02", [](int32_t h, uint8_t* b) { return srd_24c02(h, 10, 246, b); },
         {{"AA 61 00 07 61 00 00 00 0A 00 90 37"}, {"AA 61 00 07 61 00 00 00 9A 00 66 51"}}},
        {"srd_24c08(0, 144)", "24c08", [](int32_t h, uint8_t* b) { return srd_24c08(h, 0, 144, b); },
         {{"AA 61 00 07 62 00 00 00 00 00 90 3E"}}},
        {"swr_24c04(100, 400)", "24c04", [&](int32_t h, uint8_t*) { return swr_24c04(h, 100, 400, data.data()); },
         {{"AA 62 00 95 62 00 00 00 64", 0, 144},
          {"AA 62 00 95 62 00 00 00 F4", 144, 144},
          {"AA 62 00 75 62 00 00 01 84", 288, 112}}},
        {"srd_24c16(1000, 145)", "24c16", [](int32_t h, uint8_t* b) { return srd_24c16(h, 1000, 145, b); },
         {{"AA 61 00 07 64 00 00 03 E8 00 90 D3"}, {"AA 61 00 07 64 00 00 04 78 00 01 D5"}}},
        {"swr_24c32(4095, 1)", "24c32",
         [](int32_t h, uint8_t*) {
             const uint8_t one = 0x55;
             return swr_24c32(h, 4095, 1, &one);
         },
         {{"AA 62 00 06 65 00 00 0F FF 55 0E"}}},
        {"srd_24c64(8000, 192)", "24c64", [](int32_t h, uint8_t* b) { return srd_24c64(h, 8000, 192, b); },
         {{"AA 61 00 07 66 00 00 1F 40 00 90 65"}, {"AA 61 00 07 66 00 00 1F D0 00 30 55"}}},
        {"swr_93c46a(60, 4)", "93c46a", [&](int32_t h, uint8_t*) { return swr_93c46a(h, 60, 4, data.data()); },
         {{"AA 60 00 0D 68 00 00 00 3C", 0, 8}}},
        {"srd_93c46a(60, 4)", "93c46a", [](int32_t h, uint8_t* b) { return srd_93c46a(h, 60, 4, b); },
         {{"AA 61 00 07 68 00 00 00 3C 00 04 9C"}}},
        {"swr_93c46(0, 128)", "93c46", [&](int32_t h, uint8_t*) { return swr_93c46(h, 0, 128, data.data()); },
         {{"AA 60 00 85 69 00 00 00 00", 0, 128}}},
        {"srd_93c46(127, 1)", "93c46", [](int32_t h, uint8_t* b) { return srd_93c46(h, 127, 1, b); },
         {{"AA 61 00 07 69 00 00 00 7F 00 01 DB"}}},
        {"swr_93c57(100, 156)", "93c57", [&](int32_t h, uint8_t*) { return swr_93c57(h, 100, 156, data.data()); },
         {{"AA 60 00 95 6A 00 00 00 64", 0, 144}, {"AA 60 00 11 6A 00 00 00 F4", 144, 12}}},
        {"swr_93c66(300, 200)", "93c66", [&](int32_t h, uint8_t*) { return swr_93c66(h, 300, 200, data.data()); },
         {{"AA 62 00 95 6B 00 00 01 2C", 0, 144}, {"AA 62 00 3D 6B 00 00 01 BC", 144, 56}}},
        {"srd_93c66(500, 12)", "93c66", [](int32_t h, uint8_t* b) { return srd_93c66(h, 500, 12, b); },
         {{"AA 61 00 07 6B 00 00 01 F4 00 0C 5E"}}},
        {"eral_93c46a", "93c46a", [](int32_t h, uint8_t*) { return eral_93c46a(h); },
         {{"AA 78 00 05 68 00 00 00 00 BF"}}},
        {"eral_93c46", "93c46", [](int32_t h, uint8_t*) { return eral_93c46(h); }, {{"AA 78 00 05 69 00 00 00 00 BE"}}},
        {"eral_93c57", "93c57", [](int32_t h, uint8_t*) { return eral_93c57(h); }, {{"AA 78 00 05 6A 00 00 00 00 BD"}}},
        {"eral_93c66", "93c66", [](int32_t h, uint8_t*) { return eral_93c66(h); }, {{"AA 78 00 05 6B 00 00 00 00 BC"}}},
    };
    open();
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        // The contents do not matter here, but their size has to fit the chip, so card_size() asks
        // a throwaway card of the same name.
        insert(r.card, bytes(card_size(r.card), 0));
        // Drops what earlier rows sent, so that the count below covers this row's call alone.
        clear_frames();
        uint8_t buffer[600];
        EXPECT_EQ(r.run(handle, buffer), err_ok);
        const auto sent = frames();
        // This has to be an ASSERT: the loop below uses the index of a sent frame to index
        // r.frames, which would run past its end if too many frames were sent.
        ASSERT_EQ(sent.size(), r.frames.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(to_hex(sent[i]), to_hex(expected_frame(r.frames[i], data)));
    }
}

// ---- Argument checks ---------------------------------------------------------

TEST_F(Eeprom, ArgumentChecksReturnTheirCodesWithoutSending) {
    open();
    // The calls are expected to be refused before they touch the data, so the buffer may be
    // shorter than the longest length passed, which is 8193 for the 24c64.
    uint8_t buffer[1200] = {};
    struct row {
        const char* call;
        std::function<result()> run;
        result expected;
    };
    const row rows[] = {
        // The documented cases.
        {"swr_24c04(100, 413)", [&] { return swr_24c04(handle, 100, 413, buffer); }, err_address},
        {"srd_24c04(100, 413)", [&] { return srd_24c04(handle, 100, 413, buffer); }, err_length},
        {"srd_24c01a(128, 1)", [&] { return srd_24c01a(handle, 128, 1, buffer); }, err_address},
        {"srd_24c01a(0, 0)", [&] { return srd_24c01a(handle, 0, 0, buffer); }, err_length},
        {"swr_93c46a(60, 5)", [&] { return swr_93c46a(handle, 60, 5, buffer); }, err_length},
        {"swr_93c66(300, 213)", [&] { return swr_93c66(handle, 300, 213, buffer); }, err_length},
        // The address is checked before the length.
        {"swr_24c04(512, 0)", [&] { return swr_24c04(handle, 512, 0, buffer); }, err_address},
        {"srd_93c57(-1, 0)", [&] { return srd_93c57(handle, -1, 0, buffer); }, err_address},
        // 16-bit arguments with the sign bit set are negative.
        {"srd_24c64(0x8000, 1)", [&] { return srd_24c64(handle, int16_t(0x8000), 1, buffer); }, err_address},
        {"swr_24c64(0, 0xFFFF)", [&] { return swr_24c64(handle, 0, int16_t(0xFFFF), buffer); }, err_length},
        {"srd_93c46a(64, 1)", [&] { return srd_93c46a(handle, 64, 1, buffer); }, err_address},
        {"srd_93c46a(0, 65)", [&] { return srd_93c46a(handle, 0, 65, buffer); }, err_length},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.run(), r.expected) << r.call;
        // Checked inside the loop so that a stray frame is blamed on the call that sent it.
        // Nothing clears the record first, so it also has to be empty straight after open().
        EXPECT_TRUE(frames().empty()) << r.call;
    }
    // Every chip: the edges of its range.
    for (const chip& c : chips) {
        SCOPED_TRACE(c.name);
        const int16_t C = c.capacity;
        struct edge {
            int16_t offset, length;
            result read, write;
        };
        // For the 24c02 these are offset 256, offset -1, length 0, length -1 at 255, two bytes at
        // 255 and 257 bytes at 0. The first two fail on the address. The last two start inside the
        // chip and run past its end, which is where reads and writes can return different codes.
        const edge edges[] = {
            {C, 1, err_address, err_address},
            {-1, 1, err_address, err_address},
            {0, 0, err_length, err_length},
            {int16_t(C - 1), -1, err_length, err_length},
            {int16_t(C - 1), 2, err_length, c.write_overrun},
            {0, int16_t(C + 1), err_length, c.write_overrun},
        };
        for (const edge& e : edges) {
            EXPECT_EQ(c.read(handle, e.offset, e.length, buffer), e.read) << e.offset << ", " << e.length;
            EXPECT_EQ(c.write(handle, e.offset, e.length, buffer), e.write) << e.offset << ", " << e.length;
        }
        // One check after the six edges is enough, since a frame sent by any of them would still
        // be in the record.
        EXPECT_TRUE(frames().empty());
    }
}

// ---- Transfers -------------------------------------------------------------------

TEST_F(Eeprom, WritesAndReadsRoundTripOnEveryChip) {
    open();
    for (const chip& c : chips) {
        SCOPED_TRACE(c.name);
        const int16_t C = c.capacity;
        struct span {
            int16_t offset, length;
        };
        // The whole chip, its first unit, its last unit, and everything but those two. The last
        // span catches a transfer that spills over at either end; on the 24c02 it is 254 bytes at
        // 1, with bytes 0 and 255 left alone.
        for (span s : {span{0, C}, span{0, 1}, span{int16_t(C - 1), 1}, span{1, int16_t(C - 2)}}) {
            SCOPED_TRACE(std::to_string(s.offset) + ", " + std::to_string(s.length));
            // From units to bytes: the last word of the 93c46a is offset 63, length 1, which
            // becomes byte 126 and a count of 2.
            const size_t at = size_t(s.offset) * c.unit, n = size_t(s.length) * c.unit;
            // Seed 1 here against seed 99 for the data: in each of these spans every written byte
            // differs from the one it replaces, so a byte that was not written shows up in the
            // comparison.
            const bytes before = pattern(size_t(C) * c.unit, 1);
            insert(c.name, before);
            const bytes data = pattern(n, 99);
            EXPECT_EQ(c.write(handle, s.offset, s.length, data.data()), err_ok);
            bytes expected = before;
            // The expected card is the old contents with the written part laid over it, so the
            // comparison also covers the bytes outside the span.
            std::copy(data.begin(), data.end(), expected.begin() + long(at));
            EXPECT_EQ(contents(), expected);
            // The reads fill exactly their part of the buffer.
            bytes buffer(n + 8, 0xEE);
            EXPECT_EQ(c.read(handle, s.offset, s.length, buffer.data()), err_ok);
            EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + long(n)), data);
            EXPECT_EQ(bytes(buffer.begin() + long(n), buffer.end()), bytes(8, 0xEE));
        }
    }
}

// Covers what a caller is left with after a failure: the pieces before it stay done, later ones
// are not sent, and the code of the failed piece is returned.
TEST_F(Eeprom, PiecesStopAtTheFirstFailure) {
    open();
    // A read whose second piece fails keeps the first piece in the buffer.
    const bytes card = pattern(256);
    insert("24c02", card);
    fault_on_frame(2, "status=0x87");
    bytes buffer(246, 0xEE);
    // A status byte from the reader comes back negated, so 0x87 becomes -135.
    EXPECT_EQ(srd_24c02(handle, 10, 246, buffer.data()), -0x87);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 144), bytes(card.begin() + 10, card.begin() + 154));
    // The second piece would have brought 246 - 144 = 102 bytes. Their places still hold the fill
    // value, so the refused piece wrote nothing to the caller's buffer.
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(102, 0xEE));

    // A write whose second piece fails leaves the first piece written and
    // sends no third piece.
    insert("24c04", bytes(512, 0));
    clear_frames();
    fault_on_frame(2, "status=0x8A");
    const bytes data = pattern(400, 5);
    EXPECT_EQ(swr_24c04(handle, 100, 400, data.data()), -0x8A);
    // Undisturbed, this call takes three frames, for 144, 144 and 112 bytes. Two frames show that
    // it stopped at the refusal.
    EXPECT_EQ(frames().size(), 2u);
    bytes expected(512, 0);
    // Only the first piece, bytes 100 to 243, reached the card.
    std::copy(data.begin(), data.begin() + 144, expected.begin() + 100);
    EXPECT_EQ(contents(), expected);

    // Transport codes come back unchanged.
    struct row {
        const char* fault;
        result expected;
    };
    for (row r : {row{"silent", err_timeout}, row{"bcc", err_bcc}, row{"start", err_reply_start}}) {
        SCOPED_TRACE(r.fault);
        // One card serves the three calls, since this part checks codes and frame counts and does
        // not compare the contents.
        insert("93c66", pattern(512));
        const std::function<result()> calls[] = {
            [&] { return srd_93c66(handle, 0, 200, buffer.data()); },
            [&] { return swr_93c66(handle, 0, 200, data.data()); },
            [&] { return eral_93c66(handle); },
        };
        for (const auto& call : calls) {
            clear_frames();
            fault_on_frame(1, r.fault);
            EXPECT_EQ(call(), r.expected);
            // A transfer of 200 bytes takes two frames, 144 and 56, so a single frame shows that
            // the first failure ended it and that it was not repeated.
            EXPECT_EQ(frames().size(), 1u);
            // Let the unread rest of a bad reply arrive before the next purge.
            backend->advance_us(100'000);
        }
    }
}

TEST_F(Eeprom, EraseAllClearsTheWholeChipOrReturnsTheStatus) {
    open();
    struct row {
        const char* card;
        // The erase functions take a handle and return a code just like the detection functions,
        // so the same pointer type serves for both.
        detect_fn erase;
        size_t size;
    };
    const row rows[] = {{"93c46a", eral_93c46a, 128}, {"93c46", eral_93c46, 128},
                        {"93c57", eral_93c57, 256},   {"93c66", eral_93c66, 512}};
    for (const row& r : rows) {
        insert(r.card, pattern(r.size));
        EXPECT_EQ(r.erase(handle), err_ok) << r.card;
        EXPECT_EQ(contents(), bytes(r.size, 0xFF)) << r.card;
        // The erase above left the card full of 0xFF. It needs a fresh pattern, or a refused erase
        // could not be told from one that was carried out.
        insert(r.card, pattern(r.size));
        fault_on_frame(1, "status=0x87");
        EXPECT_EQ(r.erase(handle), -0x87) << r.card;
        EXPECT_EQ(contents(), pattern(r.size)) << r.card;
    }
    // An AT24C card does not know the command.
    insert("24c02", pattern(256));
    EXPECT_EQ(eral_93c57(handle), err_card_type);
}

// ---- Detection ---------------------------------------------------------------------

TEST_F(Eeprom, EachDetectionPassesForItsOwnChipOnlyAndLeavesContentsAlone) {
    open();
    for (const chip& card : chips) {
        const size_t size = size_t(card.capacity) * card.unit;
        // The two uniform fills make every cell look alike, so a read alone cannot tell a high
        // address from the low one it may wrap to. Detection then has to rely on the value it
        // writes. The three fills with 11 cards and 11 tests give 363 combinations.
        for (const bytes& before : {pattern(size), bytes(size, 0xFF), bytes(size, 0x00)}) {
            for (const chip& test : chips) {
                SCOPED_TRACE(std::string("chk_") + test.name + " on a " + card.name + " card");
                insert(card.name, before);
                // A row is recognised by its address, so both loops must go over chips by
                // reference; with copies the two would never be equal. Size would not do instead,
                // as 93c46a and 93c46 both hold 128 bytes.
                EXPECT_EQ(test.detect(handle), &test == &card ? err_ok : err_card_type);
                // Holds for the failing tests too: a detection that rejects the card still has to
                // put back what it wrote.
                EXPECT_EQ(contents(), before);
            }
        }
    }
}

// A probe answers "at least this large", not "exactly this chip": probe_24c04 rejects a 24c02 but
// accepts everything from the 24c04 to the 24c64. This is why chk_24c01a, for example, runs its
// own test and then needs probe_24c02 to fail.
TEST_F(Eeprom, ProbesPassFromTheirSizeUp) {
    open();
    struct probe {
        const char* name;
        // The probes are internal functions without the exports' calling convention, so detect_fn
        // is not used for them.
        result (*run)(int32_t);
        size_t at_least;
    };
    const probe probes[] = {
        {"probe_24c02", cards::probe_24c02, 256},   {"probe_24c04", cards::probe_24c04, 512},
        {"probe_24c08", cards::probe_24c08, 1024},  {"probe_24c16", cards::probe_24c16, 2048},
        {"probe_24c32", cards::probe_24c32, 4096},
    };
    for (const probe& p : probes) {
        for (const chip& c : chips) {
            if (c.name[0] != '2') continue;
            SCOPED_TRACE(std::string(p.name) + " on a " + c.name + " card");
            const bytes before = pattern(size_t(c.capacity));
            insert(c.name, before);
            EXPECT_EQ(p.run(handle), size_t(c.capacity) >= p.at_least ? err_ok : err_card_type);
            EXPECT_EQ(contents(), before);
        }
    }
    struct row {
        const char* card;
        result expected;
    };
    // The same rule in the AT93C family: the two 128-byte chips are too small, while 93c57 and
    // 93c66 pass. The 24c64 is large enough but belongs to the other family, so it is rejected.
    for (row r : {row{"93c46a", err_card_type}, row{"93c46", err_card_type}, row{"93c57", err_ok},
                  row{"93c66", err_ok}, row{"24c64", err_card_type}}) {
        const size_t size = card_size(r.card);
        insert(r.card, pattern(size));
        EXPECT_EQ(cards::probe_93c57(handle), r.expected) << r.card;
        EXPECT_EQ(contents(), pattern(size)) << r.card;
    }
}

// Sets the given bytes of an otherwise erased card.
bytes erased_with(size_t size, std::initializer_list<std::pair<size_t, uint8_t>> cells) {
    // 0xFF is the erased state, so a row names just the cells its detection looks at. If an
    // address is listed twice, the later value wins.
    bytes b(size, 0xFF);
    for (auto [at, value] : cells) b[at] = value;
    return b;
}

// Fixes the order of reads, probe writes and restores. The usual probe value is the saved or
// compared byte plus one: chk_24c16 finds 0xB0 at 1023, writes 0xB1 at 2047 and reads both again,
// so a card that wraps at 1024 would show the new value at 1023 as well.
TEST_F(Eeprom, DetectionSendsTheDocumentedSequence) {
    struct row {
        const char* call;
        const char* card;
        // The cells get distinct values so that each written byte in the frames can be traced to
        // the cell it came from. The same contents are expected again after the call.
        bytes contents;
        detect_fn run;
        result expected;
        std::vector<const char*> frames;  // without their block checks
    };
    const row rows[] = {
        {"chk_24c01a",
         "24c01a",
         erased_with(128, {{127, 0x50}}),
         chk_24c01a,
         err_ok,
         {
             "AA 61 00 07 60 00 00 00 7F 00 01",  // saved = byte 127
             "AA 62 00 06 60 00 00 00 7F 51",     // saved + 1
             "AA 61 00 07 60 00 00 00 7F 00 01",  // read back
             "AA 62 00 06 60 00 00 00 7F 50",     // saved back
             // probe_24c02: H = 255 lands on 127 of a 128-byte card.
             "AA 61 00 07 61 00 00 00 FF 00 01",
             "AA 61 00 07 61 00 00 00 7F 00 01",
             "AA 62 00 06 61 00 00 00 FF 51",
             "AA 61 00 07 61 00 00 00 FF 00 01",
             "AA 61 00 07 61 00 00 00 7F 00 01",  // the probe value: the probe fails
             "AA 62 00 06 61 00 00 00 FF 50",     // restore
         }},
        {"chk_24c16",
         "24c16",
         erased_with(2048, {{2047, 0xA0}, {1023, 0xB0}, {15, 0xC0}}),
         chk_24c16,
         err_ok,
         {
             "AA 61 00 07 64 00 00 07 FF 00 01",  // saved = byte 2047
             "AA 61 00 07 64 00 00 03 FF 00 01",  // v = byte 1023
             "AA 61 00 07 64 00 00 00 0F 00 01",  // saved15
             "AA 62 00 06 64 00 00 07 FF B1",     // v + 1 at 2047
             "AA 61 00 07 64 00 00 07 FF 00 01",
             "AA 61 00 07 64 00 00 03 FF 00 01",
             "AA 62 00 06 64 00 00 07 FF A0",  // saved back
             // probe_24c32: a two-byte address lands at its first byte, 15.
             "AA 61 00 07 65 00 00 0F FF 00 01",
             "AA 61 00 07 65 00 00 0F 00 00 01",
             "AA 62 00 06 65 00 00 0F FF C1",
             "AA 61 00 07 65 00 00 0F FF 00 01",
             "AA 61 00 07 65 00 00 0F 00 00 01",
             "AA 62 00 06 65 00 00 0F FF C0",  // restore
             "AA 62 00 06 64 00 00 00 0F C0",  // saved15 back
         }},
        {"chk_24c64 avoids the value at 7936",
         "24c64",
         erased_with(8192, {{8191, 0x77}, {4095, 0x41}, {7936, 0x42}}),
         chk_24c64,
         err_ok,
         {
             "AA 61 00 07 66 00 00 1F FF 00 01",
             "AA 61 00 07 66 00 00 0F FF 00 01",
             "AA 61 00 07 66 00 00 1F 00 00 01",
             "AA 62 00 06 66 00 00 1F FF 43",  // 0x41 + 1 is the value at 7936: 0x41 + 2
             "AA 61 00 07 66 00 00 1F FF 00 01",
             "AA 61 00 07 66 00 00 0F FF 00 01",
             "AA 61 00 07 66 00 00 1F 00 00 01",
             "AA 62 00 06 66 00 00 1F FF 77",
         }},
        {"chk_93c46a",
         "93c46a",
         erased_with(128, {{126, 0x10}, {127, 0x20}}),
         chk_93c46a,
         err_ok,
         {
             "AA 61 00 07 68 00 00 00 3F 00 01",  // word 63
             "AA 60 00 07 68 00 00 00 3F 11 21",
             "AA 61 00 07 68 00 00 00 3F 00 01",
             "AA 60 00 07 68 00 00 00 3F 10 20",
         }},
        {"chk_93c46",
         "93c46",
         erased_with(128, {{127, 0x70}}),
         chk_93c46,
         err_ok,
         {
             "AA 61 00 07 69 00 00 00 7F 00 01",
             "AA 60 00 06 69 00 00 00 7F 71",
             "AA 61 00 07 69 00 00 00 7F 00 01",
             "AA 60 00 06 69 00 00 00 7F 70",
             // probe_93c57: 255 lands on 127; H is not read back.
             "AA 61 00 07 6A 00 00 00 FF 00 01",
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 71",
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 70",
         }},
        {"chk_93c57",
         "93c57",
         erased_with(256, {{255, 0x20}, {127, 0x30}}),
         chk_93c57,
         err_ok,
         {
             "AA 61 00 07 6A 00 00 00 FF 00 01",
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 21",  // saved + 1
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 20",
             // chk_93c66, with its write command 0x62.
             "AA 61 00 07 6B 00 00 01 FF 00 01",
             "AA 61 00 07 6B 00 00 00 FF 00 01",
             "AA 62 00 06 6B 00 00 01 FF 21",
             "AA 61 00 07 6B 00 00 00 FF 00 01",
             "AA 62 00 06 6B 00 00 01 FF 20",
         }},
        {"chk_93c57 takes the byte at 127 for the probe value",
         "93c57",
         erased_with(256, {{255, 0x20}, {127, 0x21}}),
         chk_93c57,
         err_card_type,
         {
             "AA 61 00 07 6A 00 00 00 FF 00 01",
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 21",
             "AA 61 00 07 6A 00 00 00 7F 00 01",
             "AA 60 00 06 6A 00 00 00 FF 20",  // restore
         }},
    };
    open();
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        insert(r.card, r.contents);
        clear_frames();
        EXPECT_EQ(r.run(handle), r.expected);
        std::vector<std::string> expected, sent;
        // The rows leave out the block check, so it is added here before the comparison.
        for (const char* f : r.frames) expected.push_back(to_hex(with_bcc(hex(f))));
        for (const bytes& f : frames()) sent.push_back(to_hex(f));
        // Comparing the whole lists as hex text also covers their length and prints both sequences
        // when they differ.
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(contents(), r.contents);
    }
}

TEST_F(Eeprom, DetectionTurnsEveryFailureIntoCardType) {
    open();
    // chk_24c64 on its own card sends 8 frames: three reads, the probe write,
    // three reads, the write-back. A failure at frame k of them:
    struct row {
        size_t k;
        // Counts the failing frame and, once the probe write has been tried, the write-back after
        // it. A failure at frame 5 skips the remaining reads and goes straight to the write-back,
        // which makes 6.
        size_t frames_sent;
    };
    // At frame 4 the write-back is sent although the probe write itself failed: after a lost
    // answer the host cannot know whether the card already holds the probe value.
    const row rows[] = {
        {1, 1}, {2, 2}, {3, 3},          // nothing written yet
        {4, 5}, {5, 6}, {6, 7}, {7, 8},  // the probe write is undone
        {8, 8},                          // the write-back itself failed
    };
    const bytes before = erased_with(8192, {{8191, 0x77}, {4095, 0x41}, {7936, 0x42}});
    // A status means the reader did not carry the command out; a silent
    // reader did, but its answer was lost.
    struct failure {
        const char* fault;
        bool carried_out;
    };
    for (failure f : {failure{"status=0x87", false}, failure{"silent", true}}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(f.fault) + " at frame " + std::to_string(r.k));
            insert("24c64", before);
            clear_frames();
            fault_on_frame(r.k, f.fault);
            // Transfers pass on -0x87 or err_timeout for these same faults, while detection
            // reports err_card_type for both.
            EXPECT_EQ(chk_24c64(handle), err_card_type);
            EXPECT_EQ(frames().size(), r.frames_sent);
            bytes expected = before;
            // The probe value is 0x43 because 0x41 + 1 is already at 7936. It stays on the card
            // only if the write-back was refused; with a silent reader the write-back was done and
            // 0x77 is there again.
            if (r.k == 8 && !f.carried_out) expected[8191] = 0x43;
            EXPECT_EQ(contents(), expected);
            backend->advance_us(100'000);
        }
    }
}

TEST_F(Eeprom, Chk24c16WritesByte15BackAfterItsProbe) {
    open();
    // The write-back of byte 15 is the 14th frame; its failure fails the test.
    insert("24c16", erased_with(2048, {{15, 0xC0}}));
    clear_frames();
    // The frames before it are seven of the chip's own test and six of probe_24c32, so this fault
    // hits the restore of byte 15 and nothing else.
    fault_on_frame(14, "status=0x87");
    EXPECT_EQ(chk_24c16(handle), err_card_type);
    EXPECT_EQ(frames().size(), 14u);
    // A failing probe_24c32 (its first read) still gets byte 15 written back.
    insert("24c16", erased_with(2048, {{15, 0xC0}}));
    clear_frames();
    fault_on_frame(8, "status=0x87");
    // For chk_24c16 a failing probe_24c32 is the wanted outcome, as it means the chip is no
    // larger. A refused read inside that probe therefore still ends in err_ok.
    EXPECT_EQ(chk_24c16(handle), err_ok);
    // Seven frames of its own, the refused read and the write-back make 9. The ASSERT also guards
    // the index 8 used below.
    ASSERT_EQ(frames().size(), 9u);
    EXPECT_EQ(frames()[8], with_bcc(hex("AA 62 00 06 64 00 00 00 0F C0")));
}

TEST_F(Eeprom, CardsThatDropWritesAreNotDetected) {
    open();
    for (const chip& c : chips) {
        insert(c);
        // Both write commands have to be dropped to cover the table: 0x60 for the three smaller
        // AT93C chips, 0x62 for the others.
        fault("drop-write@cmd=60*always");
        fault("drop-write@cmd=62*always");
        // The AT93C span test reads back only the low address, where a
        // dropped write leaves no trace: chk_93c66 cannot tell.
        const bool blind = c.detect == chk_93c66;
        // chk_93c57 uses the same kind of span test but is not blind: it goes on to the chk_93c66
        // sequence, which passes when writes are dropped, and takes that as a sign of the larger
        // chip. The chips that read their own probe write back notice the loss directly.
        EXPECT_EQ(c.detect(handle), blind ? err_ok : err_card_type) << c.name;
        EXPECT_EQ(contents(), pattern(size_t(c.capacity) * c.unit)) << c.name;
        // The faults are set to last for always, so without this they would pile up from one chip
        // to the next.
        reader.faults.clear();
    }
}

}  // namespace
}  // namespace cardrw::test
