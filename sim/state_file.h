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

    // Restores what the file holds; a file that does not exist is a fresh
    // reader, one that cannot be opened or read is an error. The saved card's
    // state goes into the card in the slot when it is the same chip; with an
    // empty slot the saved card is inserted. The reader then listens at the
    // rate of its configuration byte. On an error the reader is unchanged.
    bool load(reader& r, std::string& error);
    // Writes the reader's state when it differs from what the file holds.
    // Fails for a card whose name is longer than 255 characters.
    bool save_if_changed(const reader& r, std::string& error);

    // The file's contents for r; empty when the card's name is too long.
    static std::vector<uint8_t> encode(const reader& r);
    // The largest file the layout can have: every field at its largest and
    // the card's state as large as the largest card model's.
    static size_t largest();
    // Restores r from a file's contents, as load does once it has read them.
    bool take(reader& r, const std::vector<uint8_t>& contents, std::string& error);

    // Puts the state of the card the file holds into card, which must be
    // the same chip; the reader's memory in the file is left alone. Fails
    // for a file that is missing, unreadable or not a state file, or that
    // holds no card or another chip's.
    bool load_card(card_model& card, std::string& error) const;

private:
    // The parts of a state file's contents; false when it is not one.
    struct parts {
        const uint8_t* memory = nullptr;
        std::string card_name;
        std::vector<uint8_t> card_state;
    };
    bool split(const std::vector<uint8_t>& in, parts& out, std::string& error) const;

    std::string path_;
    std::vector<uint8_t> saved_;
};

}  // namespace cardrw::sim
