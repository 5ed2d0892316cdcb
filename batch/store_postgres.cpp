// The PostgreSQL backend, for several stations on one batch. A claim takes
// the first free row that no other transaction holds (FOR UPDATE SKIP
// LOCKED), so that stations never wait for each other nor take the same
// row. A station's name is held by a session-level advisory lock, which the
// server drops when the station's connection ends.
#include <libpq-fe.h>

#include <cstring>
#include <set>

#include "batch/digest.h"
#include "batch/store.h"

namespace cardrw::batch {
namespace {

const char* const schema = R"sql(
CREATE TABLE IF NOT EXISTS batches (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  script_path TEXT NOT NULL, script_sha256 TEXT NOT NULL,
  data_path TEXT NOT NULL, data_sha256 TEXT NOT NULL,
  fields TEXT NOT NULL,
  row_count BIGINT NOT NULL,
  salt TEXT NOT NULL,
  created_ms BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS batch_rows (
  batch BIGINT NOT NULL REFERENCES batches(id),
  row_number BIGINT NOT NULL,
  line BIGINT NOT NULL,
  row_sha256 TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'claimed', 'done', 'spoiled')),
  station TEXT, reader TEXT, claim_token TEXT, claimed_ms BIGINT,
  PRIMARY KEY (batch, row_number));
CREATE INDEX IF NOT EXISTS batch_rows_by_state ON batch_rows (batch, state, row_number);
CREATE TABLE IF NOT EXISTS batch_cards (
  id BIGSERIAL PRIMARY KEY,
  batch BIGINT NOT NULL REFERENCES batches(id),
  row_number BIGINT NOT NULL,
  claim_token TEXT NOT NULL UNIQUE,
  station TEXT NOT NULL, reader TEXT NOT NULL,
  started_ms BIGINT NOT NULL, finished_ms BIGINT NOT NULL,
  chip TEXT, ident TEXT,
  result INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('done', 'failed', 'spoiled')),
  reason TEXT,
  written_sha256 TEXT);
CREATE INDEX IF NOT EXISTS batch_cards_by_batch ON batch_cards (batch, finished_ms);
)sql";

// A key for the advisory locks: the schema's, and one per batch and station.
constexpr int64_t schema_lock = 0x63617264727762;  // "cardrwb"

int64_t lock_key(const std::string& text) {
    const std::string h = sha256_hex(text);
    return int64_t(std::stoull(h.substr(0, 15), nullptr, 16));
}

class result {
public:
    explicit result(PGresult* r) : r_(r) {}
    ~result() { PQclear(r_); }
    result(const result&) = delete;
    result& operator=(const result&) = delete;
    int rows() const { return PQntuples(r_); }
    std::string text(int row, int col) const {
        return PQgetisnull(r_, row, col) ? ""
                                         : std::string(PQgetvalue(r_, row, col), size_t(PQgetlength(r_, row, col)));
    }
    int64_t integer(int row, int col) const {
        return PQgetisnull(r_, row, col) ? 0 : std::stoll(PQgetvalue(r_, row, col));
    }

private:
    PGresult* r_;
};

row_state state_from(const std::string& s) {
    if (s == "claimed") return row_state::claimed;
    if (s == "done") return row_state::done;
    if (s == "spoiled") return row_state::spoiled;
    return row_state::free;
}

class postgres_store final : public store {
public:
    explicit postgres_store(std::string conninfo) : conninfo_(std::move(conninfo)) { connect(); }
    ~postgres_store() override {
        if (conn_) PQfinish(conn_);
    }

    // Creates the tables only where they are missing: even IF NOT EXISTS
    // takes locks on existing tables that can deadlock with a station's
    // claims.
    void prepare() override {
        std::lock_guard g(lock_);
        if (schema_present()) return;
        exec("BEGIN");
        try {
            exec_params("SELECT pg_advisory_xact_lock($1)", {std::to_string(schema_lock)}, true);
            if (!schema_present()) exec(schema);
            exec("COMMIT");
        } catch (const store_error&) {
            if (conn_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
            throw;
        }
    }

    std::optional<batch_record> find_batch(const std::string& name) override {
        std::lock_guard g(lock_);
        result r(exec_params(
            "SELECT id, name, script_path, script_sha256, data_path, data_sha256, fields, row_count, salt, created_ms "
            "FROM batches WHERE name = $1",
            {name}));
        if (r.rows() == 0) return std::nullopt;
        batch_record b;
        b.id = r.integer(0, 0);
        b.name = r.text(0, 1);
        b.script_path = r.text(0, 2);
        b.script_sha256 = r.text(0, 3);
        b.data_path = r.text(0, 4);
        b.data_sha256 = r.text(0, 5);
        b.fields = r.text(0, 6);
        b.row_count = r.integer(0, 7);
        b.salt = r.text(0, 8);
        b.created_ms = r.integer(0, 9);
        return b;
    }

    bool create_batch(batch_record& b, const std::vector<row_entry>& rows) override {
        std::lock_guard g(lock_);
        exec("BEGIN");
        try {
            result r(exec_params(
                "INSERT INTO batches (name, script_path, script_sha256, data_path, data_sha256, fields, row_count, "
                "salt, created_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (name) DO NOTHING "
                "RETURNING id",
                {b.name, b.script_path, b.script_sha256, b.data_path, b.data_sha256, b.fields,
                 std::to_string(b.row_count), b.salt, std::to_string(b.created_ms)}));
            if (r.rows() == 0) {
                exec("ROLLBACK");
                return false;
            }
            b.id = r.integer(0, 0);
            copy_rows(b.id, rows);
            exec("COMMIT");
        } catch (const store_error&) {
            if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
            throw;
        }
        return true;
    }

    std::vector<row_entry> rows(int64_t batch) override {
        std::lock_guard g(lock_);
        result r(exec_params(
            "SELECT row_number, line, row_sha256, state, station, reader, claim_token, claimed_ms FROM batch_rows "
            "WHERE batch = $1 ORDER BY row_number",
            {std::to_string(batch)}));
        std::vector<row_entry> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(row_from(r, i));
        return out;
    }

    std::vector<std::string> batch_names() override {
        std::lock_guard g(lock_);
        result r(exec_params("SELECT name FROM batches ORDER BY id", {}));
        std::vector<std::string> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
        return out;
    }

    bool lock_station(const std::string& batch_name, const std::string& station) override {
        std::lock_guard g(lock_);
        const int64_t key = lock_key(batch_name + '\n' + station);
        if (!try_lock(key)) return false;
        held_.insert(key);
        return true;
    }

    std::optional<row_entry> claim(int64_t batch, const std::string& station, const std::string& reader,
                                   const std::string& token, int64_t now) override {
        std::lock_guard g(lock_);
        const std::string b = std::to_string(batch);
        {
            result r(exec_params(
                "SELECT row_number, line, row_sha256, state, station, reader, claim_token, claimed_ms FROM batch_rows "
                "WHERE batch = $1 AND claim_token = $2",
                {b, token}));
            if (r.rows() > 0) return row_from(r, 0);
        }
        result r(exec_params(
            "UPDATE batch_rows SET state = 'claimed', station = $2, reader = $3, claim_token = $4, claimed_ms = $5 "
            "WHERE batch = $1 AND row_number = (SELECT row_number FROM batch_rows WHERE batch = $1 AND state = "
            "'free' ORDER BY row_number LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING row_number, line, row_sha256, "
            "state, station, reader, claim_token, claimed_ms",
            {b, station, reader, token, std::to_string(now)}));
        if (r.rows() == 0) return std::nullopt;
        return row_from(r, 0);
    }

    void finish(const card_record& c) override {
        std::lock_guard g(lock_);
        const std::string b = std::to_string(c.batch), row = std::to_string(c.row);
        exec("BEGIN");
        try {
            exec_params(
                "INSERT INTO batch_cards (batch, row_number, claim_token, station, reader, started_ms, finished_ms, "
                "chip, ident, result, outcome, reason, written_sha256) VALUES ($1, $2, $3, $4, $5, $6, $7, "
                "NULLIF($8, ''), NULLIF($9, ''), $10, $11, NULLIF($12, ''), NULLIF($13, '')) ON CONFLICT "
                "(claim_token) DO NOTHING",
                {b, row, c.token, c.station, c.reader, std::to_string(c.started_ms), std::to_string(c.finished_ms),
                 c.chip, c.ident, std::to_string(c.result), card_outcome_name(c.outcome), c.reason, c.written_sha256},
                true);
            if (c.outcome == card_outcome::failed)
                exec_params(
                    "UPDATE batch_rows SET state = 'free', station = NULL, reader = NULL, claim_token = NULL, "
                    "claimed_ms = NULL WHERE batch = $1 AND row_number = $2 AND claim_token = $3",
                    {b, row, c.token}, true);
            else
                exec_params(
                    "UPDATE batch_rows SET state = $4 WHERE batch = $1 AND row_number = $2 AND claim_token = $3",
                    {b, row, c.token, c.outcome == card_outcome::done ? "done" : "spoiled"}, true);
            exec("COMMIT");
        } catch (const store_error&) {
            if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
            throw;
        }
    }

    std::vector<card_record> cards(int64_t batch) override {
        std::lock_guard g(lock_);
        result r(exec_params(
            "SELECT row_number, claim_token, station, reader, started_ms, finished_ms, chip, ident, result, outcome, "
            "reason, written_sha256 FROM batch_cards WHERE batch = $1 ORDER BY finished_ms, id",
            {std::to_string(batch)}));
        std::vector<card_record> out;
        for (int i = 0; i < r.rows(); ++i) {
            card_record c;
            c.batch = batch;
            c.row = r.integer(i, 0);
            c.token = r.text(i, 1);
            c.station = r.text(i, 2);
            c.reader = r.text(i, 3);
            c.started_ms = r.integer(i, 4);
            c.finished_ms = r.integer(i, 5);
            c.chip = r.text(i, 6);
            c.ident = r.text(i, 7);
            c.result = int32_t(r.integer(i, 8));
            const std::string o = r.text(i, 9);
            c.outcome = o == "done"      ? card_outcome::done
                        : o == "spoiled" ? card_outcome::spoiled
                                         : card_outcome::failed;
            c.reason = r.text(i, 10);
            c.written_sha256 = r.text(i, 11);
            out.push_back(std::move(c));
        }
        return out;
    }

    batch_counts counts(int64_t batch) override {
        std::lock_guard g(lock_);
        const std::string b = std::to_string(batch);
        batch_counts n;
        result s(exec_params("SELECT state, count(*) FROM batch_rows WHERE batch = $1 GROUP BY state", {b}));
        for (int i = 0; i < s.rows(); ++i) {
            const int64_t k = s.integer(i, 1);
            n.rows += k;
            switch (state_from(s.text(i, 0))) {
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
        result c(
            exec_params("SELECT count(*), count(*) FILTER (WHERE outcome <> 'done'), coalesce(min(started_ms), 0), "
                        "coalesce(max(finished_ms), 0) FROM batch_cards WHERE batch = $1",
                        {b}));
        n.cards = c.integer(0, 0);
        n.failed_cards = c.integer(0, 1);
        n.first_ms = c.integer(0, 2);
        n.last_ms = c.integer(0, 3);
        return n;
    }

    std::vector<reader_progress> progress(int64_t batch) override {
        std::lock_guard g(lock_);
        result r(exec_params(
            "SELECT station, reader, count(*) FILTER (WHERE outcome = 'done'), count(*) FILTER (WHERE outcome = "
            "'failed'), count(*) FILTER (WHERE outcome = 'spoiled'), min(started_ms), max(finished_ms), "
            "(array_agg(result ORDER BY finished_ms DESC, id DESC))[1], (array_agg(outcome ORDER BY finished_ms DESC, "
            "id DESC))[1] FROM batch_cards WHERE batch = $1 GROUP BY station, reader ORDER BY station, reader",
            {std::to_string(batch)}));
        std::vector<reader_progress> out;
        for (int i = 0; i < r.rows(); ++i) {
            reader_progress p;
            p.station = r.text(i, 0);
            p.reader = r.text(i, 1);
            p.done = r.integer(i, 2);
            p.failed = r.integer(i, 3);
            p.spoiled = r.integer(i, 4);
            p.first_ms = r.integer(i, 5);
            p.last_ms = r.integer(i, 6);
            p.last_result = int32_t(r.integer(i, 7));
            p.last_outcome = r.text(i, 8);
            out.push_back(std::move(p));
        }
        return out;
    }

    void reconnect() override {
        std::lock_guard g(lock_);
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        connect();
        // The server dropped the session's locks with the connection.
        for (int64_t key : held_)
            if (!try_lock(key)) throw store_error("PostgreSQL: the station's name was taken while reconnecting", false);
    }

    std::string integrity() override {
        std::lock_guard g(lock_);
        result r(exec_params("SELECT 'ok'", {}));
        return r.text(0, 0);
    }

private:
    static row_entry row_from(const result& r, int i) {
        row_entry e;
        e.number = r.integer(i, 0);
        e.line = r.integer(i, 1);
        e.sha256 = r.text(i, 2);
        e.state = state_from(r.text(i, 3));
        e.station = r.text(i, 4);
        e.reader = r.text(i, 5);
        e.token = r.text(i, 6);
        e.claimed_ms = r.integer(i, 7);
        return e;
    }

    void connect() {
        conn_ = PQconnectdb(conninfo_.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            // The message may name the server, never the password.
            std::string what = std::string("PostgreSQL: ") + PQerrorMessage(conn_);
            while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
            PQfinish(conn_);
            conn_ = nullptr;
            throw store_error(what, true);
        }
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }

    bool schema_present() {
        result r(exec_params("SELECT to_regclass('batch_cards') IS NOT NULL", {}));
        return r.text(0, 0) == "t";
    }

    bool try_lock(int64_t key) {
        result r(exec_params("SELECT pg_try_advisory_lock($1)", {std::to_string(key)}));
        return r.text(0, 0) == "t";
    }

    [[noreturn]] void fail(PGresult* r) {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        std::string what = std::string("PostgreSQL: ") + (conn_ ? PQerrorMessage(conn_) : "not connected");
        while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
        // Lost connections (08...), a server shutting down (57P..), and
        // transactions the server gave up (40...) may succeed when sent again.
        const bool transient = !conn_ || PQstatus(conn_) != CONNECTION_OK || !state ||
                               std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0 ||
                               std::strncmp(state, "40", 2) == 0;
        PQclear(r);
        throw store_error(what, transient);
    }

    PGresult* check(PGresult* r) {
        const auto s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && s != PGRES_COPY_IN) fail(r);
        return r;
    }

    void exec(const char* sql) {
        if (!conn_) throw store_error("PostgreSQL: not connected", true);
        PQclear(check(PQexec(conn_, sql)));
    }

    PGresult* exec_params(const char* sql, const std::vector<std::string>& params, bool discard = false) {
        if (!conn_) throw store_error("PostgreSQL: not connected", true);
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = check(PQexecParams(conn_, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
        if (discard) {
            PQclear(r);
            return nullptr;
        }
        return r;
    }

    void copy_rows(int64_t batch, const std::vector<row_entry>& rows) {
        PQclear(check(PQexec(conn_, "COPY batch_rows (batch, row_number, line, row_sha256) FROM STDIN")));
        std::string chunk;
        const std::string b = std::to_string(batch);
        for (size_t i = 0; i <= rows.size(); ++i) {
            if (i < rows.size())
                chunk += b + '\t' + std::to_string(rows[i].number) + '\t' + std::to_string(rows[i].line) + '\t' +
                         rows[i].sha256 + '\n';
            if ((chunk.size() > 65536 || i == rows.size()) && !chunk.empty()) {
                if (PQputCopyData(conn_, chunk.data(), int(chunk.size())) != 1) fail(nullptr);
                chunk.clear();
            }
        }
        if (PQputCopyEnd(conn_, nullptr) != 1) fail(nullptr);
        PQclear(check(PQgetResult(conn_)));
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    }

    std::string conninfo_;
    PGconn* conn_ = nullptr;
    std::mutex lock_;
    std::set<int64_t> held_;
};

}  // namespace

std::unique_ptr<store> open_postgres(const std::string& conninfo) { return std::make_unique<postgres_store>(conninfo); }

}  // namespace cardrw::batch
