// One card of a batch against the in-process virtual reader: the run, the
// read-back, and how each outcome leaves the card's row.
#include "batch/card.h"

#include <gtest/gtest.h>

#include "batch/job.h"
#include "sim/cards.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"

namespace cardrw::batch {
namespace {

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
    const test::bytes id = card_bytes(0, 4);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id_hex;
    for (uint8_t b : id) id_hex += std::string{digits[b >> 4], digits[b & 15]};
    EXPECT_EQ(r.ident, id_hex);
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

}  // namespace
}  // namespace cardrw::batch
