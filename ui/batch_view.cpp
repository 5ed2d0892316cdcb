/*
 * Answers the console's page with one batch's progress as a JSON object. The constructor only
 * keeps the record's URL and the batch's name; the first query opens the store, and later ones
 * reuse it. A batch that cannot be read and a store_error both come back as ok false with a
 * reason.
 */
#include "ui/batch_view.h"

#include "batch/report.h"
#include "batch/store.h"
#include "ui/json.h"

namespace cardrw::ui {

struct batch_view::impl {
    std::string url, name;
    std::unique_ptr<batch::store> db;
};

batch_view::batch_view(std::string url, std::string name) : impl_(std::make_unique<impl>()) {
    impl_->url = std::move(url);
    impl_->name = std::move(name);
}

// Defined here because unique_ptr needs the complete impl to delete it, and the header only
// declares that type.
batch_view::~batch_view() = default;

std::string batch_view::query() {
    auto failed = [](const std::string& why) { return json_object().flag("ok", false).str("error", why).text(); };
    try {
        // The record is opened once and again after a failure (a server
        // restarted, a file replaced).
        if (!impl_->db) impl_->db = batch::open_store(impl_->url);
        std::string error;
        // An empty result leaves its reason in error and the store open; only a store_error drops
        // it.
        const auto p = batch::query_progress(*impl_->db, impl_->name, error);
        if (!p) return failed(error);
        const batch::batch_counts& n = p->counts;
        std::string readers;
        // Each object but the first gets a comma in front; without readers the array is written as
        // [].
        for (const batch::reader_progress& r : p->readers)
            readers += (readers.empty() ? "" : ",") + json_object()
                                                          .str("station", r.station)
                                                          .str("reader", r.reader)
                                                          .num("done", r.done)
                                                          .num("failed", r.failed)
                                                          .num("spoiled", r.spoiled)
                                                          .str("last", r.last_outcome)
                                                          .num("lastResult", r.last_result)
                                                          .text();
        // perHour is rounded by adding a half before the cast cuts off the fraction: 41.6 gives
        // 42.
        return json_object()
            .flag("ok", true)
            .str("kind", batch::store_kind(impl_->url))
            .str("name", p->batch.name)
            .str("script", p->batch.script_path)
            .str("data", p->batch.data_path)
            .num("rows", n.rows)
            .num("free", n.free)
            .num("claimed", n.claimed)
            .num("done", n.done)
            .num("spoiled", n.spoiled)
            .num("cards", n.cards)
            .num("failedCards", n.failed_cards)
            .num("perHour", (long long)(p->cards_per_hour + 0.5))
            .raw("readers", "[" + readers + "]")
            .text();
    } catch (const batch::store_error& e) {
        // The next query sees the null pointer and opens the record again.
        impl_->db.reset();
        return failed(std::string("the batch record cannot be read: ") + e.what());
    }
}

}  // namespace cardrw::ui
