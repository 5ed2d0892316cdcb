// What a batch's record says: its progress (for a console to show), a
// report for the operator, and the card records as CSV. Only reads.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch/store.h"

namespace cardrw::batch {

struct batch_progress {
    batch_record batch;
    batch_counts counts;
    std::vector<reader_progress> readers;
    double cards_per_hour = 0;  // done cards over the time from the first card's start to the last one's end
};

// The progress of batch name (empty: the only batch of the record). None
// with error set when there is no such batch. Throws store_error.
std::optional<batch_progress> query_progress(store& db, const std::string& name, std::string& error);

// Prints the counts, the rate, the readers and the failed cards of each
// batch (or of name), or with csv every card record as CSV. Returns the exit
// status.
int print_report(const std::string& url, const std::string& name, bool csv, std::FILE* out);

}  // namespace cardrw::batch
