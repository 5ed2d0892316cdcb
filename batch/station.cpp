#include "batch/station.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "batch/card.h"
#include "batch/digest.h"
#include "batch/job.h"
#include "batch/store.h"
#include "batch/wait.h"
#include "batch/workdir.h"
#include "cardrw.h"

namespace cardrw::batch {

namespace {

// The readers' lines and the operator's notices.
class display {
public:
    display(std::FILE* out, bool terminal, size_t readers) : out_(out), terminal_(terminal), lines_(readers) {}

    void line(size_t reader, const std::string& text) {
        std::lock_guard g(lock_);
        if (lines_[reader] == text) return;
        lines_[reader] = text;
        if (terminal_) {
            redraw();
        } else {
            std::fprintf(out_, "%s\n", text.c_str());
            std::fflush(out_);
        }
    }

    void notice(const std::string& text) {
        std::lock_guard g(lock_);
        if (terminal_ && drawn_) std::fprintf(out_, "\x1b[%zuA\r\x1b[J", lines_.size());
        drawn_ = false;
        std::fprintf(out_, "%s\n", text.c_str());
        if (terminal_) redraw();
        std::fflush(out_);
    }

private:
    void redraw() {
        if (drawn_) std::fprintf(out_, "\x1b[%zuA", lines_.size());
        for (const auto& l : lines_) std::fprintf(out_, "\r\x1b[K%s\n", l.c_str());
        drawn_ = true;
        std::fflush(out_);
    }

    std::mutex lock_;
    std::FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    std::vector<std::string> lines_;
};

// SIGINT and SIGTERM ask the station to stop: a handler may only write to
// a pipe, which a watcher thread turns into the stop.
int signal_pipe[2] = {-1, -1};
extern "C" void on_stop_signal(int) {
    const char c = 1;
    if (::write(signal_pipe[1], &c, 1) < 0) {
    }
}

// The batch's trace: what each frame was, never its bytes.
void CARDRW_CALL masked_trace(void* context, const cardrw_trace_event* e) {
    auto* out = static_cast<std::FILE*>(context);
    if (e->direction == CARDRW_TRACE_ERROR) {
        std::fprintf(out, "cardrw trace: %s\n", e->text);
    } else {
        std::fprintf(out, "cardrw trace: %u ms %s %s %s %d bytes (not shown in a batch)", unsigned(e->time_ms), e->port,
                     e->operation, e->direction == CARDRW_TRACE_OUT ? "sent" : "received", int(e->size));
        if (e->direction == CARDRW_TRACE_IN && e->result != 0)
            std::fprintf(out, " -> %d %s", int(e->result), cardrw_strerror(e->result));
        std::fprintf(out, "\n");
    }
    std::fflush(out);
}

// Puts the batch's trace in place of the tool's or the one CARDRW_TRACE
// asks for. Returns the file to close at the end, or nullptr.
std::FILE* mask_trace(bool asked) {
    const char* env = std::getenv("CARDRW_TRACE");
    std::FILE* out = nullptr;
    if (env && *env && std::strcmp(env, "stderr") != 0) out = std::fopen(env, "a");
    if (asked || (env && *env)) cardrw_set_trace(masked_trace, out ? out : stderr);
    return out;
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !*buf) return "station";
    return buf;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct shared {
    const station_options& opt;
    job& j;
    store& db;
    batch_record batch;
    std::string station;
    display& screen;
    stopper& stop;                      // Ctrl-C: finish the cards in progress, then end
    std::atomic<bool> complete{false};  // every row is settled
    std::atomic<bool> failed{false};
    // The readers' open handles (0 when closed), for cancelling their waits.
    std::atomic<int32_t> handles[20] = {};

    void stop_all() {
        stop.stop();
        for (auto& h : handles)
            if (const int32_t v = h.load(); v > 0) cardrw_cancel(v);
    }
};

// Calls f until it gets through to the database, reconnecting after a
// transient failure. Gives up (rethrows) after a failure that is not
// transient, or after limit_s seconds of them.
// A stoppable call gives up when the station is asked to stop.
template <class F>
auto with_store(shared& s, const std::string& what, F f, int limit_s = 300, bool stoppable = false) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        try {
            auto r = f();
            if (told) s.screen.notice("database reachable again (" + what + ")");
            return r;
        } catch (const store_error& e) {
            if (!e.transient || std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_s) ||
                (stoppable && s.stop.stopped()))
                throw;
            if (!told) s.screen.notice("database unreachable while " + what + ": " + e.what() + "; retrying");
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            try {
                s.db.reconnect();
            } catch (const store_error&) {
            }
        }
    }
}

// The record of a card whose row a station claimed, as its claim left it.
card_record claimed_card(int64_t batch, const row_entry& row) {
    card_record c;
    c.batch = batch;
    c.row = row.number;
    c.token = row.token;
    c.station = row.station;
    c.reader = row.reader;
    c.started_ms = row.claimed_ms;
    return c;
}

std::string rate_text(int64_t done, int64_t first_ms, int64_t now) {
    if (done == 0 || now <= first_ms) return "-";
    return std::to_string(int64_t(double(done) * 3'600'000.0 / double(now - first_ms))) + "/h";
}

class reader_thread {
public:
    reader_thread(shared& s, size_t index, int16_t port) : s_(s), index_(index), port_(port) {}

    void run() {
        private_directory dir;
        std::string error;
        if (!dir.enter(error)) {
            s_.screen.notice(name() + ": " + error);
            s_.failed = true;
            return;
        }
        show("opening");
        while (!s_.stop.stopped() && !s_.complete) {
            if (!open()) break;
            int r = 0;
            try {
                r = s_.opt.resume && !resumed_ ? resume() : 0;
                if (r == 0) r = take_out_old_card();
                if (r == 0) r = cards();
            } catch (const store_error& e) {
                // The database is gone for good: this station stops; the
                // cards in progress elsewhere finish.
                s_.screen.notice(name() + ": the record failed: " + e.what() + "; stopping");
                s_.failed = true;
                s_.stop_all();
            }
            s_.handles[index_] = 0;
            ic_exit(handle_);
            handle_ = 0;
            if (r >= 0) break;
            // The line failed: the reader was unplugged or went silent.
            s_.screen.notice(name() + ": the reader stopped answering (" + std::to_string(r) + " " +
                             cardrw_strerror(r) + "); waiting for it");
            if (s_.stop.wait_for(1000)) break;
        }
        show(status("stopped"));
    }

private:
    std::string name() const { return s_.opt.readers[index_]; }

    void show(const std::string& what) { s_.screen.line(index_, name() + ": " + what); }

    std::string status(const std::string& what) const {
        return what + " | " + std::to_string(done_) + " done, " + std::to_string(failed_) + " failed, " +
               std::to_string(spoiled_) + " spoiled, " + rate_text(done_, first_ms_, now_ms()) +
               (last_.empty() ? "" : " | last: " + last_);
    }

    // Opens the reader, again and again while it is missing. A new reason
    // is told again (the device came back, but the reader does not answer).
    bool open() {
        std::string told;
        for (;;) {
            const int32_t h = ic_init(port_, s_.opt.baud);
            if (h > 0) {
                handle_ = h;
                s_.handles[index_] = h;
                return true;
            }
            char system[160] = "";
            std::string why = std::to_string(h) + " " + cardrw_strerror(h);
            if (cardrw_open_failure(system, int32_t(sizeof system)) != CARDRW_OPEN_NONE && *system)
                why += "; the system says: " + std::string(system);
            if (why != told) show("cannot open the reader (" + why + "); retrying");
            told = why;
            if (s_.stop.wait_for(1000) || s_.complete) return false;
        }
    }

    // The row this reader had in progress when the station stopped: the card
    // left in the reader is read back. Holding all that its row writes, it is
    // recorded as done; otherwise (or with no card) the row is spoiled.
    // Returns 0, or a negative code when the reader's line failed.
    int resume() {
        std::vector<row_entry> rows = with_store(s_, "reading the rows", [&] { return s_.db.rows(s_.batch.id); });
        for (const auto& row : rows) {
            if (row.state != row_state::claimed || row.station != s_.station || row.reader != name()) continue;
            int16_t state = 0;
            const int16_t q = get_status(handle_, &state);
            if (q != 0) return q;
            card_record c = claimed_card(s_.batch.id, row);
            std::string text, error;
            card_plan plan;
            const bool card = state & CARDRW_CARD_PRESENT;
            if (card && substitute(s_.j.script, s_.j.table, s_.j.table.rows[size_t(row.number - 1)], text, error) &&
                plan_card(text, plan, error)) {
                take_result(c, plan, check_card(handle_, plan, s_.batch.salt));
                if (c.outcome != card_outcome::done)
                    c.reason = "interrupted, and the card left in the reader does not hold its row: " + c.reason;
            } else {
                c.result = 254;
                c.outcome = card_outcome::spoiled;
                c.reason =
                    card ? "interrupted: " + error : "interrupted, and its card was taken out before it was recorded";
            }
            c.finished_ms = now_ms();
            with_store(s_, "settling an interrupted card", [&] {
                s_.db.finish(c);
                return 0;
            });
            if (c.outcome == card_outcome::done) {
                ++done_;
                last_ = "row " + std::to_string(row.number) + " done (checked on resume)";
                s_.screen.notice(name() + ": the card left in the reader holds row " + std::to_string(row.number) +
                                 ": recorded as done");
            } else {
                ++spoiled_;
                last_ = "row " + std::to_string(row.number) + " SPOILED";
                s_.screen.notice(
                    name() + ": row " + std::to_string(row.number) +
                    " was in progress when the station stopped; its card is SPOILED, put it aside: " + c.reason);
            }
            if (card) {
                show(status("remove the card"));
                const int w = wait_card_state(handle_, false, s_.stop, [] { return false; });
                if (w < 0) return w;
            }
        }
        resumed_ = true;
        return 0;
    }

    // A card already in the reader when it is opened is not taken: it may be
    // one finished before a stop (writing it again would give it a second
    // row). The operator takes it out; only cards put in while the station
    // waits are written. 0, or a negative code when the line failed.
    int take_out_old_card() {
        int16_t state = 0;
        const int16_t q = get_status(handle_, &state);
        if (q != 0) return q;
        if (!(state & CARDRW_CARD_PRESENT)) return 0;
        show(status("a card was in the reader when it was opened: take it out (this station does not write it)"));
        const int w = wait_card_state(handle_, false, s_.stop, [] { return false; });
        return w < 0 ? w : 0;
    }

    // The cards of one opening: 0 when the station stops, a negative code
    // when the reader's line failed.
    int cards() {
        for (;;) {
            show(status("waiting for a card"));
            int r = wait_card_state(handle_, true, s_.stop, [this] { return batch_settled(); });
            if (r != 0) return r < 0 ? r : 0;
            const int64_t started = now_ms();
            const std::string token = random_hex(16);
            std::optional<row_entry> row;
            try {
                row = with_store(
                    s_, "claiming a row", [&] { return s_.db.claim(s_.batch.id, s_.station, name(), token, started); },
                    300, true);
            } catch (const store_error&) {
                if (s_.stop.stopped()) return 0;  // no card was touched
                throw;
            }
            if (!row) {
                const batch_counts n = with_store(s_, "counting rows", [&] { return s_.db.counts(s_.batch.id); });
                if (n.free == 0 && n.claimed == 0) {
                    s_.complete = true;
                    for (auto& h : s_.handles)
                        if (const int32_t v = h.load(); v > 0 && v != handle_) cardrw_cancel(v);
                    return 0;
                }
                if (n.free > 0) continue;  // a row came back meanwhile
                show(status("no free row now (" + std::to_string(n.claimed) + " in progress); remove the card"));
            } else {
                one_card(*row, token, started);
            }
            if (s_.stop.stopped()) return 0;
            // Once every row is settled the station ends with the card in
            // the reader: it is recorded already, or was never written.
            r = wait_card_state(handle_, false, s_.stop, [this] { return batch_settled(); });
            if (r != 0) return r < 0 ? r : 0;
        }
    }

    void one_card(const row_entry& row, const std::string& token, int64_t started) {
        const std::string row_text = "row " + std::to_string(row.number);
        show(status("writing " + row_text));
        card_record c = personalise(handle_, s_.j, s_.batch, row, s_.station, name(), token, started);
        try {
            with_store(s_, "recording a card", [&] {
                s_.db.finish(c);
                return 0;
            });
        } catch (const store_error& e) {
            s_.screen.notice(name() + ": " + row_text + " could not be recorded (" + e.what() +
                             "); it stays claimed: --resume settles it");
            s_.failed = true;
            s_.stop_all();
            return;
        }
        switch (c.outcome) {
        case card_outcome::done:
            ++done_;
            last_ = row_text + " done";
            break;
        case card_outcome::failed:
            ++failed_;
            last_ = row_text + " failed, back to the pool";
            s_.screen.notice(name() + ": card failed, " + row_text + " goes back to the pool: " + c.reason);
            break;
        case card_outcome::spoiled:
            ++spoiled_;
            last_ = row_text + " SPOILED";
            s_.screen.notice(name() + ": card SPOILED, put it aside; " + row_text + " is not used again: " + c.reason);
            break;
        }
        show(status("remove the card"));
    }

    // While a reader waits for a card, the batch may be finished by other
    // readers or stations: the record is asked every few seconds.
    bool batch_settled() {
        if (s_.complete) return true;
        const int64_t now = now_ms();
        if (now - last_check_ms_ < 2000) return false;
        last_check_ms_ = now;
        try {
            const batch_counts n = s_.db.counts(s_.batch.id);
            if (n.free == 0 && n.claimed == 0) s_.complete = true;
        } catch (const store_error&) {
            // Asked again later; a card that comes meanwhile waits for the database.
        }
        return s_.complete;
    }

    shared& s_;
    int64_t last_check_ms_ = 0;
    bool resumed_ = false;
    size_t index_;
    int16_t port_;
    int32_t handle_ = 0;
    int64_t done_ = 0, failed_ = 0, spoiled_ = 0;
    const int64_t first_ms_ = now_ms();  // the rate counts the time between cards too
    std::string last_;
};

// Rows claimed by this station that no card of it finished: the station
// stopped while they were in progress. Their cards may be partly written;
// those of readers that this run does not have are spoiled here.
bool settle_interrupted(shared& s) {
    const auto rows = with_store(s, "reading the rows", [&] { return s.db.rows(s.batch.id); });
    for (const auto& r : rows) {
        if (r.state != row_state::claimed || r.station != s.station) continue;
        // A reader of this run looks at the card it left (reader_thread).
        if (std::find(s.opt.readers.begin(), s.opt.readers.end(), r.reader) != s.opt.readers.end()) continue;
        card_record c = claimed_card(s.batch.id, r);
        c.finished_ms = now_ms();
        c.result = 254;
        c.outcome = card_outcome::spoiled;
        c.reason = "interrupted: the station stopped while the card was in progress";
        with_store(s, "settling an interrupted card", [&] {
            s.db.finish(c);
            return 0;
        });
        s.screen.notice("row " + std::to_string(r.number) + " was in progress on " + r.reader +
                        " when the station stopped: its card is SPOILED, put it aside; the row is not used again");
    }
    return true;
}

// The script must parse for a row before a card is touched (in a thread of
// its own: it needs a private directory for the runner's scratch files).
bool dry_run(const job& j, std::string& error) {
    bool ok = false;
    std::thread t([&] {
        private_directory dir;
        if (!dir.enter(error)) return;
        std::string text;
        card_plan plan;
        if (!substitute(j.script, j.table, j.table.rows[0], text, error)) return;
        if (!plan_card(text, plan, error)) {
            error = j.script_path + ": " + error;
            return;
        }
        ok = true;
    });
    t.join();
    return ok;
}

}  // namespace

int run_station(const station_options& opt) {
    if (opt.readers.empty() || opt.readers.size() > 20) {
        std::fprintf(stderr, "cardrw: batch takes 1 to 20 readers (--reader DEV)\n");
        return 2;
    }
    job j;
    std::string error;
    if (!load_job(opt.script, opt.data, j, error)) {
        std::fprintf(stderr, "cardrw: batch refused: %s\n", error.c_str());
        return 1;
    }
    std::FILE* trace_file = mask_trace(opt.trace);
    struct trace_closer {
        std::FILE* f;
        ~trace_closer() {
            if (!f) return;
            cardrw_set_trace(nullptr, nullptr);
            std::fclose(f);
        }
    } closer{trace_file};
    remove_stale_directories();
    if (!dry_run(j, error)) {
        std::fprintf(stderr, "cardrw: batch refused: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<store> db;
    const std::string name = opt.name.empty() ? base_name(j.data_path) : opt.name;
    const std::string station = opt.station.empty() ? host_name() : opt.station;
    display screen(opt.out, opt.terminal, opt.readers.size());
    stopper stop;
    try {
        db = open_store(opt.db);
        db->prepare();
    } catch (const store_error& e) {
        std::fprintf(stderr, "cardrw: batch: cannot open the record %s: %s\n", opt.db.c_str(), e.what());
        return 1;
    }
    shared s{opt, j, *db, {}, station, screen, stop};
    try {
        // A station that was just killed holds its name until the server
        // notices its connection closed: a few seconds' grace.
        bool locked = false;
        for (int i = 0; i < 25 && !(locked = db->lock_station(name, station)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!locked) {
            std::fprintf(stderr, "cardrw: batch: station '%s' of batch '%s' is running in another process\n",
                         station.c_str(), name.c_str());
            return 1;
        }
        std::optional<batch_record> b = db->find_batch(name);
        if (!b) {
            if (opt.resume) {
                std::fprintf(stderr, "cardrw: batch: no batch '%s' in %s to resume\n", name.c_str(), opt.db.c_str());
                return 1;
            }
            batch_record nb;
            nb.name = name;
            nb.script_path = j.script_path;
            nb.script_sha256 = j.script_sha256;
            nb.data_path = j.data_path;
            nb.data_sha256 = j.data_sha256;
            for (size_t i = 0; i < j.table.fields.size(); ++i) nb.fields += (i ? "," : "") + j.table.fields[i];
            nb.row_count = int64_t(j.table.rows.size());
            nb.salt = random_hex(16);
            nb.created_ms = now_ms();
            if (db->create_batch(nb, row_entries(j, nb.salt)))
                b = nb;
            else
                b = db->find_batch(name);  // another station made it first
            if (!b) throw store_error("the batch vanished while it was made", false);
        }
        const auto recorded = db->rows(b->id);
        if (!same_job(j, *b, recorded, error)) {
            std::fprintf(stderr, "cardrw: batch refused: %s%s\n", error.c_str(),
                         opt.resume ? "" : " (another batch needs a name of its own: --name)");
            return 1;
        }
        bool mine = false, interrupted = false;
        for (const auto& r : recorded)
            if (r.station == station && r.state == row_state::claimed) interrupted = true;
        for (const auto& c : db->cards(b->id))
            if (c.station == station) mine = true;
        if ((mine || interrupted) && !opt.resume) {
            std::fprintf(stderr,
                         "cardrw: batch: station '%s' has worked on batch '%s' before%s: --resume continues it\n",
                         station.c_str(), name.c_str(), interrupted ? " and stopped with cards in progress" : "");
            return 1;
        }
        s.batch = *b;
        if (opt.resume) settle_interrupted(s);
    } catch (const store_error& e) {
        std::fprintf(stderr, "cardrw: batch: %s\n", e.what());
        return 1;
    }

    for (size_t i = 0; i < opt.readers.size(); ++i)
        if (cardrw_set_port_path(int16_t(i), opt.readers[i].c_str()) != 0) {
            std::fprintf(stderr, "cardrw: batch: cannot use the reader %s\n", opt.readers[i].c_str());
            return 2;
        }

    // Ctrl-C: finish the cards in progress, record them, stop.
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "cardrw: batch: no pipe for the signals\n");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {
    }, old_term{};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    std::thread watcher([&] {
        char c;
        while (::read(signal_pipe[0], &c, 1) == 1) {
            if (c == 0) break;  // the station is done
            if (!stop.stopped()) screen.notice("stopping: the cards in progress are finished first");
            s.stop_all();
        }
    });

    screen.notice("batch '" + name + "' on station '" + station + "': " + std::to_string(j.table.rows.size()) +
                  " rows, " + std::to_string(opt.readers.size()) + " reader(s), record " + store_kind(opt.db));
    std::vector<std::unique_ptr<reader_thread>> readers;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < opt.readers.size(); ++i) {
        readers.push_back(std::make_unique<reader_thread>(s, i, int16_t(i)));
        threads.emplace_back([r = readers.back().get()] { r->run(); });
    }
    for (auto& t : threads) t.join();

    const char end = 0;
    if (::write(signal_pipe[1], &end, 1) < 0) {
    }
    watcher.join();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);

    try {
        const batch_counts n = with_store(
            s, "counting rows", [&] { return db->counts(s.batch.id); }, 30);
        screen.notice("batch '" + name + "': " + std::to_string(n.done) + " done, " + std::to_string(n.spoiled) +
                      " spoiled, " + std::to_string(n.free) + " free, " + std::to_string(n.claimed) +
                      " in progress, of " + std::to_string(n.rows) + " rows" +
                      (s.complete ? " (every row is settled)" : ""));
    } catch (const store_error& e) {
        std::fprintf(stderr, "cardrw: batch: %s\n", e.what());
        return 1;
    }
    return s.failed ? 1 : 0;
}

}  // namespace cardrw::batch
