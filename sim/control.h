// The virtual reader's control lines: what a person or a test types on the
// standard input of cardrw-sim while it runs, to put cards in and take
// them out ("insert CHIP [--state FILE]", "remove").
#pragma once

#include <string>

#include "sim/reader.h"

namespace cardrw::sim {

struct control_command {
    enum class kind { none, insert, remove };  // none: a blank or comment line
    kind what = kind::none;
    std::string chip;
    std::string state;  // insert: the file whose card state the card takes, or empty
};

// Reads one line (without its newline): false with error set for a line
// that is not a control command.
bool parse_control(const std::string& line, control_command& out, std::string& error);

// Carries out a command on the reader and returns the answer line:
// "inserted CHIP", "removed CHIP", or "error: REASON" (the reader is then
// unchanged). A card goes only into an empty slot.
std::string apply_control(reader& r, const control_command& c);

// The syntax, for help texts.
inline constexpr const char* control_syntax = "insert CHIP [--state FILE] | remove";

}  // namespace cardrw::sim
