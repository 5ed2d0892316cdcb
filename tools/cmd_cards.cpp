// Memory-card commands: read, write, verify-code, detect, erase-all and the
// list of chips, over the chip table of tools/chips.h.
#include <algorithm>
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
}  // namespace

chip_registrar::chip_registrar(const chip_entry& chip) {
    auto& t = chip_table();
    auto at = std::lower_bound(t.begin(), t.end(), chip,
                               [](const chip_entry& a, const chip_entry& b) { return std::strcmp(a.name, b.name) < 0; });
    t.insert(at, chip);
}

const std::vector<chip_entry>& chips() { return chip_table(); }

const chip_entry* find_chip(const std::string& name) {
    for (const chip_entry& c : chip_table())
        if (name == c.name) return &c;
    return nullptr;
}

namespace {

// The largest transfer the tool asks for: more than any chip of the table holds.
constexpr long max_length = 32767;

bool parse_short(const std::string& text, int16_t& value) {
    long v = 0;
    if (!parse_int(text, v) || v < -32768 || v > 32767) return false;
    value = int16_t(v);
    return true;
}

// The chip named by the command's first argument, or nullptr after a message.
const chip_entry* chip_argument(const context& ctx, const char* command) {
    if (ctx.args.empty()) {
        std::fprintf(stderr, "cardrw: %s needs a chip (see cardrw chips)\n", command);
        return nullptr;
    }
    const chip_entry* chip = find_chip(ctx.args[0]);
    if (!chip) std::fprintf(stderr, "cardrw: unknown chip '%s' (see cardrw chips)\n", ctx.args[0].c_str());
    return chip;
}

bool parse_place(const chip_entry& chip, const std::string& text, chip_address& at) {
    const size_t colon = text.find(':');
    if (chip.zoned != (colon != std::string::npos)) return false;
    if (!chip.zoned) return parse_short(text, at.address);
    return parse_short(text.substr(0, colon), at.zone) && parse_short(text.substr(colon + 1), at.address);
}

int unsupported(const chip_entry& chip, const char* what) {
    std::fprintf(stderr, "cardrw: the %s has no %s\n", chip.name, what);
    return 2;
}

int read(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "read");
    if (!chip) return 2;
    if (!chip->read) return unsupported(*chip, "read function");
    chip_address at;
    long length = 0;
    if (ctx.args.size() != 3 || !parse_place(*chip, ctx.args[1], at) || !parse_int(ctx.args[2], length) ||
        length < 1 || length > max_length)
        return usage_error(chip->zoned ? "read takes CHIP ZONE:ADDRESS LENGTH" : "read takes CHIP ADDRESS LENGTH");
    std::vector<uint8_t> data(size_t(length) * chip->bytes_per_unit);
    if (int r = report("read", chip->read(ctx.handle, at, int16_t(length), data.data()))) return r;
    hex_dump(data.data(), data.size(), uint32_t(at.address) * chip->bytes_per_unit);
    return 0;
}

int write(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "write");
    if (!chip) return 2;
    if (!chip->write) return unsupported(*chip, "write function");
    chip_address at;
    std::vector<uint8_t> data;
    bool ok = ctx.args.size() >= 3 && parse_place(*chip, ctx.args[1], at);
    for (size_t i = 2; ok && i < ctx.args.size(); ++i) ok = parse_hex(ctx.args[i], data);
    if (!ok || data.size() % chip->bytes_per_unit || data.size() / chip->bytes_per_unit > size_t(max_length))
        return usage_error(chip->zoned ? "write takes CHIP ZONE:ADDRESS HEX..." : "write takes CHIP ADDRESS HEX...");
    const int16_t units = int16_t(data.size() / chip->bytes_per_unit);
    if (int r = report("write", chip->write(ctx.handle, at, units, data.data()))) return r;
    std::printf("%d byte%s written\n", int(data.size()), data.size() == 1 ? "" : "s");
    return 0;
}

// Shows the attempts left, then presents the code once: a wrong code costs
// an attempt on a real card, so nothing is ever repeated.
int verify_code(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "verify-code");
    if (!chip) return 2;
    if (!chip->present_code) return unsupported(*chip, "security code");
    std::vector<uint8_t> code;
    if (ctx.args.size() < 2) return usage_error("verify-code takes CHIP HEX");
    for (size_t i = 1; i < ctx.args.size(); ++i)
        if (!parse_hex(ctx.args[i], code)) return usage_error("verify-code takes CHIP HEX");
    if (code.size() > 255) return usage_error("the code is too long");
    int16_t left = 0;
    if (chip->attempts) {
        if (int r = report("reading the attempt counter", chip->attempts(ctx.handle, &left))) return r;
        std::printf("attempts left: %d\n", left);
        if (left == 0) {
            std::fprintf(stderr, "cardrw: the card is locked; the code was not presented\n");
            return 1;
        }
    } else {
        std::printf("attempts left: not counted by the %s\n", chip->name);
    }
    const int16_t r = chip->present_code(ctx.handle, int16_t(code.size()), code.data());
    if (r == 0) {
        std::printf("code accepted\n");
        return 0;
    }
    report("presenting the code", r);
    if (chip->attempts && chip->attempts(ctx.handle, &left) == 0) std::printf("attempts left now: %d\n", left);
    return 1;
}

// The tool's chip name of each card type chk_card names.
const char* type_name(int16_t type) {
    switch (type) {
        case CARDRW_TYPE_AT24C01A: return "24c01a";
        case CARDRW_TYPE_AT24C02: return "24c02";
        case CARDRW_TYPE_AT24C04: return "24c04";
        case CARDRW_TYPE_AT24C08: return "24c08";
        case CARDRW_TYPE_AT24C16: return "24c16";
        case CARDRW_TYPE_AT24C32: return "24c32";
        case CARDRW_TYPE_AT24C64: return "24c64";
        case CARDRW_TYPE_AT45D041: return "45d041";
        case CARDRW_TYPE_SSF1101: return "ssf1101";
        case CARDRW_TYPE_SLE4442: return "sle4442 (or sle4432)";
        case CARDRW_TYPE_2042: return "2042";
        case CARDRW_TYPE_SLE4428: return "sle4428";
        case CARDRW_TYPE_SLE4404: return "sle4404";
        case CARDRW_TYPE_SLE4406: return "sle4406";
        case CARDRW_TYPE_AT88SC102: return "102 (or 101)";
        case CARDRW_TYPE_AT88SC1604: return "1604";
        case CARDRW_TYPE_AT88SC1604B: return "1604b (or 1604c)";
        case CARDRW_TYPE_AT93C46A: return "93c46a";
        case CARDRW_TYPE_AT93C46: return "93c46";
        case CARDRW_TYPE_AT93C57: return "93c57";
        default: return nullptr;
    }
}

// Without a chip: which chip the card is, by chk_card.
int detect_any(context& ctx) {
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
    return report("detection", r);
}

int erase_all(context& ctx) {
    const chip_entry* chip = chip_argument(ctx, "erase-all");
    if (!chip) return 2;
    if (!chip->erase_all) return unsupported(*chip, "erase-all function");
    if (ctx.args.size() != 1) return usage_error("erase-all takes CHIP");
    if (int r = report("erase-all", chip->erase_all(ctx.handle))) return r;
    std::printf("%s: erased\n", chip->name);
    return 0;
}

int list_chips(context&) {
    for (const chip_entry& c : chips()) std::printf("  %-10s %s\n", c.name, c.about);
    return 0;
}

command_registrar read_cmd("read", "CHIP ADDRESS LENGTH  read card memory (hex dump)", read);
command_registrar write_cmd("write", "CHIP ADDRESS HEX...  write card memory", write);
command_registrar verify_cmd("verify-code", "CHIP HEX  show the attempts left, present the code once", verify_code);
command_registrar detect_cmd("detect", "[CHIP]  is the card in the reader this chip? (no chip: which chip is it?)",
                             detect);
command_registrar erase_all_cmd("erase-all", "CHIP  erase the whole card", erase_all);
command_registrar chips_cmd("chips", "the chips that read, write, verify-code and detect know", list_chips, false);

}  // namespace
}  // namespace cardrw::tool
