// The microprocessor-card and SAM exports against the virtual reader, with
// the virtual microprocessor card in the card slot and SAMs in slots 1 to 3.
#include <cstring>

#include "cpu/apdu.h"
#include "link/results.h"
#include "sim/card_cpu.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

// A block with its LRC appended.
bytes block(const std::string& text) { return with_bcc(hex(text)); }

// The block exchange frame as the card functions build it: checked over the header.
bytes block_frame(uint8_t target, const bytes& b) {
    bytes f = hex("AA 21 80") + bytes{uint8_t(b.size() + 5), target} + hex("00 00 00 00");
    const uint8_t check = link::bcc(f.data(), f.size());
    return f + b + bytes{check};
}

// The same frame checked over every byte, as the SAM block exchanges send first.
bytes whole_frame(uint8_t target, const bytes& b) {
    // This check covers the block's bytes too. A block whose LRC is right XORs to 0, so for such a
    // block this frame equals the one from block_frame; the two differ once the LRC is wrong.
    return with_bcc(hex("AA 21 80") + bytes{uint8_t(b.size() + 5), target} + hex("00 00 00 00") + b);
}

class Cpu : public card_test<sim::cpu_card> {
protected:
    void SetUp() override {
        for (int slot = 1; slot <= 3; ++slot) {
            auto s = std::make_unique<sim::cpu_card>(sim::cpu_card::default_sam_atr(slot));
            // The raw pointer is taken before the move. Ownership goes to the reader, but the SAM
            // object itself stays where it is, so a test can still set its answer to reset. The
            // index is the slot number, and sams[0] stays null.
            sams[slot] = s.get();
            reader.insert_sam(slot, std::move(s));
        }
        card_test::SetUp();
    }
    // The response buffer from the count on: the count and the count's bytes.
    bytes response_bytes() const { return bytes(response + 2, response + 3 + response[2]); }

    sim::cpu_card* sams[4] = {};
    uint8_t response[cpu::response_size + 8] = {};
};

TEST_F(Cpu, SingleFrameFunctionsSendTheirFramesToTheirTargets) {
    int16_t length = -1;
    uint8_t atr[256];
    // The compatibility build powers the first SAM slot, the standard build the reader.
    const bytes power_on = with_bcc(hex(compat_build ? "AA B2 00 05 21 00 00 00 00" : "AA B2 00 05 80 00 00 00 00"));
    const bytes power_off = with_bcc(hex(compat_build ? "AA B3 00 05 21 00 00 00 00" : "AA B3 00 05 80 00 00 00 00"));
    // Each row names a call, its expected result and the frames it must send. Where a slot is
    // addressed, the target byte is 20 plus the slot, as in 22 for slot 2. sam_select keeps target
    // 21 and carries its argument as data.
    const frame_row rows[] = {
        {"set_card_baud 2, 0x55",
         [](int32_t h) { return set_card_baud(h, 2, 0x55); },
         0,
         {hex("AA 22 00 06 22 00 00 00 00 55 F9")}},
        {"sam_power_on", [](int32_t h) { return sam_power_on(h); }, 0, {power_on}},
        {"sam_power_down", [](int32_t h) { return sam_power_down(h); }, 0, {power_off}},
        {"sam_select 2", [](int32_t h) { return sam_select(h, 2); }, 0, {frame("AA 23 00 06 21 00 00 00 00 02")}},
        {"sam_reset", [&](int32_t h) { return sam_reset(h, &length, atr); }, 0, {frame("AA 20 80 05 21 00 00 00 00")}},
        {"sam_slt_reset 0: cpu_reset's frame, once",
         [&](int32_t h) { return sam_slt_reset(h, 0, &length, atr); },
         0,
         {frame("AA 20 80 05 20 00 00 00 00")}},
        {"cpu_reset", [&](int32_t h) { return cpu_reset(h, atr); }, 0, {frame("AA 20 80 05 20 00 00 00 00")}},
    };
    expect_frames(rows);
    // The frames show what was sent; these two checks show that the simulated reader took the rate
    // for slot 2 and the module number from them.
    EXPECT_EQ(reader.slot_rates[2], 0x55);
    EXPECT_EQ(reader.selected_module, 2);
}

TEST_F(Cpu, ResetsReturnTheAnswerToResetAndItsLength) {
    sams[1]->atr = hex("3B 02 14 50 11 22 33 44 55 66 77");  // 11 bytes
    uint8_t atr[256];
    std::memset(atr, 0xEE, sizeof atr);
    int16_t length = -1;
    EXPECT_EQ(sam_reset(handle, &length, atr), err_ok);
    EXPECT_EQ(length, 11);
    // One byte more than the 11 received is compared, so a write past the answer to reset would
    // show as a lost EE.
    EXPECT_EQ(bytes(atr, atr + 12), sams[1]->atr + bytes{0xEE});

    EXPECT_EQ(sam_slt_reset(handle, 3, &length, atr), err_ok);
    EXPECT_EQ(bytes(atr, atr + length), sim::cpu_card::default_sam_atr(3));

    card->atr = bytes(255, 0x3B);  // the longest answer a short reply carries
    std::memset(atr, 0xEE, sizeof atr);
    EXPECT_EQ(cpu_reset(handle, atr), err_ok);
    EXPECT_EQ(bytes(atr, atr + 256), bytes(255, 0x3B) + bytes{0xEE});
}

TEST_F(Cpu, SlotNumbersAbove3AreRefusedBeforeSending) {
    int16_t length = -1;
    uint8_t buffer[300];
    const bytes b = block("00 00 05 00 B0 81 00 04");
    EXPECT_EQ(set_card_baud(handle, 4, 0x55), err_slot);
    EXPECT_EQ(sam_slt_reset(handle, 4, &length, buffer), err_slot);
    EXPECT_EQ(length, 0) << "the length is cleared before the slot is checked";
    // Set back to -1 to tell the two functions apart: sam_slt_reset clears the length before it
    // checks the slot, while sam_slt_protocol leaves it alone when the slot is refused.
    length = -1;
    EXPECT_EQ(sam_slt_protocol(handle, 255, int16_t(b.size()), b.data(), &length, buffer), err_slot);
    EXPECT_EQ(length, -1);
#if CARDRW_COMPAT
    EXPECT_EQ(sam_slt_power_on(handle, 4), err_slot);
    EXPECT_EQ(sam_slt_power_down(handle, 200), err_slot);
#endif
    EXPECT_TRUE(frames().empty());
}

#if CARDRW_COMPAT
TEST_F(Cpu, CompatibilityBuildPowersASlotByNumber) {
    EXPECT_EQ(sam_slt_power_on(handle, 1), err_ok);
    EXPECT_EQ(sam_slt_power_down(handle, 3), err_ok);
    // The slot number ends up in the target byte: 20 + 1 = 21 for the power on and 20 + 3 = 23 for
    // the power down.
    EXPECT_EQ(frames(), (std::vector<bytes>{frame("AA B2 00 05 21 00 00 00 00"), frame("AA B3 00 05 23 00 00 00 00")}));
}
#endif

TEST_F(Cpu, FailedResetLeavesTheLengthAtZero) {
    int16_t length = -1;
    uint8_t atr[256];
    reader.insert_sam(2, nullptr);
    // With the slot empty, the reader answers status 86, which comes back negated.
    EXPECT_EQ(sam_slt_reset(handle, 2, &length, atr), -0x86);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(frames().size(), 1u) << "a SAM reset is tried once";
}

TEST_F(Cpu, ReadsTheCardsFileThroughGetResponse) {
    uint8_t atr[256];
    // The card needs a reset first, because the reader refuses blocks sent before one. The reset's
    // own frame is then cleared so that the frame lists below hold the block exchange alone.
    ASSERT_EQ(cpu_reset(handle, atr), err_ok);
    clear_frames();
    // READ BINARY of 0x50 bytes by short identifier 1: the card answers 32 at a time.
    const bytes b = block("00 00 05 00 B0 81 00 50");
    EXPECT_EQ(cpu_protocol(handle, int16_t(b.size()), b.data(), response), err_ok);
    EXPECT_EQ(response_bytes(), (bytes{0x52} + counting(0x50) + hex("90 00")));
    // 0x50 is 80 bytes: the first answer carries 32 and 61 30 for the 48 left, the second 32 and
    // 61 10, the third the last 16. The count is 80 + 2 = 82, or 0x52.
    EXPECT_EQ(frames(), (std::vector<bytes>{block_frame(0x20, b), block_frame(0x20, block("00 40 05 00 C0 00 00 30")),
                                            block_frame(0x20, block("00 40 05 00 C0 00 00 10"))}));
    // Near the end of the file Le 0x10 is too long: 6C 0C, and the block goes again with Le 0C.
    clear_frames();
    // Offset 01 F4 is 500 and 12 bytes remain, so the file ends at 512. The caller's PCB is 40
    // this time, so the block sent again carries PCB 00.
    const bytes near_end = block("00 40 05 00 B0 01 F4 10");
    EXPECT_EQ(cpu_protocol(handle, int16_t(near_end.size()), near_end.data(), response), err_ok);
    EXPECT_EQ(response_bytes(), (bytes{0x0E} + counting(12, 0xF4) + hex("90 00")));
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames()[1], block_frame(0x20, block("00 00 05 00 B0 01 F4 0C")));
}

TEST_F(Cpu, SlotProtocolSendsEveryFrameToItsSlotAndReturnsTheCount) {
    int16_t length = -1;
    uint8_t atr[256];
    ASSERT_EQ(sam_slt_reset(handle, 3, &length, atr), err_ok);
    clear_frames();
    // SELECT of the data file without Le: the card answers 61 0D and keeps the FCI.
    const bytes select = block("00 00 07 00 A4 00 00 02 01 01");
    // The FCI is 2 + 0B = 13 bytes long, hence Le 0D in the GET RESPONSE and a count of 13 + 2 =
    // 0F.
    EXPECT_EQ(sam_slt_protocol(handle, 3, int16_t(select.size()), select.data(), &length, response), err_ok);
    EXPECT_EQ(to_hex(response_bytes()), "0F 62 0B 82 01 01 83 02 01 01 80 02 02 00 90 00");
    EXPECT_EQ(length, response[2]);
    const std::vector<bytes> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    // The caller's block goes out with a check over the whole frame, while the GET RESPONSE built
    // by the engine is checked over the header.
    EXPECT_EQ(sent[0], whole_frame(0x23, select));
    EXPECT_EQ(sent[1], block_frame(0x23, block("00 40 05 00 C0 00 00 0D")));
}

TEST_F(Cpu, SamProtocolAndComresTalkToTheFirstSamSlot) {
    int16_t length = 0;
    uint8_t atr[256];
    ASSERT_EQ(sam_reset(handle, &length, atr), err_ok);
    clear_frames();
    const bytes read = block("00 00 05 00 B0 81 00 04");
    EXPECT_EQ(sam_protocol(handle, int16_t(read.size()), read.data(), response), err_ok);
    EXPECT_EQ(to_hex(response_bytes()), "06 00 01 02 03 90 00");
    uint8_t reply[300];
    std::memset(reply, 0xEE, sizeof reply);
    // sam_comres hands over the block as the card sent it: 3 header bytes, 4 data bytes, SW1 SW2
    // and the LRC, 10 bytes in all. It leaves any status word to the caller.
    EXPECT_EQ(sam_comres(handle, int16_t(read.size()), read.data(), reply), err_ok);
    EXPECT_EQ(to_hex(bytes(reply, reply + 11)), "00 40 06 00 01 02 03 90 00 D6 EE") << "the card's block, LRC and all";
    EXPECT_EQ(frames(), (std::vector<bytes>{whole_frame(0x21, read), block_frame(0x21, read)}));
}

TEST_F(Cpu, ReaderFailuresAreRetriedAsOftenAsEachFunctionAllows) {
    uint8_t buffer[300];
    int16_t length = 0;
    const bytes b = block("00 00 05 00 B0 81 00 04");
    struct row {
        const char* what;
        card_call run;
        // Attempts before the call gives up: three for block exchanges, four for cpu_reset, one
        // for the SAM resets and the single-frame calls. A changed retry limit has to be changed
        // here as well.
        size_t frames;
    };
    const row rows[] = {
        {"cpu_protocol", [&](int32_t h) { return cpu_protocol(h, int16_t(b.size()), b.data(), buffer); }, 3},
        {"cpu_comres", [&](int32_t h) { return cpu_comres(h, int16_t(b.size()), b.data(), buffer); }, 3},
        {"cpu_reset", [&](int32_t h) { return cpu_reset(h, buffer); }, 4},
        {"sam_protocol", [&](int32_t h) { return sam_protocol(h, int16_t(b.size()), b.data(), buffer); }, 3},
        {"sam_slt_protocol",
         [&](int32_t h) { return sam_slt_protocol(h, 2, int16_t(b.size()), b.data(), &length, buffer); }, 3},
        {"sam_comres", [&](int32_t h) { return sam_comres(h, int16_t(b.size()), b.data(), buffer); }, 3},
        {"sam_reset", [&](int32_t h) { return sam_reset(h, &length, buffer); }, 1},
        {"sam_slt_reset", [&](int32_t h) { return sam_slt_reset(h, 1, &length, buffer); }, 1},
        {"sam_select", [](int32_t h) { return sam_select(h, 1); }, 1},
        {"sam_power_on", [](int32_t h) { return sam_power_on(h); }, 1},
        {"set_card_baud", [](int32_t h) { return set_card_baud(h, 0, 1); }, 1},
    };
    // The fault stays on for the whole table, so each call uses up all its attempts, and status 5
    // comes back as -5 from each of them.
    fault("status=5*always");
    for (const row& r : rows) {
        clear_frames();
        EXPECT_EQ(r.run(handle), -5) << r.what;
        const std::vector<bytes> sent = frames();
        EXPECT_EQ(sent.size(), r.frames) << r.what;
        for (const bytes& f : sent) EXPECT_EQ(f, sent[0]) << r.what << ": the same frame each time";
    }
}

TEST_F(Cpu, CardThatNeverStopsAskingEndsTheCallAfter32Frames) {
    uint8_t atr[256];
    ASSERT_EQ(cpu_reset(handle, atr), err_ok);
    const bytes b = block("00 00 05 00 B0 81 00 04");
    for (auto loop : {sim::cpu_card::loop::endless_more, sim::cpu_card::loop::endless_wrong_le}) {
        // One setting keeps announcing more data, the other keeps naming another Le, and both
        // would go on for ever without the frame limit. These answers are not reader failures, so
        // the retry limit does not stop them.
        card->fault = loop;
        clear_frames();
        EXPECT_EQ(cpu_protocol(handle, int16_t(b.size()), b.data(), response), err_length);
        EXPECT_EQ(frames().size(), size_t(cpu::max_exchanges));
    }
}

TEST_F(Cpu, ResponseLongerThanTheCountByteIsRefused) {
    uint8_t atr[256];
    ASSERT_EQ(cpu_reset(handle, atr), err_ok);
    // Le 0 reads 256 bytes: with SW1 SW2 that is 258 for a count byte.
    const bytes b = block("00 00 05 00 B0 81 00 00");
    EXPECT_EQ(cpu_protocol(handle, int16_t(b.size()), b.data(), response), err_length);
    // 253 bytes and SW1 SW2 fill it exactly.
    const bytes fits = block("00 00 05 00 B0 81 00 FD");
    // FD asks for 253 bytes, and 253 + 2 = 255. The refused call before it does not disturb the
    // card: this read works without another reset.
    EXPECT_EQ(cpu_protocol(handle, int16_t(fits.size()), fits.data(), response), err_ok);
    EXPECT_EQ(response_bytes(), (bytes{0xFF} + counting(253) + hex("90 00")));
}

TEST_F(Cpu, BlocksBeforeAResetAreRefusedByTheReader) {
    const bytes b = block("00 00 05 00 B0 81 00 04");
    // A refusal by the reader counts as a failed attempt, so the block is sent three times before
    // status 8B comes back negated.
    EXPECT_EQ(cpu_protocol(handle, int16_t(b.size()), b.data(), response), -0x8B);
    EXPECT_EQ(frames().size(), 3u);
}

TEST_F(Cpu, TransmitApduReachesTheCardAndEachSam) {
    uint8_t atr[256];
    size_t n = 0;
    for (uint8_t slot = 0; slot < 4; ++slot) {
        ASSERT_EQ(cpu::reset_slot(handle, slot, atr, n), err_ok);
        EXPECT_EQ(bytes(atr, atr + n), slot ? sim::cpu_card::default_sam_atr(slot) : sim::cpu_card::default_atr());
        // P2 is the offset 10, so the 3 bytes read are 10 11 12, as the file's bytes count up from
        // 0.
        const bytes apdu = hex("00 B0 81 10 03");
        uint8_t out[256];
        ASSERT_EQ(cpu::transmit_apdu(handle, slot, apdu, out, n), err_ok) << int(slot);
        EXPECT_EQ(to_hex(bytes(out, out + n)), "10 11 12 90 00");
        // Byte 4 of a frame is the target, 20 for the card slot and 21 to 23 for the SAMs.
        EXPECT_EQ(frames().back()[4], 0x20 + slot);
    }
    EXPECT_EQ(cpu::reset_slot(handle, 0, std::span<uint8_t>(atr, 4), n), err_length)
        << "an answer to reset longer than the buffer";
}

}  // namespace
}  // namespace cardrw::test
