// The SQLite backend: one file, written in WAL mode; a claim takes the
// database's write lock (BEGIN IMMEDIATE), so that two processes on one file
// never take the same row. A station's name is held by an advisory lock on a
// file beside the database.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>

#include "batch/digest.h"
#include "batch/store.h"

namespace cardrw::batch {
namespace {

const char* const schema = R"sql(
CREATE TABLE IF NOT EXISTS batches (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  script_path TEXT NOT NULL, script_sha256 TEXT NOT NULL,
  data_path TEXT NOT NULL, data_sha256 TEXT NOT NULL,
  fields TEXT NOT NULL,
  row_count INTEGER NOT NULL,
  salt TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS batch_rows (
  batch INTEGER NOT NULL REFERENCES batches(id),
  row_number INTEGER NOT NULL,
  line INTEGER NOT NULL,
  row_sha256 TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'claimed', 'done', 'spoiled')),
  station TEXT, reader TEXT, claim_token TEXT, claimed_ms INTEGER,
  PRIMARY KEY (batch, row_number));
CREATE INDEX IF NOT EXISTS batch_rows_by_state ON batch_rows (batch, state, row_number);
CREATE TABLE IF NOT EXISTS batch_cards (
  id INTEGER PRIMARY KEY,
  batch INTEGER NOT NULL REFERENCES batches(id),
  row_number INTEGER NOT NULL,
  claim_token TEXT NOT NULL UNIQUE,
  station TEXT NOT NULL, reader TEXT NOT NULL,
  started_ms INTEGER NOT NULL, finished_ms INTEGER NOT NULL,
  chip TEXT, ident TEXT,
  result INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('done', 'failed', 'spoiled')),
  reason TEXT,
  written_sha256 TEXT);
CREATE INDEX IF NOT EXISTS batch_cards_by_batch ON batch_cards (batch, finished_ms);
)sql";

row_state state_from(const std::string& s) {
    if (s == "claimed") return row_state::claimed;
    if (s == "done") return row_state::done;
    if (s == "spoiled") return row_state::spoiled;
    return row_state::free;
}

card_outcome outcome_from(const std::string& s) {
    if (s == "done") return card_outcome::done;
    if (s == "spoiled") return card_outcome::spoiled;
    return card_outcome::failed;
}

class statement {
public:
    statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
    }
    ~statement() { sqlite3_finalize(st_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    statement& bind_or_null(int i, const std::string& v) {
        if (v.empty()) {
            sqlite3_bind_null(st_, i);
            return *this;
        }
        return bind(i, v);
    }
    // True while there is a row.
    bool step() {
        const int r = sqlite3_step(st_);
        if (r == SQLITE_ROW) return true;
        if (r == SQLITE_DONE) return false;
        fail();
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    int64_t integer(int i) { return sqlite3_column_int64(st_, i); }
    std::string text(int i) {
        const auto* p = sqlite3_column_text(st_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, i))) : "";
    }

private:
    [[noreturn]] void fail() {
        const int code = sqlite3_extended_errcode(db_);
        const bool busy = (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
        throw store_error(std::string("SQLite: ") + sqlite3_errmsg(db_), busy);
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

class sqlite_store final : public store {
public:
    explicit sqlite_store(std::string path) : path_(std::move(path)) { open(); }
    ~sqlite_store() override {
        close();
        for (auto& [name, fd] : locks_) ::close(fd);
    }

    void prepare() override {
        std::lock_guard g(lock_);
        exec(schema);
    }

    std::optional<batch_record> find_batch(const std::string& name) override {
        std::lock_guard g(lock_);
        statement s(db_,
                    "SELECT id, name, script_path, script_sha256, data_path, data_sha256, fields, row_count, salt, "
                    "created_ms FROM batches WHERE name = ?");
        s.bind(1, name);
        if (!s.step()) return std::nullopt;
        batch_record b;
        b.id = s.integer(0);
        b.name = s.text(1);
        b.script_path = s.text(2);
        b.script_sha256 = s.text(3);
        b.data_path = s.text(4);
        b.data_sha256 = s.text(5);
        b.fields = s.text(6);
        b.row_count = s.integer(7);
        b.salt = s.text(8);
        b.created_ms = s.integer(9);
        return b;
    }

    bool create_batch(batch_record& b, const std::vector<row_entry>& rows) override {
        std::lock_guard g(lock_);
        transaction t(*this);
        {
            statement s(db_,
                        "INSERT INTO batches (name, script_path, script_sha256, data_path, data_sha256, fields, "
                        "row_count, salt, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO "
                        "NOTHING RETURNING id");
            s.bind(1, b.name).bind(2, b.script_path).bind(3, b.script_sha256).bind(4, b.data_path);
            s.bind(5, b.data_sha256).bind(6, b.fields).bind(7, b.row_count).bind(8, b.salt).bind(9, b.created_ms);
            if (!s.step()) return false;
            b.id = s.integer(0);
            s.run();
        }
        statement r(db_, "INSERT INTO batch_rows (batch, row_number, line, row_sha256) VALUES (?, ?, ?, ?)");
        for (const auto& row : rows) {
            r.bind(1, b.id).bind(2, row.number).bind(3, row.line).bind(4, row.sha256);
            r.run();
            r.reset();
        }
        t.commit();
        return true;
    }

    std::vector<row_entry> rows(int64_t batch) override {
        std::lock_guard g(lock_);
        statement s(db_,
                    "SELECT row_number, line, row_sha256, state, station, reader, claim_token, claimed_ms FROM "
                    "batch_rows WHERE batch = ? ORDER BY row_number");
        s.bind(1, batch);
        std::vector<row_entry> out;
        while (s.step()) out.push_back(row_from(s));
        return out;
    }

    std::vector<std::string> batch_names() override {
        std::lock_guard g(lock_);
        statement s(db_, "SELECT name FROM batches ORDER BY id");
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    }

    bool lock_station(const std::string& batch_name, const std::string& station) override {
        std::lock_guard g(lock_);
        const std::string key = batch_name + '\n' + station;
        if (locks_.count(key)) return true;
        const std::string file = path_ + ".station-" + sha256_hex(key).substr(0, 16) + ".lock";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw store_error("cannot open the station lock " + file, false);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        locks_[key] = fd;
        return true;
    }

    std::optional<row_entry> claim(int64_t batch, const std::string& station, const std::string& reader,
                                   const std::string& token, int64_t now) override {
        std::lock_guard g(lock_);
        transaction t(*this);
        std::optional<row_entry> row;
        {
            statement s(db_,
                        "SELECT row_number, line, row_sha256, state, station, reader, claim_token, claimed_ms FROM "
                        "batch_rows WHERE batch = ? AND claim_token = ?");
            s.bind(1, batch).bind(2, token);
            if (s.step()) row = row_from(s);
        }
        if (!row) {
            statement s(db_,
                        "UPDATE batch_rows SET state = 'claimed', station = ?, reader = ?, claim_token = ?, "
                        "claimed_ms = ? WHERE batch = ? AND row_number = (SELECT row_number FROM batch_rows WHERE "
                        "batch = ? AND state = 'free' ORDER BY row_number LIMIT 1) RETURNING row_number, line, "
                        "row_sha256, state, station, reader, claim_token, claimed_ms");
            s.bind(1, station).bind(2, reader).bind(3, token).bind(4, now).bind(5, batch).bind(6, batch);
            if (s.step()) row = row_from(s);
            s.run();
        }
        t.commit();
        return row;
    }

    void finish(const card_record& c) override {
        std::lock_guard g(lock_);
        transaction t(*this);
        statement s(db_,
                    "INSERT INTO batch_cards (batch, row_number, claim_token, station, reader, started_ms, "
                    "finished_ms, chip, ident, result, outcome, reason, written_sha256) VALUES (?, ?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?, ?, ?) ON CONFLICT (claim_token) DO NOTHING");
        s.bind(1, c.batch).bind(2, c.row).bind(3, c.token).bind(4, c.station).bind(5, c.reader);
        s.bind(6, c.started_ms).bind(7, c.finished_ms).bind_or_null(8, c.chip).bind_or_null(9, c.ident);
        s.bind(10, c.result).bind(11, card_outcome_name(c.outcome)).bind_or_null(12, c.reason);
        s.bind_or_null(13, c.written_sha256);
        s.run();
        const char* sql =
            c.outcome == card_outcome::failed
                ? "UPDATE batch_rows SET state = 'free', station = NULL, reader = NULL, claim_token = "
                  "NULL, claimed_ms = NULL WHERE batch = ? AND row_number = ? AND claim_token = ?"
                : "UPDATE batch_rows SET state = ? WHERE batch = ? AND row_number = ? AND claim_token = ?";
        statement u(db_, sql);
        if (c.outcome == card_outcome::failed) {
            u.bind(1, c.batch).bind(2, c.row).bind(3, c.token);
        } else {
            u.bind(1, std::string(c.outcome == card_outcome::done ? "done" : "spoiled"));
            u.bind(2, c.batch).bind(3, c.row).bind(4, c.token);
        }
        u.run();
        t.commit();
    }

    std::vector<card_record> cards(int64_t batch) override {
        std::lock_guard g(lock_);
        statement s(db_,
                    "SELECT row_number, claim_token, station, reader, started_ms, finished_ms, chip, ident, result, "
                    "outcome, reason, written_sha256 FROM batch_cards WHERE batch = ? ORDER BY finished_ms, id");
        s.bind(1, batch);
        std::vector<card_record> out;
        while (s.step()) {
            card_record c;
            c.batch = batch;
            c.row = s.integer(0);
            c.token = s.text(1);
            c.station = s.text(2);
            c.reader = s.text(3);
            c.started_ms = s.integer(4);
            c.finished_ms = s.integer(5);
            c.chip = s.text(6);
            c.ident = s.text(7);
            c.result = int32_t(s.integer(8));
            c.outcome = outcome_from(s.text(9));
            c.reason = s.text(10);
            c.written_sha256 = s.text(11);
            out.push_back(std::move(c));
        }
        return out;
    }

    batch_counts counts(int64_t batch) override {
        std::lock_guard g(lock_);
        batch_counts n;
        statement s(db_, "SELECT state, count(*) FROM batch_rows WHERE batch = ? GROUP BY state");
        s.bind(1, batch);
        while (s.step()) {
            const int64_t k = s.integer(1);
            n.rows += k;
            switch (state_from(s.text(0))) {
            case row_state::free:
                n.free = k;
                break;
            case row_state::claimed:
                n.claimed = k;
                break;
            case row_state::done:
                n.done = k;
                break;
            case row_state::spoiled:
                n.spoiled = k;
                break;
            }
        }
        statement c(db_,
                    "SELECT count(*), coalesce(sum(outcome <> 'done'), 0), coalesce(min(started_ms), 0), "
                    "coalesce(max(finished_ms), 0) FROM batch_cards WHERE batch = ?");
        c.bind(1, batch);
        if (c.step()) {
            n.cards = c.integer(0);
            n.failed_cards = c.integer(1);
            n.first_ms = c.integer(2);
            n.last_ms = c.integer(3);
        }
        return n;
    }

    std::vector<reader_progress> progress(int64_t batch) override {
        std::lock_guard g(lock_);
        statement s(db_,
                    "SELECT station, reader, sum(outcome = 'done'), sum(outcome = 'failed'), sum(outcome = "
                    "'spoiled'), min(started_ms), max(finished_ms), (SELECT result FROM batch_cards l WHERE l.batch = "
                    "c.batch AND l.station = c.station AND l.reader = c.reader ORDER BY finished_ms DESC, id DESC "
                    "LIMIT 1), (SELECT outcome FROM batch_cards l WHERE l.batch = c.batch AND l.station = c.station "
                    "AND l.reader = c.reader ORDER BY finished_ms DESC, id DESC LIMIT 1) FROM batch_cards c WHERE "
                    "batch = ? GROUP BY station, reader ORDER BY station, reader");
        s.bind(1, batch);
        std::vector<reader_progress> out;
        while (s.step()) {
            reader_progress p;
            p.station = s.text(0);
            p.reader = s.text(1);
            p.done = s.integer(2);
            p.failed = s.integer(3);
            p.spoiled = s.integer(4);
            p.first_ms = s.integer(5);
            p.last_ms = s.integer(6);
            p.last_result = int32_t(s.integer(7));
            p.last_outcome = s.text(8);
            out.push_back(std::move(p));
        }
        return out;
    }

    void reconnect() override {
        std::lock_guard g(lock_);
        close();
        open();
    }

    std::string integrity() override {
        std::lock_guard g(lock_);
        statement s(db_, "PRAGMA integrity_check");
        std::string out;
        while (s.step()) out += (out.empty() ? "" : "; ") + s.text(0);
        return out;
    }

private:
    struct transaction {
        explicit transaction(sqlite_store& s) : s_(s) { s_.exec("BEGIN IMMEDIATE"); }
        ~transaction() {
            if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void commit() {
            s_.exec("COMMIT");
            done_ = true;
        }
        sqlite_store& s_;
        bool done_ = false;
    };

    static row_entry row_from(statement& s) {
        row_entry r;
        r.number = s.integer(0);
        r.line = s.integer(1);
        r.sha256 = s.text(2);
        r.state = state_from(s.text(3));
        r.station = s.text(4);
        r.reader = s.text(5);
        r.token = s.text(6);
        r.claimed_ms = s.integer(7);
        return r;
    }

    void exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            const int code = sqlite3_extended_errcode(db_) & 0xFF;
            std::string what = std::string("SQLite: ") + (msg ? msg : "failed");
            sqlite3_free(msg);
            throw store_error(what, code == SQLITE_BUSY || code == SQLITE_LOCKED);
        }
    }

    void open() {
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string what = "SQLite: cannot open " + path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
            close();
            throw store_error(what, false);
        }
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA foreign_keys = ON");
    }

    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex lock_;
    std::map<std::string, int> locks_;
};

}  // namespace

std::unique_ptr<store> open_sqlite(const std::string& path) { return std::make_unique<sqlite_store>(path); }

}  // namespace cardrw::batch
