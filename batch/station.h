// A station: the readers of one process working through one batch, a
// thread each. Per card: wait for it, claim the next free row in the
// record, run the script with the row's values, read back, record the card
// and settle its row in one transaction, wait for the card to go.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cardrw::batch {

struct station_options {
    std::string script, data;
    std::vector<std::string> readers;  // device paths
    std::string db = "batch.db";       // a URL or a path
    std::string station;               // empty: the host's name
    std::string name;                  // the batch's name; empty: the data file's name
    int32_t baud = 9600;
    bool resume = false;
    std::FILE* out = stdout;  // progress and notices
    bool terminal = false;    // out is a terminal: one line per reader, redrawn
    bool trace = false;       // the frame trace on standard error (no byte shown)
};

// Runs the batch until every row is settled, or until SIGINT or SIGTERM
// (cards in progress are finished and recorded first). Returns the exit
// status: 0 when it ended or stopped cleanly, 1 after a failure (its message
// on stderr). With options.trace, or CARDRW_TRACE set, the frame trace
// shows each frame's operation and size but none of its bytes: a batch's
// frames carry the data file's values.
int run_station(const station_options& options);

}  // namespace cardrw::batch
