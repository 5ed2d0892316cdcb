// The browser console: `cardrw ui` serves a page of its own (built into the
// binary) that shows the readers, the card in each, its memory as a map, an
// APDU console and the live frame trace. Every operation runs the tool's own
// commands, so the page gets the same argument checks and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tool.h"
#include "ui/gate.h"

namespace cardrw::ui {

struct reader_place {
    std::string name;  // what the page calls it: the device path or "the virtual reader"
    int16_t port = 0;  // the port number the library opens it by
};

struct console_options {
    std::string address = "127.0.0.1";
    int port = 8642;
    std::vector<reader_place> readers;
    tool::context base;      // baud, --sim and its virtual reader
    std::string batch_db;    // --db: a batch's record whose progress the page shows, empty for none
    std::string batch_name;  // --name: the batch (empty: the record's only one)
};

// Serves until the process ends; the exit status when it cannot start.
int serve(const console_options& options);

}  // namespace cardrw::ui
