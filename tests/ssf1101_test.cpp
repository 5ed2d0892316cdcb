// SSF1101: frames, argument checks, the repeat and busy counters, the
// longer serial time-outs of the status and erase exchanges, and the
// virtual card.
#include <tuple>

#include "link/results.h"
#include "sim/card_ssf1101.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using sim::ssf1101_card;

// A write's data block: 66, the data, and the XOR of both.
bytes block(const bytes& data) { return with_bcc(bytes{0x66} + data); }

// Does not check the range: from + n must not exceed b.size(). The casts are there because
// iterator offsets are signed.
bytes slice(const bytes& b, size_t from, size_t n) { return bytes(b.begin() + long(from), b.begin() + long(from + n)); }

// Turns the settings into a tuple, which can be compared and stored as a whole. The expected
// values further down follow this order: read interval, read multiplier, read constant, write
// multiplier, write constant.
auto fields(const platform::timeouts& t) {
    return std::make_tuple(t.read_interval_ms, t.read_total_multiplier_ms, t.read_total_constant_ms,
                           t.write_total_multiplier_ms, t.write_total_constant_ms);
}

class Ssf1101 : public card_test<ssf1101_card> {
protected:
    // Hands out a reference, so a test that measures a change copies the counter first and
    // subtracts it afterwards.
    const platform::virtual_device_record& port() { return backend->record(path); }
    // The card is addressed by page and offset, its memory is one flat array: page 3, offset 500
    // is byte 3 * 1024 + 500 = 3572.
    bytes memory(size_t page, size_t offset, size_t n) { return slice(card->memory(), page * 1024 + offset, n); }
};

const bytes status_frame = frame("AA 77 00 05 6F 00 00 00 00");

// Transfers are split at page ends, and each piece of a write is an announcement followed by a
// separate data block. From page 5, offset 1000 only 24 bytes (18) fit, so the other 76 (4C) go to
// page 6, offset 0. Reading 1026 bytes from the last byte of page 2 takes 1 + 1024 + 1. Page,
// offset and count are sent high byte first, so page 511 is 01 FF.
TEST_F(Ssf1101, SendsTheDocumentedFrames) {
    static const bytes data = counting(3000, 0x11);
    static uint8_t buffer[3000];
    const frame_row rows[] = {
        {"swr 5 1000 100", [](int32_t h) { return swr_ssf1101(h, 5, 1000, 100, data.data()); }, err_ok,
         {frame("AA 60 00 07 6F 00 05 03 E8 00 18"), block(slice(data, 0, 24)),
          frame("AA 60 00 07 6F 00 06 00 00 00 4C"), block(slice(data, 24, 76))}},
        {"swr 0 0 1024", [](int32_t h) { return swr_ssf1101(h, 0, 0, 1024, data.data()); }, err_ok,
         {frame("AA 60 00 07 6F 00 00 00 00 04 00"), block(slice(data, 0, 1024))}},
        {"srd 511 0 1024", [](int32_t h) { return srd_ssf1101(h, 511, 0, 1024, buffer); }, err_ok,
         {frame("AA 61 00 07 6F 01 FF 00 00 04 00")}},
        {"srd 2 1023 1026", [](int32_t h) { return srd_ssf1101(h, 2, 1023, 1026, buffer); }, err_ok,
         {frame("AA 61 00 07 6F 00 02 03 FF 00 01"), frame("AA 61 00 07 6F 00 03 00 00 04 00"),
          frame("AA 61 00 07 6F 00 04 00 00 00 01")}},
        {"eral", [](int32_t h) { return eral_ssf1101(h); }, err_ok, {frame("AA 78 00 05 6F 00 00 00 00")}},
        {"chk", [](int32_t h) { return chk_ssf1101(h); }, err_ok,
         {status_frame, status_frame, status_frame, status_frame}},
    };
    expect_frames(rows);
}

// Reads and writes check in a different order. A read looks at the count first, and zero or less
// is err_length even with a bad page. A write looks at the place first, and then a count of zero
// or less is a success that sends nothing. The card holds 512 * 1024 = 524288 bytes, so that count
// fits only from page 0, offset 0, and not from offset 1.
TEST_F(Ssf1101, RefusesBadArgumentsWithoutSending) {
    static const bytes data(2048, 0x55);
    static uint8_t buffer[2048];
    const check_row rows[] = {
        {"srd 511 0 1025", [](int32_t h) { return srd_ssf1101(h, 511, 0, 1025, buffer); }, err_length},
        {"srd 5 0 0", [](int32_t h) { return srd_ssf1101(h, 5, 0, 0, buffer); }, err_length},
        {"srd 5 0 -1", [](int32_t h) { return srd_ssf1101(h, 5, 0, -1, buffer); }, err_length},
        {"srd 512 0 0: the count first", [](int32_t h) { return srd_ssf1101(h, 512, 0, 0, buffer); }, err_length},
        {"srd 0 1024 1", [](int32_t h) { return srd_ssf1101(h, 0, 1024, 1, buffer); }, err_address},
        {"srd 0 -1 1", [](int32_t h) { return srd_ssf1101(h, 0, -1, 1, buffer); }, err_address},
        {"srd 512 0 1", [](int32_t h) { return srd_ssf1101(h, 512, 0, 1, buffer); }, err_address},
        {"srd -1 0 1", [](int32_t h) { return srd_ssf1101(h, -1, 0, 1, buffer); }, err_address},
        {"srd 0 1 524288", [](int32_t h) { return srd_ssf1101(h, 0, 1, 524288, buffer); }, err_length},
        {"swr 5 0 0 sends nothing", [](int32_t h) { return swr_ssf1101(h, 5, 0, 0, data.data()); }, err_ok},
        {"swr 5 0 -7 sends nothing", [](int32_t h) { return swr_ssf1101(h, 5, 0, -7, data.data()); }, err_ok},
        {"swr 0 1024 1", [](int32_t h) { return swr_ssf1101(h, 0, 1024, 1, data.data()); }, err_address},
        {"swr 512 0 0: the place first", [](int32_t h) { return swr_ssf1101(h, 512, 0, 0, data.data()); },
         err_address},
        {"swr -1 0 1", [](int32_t h) { return swr_ssf1101(h, -1, 0, 1, data.data()); }, err_address},
        {"swr 511 1 1024", [](int32_t h) { return swr_ssf1101(h, 511, 1, 1024, data.data()); }, err_length},
    };
    expect_refused(rows);
}

// The range starts 524 bytes before the end of page 3 and is written as 524 + 1024 + 1024 + 428.
// It therefore ends in page 6 at offset 427, and the bytes at offset 499 of page 3 and 428 of page
// 6 must stay erased.
TEST_F(Ssf1101, WritesAcrossPagesAndReadsBack) {
    const bytes data = counting(3000, 0x40);
    ASSERT_EQ(swr_ssf1101(handle, 3, 500, 3000, data.data()), err_ok);
    EXPECT_EQ(memory(3, 500, 3000), data);
    EXPECT_EQ(memory(3, 499, 1), bytes{0xFF});
    EXPECT_EQ(memory(6, 428, 1), bytes{0xFF});
    // Two bytes longer than the read, to catch anything stored past the count.
    bytes back(3002, 0xEE);
    ASSERT_EQ(srd_ssf1101(handle, 3, 500, 3000, back.data()), err_ok);
    EXPECT_EQ(slice(back, 0, 3000), data);
    EXPECT_EQ(slice(back, 3000, 2), bytes(2, 0xEE)) << "nothing is stored past the count";
    // The last byte of the card.
    ASSERT_EQ(swr_ssf1101(handle, 511, 1023, 1, data.data()), err_ok);
    ASSERT_EQ(srd_ssf1101(handle, 511, 1023, 1, back.data()), err_ok);
    EXPECT_EQ(back[0], data[0]);
}

TEST_F(Ssf1101, ErasesTheWholeCard) {
    card->set_bytes(0, counting(10));
    // The highest address, 524288 - 1; with the bytes at 0 both ends of the card have something to
    // erase.
    card->set_bytes(524287, {0x00});
    ASSERT_EQ(eral_ssf1101(handle), err_ok);
    EXPECT_EQ(card->memory(), bytes(524288, 0xFF));
}

// Status 0x94 means busy and comes back as -148 once the repeats are used up. A piece may be
// answered busy three times; the fourth such answer ends the write before any data block is sent.
TEST_F(Ssf1101, AWriteWaitsOutThreeBusyAnswersAndGivesUpAtTheFourth) {
    const bytes data = counting(10);
    const bytes announcement = frame("AA 60 00 07 6F 00 00 00 00 00 0A");
    card->busy = 3;
    uint64_t start = now_ms();
    ASSERT_EQ(swr_ssf1101(handle, 0, 0, 10, data.data()), err_ok);
    // Three waits add up to at least 900 ms, so they average 300 ms or more.
    EXPECT_GE(now_ms() - start, 900u);
    EXPECT_EQ(frames(), (std::vector<bytes>{announcement, announcement, announcement, announcement, block(data)}));
    EXPECT_EQ(memory(0, 0, 10), data);

    clear_frames();
    card->busy = 4;
    EXPECT_EQ(swr_ssf1101(handle, 0, 0, 10, data.data()), -148);
    EXPECT_EQ(frames().size(), 4u);

    // A busy data block starts the piece again with its announcement.
    clear_frames();
    fault("status=0x94@cmd=66");
    ASSERT_EQ(swr_ssf1101(handle, 0, 0, 10, data.data()), err_ok);
    EXPECT_EQ(frames(), (std::vector<bytes>{announcement, block(data), announcement, block(data)}));
}

TEST_F(Ssf1101, TheBusyCountStartsAgainForEveryPiece) {
    const bytes data = counting(2048, 0x80);
    card->busy_after_write = 3;
    ASSERT_EQ(swr_ssf1101(handle, 7, 0, 2048, data.data()), err_ok);
    EXPECT_EQ(memory(7, 0, 2048), data);
    // The first page takes an announcement and a block, then three announcements are answered
    // busy, then the second page takes its own two frames: 7 in all.
    EXPECT_EQ(frames().size(), 2u + 3 + 2);

    // Four busy answers after the first page: the second one fails, the first stays written.
    card->memory().assign(card->memory().size(), 0xFF);
    // Removes the busy answers that the last page written above left behind; otherwise the first
    // piece of the next write would meet them.
    card->busy = 0;
    card->busy_after_write = 4;
    EXPECT_EQ(swr_ssf1101(handle, 7, 0, 2048, data.data()), -148);
    EXPECT_EQ(memory(7, 0, 1024), slice(data, 0, 1024));
    EXPECT_EQ(memory(8, 0, 1024), bytes(1024, 0xFF));
}

// A piece is sent once and repeated up to four times, so the fifth transport failure is returned.
// A repeat starts again with the announcement: with four failures on the block, five rounds of two
// frames make 10, while four failures on the announcement cost only one frame each, 4 + 2 = 6.
TEST_F(Ssf1101, AWriteRepeatsAPieceAfterFourTransportFailuresAtMost) {
    const bytes data = counting(20);
    struct row {
        const char* fault;
        int16_t result;
        size_t frames;
    };
    const row rows[] = {
        {"silent@cmd=60*4", err_ok, 6},
        {"silent@cmd=60*5", err_timeout, 5},
        {"bcc@cmd=66*4", err_ok, 10},
        {"bcc@cmd=66*5", err_bcc, 10},
        // The transport and busy counts are separate.
        {"silent@cmd=66*4", err_ok, 10},
        // Another refusal ends the write at once.
        {"status=0x87@cmd=66", -0x87, 2},
        {"status=0x87@cmd=60", -0x87, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault);
        reader.faults.clear();
        clear_frames();
        fault(r.fault);
        EXPECT_EQ(swr_ssf1101(handle, 9, 0, 20, data.data()), r.result);
        EXPECT_EQ(frames().size(), r.frames);
    }
    reader.faults.clear();
    clear_frames();
    fault("silent@cmd=66*4");
    // Seven repeats in one piece: the write succeeds only because neither count uses up the
    // other's allowance.
    card->busy = 3;
    EXPECT_EQ(swr_ssf1101(handle, 9, 0, 20, data.data()), err_ok) << "four failures and three busy answers";
}

// The ordinary build repeats a read ten times after failed receives and three times after
// refusals, so the frames sent are at most 11 and 4. The compat build returns the first failure
// after a single frame.
TEST_F(Ssf1101, AReadRepeatsAsTheBuildSays) {
    bytes buffer(100);
    struct row {
        const char* fault;
        int16_t result, compat_result;
        size_t frames, compat_frames;
    };
    const row rows[] = {
        {"silent@cmd=61*10", err_ok, err_timeout, 11, 1},
        {"silent@cmd=61*11", err_timeout, err_timeout, 11, 1},
        {"start@cmd=61*2", err_ok, err_reply_start, 3, 1},
        {"status=0x87@cmd=61*3", err_ok, -0x87, 4, 1},
        {"status=0x87@cmd=61*4", -0x87, -0x87, 4, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault);
        // In the compat build a row uses only one of its faults; those left over would spoil the
        // next row.
        reader.faults.clear();
        backend->advance_us(2'000'000);  // the rest of a reply given up on has come in
        clear_frames();
        fault(r.fault);
        EXPECT_EQ(srd_ssf1101(handle, 0, 0, 100, buffer.data()), compat_build ? r.compat_result : r.result);
        EXPECT_EQ(frames().size(), compat_build ? r.compat_frames : r.frames);
    }
    // A refusal and a failed receive each have their own count.
    if (!compat_build) {
        reader.faults.clear();
        clear_frames();
        fault("silent@cmd=61*10");
        fault("status=0x87@cmd=61*3");
        // Set after the rows above have read the card, so 0x42 can reach the buffer only through
        // this read.
        card->memory()[5] = 0x42;
        EXPECT_EQ(srd_ssf1101(handle, 0, 0, 100, buffer.data()), err_ok);
        EXPECT_EQ(buffer[5], 0x42);
    }
}

TEST_F(Ssf1101, AFailedSendIsRepeatedTenTimesInBothBuilds) {
    bytes buffer(10);
    // Stays in force for both calls below, so no send succeeds and every repeat is used up.
    backend->faults(path).fail_write = true;
    // A frame that fails to go out can't be counted at the reader, so the purge before each send
    // serves as the count: 1 + 10 for a read, 1 + 4 for a write.
    const uint32_t purges = port().purges;
    const uint64_t start = now_ms();
    EXPECT_EQ(srd_ssf1101(handle, 0, 0, 10, buffer.data()), err_write);
    EXPECT_EQ(port().purges - purges, 11u) << "each send purges the port first";
    // Ten repeats in at least 3000 ms, so the waits average 300 ms or more.
    EXPECT_GE(now_ms() - start, 3000u);
    // A write repeats a failed send four times.
    const uint32_t before = port().purges;
    EXPECT_EQ(swr_ssf1101(handle, 0, 0, 10, buffer.data()), err_write);
    EXPECT_EQ(port().purges - before, 5u);
}

// A wrong status byte is tried again, a failed reading is not. With the wrong byte, detection
// makes three attempts of four readings, 12 frames, before it says err_card_type; a failure on the
// second or third reading ends it there.
TEST_F(Ssf1101, DetectionReadsTheStatusFourTimesPerAttempt) {
    EXPECT_EQ(chk_ssf1101(handle), err_ok);
    EXPECT_EQ(frames().size(), 4u);

    clear_frames();
    card->status_byte = 0x00;
    EXPECT_EQ(chk_ssf1101(handle), err_card_type);
    EXPECT_EQ(frames(), std::vector<bytes>(12, status_frame));

    // A failed reading ends detection with its own code.
    clear_frames();
    card->status_byte = 0x0F;
    fault_on_frame(2, "status=0x87");
    EXPECT_EQ(chk_ssf1101(handle), -0x87);
    EXPECT_EQ(frames().size(), 2u);
    clear_frames();
    fault_on_frame(3, "silent");
    EXPECT_EQ(chk_ssf1101(handle), err_timeout);
    EXPECT_EQ(frames().size(), 3u);
}

TEST_F(Ssf1101, StatusAndEraseHaveLongerTimeOutsForTheirExchangeOnly) {
    const auto ordinary = fields(port().last_timeouts);
    // If the port already used 2000, the comparison below could not tell the longer setting from
    // the ordinary one.
    ASSERT_NE(std::get<0>(ordinary), 2000u);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> seen;
    // Records the settings while an exchange is under way; after the call has returned they have
    // already been put back.
    reader.after_command = [&] { seen.push_back(fields(port().last_timeouts)); };

    ASSERT_EQ(chk_ssf1101(handle), err_ok);
    // The parentheses build a vector of four equal entries, one for each status reading.
    EXPECT_EQ(seen, decltype(seen)(4, {2000, 2000, 0, 0, 200}));
    EXPECT_EQ(fields(port().last_timeouts), ordinary);

    seen.clear();
    ASSERT_EQ(eral_ssf1101(handle), err_ok);
    EXPECT_EQ(seen, decltype(seen)(1, {3000, 3000, 0, 0, 200}));
    EXPECT_EQ(fields(port().last_timeouts), ordinary);

    // Reads and writes keep the port's own.
    seen.clear();
    uint8_t buffer[4];
    ASSERT_EQ(srd_ssf1101(handle, 0, 0, 4, buffer), err_ok);
    ASSERT_EQ(swr_ssf1101(handle, 0, 0, 4, buffer), err_ok);
    // One exchange for the read and two for the write, its announcement and its data block.
    EXPECT_EQ(seen, decltype(seen)(3, ordinary));

    // Put back after a failed receive and after a failed send as well.
    fault("silent@cmd=78");
    EXPECT_EQ(eral_ssf1101(handle), err_timeout);
    EXPECT_EQ(fields(port().last_timeouts), ordinary);
    backend->faults(path).fail_write = true;
    const uint32_t sets = port().timeout_sets;
    EXPECT_EQ(eral_ssf1101(handle), err_write);
    EXPECT_EQ(chk_ssf1101(handle), err_write);
    // Each of the two calls sets the time-outs once and puts them back once, also when nothing
    // could be sent.
    EXPECT_EQ(port().timeout_sets - sets, 4u);
    EXPECT_EQ(fields(port().last_timeouts), ordinary);
}

TEST_F(Ssf1101, AnEraseMayTakeLongerThanAnOrdinaryReplyWait) {
    // The virtual card works 2.5 s, past the 2 s first-byte wait of other commands.
    card->erase_ms = 2500;
    EXPECT_EQ(eral_ssf1101(handle), err_ok);
    // 6000 ms outlasts the longer wait of the erase as well, so a card that never finishes can't
    // hold the caller for ever.
    card->erase_ms = 6000;
    EXPECT_EQ(eral_ssf1101(handle), err_timeout);
}

// Feeds frames straight to the reader, because the library functions would not send blocks without
// an announcement or ranges past an end.
TEST_F(Ssf1101, TheVirtualCardTakesADataBlockOnlyRightAfterItsAnnouncement) {
    reader.after_command = nullptr;
    auto send = [&](const bytes& f) {
        const sim::wire_reply w = reader.exchange(f.data(), f.size());
        // The second byte of a reply is its status; 0xFF stands for a reply too short to have one.
        return w.bytes.size() > 1 ? w.bytes[1] : uint8_t(0xFF);
    };
    const bytes announcement = frame("AA 60 00 07 6F 00 01 00 02 00 02");
    EXPECT_EQ(send(announcement), 0);
    // The block expected for two data bytes is four long: 66, the data and the check byte.
    EXPECT_EQ(reader.awaited_block(), 4u);
    // The right check byte would be 66 ^ 12 ^ 34 = 40. The failed block uses up its announcement,
    // so the next line finds nothing awaited and the write has to be announced again.
    EXPECT_EQ(send(bytes{0x66, 0x12, 0x34, 0x00}), 0x81) << "a wrong check byte";
    EXPECT_EQ(reader.awaited_block(), 0u);
    EXPECT_EQ(send(announcement), 0);
    EXPECT_EQ(send(block(hex("12 34"))), 0);
    EXPECT_EQ(memory(1, 2, 2), hex("12 34"));
    // A block that no announcement asked for is no frame.
    EXPECT_NE(send(block(hex("56 78"))), 0);
    EXPECT_EQ(memory(1, 2, 2), hex("12 34"));
    // An announcement may not cross a page end, nor a read run past the card.
    EXPECT_EQ(send(frame("AA 60 00 07 6F 00 01 03 FF 00 02")), 0x8A);
    // Page 511, offset 1023 is the last byte of the card, so a count of 2 runs one byte past it.
    EXPECT_EQ(send(frame("AA 61 00 07 6F 01 FF 03 FF 00 02")), 0x8A);
}

}  // namespace
}  // namespace cardrw::test
