// SLE4442, SLE4432 and 2042: frames, argument checks, and the functions
// against the virtual cards.
#include "sim/card_sle44xx.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using sim::sle4442_card;

// Fixture around a virtual SLE4442. The library functions reach it through `handle`, while `card`
// gives direct access to the memory, code, protection bits and error counter, so a test can set or
// check state without adding to the recorded frames.
class Sle4442 : public card_test<sle4442_card> {
protected:
    // Presents the card's code.
    void unlock() {
        // The code comes from the card object, so a test that wants another code must set
        // card->code before it calls unlock().
        const bytes code(card->code.begin(), card->code.end());
        // A failed ASSERT leaves only this helper: the calling test goes on with a card that is
        // still locked.
        ASSERT_EQ(csc_4442(handle, 3, code.data()), err_ok);
        // Drops the frame of the presentation, so that later checks of frames().size() count only
        // what the test itself sends.
        clear_frames();
    }
};

// A frame holds AA, the command, a two-byte length, the target 79, then address and count or data.
// Transfers are cut into pieces of at most 144 bytes: reading 246 from address 10 asks for 144
// (90) at 0A, then for the other 102 (66) at 154 (9A). The length of a write covers five header
// bytes plus the data, so 144 bytes give 149, or 95.
TEST_F(Sle4442, SendsTheDocumentedFrames) {
    // The lambdas capture nothing, so the locals they use must have static storage.
    static const bytes data = counting(256, 0x30);
    static uint8_t buffer[300];
    static int16_t counter;
    // The rsc row asks the card for four bytes although the caller wants three: the error counter
    // comes first in the card's answer, and the code follows it.
    const frame_row rows[] = {
        {"srd 0 32", [](int32_t h) { return srd_4442(h, 0, 32, buffer); },
         err_ok, {frame("AA 61 00 07 79 00 00 00 00 00 20")}},
        {"srd 10 246", [](int32_t h) { return srd_4442(h, 10, 246, buffer); },
         err_ok, {frame("AA 61 00 07 79 00 00 00 0A 00 90"), frame("AA 61 00 07 79 00 00 00 9A 00 66")}},
        {"srd 255 1", [](int32_t h) { return srd_4442(h, 255, 1, buffer); },
         err_ok, {frame("AA 61 00 07 79 00 00 00 FF 00 01")}},
        {"swr 255 1", [](int32_t h) { return swr_4442(h, 255, 1, data.data()); },
         err_ok, {frame("AA 60 00 06 79 00 00 00 FF 30")}},
        {"swr 100 145", [](int32_t h) { return swr_4442(h, 100, 145, data.data()); },
         err_ok, {frame("AA 60 00 95 79 00 00 00 64", bytes(data.begin(), data.begin() + 144)),
          frame("AA 60 00 06 79 00 00 00 F4", {data[144]})}},
        // Byte 31 does not hold 30: the card leaves it writable and the proof stops.
        {"pwr 31 1", [](int32_t h) { return pwr_4442(h, 31, 1, data.data()); },
         err_write, {frame("AA 75 00 06 79 00 00 00 1F 30"), frame("AA 74 00 07 79 00 00 00 00 00 04")}},
        {"prd", [](int32_t h) { return prd_4442(h, 4, buffer); }, err_ok, {frame("AA 74 00 07 79 00 00 00 00 00 04")}},
        {"csc", [](int32_t h) { return csc_4442(h, 3, data.data()); }, -0x87, {frame("AA 64 00 08 79 00 00 00 00 30 31 32")}},
        {"wsc", [](int32_t h) { return wsc_4442(h, 3, data.data()); }, -0x87, {frame("AA 66 00 08 79 00 00 00 00 30 31 32")}},
        {"rsc", [](int32_t h) { return rsc_4442(h, 3, buffer); }, err_ok, {frame("AA 65 00 07 79 00 00 00 00 00 04")}},
        {"rsct", [](int32_t h) { return rsct_4442(h, &counter); }, err_ok, {frame("AA 67 00 07 79 00 00 00 00 00 04")}},
        {"chk_4442", [](int32_t h) { return chk_4442(h); }, err_ok, {frame("AA 61 00 07 79 00 00 00 06 00 02")}},
        {"chk_2042", [](int32_t h) { return chk_2042(h); }, err_card_type, {frame("AA 61 00 07 79 00 00 00 00 00 08")}},
    };
    // The swr rows need an unlocked card. The wsc row, which comes after the wrong code of the csc
    // row, expects a refusal all the same, so the order of the rows matters.
    card->unlocked = true;
    expect_frames(rows);
}

// Runs each pair of names on the same card and compares results and frames. The code is not
// presented through unlock(), so the swr rows are compared on a refusal, which leaves the memory
// alike for both calls.
TEST_F(Sle4442, SecondNamesSendWhatTheFirstNamesSend) {
    static const bytes data = counting(200, 0x10);
    static uint8_t buffer[300];
    static int16_t counter;
    struct row {
        const char* what;
        card_call first, second;
    };
    const row rows[] = {
        {"srd_4432", [](int32_t h) { return srd_4442(h, 3, 150, buffer); }, [](int32_t h) { return srd_4432(h, 3, 150, buffer); }},
        {"srd_2042", [](int32_t h) { return srd_4442(h, 3, 150, buffer); }, [](int32_t h) { return srd_2042(h, 3, 150, buffer); }},
        {"swr_4432", [](int32_t h) { return swr_4442(h, 40, 150, data.data()); }, [](int32_t h) { return swr_4432(h, 40, 150, data.data()); }},
        {"swr_2042", [](int32_t h) { return swr_4442(h, 40, 150, data.data()); }, [](int32_t h) { return swr_2042(h, 40, 150, data.data()); }},
        {"prd_4432", [](int32_t h) { return prd_4442(h, 4, buffer); }, [](int32_t h) { return prd_4432(h, 4, buffer); }},
        {"prd_2042", [](int32_t h) { return prd_4442(h, 4, buffer); }, [](int32_t h) { return prd_2042(h, 4, buffer); }},
        {"pwr_4432", [](int32_t h) { return pwr_4442(h, 2, 3, data.data()); }, [](int32_t h) { return pwr_4432(h, 2, 3, data.data()); }},
        {"pwr_2042", [](int32_t h) { return pwr_4442(h, 2, 3, data.data()); }, [](int32_t h) { return pwr_2042(h, 2, 3, data.data()); }},
        {"csc_2042", [](int32_t h) { return csc_4442(h, 3, data.data()); }, [](int32_t h) { return csc_2042(h, 3, data.data()); }},
        {"wsc_2042", [](int32_t h) { return wsc_4442(h, 3, data.data()); }, [](int32_t h) { return wsc_2042(h, 3, data.data()); }},
        {"rsc_2042", [](int32_t h) { return rsc_4442(h, 3, buffer); }, [](int32_t h) { return rsc_2042(h, 3, buffer); }},
        {"rsct_2042", [](int32_t h) { return rsct_4442(h, &counter); }, [](int32_t h) { return rsct_2042(h, &counter); }},
        {"chk_4432", [](int32_t h) { return chk_4442(h); }, [](int32_t h) { return chk_4432(h); }},
    };
    for (const row& r : rows) {
        clear_frames();
        // The second call meets the card as the first one left it, so a new row needs a call that
        // answers the same when repeated.
        const int16_t first = r.first(handle);
        // `auto` makes a copy here, which survives the clear_frames() that follows.
        const auto expected = frames();
        clear_frames();
        EXPECT_EQ(r.second(handle), first) << r.what;
        EXPECT_EQ(frames(), expected) << r.what;
    }
}

// Pins down which code each bad argument gives. Reads refuse address 256 as an address, but writes
// let it pass that check and fail on the length, since no byte is left there; 257 is err_address
// for a write. Ranges are checked by their end: 10 + 247 = 257 exceeds the 256 bytes, and 30 + 3 =
// 33 exceeds the 32 bytes that can be protected. Protection reads take exactly 4, code functions
// exactly 3.
TEST_F(Sle4442, RefusesBadArgumentsWithoutSending) {
    static const bytes data(300, 0x55);
    // Longer than the largest count in the rows, 257, so a call that was wrongly let through would
    // still stay inside the arrays.
    static uint8_t buffer[300];
    const check_row rows[] = {
        {"srd 256 1", [](int32_t h) { return srd_4442(h, 256, 1, buffer); }, err_address},
        {"srd -1 1", [](int32_t h) { return srd_4442(h, -1, 1, buffer); }, err_address},
        {"srd 0 0", [](int32_t h) { return srd_4442(h, 0, 0, buffer); }, err_length},
        {"srd 0 257", [](int32_t h) { return srd_4442(h, 0, 257, buffer); }, err_length},
        {"srd 10 247", [](int32_t h) { return srd_4442(h, 10, 247, buffer); }, err_length},
        {"swr 256 1", [](int32_t h) { return swr_4442(h, 256, 1, data.data()); }, err_length},
        {"swr 257 1", [](int32_t h) { return swr_4442(h, 257, 1, data.data()); }, err_address},
        {"swr 0 -1", [](int32_t h) { return swr_4442(h, 0, -1, data.data()); }, err_length},
        {"prd 3", [](int32_t h) { return prd_4442(h, 3, buffer); }, err_length},
        {"prd 5", [](int32_t h) { return prd_4442(h, 5, buffer); }, err_length},
        {"pwr 32 1", [](int32_t h) { return pwr_4442(h, 32, 1, data.data()); }, err_address},
        {"pwr 30 3", [](int32_t h) { return pwr_4442(h, 30, 3, data.data()); }, err_length},
        {"pwr 0 0", [](int32_t h) { return pwr_4442(h, 0, 0, data.data()); }, err_length},
        {"csc 4", [](int32_t h) { return csc_4442(h, 4, data.data()); }, err_length},
        {"csc 2", [](int32_t h) { return csc_4442(h, 2, data.data()); }, err_length},
        {"wsc 4", [](int32_t h) { return wsc_4442(h, 4, data.data()); }, err_length},
        {"rsc 2", [](int32_t h) { return rsc_4442(h, 2, buffer); }, err_length},
        {"rsc 4", [](int32_t h) { return rsc_4442(h, 4, buffer); }, err_length},
    };
    expect_refused(rows);
}

// A non-zero status from the reader becomes its negative value: 0x85 is 133 and gives -133, 0x83
// gives -131. The 0xEE filling shows that a failed read stores nothing.
TEST_F(Sle4442, AReaderStatusComesBackNegatedAndTheBufferStaysUntouched) {
    bytes buffer(40, 0xEE);
    fault("status=0x85");
    EXPECT_EQ(srd_4442(handle, 0, 32, buffer.data()), -133);
    fault("status=0x83");
    EXPECT_EQ(rsc_4442(handle, 3, buffer.data()), -131);
    EXPECT_EQ(buffer, bytes(40, 0xEE));
    // 9 cannot be a real result, because the function counts the set bits of one byte and so
    // yields at most 8.
    int16_t counter = 9;
    fault("bcc");
    EXPECT_EQ(rsct_4442(handle, &counter), err_bcc);
    EXPECT_EQ(counter, 9);
}

TEST_F(Sle4442, WritesAfterTheRightCodeAndReadsBack) {
    const bytes data = counting(200, 0x21);
    EXPECT_EQ(swr_4442(handle, 40, 200, data.data()), -0x87) << "a locked card refuses writes";
    unlock();
    ASSERT_EQ(swr_4442(handle, 40, 200, data.data()), err_ok);
    bytes back(200);
    ASSERT_EQ(srd_4442(handle, 40, 200, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // 200 bytes travel as 144 + 56, so the write and the read take two frames each; unlock() has
    // already cleared the earlier ones.
    EXPECT_EQ(frames().size(), 4u);
}

// There is no rollback: a failure in a later piece is returned, while the pieces before it stay
// written on the card or stored in the buffer.
TEST_F(Sle4442, AMultiPieceTransferFailingOnItsSecondPieceKeepsTheFirst) {
    unlock();
    const bytes data = counting(200, 0x80);
    fault_on_frame(2, "status=0x87");
    EXPECT_EQ(swr_4442(handle, 50, 200, data.data()), -0x87);
    // The first piece ends at 50 + 144 = 194. From there to the end, 256 - 194 = 62 bytes must
    // still be erased.
    EXPECT_EQ(bytes(card->memory().begin() + 50, card->memory().begin() + 194), bytes(data.begin(), data.begin() + 144));
    EXPECT_EQ(bytes(card->memory().begin() + 194, card->memory().end()), bytes(62, 0xFF));

    bytes buffer(200, 0xEE);
    // The position counts from this call, so frame 2 is the second piece of the read, not of the
    // write above.
    fault_on_frame(2, "silent");
    EXPECT_EQ(srd_4442(handle, 50, 200, buffer.data()), err_timeout);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 144), bytes(data.begin(), data.begin() + 144));
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(56, 0xEE));
}

// pwr_4442 sends the protect command, then reads the protection memory, then reads the bytes back,
// and succeeds only if both readings agree with the request.
TEST_F(Sle4442, ProtectsARangeAndProvesIt) {
    unlock();
    card->set_bytes(0, hex("11 22 33 44"));
    // The temporary from hex() lives until the end of the full expression, so its pointer stays
    // valid during the call.
    ASSERT_EQ(pwr_4442(handle, 1, 3, hex("22 33 44").data()), err_ok);
    EXPECT_EQ(frames().size(), 3u);  // protect, protection memory, read-back
    uint8_t bits[4];
    ASSERT_EQ(prd_4442(handle, 4, bits), err_ok);
    // A cleared bit means protected, and the highest bit stands for the lowest address. Bytes 1 to
    // 3 clear 40, 20 and 10, so FF becomes 8F.
    EXPECT_EQ(bytes(bits, bits + 4), hex("8F FF FF FF"));
    // A protected byte stays as it is.
    EXPECT_EQ(swr_4442(handle, 2, 1, hex("00").data()), -0x87);
    EXPECT_EQ(card->memory()[2], 0x33);
    // Byte 0 is not protected yet: protecting it goes on to the read-back.
    EXPECT_EQ(pwr_4442(handle, 0, 1, hex("11").data()), err_ok);
}

// Goes through the ways a protect can fail, in the order of its three exchanges. The steps build
// on each other: byte 0 is protected by the first call, byte 1 only after the dropped command.
TEST_F(Sle4442, ProvingTheProtectionCatchesWhatTheCardDidNotDo) {
    unlock();
    card->set_bytes(0, hex("11 22"));
    // The card protects only where the data matches: byte 1 stays writable.
    EXPECT_EQ(pwr_4442(handle, 0, 2, hex("11 99").data()), err_write);
    // The reader acknowledges a protect that the card never carried out.
    fault("drop-write@cmd=75");
    EXPECT_EQ(pwr_4442(handle, 1, 1, hex("22").data()), err_write);
    // Only the bit of byte 0 is cleared, FF - 80 = 7F, which shows that the dropped command left
    // byte 1 writable.
    EXPECT_EQ(card->protection[0], 0x7F);
    // Protected, but main memory does not read back as the data given.
    fault("alter-read@cmd=61");
    EXPECT_EQ(pwr_4442(handle, 1, 1, hex("22").data()), err_write);
    // A failing read-back is err_read, whatever its own code.
    fault("status=0x85@cmd=74");
    EXPECT_EQ(pwr_4442(handle, 1, 1, hex("22").data()), err_read);
    fault("silent@cmd=61");
    // The silent reader would be err_timeout in a plain read; inside the proof it is reported as
    // err_read.
    EXPECT_EQ(pwr_4442(handle, 1, 1, hex("22").data()), err_read);
    // The protect command's own failure is returned as it is.
    fault("status=0x85@cmd=75");
    EXPECT_EQ(pwr_4442(handle, 1, 1, hex("22").data()), -133);
}

TEST_F(Sle4442, ThreeWrongCodesLockTheCard) {
    const bytes right = hex("12 34 56"), wrong = hex("12 34 57");
    card->code = {0x12, 0x34, 0x56};
    // Starts at a value that no count can have, so a call that stored nothing would show.
    int16_t left = -1;
    ASSERT_EQ(rsct_4442(handle, &left), err_ok);
    EXPECT_EQ(left, 3);
    // A wrong code costs an attempt; the right one gives them back.
    EXPECT_EQ(csc_4442(handle, 3, wrong.data()), -0x87);
    ASSERT_EQ(rsct_4442(handle, &left), err_ok);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(csc_4442(handle, 3, right.data()), err_ok);
    ASSERT_EQ(rsct_4442(handle, &left), err_ok);
    EXPECT_EQ(left, 3);
    for (int16_t expected : {2, 1, 0}) {
        EXPECT_EQ(csc_4442(handle, 3, wrong.data()), -0x87);
        ASSERT_EQ(rsct_4442(handle, &left), err_ok);
        EXPECT_EQ(left, expected);
    }
    EXPECT_EQ(csc_4442(handle, 3, right.data()), -0x87) << "a locked card refuses even the right code";
    // The right code had been accepted before the loop, so this refusal also shows that the wrong
    // codes withdrew that permission.
    EXPECT_EQ(swr_4442(handle, 40, 1, right.data()), -0x87);
}

// The number of attempts left is the count of set bits, not the value or the highest bit: 0x05 has
// bits 0 and 2 set and gives 2, where the value would be 5.
TEST_F(Sle4442, CountsTheSetBitsOfTheErrorCounter) {
    struct row {
        uint8_t counter;
        int16_t expected;
    };
    for (row r : {row{0x07, 3}, row{0xFF, 8}, row{0x00, 0}, row{0x05, 2}}) {
        card->error_counter = r.counter;
        int16_t n = -1;
        ASSERT_EQ(rsct_4442(handle, &n), err_ok);
        EXPECT_EQ(n, r.expected) << int(r.counter);
    }
}

// Talks to the card model directly, because rsct_4442 returns only a number and would hide the
// other bytes of the answer.
TEST_F(Sle4442, TheCounterReadNeverShowsTheCode) {
    card->code = {0x12, 0x34, 0x56};
    unlock();
    // The count is sent high byte first, so 00 04 asks for four bytes. The command keeps only a
    // pointer to this array, which must outlive both uses of c.
    const uint8_t count[2] = {0x00, 0x04};
    sim::command c{.code = 0x67, .target = 0x79, .address = 0, .tail = count, .tail_size = 2};
    const sim::answer counter = card->handle(c);
    EXPECT_EQ(counter.status, 0);
    EXPECT_EQ(counter.data, hex("07 00 00 00"));
    // The security-memory read shows the code once it was presented.
    c.code = 0x65;
    EXPECT_EQ(card->handle(c).data, hex("07 12 34 56"));
}

// Follows a code change through refusal, success and power-off. The locked card answers a read of
// the code with err_ok and zeros, so a caller can't tell from the result alone that the code was
// withheld.
TEST_F(Sle4442, ChangesAndReadsTheCode) {
    uint8_t code[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(wsc_4442(handle, 3, hex("01 02 03").data()), -0x87) << "a locked card refuses a new code";
    ASSERT_EQ(rsc_4442(handle, 3, code), err_ok);
    EXPECT_EQ(bytes(code, code + 3), hex("00 00 00")) << "the code reads as zeros until presented";
    unlock();
    ASSERT_EQ(wsc_4442(handle, 3, hex("01 02 03").data()), err_ok);
    ASSERT_EQ(rsc_4442(handle, 3, code), err_ok);
    EXPECT_EQ(bytes(code, code + 3), hex("01 02 03"));
    // Power off forgets the presentation.
    ASSERT_EQ(turn_on(handle), err_ok);
    ASSERT_EQ(turn_off(handle), err_ok);
    EXPECT_EQ(swr_4442(handle, 40, 1, code), -0x87);
    // The new code outlives the power-off, although the permission it gave does not.
    EXPECT_EQ(csc_4442(handle, 3, hex("01 02 03").data()), err_ok);
}

// chk_4442 looks only at bytes 6 and 7, so the row with zeros in front still passes. chk_2042 also
// needs A2 13 10 91 in bytes 0 to 3 and 82 15 at the end, but ignores bytes 4 and 5, as the row
// with 00 00 there shows.
TEST_F(Sle4442, DetectsByTheIdentificationBytes) {
    struct row {
        const char* id;  // bytes 0..7
        int16_t sle4442, c2042;
    };
    const row rows[] = {
        {"A2 13 10 91 FF FF 81 15", err_ok, err_card_type},
        {"A2 13 10 91 FF FF 88 15", err_ok, err_card_type},
        {"00 00 00 00 00 00 A0 15", err_ok, err_card_type},
        {"A2 13 10 91 00 00 82 15", err_card_type, err_ok},
        {"A2 13 10 91 FF FF 82 15", err_card_type, err_ok},
        {"A2 13 10 92 FF FF 82 15", err_card_type, err_card_type},
        {"A2 13 10 91 FF FF 81 16", err_card_type, err_card_type},
        {"A2 13 10 91 FF FF 12 34", err_card_type, err_card_type},
    };
    for (const row& r : rows) {
        card->set_bytes(0, hex(r.id));
        EXPECT_EQ(chk_4442(handle), r.sle4442) << r.id;
        EXPECT_EQ(chk_2042(handle), r.c2042) << r.id;
    }
    // Entries of slot 8 are accepted too; chk_2042 consults no slot.
    scoped_id_codes codes(cards::id_slot_4442, 2, hex("56 78 12 34"));
    // The card still holds the last row of the table, whose bytes 6 and 7 are 12 34, the second
    // entry given here. Adding a row at the end of the table would change what this checks.
    EXPECT_EQ(chk_4442(handle), err_ok);
    EXPECT_EQ(chk_4432(handle), err_ok);
    card->set_bytes(0, hex("A2 13 10 91 FF FF 12 35"));
    EXPECT_EQ(chk_4442(handle), err_card_type);
}

// A read that fails must not be taken for a card of another type: the caller gets the read's own
// code, not err_card_type.
TEST_F(Sle4442, DetectionPassesTheReadsFailureOn) {
    fault("silent");
    EXPECT_EQ(chk_4442(handle), err_timeout);
    fault("silent");
    EXPECT_EQ(chk_2042(handle), err_timeout);
    reader.remove();
    EXPECT_EQ(chk_4442(handle), -0x86);
}

// The same functions on the SLE4432 (no code) and the 2042.
class Sle4442Variants : public card_test<sle4442_card>, public ::testing::WithParamInterface<sle4442_card::chip> {
protected:
    void SetUp() override {
        // The override replaces the fixture's SetUp, so after inserting the chip under test it has
        // to call the base version itself.
        insert(GetParam());
        card_test::SetUp();
    }
};

// The write comes before the code is presented; on the 2042 the other order would let it through.
// The SLE4432 takes the write at once and answers a code presentation with status 0x82.
TEST_P(Sle4442Variants, TheSle4432HasNoCodeAndThe2042IdentifiesAsItself) {
    const bool is_4432 = GetParam() == sle4442_card::chip::sle4432;
    EXPECT_EQ(swr_4432(handle, 100, 2, hex("AB CD").data()), is_4432 ? err_ok : -0x87);
    EXPECT_EQ(csc_2042(handle, 3, hex("FF FF FF").data()), is_4432 ? -0x82 : err_ok);
    EXPECT_EQ(chk_4432(handle), is_4432 ? err_ok : err_card_type);
    EXPECT_EQ(chk_2042(handle), is_4432 ? err_card_type : err_ok);
}

// The TEST_P body runs once for each chip listed here; a chip that is not listed is not tested.
INSTANTIATE_TEST_SUITE_P(Chips, Sle4442Variants,
                         ::testing::Values(sle4442_card::chip::sle4432, sle4442_card::chip::c2042));

// Needs no reader or handle, so it is a plain TEST on card objects.
TEST(Sle4442Models, KeepTheirStateAcrossSaveAndLoad) {
    sle4442_card a;
    a.set_bytes(40, hex("01 02 03"));
    a.protection[0] = 0x0F;
    a.error_counter = 0x03;
    a.code = {9, 8, 7};
    sle4442_card b;
    ASSERT_TRUE(b.load(a.save()));
    EXPECT_EQ(b.memory(), a.memory());
    EXPECT_EQ(b.protection, a.protection);
    EXPECT_EQ(b.error_counter, 0x03);
    EXPECT_EQ(b.code, a.code);
    // Another chip's state, or a damaged one, is not taken.
    sle4442_card c(sle4442_card::chip::c2042);
    EXPECT_FALSE(c.load(a.save()));
    std::vector<uint8_t> cut = a.save();
    cut.pop_back();
    EXPECT_FALSE(b.load(cut));
    // The refused load must leave the card as it was: b still holds what it took from the first,
    // complete state.
    EXPECT_EQ(b.memory(), a.memory());
}

}  // namespace
}  // namespace cardrw::test
