// Memory-card commands: read, write, erase, erase-all, verify-code, detect
// and the list of chips, over the chip table of tools/chips.h.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cardrw.h"
#include "cpu/apdu.h"
#include "tools/card_places.h"
#include "tools/chips.h"
#include "tools/tool.h"

namespace cardrw::tool {

namespace {
// Carries out the memory-card commands over one table of chips, which registrars fill before main
// starts; as a local static it exists whichever registrar runs first. A card command finds its
// chip, checks place, length, data and code, and only then opens the reader, presents the code
// once and moves data. start_range_command does this for read and erase, data_command for write
// and verify; both leave the checked request to the command. Transfers go in pieces that keep
// within a zone and a call's limit, and a write of a whole memory leaves out the units that the
// chip's entry names.
std::vector<chip_entry>& chip_table() {
    static std::vector<chip_entry> t;
    return t;
}

// The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
bool same_name(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// Inserts in strcmp order, so chips() is sorted however the registrars run. The entry is copied
// but its texts are not: name and about must live as long as the program. An insertion can move
// the other entries, so pointers from find_chip hold only once all registrars are done.
chip_registrar::chip_registrar(const chip_entry& chip) {
    auto& t = chip_table();
    auto at = std::lower_bound(t.begin(), t.end(), chip, [](const chip_entry& a, const chip_entry& b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    t.insert(at, chip);
}

const std::vector<chip_entry>& chips() { return chip_table(); }

// A plain walk rather than a binary search, because the table is sorted with regard to case and
// names are matched without it.
const chip_entry* find_chip(const std::string& name) {
    for (const chip_entry& c : chip_table())
        if (same_name(name, c.name)) return &c;
    return nullptr;
}

// Cuts the description at the first colon, space or comma: "SLE4442, 256 bytes, 3-byte code" gives
// 7 characters, "SLE4442". A chip with no description falls back to its table name.
std::string chip_label(const chip_entry& chip) {
    const char* about = chip.about ? chip.about : "";
    const size_t n = std::strcspn(about, ": ,");
    return n ? std::string(about, n) : std::string(chip.name);
}

// Names for the numbers that chk_card returns. Some numbers cover two chips that it does not tell
// apart, hence the names in brackets. Null for a number not listed, which the caller shows as
// unknown.
const char* type_name(int16_t type) {
    switch (type) {
    case CARDRW_TYPE_AT24C01A:
        return "24c01a";
    case CARDRW_TYPE_AT24C02:
        return "24c02";
    case CARDRW_TYPE_AT24C04:
        return "24c04";
    case CARDRW_TYPE_AT24C08:
        return "24c08";
    case CARDRW_TYPE_AT24C16:
        return "24c16";
    case CARDRW_TYPE_AT24C32:
        return "24c32";
    case CARDRW_TYPE_AT24C64:
        return "24c64";
    case CARDRW_TYPE_AT45D041:
        return "45d041";
    case CARDRW_TYPE_SSF1101:
        return "ssf1101";
    case CARDRW_TYPE_SLE4442:
        return "sle4442 (or sle4432)";
    case CARDRW_TYPE_2042:
        return "2042";
    case CARDRW_TYPE_SLE4428:
        return "sle4428";
    case CARDRW_TYPE_SLE4404:
        return "sle4404";
    case CARDRW_TYPE_SLE4406:
        return "sle4406";
    case CARDRW_TYPE_AT88SC102:
        return "102 (or 101)";
    case CARDRW_TYPE_AT88SC1604:
        return "1604";
    case CARDRW_TYPE_AT88SC1604B:
        return "1604b (or 1604c)";
    case CARDRW_TYPE_AT93C46A:
        return "93c46a";
    case CARDRW_TYPE_AT93C46:
        return "93c46";
    case CARDRW_TYPE_AT93C57:
        return "93c57";
    default:
        return nullptr;
    }
}

namespace {

// The largest transfer the library takes in one call.
constexpr long long max_units = 32767;
// The most differing places verify lists.
constexpr size_t differences_listed = 8;

// The chip named by the command's first argument, or nullptr after a message.
const chip_entry* chip_argument(const context& ctx, const char* command) {
    // The message is printed here, so callers just return 2 on a null pointer.
    if (ctx.args.empty()) {
        usage_error(std::string(command) + " needs a chip (cardrw chips lists them)");
        return nullptr;
    }
    const chip_entry* chip = find_chip(ctx.args[0]);
    if (!chip) usage_error("unknown chip '" + ctx.args[0] + "' (cardrw chips lists them)");
    return chip;
}

// Lengths and places count units: one unit is a 16-bit word where bytes_per_unit is 2, and a byte
// otherwise.
const char* unit_name(const chip_entry& chip, long long n) {
    if (chip.bytes_per_unit == 2) return n == 1 ? "word" : "words";
    return n == 1 ? "byte" : "bytes";
}

std::string place_usage(const chip_entry& chip) {
    if (!chip.zoned) return chip.bytes_per_unit == 2 ? "WORD-ADDRESS" : "ADDRESS";
    return chip.paged ? "PAGE:OFFSET" : "ZONE:ADDRESS";
}

int unsupported(const chip_entry& chip, const char* what) {
    return usage_error("the " + chip_label(chip) + " has no " + what);
}

// Why the library refused a place or length that the tool's own check let
// through (a chip's rule that a size alone does not say), or empty.
std::string range_reason(const chip_entry& chip, int code) {
    // An empty result means that the code is about something else; callers then look for another
    // reason or leave the text to report.
    if (code != err_address && code != err_length) return {};
    return "the " + chip_label(chip) + " does not take this " + (code == err_address ? "place" : "length") +
           " for this operation";
}

// The reason for a card's refusal of an operation that may need a code.
std::string refusal_reason(const context& ctx, const chip_entry& chip, int code) {
    // The order goes from the certain to the likely: a bad range, a missing card, then a line
    // failure, and only what is left is put down to the card. Asking for a code after a cable
    // fault would send the user the wrong way, so transport failures get no reason here.
    if (std::string range = range_reason(chip, code); !range.empty()) return range;
    if (no_card(code)) return "no card in the reader (was it taken out?)";
    if (transport_failure(code) || code == err_card_type) return {};
    // The hint is given only when it can help: the chip has a code and none was presented.
    if (chip.present_code && !ctx.code_given)
        return "the card refused it: the " + chip_label(chip) + " needs its security code first (give --code HEX)";
    return "the card refused it";
}

// A code of the wrong length is refused before anything is sent.
int check_code_length(const chip_entry& chip, const std::vector<uint8_t>& code) {
    // A chip that lists no code length passes with any code, and the library checks it.
    if (!chip.code_length || code.size() == chip.code_length) return 0;
    return usage_error("the " + chip_label(chip) + "'s code is " + std::to_string(chip.code_length) + " byte" +
                       (chip.code_length == 1 ? "" : "s") + "; " + std::to_string(code.size()) + " given");
}

// The code for an operation on chip: --code, or the file CARDRW_CODE_FILE
// names when no --code is given and the chip has a code. 0, or the exit status.
int operation_code(context& ctx, const chip_entry& chip) {
    // The test of code_given is repeated below because a code found in the file sets it too. A
    // code from either source then gets the same length check.
    if (!ctx.code_given && chip.present_code)
        if (int r = code_from_file(ctx, false)) return r;
    return ctx.code_given ? check_code_length(chip, ctx.code) : 0;
}

// Shows the attempts left, presents the code once and shows the attempts
// left after it: a wrong code costs an attempt on a real card, so nothing is
// ever repeated, and with one attempt left only --last-attempt presents it.
// 0 when the code was accepted, else the exit status.
int present_code_once(const context& ctx, const chip_entry& chip, std::vector<uint8_t> code) {
    // The code comes by value: the export takes a pointer to writable bytes, and the context's own
    // copy must stay as it was.
    if (!chip.present_code) return unsupported(chip, "security code");
    const std::string label = chip_label(chip);
    int16_t left = 0;
    if (chip.attempts) {
        // If the counter cannot be read the code is not presented, since nobody could say what a
        // wrong one would cost.
        if (int r = report("reading the " + label + "'s attempt counter", chip.attempts(ctx.handle, &left))) return r;
        std::fprintf(out(), "attempts left: %d\n", left);
        // Both refusals return 1 and not 2: the command line was right, and it is the card's
        // condition that stops it.
        if (left == 0) {
            std::fprintf(err(), "cardrw: the %s is locked (no attempts left); the code was not presented\n",
                         label.c_str());
            return 1;
        }
        if (left == 1 && !ctx.last_attempt) {
            std::fprintf(err(),
                         "cardrw: one attempt is left on the %s: a wrong code now locks the card for good, so the "
                         "code was not presented (give --last-attempt to present it)\n",
                         label.c_str());
            return 1;
        }
    } else {
        std::fprintf(out(), "attempts left: not counted by the %s\n", label.c_str());
    }
    // Shown before the code goes out, so the count is on record even if the next call hangs or the
    // program is stopped.
    std::fflush(out());
    const int16_t r = chip.present_code(ctx.handle, int16_t(code.size()), code.data());
    if (r == 0) std::fprintf(out(), "code accepted\n");
    int16_t after = 0;
    // Read again whatever the outcome. If this second reading fails, only its line is missing; the
    // result still rests on the answer to the code.
    const bool counted = chip.attempts && chip.attempts(ctx.handle, &after) == 0;
    if (counted) std::fprintf(out(), "attempts left now: %d\n", after);
    std::fflush(out());
    if (r == 0) return 0;
    // A failed line or a refused length says nothing about whether the code was right, so these
    // are reported as they are.
    if (transport_failure(r) || range_reason(chip, r).size()) return report("presenting the " + label + "'s code", r);
    // The card's refusal: its own words, not those of the code's other meanings.
    std::string why = "the card refused the code";
    // The code is called wrong only if the counter dropped: from 3 to 2 gives "wrong code, 2
    // attempts left". If it did not move, the card refused for some other reason, and the message
    // gives the count without that claim.
    if (counted && after < left)
        why = "wrong code, " + std::to_string(after) + " attempt" + (after == 1 ? "" : "s") + " left" +
              (after == 0 ? " (the card is locked now)" : "");
    else if (counted)
        why += " (" + std::to_string(after) + " attempt" + (after == 1 ? "" : "s") + " left)";
    return report_number_only("presenting the " + label + "'s code", r, why);
}

// Reads [place, place + units) in pieces with the progress line; on failure
// done gets the units read before it.
int16_t read_range(const context& ctx, const chip_entry& chip, const chip_place& place, uint32_t units,
                   std::vector<uint8_t>& data, const char* what, uint32_t& done) {
    // Sized for the whole range at once, so each piece can be read straight to its final position.
    data.assign(size_t(units) * chip.bytes_per_unit, 0);
    progress line(what, data.size());
    line.update(0);
    done = 0;
    for (const transfer_piece& p : transfer_pieces(chip, place, units)) {
        // Offsets count units and the buffer counts bytes: on a word chip a piece at offset 16 is
        // stored from byte 32 on.
        if (int16_t r = chip.read(ctx.handle, p.at, p.units, data.data() + size_t(p.offset) * chip.bytes_per_unit))
            return r;
        // Moved only after a piece came back whole, so on failure it counts just the units that
        // are valid in data.
        done = p.offset + uint32_t(p.units);
        line.update(size_t(done) * chip.bytes_per_unit);
    }
    return 0;
}

// CHIP PLACE LENGTH (or CHIP all) of read and erase.
struct range_request {
    // Points into the chip table and is null until the name was found.
    const chip_entry* chip = nullptr;
    chip_place place;
    // In units, not bytes.
    long long length = 0;
};

// Checks the arguments of a command on CHIP PLACE LENGTH, then opens the
// reader and presents the code when one is given: 0 to go on, else the exit
// status.
int start_range_command(context& ctx, const char* command, bool (*supported)(const chip_entry&), const char* function,
                        bool allow_all, range_request& rq) {
    // Everything up to the code's length is checked without a reader. Only then is the port opened
    // and the code presented, so a typing mistake costs neither traffic nor an attempt.
    rq.chip = chip_argument(ctx, command);
    if (!rq.chip) return 2;
    const chip_entry& chip = *rq.chip;
    if (!supported(chip)) return unsupported(chip, function);
    const bool all = allow_all && ctx.args.size() == 2 && ctx.args[1] == "all";
    if (ctx.args.size() != 3 && !all)
        return usage_error(std::string(command) + " takes CHIP " + place_usage(chip) + " LENGTH" +
                           (allow_all ? " or CHIP all" : ""));
    if (!parse_place(chip, ctx.args[1], rq.place, allow_all)) return 2;
    // Three arguments pass the count above, so "CHIP all 16" has to be caught here, once the place
    // is known to mean the whole memory.
    if (rq.place.all && ctx.args.size() != 2)
        return usage_error(std::string(command) + " takes CHIP " + place_usage(chip) + " LENGTH or CHIP all");
    if (rq.place.all) {
        rq.length = whole_units(chip);
    } else {
        if (ctx.args.size() != 3) return usage_error(std::string(command) + " takes a LENGTH after the place");
        // Where the size is known, a length up to the whole memory may exceed 32767, as the
        // transfer is cut into pieces. With size 0 the limit of one call is all there is to go by.
        const long long most = std::max<long long>(max_units, chip.size);
        if (!number_argument("length", ctx.args[2], 1, most, rq.length) || !check_range(chip, rq.place, rq.length))
            return 2;
    }
    if (int r = operation_code(ctx, chip)) return r;
    if (int r = open_reader(ctx)) return r;
    // Returns 0 when there is no code: whether the chip needs one shows only when it refuses the
    // operation.
    return ctx.code_given ? present_code_once(ctx, chip, ctx.code) : 0;
}

int read(context& ctx) {
    range_request rq;
    if (int r = start_range_command(
            ctx, "read", [](const chip_entry& c) { return c.read != nullptr; }, "read function", true, rq))
        return r;
    const chip_entry& chip = *rq.chip;
    std::vector<uint8_t> data;
    uint32_t done = 0;
    const int16_t r = read_range(ctx, chip, rq.place, uint32_t(rq.length), data, "reading", done);
    if (r) {
        // The reason is put together from what applies: the range or the missing card, then how
        // far the reading got, such as "64 of 256 bytes were read before it".
        std::string reason = range_reason(chip, r);
        if (no_card(r)) reason = "no card in the reader (was it taken out?)";
        if (done)
            reason += std::string(reason.empty() ? "" : "; ") + std::to_string(done) + " of " +
                      std::to_string(rq.length) + " " + unit_name(chip, rq.length) + " were read before it";
        return report("reading " + std::to_string(rq.length) + " " + unit_name(chip, rq.length) + " at " +
                          place_text(chip, rq.place.at) + " of the " + chip_label(chip),
                      r, reason);
    }
    // Reached only with the full range in memory, so a failed read never leaves a partial dump or
    // file behind.
    return put_output(ctx, data, labels_for(chip, rq.place)) ? 0 : 1;
}

// CHIP PLACE with the data of write and verify: the hex arguments or -f FILE,
// or CHIP all -f FILE with a file as large as the memory.
struct data_request {
    // Filled by data_command; until the name is found the pointer is null.
    const chip_entry* chip = nullptr;
    chip_place place;
    std::vector<uint8_t> data;
    // The data's length in units: 128 bytes are 64 units on a word chip.
    uint32_t units = 0;
    // write all on a chip with codes in its image: the card as read before
    // the code was presented (the card may show its codes only after it).
    std::vector<uint8_t> before_code;
};

// Reads the same range that the write will cover, under a progress label of its own.
int16_t read_whole(const context& ctx, const chip_entry& chip, const data_request& rq, std::vector<uint8_t>& card) {
    uint32_t done = 0;
    return read_range(ctx, chip, rq.place, rq.units, card, "checking", done);
}

int report_whole_read(const chip_entry& chip, int16_t r) {
    return report("reading the " + chip_label(chip) + " before writing all of it", r,
                  no_card(r) ? "no card in the reader (was it taken out?)" : range_reason(chip, r));
}

// Before a write of the whole memory on a chip with codes and counters in
// its image: the file must hold the card's bytes wherever the write leaves
// them alone, as the card shows them before the code or after it, so that
// nothing in the file is silently dropped. 0, or the exit status (2 when the
// file differs there), with nothing written.
int check_kept_units(const context& ctx, const chip_entry& chip, const data_request& rq) {
    // Starts from the reading made before the code. With no code that is the only reading, and
    // both comparisons below use the same bytes.
    std::vector<uint8_t> card = rq.before_code;
    // The code may have made the card show bytes it hid before, so the memory is read once more.
    if (ctx.code_given)
        if (int16_t r = read_whole(ctx, chip, rq, card)) return report_whole_read(chip, r);
    for (uint32_t i = 0; i < rq.units; ++i) {
        // The other units are about to be written, so the file may hold anything there.
        if (!chip.kept_in_whole(i)) continue;
        for (uint32_t b = 0; b < chip.bytes_per_unit; ++b) {
            // The unit's number becomes a byte position: unit 5 of a word chip is bytes 10 and 11.
            const size_t at = size_t(i) * chip.bytes_per_unit + b;
            // Either view will do. If the card showed 0x00 before the code and 0x12 after it, a
            // file with 0x00 or 0x12 passes and one with 0x34 is refused. Dumps made with and
            // without the code can thus both be written back.
            if (card[at] == rq.data[at] || rq.before_code[at] == rq.data[at]) continue;
            std::fprintf(err(),
                         "cardrw: %s holds 0x%02X at %s where the card holds 0x%02X: a write of all of the %s "
                         "leaves its codes, counters and the bytes between its zones as they are, so the file must "
                         "hold the card's bytes there; nothing was written\n",
                         ctx.input == "-" ? "standard input" : ctx.input.c_str(), rq.data[at],
                         place_text(chip, address_of(chip, i)).c_str(), card[at], chip_label(chip).c_str());
            return 2;
        }
    }
    return 0;
}

// Shared by write and verify, which differ only in the function the chip must have and in the
// extra reading before a write of the whole memory.
int data_command(context& ctx, const char* command, data_request& rq) {
    rq.chip = chip_argument(ctx, command);
    if (!rq.chip) return 2;
    const chip_entry& chip = *rq.chip;
    if (!chip.read && std::string(command) == "verify") return unsupported(chip, "read function");
    if (!chip.write && std::string(command) == "write") return unsupported(chip, "write function");
    if (ctx.args.size() < 2)
        return usage_error(std::string(command) + " takes CHIP " + place_usage(chip) +
                           " HEX... (or -f FILE), or CHIP all -f FILE");
    if (!parse_place(chip, ctx.args[1], rq.place, true)) return 2;
    if (rq.place.all && ctx.input.empty())
        return usage_error(std::string(command) + " CHIP all takes its data with -f FILE");
    // The data starts at index 2, after the chip and the place.
    if (!data_arguments(ctx, 2, rq.data)) return 2;
    // Checked before the division below, which would drop an odd last byte without a word.
    if (rq.data.size() % chip.bytes_per_unit)
        return usage_error("the " + chip_label(chip) + " takes whole words of 2 bytes");
    const size_t units = rq.data.size() / chip.bytes_per_unit;
    // The file must be exactly as large as the memory: a shorter one would leave the end of the
    // card as it was while the command speaks of all of it.
    if (rq.place.all && units != whole_units(chip))
        return usage_error((ctx.input == "-" ? std::string("standard input") : ctx.input) + " holds " +
                           std::to_string(rq.data.size()) + " bytes; the whole " + chip_label(chip) + " is " +
                           std::to_string(size_t(whole_units(chip)) * chip.bytes_per_unit) + " bytes");
    // A chip whose layout the tool does not know gets no limit from its size, so the number of
    // units the library takes in one call is the limit.
    if (!knows_layout(chip) && units > size_t(max_units))
        return usage_error("at most " + std::to_string(max_units) + " units in one " + command);
    if (!check_range(chip, rq.place, (long long)units)) return 2;
    // Narrowed only now that the limits above have been applied.
    rq.units = uint32_t(units);
    if (int r = operation_code(ctx, chip)) return r;
    if (int r = open_reader(ctx)) return r;
    if (rq.place.all && chip.kept_in_whole && std::string(command) == "write") {
        // Has to come before the code is presented, because afterwards this view of the card is
        // gone.
        if (int16_t r = read_whole(ctx, chip, rq, rq.before_code)) return report_whole_read(chip, r);
        // Without a code nothing will change what the card shows, so the check can be done at
        // once. With a code write does it later, after the presentation.
        if (!ctx.code_given) return check_kept_units(ctx, chip, rq);
    }
    return ctx.code_given ? present_code_once(ctx, chip, ctx.code) : 0;
}

// Whether a comparison of the whole memory leaves unit i out.
bool kept_unit(const chip_entry& chip, const data_request& rq, uint32_t i) {
    // Applies only to all: a write or comparison at a named place covers every unit in its range,
    // codes and counters included.
    return rq.place.all && chip.kept_in_whole && chip.kept_in_whole(i);
}

// The pieces of a write: those of the range, less the units a write of the
// whole memory leaves alone.
std::vector<transfer_piece> write_pieces(const chip_entry& chip, const data_request& rq, size_t& kept) {
    // Cuts each piece at the units to be kept. A piece of 8 units at offset 16 with units 18 and
    // 19 kept becomes 2 units at offset 16 and 4 at offset 20, and kept grows by 2.
    std::vector<transfer_piece> all = transfer_pieces(chip, rq.place, rq.units), out;
    kept = 0;
    if (!rq.place.all || !chip.kept_in_whole) return all;
    for (const transfer_piece& p : all) {
        for (int32_t i = 0; i < p.units;) {
            if (kept_unit(chip, rq, p.offset + uint32_t(i))) {
                ++kept;
                ++i;
                continue;
            }
            // Grows the run up to the next kept unit or the end of the piece. It never crosses
            // into another piece, so it stays in one zone and one call.
            int32_t n = 1;
            while (i + n < p.units && !kept_unit(chip, rq, p.offset + uint32_t(i + n))) ++n;
            // Address and offset move by the same i, which keeps each part of the data with its
            // place on the card.
            out.push_back({{p.at.zone, int16_t(p.at.address + i)}, n, p.offset + uint32_t(i)});
            i += n;
        }
    }
    return out;
}

int write(context& ctx) {
    data_request rq;
    if (int r = data_command(ctx, "write", rq)) return r;
    const chip_entry& chip = *rq.chip;
    // The second half of the check begun in data_command: the code has been accepted by now and
    // still nothing has been written.
    if (rq.place.all && chip.kept_in_whole && ctx.code_given)
        if (int r = check_kept_units(ctx, chip, rq)) return r;
    size_t kept = 0;
    const std::vector<transfer_piece> pieces = write_pieces(chip, rq, kept);
    const size_t bytes = rq.data.size();
    const std::string place = place_text(chip, rq.place.at);
    const std::string what = "writing " + std::to_string(bytes) + (bytes == 1 ? " byte at " : " bytes at ") + place +
                             " of the " + chip_label(chip);
    // A chip without a read function is written without comparison, and the closing message then
    // says only "written".
    const bool verify = ctx.verify && chip.read;
    // Piece by piece, each read back before the next: a failure can say how
    // much of the card holds the new data.
    progress line(verify ? "writing and verifying" : "writing", bytes);
    line.update(0);
    uint32_t done = 0;
    std::vector<uint8_t> back;
    for (const transfer_piece& p : pieces) {
        uint8_t* piece = rq.data.data() + size_t(p.offset) * chip.bytes_per_unit;
        const size_t piece_bytes = size_t(p.units) * chip.bytes_per_unit;
        int16_t r = chip.write(ctx.handle, p.at, p.units, piece);
        // Kept apart from r, which the read-back overwrites: a failure after a successful write
        // means that the piece may well be on the card, and the message says so.
        const bool wrote = r == 0;
        if (wrote && verify) {
            back.assign(piece_bytes, 0);
            r = chip.read(ctx.handle, p.at, p.units, back.data());
        }
        if (r) {
            const size_t before = size_t(done) * chip.bytes_per_unit;
            std::string reason = refusal_reason(ctx, chip, r);
            const std::string how = verify ? "written and verified" : "written";
            // done - 1 is the last unit dealt with. It is used only when done is not 0, as the
            // unsigned value would otherwise wrap around.
            const std::string count = before == 0 ? "nothing was " + how + " before it"
                                                  : std::to_string(before) + " of " + std::to_string(bytes) +
                                                        " bytes were " + how + " before it (up to " +
                                                        place_after(chip, rq.place, done - 1) + ")";
            if (wrote)
                reason = "reading back " + place_text(chip, p.at) + " failed" + (reason.empty() ? "" : ": " + reason);
            // With a single piece there is no earlier progress to tell of.
            if (pieces.size() > 1) reason += (reason.empty() ? "" : "; ") + count;
            return report(what, r, reason);
        }
        if (verify) {
            // A write that the card accepts may still leave a byte unchanged, so success of the
            // call is not enough and the bytes themselves are compared.
            const auto diff = std::mismatch(piece, piece + piece_bytes, back.begin());
            if (diff.first != piece + piece_bytes) {
                // From a byte back to its unit: byte 5 of a piece on a word chip lies in the
                // piece's unit 2.
                const uint32_t at = p.offset + uint32_t(diff.first - piece) / chip.bytes_per_unit;
                const size_t i = size_t(diff.first - rq.data.data());
                std::fprintf(err(),
                             "cardrw: %s: the read-back differs at %s: 0x%02X was written, 0x%02X reads back (a "
                             "protected byte?)\n",
                             what.c_str(), place_after(chip, rq.place, at).c_str(), rq.data[i],
                             back[size_t(diff.first - piece)]);
                // Stops at the first difference; the pieces after this one are not written.
                return 1;
            }
        }
        // Moved only after the piece was compared, so the progress line never runs ahead of what
        // was verified.
        done = p.offset + uint32_t(p.units);
        line.update(size_t(done) * chip.bytes_per_unit);
    }
    // kept counts units, so 2 kept words take 4 bytes off the total.
    const size_t written = bytes - kept * chip.bytes_per_unit;
    std::fprintf(out(), "%zu byte%s written%s at %s", written, written == 1 ? "" : "s", verify ? " and verified" : "",
                 place.c_str());
    if (kept)
        std::fprintf(out(), " (%zu bytes of codes, counters and fabrication bytes left as they are)",
                     kept * chip.bytes_per_unit);
    std::fprintf(out(), "\n");
    return 0;
}

int verify(context& ctx) {
    data_request rq;
    if (int r = data_command(ctx, "verify", rq)) return r;
    const chip_entry& chip = *rq.chip;
    std::vector<uint8_t> card;
    uint32_t done = 0;
    // The whole range is read before the comparison starts, so a card pulled out halfway gives a
    // read error and not a list of differences.
    const int16_t r = read_range(ctx, chip, rq.place, rq.units, card, "verifying", done);
    if (r)
        return report("reading " + std::to_string(rq.data.size()) + " bytes at " + place_text(chip, rq.place.at) +
                          " of the " + chip_label(chip),
                      r, no_card(r) ? "no card in the reader (was it taken out?)" : range_reason(chip, r));
    const std::string source = ctx.input.empty()  ? std::string("the data")
                               : ctx.input == "-" ? "standard input"
                                                  : ctx.input;
    size_t differing = 0, compared = 0;
    for (size_t i = 0; i < card.size(); ++i) {
        // The loop runs over bytes and the rule is about units, hence the division. Skipped bytes
        // count neither as compared nor as differing.
        if (kept_unit(chip, rq, uint32_t(i / chip.bytes_per_unit))) continue;
        ++compared;
        if (card[i] == rq.data[i]) continue;
        // Only the first 8 are printed, but the count goes on, so the summary gives the true
        // number.
        if (differing < differences_listed)
            std::fprintf(out(), "differs at %s: the card holds 0x%02X, %s 0x%02X\n",
                         place_after(chip, rq.place, uint32_t(i / chip.bytes_per_unit)).c_str(), card[i],
                         source.c_str(), rq.data[i]);
        ++differing;
    }
    // Fewer compared bytes than read ones means that some were left out, and both summaries
    // mention it.
    const std::string left_out = compared == card.size() ? "" : " (codes, counters and fabrication bytes not compared)";
    if (differing == 0) {
        std::fprintf(out(), "the card matches %s: %zu bytes at %s%s\n", source.c_str(), compared,
                     place_text(chip, rq.place.at).c_str(), left_out.c_str());
        return 0;
    }
    std::fprintf(err(), "cardrw: the card differs from %s in %zu of %zu bytes%s%s\n", source.c_str(), differing,
                 compared, left_out.c_str(), differing > differences_listed ? " (the first ones are listed)" : "");
    return 1;
}

// One call for the whole range, without pieces or a progress line. It takes no all; clearing a
// whole card is what erase-all is for.
int erase(context& ctx) {
    range_request rq;
    if (int r = start_range_command(
            ctx, "erase", [](const chip_entry& c) { return c.erase != nullptr; }, "erase function", false, rq))
        return r;
    const chip_entry* chip = rq.chip;
    const chip_address at = rq.place.at;
    const long long length = rq.length;
    const std::string place = place_text(*chip, at);
    const int16_t r = chip->erase(ctx.handle, at, int16_t(length));
    if (r)
        return report("erasing " + std::to_string(length) + " " + unit_name(*chip, length) + " at " + place +
                          " of the " + chip_label(*chip),
                      r, refusal_reason(ctx, *chip, r));
    std::fprintf(out(), "%lld %s erased at %s\n", length, unit_name(*chip, length), place.c_str());
    return 0;
}

// The code comes from standard input with "-", from the file when no code is given, or from the
// arguments. Each way ends in the same length check, before the reader is opened.
int verify_code(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "verify-code");
    if (!chip) return 2;
    if (!chip->present_code) return unsupported(*chip, "security code");
    std::vector<uint8_t> code;
    if (ctx.args.size() == 2 && ctx.args[1] == "-") {
        if (ctx.input == "-") return usage_error("the code and -f - both read standard input");
        if (int r = code_from_stdin(ctx)) return r;
        code = ctx.code;
    } else if (ctx.args.size() < 2) {
        // The second argument is true here and false in operation_code: this command cannot do
        // without a code, while a read or write may go on without one.
        if (int r = code_from_file(ctx, true)) return r;
        code = ctx.code;
    } else {
        // The bytes of all arguments are gathered in one code, so "12 34 56" typed with spaces
        // works like "123456".
        for (size_t i = 1; i < ctx.args.size(); ++i) {
            std::string error;
            // The code itself is not repeated in the message.
            if (!parse_hex(ctx.args[i], code, error)) return usage_error("verify-code takes the code as hex: " + error);
        }
    }
    // The limit for chips whose entry names no code length; the others are held to theirs just
    // below.
    if (code.size() > 255) return usage_error("a code is at most 255 bytes");
    if (int r = check_code_length(*chip, code)) return r;
    if (int r = open_reader(ctx)) return r;
    return present_code_once(ctx, *chip, code);
}

}  // namespace

// Tries the chips in table order, so the first by name wins if two tests would take the card. The
// final turn_off runs after a hit as well: the card is off when the caller gets the answer.
const chip_entry* detect_left_out(int32_t handle) {
    const chip_entry* found = nullptr;
    for (const chip_entry& chip : chips()) {
        // Only chips marked for it are tried; the others are already covered by chk_card.
        if (!chip.detect_after_card || !chip.detect) continue;
        turn_off(handle);
        if (chip.detect(handle) == 0) {
            found = &chip;
            break;
        }
    }
    turn_off(handle);
    return found;
}

namespace {

// Without a chip: which chip the card is. As the PC/SC driver does, a reset
// first: a card that answers it with an ATR is a microprocessor card, which
// chk_card would not name; then chk_card, and then the own tests of the
// chips it leaves out (each after a turn_off, as chk_card runs its probes).
int detect_any(context& ctx) {
    if (int r = open_reader(ctx)) return r;
    uint8_t atr[cpu::max_response];
    size_t n = 0;
    // Both are needed: a reset that succeeds without returning a byte has no ATR to show, and the
    // card may still be a memory card.
    if (cpu::reset_slot(ctx.handle, 0, atr, n) == 0 && n > 0) {
        std::fprintf(out(), "a microprocessor card, ATR %s (cardrw atr reads it out, cardrw apdu talks to it)\n",
                     hex_bytes(atr, n).c_str());
        return 0;
    }
    const int16_t type = chk_card(ctx.handle);
    if (type != CARDRW_TYPE_NONE) {
        const char* name = type_name(type);
        // A number without a name still counts as recognised and returns 0, so that the user sees
        // the number.
        std::fprintf(out(), "card type %d: %s\n", type, name ? name : "unknown");
        return 0;
    }
    if (const chip_entry* chip = detect_left_out(ctx.handle)) {
        std::fprintf(out(), "%s: detected by its own test (no card type of chk_card names it)\n", chip->name);
        return 0;
    }
    // No error on the line, but no answer either: status 1, so that a script can tell it from a
    // card that was named.
    std::fprintf(out(), "card type 0: not recognised\n");
    return 1;
}

int detect(context& ctx) {
    if (ctx.args.empty()) return detect_any(ctx);
    const chip_entry* chip = chip_argument(ctx, "detect");
    if (!chip) return 2;
    if (!chip->detect) return unsupported(*chip, "detection function");
    if (ctx.args.size() != 1) return usage_error("detect takes CHIP");
    if (int r = open_reader(ctx)) return r;
    const int16_t r = chip->detect(ctx.handle);
    // Such a chip accepts any card, so the message says that the result proves nothing about it.
    if (r == 0 && chip->detect_untested) {
        std::fprintf(out(), "%s: accepted without a test (this chip has no identification)\n", chip->name);
        return 0;
    }
    if (r == 0) {
        std::fprintf(out(), "%s: detected\n", chip->name);
        return 0;
    }
    // This code is the chip's plain "no": it goes to standard output with status 1. Every other
    // code means that the test itself failed and is reported as an error.
    if (r == err_card_type) {
        std::fprintf(out(), "%s: not detected\n", chip->name);
        return 1;
    }
    return report("detecting the " + chip_label(*chip), r);
}

// Takes no place and presents no code; the chip's own function does the whole job in one call.
int erase_all(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "erase-all");
    if (!chip) return 2;
    if (!chip->erase_all) return unsupported(*chip, "erase-all function");
    if (ctx.args.size() != 1) return usage_error("erase-all takes CHIP");
    if (int r = open_reader(ctx)) return r;
    if (int r = report("erasing the whole " + chip_label(*chip), chip->erase_all(ctx.handle))) return r;
    std::fprintf(out(), "%s: erased\n", chip->name);
    return 0;
}

int list_chips(context& ctx) {
    if (!ctx.args.empty()) return usage_error("chips takes no arguments");
    std::printf("  %-10s %s\n", "CHIP", "PC/SC CHIP");
    for (const chip_entry& c : chips()) {
        // Three cases: null means that the driver uses the same name, an empty string that it does
        // not serve the chip, shown as "-", and other text is the driver's own name.
        const char* pcsc = !c.pcsc_name ? c.name : *c.pcsc_name ? c.pcsc_name : "-";
        std::printf("  %-10s %-12s %s\n", c.name, pcsc, c.about);
    }
    std::printf(
        "The PC/SC driver's DEVICENAME takes either name (and cpu, a microprocessor card); -: not served "
        "there.\n");
    return 0;
}

// Shared by read and erase, so the rules for places are written once; write and verify refer to
// read for them.
constexpr const char* place_help =
    "ADDRESS and LENGTH are decimal or 0x-prefixed hex, in bytes (in 16-bit words on the 93c46a). Zoned chips take "
    "ZONE:ADDRESS (PAGE:OFFSET on the paged flash chips), for instance 1:0x10, and where the tool knows their zones a "
    "plain ADDRESS counted across them. A range past the chip's memory is refused with the chip's limits before "
    "anything is sent. Long transfers go in pieces, with a progress line on a terminal. Chip names are those of cardrw "
    "chips, in any case.";
// Defined before the registrars below, which keep its text.
const std::string read_help = std::string(
                                  "CHIP all reads the whole memory; on the 102 and the 1604 family the image of the "
                                  "absolute addresses, the codes and counters between the zones with it (write all "
                                  "leaves those as they are and takes a file that holds the card's bytes there; "
                                  "verify all compares the rest). The dump names rows by address (word address on "
                                  "word chips, ZONE:ADDRESS or PAGE:OFFSET in hex on zoned chips). ") +
                              place_help;

// The place forms of every chip, for cardrw help read, write, verify and erase.
std::string chip_places() {
    // Called when help is printed, not when the commands are registered: chips from other files
    // may be added to the table after the registrars here have run.
    std::string text = "Places by chip:";
    for (const chip_entry& c : chips()) {
        // Room for a name of up to 11 characters: the newline, two spaces, the name, one space and
        // the terminator make 16. snprintf cuts a longer one short instead of overrunning the
        // buffer.
        char name[16];
        std::snprintf(name, sizeof name, "\n  %-8s ", c.name);
        text += name + place_forms(c);
    }
    return text;
}

// access::checked means that main leaves the port closed and read opens it through
// start_range_command. The option bits listed here are the only command options main lets through.
command_registrar read_cmd("read", "CHIP PLACE LENGTH | CHIP all  read card memory (a hex dump, or raw with -o)", read,
                           access::checked, opt_output | opt_code | opt_last_attempt, read_help.c_str(), chip_places);
command_registrar write_cmd(
    "write", "CHIP PLACE [HEX...] | CHIP all -f FILE  write card memory, read it back and compare", write,
    access::checked, opt_input | opt_no_verify | opt_code | opt_last_attempt,
    "The data is pairs of hex digits (spaces or colons may separate them), or the bytes of -f FILE; CHIP all -f FILE "
    "writes the whole memory from a file of its size (on the 102 and the 1604 family only the zones' data: the "
    "fabrication bytes, codes, counters and bytes between zones are never written, and a file that differs from the "
    "card there is refused before anything is written). Chips that can be read are read back and compared piece by "
    "piece unless --no-verify is given; a failure says how many bytes were written (and verified) before it. Chips "
    "with a security code take writes after --code HEX (- reads it from standard input; CARDRW_CODE_FILE names a file "
    "that holds it). PLACE as for read.",
    chip_places);
command_registrar verify_data_cmd(
    "verify", "CHIP PLACE -f FILE | CHIP all -f FILE  compare card memory with a file", verify, access::checked,
    opt_input | opt_code | opt_last_attempt,
    "Reads the card where the file's bytes would go (the whole memory with all) and lists the first places that "
    "differ; exits 1 when any does. PLACE as for read.",
    chip_places);
command_registrar erase_cmd("erase", "CHIP PLACE LENGTH  erase card memory", erase, access::checked,
                            opt_code | opt_last_attempt, place_help, chip_places);
// The code is an argument here, so the mask has no opt_code.
command_registrar verify_cmd(
    "verify-code", "CHIP [HEX | -]  show the attempts left, present the code once", verify_code, access::checked,
    opt_last_attempt,
    "A wrong code costs an attempt: the code is presented once, never repeated, and the attempts left are shown "
    "before and after. With one attempt left the code is presented only with --last-attempt. The code is HEX, - for "
    "standard input (asked for without echo on a terminal), or, with no code given, the content of the file that "
    "CARDRW_CODE_FILE names (readable by its owner only). A code of the wrong length is refused before anything is "
    "sent.");
command_registrar detect_cmd("detect", "[CHIP]  is the card in the reader this chip? (no chip: which chip is it?)",
                             detect, access::checked);
command_registrar erase_all_cmd("erase-all", "CHIP  erase the whole card", erase_all, access::checked);
// Only prints the table, so no reader has to be named.
command_registrar chips_cmd("chips", "the chips that read, write, erase, verify-code and detect know", list_chips,
                            access::nothing);

}  // namespace
}  // namespace cardrw::tool
