/*
 * Turns a typed line into a control_command and carries that out on the reader's one slot.
 * parse_control judges only the form of the line; the chip name and the state file are tried in
 * apply_control, which gets the new card ready, state included, before it touches the slot.
 */
#include "sim/control.h"

#include <sstream>
#include <vector>

#include "sim/cards.h"
#include "sim/state_file.h"

namespace cardrw::sim {

bool parse_control(const std::string& line, control_command& out, std::string& error) {
    out = {};
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Words split by >> are never empty, so words[0][0] exists once the list has an entry; out
    // keeps kind none.
    if (words.empty() || words[0][0] == '#') return true;
    if (words[0] == "remove") {
        if (words.size() != 1) {
            error = "remove takes nothing after it";
            return false;
        }
        out.what = control_command::kind::remove;
        return true;
    }
    if (words[0] != "insert") {
        error = "unknown command '" + words[0] + "' (" + control_syntax + ")";
        return false;
    }
    // The split is at white space, so a file name with one space in it makes five words and is
    // refused.
    if (words.size() != 2 && !(words.size() == 4 && words[2] == "--state")) {
        error = std::string("insert takes a chip and an optional --state FILE (") + control_syntax + ")";
        return false;
    }
    out.what = control_command::kind::insert;
    out.chip = words[1];
    if (words.size() == 4) out.state = words[3];
    return true;
}

std::string apply_control(reader& r, const control_command& c) {
    switch (c.what) {
    case control_command::kind::none:
        return {};
    case control_command::kind::remove: {
        if (!r.card()) return "error: the slot is empty";
        // Taken while the card is still in the slot, for the answer below.
        const std::string name = r.card()->name();
        r.remove();
        return "removed " + name;
    }
    case control_command::kind::insert: {
        if (r.card()) return "error: the slot holds a " + r.card()->name() + " card (remove it first)";
        auto card = make_card(c.chip);
        if (!card) return "error: unknown card '" + c.chip + "'";
        if (!c.state.empty()) {
            std::string error;
            if (!state_file(c.state).load_card(*card, error)) return "error: " + error;
        }
        r.insert(std::move(card));
        return "inserted " + c.chip;
    }
    }
    return {};
}

}  // namespace cardrw::sim
