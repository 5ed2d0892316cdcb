// One card of a batch against the in-process virtual reader: the run, the
// read-back, and how each outcome leaves the card's row.
#include "batch/card.h"

#include <gtest/gtest.h>

#include "batch/job.h"
#include "sim/card_1608.h"
#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "sim/memory_card.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"

namespace cardrw::batch {
namespace {

std::string hex(const test::bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) s += std::string{digits[x >> 4], digits[x & 15]};
    return s;
}

class BatchCard : public test::reader_test {
protected:
    void SetUp() override {
        dir.write("s.script", std::string("csc_4442(dev, 3) { $(psc:hex) }\n"
                                          "swr_4442(dev, 0x40, 0) { $(serial) 0x00 $(name) }\n"));
        dir.write("rows.csv", std::string("serial,name,psc\n0042,\"Ann, B.\",FFFFFF\n0043,Cy,123456\n"));
        std::string error;
        ASSERT_TRUE(load_job("s.script", "rows.csv", j, error)) << error;
        reader.insert(sim::make_card("sle4442"));
        open();
    }

    card_result run_row(size_t row) {
        std::string text, error;
        EXPECT_TRUE(substitute(j.script, j.table, j.table.rows[row], text, error)) << error;
        EXPECT_TRUE(plan_card(text, plan, error)) << error;
        return run_card(handle, text, plan, "salt");
    }

    test::bytes card_bytes(int16_t address, int16_t n) {
        test::bytes b(static_cast<size_t>(n));
        EXPECT_EQ(srd_4442(handle, address, n, b.data()), 0);
        return b;
    }

    test::scratch_dir dir;
    job j;
    card_plan plan;
};

TEST_F(BatchCard, DoneCardHoldsItsRowAndIsIdentified) {
    const card_result r = run_row(0);
    EXPECT_EQ(r.result, 0) << r.reason;
    EXPECT_EQ(r.outcome, card_outcome::done);
    EXPECT_TRUE(r.reason.empty());
    EXPECT_EQ(r.written_sha256.size(), 64u);
    // The SLE4442's identification: its first four bytes, as hex.
    EXPECT_EQ(r.ident, hex(card_bytes(0, 4)));
    EXPECT_EQ(card_bytes(0x40, 12), (test::bytes{'0', '0', '4', '2', 0, 'A', 'n', 'n', ',', ' ', 'B', '.'}));
    // Read back as the resume after a stop does: the card holds its row.
    EXPECT_EQ(check_card(handle, plan, "salt").outcome, card_outcome::done);
    EXPECT_EQ(check_card(handle, plan, "salt").written_sha256, r.written_sha256);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"rows.csv", "s.script"})) << "scratch files left behind";
}

TEST_F(BatchCard, RefusedCodeGivesTheRowBack) {
    const card_result r = run_row(1);
    EXPECT_EQ(r.outcome, card_outcome::failed) << "nothing was written: the row goes back";
    EXPECT_NE(r.result, 0);
    EXPECT_TRUE(r.written_sha256.empty());
    EXPECT_EQ(r.reason.rfind("block 0 failed: ", 0), 0u) << r.reason;
    EXPECT_EQ(r.reason.find("123456"), std::string::npos) << "the code in a message: " << r.reason;
}

TEST_F(BatchCard, WriteTheCardDroppedSpoilsTheRow) {
    fault("drop-write@cmd=60*1");
    const card_result r = run_row(0);
    EXPECT_EQ(r.outcome, card_outcome::spoiled);
    EXPECT_EQ(r.result, err_write);
    EXPECT_EQ(r.reason, "read back differs from block 1 (swr_4442 at 64) at its byte 0");
    EXPECT_FALSE(r.written_sha256.empty());
    EXPECT_EQ(r.ident, hex(card_bytes(0, 4))) << "a spoiled card should be known by its identification";
    // The card left in the reader does not hold the row either.
    EXPECT_EQ(check_card(handle, plan, "salt").outcome, card_outcome::spoiled);
}

TEST_F(BatchCard, CardPulledBeforeItsWriteIsReported) {
    fault("status=0x86@cmd=60*always");  // the reader answers "no card" to the write
    const card_result r = run_row(0);
    EXPECT_EQ(r.outcome, card_outcome::spoiled) << "the failing write may have written part of its bytes";
    EXPECT_EQ(r.reason.rfind("block 1 failed: ", 0), 0u) << r.reason;
    EXPECT_NE(r.reason.find("partly written"), std::string::npos) << r.reason;
}

// An answer to reset with historical bytes hist: T=1 (so a TCK ends it), or
// T=0 with no interface bytes.
test::bytes answer_to_reset(const std::string& hist, bool t1) {
    test::bytes a = t1 ? test::bytes{0x3B, uint8_t(0x80 | hist.size()), 0x81, 0x31, 0xFE, 0x45}
                       : test::bytes{0x3B, uint8_t(hist.size())};
    for (char c : hist) a.push_back(uint8_t(c));
    uint8_t tck = 0;
    for (size_t i = 1; i < a.size(); ++i) tck ^= a[i];
    if (t1) a.push_back(tck);
    return a;
}

class BatchIdent : public test::reader_test {
protected:
    // The identification the pipeline records for the card in the reader, as
    // a resume's read-back records it, and the frames that cost.
    void SetUp() override { open(); }

    std::string recorded(const std::string& chip) {
        clear_frames();
        card_plan plan;
        plan.chip = chip;
        return check_card(handle, plan, "salt").ident;
    }
};

// Each chip with an identification: bytes of our own put where the virtual
// card keeps it, then recorded in one frame.
TEST_F(BatchIdent, RecordsWhatTheCardHoldsInOneFrame) {
    const struct {
        const char* card;  // the virtual card
        const char* chip;  // as the script names it
        size_t at;         // in the card's memory
        test::bytes id;
    } cases[] = {
        {"sle4442", "4442", 0, {0xA2, 0x13, 0x10, 0x91}},
        {"sle4432", "4432", 0, {0x92, 0x23, 0x10, 0x91}},
        {"sle4428", "4428", 0, {0x12, 0x34, 0x56, 0x78}},
        {"sle4404", "4404", 0, {0xE7, 0x01, 0x5A}},
        {"sle4406", "4406", 0, {0x3C, 0x02, 0x7E}},
        {"101", "101", 0, {0x0F, 0x1E}},
        {"102", "102", 0, {0x71, 0x56}},
        {"1604", "1604", 0, {0x31, 0x35}},
        {"1604b", "1604b", 0, {0x72, 0x56}},
        {"1604c", "1604c", 0, {0x72, 0x57}},
        {"1608",
         "1608",
         sim::at88sc1608_card::config_base + sim::at88sc1608_card::identification,
         {1, 2, 3, 4, 5, 6, 7, 0xF8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        auto card = sim::make_card(c.card);
        ASSERT_NE(dynamic_cast<sim::memory_card*>(card.get()), nullptr);
        dynamic_cast<sim::memory_card&>(*card).set_bytes(c.at, c.id);
        reader.insert(std::move(card));
        EXPECT_EQ(recorded(c.chip), hex(c.id)) << "the identification recorded differs from the card's";
        EXPECT_EQ(frames().size(), 1u) << "reading the identification should take one frame";
    }
}

TEST_F(BatchIdent, RecordsTheMicroprocessorCardsAnswerToReset) {
    for (const test::bytes& atr :
         {answer_to_reset("SN0042", true), answer_to_reset("AB", false), answer_to_reset("0123456789ABCDE", true)}) {
        SCOPED_TRACE(hex(atr));
        reader.insert(std::make_unique<sim::cpu_card>(atr));
        EXPECT_EQ(recorded("cpu"), hex(atr)) << "the answer to reset recorded differs from the card's";
    }
}

TEST_F(BatchIdent, ChipsWithoutOneRecordNothingAndSendNothing) {
    for (const auto& [card, chip] : std::vector<std::pair<std::string, std::string>>{{"sle4418", "4418"},
                                                                                     {"24c02", "24c02"},
                                                                                     {"93c46", "93c46"},
                                                                                     {"45d041", "45d041"},
                                                                                     {"ssf1101", "ssf1101"}}) {
        SCOPED_TRACE(card);
        auto c = sim::make_card(card);
        ASSERT_NE(c, nullptr);
        reader.insert(std::move(c));
        EXPECT_EQ(recorded(chip), "");
        EXPECT_TRUE(frames().empty()) << "a chip without identification should cost no frame";
    }
}

TEST_F(BatchIdent, FailedReadRecordsNothing) {
    // No card in the reader: the read fails and nothing is recorded.
    EXPECT_EQ(recorded("4428"), "");
    EXPECT_EQ(recorded("cpu"), "");
}

TEST_F(BatchCard, MicroprocessorScriptIsRecordedWithItsAnswerToReset) {
    reader.insert(std::make_unique<sim::cpu_card>(answer_to_reset("ID7", true)));  // in place of the SLE4442
    std::string error;
    ASSERT_TRUE(plan_card("cpu_reset(dev, \"atr.bin\") { }\n", plan, error)) << error;
    EXPECT_EQ(plan.chip, "cpu");
    const card_result r = run_card(handle, "cpu_reset(dev, \"atr.bin\") { }\n", plan, "salt");
    EXPECT_EQ(r.outcome, card_outcome::done) << r.reason;
    EXPECT_EQ(r.ident, hex(answer_to_reset("ID7", true)));
}

}  // namespace
}  // namespace cardrw::batch
