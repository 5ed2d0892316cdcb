// Memory-card commands: read, write, erase, erase-all, verify-code, detect
// and the list of chips, over the chip table of tools/chips.h.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cardrw.h"
#include "tools/chips.h"
#include "tools/tool.h"

namespace cardrw::tool {

namespace {
std::vector<chip_entry>& chip_table() {
    static std::vector<chip_entry> t;
    return t;
}

bool same_name(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

chip_registrar::chip_registrar(const chip_entry& chip) {
    auto& t = chip_table();
    auto at = std::lower_bound(t.begin(), t.end(), chip, [](const chip_entry& a, const chip_entry& b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    t.insert(at, chip);
}

const std::vector<chip_entry>& chips() { return chip_table(); }

const chip_entry* find_chip(const std::string& name) {
    for (const chip_entry& c : chip_table())
        if (same_name(name, c.name)) return &c;
    return nullptr;
}

std::string chip_label(const chip_entry& chip) {
    const char* about = chip.about ? chip.about : "";
    const size_t n = std::strcspn(about, ": ,");
    return n ? std::string(about, n) : std::string(chip.name);
}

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
// Transfers are cut into calls of this many units when a progress line is
// shown: a multiple of the library's 144-byte pieces.
constexpr long long progress_step = 1152;

// The chip named by the command's first argument, or nullptr after a message.
const chip_entry* chip_argument(const context& ctx, const char* command) {
    if (ctx.args.empty()) {
        usage_error(std::string(command) + " needs a chip (cardrw chips lists them)");
        return nullptr;
    }
    const chip_entry* chip = find_chip(ctx.args[0]);
    if (!chip) usage_error("unknown chip '" + ctx.args[0] + "' (cardrw chips lists them)");
    return chip;
}

const char* unit_name(const chip_entry& chip, long long n) {
    if (chip.bytes_per_unit == 2) return n == 1 ? "word" : "words";
    return n == 1 ? "byte" : "bytes";
}

uint16_t zone_count(const chip_entry& chip) {
    return chip.zone_size ? uint16_t((chip.size + chip.zone_size - 1) / chip.zone_size) : 1;
}

bool parse_place(const chip_entry& chip, const std::string& text, chip_address& at) {
    const size_t colon = text.find(':');
    long long v = 0;
    if (!chip.zoned) {
        if (colon != std::string::npos) {
            usage_error("the " + chip_label(chip) + " has no zones: give a plain ADDRESS");
            return false;
        }
        if (!number_argument("address", text, 0, max_units - 1, v)) return false;
        at.address = int16_t(v);
        return true;
    }
    if (colon == std::string::npos) {
        usage_error("the " + chip_label(chip) + " takes ZONE:ADDRESS, for instance 1:0x10");
        return false;
    }
    if (!number_argument("zone", text.substr(0, colon), 0, chip.size ? zone_count(chip) - 1 : 32767, v)) return false;
    at.zone = int16_t(v);
    if (!number_argument("address", text.substr(colon + 1), 0, max_units - 1, v)) return false;
    at.address = int16_t(v);
    return true;
}

// Refuses a range past the chip's memory, with the limits.
bool check_range(const chip_entry& chip, chip_address at, long long length) {
    if (!chip.size) return true;
    const std::string label = chip_label(chip);
    if (!chip.zoned) {
        if (at.address + length <= chip.size) return true;
        usage_error("address " + std::to_string(at.address) + " + length " + std::to_string(length) +
                    " is past the end of the " + label + "'s " + std::to_string(chip.size) + " " +
                    unit_name(chip, chip.size));
        return false;
    }
    const uint32_t zone_start = uint32_t(at.zone) * chip.zone_size;
    const uint32_t this_zone = std::min<uint32_t>(chip.zone_size, chip.size - zone_start);
    if (uint32_t(at.address) >= this_zone) {
        usage_error("address " + std::to_string(at.address) + " is past the end of zone " + std::to_string(at.zone) +
                    " of the " + label + " (" + std::to_string(this_zone) + " " + unit_name(chip, this_zone) + ")");
        return false;
    }
    if (zone_start + uint32_t(at.address) + length <= chip.size) return true;
    usage_error("zone " + std::to_string(at.zone) + " address " + std::to_string(at.address) + " + length " +
                std::to_string(length) + " is past the end of the " + label + "'s " + std::to_string(chip.size) + " " +
                unit_name(chip, chip.size));
    return false;
}

std::string place_text(const chip_entry& chip, chip_address at) {
    char text[40];
    const unsigned byte_address = unsigned(at.address) * chip.bytes_per_unit;
    if (chip.zoned)
        std::snprintf(text, sizeof text, chip.paged ? "page %d, offset 0x%04X" : "zone %d, 0x%04X", at.zone,
                      byte_address);
    else
        std::snprintf(text, sizeof text, "0x%04X", byte_address);
    return text;
}

int unsupported(const chip_entry& chip, const char* what) {
    return usage_error("the " + chip_label(chip) + " has no " + what);
}

// Why the library refused a place or length that the tool's own check let
// through (a chip's rule that a size alone does not say), or empty.
std::string range_reason(const chip_entry& chip, int code) {
    if (code != err_address && code != err_length) return {};
    return "the " + chip_label(chip) + " does not take this " + (code == err_address ? "place" : "length") +
           " for this operation";
}

// The reason for a card's refusal of an operation that may need a code.
std::string refusal_reason(const context& ctx, const chip_entry& chip, int code) {
    if (std::string range = range_reason(chip, code); !range.empty()) return range;
    if (transport_failure(code) || code == err_card_type) return {};
    if (chip.present_code && !ctx.code_given)
        return "the card refused it: the " + chip_label(chip) + " needs its security code first (give --code HEX)";
    return "the card refused it";
}

// Shows the attempts left, presents the code once and shows the attempts
// left after it: a wrong code costs an attempt on a real card, so nothing is
// ever repeated. 0 when the code was accepted, else the exit status.
int present_code_once(const context& ctx, const chip_entry& chip, std::vector<uint8_t> code) {
    if (!chip.present_code) return unsupported(chip, "security code");
    const std::string label = chip_label(chip);
    int16_t left = 0;
    if (chip.attempts) {
        if (int r = report("reading the " + label + "'s attempt counter", chip.attempts(ctx.handle, &left))) return r;
        std::printf("attempts left: %d\n", left);
        if (left == 0) {
            std::fprintf(stderr, "cardrw: the %s is locked (no attempts left); the code was not presented\n",
                         label.c_str());
            return 1;
        }
    } else {
        std::printf("attempts left: not counted by the %s\n", label.c_str());
    }
    std::fflush(stdout);
    const int16_t r = chip.present_code(ctx.handle, int16_t(code.size()), code.data());
    if (r == 0) std::printf("code accepted\n");
    int16_t after = 0;
    const bool counted = chip.attempts && chip.attempts(ctx.handle, &after) == 0;
    if (counted) std::printf("attempts left now: %d\n", after);
    std::fflush(stdout);
    if (r == 0) return 0;
    std::string reason;
    if (!transport_failure(r))
        reason = counted && after < left ? "the card refused the code (" + std::to_string(after) + " attempt" +
                                               (after == 1 ? "" : "s") + " left)"
                                         : "the card refused the code";
    return report("presenting the " + label + "'s code", r, reason);
}

// Runs op over [at, at + units) in steps when a progress line is shown, in
// one call otherwise. Zoned chips always go in one call.
template <class Op>
int16_t in_steps(const chip_entry& chip, chip_address at, long long units, const char* what, Op op) {
    progress line(what, size_t(units) * chip.bytes_per_unit);
    if (!line.shown() || chip.zoned || units <= progress_step) {
        line.update(0);
        const int16_t r = op(at, int16_t(units), size_t(0));
        if (r == 0) line.update(size_t(units) * chip.bytes_per_unit);
        return r;
    }
    for (long long done = 0; done < units;) {
        const long long n = std::min(progress_step, units - done);
        chip_address step = at;
        step.address = int16_t(at.address + done);
        if (int16_t r = op(step, int16_t(n), size_t(done) * chip.bytes_per_unit)) return r;
        done += n;
        line.update(size_t(done) * chip.bytes_per_unit);
    }
    return 0;
}

int16_t read_range(const context& ctx, const chip_entry& chip, chip_address at, long long units,
                   std::vector<uint8_t>& data, const char* what) {
    data.assign(size_t(units) * chip.bytes_per_unit, 0);
    return in_steps(chip, at, units, what, [&](chip_address a, int16_t n, size_t offset) {
        return chip.read(ctx.handle, a, n, data.data() + offset);
    });
}

// CHIP PLACE LENGTH of read and erase.
struct range_request {
    const chip_entry* chip = nullptr;
    chip_address at;
    long long length = 0;
};

// Checks the arguments of a command on CHIP PLACE LENGTH, then opens the
// reader and presents the code when one is given: 0 to go on, else the exit
// status.
int start_range_command(context& ctx, const char* command, bool (*supported)(const chip_entry&), const char* function,
                        range_request& rq) {
    rq.chip = chip_argument(ctx, command);
    if (!rq.chip) return 2;
    const chip_entry& chip = *rq.chip;
    if (!supported(chip)) return unsupported(chip, function);
    if (ctx.args.size() != 3)
        return usage_error(std::string(command) +
                           (chip.zoned ? " takes CHIP ZONE:ADDRESS LENGTH" : " takes CHIP ADDRESS LENGTH"));
    if (!parse_place(chip, ctx.args[1], rq.at) || !number_argument("length", ctx.args[2], 1, max_units, rq.length) ||
        !check_range(chip, rq.at, rq.length))
        return 2;
    if (int r = open_reader(ctx)) return r;
    return ctx.code_given ? present_code_once(ctx, chip, ctx.code) : 0;
}

int read(context& ctx) {
    range_request rq;
    if (int r = start_range_command(
            ctx, "read", [](const chip_entry& c) { return c.read != nullptr; }, "read function", rq))
        return r;
    const chip_entry* chip = rq.chip;
    const chip_address at = rq.at;
    const long long length = rq.length;
    std::vector<uint8_t> data;
    const int16_t r = read_range(ctx, *chip, at, length, data, "reading");
    if (r)
        return report("reading " + std::to_string(length) + " " + unit_name(*chip, length) + " at " +
                          place_text(*chip, at) + " of the " + chip_label(*chip),
                      r, range_reason(*chip, r));
    return put_output(ctx, data, uint32_t(at.address) * chip->bytes_per_unit) ? 0 : 1;
}

int write(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "write");
    if (!chip) return 2;
    if (!chip->write) return unsupported(*chip, "write function");
    chip_address at;
    if (ctx.args.size() < 2)
        return usage_error(chip->zoned ? "write takes CHIP ZONE:ADDRESS HEX... (or -f FILE)"
                                       : "write takes CHIP ADDRESS HEX... (or -f FILE)");
    if (!parse_place(*chip, ctx.args[1], at)) return 2;
    std::vector<uint8_t> data;
    if (!data_arguments(ctx, 2, data)) return 2;
    if (data.size() % chip->bytes_per_unit)
        return usage_error("the " + chip_label(*chip) + " takes whole words of 2 bytes");
    const long long units = (long long)(data.size() / chip->bytes_per_unit);
    if (units > max_units) return usage_error("at most " + std::to_string(max_units) + " units in one write");
    if (!check_range(*chip, at, units)) return 2;
    if (int r = open_reader(ctx)) return r;
    if (ctx.code_given)
        if (int r = present_code_once(ctx, *chip, ctx.code)) return r;

    const std::string place = place_text(*chip, at);
    const std::string what = "writing " + std::to_string(data.size()) +
                             (data.size() == 1 ? " byte at " : " bytes at ") + place + " of the " + chip_label(*chip);
    int16_t r = in_steps(*chip, at, units, "writing", [&](chip_address a, int16_t n, size_t offset) {
        return chip->write(ctx.handle, a, n, data.data() + offset);
    });
    if (r) return report(what, r, refusal_reason(ctx, *chip, r));
    const bool verify = ctx.verify && chip->read;
    if (verify) {
        std::vector<uint8_t> back;
        r = read_range(ctx, *chip, at, units, back, "verifying");
        if (r) return report("reading back what was written at " + place, r);
        const auto diff = std::mismatch(data.begin(), data.end(), back.begin());
        if (diff.first != data.end()) {
            const size_t i = size_t(diff.first - data.begin());
            std::fprintf(stderr,
                         "cardrw: %s: the read-back differs at 0x%04X: 0x%02X was written, 0x%02X reads back (a "
                         "protected byte?)\n",
                         what.c_str(), unsigned(at.address * chip->bytes_per_unit + i), data[i], back[i]);
            return 1;
        }
    }
    std::printf("%zu byte%s written%s at %s\n", data.size(), data.size() == 1 ? "" : "s", verify ? " and verified" : "",
                place.c_str());
    return 0;
}

int erase(context& ctx) {
    range_request rq;
    if (int r = start_range_command(
            ctx, "erase", [](const chip_entry& c) { return c.erase != nullptr; }, "erase function", rq))
        return r;
    const chip_entry* chip = rq.chip;
    const chip_address at = rq.at;
    const long long length = rq.length;
    const std::string place = place_text(*chip, at);
    const int16_t r = chip->erase(ctx.handle, at, int16_t(length));
    if (r)
        return report("erasing " + std::to_string(length) + " " + unit_name(*chip, length) + " at " + place +
                          " of the " + chip_label(*chip),
                      r, refusal_reason(ctx, *chip, r));
    std::printf("%lld %s erased at %s\n", length, unit_name(*chip, length), place.c_str());
    return 0;
}

int verify_code(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "verify-code");
    if (!chip) return 2;
    if (!chip->present_code) return unsupported(*chip, "security code");
    std::vector<uint8_t> code;
    if (ctx.args.size() < 2) return usage_error("verify-code takes CHIP HEX");
    for (size_t i = 1; i < ctx.args.size(); ++i) {
        std::string error;
        // The code itself is not repeated in the message.
        if (!parse_hex(ctx.args[i], code, error)) return usage_error("verify-code takes the code as hex: " + error);
    }
    if (code.size() > 255) return usage_error("a code is at most 255 bytes");
    if (int r = open_reader(ctx)) return r;
    return present_code_once(ctx, *chip, code);
}

// Without a chip: which chip the card is, by chk_card.
int detect_any(context& ctx) {
    if (int r = open_reader(ctx)) return r;
    const int16_t type = chk_card(ctx.handle);
    if (type == CARDRW_TYPE_NONE) {
        std::printf("card type 0: not recognised\n");
        return 1;
    }
    const char* name = type_name(type);
    std::printf("card type %d: %s\n", type, name ? name : "unknown");
    return 0;
}

int detect(context& ctx) {
    if (ctx.args.empty()) return detect_any(ctx);
    const chip_entry* chip = chip_argument(ctx, "detect");
    if (!chip) return 2;
    if (!chip->detect) return unsupported(*chip, "detection function");
    if (ctx.args.size() != 1) return usage_error("detect takes CHIP");
    if (int r = open_reader(ctx)) return r;
    const int16_t r = chip->detect(ctx.handle);
    if (r == 0 && chip->detect_untested) {
        std::printf("%s: accepted without a test (this chip has no identification)\n", chip->name);
        return 0;
    }
    if (r == 0) {
        std::printf("%s: detected\n", chip->name);
        return 0;
    }
    if (r == err_card_type) {
        std::printf("%s: not detected\n", chip->name);
        return 1;
    }
    return report("detecting the " + chip_label(*chip), r);
}

int erase_all(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "erase-all");
    if (!chip) return 2;
    if (!chip->erase_all) return unsupported(*chip, "erase-all function");
    if (ctx.args.size() != 1) return usage_error("erase-all takes CHIP");
    if (int r = open_reader(ctx)) return r;
    if (int r = report("erasing the whole " + chip_label(*chip), chip->erase_all(ctx.handle))) return r;
    std::printf("%s: erased\n", chip->name);
    return 0;
}

int list_chips(context& ctx) {
    if (!ctx.args.empty()) return usage_error("chips takes no arguments");
    for (const chip_entry& c : chips()) std::printf("  %-10s %s\n", c.name, c.about);
    return 0;
}

constexpr const char* place_help =
    "ADDRESS and LENGTH are decimal or 0x-prefixed hex, in bytes (in 16-bit words on the 93c46a). On zoned chips (the "
    "1608) the place is ZONE:ADDRESS, for instance 1:0x10. A range past the chip's memory is refused before anything "
    "is sent. Chip names are those of cardrw chips, in any case.";

command_registrar read_cmd("read", "CHIP ADDRESS LENGTH  read card memory (a hex dump, or raw with -o)", read,
                           access::checked, opt_output | opt_code, place_help);
command_registrar write_cmd(
    "write", "CHIP ADDRESS [HEX...]  write card memory, read it back and compare", write, access::checked,
    opt_input | opt_no_verify | opt_code,
    "The data is pairs of hex digits (spaces or colons may separate them), or the bytes of -f FILE. Chips that can be "
    "read are read back and compared unless --no-verify is given. Chips with a security code take writes after --code "
    "HEX. ADDRESS as for read: decimal or 0x-prefixed hex, ZONE:ADDRESS on zoned chips.");
command_registrar erase_cmd("erase", "CHIP ADDRESS LENGTH  erase card memory", erase, access::checked, opt_code,
                            place_help);
command_registrar verify_cmd("verify-code", "CHIP HEX  show the attempts left, present the code once", verify_code,
                             access::checked, 0,
                             "A wrong code costs an attempt: the code is presented once, never repeated, and the "
                             "attempts left are shown before and after.");
command_registrar detect_cmd("detect", "[CHIP]  is the card in the reader this chip? (no chip: which chip is it?)",
                             detect, access::checked);
command_registrar erase_all_cmd("erase-all", "CHIP  erase the whole card", erase_all, access::checked);
command_registrar chips_cmd("chips", "the chips that read, write, erase, verify-code and detect know", list_chips,
                            access::nothing);

}  // namespace
}  // namespace cardrw::tool
