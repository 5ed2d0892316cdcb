// One card: the script with its row's values, run by the library's script
// runner; then what the script wrote is read back and compared. Runs in the
// current directory, which the caller makes private to its reader (the
// runner's scratch files have fixed names there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/job.h"
#include "batch/store.h"
#include "script/script.h"
#include "script/table.h"

namespace cardrw::batch {

// A block that writes to the card, as the runner will run it.
struct write_op {
    size_t block = 0;  // from 0
    const script::command* cmd = nullptr;
    script::script_call call{};
    int64_t units = 0;           // what the write moves, in the command's units
    std::vector<uint8_t> bytes;  // what it writes
};

struct card_plan {
    size_t blocks = 0;
    std::vector<write_op> writes;
    std::string chip;  // the chip the script names, e.g. "4442"
};

// Parses text block by block with the runner's own parsers. False with
// error naming the block when the runner would refuse it.
bool plan_card(const std::string& text, card_plan& plan, std::string& error);

struct card_result {
    int32_t result = 0;  // 0, the runner's or an export's code, err_write for a read-back that differs
    card_outcome outcome = card_outcome::done;
    std::string reason;          // empty when done
    std::string written_sha256;  // the bytes the script wrote, salted; empty when none was reached
    std::string ident;           // the chip's identification, hex, where it has one (read_ident)
};

// The identification of the card in handle's reader, as hex, for a chip
// named as plan_card names it; empty for a chip without one or when the read
// fails. One short read (a reset for a microprocessor card).
std::string read_ident(int32_t handle, const std::string& chip);

// Runs text on the card in handle's reader and reads back what it wrote.
// A failure before any write puts the row back (failed); a failure after a
// write was reached, or a read-back that differs, spoils it.
card_result run_card(int32_t handle, const std::string& text, const card_plan& plan, const std::string& salt);

// Reads back what plan writes from the card in the reader, as if the script
// had run: done when the card holds it all, spoiled otherwise. For a card
// whose run was interrupted.
card_result check_card(int32_t handle, const card_plan& plan, const std::string& salt);

// Puts the chip and the outcome of a card's run or read-back into its record.
void take_result(card_record& c, const card_plan& plan, const card_result& r);

// The whole of one card once its row is claimed: the row's values put into
// the script, the run, the read-back; the card's record, for store::finish.
card_record personalise(int32_t handle, const job& j, const batch_record& batch, const row_entry& row,
                        const std::string& station, const std::string& reader, const std::string& token,
                        int64_t started_ms);

}  // namespace cardrw::batch
