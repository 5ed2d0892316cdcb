// The console of a cardrw built without batches (no SQLite, libpq or
// OpenSSL): a named record is refused with a reason.
#include "ui/batch_view.h"
#include "ui/json.h"

namespace cardrw::ui {

struct batch_view::impl {};

batch_view::batch_view(std::string, std::string) {}
batch_view::~batch_view() = default;

std::string batch_view::query() {
    return json_object()
        .flag("ok", false)
        .str("error", "this cardrw was built without batches (SQLite, libpq and OpenSSL)")
        .text();
}

}  // namespace cardrw::ui
