// The virtual reader's control lines (cardrw-sim's standard input) on
// arbitrary text: a line is taken or refused with a reason, and a command
// taken leaves the slot as it says (an insert into an empty slot fills it,
// a remove empties it, anything refused changes nothing).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/cards.h"
#include "sim/control.h"
#include "sim/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::sim;
    if (n < 1) return 0;
    const std::string line(reinterpret_cast<const char*>(data + 1), n - 1);
    control_command c;
    std::string error;
    if (!parse_control(line, c, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (c.what == control_command::kind::insert && c.chip.empty()) __builtin_trap();
    // Files named by the input are not read: the state-file target covers their contents.
    if (!c.state.empty()) return 0;
    reader r;
    if (data[0] & 1) r.insert(make_card("sle4442"));
    const bool had_card = r.card() != nullptr;
    const std::string answer = apply_control(r, c);
    const bool refused = answer.rfind("error: ", 0) == 0;
    if (c.what == control_command::kind::none && (!answer.empty() || (r.card() != nullptr) != had_card))
        __builtin_trap();
    if (refused && (r.card() != nullptr) != had_card) __builtin_trap();
    if (c.what == control_command::kind::insert && !refused && (had_card || !r.card())) __builtin_trap();
    if (c.what == control_command::kind::remove && (r.card() || refused != !had_card)) __builtin_trap();
    return 0;
}
