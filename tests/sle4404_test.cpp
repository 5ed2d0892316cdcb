// SLE4404 and SLE4406: frames, argument checks, and the functions against
// the virtual cards.
#include "sim/card_sle44xx.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

using sim::sle4404_card;
using sim::sle4406_card;

class Sle4404 : public card_test<sle4404_card> {
protected:
    // Presents FF FF, the code a new card model holds, then drops that frame so that later counts
    // start at zero. A failed ASSERT leaves only this helper, and the calling test runs on.
    void unlock() {
        ASSERT_EQ(csc_4404(handle, 2, hex("FF FF").data()), err_ok);
        clear_frames();
    }
};

class Sle4406 : public card_test<sle4406_card> {};

TEST_F(Sle4404, SendsTheDocumentedFrames) {
    static const bytes code = hex("C1 C2 C3 C4");
    static uint8_t buffer[64];
    static int16_t counter;
    // The rows share one card and run in order, so a row sees what earlier ones left. The clrpr
    // row turns byte 14 from FF into 7F, and clrrd then clears bit 6 of that and sends 3F. The csc
    // and cesc rows present the FF codes before wsc and wesc replace them, and psnl comes last
    // because it fixes the first bytes.
    const frame_row rows[] = {
        // Before the write at 1 changes the identification.
        {"chk", [](int32_t h) { return chk_4404(h); }, err_ok, {frame("AA 61 00 07 7A 00 00 00 00 00 03")}},
        {"srd 1 1", [](int32_t h) { return srd_4404(h, 1, 1, buffer); }, err_ok, {hex("AA 61 00 07 7A 00 00 00 01 00 01 B6")}},
        {"swr 1 1", [](int32_t h) { return swr_4404(h, 1, 1, hex("30").data()); },
         err_ok, {frame("AA 60 00 06 7A 00 00 00 01 30")}},
        {"ser 13 1", [](int32_t h) { return ser_4404(h, 13, 1); }, err_ok, {frame("AA 76 00 07 7A 00 00 00 0D 00 01")}},
        {"ser 40 12", [](int32_t h) { return ser_4404(h, 40, 12); }, err_ok, {frame("AA 76 00 07 7A 00 00 00 28 00 0C")}},
        {"csc", [](int32_t h) { return csc_4404(h, 2, hex("FF FF").data()); },
         err_ok, {frame("AA 64 00 07 7A 00 00 00 00 FF FF")}},
        {"wsc", [](int32_t h) { return wsc_4404(h, 2, code.data()); },
         err_ok, {frame("AA 76 00 07 7A 00 00 00 08 00 02"), frame("AA 60 00 07 7A 00 00 00 08 C1 C2")}},
        {"rsc", [](int32_t h) { return rsc_4404(h, 2, buffer); }, err_ok, {frame("AA 61 00 07 7A 00 00 00 08 00 02")}},
        {"rsct", [](int32_t h) { return rsct_4404(h, &counter); }, err_ok, {frame("AA 61 00 07 7A 00 00 00 0A 00 01")}},
        {"cesc", [](int32_t h) { return cesc_4404(h, 4, hex("FF FF FF FF").data()); },
         err_ok, {frame("AA 68 00 09 7A 00 00 00 00 FF FF FF FF")}},
        {"wesc", [](int32_t h) { return wesc_4404(h, 4, code.data()); },
         err_ok, {frame("AA 76 00 07 7A 00 00 00 28 00 04"), frame("AA 60 00 09 7A 00 00 00 28 C1 C2 C3 C4")}},
        {"resc", [](int32_t h) { return resc_4404(h, 4, buffer); }, err_ok, {frame("AA 61 00 07 7A 00 00 00 28 00 04")}},
        {"resct", [](int32_t h) { return resct_4404(h, &counter); }, err_ok, {frame("AA 61 00 07 7A 00 00 00 2C 00 08")}},
        {"clrpr", [](int32_t h) { return clrpr_4404(h); },
         err_ok, {frame("AA 61 00 07 7A 00 00 00 0E 00 01"), frame("AA 60 00 06 7A 00 00 00 0E 7F")}},
        {"clrrd", [](int32_t h) { return clrrd_4404(h); },
         err_ok, {frame("AA 61 00 07 7A 00 00 00 0E 00 01"), frame("AA 60 00 06 7A 00 00 00 0E 3F")}},
        {"fakefus 5", [](int32_t h) { return fakefus_4404(h, 5); }, err_ok, {frame("AA 80 00 06 7A 00 00 00 00 FF")}},
        {"fakefus 0", [](int32_t h) { return fakefus_4404(h, 0); }, err_ok, {frame("AA 80 00 06 7A 00 00 00 00 00")}},
        {"psnl", [](int32_t h) { return psnl_4404(h); }, err_ok, {frame("AA 71 00 05 7A 00 00 00 00")}},
    };
    // Both locks are opened directly in the model, since the swr and ser rows come before the csc
    // row that would open the card.
    card->unlocked = card->erase_unlocked = true;
    expect_frames(rows);
}

TEST_F(Sle4406, SendsTheDocumentedFrames) {
    static uint8_t buffer[16];
    static int16_t counter;
    // The csc row sends the code and then reads bytes 10 to 12 back. It has to precede eswc 12,
    // which clears a bit in the code's third byte. The psnl row writes 7E and not 7F because eswc
    // 8 has already cleared the lowest bit of byte 8: FF, then FE, then 7E.
    const frame_row rows[] = {
        {"srd 12 1", [](int32_t h) { return srd_4406(h, 12, 1, buffer); }, err_ok, {frame("AA 61 00 07 7B 00 00 00 0C 00 01")}},
        {"csc", [](int32_t h) { return csc_4406(h, 3, hex("FF FF FF").data()); },
         err_ok, {frame("AA 64 00 08 7B 00 00 00 00 FF FF FF"), frame("AA 61 00 07 7B 00 00 00 0A 00 03")}},
        {"swr 3 2", [](int32_t h) { return swr_4406(h, 3, 2, hex("12 34").data()); },
         err_ok, {frame("AA 60 00 07 7B 00 00 00 03 12 34")}},
        {"eswc 8", [](int32_t h) { return eswc_4406(h, 8); }, err_ok, {frame("AA 70 00 05 7B 00 00 00 08")}},
        {"eswc 12", [](int32_t h) { return eswc_4406(h, 12); }, err_ok, {frame("AA 70 00 05 7B 00 00 00 0C")}},
        {"wsc", [](int32_t h) { return wsc_4406(h, 3, hex("FF FF FF").data()); },
         err_ok, {frame("AA 60 00 08 7B 00 00 00 0A FF FF FF")}},
        {"rsc", [](int32_t h) { return rsc_4406(h, 3, buffer); }, err_ok, {frame("AA 61 00 07 7B 00 00 00 0A 00 03")}},
        {"rsct", [](int32_t h) { return rsct_4406(h, &counter); }, err_ok, {frame("AA 61 00 07 7B 00 00 00 09 00 01")}},
        {"psnl", [](int32_t h) { return psnl_4406(h); },
         err_ok, {frame("AA 61 00 07 7B 00 00 00 08 00 01"), frame("AA 60 00 06 7B 00 00 00 08 7E")}},
        {"chk", [](int32_t h) { return chk_4406(h); }, err_ok, {frame("AA 61 00 07 7B 00 00 00 00 00 03")}},
    };
    expect_frames(rows);
}

TEST_F(Sle4404, RefusesBadArgumentsWithoutSending) {
    static const bytes data(64, 0x55);
    static uint8_t buffer[64];
    // The start address is checked before the length: 52 lies past the 52-byte card and gives
    // err_address, while 2 bytes at 51 start inside it and give err_length. An erase is refused if
    // it starts at 14 to 39, and both ends of that gap are tried. The SLE4406 rows can run with an
    // SLE4404 in the reader because a refused call never reaches the card.
    const check_row rows[] = {
        {"srd 51 2", [](int32_t h) { return srd_4404(h, 51, 2, buffer); }, err_length},
        {"srd 52 1", [](int32_t h) { return srd_4404(h, 52, 1, buffer); }, err_address},
        {"srd -1 1", [](int32_t h) { return srd_4404(h, -1, 1, buffer); }, err_address},
        {"srd 0 0", [](int32_t h) { return srd_4404(h, 0, 0, buffer); }, err_length},
        {"swr 0 53", [](int32_t h) { return swr_4404(h, 0, 53, data.data()); }, err_length},
        {"ser 14 1", [](int32_t h) { return ser_4404(h, 14, 1); }, err_address},
        {"ser 39 1", [](int32_t h) { return ser_4404(h, 39, 1); }, err_address},
        {"ser 40 13", [](int32_t h) { return ser_4404(h, 40, 13); }, err_length},
        {"ser 52 1", [](int32_t h) { return ser_4404(h, 52, 1); }, err_address},
        {"ser 0 0", [](int32_t h) { return ser_4404(h, 0, 0); }, err_length},
        {"csc 3", [](int32_t h) { return csc_4404(h, 3, data.data()); }, err_length},
        {"wsc 1", [](int32_t h) { return wsc_4404(h, 1, data.data()); }, err_length},
        {"rsc 4", [](int32_t h) { return rsc_4404(h, 4, buffer); }, err_length},
        {"cesc 2", [](int32_t h) { return cesc_4404(h, 2, data.data()); }, err_length},
        {"wesc 5", [](int32_t h) { return wesc_4404(h, 5, data.data()); }, err_length},
        {"resc 3", [](int32_t h) { return resc_4404(h, 3, buffer); }, err_length},
        {"srd_4406 13 1", [](int32_t h) { return srd_4406(h, 13, 1, buffer); }, err_address},
        {"srd_4406 12 2", [](int32_t h) { return srd_4406(h, 12, 2, buffer); }, err_length},
        {"swr_4406 0 14", [](int32_t h) { return swr_4406(h, 0, 14, data.data()); }, err_length},
        {"eswc 7", [](int32_t h) { return eswc_4406(h, 7); }, err_address},
        {"eswc 13", [](int32_t h) { return eswc_4406(h, 13); }, err_address},
        {"eswc -8", [](int32_t h) { return eswc_4406(h, -8); }, err_address},
        {"csc_4406 2", [](int32_t h) { return csc_4406(h, 2, data.data()); }, err_length},
        {"wsc_4406 4", [](int32_t h) { return wsc_4406(h, 4, data.data()); }, err_length},
        {"rsc_4406 2", [](int32_t h) { return rsc_4406(h, 2, buffer); }, err_length},
    };
    expect_refused(rows);
}

TEST_F(Sle4404, CountsTheAttemptsOfBothCodes) {
    struct row {
        uint8_t code_counter, erase_counter;
        int16_t code_attempts, erase_attempts;
    };
    // Only the upper four bits of byte 10 count as code attempts: 0x81 gives 1 and 0x0F gives 0.
    // The erase attempts are the set bits over bytes 44 to 51, so 0x81 in these eight bytes gives
    // 2 * 8 = 16.
    for (row r : {row{0xFF, 0xFF, 4, 64}, row{0x0F, 0x81, 0, 16}, row{0x81, 0x00, 1, 0}}) {
        card->memory()[10] = r.code_counter;
        for (size_t i = 44; i < 52; ++i) card->memory()[i] = r.erase_counter;
        int16_t n = -1, m = -1;
        ASSERT_EQ(rsct_4404(handle, &n), err_ok);
        ASSERT_EQ(resct_4404(handle, &m), err_ok);
        EXPECT_EQ(n, r.code_attempts) << int(r.code_counter);
        EXPECT_EQ(m, r.erase_attempts) << int(r.erase_counter);
    }
    // A failed read returns the negated status and leaves the caller's variable as it was, so 99
    // must survive.
    int16_t n = 99;
    fault("status=0x87");
    EXPECT_EQ(rsct_4404(handle, &n), -0x87);
    EXPECT_EQ(n, 99);
}

TEST_F(Sle4404, FourWrongCodesLockTheCard) {
    int16_t left = -1;
    for (int16_t expected : {3, 2}) {
        EXPECT_EQ(csc_4404(handle, 2, hex("12 34").data()), -0x87);
        ASSERT_EQ(rsct_4404(handle, &left), err_ok);
        EXPECT_EQ(left, expected);
    }
    ASSERT_EQ(csc_4404(handle, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(rsct_4404(handle, &left), err_ok);
    EXPECT_EQ(left, 4);
    // Four misses in a row take the counter from 4 to 0. After that even the right code is
    // refused, and the write shows that the earlier successful presentation no longer opens the
    // card.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(csc_4404(handle, 2, hex("12 34").data()), -0x87);
    EXPECT_EQ(csc_4404(handle, 2, hex("FF FF").data()), -0x87);
    EXPECT_EQ(swr_4404(handle, 20, 1, hex("00").data()), -0x87);
}

TEST_F(Sle4404, WritesNewCodesByErasingFirst) {
    // A new code goes in as an erase of bytes 8 and 9 followed by a write, and a failed erase ends
    // the call.
    EXPECT_EQ(wsc_4404(handle, 2, hex("12 34").data()), -0x87) << "locked: the erase fails";
    EXPECT_EQ(frames().size(), 1u) << "and nothing is written";
    unlock();
    ASSERT_EQ(wsc_4404(handle, 2, hex("12 34").data()), err_ok);
    bytes code(2);
    ASSERT_EQ(rsc_4404(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("12 34"));
    // Writing clears bits only: without the erase the old code would show through.
    ASSERT_EQ(swr_4404(handle, 8, 2, hex("F0 0F").data()), err_ok);
    // The stored bytes are ANDed with the data: 12 & F0 = 10 and 34 & 0F = 04.
    ASSERT_EQ(rsc_4404(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("10 04"));
    // A write that fails after the erase leaves the code erased.
    fault_on_frame(2, "status=0x87");
    // The frame number counts from the fault_on_frame call, so the erase is frame 1 and the write,
    // frame 2, is the one that fails. The card is left with FF FF, neither the old code nor the
    // new one.
    EXPECT_EQ(wsc_4404(handle, 2, hex("56 78").data()), -0x87);
    EXPECT_EQ(bytes(card->memory().begin() + 8, card->memory().begin() + 10), hex("FF FF"));

    // The erase code needs its own presentation before it can be erased.
    EXPECT_EQ(wesc_4404(handle, 4, hex("01 02 03 04").data()), -0x87);
    // Presenting the card code does not open the erase code. This wrong try costs one of its 64
    // attempts, which is why 63 follows; the right code then lets wesc erase and write bytes 40 to
    // 43.
    EXPECT_EQ(cesc_4404(handle, 4, hex("FF FF FF 00").data()), -0x87);
    int16_t left = -1;
    ASSERT_EQ(resct_4404(handle, &left), err_ok);
    EXPECT_EQ(left, 63);
    ASSERT_EQ(cesc_4404(handle, 4, hex("FF FF FF FF").data()), err_ok);
    ASSERT_EQ(wesc_4404(handle, 4, hex("01 02 03 04").data()), err_ok);
    bytes erase_code(4);
    ASSERT_EQ(resc_4404(handle, 4, erase_code.data()), err_ok);
    EXPECT_EQ(erase_code, hex("01 02 03 04"));
    ASSERT_EQ(resct_4404(handle, &left), err_ok);
    EXPECT_EQ(left, 64);
}

TEST_F(Sle4404, ErasesOnlyWhereTheChipAllows) {
    unlock();
    card->set_bytes(0, hex("B7 A0 00 00 00"));
    ASSERT_EQ(ser_4404(handle, 2, 3), err_ok);
    EXPECT_EQ(bytes(card->memory().begin(), card->memory().begin() + 5), hex("B7 A0 FF FF FF"));
    // Start 13 passes the checks, but bytes 14 to 39 are not erasable.
    card->memory()[13] = 0;
    // The function lets this through because the range starts at an allowed byte and ends inside
    // the card, so the refusal is the chip's. Byte 13 was set to 0 to show that an erase partly
    // outside the erasable area changes nothing, not even the byte that could be erased alone.
    EXPECT_EQ(ser_4404(handle, 13, 2), -0x87);
    EXPECT_EQ(card->memory()[13], 0x00);
}

TEST_F(Sle4404, ClearsFlagBitsOnlyWhenSet) {
    unlock();
    // 0x45 has bit 7 clear and bit 6 set. So clrpr only reads, one frame, while clrrd reads and
    // writes, two more frames, and leaves 0x45 & 0xBF = 0x05.
    card->memory()[14] = 0x45;
    ASSERT_EQ(clrpr_4404(handle), err_ok);
    EXPECT_EQ(frames().size(), 1u);
    ASSERT_EQ(clrrd_4404(handle), err_ok);
    EXPECT_EQ(card->memory()[14], 0x05);
    EXPECT_EQ(frames().size(), 3u);
    fault("silent");
    EXPECT_EQ(clrpr_4404(handle), err_timeout);
}

TEST_F(Sle4404, PersonalisationAndTheFakeFuseFixTheFirstBytes) {
    unlock();
    // While the fake fuse is on, byte 3 refuses a write and byte 0 an erase, but byte 8 still
    // takes a write. Switching it off with 0 reopens byte 3, and psnl then closes the first bytes
    // again.
    ASSERT_EQ(fakefus_4404(handle, 1), err_ok);
    EXPECT_EQ(swr_4404(handle, 3, 1, hex("00").data()), -0x87);
    EXPECT_EQ(ser_4404(handle, 0, 1), -0x87);
    ASSERT_EQ(swr_4404(handle, 8, 1, hex("00").data()), err_ok);
    ASSERT_EQ(fakefus_4404(handle, 0), err_ok);
    ASSERT_EQ(swr_4404(handle, 3, 1, hex("00").data()), err_ok);
    ASSERT_EQ(psnl_4404(handle), err_ok);
    EXPECT_EQ(swr_4404(handle, 4, 1, hex("00").data()), -0x87);
    // The personalised state is saved along with the memory, since the bytes alone do not carry it
    // over to a reloaded card.
    sle4404_card copy;
    ASSERT_TRUE(copy.load(card->save()));
    EXPECT_TRUE(copy.personalised);
    EXPECT_EQ(copy.memory(), card->memory());
}

TEST_F(Sle4404, DetectsByTheFirstTwoBytes) {
    struct row {
        const char* id;
        int16_t expected;
    };
    for (row r : {row{"B7 A0 00", err_ok}, row{"81 24 55", err_ok}, row{"B7 A1 00", err_card_type},
                  row{"12 34 00", err_card_type}}) {
        card->set_bytes(0, hex(r.id));
        EXPECT_EQ(chk_4404(handle), r.expected) << r.id;
    }
    // The extra code matches 12 34, which the last row above left on the card. The entry counts
    // only while codes is in scope.
    scoped_id_codes codes(cards::id_slot_4404, 1, hex("12 34"));
    EXPECT_EQ(chk_4404(handle), err_ok);
    fault("silent");
    EXPECT_EQ(chk_4404(handle), err_timeout);
}

TEST_F(Sle4406, PresentsTheCodeAndChecksItsReadBack) {
    card->set_bytes(10, hex("01 02 03"));
    EXPECT_EQ(csc_4406(handle, 3, hex("01 02 04").data()), -0x87);
    EXPECT_EQ(frames().size(), 1u) << "a refused code is not read back";
    int16_t left = -1;
    ASSERT_EQ(rsct_4406(handle, &left), err_ok);
    EXPECT_EQ(left, 7);
    // The reader accepts, but the bytes read back differ.
    fault("alter-read@cmd=61");
    // The fault hits the read-back (command 61), not the presentation (command 64). It strikes
    // once, so the same call succeeds right after.
    EXPECT_EQ(csc_4406(handle, 3, hex("01 02 03").data()), err_write);
    ASSERT_EQ(csc_4406(handle, 3, hex("01 02 03").data()), err_ok);
    ASSERT_EQ(rsct_4406(handle, &left), err_ok);
    EXPECT_EQ(left, 8);
    fault("silent@cmd=61");
    // The card accepted the code, yet the call reports the timeout of its read-back. An error here
    // does not prove that the code was wrong.
    EXPECT_EQ(csc_4406(handle, 3, hex("01 02 03").data()), err_timeout);
}

TEST_F(Sle4406, WritesCodeCounterStagesAndPersonalisation) {
    EXPECT_EQ(wsc_4406(handle, 3, hex("0A 0B 0C").data()), -0x87);
    ASSERT_EQ(csc_4406(handle, 3, hex("FF FF FF").data()), err_ok);
    ASSERT_EQ(wsc_4406(handle, 3, hex("0A 0B 0C").data()), err_ok);
    bytes code(3);
    ASSERT_EQ(rsc_4406(handle, 3, code.data()), err_ok);
    EXPECT_EQ(code, hex("0A 0B 0C"));
    card->memory()[12] = 0x0C;
    // Clears the lowest set bit: 0C is 1100 in binary and becomes 1000, or 08.
    ASSERT_EQ(eswc_4406(handle, 12), err_ok);
    EXPECT_EQ(card->memory()[12], 0x08);
    // Personalising clears bit 7 of byte 8 once; then bytes 0..7 are fixed.
    ASSERT_EQ(swr_4406(handle, 3, 1, hex("42").data()), err_ok);
    ASSERT_EQ(psnl_4406(handle), err_ok);
    EXPECT_EQ(card->memory()[8], 0x7F);
    clear_frames();
    // Bit 7 is already clear, so the second call reads byte 8 and sends no write.
    ASSERT_EQ(psnl_4406(handle), err_ok);
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(swr_4406(handle, 3, 1, hex("43").data()), -0x87);
    int16_t left = -1;
    card->memory()[9] = 0xFF;
    ASSERT_EQ(rsct_4406(handle, &left), err_ok);
    EXPECT_EQ(left, 8);
}

TEST_F(Sle4406, DetectionTurnsEveryFailureIntoCardType) {
    struct row {
        const char* id;
        int16_t expected;
    };
    // Either the first two bytes are 98 20 or the third is 22. One match is enough, so 12 34 22
    // passes and 98 21 00 does not.
    for (row r : {row{"98 20 00", err_ok}, row{"98 20 FF", err_ok}, row{"00 00 22", err_ok}, row{"12 34 22", err_ok},
                  row{"98 21 00", err_card_type}, row{"12 34 56", err_card_type}}) {
        card->set_bytes(0, hex(r.id));
        EXPECT_EQ(chk_4406(handle), r.expected) << r.id;
    }
    {
        // The card still holds 12 34 56 from the last row, and the end of the block drops the
        // extra entry before the failure cases below.
        scoped_id_codes codes(cards::id_slot_4406, 1, hex("12 34"));
        EXPECT_EQ(chk_4406(handle), err_ok);
    }
    fault("silent");
    EXPECT_EQ(chk_4406(handle), err_card_type);
    fault("status=0x8A");
    EXPECT_EQ(chk_4406(handle), err_card_type);
    reader.remove();
    // With the card gone the reader answers 86. chk_4406 folds that into err_card_type, so its
    // caller cannot tell an empty slot from a wrong card, while chk_4404 returns it negated.
    EXPECT_EQ(chk_4406(handle), err_card_type);
    EXPECT_EQ(chk_4404(handle), -0x86);
}

}  // namespace
}  // namespace cardrw::test
