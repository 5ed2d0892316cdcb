// The progress of a personalisation batch (cardrw batch --db) for the
// console's page: what its record says, read only.
#pragma once

#include <memory>
#include <string>

namespace cardrw::ui {

class batch_view {
public:
    // url as cardrw batch --db takes it; name empty: the record's only batch.
    batch_view(std::string url, std::string name);
    ~batch_view();
    batch_view(const batch_view&) = delete;
    batch_view& operator=(const batch_view&) = delete;

    // The batch's counts, rate and readers as JSON ({"ok":false,"error":...}
    // when the record cannot be read).
    std::string query();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace cardrw::ui
