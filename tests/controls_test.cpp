/*
 * Checks the calls that act on the reader itself: the version text, the bare commands, the beep
 * and the status queries. Tests on the fixture open the port, set the simulated reader's card,
 * state byte or faults, make the call, and compare its result with the recorded frames. Frame
 * counts run on until clear_frames(), so it has to come before each step that counts afresh. A
 * status from the reader reaches the caller as its negative, except 0x86 (no card), which the
 * status queries turn into a state of 0.
 */
#include <cstring>

#include "support/fixture.h"

namespace cardrw::test {
namespace {

using Controls = reader_test;

TEST(LibVer, WritesTheVersionTextWithItsZero) {
    char text[24];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(lib_ver(text), 0);
    // 19 characters and the terminating zero; the x behind them must survive.
    EXPECT_EQ(std::memcmp(text, "TXM###DRVSFT-V1.00A", 20), 0);
    EXPECT_EQ(text[20], 'x');
}

TEST_F(Controls, BareCommandsSendTheirFrames) {
    open();
    reader.insert(std::make_unique<blank_card>());
    struct row {
        // The calling convention is part of the pointer type, so the table's type has to name it
        // to hold these functions.
        int16_t(CARDRW_CALL* call)(int32_t);
        const char* frame;
    };
    const row rows[] = {
        {turn_on, "AA B2 00 05 80 00 00 00 00"},
        {turn_off, "AA B3 00 05 80 00 00 00 00"},
        {auto_pull, "AA B8 00 05 80 00 00 00 00"},
    };
    for (const row& r : rows) {
        clear_frames();
        EXPECT_EQ(r.call(handle), 0) << r.frame;
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0], with_bcc(hex(r.frame)));
    }
    EXPECT_EQ(reader.auto_pulls, 1u);
    fault("status=0x87@cmd=b2");
    EXPECT_EQ(turn_on(handle), -0x87);
    reader.remove();
    EXPECT_EQ(turn_on(handle), -0x86);  // no card: the reader's status comes back as is
}

TEST_F(Controls, BeepClampsAndWaitsBeforeReading) {
    open();
    struct row {
        int16_t units;
        uint8_t count;
    };
    // 300 is cut to 255, the most one byte can carry; a negative value becomes 2, while 0 stays 0.
    for (row r : {row{300, 255}, row{-1, 2}, row{0, 0}, row{10, 10}}) {
        clear_frames();
        const uint64_t start = now_ms();
        EXPECT_EQ(dv_beep(handle, r.units), 0) << r.units;
        const uint64_t took = now_ms() - start;
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0], with_bcc(hex("AA B4 00 07 80 00 00 00 00 00") + bytes{r.count}));
        // The wait comes first; the reply (which the reader sends when it
        // has sounded) is then read at once.
        EXPECT_GE(took, r.count * 10u);
        EXPECT_LT(took, r.count * 10u + 50u);
    }
    EXPECT_EQ(reader.beeps, (bytes{255, 2, 0, 10}));
}

TEST_F(Controls, BeepReplyWaitStartsAfterTheBeep) {
    open();
    // A reader that answers 4 s after the frame: 2.55 s of beep plus a 2 s
    // first-byte limit reaches it.
    fault("late=1450@cmd=b4");
    EXPECT_EQ(dv_beep(handle, 300), 0);
    backend->advance_us(5'000'000);
    // The delay alone exceeds the 2.55 s + 2 s = 4.55 s that the call waits in all.
    fault("late=4600@cmd=b4");
    EXPECT_EQ(dv_beep(handle, 300), err_timeout);
}

TEST_F(Controls, GetStatusRetriesThreeTimes) {
    open();
    reader.insert(std::make_unique<blank_card>());
    int16_t state = -1;
    // Two failures, then an answer.
    fault("status=0x90@cmd=b9*2");
    // The fault covers two frames, so the third attempt gets through and its success hides both
    // failures.
    EXPECT_EQ(get_status(handle, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(frames().size(), 3u);

    clear_frames();
    fault("silent@cmd=b9*3");
    const uint64_t start = now_ms();
    state = -1;
    EXPECT_EQ(get_status(handle, &state), err_timeout);
    const uint64_t took = now_ms() - start;
    EXPECT_EQ(state, -1);
    ASSERT_EQ(frames().size(), 3u);
    for (auto& f : frames()) EXPECT_EQ(f, hex("AA B9 00 05 80 00 00 00 00 96"));
    // Three attempts wait 2 s each for a first byte; the upper bound leaves 300 ms per attempt,
    // and 100 ms overall, for what happens between them.
    EXPECT_GE(took, 3 * 2000u);
    EXPECT_LE(took, 3 * (2000u + 300u) + 100u);

    // The third attempt's status is the result.
    clear_frames();
    // Three different codes, so that the result tells which attempt it came from.
    fault_on_frame(1, "status=0x90");
    fault_on_frame(2, "status=0x92");
    fault_on_frame(3, "status=0x91");
    EXPECT_EQ(get_status(handle, &state), -0x91);
    EXPECT_EQ(frames().size(), 3u);
}

TEST_F(Controls, GetStatusReportsNoCardAndClampsTheState) {
    open();
    int16_t state = -1;
    EXPECT_EQ(get_status(handle, &state), 0);  // no card: status 0x86
    EXPECT_EQ(state, 0);
    // No card counts as an answer, not a failure, so nothing is retried.
    EXPECT_EQ(frames().size(), 1u);
    reader.state_byte = 5;
    EXPECT_EQ(get_status(handle, &state), 0);
    EXPECT_EQ(state, 1);
}

TEST_F(Controls, GetStatusDPExReportsOneBit) {
    open();
    struct row {
        std::optional<uint8_t> state_byte;  // none: no card (status 0x86)
        int16_t which;
        int16_t expected;
    };
    // 5 is 0101, so bits 2 and 0 give 1 and bit 1 gives 0. Only the low byte of which counts:
    // 0x102 selects bit 2. Beyond bit 3 the result is 0 even when the state byte is FF.
    const row rows[] = {
        {5, 2, 1}, {5, 1, 0}, {5, 0, 1}, {5, 0x102, 1}, {8, 3, 1}, {0xFF, 4, 0}, {0xFF, -1, 0},
        {std::nullopt, 0, 0},
    };
    for (const row& r : rows) {
        reader.state_byte = r.state_byte;
        int16_t result = -1;
        EXPECT_EQ(get_status_DPEx(handle, r.which, &result), 0);
        EXPECT_EQ(result, r.expected) << int(r.state_byte.value_or(0)) << " bit " << r.which;
    }
    reader.state_byte.reset();
    // The fault has to last for every attempt, since a retry that got an answer would turn the
    // timeout into a success.
    fault("silent@cmd=b9*always");
    int16_t result = -1;
    EXPECT_EQ(get_status_DPEx(handle, 0, &result), err_timeout);
    EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace cardrw::test
