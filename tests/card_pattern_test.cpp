// The card command pattern itself, with tables of its own over a plain
// virtual card, so that every variation a family can choose is exercised.
#include <algorithm>

#include "cards/pattern.h"
#include "sim/statuses.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using namespace cards;

// Answers the reads 0x61, 0x65 and 0x6E with bytes equal to the low byte of
// their card address (two per card byte for 0x6E, the second its
// complement), and acknowledges everything else. short_by takes bytes off
// every answer.
class echo_card final : public sim::card_model {
public:
    // The name has no influence on the answers; what the card returns depends on the command code,
    // the address, the count and short_by.
    std::string name() const override { return "echo"; }
    sim::answer handle(const sim::command& c) override {
        sim::answer a;
        // Writes and erases leave here with an empty answer, so short_by affects the three reads
        // and nothing else.
        if (c.code != 0x61 && c.code != 0x65 && c.code != 0x6E) return a;
        for (uint32_t i = 0; i < c.count(); ++i) {
            a.data.push_back(uint8_t(c.address + i));
            // With 0x6E the answer holds twice as many bytes as units: address 5 gives 05 FA,
            // address 6 gives 06 F9.
            if (c.code == 0x6E) a.data.push_back(uint8_t(~(c.address + i)));
        }
        // The minimum keeps the start of the erased range inside the vector when short_by exceeds
        // the answer; the answer then simply becomes empty.
        a.data.erase(a.data.end() - std::ptrdiff_t(std::min(a.data.size(), short_by)), a.data.end());
        return a;
    }
    size_t short_by = 0;
};

class Pattern : public card_test<echo_card> {};

// last is the highest address a transfer may start at, and end is one past the highest unit it may
// touch. Here both describe 0 to 255: address 0 with length 256 passes, address 10 with length 247
// would reach 257 and fails.
constexpr card_op plain{.target = 0x5A, .command = 0x61, .last = 255, .end = 256};
// Starts are limited to 0 to 21, yet a transfer may run on to 177. With the length checked first,
// address 22 with length 0 reports the length, whereas plain reports the address for 256 with
// length 0.
constexpr card_op zoned{.target = 0x5A, .command = 0x61, .last = 21, .end = 178, .order = check_order::length_first};
// overrun replaces the code for running past the end: 100 + 413 = 513 is beyond 512 and gives
// err_address. A length of 0 still gives err_length.
constexpr card_op overrun_as_address{.target = 0x5A, .command = 0x62, .last = 511, .end = 512, .overrun = err_address};
// The gap bars starting addresses 14 to 39 inclusive. It does not bar running across them: address
// 13 with length 39 covers 13 to 51 and is accepted.
constexpr card_op with_hole{.target = 0x5A, .command = 0x76, .last = 51, .end = 52, .gap_first = 14, .gap_last = 39};
// first sets a lower bound above zero, so 7 is refused just as 13 is.
constexpr card_op narrow{.target = 0x5A, .command = 0x70, .first = 8, .last = 12, .end = 13};

TEST_F(Pattern, ChecksArgumentsInTheFamilysOrderWithoutSending) {
    struct row {
        const card_op* op;
        int16_t address, length;
        result expected;
    };
    // The rows sit on the limits, one step either side: for zoned, 0 + 178 just fits and 21 + 158
    // = 179 is one too many.
    const row rows[] = {
        {&plain, -1, 1, err_address},        {&plain, 256, 1, err_address},
        {&plain, 256, 0, err_address},       {&plain, 0, 0, err_length},
        {&plain, 0, -5, err_length},         {&plain, 10, 247, err_length},
        {&plain, 0, 256, err_ok},            {&zoned, 22, 0, err_length},
        {&zoned, 22, 1, err_address},        {&zoned, 21, 158, err_length},
        {&zoned, 0, 178, err_ok},            {&overrun_as_address, 100, 413, err_address},
        {&overrun_as_address, 100, 0, err_length}, {&with_hole, 13, 39, err_ok},
        {&with_hole, 14, 1, err_address},    {&with_hole, 39, 1, err_address},
        {&with_hole, 40, 13, err_length},    {&narrow, 7, 1, err_address},
        {&narrow, 13, 1, err_address},       {&narrow, 12, 1, err_ok},
    };
    for (const row& r : rows) {
        EXPECT_EQ(check_range(*r.op, r.address, r.length), r.expected) << r.address << "," << r.length;
        // Accepted rows stop here, because sending them would record frames and defeat the check
        // after the loop that nothing went out.
        if (r.expected == err_ok) continue;
        uint8_t buffer[600];
        EXPECT_EQ(card_read(handle, *r.op, r.address, r.length, buffer), r.expected);
        EXPECT_EQ(card_write(handle, *r.op, r.address, r.length, buffer), r.expected);
        EXPECT_EQ(card_erase(handle, *r.op, r.address, r.length), r.expected);
    }
    EXPECT_TRUE(frames().empty());
}

TEST_F(Pattern, CutsTransfersIntoPiecesInAscendingOrder) {
    // base is added to the caller's address in the frame but plays no part in the range check:
    // address 10 goes out as 0B 01 00 0A.
    constexpr card_op far{.target = 0x5A, .command = 0x61, .last = 1023, .end = 1024, .base = 0x0B010000};
    uint8_t buffer[300];
    ASSERT_EQ(card_read(handle, far, 10, 289, buffer), err_ok);
    // 289 units go out as 144 + 144 + 1, since far sets no piece size of its own. After the
    // command come a two-byte length (7 for target, four address bytes and two count bytes) and
    // those bytes; the address advances from 0A to 9A to 12A.
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA 61 00 07 5A 0B 01 00 0A 00 90"),
                                            frame("AA 61 00 07 5A 0B 01 00 9A 00 90"),
                                            frame("AA 61 00 07 5A 0B 01 01 2A 00 01")}));
    EXPECT_EQ(bytes(buffer, buffer + 289), counting(289, 10));

    clear_frames();
    const bytes data = counting(145, 0x40);
    ASSERT_EQ(card_write(handle, far.with_command(0x60), 0, 145, data.data()), err_ok);
    // A write frame carries no count; its size shows in the length alone: 0x95 is 5 + 144 and 06
    // is 5 + 1. The second piece must take its data from offset 144 of the caller's buffer.
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA 60 00 95 5A 0B 01 00 00", bytes(data.begin(), data.begin() + 144)),
                                            frame("AA 60 00 06 5A 0B 01 00 90", {data[144]})}));

    clear_frames();
    // Exactly one full piece gives one frame, with no empty piece after it. An erase carries a
    // count as a read does, and no data.
    ASSERT_EQ(card_erase(handle, far.with_command(0x76), 0, 144), err_ok);
    EXPECT_EQ(frames(), std::vector<bytes>{frame("AA 76 00 07 5A 0B 01 00 00 00 90")});
}

TEST_F(Pattern, TwoBytesPerUnitFillTheBufferBackToBackAndGoOutWhole) {
    // Address, length and piece count units, not bytes: a piece of 72 units is 144 bytes of reply.
    constexpr card_op pairs{.target = 0x5A, .command = 0x6E, .last = 1020, .end = 1021, .piece = 72, .unit_bytes = 2};
    // Two bytes more than the 150 units need, so that a copy running over the end shows in byte
    // 300.
    bytes buffer(2 * 150 + 2, 0xEE);
    ASSERT_EQ(card_read(handle, pairs, 5, 150, buffer.data()), err_ok);
    // 150 units split into 72 + 72 + 6. The card address moves by 72 a piece (05, 4D, 95) while
    // the buffer position must move by 144.
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA 6E 00 07 5A 00 00 00 05 00 48"),
                                            frame("AA 6E 00 07 5A 00 00 00 4D 00 48"),
                                            frame("AA 6E 00 07 5A 00 00 00 95 00 06")}));
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(buffer[size_t(2 * i)], uint8_t(5 + i));
        EXPECT_EQ(buffer[size_t(2 * i + 1)], uint8_t(~(5 + i)));
    }
    EXPECT_EQ(buffer[300], 0xEE);
    // A write of 2 units (a word-organised chip) sends 4 bytes.
    clear_frames();
    const bytes words = hex("01 02 03 04");
    ASSERT_EQ(card_write(handle, pairs.with_command(0x60), 60, 2, words.data()), err_ok);
    EXPECT_EQ(frames(), std::vector<bytes>{frame("AA 60 00 09 5A 00 00 00 3C 01 02 03 04")});
}

TEST_F(Pattern, AReplyShorterThanTheCopyFailsAndLeavesTheBufferAlone) {
    // The read of 4 below is therefore answered with 3 bytes, in a reply that is otherwise a
    // success.
    card->short_by = 1;
    bytes buffer(8, 0xEE);
    EXPECT_EQ(card_read(handle, plain, 0, 4, buffer.data()), err_read);
    // The length has to be checked before the copy; otherwise the three bytes that did arrive
    // would be in the buffer.
    EXPECT_EQ(buffer, bytes(8, 0xEE));
    // A field copied from behind a skipped byte needs the skipped byte too.
    constexpr card_field behind{.target = 0x5A, .command = 0x65, .size = 3, .count = 4, .skip = 1};
    // The field asks for 4 bytes and gets 3. That would satisfy size alone, but skip + size is 1 +
    // 3 = 4.
    EXPECT_EQ(field_read(handle, behind, 3, buffer.data()), err_read);
    card->short_by = 0;
    EXPECT_EQ(field_read(handle, behind, 3, buffer.data()), err_ok);
    // The card answers 00 01 02 03; the leading 00 is dropped, three bytes are copied and the
    // fourth place keeps its EE.
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 4), hex("01 02 03 EE"));
}

TEST_F(Pattern, AFailingPieceEndsTheTransferWithItsCode) {
    bytes buffer(300, 0xEE);
    // 256 units are 144 + 112, so the fault hits the second piece. Two frames in all means that
    // the refused piece is not sent again.
    fault_on_frame(2, "status=0x87");
    EXPECT_EQ(card_read(handle, plain, 0, 256, buffer.data()), -0x87);
    EXPECT_EQ(frames().size(), 2u);
    // Pieces are copied as they arrive, so after a failure the caller holds the data of those that
    // succeeded, and nothing of the failed one.
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 144), counting(144));
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(156, 0xEE));
}

TEST_F(Pattern, ZonesCheckTheLengthThenTheZoneThenTheZonesLimits) {
    // Each zone is an operation of its own, with addresses counted from its base. Zone 1 starts at
    // offset 0x16 = 22, right behind the last start of zone 0, and 22 + 156 gives the same 178 as
    // the end of zone 0.
    static constexpr card_op zone_ops[] = {
        {.target = 0x72, .command = 0x61, .last = 21, .end = 178, .order = check_order::length_first},
        {.target = 0x72, .command = 0x61, .last = 69, .end = 156, .base = 0x00010016, .order = check_order::length_first},
    };
    // The second member is the code returned for a zone number without an entry, such as 2 or -1
    // here.
    constexpr card_zones as_address{zone_ops, err_address};
    constexpr card_zones as_length{zone_ops, err_length};
    uint8_t buffer[200];
    // Both the zone and the length are wrong, and the length wins.
    EXPECT_EQ(zone_read(handle, as_address, 2, 0, 0, buffer), err_length);
    EXPECT_EQ(zone_read(handle, as_address, 2, 0, 1, buffer), err_address);
    EXPECT_EQ(zone_read(handle, as_address, -1, 0, 1, buffer), err_address);
    EXPECT_EQ(zone_write(handle, as_length, 2, 0, 1, buffer), err_length);
    // Address 70 would be wrong in zone 0 as well, but 157 below would fit there; its refusal
    // shows that the limits of zone 1 are applied.
    EXPECT_EQ(zone_erase(handle, as_length, 1, 70, 1), err_address);
    EXPECT_EQ(zone_read(handle, as_address, 1, 0, 157, buffer), err_length);
    EXPECT_TRUE(frames().empty());
    ASSERT_EQ(zone_read(handle, as_address, 1, 0, 1, buffer), err_ok);
    EXPECT_EQ(frames(), std::vector<bytes>{frame("AA 61 00 07 72 00 01 00 16 00 01")});
}

TEST_F(Pattern, FixedFieldsTakeOnlyTheirSize) {
    constexpr card_field code{.target = 0x5A, .command = 0x64, .address = 0x000003FE, .size = 2};
    constexpr card_field erase{.target = 0x5A, .command = 0x76, .address = 8, .size = 2};
    const bytes value = hex("12 34");
    // A fixed field accepts its exact size and nothing else: a shorter length is refused as well
    // as a longer one.
    for (int16_t wrong : {1, 3, 0, -2}) {
        uint8_t buffer[4];
        EXPECT_EQ(field_read(handle, code, wrong, buffer), err_length);
        EXPECT_EQ(field_write(handle, code, wrong, value.data()), err_length);
        EXPECT_EQ(field_erase_write(handle, erase, code, wrong, value.data()), err_length);
    }
    EXPECT_TRUE(frames().empty());
    // The erase and the write are separate fields, each with its own address (8 and 3FE), and the
    // erase must go out first. Its count comes from the field's size.
    ASSERT_EQ(field_erase_write(handle, erase, code, 2, value.data()), err_ok);
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA 76 00 07 5A 00 00 00 08 00 02"),
                                            frame("AA 64 00 07 5A 00 00 03 FE 12 34")}));
    // A failed erase sends no write.
    clear_frames();
    fault_on_frame(1, "status=0x87");
    EXPECT_EQ(field_erase_write(handle, erase, code, 2, value.data()), -0x87);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(Pattern, SwitchesSendFFForAnyModeButZero) {
    constexpr card_field fuse{.target = 0x5A, .command = 0x80, .size = 1};
    for (int16_t mode : {int16_t(0), int16_t(1), int16_t(5), int16_t(-1)}) {
        clear_frames();
        ASSERT_EQ(field_switch(handle, fuse, mode), err_ok);
        // The mode is mapped, not truncated: 5 goes out as FF, not as 05.
        EXPECT_EQ(frames(), std::vector<bytes>{frame("AA 80 00 06 5A 00 00 00 00", {uint8_t(mode ? 0xFF : 0x00)})});
    }
}

TEST_F(Pattern, CountersCountTheBitsUnderTheirMaskAndAreWrittenOnlyOnSuccess) {
    // The echo card answers the byte of its address: 0x0A at 10, 0xF1 at 0xF1.
    struct row {
        uint32_t address;
        int16_t size;
        uint8_t mask;
        int16_t expected;
    };
    // 0x0A has two bits set. 0xF1 has four in its upper half and one in its lower, which the masks
    // separate. Two bytes from 0xF0 add up as 4 + 5 = 9.
    const row rows[] = {{0x0A, 1, 0xFF, 2}, {0xF1, 1, 0xF0, 4}, {0xF1, 1, 0x0F, 1}, {0xF0, 2, 0xFF, 9}};
    for (const row& r : rows) {
        const card_counter c{{.target = 0x5A, .command = 0x61, .address = r.address, .size = r.size}, r.mask};
        int16_t counter = -1;
        ASSERT_EQ(counter_read(handle, c, &counter), err_ok);
        EXPECT_EQ(counter, r.expected) << r.address;
    }
    const card_counter c{{.target = 0x5A, .command = 0x61, .size = 1}};
    int16_t counter = 77;
    // The frame number counts from this call, not from the start of the test: the four reads above
    // have already been sent.
    fault_on_frame(1, "silent");
    EXPECT_EQ(counter_read(handle, c, &counter), err_timeout);
    EXPECT_EQ(counter, 77);
}

TEST_F(Pattern, AFlagBitIsWrittenBackOnlyWhenSet) {
    // The echo card's byte at 0xC5 is 0xC5.
    constexpr card_flag flag{{.target = 0x5A, .command = 0x61, .address = 0xC5, .size = 1},
                             {.target = 0x5A, .command = 0x60, .address = 0xC5, .size = 1}};
    // 0xC5 is 1100 0101, so bit 7 is set and the byte goes back as 0x45, its other bits unchanged.
    ASSERT_EQ(flag_clear(handle, flag, 7), err_ok);
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA 61 00 07 5A 00 00 00 C5 00 01"),
                                            frame("AA 60 00 06 5A 00 00 00 C5 45")}));
    clear_frames();
    // Bit 5 of 0xC5 is already 0, so the read is the whole exchange. The echo card stores nothing,
    // hence it still answers 0xC5 after the write above.
    ASSERT_EQ(flag_clear(handle, flag, 5), err_ok);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(Pattern, IdentifiesByPatternsAndByTheSlot) {
    // The echo card's identification bytes at 0xA2 are A2 A3 A4.
    static constexpr id_pattern patterns[] = {"A2 .. A5", "A2 A3 .."};
    // Two dots match any byte. Neither pattern fits A2 A3 A4: the first fails on its second byte,
    // the second on its third.
    static constexpr id_pattern others[] = {"A2 A4", ".. .. A5"};
    constexpr card_field at_a2{.target = 0x5A, .command = 0x61, .address = 0xA2, .size = 3};
    EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = patterns}), err_ok);
    EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = others}), err_card_type);
    {
        // Two entries of two bytes; the second, A2 A3, matches the start of the three bytes read
        // although no built-in pattern does.
        scoped_id_codes codes(5, 2, hex("11 11 A2 A3"));
        EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = others, .slot = 5}), err_ok);
        // Only the first count entries are consulted.
        scoped_id_codes one(5, 1, hex("11 11 A2 A3"));
        EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = others, .slot = 5}), err_card_type);
    }
    fault_on_frame(1, "silent");
    EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = patterns}), err_timeout);
    // The same silence gives two results: a failed read normally keeps its own code, and
    // every_failure_is_type turns it into err_card_type.
    fault_on_frame(1, "silent");
    EXPECT_EQ(identify(handle, {.read = at_a2, .built_in = patterns, .every_failure_is_type = true}), err_card_type);
}

}  // namespace
}  // namespace cardrw::test
