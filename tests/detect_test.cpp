// Card type detection against every virtual card: the type it names, the
// probes it ran (each after a power-off), and the cards left as they were.
#include <map>
#include <memory>
#include <string>

#include "sim/cards.h"
#include "sim/memory_card.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

const bytes power_off = frame("AA B3 00 05 80 00 00 00 00");

// The frames between power-offs: one group per probe that ran, the power-off
// frames counted apart.
struct probe_run {
    size_t power_offs = 0;
    std::vector<std::vector<bytes>> probes;
};

probe_run split(const std::vector<bytes>& frames) {
    probe_run run;
    for (const bytes& f : frames) {
        if (f == power_off) {
            ++run.power_offs;
            run.probes.emplace_back();
        } else if (!run.probes.empty()) {
            run.probes.back().push_back(f);
        }
    }
    if (!run.probes.empty() && run.probes.back().empty()) run.probes.pop_back();  // the final power-off
    return run;
}

// The target byte of each probe's first frame.
bytes first_targets(const probe_run& run) {
    bytes targets;
    for (const auto& p : run.probes) targets.push_back(p.empty() ? 0 : p.front()[4]);
    return targets;
}

// The targets of all twenty probes, in order.
const bytes all_probe_targets = hex("7A 7B 72 73 73 77 79 79 6E 68 69 6A 66 65 64 62 62 61 60 6F");

class Detection : public reader_test {
protected:
    void SetUp() override { open(); }
    sim::card_model* insert(const std::string& chip) {
        auto card = sim::make_card(chip);
        sim::card_model* c = card.get();
        EXPECT_TRUE(c) << "no virtual card " << chip;
        reader.insert(std::move(card));
        clear_frames();
        return c;
    }
};

// What chk_card names each virtual card, by the probe that takes it first.
const std::map<std::string, int16_t> expected_types = {
    {"sle4404", 40},   {"sle4406", 41}, {"102", 51},     {"101", 51},     {"1604", 52},    {"1604b", 53},
    {"1604c", 53},     {"sle4428", 31}, {"sle4442", 21}, {"sle4432", 21}, {"2042", 22},    {"45d041", 10},
    {"93c46a", 60},    {"93c46", 61},   {"93c57", 62},   {"24c64", 7},    {"24c32", 6},    {"24c16", 5},
    {"24c08", 4},      {"24c04", 3},    {"24c02", 2},    {"24c01a", 1},   {"ssf1101", 12},
    // Never named: they answer no probe.
    {"sle4418", 0},    {"93c66", 0},    {"1608", 0},    {"cpu", 0},
};

TEST_F(Detection, NamesEveryVirtualCardAndLeavesItAsItWas) {
    for (const std::string& chip : sim::card_names()) {
        SCOPED_TRACE(chip);
        const auto want = expected_types.find(chip);
        ASSERT_NE(want, expected_types.end()) << "a virtual card without an expected type";
        sim::card_model* card = insert(chip);
        const bytes before = card->save();
        const int16_t type = chk_card(handle);
        EXPECT_EQ(type, want->second);
        EXPECT_EQ(card->save(), before) << "detection changed the card";
        const probe_run run = split(frames());
        const size_t ran = type ? run.probes.size() : 20;
        EXPECT_EQ(run.power_offs, type ? ran : 21);
        EXPECT_EQ(first_targets(run), bytes(all_probe_targets.begin(), all_probe_targets.begin() + long(ran)));
    }
}

TEST_F(Detection, EepromContentsSurviveTheWriteTests) {
    for (const char* chip : {"93c46a", "93c46", "93c57", "93c66", "24c64", "24c32", "24c16", "24c08", "24c04",
                             "24c02", "24c01a"}) {
        SCOPED_TRACE(chip);
        sim::card_model* card = insert(chip);
        const bytes contents = counting(card->save().size(), 0x5C);
        ASSERT_TRUE(card->load(contents));
        chk_card(handle);
        EXPECT_EQ(card->save(), contents);
    }
}

TEST_F(Detection, AnSle4442IsNamedAfterSevenProbes) {
    insert("sle4442");
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_SLE4442);
    const probe_run run = split(frames());
    EXPECT_EQ(run.power_offs, 7u);
    EXPECT_EQ(first_targets(run), hex("7A 7B 72 73 73 77 79"));
    EXPECT_EQ(run.probes.back(), std::vector<bytes>{frame("AA 61 00 07 79 00 00 00 06 00 02")});
}

TEST_F(Detection, NothingIsNamedWithoutACardOrWithoutAnAnswer) {
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_NONE);
    probe_run run = split(frames());
    EXPECT_EQ(run.power_offs, 21u);
    EXPECT_EQ(first_targets(run), all_probe_targets);

    // A reader that never answers: every probe fails by its time-outs.
    insert("sle4442");
    fault("silent*always");
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_NONE);
    run = split(frames());
    EXPECT_EQ(run.power_offs, 21u);
    EXPECT_EQ(first_targets(run), all_probe_targets);
}

TEST_F(Detection, AFailingProbeOnlyMovesOnToTheNext) {
    insert("sle4442");
    // The SLE4404 probe fails on the line, the SLE4406 probe's card refuses.
    fault("silent@cmd=61@frame=" + std::to_string(reader.frames.size() + 2));
    fault("status=0x87@cmd=61@frame=" + std::to_string(reader.frames.size() + 4));
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_SLE4442);
}

// The AT88SC101 has no probe of its own: the AT88SC102 probe takes it when
// its identification bytes are 0F 0F, one of the 102's.
TEST_F(Detection, AnAt88sc101AnswersAsAnAt88sc102OrNotAtAll) {
    auto* card = dynamic_cast<sim::memory_card*>(insert("101"));
    ASSERT_TRUE(card);
    card->set_bytes(0, hex("0F 0F"));
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_AT88SC102);
    card->set_bytes(0, hex("0F 1F"));
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_NONE);
}

TEST_F(Detection, AnAddedIdentificationCodeNamesTheCard) {
    sim::card_model* card = insert("sle4404");
    auto* memory = dynamic_cast<sim::memory_card*>(card);
    ASSERT_TRUE(memory);
    memory->set_bytes(0, hex("12 34"));
    EXPECT_NE(chk_card(handle), CARDRW_TYPE_SLE4404);
    scoped_id_codes codes(cards::id_slot_4404, 1, hex("12 34"));
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_SLE4404);
}

}  // namespace
}  // namespace cardrw::test
