// Keeps the virtual reader's memory, and the state of the card in its slot,
// in a file across runs. The file is replaced whole after every command
// that changed something, so a crash leaves the last complete state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/reader.h"

namespace cardrw::sim {

class state_file {
public:
    explicit state_file(std::string path) : path_(std::move(path)) {}

    // Restores what the file holds; a missing file is a fresh reader. The
    // saved card's state goes into the card in the slot when it is the same
    // chip; with an empty slot the saved card is inserted. The reader then
    // listens at the rate of its configuration byte.
    bool load(reader& r, std::string& error);
    // Writes the reader's state when it differs from what the file holds.
    bool save_if_changed(const reader& r, std::string& error);

    static std::vector<uint8_t> encode(const reader& r);

private:
    std::string path_;
    std::vector<uint8_t> saved_;
};

}  // namespace cardrw::sim
