#include "batch/store.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cardrw::batch {

const char* row_state_name(row_state s) {
    switch (s) {
    case row_state::free:
        return "free";
    case row_state::claimed:
        return "claimed";
    case row_state::done:
        return "done";
    case row_state::spoiled:
        return "spoiled";
    }
    return "free";
}

const char* card_outcome_name(card_outcome o) {
    switch (o) {
    case card_outcome::done:
        return "done";
    case card_outcome::failed:
        return "failed";
    case card_outcome::spoiled:
        return "spoiled";
    }
    return "failed";
}

std::string store_kind(const std::string& url) {
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return "PostgreSQL";
    if (url.empty()) return {};
    return "SQLite";
}

std::unique_ptr<store> open_store(const std::string& url) {
    if (store_kind(url) == "PostgreSQL") return open_postgres(url);
    if (url.rfind("sqlite:", 0) == 0) return open_sqlite(url.substr(7));
    if (url.empty()) throw store_error("no database named", false);
    return open_sqlite(url);
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(int64_t ms) {
    const std::time_t t = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

}  // namespace cardrw::batch
