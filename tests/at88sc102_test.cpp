// AT88SC101 and AT88SC102: frames, argument checks in their order, counters,
// codes and detection against the virtual cards.
#include "support/at88sc_card.h"

namespace cardrw::test {
namespace {

using sim::at88sc_card;

using At88sc101 = at88sc_test<at88sc_card::at88sc101>;
using At88sc102 = at88sc_test<at88sc_card::at88sc102>;

// A frame is AA, the command, a two-byte length and the body: card type 71, a zero byte, the area
// byte, a two-byte address and, where needed, a count or data. The length covers the body without
// the check byte, hence 00 07 for a read. Long transfers are cut into pieces of at most 144 bytes:
// srd 0 172 asks for 0x90 = 144 bytes at 0 and 0x1C = 28 bytes at 0x90.
TEST_F(At88sc101, SendsTheDocumentedFrames) {
    // The lambdas in the rows capture nothing, so the locals they name must have static storage.
    static const bytes code = hex("C1 C2 C3 C4");
    static const bytes data = counting(172, 0x10);
    static uint8_t buffer[200];
    static int16_t counter;
    // The rows build on each other and their order counts. csc presents FF FF before wsc replaces
    // that code, and cesc comes before wesc for the same reason. clrrd leaves BF in byte 22, so
    // clrpr later sends BF & 7F = 3F; the swr between them starts at 23 and leaves that byte
    // alone. Its 149 bytes go out as 144 and 5, with length fields 5 + 144 = 0x95 and 5 + 5 =
    // 0x0A.
    const frame_row rows[] = {
        {"chk", [](int32_t h) { return chk_101(h); }, err_ok, {frame("AA 61 00 07 71 00 00 00 00 00 02")}},
        {"srd 0 172",
         [](int32_t h) { return srd_101(h, 0, 172, buffer); },
         err_ok,
         {frame("AA 61 00 07 71 00 00 00 00 00 90"), frame("AA 61 00 07 71 00 00 00 90 00 1C")}},
        {"ser 30 2", [](int32_t h) { return ser_101(h, 30, 2); }, err_ok, {frame("AA 76 00 07 71 00 00 00 1E 00 02")}},
        {"csc",
         [](int32_t h) { return csc_101(h, 2, hex("FF FF").data()); },
         err_ok,
         {frame("AA 64 00 07 71 00 00 00 00 FF FF")}},
        {"rsc", [](int32_t h) { return rsc_101(h, 2, buffer); }, err_ok, {frame("AA 61 00 07 71 00 00 00 0A 00 02")}},
        {"wsc",
         [](int32_t h) { return wsc_101(h, 2, code.data()); },
         err_ok,
         {frame("AA 76 00 07 71 00 00 00 0A 00 02"), frame("AA 66 00 07 71 00 00 00 0A C1 C2")}},
        {"rsct", [](int32_t h) { return rsct_101(h, &counter); }, err_ok, {frame("AA 61 00 07 71 00 00 00 0C 00 01")}},
        {"cesc",
         [](int32_t h) { return cesc_101(h, 4, hex("FF FF FF FF").data()); },
         err_ok,
         {frame("AA 68 00 09 71 00 00 00 00 FF FF FF FF")}},
        {"wesc",
         [](int32_t h) { return wesc_101(h, 4, code.data()); },
         err_ok,
         {frame("AA 76 00 07 71 00 00 00 96 00 04"), frame("AA 66 00 09 71 00 00 00 96 C1 C2 C3 C4")}},
        {"resc", [](int32_t h) { return resc_101(h, 4, buffer); }, err_ok, {frame("AA 61 00 07 71 00 00 00 96 00 04")}},
        {"resct",
         [](int32_t h) { return resct_101(h, &counter); },
         err_ok,
         {frame("AA 61 00 07 71 00 00 00 9A 00 10")}},
        {"clrrd",
         [](int32_t h) { return clrrd_101(h); },
         err_ok,
         {frame("AA 61 00 07 71 00 00 00 16 00 01"), frame("AA 60 00 06 71 00 00 00 16 BF")}},
        {"fakefus 5", [](int32_t h) { return fakefus_101(h, 5); }, err_ok, {frame("AA 80 00 06 71 00 00 00 00 FF")}},
        {"fakefus 0", [](int32_t h) { return fakefus_101(h, 0); }, err_ok, {frame("AA 80 00 06 71 00 00 00 00 00")}},
        {"swr 23 149",
         [](int32_t h) { return swr_101(h, 23, 149, data.data()); },
         err_ok,
         {frame("AA 60 00 95 71 00 00 00 17", bytes(data.begin(), data.begin() + 144)),
          frame("AA 60 00 0A 71 00 00 00 A7", bytes(data.begin() + 144, data.begin() + 149))}},
        {"clrpr",
         [](int32_t h) { return clrpr_101(h); },
         err_ok,
         {frame("AA 61 00 07 71 00 00 00 16 00 01"), frame("AA 60 00 06 71 00 00 00 16 3F")}},
        {"psnl", [](int32_t h) { return psnl_101(h); }, err_ok, {frame("AA 73 00 05 71 00 00 00 00")}},
    };
    // Rows that write and erase expect err_ok, so access has to be open before the first row runs.
    open_everything();
    expect_frames(rows);
}

// The 102 is addressed by zone and offset, and its frames carry the zone as area byte next to the
// absolute address. Zone 0 starts at 0, zone 1 at 22 (0x16) and zone 2 at 92 (0x5C). ser 1 5 151
// starts at 22 + 5 = 0x1B and goes on with 7 bytes at 0xAB; the area byte stays 01 although that
// address lies in zone 2.
TEST_F(At88sc102, SendsTheDocumentedFrames) {
    static const bytes code = hex("C1 C2 C3 C4 C5 C6");
    // 86 bytes fill zone 2 from 92 to 177, so the whole zone fits into one frame, with length
    // field 5 + 86 = 0x5B.
    static const bytes data = counting(86, 0x20);
    static uint8_t buffer[200];
    static int16_t counter;
    // The row srd 1 0 1 spells out its check byte, the XOR of the frame's bytes with the zeros
    // left out, which gives A8. It therefore does not depend on frame() to compute it. clrpr 1 and
    // clrrd 2 work on different zones, so both start from FF and send 7F and BF.
    const frame_row rows[] = {
        {"chk", [](int32_t h) { return chk_102(h); }, err_ok, {frame("AA 61 00 07 72 00 00 00 00 00 02")}},
        {"srd 1 0 1",
         [](int32_t h) { return srd_102(h, 1, 0, 1, buffer); },
         err_ok,
         {hex("AA 61 00 07 72 00 01 00 16 00 01") + bytes{0xAA ^ 0x61 ^ 0x07 ^ 0x72 ^ 0x01 ^ 0x16 ^ 0x01}}},
        {"srd 1 0 156",
         [](int32_t h) { return srd_102(h, 1, 0, 156, buffer); },
         err_ok,
         {frame("AA 61 00 07 72 00 01 00 16 00 90"), frame("AA 61 00 07 72 00 01 00 A6 00 0C")}},
        {"srd 0 0 178",
         [](int32_t h) { return srd_102(h, 0, 0, 178, buffer); },
         err_ok,
         {frame("AA 61 00 07 72 00 00 00 00 00 90"), frame("AA 61 00 07 72 00 00 00 90 00 22")}},
        {"ser 1 5 151",
         [](int32_t h) { return ser_102(h, 1, 5, 151); },
         err_ok,
         {frame("AA 76 00 07 72 00 01 00 1B 00 90"), frame("AA 76 00 07 72 00 01 00 AB 00 07")}},
        {"csc",
         [](int32_t h) { return csc_102(h, 2, hex("FF FF").data()); },
         err_ok,
         {frame("AA 64 00 07 72 00 00 00 0A FF FF")}},
        {"rsc", [](int32_t h) { return rsc_102(h, 2, buffer); }, err_ok, {frame("AA 61 00 07 72 00 00 00 0A 00 02")}},
        {"wsc",
         [](int32_t h) { return wsc_102(h, 2, code.data()); },
         err_ok,
         {frame("AA 76 00 07 72 00 00 00 0A 00 02"), frame("AA 66 00 07 72 00 00 00 0A C1 C2")}},
        {"rsct", [](int32_t h) { return rsct_102(h, &counter); }, err_ok, {frame("AA 61 00 07 72 00 00 00 0C 00 01")}},
        {"cesc 1",
         [](int32_t h) { return cesc_102(h, 1, 6, hex("FF FF FF FF FF FF").data()); },
         err_ok,
         {frame("AA 68 00 0B 72 00 01 00 56 FF FF FF FF FF FF")}},
        {"cesc 2",
         [](int32_t h) { return cesc_102(h, 2, 4, hex("FF FF FF FF").data()); },
         err_ok,
         {frame("AA 68 00 09 72 00 02 00 9C FF FF FF FF")}},
        {"wesc 2",
         [](int32_t h) { return wesc_102(h, 2, 4, code.data()); },
         err_ok,
         {frame("AA 76 00 07 72 00 02 00 9C 00 04"), frame("AA 66 00 09 72 00 02 00 9C C1 C2 C3 C4")}},
        {"wesc 1",
         [](int32_t h) { return wesc_102(h, 1, 6, code.data()); },
         err_ok,
         {frame("AA 76 00 07 72 00 01 00 56 00 06"), frame("AA 66 00 0B 72 00 01 00 56", code)}},
        {"resc 1",
         [](int32_t h) { return resc_102(h, 1, 6, buffer); },
         err_ok,
         {frame("AA 61 00 07 72 00 01 00 56 00 06")}},
        {"resc 2",
         [](int32_t h) { return resc_102(h, 2, 4, buffer); },
         err_ok,
         {frame("AA 61 00 07 72 00 02 00 9C 00 04")}},
        {"resct 2",
         [](int32_t h) { return resct_102(h, 2, &counter); },
         err_ok,
         {frame("AA 61 00 07 72 00 02 00 A0 00 10")}},
        {"clrpr 1",
         [](int32_t h) { return clrpr_102(h, 1); },
         err_ok,
         {frame("AA 61 00 07 72 00 01 00 16 00 01"), frame("AA 60 00 06 72 00 01 00 16 7F")}},
        {"clrrd 2",
         [](int32_t h) { return clrrd_102(h, 2); },
         err_ok,
         {frame("AA 61 00 07 72 00 02 00 5C 00 01"), frame("AA 60 00 06 72 00 02 00 5C BF")}},
        {"fakefus 1", [](int32_t h) { return fakefus_102(h, 1); }, err_ok, {frame("AA 80 00 06 72 00 00 00 00 FF")}},
        {"fakefus 0", [](int32_t h) { return fakefus_102(h, 0); }, err_ok, {frame("AA 80 00 06 72 00 00 00 00 00")}},
        {"swr 2 0 86",
         [](int32_t h) { return swr_102(h, 2, 0, 86, data.data()); },
         err_ok,
         {frame("AA 60 00 5B 72 00 02 00 5C", data)}},
        {"psnl", [](int32_t h) { return psnl_102(h); }, err_ok, {frame("AA 73 00 05 72 00 00 00 C2")}},
    };
    open_everything();
    expect_frames(rows);
}

TEST_F(At88sc101, RefusesBadArgumentsWithoutSending) {
    // Longer than the lengths asked for below, so a call that slipped past its checks would still
    // stay inside the arrays.
    static const bytes data(200, 0x55);
    static uint8_t buffer[200];
    // The address is checked before the length: srd -1 0 breaks both rules and gives err_address.
    // Addresses run from 0 to 171 and address plus length may reach 172, so srd 171 2, which comes
    // to 173, gives err_length. A security code takes exactly 2 bytes and an erase code exactly 4;
    // shorter and longer values are both refused.
    const check_row rows[] = {
        {"srd 0 173", [](int32_t h) { return srd_101(h, 0, 173, buffer); }, err_length},
        {"srd 172 1", [](int32_t h) { return srd_101(h, 172, 1, buffer); }, err_address},
        {"srd -1 0: the address first", [](int32_t h) { return srd_101(h, -1, 0, buffer); }, err_address},
        {"srd 0 0", [](int32_t h) { return srd_101(h, 0, 0, buffer); }, err_length},
        {"srd 171 2", [](int32_t h) { return srd_101(h, 171, 2, buffer); }, err_length},
        {"swr 100 73", [](int32_t h) { return swr_101(h, 100, 73, data.data()); }, err_length},
        {"swr 172 0", [](int32_t h) { return swr_101(h, 172, 0, data.data()); }, err_address},
        {"ser 0 -1", [](int32_t h) { return ser_101(h, 0, -1); }, err_length},
        {"ser 200 1", [](int32_t h) { return ser_101(h, 200, 1); }, err_address},
        {"csc 3", [](int32_t h) { return csc_101(h, 3, data.data()); }, err_length},
        {"rsc 1", [](int32_t h) { return rsc_101(h, 1, buffer); }, err_length},
        {"wsc 4", [](int32_t h) { return wsc_101(h, 4, data.data()); }, err_length},
        {"cesc 2", [](int32_t h) { return cesc_101(h, 2, data.data()); }, err_length},
        {"wesc 6", [](int32_t h) { return wesc_101(h, 6, data.data()); }, err_length},
        {"resc 0", [](int32_t h) { return resc_101(h, 0, buffer); }, err_length},
    };
    expect_refused(rows);
}

// Rows that break two rules at once show which check runs first. Reads and erases may run on to
// byte 177, the end of the card, while writes end with their zone: from the start of zone 1, 156
// bytes can be read or erased but only 70 written.
TEST_F(At88sc102, RefusesBadArgumentsInTheirOrder) {
    static const bytes data(200, 0x55);
    static uint8_t buffer[200];
    static int16_t counter;
    // An erase code is 6 bytes in zone 1 and 4 in zone 2, so its exact length can be judged only
    // once the zone is known. That gives three steps: cesc 3 0 fails as a length below 1, cesc 3 4
    // as a bad zone, cesc 1 4 as the wrong length for zone 1. A read must start inside its zone
    // even though it may leave it: srd 1 70 1 is refused although byte 92 exists.
    const check_row rows[] = {
        // srd: length >= 1, zone (-144), address, length.
        {"srd 3 0 1", [](int32_t h) { return srd_102(h, 3, 0, 1, buffer); }, err_address},
        {"srd -1 0 1", [](int32_t h) { return srd_102(h, -1, 0, 1, buffer); }, err_address},
        {"srd 3 0 0: length first", [](int32_t h) { return srd_102(h, 3, 0, 0, buffer); }, err_length},
        {"srd 1 0 157", [](int32_t h) { return srd_102(h, 1, 0, 157, buffer); }, err_length},
        {"srd 0 0 179", [](int32_t h) { return srd_102(h, 0, 0, 179, buffer); }, err_length},
        {"srd 0 22 1", [](int32_t h) { return srd_102(h, 0, 22, 1, buffer); }, err_address},
        {"srd 1 70 1", [](int32_t h) { return srd_102(h, 1, 70, 1, buffer); }, err_address},
        {"srd 2 86 1", [](int32_t h) { return srd_102(h, 2, 86, 1, buffer); }, err_address},
        {"srd 2 85 2", [](int32_t h) { return srd_102(h, 2, 85, 2, buffer); }, err_length},
        {"srd 1 -1 1", [](int32_t h) { return srd_102(h, 1, -1, 1, buffer); }, err_address},
        // swr and ser: a bad zone is -143.
        {"swr 3 0 1", [](int32_t h) { return swr_102(h, 3, 0, 1, data.data()); }, err_length},
        {"swr 1 0 71", [](int32_t h) { return swr_102(h, 1, 0, 71, data.data()); }, err_length},
        {"swr 0 0 23", [](int32_t h) { return swr_102(h, 0, 0, 23, data.data()); }, err_length},
        {"swr 0 22 1", [](int32_t h) { return swr_102(h, 0, 22, 1, data.data()); }, err_address},
        {"swr 2 85 2", [](int32_t h) { return swr_102(h, 2, 85, 2, data.data()); }, err_length},
        {"swr 1 70 1", [](int32_t h) { return swr_102(h, 1, 70, 1, data.data()); }, err_address},
        {"ser -1 0 1", [](int32_t h) { return ser_102(h, -1, 0, 1); }, err_length},
        {"ser 1 0 157", [](int32_t h) { return ser_102(h, 1, 0, 157); }, err_length},
        {"ser 1 70 1", [](int32_t h) { return ser_102(h, 1, 70, 1); }, err_address},
        {"ser 1 0 0", [](int32_t h) { return ser_102(h, 1, 0, 0); }, err_length},
        // Codes.
        {"csc 1", [](int32_t h) { return csc_102(h, 1, data.data()); }, err_length},
        {"rsc 3", [](int32_t h) { return rsc_102(h, 3, buffer); }, err_length},
        {"wsc 0", [](int32_t h) { return wsc_102(h, 0, data.data()); }, err_length},
        {"cesc 1 4", [](int32_t h) { return cesc_102(h, 1, 4, data.data()); }, err_length},
        {"cesc 2 6", [](int32_t h) { return cesc_102(h, 2, 6, data.data()); }, err_length},
        {"cesc 3 4", [](int32_t h) { return cesc_102(h, 3, 4, data.data()); }, err_address},
        {"cesc 0 6", [](int32_t h) { return cesc_102(h, 0, 6, data.data()); }, err_address},
        {"cesc 3 0: length first", [](int32_t h) { return cesc_102(h, 3, 0, data.data()); }, err_length},
        {"wesc 1 4", [](int32_t h) { return wesc_102(h, 1, 4, data.data()); }, err_length},
        {"wesc 0 4", [](int32_t h) { return wesc_102(h, 0, 4, data.data()); }, err_address},
        {"wesc 2 -1", [](int32_t h) { return wesc_102(h, 2, -1, data.data()); }, err_length},
        {"resc 2 6", [](int32_t h) { return resc_102(h, 2, 6, buffer); }, err_length},
        {"resc 3 6", [](int32_t h) { return resc_102(h, 3, 6, buffer); }, err_address},
        {"resc 1 0", [](int32_t h) { return resc_102(h, 1, 0, buffer); }, err_length},
        {"resct 1", [](int32_t h) { return resct_102(h, 1, &counter); }, err_address},
        {"resct 3", [](int32_t h) { return resct_102(h, 3, &counter); }, err_address},
        {"clrpr 0", [](int32_t h) { return clrpr_102(h, 0); }, err_address},
        {"clrrd 3", [](int32_t h) { return clrrd_102(h, 3); }, err_address},
    };
    expect_refused(rows);
}

TEST_F(At88sc101, CountsAttemptsAsSetBits) {
    struct row {
        uint8_t counter;
        int16_t code_101, erase_101;
    };
    // 0x81 has two set bits: 2 attempts in the one-byte code counter, and 2 * 16 = 32 in the erase
    // counter, which spans 16 bytes.
    for (row r : {row{0x81, 2, 32}, row{0x0F, 4, 64}, row{0xFF, 8, 128}, row{0x00, 0, 0}}) {
        card->memory()[12] = r.counter;
        for (size_t i = 154; i < 170; ++i) card->memory()[i] = r.counter;
        // A count cannot be -1, so the row with 0x00 proves that a 0 was really stored.
        int16_t n = -1, m = -1;
        ASSERT_EQ(rsct_101(handle, &n), err_ok);
        ASSERT_EQ(resct_101(handle, &m), err_ok);
        EXPECT_EQ(n, r.code_101) << int(r.counter);
        EXPECT_EQ(m, r.erase_101) << int(r.counter);
    }
    int16_t n = 99;
    // A status byte from the reader comes back negated, 0x87 as -0x87, and the output must stay as
    // it was.
    fault("status=0x87");
    EXPECT_EQ(rsct_101(handle, &n), -0x87);
    EXPECT_EQ(n, 99) << "a failed read leaves the counter";
}

TEST_F(At88sc102, CountsOnlyTheUpperBitsOfTheCodeCounter) {
    struct row {
        uint8_t counter;
        int16_t expected;
    };
    // Bits 4 to 7 count here, unlike on the 101: 0x5A is 0101 1010, four set bits in all but two
    // in the upper half. 0x0F gives 0 for the same reason.
    for (row r : {row{0x81, 1}, row{0x0F, 0}, row{0xF0, 4}, row{0x5A, 2}}) {
        card->memory()[12] = r.counter;
        int16_t n = -1;
        ASSERT_EQ(rsct_102(handle, &n), err_ok);
        EXPECT_EQ(n, r.expected) << int(r.counter);
    }
    int16_t m = -1;
    ASSERT_EQ(resct_102(handle, 2, &m), err_ok);
    EXPECT_EQ(m, 128);
    fault("silent");
    EXPECT_EQ(resct_102(handle, 2, &m), err_timeout);
    EXPECT_EQ(m, 128);
}

TEST_F(At88sc102, WrongCodesCountDownAndTheRightOneRestores) {
    card->set_bytes(10, hex("12 34"));
    int16_t left = -1;
    // Four attempts are there at first, so the first wrong code leaves 3. The loop stops at 1,
    // while the right code is still accepted and brings the counter back to 4.
    for (int16_t expected : {3, 2, 1}) {
        EXPECT_EQ(csc_102(handle, 2, hex("12 35").data()), refused);
        ASSERT_EQ(rsct_102(handle, &left), err_ok);
        EXPECT_EQ(left, expected);
    }
    ASSERT_EQ(csc_102(handle, 2, hex("12 34").data()), err_ok);
    ASSERT_EQ(rsct_102(handle, &left), err_ok);
    EXPECT_EQ(left, 4);
    // Four wrong codes in a row use up the counter. After that the right code is refused too, and
    // so is a write, although the right code had been accepted before the loop.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(csc_102(handle, 2, hex("00 00").data()), refused);
    EXPECT_EQ(csc_102(handle, 2, hex("12 34").data()), refused) << "four wrong codes lock the card";
    EXPECT_EQ(swr_102(handle, 1, 1, 1, hex("00").data()), refused);

    // The erase code of zone 2 counts down in its 16 bytes.
    EXPECT_EQ(cesc_102(handle, 2, 4, hex("01 02 03 04").data()), refused);
    ASSERT_EQ(resct_102(handle, 2, &left), err_ok);
    // 16 bytes hold 128 bits and one wrong code costs one of them. The erase code is still
    // compared and its counter restored while the security code is locked.
    EXPECT_EQ(left, 127);
    ASSERT_EQ(cesc_102(handle, 2, 4, hex("FF FF FF FF").data()), err_ok);
    ASSERT_EQ(resct_102(handle, 2, &left), err_ok);
    EXPECT_EQ(left, 128);
}

TEST_F(At88sc102, ChangesCodesOnlyAfterTheRightPresentation) {
    bytes code(2);
    // wsc sends an erase of the code and then the write. No code has been presented yet, so the
    // card refuses the erase and the call must end there.
    EXPECT_EQ(wsc_102(handle, 2, hex("56 78").data()), refused) << "locked: the erase fails";
    EXPECT_EQ(frames().size(), 1u) << "and nothing is written";
    ASSERT_EQ(rsc_102(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("00 00")) << "the code reads as zeros before it is presented";

    ASSERT_EQ(csc_102(handle, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(wsc_102(handle, 2, hex("56 78").data()), err_ok);
    ASSERT_EQ(rsc_102(handle, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("56 78"));
    // A write that fails after the erase leaves the code erased.
    fault_on_frame(2, "status=0x87");
    // The second frame of wsc is the write, so the erase has already happened when the fault
    // strikes. Both bytes are then FF, and the same call can simply be repeated.
    EXPECT_EQ(wsc_102(handle, 2, hex("9A BC").data()), -0x87);
    EXPECT_EQ(memory(10, 2), hex("FF FF"));
    ASSERT_EQ(wsc_102(handle, 2, hex("9A BC").data()), err_ok);

    reader.card()->power(false);
    // Power off ends the presentation, so the codes are compared afresh: the erased value FF FF no
    // longer fits and the new code does.
    EXPECT_EQ(csc_102(handle, 2, hex("FF FF").data()), refused);
    ASSERT_EQ(csc_102(handle, 2, hex("9A BC").data()), err_ok);

    // Erase codes of both zones.
    ASSERT_EQ(wesc_102(handle, 1, 6, hex("01 02 03 04 05 06").data()), err_ok);
    ASSERT_EQ(wesc_102(handle, 2, 4, hex("0A 0B 0C 0D").data()), err_ok);
    bytes e1(6), e2(4);
    ASSERT_EQ(resc_102(handle, 1, 6, e1.data()), err_ok);
    ASSERT_EQ(resc_102(handle, 2, 4, e2.data()), err_ok);
    EXPECT_EQ(e1, hex("01 02 03 04 05 06"));
    EXPECT_EQ(e2, hex("0A 0B 0C 0D"));
    EXPECT_EQ(memory(86, 6) + memory(156, 4), e1 + e2);
}

TEST_F(At88sc102, ReadsRunAcrossZoneEndsAndWritesStayInTheirZone) {
    ASSERT_EQ(csc_102(handle, 2, hex("FF FF").data()), err_ok);
    // The two patterns do not overlap, so data from the wrong zone would show. Writing starts at
    // offset 1 to keep off the flag byte at offset 0.
    const bytes z1 = counting(64, 0x40), z2 = counting(64, 0x80);
    ASSERT_EQ(swr_102(handle, 1, 1, 64, z1.data()), err_ok);
    ASSERT_EQ(swr_102(handle, 2, 1, 64, z2.data()), err_ok);
    EXPECT_EQ(memory(23, 64), z1);
    EXPECT_EQ(memory(93, 64), z2);

    // From zone 1 on to the end of the card: zone 1, then zone 2.
    bytes all(156);
    ASSERT_EQ(srd_102(handle, 1, 0, 156, all.data()), err_ok);
    EXPECT_EQ(all, memory(22, 156));
    // The buffer starts at byte 22. Zone 2 starts at 92 - 22 = 70 in it, and its pattern one byte
    // later at 71.
    EXPECT_EQ(bytes(all.begin() + 1, all.begin() + 65), z1);
    EXPECT_EQ(bytes(all.begin() + 71, all.begin() + 135), z2);

    // Writes reach the end of their zone and no further.
    clear_frames();
    // 69 + 2 = 71 passes the 70 bytes of zone 1, and 21 + 2 = 23 the 22 bytes of zone 0. Both
    // starts are valid, so the error is the length.
    EXPECT_EQ(swr_102(handle, 1, 69, 2, hex("00 00").data()), err_length);
    EXPECT_EQ(swr_102(handle, 0, 21, 2, hex("00 00").data()), err_length);
    EXPECT_TRUE(frames().empty());
    ASSERT_EQ(swr_102(handle, 1, 69, 1, hex("00").data()), err_ok);
    EXPECT_EQ(card->memory()[91], 0x00);
    // Byte 91 is the last of zone 1; byte 92 is the flag byte of zone 2 and must be untouched.
    EXPECT_EQ(card->memory()[92], 0xFF);
}

TEST_F(At88sc102, FlagBytesAreClearedOnlyWhenSet) {
    ASSERT_EQ(csc_102(handle, 2, hex("FF FF").data()), err_ok);
    card->memory()[22] = 0xC5;
    // clrrd reads the byte, clears bit 6 and writes it back: C5 becomes 85. clrpr does the same
    // with bit 7, so 85 becomes 05 further down.
    ASSERT_EQ(clrrd_102(handle, 1), err_ok);
    EXPECT_EQ(card->memory()[22], 0x85);
    clear_frames();
    ASSERT_EQ(clrrd_102(handle, 1), err_ok);
    EXPECT_EQ(frames().size(), 1u) << "bit 6 is clear already: nothing is written";
    ASSERT_EQ(clrpr_102(handle, 1), err_ok);
    EXPECT_EQ(card->memory()[22], 0x05);
    EXPECT_EQ(swr_102(handle, 1, 5, 1, hex("00").data()), refused) << "the zone is write-protected now";
    fault("silent");
    // The fault hits the read that comes first, and its error is the result of the call.
    EXPECT_EQ(clrpr_102(handle, 2), err_timeout);
}

TEST_F(At88sc102, PersonalisationFixesZoneZeroAndErasingNeedsTheEraseCode) {
    ASSERT_EQ(csc_102(handle, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(swr_102(handle, 0, 2, 1, hex("00").data()), err_ok);
    ASSERT_EQ(swr_102(handle, 2, 3, 1, hex("00").data()), err_ok);
    // With the fuse simulated, zone 0 takes no more writes and zone 2 cannot be erased on the
    // security code alone; its erase code has to be presented as well.
    ASSERT_EQ(fakefus_102(handle, 1), err_ok);
    EXPECT_EQ(swr_102(handle, 0, 3, 1, hex("00").data()), refused);
    EXPECT_EQ(ser_102(handle, 2, 3, 1), refused);
    ASSERT_EQ(cesc_102(handle, 2, 4, hex("FF FF FF FF").data()), err_ok);
    ASSERT_EQ(ser_102(handle, 2, 3, 1), err_ok);
    EXPECT_EQ(card->memory()[95], 0xFF);
    // The simulated fuse can be taken back, which makes zone 0 writable again. psnl below is
    // lasting: zone 0 is refused after it although the simulation is off.
    ASSERT_EQ(fakefus_102(handle, 0), err_ok);
    ASSERT_EQ(swr_102(handle, 0, 3, 1, hex("00").data()), err_ok);

    ASSERT_EQ(psnl_102(handle), err_ok);
    EXPECT_TRUE(card->personalised);
    EXPECT_EQ(ser_102(handle, 0, 2, 1), refused);
    // The code can still be changed.
    ASSERT_EQ(wsc_102(handle, 2, hex("11 22").data()), err_ok);
    // Saving and loading must carry the personalised state as well as the memory.
    at88sc_card copy(at88sc_card::at88sc102);
    ASSERT_TRUE(copy.load(card->save()));
    EXPECT_TRUE(copy.personalised);
    EXPECT_EQ(copy.memory(), card->memory());
}

TEST_F(At88sc102, DetectsByItsIdentificationBytes) {
    struct row {
        const char* id;
        int16_t expected;
    };
    // The two bytes are compared as a pair: 17 and 57 each occur in an accepted pair, but 17 57 is
    // refused.
    for (row r : {row{"0F 0F", err_ok}, row{"71 55", err_ok}, row{"17 AA", err_ok}, row{"77 57", err_ok},
                  row{"17 57", err_card_type}, row{"12 34", err_card_type}}) {
        card->set_bytes(0, hex(r.id));
        EXPECT_EQ(chk_102(handle), r.expected) << r.id;
    }
    // The card still holds 12 34 from the last row, which was refused; the slot alone makes it
    // acceptable now.
    scoped_id_codes codes(cards::id_slot_102, 1, hex("12 34"));
    EXPECT_EQ(chk_102(handle), err_ok);
    card->set_bytes(0, hex("56 78"));
    EXPECT_EQ(chk_102(handle), err_card_type);
    fault("silent");
    EXPECT_EQ(chk_102(handle), err_timeout);
    fault("status=0x85");
    EXPECT_EQ(chk_102(handle), -0x85);
}

TEST_F(At88sc101, DetectsOnly0F0FAndConsultsNoSlot) {
    EXPECT_EQ(chk_101(handle), err_ok);
    // The slot holds the very pair that the card then shows, so a chk_101 that looked there would
    // accept it.
    scoped_id_codes codes(cards::id_slot_102, 1, hex("71 55"));
    card->set_bytes(0, hex("71 55"));
    EXPECT_EQ(chk_101(handle), err_card_type);
    card->set_bytes(0, hex("0F 0F"));
    EXPECT_EQ(chk_102(handle), err_ok) << "the 101 answers the 102's reads, and 0F 0F is a 102's too";
    fault("silent");
    EXPECT_EQ(chk_101(handle), err_timeout);
}

TEST_F(At88sc101, WritesInPiecesAndStopsAtTheFailingOne) {
    ASSERT_EQ(csc_101(handle, 2, hex("FF FF").data()), err_ok);
    const bytes data = counting(149, 0x01);
    ASSERT_EQ(swr_101(handle, 23, 149, data.data()), err_ok);
    EXPECT_EQ(memory(23, 149), data);
    bytes back(149);
    ASSERT_EQ(srd_101(handle, 23, 149, back.data()), err_ok);
    EXPECT_EQ(back, data);
    // Erasing sets the bytes back to FF, so the failing write below starts from a known state.
    ASSERT_EQ(ser_101(handle, 23, 149), err_ok);
    EXPECT_EQ(memory(23, 149), bytes(149, 0xFF));
    // The first frame carries 144 bytes to 23 and the second 5 bytes to 167. Failing the second
    // leaves a partly written range, and the caller gets the status but not how far the write
    // came.
    fault_on_frame(2, "status=0x87");
    EXPECT_EQ(swr_101(handle, 23, 149, data.data()), -0x87);
    EXPECT_EQ(memory(23, 144), bytes(data.begin(), data.begin() + 144)) << "the first piece stays written";
    EXPECT_EQ(memory(167, 5), bytes(5, 0xFF));
}

}  // namespace
}  // namespace cardrw::test
