// The SQLite record: claims, results, their idempotence, two connections on
// one file, and the checks of a changed job.
#include "batch/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "batch/digest.h"
#include "batch/job.h"
#include "batch/report.h"
#include "support/scratch_dir.h"

namespace cardrw::batch {
namespace {

// The record under test: SQLite in a scratch directory, or the PostgreSQL
// server that CARDRW_TEST_PG_URL names (tests/batch/run-postgres-tests
// starts one and runs these against it).
std::string url_of(const std::string& backend) {
    if (backend == "sqlite") return "sqlite:rec.db";
    const char* url = std::getenv("CARDRW_TEST_PG_URL");
    // An unset variable gives an empty URL, which backends() takes as the sign to leave PostgreSQL
    // out.
    return url ? url : "";
}

// A new batch in an opened store, with helpers for its cards. The order of the members matters:
// url is set before db is opened from it, and db is closed before dir goes away, since members are
// destroyed in reverse.
struct fixture {
    test::scratch_dir dir;
    std::string url;
    std::unique_ptr<store> db;
    batch_record b;

    fixture(const std::string& backend, int rows) : url(url_of(backend)), db(open_store(url)) {
        db->prepare();
        // A server can still hold batches of earlier tests, and a name already taken is refused,
        // so each fixture draws a random one. The tests put this name into their claim tokens too,
        // which keeps those distinct between batches.
        b.name = "b-" + random_hex(8);
        b.script_path = "/s";
        b.script_sha256 = "s1";
        b.data_path = "/d";
        b.data_sha256 = "d1";
        b.fields = "a";
        b.row_count = rows;
        b.salt = "00";
        b.created_ms = 1;
        std::vector<row_entry> r;
        for (int i = 1; i <= rows; ++i) {
            row_entry e;
            e.number = i;
            e.line = i + 1;
            e.sha256 = "h" + std::to_string(i);
            r.push_back(e);
        }
        EXPECT_TRUE(db->create_batch(b, r));
    }

    // The record of one card for a claimed row. It carries the token the row was claimed with, so
    // it must be built from what claim() returned, not from a row made by hand. The result is 0
    // for a done card and -129 for the other outcomes.
    card_record card(const row_entry& row, card_outcome o) const {
        card_record c;
        c.batch = b.id;
        c.row = row.number;
        c.token = row.token;
        c.station = "s";
        c.reader = "r";
        c.started_ms = 10;
        c.finished_ms = 20;
        c.outcome = o;
        c.result = o == card_outcome::done ? 0 : -129;
        return c;
    }
};

class BatchStore : public ::testing::TestWithParam<std::string> {};

// PostgreSQL only where a server is named: tests/batch/run-postgres-tests
// runs the tests with the one it starts.
std::vector<std::string> backends() {
    std::vector<std::string> b{"sqlite"};
    // Without a server the PostgreSQL variants are not registered at all, rather than skipped or
    // failed.
    if (!url_of("postgres").empty()) b.push_back("postgres");
    return b;
}

TEST_P(BatchStore, RowsAreClaimedInOrderAndSettledByTheirCards) {
    fixture f(GetParam(), 3);
    batch_record again = f.b;
    EXPECT_FALSE(f.db->create_batch(again, {})) << "a second batch of the same name";
    auto r1 = f.db->claim(f.b.id, "s", "r", f.b.name + "t1", 5);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->number, 1);
    EXPECT_EQ(r1->line, 2);
    EXPECT_EQ(r1->state, row_state::claimed);
    // The same token gets the same row: a claim whose answer was lost is sent again.
    auto same = f.db->claim(f.b.id, "s", "r", f.b.name + "t1", 6);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->number, 1);
    auto r2 = f.db->claim(f.b.id, "s", "r", f.b.name + "t2", 7);
    auto r3 = f.db->claim(f.b.id, "s", "r", f.b.name + "t3", 8);
    ASSERT_TRUE(r2 && r3);
    EXPECT_EQ(r2->number, 2);
    EXPECT_EQ(r3->number, 3);
    EXPECT_FALSE(f.db->claim(f.b.id, "s", "r", f.b.name + "t4", 9)) << "no row is free";

    f.db->finish(f.card(*r1, card_outcome::done));
    f.db->finish(f.card(*r1, card_outcome::done));  // sent again: nothing changes
    f.db->finish(f.card(*r2, card_outcome::failed));
    f.db->finish(f.card(*r3, card_outcome::spoiled));
    const auto rows = f.db->rows(f.b.id);
    EXPECT_EQ(rows[0].state, row_state::done);
    EXPECT_EQ(rows[1].state, row_state::free) << "a failed card gives its row back";
    EXPECT_EQ(rows[2].state, row_state::spoiled);
    // Four calls of finish leave three cards, because the repeated one for row 1 adds none.
    EXPECT_EQ(f.db->cards(f.b.id).size(), 3u);
    const batch_counts n = f.db->counts(f.b.id);
    EXPECT_EQ(n.rows, 3);
    EXPECT_EQ(n.done, 1);
    EXPECT_EQ(n.free, 1);
    EXPECT_EQ(n.spoiled, 1);
    EXPECT_EQ(n.cards, 3);
    // failed_cards takes in the spoiled card as well as the failed one: 1 + 1 = 2.
    EXPECT_EQ(n.failed_cards, 2);

    auto r4 = f.db->claim(f.b.id, "s", "r", f.b.name + "t5", 9);
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->number, 2) << "the row a failed card gave back is the next";
    // The cards share one station and reader, hence a single entry. Here failed leaves the spoiled
    // card out, unlike failed_cards above, and the new claim on row 2 has no card yet, so it
    // changes none of the three numbers.
    const auto p = f.db->progress(f.b.id);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].done, 1);
    EXPECT_EQ(p[0].failed, 1);
    EXPECT_EQ(p[0].spoiled, 1);
    EXPECT_EQ(f.db->integrity(), "ok");
}

TEST_P(BatchStore, TwoConnectionsNeverTakeTheSameRow) {
    fixture f(GetParam(), 200);
    auto other = open_store(f.url);
    std::vector<int64_t> got[2];
    // Claims until no row is free. The counter gives each claim a new token; with a fixed one the
    // same row would come back each time and the loop would not end.
    auto take = [&](store& db, std::vector<int64_t>& out, const char* station) {
        for (int i = 0;; ++i) {
            auto r = db.claim(f.b.id, station, "r", f.b.name + station + std::to_string(i), i);
            if (!r) return;
            out.push_back(r->number);
        }
    };
    std::thread a([&] { take(*f.db, got[0], "a"); });
    std::thread b([&] { take(*other, got[1], "b"); });
    a.join();
    b.join();
    std::set<int64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The two checks belong together. 200 different numbers show that no row was left out, and 200
    // claims in total show that none was given twice: a row that went to both would leave the set
    // at 200 but make the sum 201. How the rows split between the threads is left open.
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(got[0].size() + got[1].size(), 200u) << "a row went to both";
}

TEST_P(BatchStore, StationNameIsHeldByOneConnection) {
    fixture f(GetParam(), 1);
    auto other = open_store(f.url);
    EXPECT_TRUE(f.db->lock_station(f.b.name, "s1"));
    EXPECT_TRUE(f.db->lock_station(f.b.name, "s1")) << "held already by this one";
    EXPECT_FALSE(other->lock_station(f.b.name, "s1"));
    EXPECT_TRUE(other->lock_station(f.b.name, "s2"));
    // Destroys the store and with it the connection that holds "s1"; f.db is null from here on.
    f.db.reset();
    // A server notices a closed connection a moment later.
    bool taken = false;
    // Tries up to 50 times, 100 ms apart, so about five seconds at most. The assignment inside the
    // condition ends the loop at the first success and keeps the result for the check below.
    for (int i = 0; i < 50 && !(taken = other->lock_station(f.b.name, "s1")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(taken) << "released with its holder";
}

// The report names a spoiled card by its identification; the CSV carries
// every card's.
TEST_P(BatchStore, ReportShowsTheCardsIdentification) {
    fixture f(GetParam(), 2);
    auto r1 = f.db->claim(f.b.id, "s", "r", f.b.name + "t1", 5);
    auto r2 = f.db->claim(f.b.id, "s", "r", f.b.name + "t2", 6);
    ASSERT_TRUE(r1 && r2);
    card_record done = f.card(*r1, card_outcome::done), spoiled = f.card(*r2, card_outcome::spoiled);
    done.ident = "a2131091";
    spoiled.ident = "3b838131fe45";
    f.db->finish(done);
    f.db->finish(spoiled);
    for (const bool csv : {false, true}) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        // The report gets the URL and the batch's name, not f.db, so the finished cards must be
        // readable from outside that connection.
        EXPECT_EQ(print_report(f.url, f.b.name, csv, out), 0);
        // The stream sets text and size for certain only once it is flushed or closed, so the
        // string is built after this. The buffer then belongs to the caller and is freed by hand.
        std::fclose(out);
        const std::string report(text, size);
        std::free(text);
        if (csv) {
            // The commas on both sides pin whole columns: identification, result and outcome stand
            // next to each other in that order.
            EXPECT_NE(report.find(",a2131091,0,done,"), std::string::npos) << report;
            EXPECT_NE(report.find(",3b838131fe45,-129,spoiled,"), std::string::npos) << report;
        } else {
            EXPECT_NE(report.find("row 2 card 3b838131fe45: spoiled"), std::string::npos) << report;
        }
    }
}

// The parameter becomes the end of the test's name, where GoogleTest accepts letters, digits and
// underscores, so a new backend's name must keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, BatchStore, ::testing::ValuesIn(backends()), [](const auto& p) { return p.param; });

TEST(BatchJob, ChangedDataFileNamesTheLineAndMissingFieldTheField) {
    test::scratch_dir dir;
    dir.write("s.script", std::string("swr_4442(dev, 0x40, 0) { $(a) $(b:hex) }\n"));
    dir.write("rows.csv", std::string("a,b\nx,01\ny,02\n"));
    job j;
    std::string error;
    ASSERT_TRUE(load_job("s.script", "rows.csv", j, error)) << error;
    // The entries of the first version of the file stand in for what a batch recorded. They are
    // made with the same salt that b carries below, as digests made with different salts would not
    // match.
    const auto recorded = row_entries(j, "salt");
    batch_record b;
    b.name = "rows.csv";
    b.script_sha256 = j.script_sha256;
    b.fields = "a,b";
    b.salt = "salt";
    EXPECT_TRUE(same_job(j, b, recorded, error)) << error;

    dir.write("rows.csv", std::string("a,b\nx,01\n\nz,02\n"));
    ASSERT_TRUE(load_job("s.script", "rows.csv", j, error)) << error;
    EXPECT_FALSE(same_job(j, b, recorded, error));
    EXPECT_NE(error.find("rows.csv line 4: row 2 is not the row batch 'rows.csv' recorded"), std::string::npos)
        << error;
    // The first two rows are unchanged, so the difference is the row count, and the line named is
    // that of the first row too many.
    dir.write("rows.csv", std::string("a,b\nx,01\ny,02\nw,03\n"));
    ASSERT_TRUE(load_job("s.script", "rows.csv", j, error)) << error;
    EXPECT_FALSE(same_job(j, b, recorded, error));
    EXPECT_NE(error.find("rows.csv line 4: the file has 3 rows where batch 'rows.csv' recorded 2"), std::string::npos)
        << error;

    // From here on load_job itself refuses the files, before there is anything to compare with the
    // record.
    dir.write("rows.csv", std::string("a\nx\n"));
    EXPECT_FALSE(load_job("s.script", "rows.csv", j, error));
    EXPECT_NE(error.find("s.script script line 1: the field 'b' is not in the data file"), std::string::npos) << error;
    // The bad value is in the second row, so loading checks the values of later rows as well, not
    // just the first.
    dir.write("rows.csv", std::string("a,b\nx,01\ny,0q\n"));
    EXPECT_FALSE(load_job("s.script", "rows.csv", j, error));
    EXPECT_NE(error.find("rows.csv: data line 3, field 'b': not hex digits"), std::string::npos) << error;
    dir.write("rows.csv", std::string("a,b\nx,01\ny\n"));
    EXPECT_FALSE(load_job("s.script", "rows.csv", j, error));
    EXPECT_NE(error.find("rows.csv line 3: 1 values where the header names 2 fields"), std::string::npos) << error;
}

}  // namespace
}  // namespace cardrw::batch
