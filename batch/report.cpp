#include "batch/report.h"

namespace cardrw::batch {

namespace {

double rate(int64_t done, int64_t first_ms, int64_t last_ms) {
    if (done == 0 || last_ms <= first_ms) return 0;
    return double(done) * 3'600'000.0 / double(last_ms - first_ms);
}

// A CSV value, quoted where it must be.
std::string csv_value(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

void print_one(store& db, const batch_progress& p, std::FILE* out) {
    const batch_counts& n = p.counts;
    std::fprintf(out, "batch %s: %s with %s\n", p.batch.name.c_str(), p.batch.script_path.c_str(),
                 p.batch.data_path.c_str());
    std::fprintf(out, "  script sha256 %s\n  data   sha256 %s\n", p.batch.script_sha256.c_str(),
                 p.batch.data_sha256.c_str());
    std::fprintf(out, "  rows: %lld; done %lld, spoiled %lld, in progress %lld, free %lld\n", (long long)n.rows,
                 (long long)n.done, (long long)n.spoiled, (long long)n.claimed, (long long)n.free);
    std::fprintf(out, "  cards: %lld recorded, %lld failed or spoiled; %.0f cards per hour", (long long)n.cards,
                 (long long)n.failed_cards, p.cards_per_hour);
    if (n.cards) std::fprintf(out, " (%s to %s)", iso_time(n.first_ms).c_str(), iso_time(n.last_ms).c_str());
    std::fprintf(out, "\n");
    for (const auto& r : p.readers)
        std::fprintf(out, "  %s %s: %lld done, %lld failed, %lld spoiled, %.0f per hour, last %s (%d)\n",
                     r.station.c_str(), r.reader.c_str(), (long long)r.done, (long long)r.failed, (long long)r.spoiled,
                     rate(r.done, r.first_ms, r.last_ms), r.last_outcome.c_str(), int(r.last_result));
    bool header = false;
    for (const auto& c : db.cards(p.batch.id)) {
        if (c.outcome == card_outcome::done) continue;
        if (!header) std::fprintf(out, "  failed cards:\n");
        header = true;
        const std::string card = c.ident.empty() ? std::string() : " card " + c.ident;
        std::fprintf(out, "    %s %s %s row %lld%s: %s, code %d: %s\n", iso_time(c.finished_ms).c_str(),
                     c.station.c_str(), c.reader.c_str(), (long long)c.row, card.c_str(), card_outcome_name(c.outcome),
                     int(c.result), c.reason.c_str());
    }
}

}  // namespace

std::optional<batch_progress> query_progress(store& db, const std::string& name, std::string& error) {
    std::string wanted = name;
    if (wanted.empty()) {
        const auto names = db.batch_names();
        if (names.size() != 1) {
            error = names.empty() ? "the record holds no batch" : "the record holds several batches: name one";
            return std::nullopt;
        }
        wanted = names[0];
    }
    const auto b = db.find_batch(wanted);
    if (!b) {
        error = "no batch '" + wanted + "' in the record";
        return std::nullopt;
    }
    batch_progress p;
    p.batch = *b;
    p.counts = db.counts(b->id);
    p.readers = db.progress(b->id);
    p.cards_per_hour = rate(p.counts.done, p.counts.first_ms, p.counts.last_ms);
    return p;
}

int print_report(const std::string& url, const std::string& name, bool csv, std::FILE* out) {
    try {
        auto db = open_store(url);
        db->prepare();
        std::vector<std::string> names = name.empty() ? db->batch_names() : std::vector<std::string>{name};
        if (names.empty()) {
            std::fprintf(stderr, "cardrw: batch --report: %s holds no batch\n", url.c_str());
            return 1;
        }
        if (csv)
            std::fprintf(out,
                         "batch,row,station,reader,started,finished,chip,ident,result,outcome,reason,written_sha256\n");
        for (const auto& n : names) {
            std::string error;
            const auto p = query_progress(*db, n, error);
            if (!p) {
                std::fprintf(stderr, "cardrw: batch --report: %s\n", error.c_str());
                return 1;
            }
            if (!csv) {
                print_one(*db, *p, out);
                continue;
            }
            for (const auto& c : db->cards(p->batch.id))
                std::fprintf(out, "%s,%lld,%s,%s,%s,%s,%s,%s,%d,%s,%s,%s\n", csv_value(n).c_str(), (long long)c.row,
                             csv_value(c.station).c_str(), csv_value(c.reader).c_str(), iso_time(c.started_ms).c_str(),
                             iso_time(c.finished_ms).c_str(), csv_value(c.chip).c_str(), c.ident.c_str(), int(c.result),
                             card_outcome_name(c.outcome), csv_value(c.reason).c_str(), c.written_sha256.c_str());
        }
    } catch (const store_error& e) {
        std::fprintf(stderr, "cardrw: batch --report: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace cardrw::batch
