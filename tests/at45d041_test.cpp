// AT45D041 flash cards against the virtual card: the two piece paths, the
// repeats, the card check and the status byte.
#include "device/device.h"
#include "sim/card_at45d041.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

// The extended-reader flag is process-wide; each test that sets it puts it back.
class scoped_extended_reader {
public:
    // The initializer stores the old value before the body overwrites it, so nested objects unwind
    // correctly, each putting back what it found.
    explicit scoped_extended_reader(uint8_t on) : saved_(device::ext_reader_flag) { device::ext_reader_flag = on; }
    ~scoped_extended_reader() { device::ext_reader_flag = saved_; }

private:
    uint8_t saved_;
};

// frame() adds the block check, the XOR of the bytes before it: AA ^ 77 ^ 05 ^ 6E = B6, which the
// status test below compares in full.
const bytes status_frame = frame("AA 77 00 05 6E 00 00 00 00");

bytes write_frame(uint16_t page, uint16_t offset, const bytes& data) {
    // The length field counts the 0x6E byte, two page bytes and two offset bytes besides the data,
    // but not the block check: 164 data bytes give 169, or 0x00A9.
    const size_t body = data.size() + 5;
    bytes b = {0xAA,
               0x60,
               uint8_t(body >> 8),
               uint8_t(body),
               0x6E,
               uint8_t(page >> 8),
               uint8_t(page),
               uint8_t(offset >> 8),
               uint8_t(offset)};
    return with_bcc(b + data);
}

// A read frame carries no data, so its length is fixed at 7: the 0x6E byte and three 16-bit
// fields, high byte first.
bytes read_frame(uint16_t page, uint16_t offset, uint16_t count) {
    return with_bcc({0xAA, 0x61, 0x00, 0x07, 0x6E, uint8_t(page >> 8), uint8_t(page), uint8_t(offset >> 8),
                     uint8_t(offset), uint8_t(count >> 8), uint8_t(count)});
}

bytes part(const bytes& b, size_t from, size_t n) { return {b.begin() + long(from), b.begin() + long(from + n)}; }

class Flash : public card_test<sim::at45d041_card> {
protected:
    // The card's memory is one flat array of 264-byte pages, so page 2047, offset 263 is index
    // 540671, the last byte. A range may run on into the next page.
    uint8_t* at(uint32_t page, uint32_t offset) { return card->memory().data() + page * 264 + offset; }
    // Each test of the fixture starts with the flag off. As a member it outlives the test body, so
    // a test's own scoped object is undone first, also when an ASSERT leaves the test early.
    scoped_extended_reader plain{0};
};

TEST_F(Flash, WriteWithoutTheFlagChecksTheCardThenSendsPiecesOfAtMost144WithinPages) {
    const bytes data = counting(400, 7);
    ASSERT_EQ(swr_45d041(handle, 5, 100, 400, data.data()), err_ok);
    // From offset 100, page 5 has 164 bytes left, sent as 144 + 20; the other 236 go to page 6 as
    // 144 + 92. The four status frames are one card check, made once per call and not per piece.
    const std::vector<bytes> expected = {status_frame,
                                         status_frame,
                                         status_frame,
                                         status_frame,
                                         write_frame(5, 100, part(data, 0, 144)),
                                         write_frame(5, 244, part(data, 144, 20)),
                                         write_frame(6, 0, part(data, 164, 144)),
                                         write_frame(6, 144, part(data, 308, 92))};
    EXPECT_EQ(frames(), expected);
    EXPECT_EQ(bytes(at(5, 100), at(5, 100) + 400), data);

    clear_frames();
    bytes back(400);
    ASSERT_EQ(srd_45d041(handle, 5, 100, 400, back.data()), err_ok);
    EXPECT_EQ(back, data);
    const std::vector<bytes> reads = {
        status_frame,           status_frame,          status_frame,          status_frame, read_frame(5, 100, 144),
        read_frame(5, 244, 20), read_frame(6, 0, 144), read_frame(6, 144, 92)};
    EXPECT_EQ(frames(), reads);
}

// With the flag set a piece is limited only by the end of its page, so the 400 bytes split into
// 164 + 236.
TEST_F(Flash, WithTheFlagWholePagePiecesGoWithoutCardCheckAndReadsAreMadeTwice) {
    scoped_extended_reader extended(1);
    const bytes data = counting(400, 3);
    ASSERT_EQ(swr_45d041(handle, 5, 100, 400, data.data()), err_ok);
    const std::vector<bytes> writes = {write_frame(5, 100, part(data, 0, 164)),
                                       write_frame(6, 0, part(data, 164, 236))};
    EXPECT_EQ(frames(), writes);
    // The length fields of the two write frames.
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames()[0][2], 0x00);
    // 164 + 5 = 0xA9, and for the second frame 236 + 5 = 0xF1.
    EXPECT_EQ(frames()[0][3], 0xA9);
    EXPECT_EQ(frames()[1][3], 0xF1);

    clear_frames();
    bytes back(400);
    ASSERT_EQ(srd_45d041(handle, 5, 100, 400, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // Both readings of a piece are made before the next piece is asked for, so that they can be
    // compared; 0xA4 is 164 and 0xEC is 236.
    const std::vector<bytes> reads = {read_frame(5, 100, 0xA4), read_frame(5, 100, 0xA4), read_frame(6, 0, 0xEC),
                                      read_frame(6, 0, 0xEC)};
    EXPECT_EQ(frames(), reads);
}

// The flag is 0 here, yet Write_45 still sends the page as one piece. The length 264 + 5 = 269 =
// 0x010D is the case where the high length byte is not zero.
TEST_F(Flash, AWholePageOf264BytesTravelsInOneFrameEachWayOverTheSerialLine) {
    const bytes data = counting(264, 0x40);
    ASSERT_EQ(Write_45(handle, 2047, 0, 264, data.data()), err_ok);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0][2], 0x01);
    EXPECT_EQ(frames()[0][3], 0x0D);
    bytes back(264);
    // The 264-byte replies carry their full 16-bit length.
    ASSERT_EQ(Read_45(handle, 2047, 0, 264, back.data()), err_ok);
    EXPECT_EQ(back, data);
}

TEST_F(Flash, ArgumentChecksComeFirstInAllFourTransfers) {
    uint8_t buffer[4] = {};
    using transfer = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int32_t, uint8_t*);
    const transfer reads[] = {srd_45d041, Read_45};
    using write_transfer = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int32_t, const uint8_t*);
    const write_transfer writes[] = {swr_45d041, Write_45};
    struct row {
        const char* what;
        int16_t page, offset;
        int32_t count;
        int16_t result;
    };
    // The rows also fix the order of the checks: a count below 1 first, then page and offset, then
    // the end of the card. Page 2048 is therefore an address error, while 2047/263 with count 2
    // starts at a valid byte and is a length error. The card holds 2048 * 264 = 540672 bytes.
    const row rows[] = {
        {"count 0", 0, 0, 0, err_length},
        {"count negative", 0, 0, -1, err_length},
        {"page past the end", 2048, 0, 1, err_address},
        {"negative page", -1, 0, 1, err_address},
        {"offset past the page", 0, 264, 1, err_address},
        {"negative offset", 0, -1, 1, err_address},
        {"one byte past the card's end", 2047, 263, 2, err_length},
        {"the whole card and one byte", 0, 0, 540673, err_length},
        {"a bad count is found before a bad page", 3000, 0, 0, err_length},
    };
    // The buffer has only 4 bytes, so a bad count must be turned down before any data is touched.
    for (const row& r : rows) {
        for (transfer f : reads) EXPECT_EQ(f(handle, r.page, r.offset, r.count, buffer), r.result) << r.what;
        for (write_transfer f : writes) EXPECT_EQ(f(handle, r.page, r.offset, r.count, buffer), r.result) << r.what;
    }
    // None of the rejected calls may have sent anything to the reader, not even a status frame.
    EXPECT_TRUE(frames().empty());
    // The very last byte is accepted.
    EXPECT_EQ(swr_45d041(handle, 2047, 263, 1, buffer), err_ok);
    EXPECT_EQ(*at(2047, 263), buffer[0]);
}

TEST_F(Flash, BusyWritesAreRepeatedThreeTimes300MsApartAndAFourthBusyGivesMinus148) {
    const bytes data = counting(10);
    // Three busy answers and then a success make four writes with three pauses between them, hence
    // at least 3 * 300 = 900 ms. A fourth pause would break the upper limit of 1200 ms.
    card->busy_writes = 3;
    uint64_t start = now_ms();
    EXPECT_EQ(swr_45d041(handle, 0, 0, 10, data.data()), err_ok);
    EXPECT_GE(now_ms() - start, 900u);
    EXPECT_LT(now_ms() - start, 1200u);  // the pauses and the frames' wire time
    // The card's counter includes the writes it answered with busy.
    EXPECT_EQ(card->writes, 4u);
    EXPECT_EQ(bytes(at(0, 0), at(0, 10)), data);

    card->busy_writes = 4;
    card->writes = 0;
    // The fourth busy answer uses up the last attempt, and its status 0x94 = 148 comes back
    // negated.
    EXPECT_EQ(swr_45d041(handle, 1, 0, 10, data.data()), -148);
    EXPECT_EQ(card->writes, 4u);
    // Reads know no busy state: any status ends them.
    fault("status=0x94@cmd=61");
    uint8_t back[10];
    EXPECT_EQ(srd_45d041(handle, 0, 0, 10, back), -148);
}

TEST_F(Flash, AFailedPieceIsSentAgainUpToTenTimesAfter300Ms) {
    const bytes data = counting(20);
    // Ten write frames go unanswered, so the first attempt and nine repeats fail and the tenth
    // repeat succeeds.
    fault("silent@cmd=60*10");
    const uint64_t start = now_ms();
    EXPECT_EQ(swr_45d041(handle, 0, 0, 20, data.data()), err_ok);
    // Ten 2 s time-outs and ten pauses.
    EXPECT_GE(now_ms() - start, 10u * (2000 + 300));
    EXPECT_EQ(bytes(at(0, 0), at(0, 20)), data);

    // One fault more than above: the first attempt and all ten repeats fail, and the caller gets
    // the error of the failed reply.
    fault("bcc@cmd=61*11");
    uint8_t back[20];
    EXPECT_EQ(srd_45d041(handle, 0, 0, 20, back), err_bcc);
    // The frames are not cleared between the two transfers, so the total of 30 covers the write
    // and the read.
    EXPECT_EQ(frames().size(), 4u + 11u + 4u + 11u) << "four status frames and eleven attempts, twice";
}

TEST_F(Flash, PagePiecesHaveFourAttemptsWithoutPauses) {
    scoped_extended_reader extended(1);
    const bytes data = counting(20);
    // Three refusals leave the fourth and last attempt to succeed. The limit of 300 ms shows that
    // not even one pause of the other path was made.
    fault("status=0x87@cmd=60*3");
    const uint64_t start = now_ms();
    EXPECT_EQ(Write_45(handle, 0, 0, 20, data.data()), err_ok);
    EXPECT_LT(now_ms() - start, 300u);
    fault("status=0x87@cmd=60*4");
    EXPECT_EQ(Write_45(handle, 0, 0, 20, data.data()), -0x87);
    clear_frames();
    fault("bcc@cmd=61*4");
    uint8_t back[20];
    EXPECT_EQ(Read_45(handle, 0, 0, 20, back), err_bcc);
    // An attempt ends at its first bad reply without asking for the second reading, so four
    // attempts give four frames, not eight.
    EXPECT_EQ(frames().size(), 4u);
}

TEST_F(Flash, Read45ReadsAPieceAgainWhenItsTwoAnswersDiffer) {
    const bytes data = counting(50, 9);
    // The data goes straight into the card's memory, so no write frames come before the read and
    // frame 2 is the second reading.
    std::copy(data.begin(), data.end(), at(3, 0));
    bytes back(50);
    // The second of the first pair differs: the pair is read again.
    fault_on_frame(2, "alter-read");
    ASSERT_EQ(Read_45(handle, 3, 0, 50, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // Frames 1 and 2 disagree, frames 3 and 4 agree.
    EXPECT_EQ(frames().size(), 4u);

    // Four differing pairs: the read fails, the buffer is untouched.
    clear_frames();
    // Every even frame is the second reading of a pair, so this spoils all four attempts.
    for (size_t n : {2, 4, 6, 8}) fault_on_frame(n, "alter-read");
    bytes untouched(50, 0xEE);
    EXPECT_EQ(Read_45(handle, 3, 0, 50, untouched.data()), err_read);
    // The piece reaches the caller's buffer only once two readings agree.
    EXPECT_EQ(untouched, bytes(50, 0xEE));
}

TEST_F(Flash, TheStatusByteIsTheFourthReadingAndAnEmptyCardFailsTheCheckAfter12Frames) {
    uint8_t status = 0;
    EXPECT_EQ(rdstrg_45d041(handle, &status), err_ok);
    EXPECT_EQ(status, 0x9C);
    EXPECT_EQ(frames(), std::vector<bytes>(4, status_frame));
    EXPECT_EQ(status_frame, hex("AA 77 00 05 6E 00 00 00 00 B6"));

    clear_frames();
    EXPECT_EQ(chk_45d041(handle), err_ok);
    EXPECT_EQ(frames().size(), 4u);

    // Both values count as no card. The check then makes three rounds of four status frames, where
    // a good card needs one round.
    for (uint8_t empty : {uint8_t(0xFF), uint8_t(0x00)}) {
        card->status_byte = empty;
        clear_frames();
        EXPECT_EQ(chk_45d041(handle), err_card_type);
        EXPECT_EQ(frames().size(), 12u);
    }
    // Without a card that passes the check no data frame is sent.
    clear_frames();
    uint8_t buffer[8] = {};
    // The transfers report their own error in place of err_card_type. Each spends 12 status frames
    // on the check, which accounts for all 24 below.
    EXPECT_EQ(swr_45d041(handle, 0, 0, 8, buffer), err_write);
    EXPECT_EQ(srd_45d041(handle, 0, 0, 8, buffer), err_read);
    EXPECT_EQ(frames().size(), 24u);
    // A transport failure of the status query passes through unchanged.
    card->status_byte = 0x9C;
    fault("silent@cmd=77");
    EXPECT_EQ(chk_45d041(handle), err_timeout);
    fault("status=0x86@cmd=77");
    EXPECT_EQ(rdstrg_45d041(handle, &status), -0x86);
}

TEST_F(Flash, AnExtendedReaderIsFoundByItsVersionText) {
    scoped_extended_reader restore(0);
    // The text has to be in place before open(), which sets the flag from it; the fixture's
    // connection is therefore closed and made anew.
    reader.version = "VMQTA-FLASH-SIM";
    ic_exit(handle);
    open();
    EXPECT_EQ(device::ext_reader_flag, 1);
    const bytes data = counting(300);
    ASSERT_EQ(swr_45d041(handle, 0, 0, 300, data.data()), err_ok);
    // 300 bytes are 264 + 36, two frames. The other path would need seven: four status frames and
    // pieces of 144, 120 and 36.
    EXPECT_EQ(frames().size(), 2u) << "page pieces, no status frames";
}

TEST_F(Flash, TheWholeCardRoundTripsOnBothPaths) {
    bytes data(540672);
    // Adding the page number makes neighbouring pages differ by 57 at the same offset, so a piece
    // written to or read from the wrong page nearby shows up. With i * 7 alone the pattern would
    // repeat every 32 pages.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 264);
    for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        scoped_extended_reader mode(flag);
        // Wiped for each path, so that the second round cannot pass on what the first one wrote.
        card->memory().assign(540672, 0xFF);
        ASSERT_EQ(swr_45d041(handle, 0, 0, int32_t(data.size()), data.data()), err_ok);
        EXPECT_TRUE(card->memory() == data);
        bytes back(data.size());
        ASSERT_EQ(srd_45d041(handle, 0, 0, int32_t(back.size()), back.data()), err_ok);
        EXPECT_TRUE(back == data);
    }
}

}  // namespace
}  // namespace cardrw::test
