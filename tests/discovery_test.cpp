// Probing a device for a reader, waiting for a card, and the virtual
// reader's cards coming and going, in-process on the virtual clock.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/card_at88sc.h"
#include "sim/cards.h"
#include "sim/control.h"
#include "sim/memory_card.h"
#include "sim/state_file.h"
#include "support/fixture.h"
#include "support/scratch_dir.h"

namespace cardrw::test {
namespace {

// The code presented to every card in coded_cards, which take two or three bytes of it.
const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t data[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

using Probe = reader_test;

TEST_F(Probe, FindsAReaderAt57600AndPutsTheLineBack) {
    reader.set_rate(57600);
    int32_t rate = 0;
    char version[32];
    // Filled with # so that a missing terminator would show as extra characters in the comparison
    // below.
    std::memset(version, '#', sizeof version);
    ASSERT_EQ(cardrw_probe(path.c_str(), &rate, version, sizeof version), 0);
    EXPECT_EQ(rate, 57600);
    EXPECT_STREQ(version, reader.version.substr(0, 18).c_str());
    // The reader heard only the request at its own rate: a version request.
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0], with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 12")));
    // The line is as the probe found it (the device's 9600 8N1) and closed.
    const platform::line_settings& line = backend->record(path).last_line;
    EXPECT_EQ(line.rate, 9600u);
    EXPECT_EQ(line.data_bits, 8);
    EXPECT_FALSE(backend->is_open(path));
}

TEST_F(Probe, TriesTheLinesOwnRateFirst) {
    // The line was last left at 19200 by another program.
    reader.set_rate(19200);
    // Opening and closing the port at 19200 leaves that rate on the line for the probe to find.
    handle = ic_init(0, 19200);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(ic_exit(handle), 0);
    handle = 0;
    clear_frames();
    int32_t rate = 0;
    char version[19];
    const uint64_t start = now_ms();
    ASSERT_EQ(cardrw_probe(path.c_str(), &rate, version, sizeof version), 0);
    EXPECT_EQ(rate, 19200);
    // A rate without an answer costs about 500 ms, so this bound leaves no room for a wrong one
    // before it.
    EXPECT_LT(now_ms() - start, 200u) << "found at the first rate tried";
    EXPECT_EQ(backend->record(path).last_line.rate, 19200u);
}

TEST_F(Probe, CutsTheVersionTextToTheBuffer) {
    int32_t rate = 0;
    char version[6];
    ASSERT_EQ(cardrw_probe(path.c_str(), &rate, version, sizeof version), 0);
    EXPECT_STREQ(version, reader.version.substr(0, 5).c_str());
    // A size of 0 has no room even for the terminator and is refused. A path that cannot be opened
    // and a null path both give err_port.
    EXPECT_EQ(cardrw_probe(path.c_str(), &rate, version, 0), err_length);
    EXPECT_EQ(cardrw_probe("/dev/no-such-device", &rate, version, sizeof version), err_port);
    EXPECT_EQ(cardrw_probe(nullptr, &rate, version, sizeof version), err_port);
}

class SilentProbe : public ::testing::Test {
protected:
    // The peer is declared last, but a constructor's body runs after all members are built, so its
    // address can be handed over here.
    SilentProbe() { backend->attach(path, &peer); }
    const std::string path = platform::default_port_name(0);
    platform::scoped_virtual_backend backend;
    scripted_peer peer;  // with no replies: nothing ever answers
};

TEST_F(SilentProbe, ReportsNoReaderAfterOneVersionRequestAtEachRate) {
    int32_t rate = -1;
    char version[19] = "unchanged";
    const uint64_t start = backend->now_ms();
    EXPECT_EQ(cardrw_probe(path.c_str(), &rate, version, sizeof version), err_no_reader);
    const uint64_t took = backend->now_ms() - start;
    EXPECT_EQ(rate, -1);
    ASSERT_EQ(peer.received.size(), 9u) << "one request at each of the nine rates";
    for (const bytes& f : peer.received) EXPECT_EQ(f, with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 12")));
    // Twice the 500 ms per rate, measured on the backend's virtual clock.
    EXPECT_LE(took, 9u * 1000u) << "500 ms first-byte wait per rate";
    EXPECT_FALSE(backend->is_open(path));
}

class Wait : public reader_test {
protected:
    void SetUp() override { open(); }
    // Status queries among the frames since the last clear_frames().
    size_t queries() const {
        size_t n = 0;
        // The command code is the second byte, B9 for a status query. The size is tested first so
        // that a one-byte frame is not read past its end, and the comparison adds 0 or 1.
        for (const bytes& f : frames()) n += f.size() > 1 && f[1] == 0xB9;
        return n;
    }
};

TEST_F(Wait, SeesACardInsertedOneSecondAfterTheCall) {
    // Scheduled on the virtual clock before the call, since the wait blocks and no second thread
    // is there to insert the card.
    reader.insert_at(now_ms() + 1000, sim::make_card("sle4442"));
    const uint64_t start = now_ms();
    ASSERT_EQ(cardrw_wait_card(handle, 1, 5000), 0);
    const uint64_t took = now_ms() - start;
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 1000u + 250u + 50u) << "seen at the first query after it arrived";
    // A query every 250 ms, not a loop of them.
    EXPECT_GE(queries(), 4u);
    // Queries at 0, 250, 500, 750 and 1000 ms make five, and one either way is allowed.
    EXPECT_LE(queries(), 6u);
    ASSERT_NE(reader.card(), nullptr);
}

TEST_F(Wait, SeesTheCardLeave) {
    reader.insert(sim::make_card("sle4442"));
    reader.remove_at(now_ms() + 600);
    const uint64_t start = now_ms();
    EXPECT_EQ(cardrw_wait_card(handle, 0, 5000), 0);
    EXPECT_GE(now_ms() - start, 600u);
    EXPECT_EQ(reader.card(), nullptr);
    // Already as asked: one query and no pause.
    clear_frames();
    EXPECT_EQ(cardrw_wait_card(handle, 0, 5000), 0);
    EXPECT_EQ(queries(), 1u);
}

TEST_F(Wait, EndsAtItsTimeLimit) {
    struct row {
        int32_t limit;
        size_t least_queries;
    };
    // A limit of 0 still asks once, and 100 ms asks a second time although a full pause would be
    // longer than the limit. 1200 ms has room for queries at 0, 250, 500, 750 and 1000, and 2000
    // ms for nine, counting the one at its end.
    for (const row r : {row{0, 1}, row{100, 2}, row{1200, 5}, row{2000, 9}}) {
        clear_frames();
        const uint64_t start = now_ms();
        EXPECT_EQ(cardrw_wait_card(handle, 1, r.limit), err_timeout) << "limit " << r.limit;
        const uint64_t took = now_ms() - start;
        EXPECT_GE(took, uint64_t(r.limit)) << "limit " << r.limit;
        EXPECT_LT(took, uint64_t(r.limit) + 300u) << "limit " << r.limit;
        EXPECT_GE(queries(), r.least_queries) << "limit " << r.limit;
    }
}

TEST_F(Wait, ASilentReaderIsNoReaderNotTheTimeLimit) {
    fault("silent*always");
    // Not err_timeout, which would read as the wait's own limit.
    EXPECT_EQ(cardrw_wait_card(handle, 1, 10000), err_no_reader);
    EXPECT_EQ(queries(), 3u) << "the state query's three attempts, then the wait gives up";
}

TEST_F(Wait, ACancelBeforeTheWaitDoesNotEndIt) {
    // The cancel succeeds but is not remembered: the wait below still runs until its card arrives.
    EXPECT_EQ(cardrw_cancel(handle), 0);
    reader.insert_at(now_ms() + 500, sim::make_card("sle4442"));
    EXPECT_EQ(cardrw_wait_card(handle, 1, 2000), 0);
    // An unknown handle gives err_port from both calls, even with a limit of 0.
    EXPECT_EQ(cardrw_cancel(123456), err_port);
    EXPECT_EQ(cardrw_wait_card(123456, 1, 0), err_port);
}

// Cards with a code, each with a write that needs it: after a pull and
// re-insertion, and after turn_off, the write is refused until the code is
// presented again, as on a real chip.
struct coded_card {
    // Both calls take the handle and return 0 on success. A row's write must be refused on a fresh
    // card and must succeed three times over with the same data, since the test repeats it after
    // each loss of the code.
    const char* chip;
    std::function<int16_t(int32_t)> present;
    std::function<int16_t(int32_t)> write;
};

// The lambdas hide the differing argument lists, so the test loop needs nothing but the handle.
const coded_card coded_cards[] = {
    {"sle4442", [](int32_t h) { return csc_4442(h, 3, ff); }, [](int32_t h) { return swr_4442(h, 40, 1, data); }},
    {"2042", [](int32_t h) { return csc_2042(h, 3, ff); }, [](int32_t h) { return swr_2042(h, 40, 1, data); }},
    {"sle4428", [](int32_t h) { return csc_4428(h, 2, ff); }, [](int32_t h) { return swr_4428(h, 40, 1, data); }},
    {"sle4404", [](int32_t h) { return csc_4404(h, 2, ff); }, [](int32_t h) { return swr_4404(h, 16, 1, data); }},
    {"sle4406", [](int32_t h) { return csc_4406(h, 3, ff); }, [](int32_t h) { return swr_4406(h, 8, 1, data); }},
    {"101", [](int32_t h) { return csc_101(h, 2, ff); }, [](int32_t h) { return swr_101(h, 23, 1, data); }},
    {"102", [](int32_t h) { return csc_102(h, 2, ff); }, [](int32_t h) { return swr_102(h, 1, 1, 1, data); }},
    {"1604", [](int32_t h) { return csc_1604(h, 0, 2, ff); }, [](int32_t h) { return swr_1604(h, 1, 1, 1, data); }},
    {"1604b", [](int32_t h) { return csc_1604b(h, 0, 2, ff); }, [](int32_t h) { return swr_1604b(h, 1, 1, 1, data); }},
    {"1604c", [](int32_t h) { return csc_1604c(h, 0, 2, ff); }, [](int32_t h) { return swr_1604c(h, 1, 1, 1, data); }},
    {"1608", [](int32_t h) { return csc_1608(h, 7, 3, 0, ff); },
     [](int32_t h) { return swrconfig_1608(h, 0x18, 1, data); }},
};

using Forgetting = reader_test;

TEST_F(Forgetting, ACardForgetsItsCodeWhenPulledOrSwitchedOff) {
    open();
    for (const coded_card& c : coded_cards) {
        SCOPED_TRACE(c.chip);
        reader.remove();
        reader.insert(sim::make_card(c.chip));
        ASSERT_NE(c.write(handle), 0) << "the write needs the code";
        ASSERT_EQ(c.present(handle), 0);
        ASSERT_EQ(c.write(handle), 0) << "the code opened the write";

        // Pulled and put back: the same card, without its code.
        std::unique_ptr<sim::card_model> pulled = reader.remove();
        reader.insert(std::move(pulled));
        EXPECT_NE(c.write(handle), 0) << "a write after a pull and re-insertion";
        // Presenting the code again shows that the refusal came from the lost code and not from a
        // card left unusable. It also opens the write for the turn_off step.
        ASSERT_EQ(c.present(handle), 0);
        EXPECT_EQ(c.write(handle), 0);

        // Switched off without having been switched on by turn_on.
        ASSERT_EQ(turn_off(handle), 0);
        EXPECT_NE(c.write(handle), 0) << "a write after turn_off";
        ASSERT_EQ(c.present(handle), 0);
        EXPECT_EQ(c.write(handle), 0);
    }
}

TEST_F(Forgetting, TheFakeFuseEndsWithTheCardsPower) {
    open();
    auto card = sim::make_card("102");
    // Taken before the card is moved. The object stays in place while ownership passes to the
    // reader, to pulled and back, so the pointer remains good.
    auto* model = dynamic_cast<sim::at88sc_card*>(card.get());
    ASSERT_NE(model, nullptr);
    reader.insert(std::move(card));
    ASSERT_EQ(fakefus_102(handle, 1), 0);
    ASSERT_TRUE(model->fake_fuse);
    std::unique_ptr<sim::card_model> pulled = reader.remove();
    EXPECT_FALSE(model->fake_fuse) << "pulled";
    reader.insert(std::move(pulled));
    // The pull cleared the fuse, so it is set again; otherwise the check after turn_off would pass
    // without showing anything.
    ASSERT_EQ(fakefus_102(handle, 1), 0);
    ASSERT_EQ(turn_off(handle), 0);
    EXPECT_FALSE(model->fake_fuse) << "switched off";
}

// The control lines cardrw-sim reads from its standard input.
TEST(SimControl, ParsesInsertAndRemove) {
    struct row {
        const char* line;
        bool ok;
        sim::control_command::kind what;
        const char* chip;
        const char* state;
    };
    using k = sim::control_command::kind;
    // Blank lines and comments are accepted and ask for nothing, while an unfinished or unknown
    // command fails. Extra spaces around and between the words do not matter.
    const row rows[] = {
        {"insert sle4442", true, k::insert, "sle4442", ""},
        {"  insert   1608  --state  card.state ", true, k::insert, "1608", "card.state"},
        {"remove", true, k::remove, "", ""},
        {"", true, k::none, "", ""},
        {"# a comment", true, k::none, "", ""},
        {"insert", false, k::none, "", ""},
        {"insert sle4442 --state", false, k::none, "", ""},
        {"insert sle4442 --other x", false, k::none, "", ""},
        {"remove now", false, k::none, "", ""},
        {"pull", false, k::none, "", ""},
    };
    for (const row& r : rows) {
        sim::control_command c;
        std::string error;
        EXPECT_EQ(sim::parse_control(r.line, c, error), r.ok) << "'" << r.line << "': " << error;
        // What a failed parse leaves in c is not looked at. error is new for each row, so its text
        // cannot come from an earlier one.
        if (!r.ok) {
            EXPECT_FALSE(error.empty()) << r.line;
            continue;
        }
        EXPECT_EQ(c.what, r.what) << r.line;
        EXPECT_EQ(c.chip, r.chip) << r.line;
        EXPECT_EQ(c.state, r.state) << r.line;
    }
}

TEST(SimControl, InsertsIntoAnEmptySlotOnlyAndTakesACardState) {
    sim::reader r;
    sim::control_command c;
    std::string error;
    ASSERT_TRUE(sim::parse_control("remove", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "error: the slot is empty");
    // The parser does not know the chips, so this line is accepted and apply_control is the one to
    // refuse it. Its answer is a text that starts with error: when the command was not carried
    // out.
    ASSERT_TRUE(sim::parse_control("insert nonsuch", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "error: unknown card 'nonsuch'");
    ASSERT_TRUE(sim::parse_control("insert sle4442", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "inserted sle4442");
    // The same command once more: a card in the slot is not replaced, even by one of its own type.
    EXPECT_EQ(sim::apply_control(r, c), "error: the slot holds a sle4442 card (remove it first)");

    // A state file written for a reader with a changed SLE4442 in it.
    scratch_dir dir;
    auto* card = dynamic_cast<sim::memory_card*>(r.card());
    ASSERT_NE(card, nullptr);
    // Changed directly in the card's memory, so that there is something to save and the byte can
    // be recognised after the reload.
    card->memory()[100] = 0x42;
    sim::state_file saved("card.state");
    ASSERT_TRUE(saved.save_if_changed(r, error)) << error;
    ASSERT_TRUE(sim::parse_control("remove", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "removed sle4442");

    // The state file records its chip, so inserting another type from it is refused, as is a
    // missing file. Both refusals must leave the slot empty, or the last insert could not succeed.
    ASSERT_TRUE(sim::parse_control("insert sle4428 --state card.state", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "error: card.state holds a sle4442 card, not a sle4428");
    ASSERT_TRUE(sim::parse_control("insert sle4442 --state missing.state", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "error: missing.state does not exist");
    EXPECT_EQ(r.card(), nullptr);
    ASSERT_TRUE(sim::parse_control("insert sle4442 --state card.state", c, error));
    EXPECT_EQ(sim::apply_control(r, c), "inserted sle4442");
    // The earlier pointer belonged to the card taken out, so the new card has to be looked up
    // again.
    card = dynamic_cast<sim::memory_card*>(r.card());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->memory()[100], 0x42);
}

}  // namespace
}  // namespace cardrw::test
