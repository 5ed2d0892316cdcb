// The record of batches: which rows exist, which card took which row and how
// it went. One interface, two backends chosen by the URL: SQLite (a file;
// the default) and PostgreSQL (several stations on one batch). Every call
// is one transaction; claims and results are idempotent by the claim's
// token, so that a call whose answer was lost (the server restarted) can be
// sent again. The schema is in docs/batch.md.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardrw::batch {

// A failure of the database. transient: the connection was lost or the
// database was busy; the same call may succeed later.
struct store_error : std::runtime_error {
    store_error(const std::string& what, bool transient_) : std::runtime_error(what), transient(transient_) {}
    bool transient;
};

struct batch_record {
    int64_t id = 0;
    std::string name;
    std::string script_path, script_sha256;
    std::string data_path, data_sha256;
    std::string fields;  // the header's names, comma-separated
    int64_t row_count = 0;
    std::string salt;  // hex; the row and written-bytes hashes are salted with it
    int64_t created_ms = 0;
};

enum class row_state { free, claimed, done, spoiled };
const char* row_state_name(row_state s);

struct row_entry {
    int64_t number = 0;  // 1.. in the data file's order
    int64_t line = 0;    // the data file's line
    std::string sha256;  // of the row's values, salted
    row_state state = row_state::free;
    std::string station, reader, token;
    int64_t claimed_ms = 0;
};

enum class card_outcome { done, failed, spoiled };
const char* card_outcome_name(card_outcome o);

struct card_record {
    int64_t batch = 0;
    int64_t row = 0;
    std::string token;  // the claim's
    std::string station, reader;
    int64_t started_ms = 0, finished_ms = 0;
    std::string chip, ident;  // ident empty where the chip has none
    int32_t result = 0;       // 0 or the library's code
    card_outcome outcome = card_outcome::done;
    std::string reason;
    std::string written_sha256;  // empty when nothing was written
};

// One reader's cards, for the progress of a batch.
struct reader_progress {
    std::string station, reader;
    int64_t done = 0, failed = 0, spoiled = 0;
    int64_t first_ms = 0, last_ms = 0;
    int32_t last_result = 0;
    std::string last_outcome;
};

struct batch_counts {
    int64_t rows = 0, free = 0, claimed = 0, done = 0, spoiled = 0;
    int64_t cards = 0, failed_cards = 0;
    int64_t first_ms = 0, last_ms = 0;  // the first card's start, the last one's end
};

class store {
public:
    virtual ~store() = default;

    // Creates the tables when they are missing.
    virtual void prepare() = 0;
    virtual std::optional<batch_record> find_batch(const std::string& name) = 0;
    // Creates the batch with its rows; false (nothing changed) when a batch
    // of that name exists already.
    virtual bool create_batch(batch_record& batch, const std::vector<row_entry>& rows) = 0;
    virtual std::vector<row_entry> rows(int64_t batch) = 0;
    virtual std::vector<std::string> batch_names() = 0;

    // Holds the station's name for this process: false when another
    // process holds it. Released when the process or its connection ends.
    virtual bool lock_station(const std::string& batch_name, const std::string& station) = 0;

    // The next free row, claimed for reader under token; the same row again
    // for a token that claimed one before. None when no row is free.
    virtual std::optional<row_entry> claim(int64_t batch, const std::string& station, const std::string& reader,
                                           const std::string& token, int64_t now_ms) = 0;
    // Records the card and settles its row in one transaction: done, back
    // to the pool (failed), or spoiled. A second call with the same token
    // changes nothing.
    virtual void finish(const card_record& card) = 0;

    virtual std::vector<card_record> cards(int64_t batch) = 0;
    virtual batch_counts counts(int64_t batch) = 0;
    virtual std::vector<reader_progress> progress(int64_t batch) = 0;

    // Opens the connection again after a transient failure.
    virtual void reconnect() = 0;
    // Whether the database checks out (SQLite: PRAGMA integrity_check).
    virtual std::string integrity() = 0;
};

// "sqlite:PATH", "postgresql://..." or "postgres://...", or a plain path
// (SQLite). Throws store_error when it cannot be opened.
std::unique_ptr<store> open_store(const std::string& url);
// The URL's kind, for messages: "SQLite" or "PostgreSQL"; empty for none.
std::string store_kind(const std::string& url);

std::unique_ptr<store> open_sqlite(const std::string& path);
std::unique_ptr<store> open_postgres(const std::string& conninfo);

// The time now, in milliseconds since 1970 (UTC).
int64_t now_ms();
// "2027-01-02T01:40:00.123Z"
std::string iso_time(int64_t ms);

}  // namespace cardrw::batch
