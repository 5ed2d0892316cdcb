/*
 * Plays five memory chips with one set of rules, the differences between them being held in layout
 * tables. serve() checks the variant byte, cuts the address to 16 bits and passes the frame to
 * read(), change() or present(). A presentation leaves its outcome in code_ok or erase_ok, and
 * later reads and changes consult those flags through zone_open(), code_open() and may_change(),
 * so a code has to be presented before the access that needs it. Power off drops the flags and the
 * fake fuse, while memory and personalisation stay.
 */
#include "sim/card_at88sc.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/cards.h"

namespace cardrw::sim {

namespace {

constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_present = 0x64;
constexpr uint8_t cmd_write_code = 0x66;
constexpr uint8_t cmd_present_erase = 0x68;
constexpr uint8_t cmd_personalise = 0x73;
constexpr uint8_t cmd_erase = 0x76;
constexpr uint8_t cmd_fake_fuse = 0x80;

// may_change() refuses these leading bytes whatever has been presented, so each layout's id list
// must be this long.
constexpr size_t id_bytes = 2;
constexpr size_t largest_read = 255;

// A 1604-family code of zone z: 2 bytes with a one-byte counter (or none).
at88sc_code code_1604(uint32_t at, uint32_t counter, size_t zone) {
    // A counter address of 0 can stand for "none" because the identification bytes lie there. Zone
    // 2 of the 1604 passes 0, gets counter_bytes 0, and present() then only compares the code.
    return at88sc_code{
        .at = at, .length = 2, .counter = counter, .counter_bytes = uint8_t(counter ? 1 : 0), .zone = zone};
}

// The 1604 family: five zones, a security code per zone, an erase code for
// zones 1 to 4 (each just behind the zone's security code).
at88sc_layout layout_1604(const char* name, uint8_t variant, uint8_t present_variant, std::vector<uint32_t> bases,
                          std::vector<uint32_t> codes, std::vector<uint32_t> counters,
                          std::vector<uint32_t> erase_codes, std::vector<uint32_t> erase_counters, uint32_t personalise,
                          std::vector<uint8_t> slow, std::vector<uint8_t> id) {
    at88sc_layout l{.name = name,
                    .target = 0x73,
                    .variant = variant,
                    .present_variant = present_variant,
                    .size = 2048,
                    .zone_base = std::move(bases),
                    .personalise = personalise,
                    .slow_commands = std::move(slow),
                    .id = std::move(id)};
    // The two lists run in parallel and the index is not checked against counters, so counters
    // needs at least as many entries as codes.
    for (size_t z = 0; z < codes.size(); ++z) l.security.push_back(code_1604(codes[z], counters[z], z));
    // Zone 0 has no erase code, hence the shift by one: on the 1604, entry 1 (code at 1224,
    // counter at 1226) erases zone 2, which starts at 1227.
    for (size_t i = 0; i < erase_codes.size(); ++i)
        l.erase.push_back(code_1604(erase_codes[i], erase_counters[i], i + 1));
    return l;
}

}  // namespace

// The erase counter spans 16 bytes with all bits in use, which gives 16 * 8 = 128 attempts before
// it is empty.
const at88sc_layout at88sc_card::at88sc101{
    .name = "101",
    .target = 0x71,
    .variant = 0,
    .present_variant = 0,
    .size = 196,
    .zone_base = {0, 22},
    .security = {{.at = 10, .length = 2, .counter = 12, .counter_bytes = 1, .zone = 0}},
    .erase = {{.at = 150, .length = 4, .counter = 154, .counter_bytes = 16, .zone = 1}},
    .personalise = 0,
    .slow_commands = {},
    .id = {0x0F, 0x0F},
    .read_target = 0x72};

// One security code opens every zone; bits 4 to 7 of byte 12 are its attempts.
const at88sc_layout at88sc_card::at88sc102{
    .name = "102",
    .target = 0x72,
    .variant = 0,
    .present_variant = 0,
    .size = 196,
    .zone_base = {0, 22, 92},
    .security = {{.at = 10, .length = 2, .counter = 12, .counter_bytes = 1, .mask = 0xF0, .zone = 0}},
    .erase = {{.at = 86, .length = 6, .zone = 1},
              {.at = 156, .length = 4, .counter = 160, .counter_bytes = 16, .zone = 2}},
    .personalise = 0xC2,
    .slow_commands = {},
    .id = {0x71, 0x55}};

const at88sc_layout at88sc_card::at88sc1604 =
    layout_1604("1604", 0x00, 0x00, {0, 27, 1227, 1488, 1749}, {10, 21, 1222, 1483, 1744}, {12, 23, 0, 0, 0},
                {24, 1224, 1485, 1746}, {26, 1226, 1487, 1748}, 0x07F4, {cmd_write, cmd_write_code}, {0x31, 0x3A});
const at88sc_layout at88sc_card::at88sc1604b =
    layout_1604("1604b", 0x0B, 0x0B, {0, 27, 545, 1063, 1581}, {10, 21, 539, 1057, 1575}, {12, 23, 541, 1059, 1577},
                {24, 542, 1060, 1578}, {26, 544, 1062, 1580}, 0x07FC, {cmd_write, cmd_erase}, {0x72, 0x55});
const at88sc_layout at88sc_card::at88sc1604c =
    layout_1604("1604c", 0x0B, 0x00, {0, 27, 544, 1061, 1578}, {10, 21, 539, 1056, 1573}, {12, 23, 0, 0, 0},
                {24, 541, 1058, 1575}, {26, 543, 1060, 1577}, 0x07FC, {cmd_write, cmd_erase}, {0x72, 0x55});

// The flag vectors are sized from the parameter, not from layout_, because layout_ is declared
// after them and is not yet constructed at that point.
at88sc_card::at88sc_card(const at88sc_layout& layout)
    : memory_card(layout.name, layout.target, layout.size),
      code_ok(layout.security.size()),
      erase_ok(layout.erase.size()),
      layout_(layout) {
    set_bytes(0, layout_.id);
}

// Switching on changes nothing. Switching off leaves personalised alone, as it belongs to the
// saved state; load_extra() also uses this call to end a session.
void at88sc_card::power(bool on) {
    if (on) return;
    std::fill(code_ok.begin(), code_ok.end(), false);
    std::fill(erase_ok.begin(), erase_ok.end(), false);
    fake_fuse = false;
}

// Finds the last zone that starts at or below address, so zone_base must ascend from 0. On the
// 102, address 91 gives zone 1 and 92 gives zone 2. An address past the end of the chip counts as
// the last zone, so ranges have to be checked elsewhere.
size_t at88sc_card::zone_of(uint32_t address) const {
    size_t z = 0;
    while (z + 1 < layout_.zone_base.size() && layout_.zone_base[z + 1] <= address) ++z;
    return z;
}

// The code (or its counter) holding address, or nullptr.
const at88sc_code* at88sc_card::code_at(const std::vector<at88sc_code>& codes, uint32_t address, size_t* index) const {
    for (size_t i = 0; i < codes.size(); ++i) {
        const at88sc_code& k = codes[i];
        const bool in_code = address >= k.at && address < k.at + k.length;
        const bool in_counter = k.counter_bytes && address >= k.counter && address < k.counter + k.counter_bytes;
        if (in_code || in_counter) {
            // The index is written only on a match; present() relies on its own starting value of
            // 0 staying put otherwise.
            if (index) *index = i;
            return &k;
        }
    }
    return nullptr;
}

// Whether the security code that guards zone data has been presented; until
// the card is fixed, the issuer's code opens every zone.
bool at88sc_card::zone_open(size_t zone) const {
    if (issuer_open() && !fixed()) return true;
    // With a single security code (101, 102) the first pass answers for every zone. In the 1604
    // family the zone has to match, so once the card is fixed the issuer's code opens zone 0
    // alone.
    for (size_t i = 0; i < layout_.security.size(); ++i)
        if (layout_.security.size() == 1 || layout_.security[i].zone == zone) return code_ok[i];
    return false;
}

// A security code is open once presented; an erase code once the security
// code of its zone is; both once the issuer's code is.
bool at88sc_card::code_open(const at88sc_code& code) const { return issuer_open() || zone_open(code.zone); }

// Judges one byte; the first rule that matches decides. Codes and counters must come before the
// zone rule because they also lie inside the address range of a zone: 1224 on the 1604 is the
// erase code of zone 2, yet zone_of() puts it in zone 1.
bool at88sc_card::may_change(uint32_t address, bool erasing) const {
    if (address < id_bytes) return false;
    for (bool security : {true, false}) {
        const auto& codes = security ? layout_.security : layout_.erase;
        if (const at88sc_code* k = code_at(codes, address, nullptr)) {
            // code_at() matched, so an address outside the code's own bytes must be in its
            // counter. On the 102, address 11 is still the code (10 + 2 = 12 is the end) and 12 is
            // the counter.
            const bool counter = address < k->at || address >= k->at + k->length;
            return counter ? issuer_open() && !fixed() : code_open(*k);
        }
    }
    const size_t zone = zone_of(address);
    if (!zone_open(zone)) return false;
    if (zone == 0) return !fixed();
    // The flag byte is itself part of the zone, so once bit 7 is cleared this line also refuses
    // erasing the flag, and no frame can lift the protection.
    if (!(memory()[layout_.zone_base[zone]] & 0x80)) return false;  // write-protected
    // Only erasing asks for the erase code; a write can do no more than clear bits and passes with
    // the security code alone.
    if (erasing && fixed()) {
        for (size_t i = 0; i < layout_.erase.size(); ++i)
            if (layout_.erase[i].zone == zone) return erase_ok[i];
        return false;
    }
    return true;
}

// Protected bytes come back as zeros in an otherwise normal answer, so the host gets no refusal
// for them.
answer at88sc_card::read(uint32_t address, uint16_t count) const {
    if (count > largest_read) return status_only(status::out_of_range);
    answer a = read_answer(address, count);
    for (size_t i = 0; i < a.data.size(); ++i) {
        const uint32_t at = address + uint32_t(i);
        bool hidden = false;
        for (bool security : {true, false}) {
            const at88sc_code* k = code_at(security ? layout_.security : layout_.erase, at, nullptr);
            // Only the code's own bytes are masked here. Its counter stays readable unless the
            // zone rule below hides it.
            if (k && at >= k->at && at < k->at + k->length) hidden = !code_open(*k);
        }
        const size_t zone = zone_of(at);
        // Zone 0 is left out because it has no flag byte. A flag of 0xBF has bit 6 clear, so the
        // whole zone, flag included, reads as zeros until its code is presented.
        if (zone && !(memory()[layout_.zone_base[zone]] & 0x40) && !zone_open(zone)) hidden = true;
        if (hidden) a.data[i] = 0;
    }
    return a;
}

answer at88sc_card::change(uint32_t address, const command& c, bool erasing) {
    // An erase carries its length as a two-byte count, whereas a write is as long as the data it
    // brings.
    const size_t n = erasing ? c.count() : c.tail_size;
    if (n == 0 || !fits(address, n) || (erasing && c.tail_size != 2)) return status_only(status::out_of_range);
    // Every byte is checked before the first is changed, so a refusal leaves memory whole. It also
    // lets one write clear bit 7 of a flag byte and still fill the bytes behind it.
    for (size_t i = 0; i < n; ++i)
        if (!may_change(address + uint32_t(i), erasing)) return status_only(status::refused);
    for (size_t i = 0; i < n; ++i) {
        uint8_t& b = memory()[address + i];
        // Writing 0x0F over 0xF0 gives 0x00, so new data needs an erase first wherever a bit must
        // return to 1.
        b = erasing ? 0xFF : uint8_t(b & c.tail[i]);
    }
    return {};
}

answer at88sc_card::present(const command& c, bool security) {
    const auto& codes = security ? layout_.security : layout_.erase;
    const uint32_t address = c.address & 0xFFFF;
    size_t i = 0;
    const at88sc_code* k = nullptr;
    // The short form works only where one code of the kind exists: address 0 names the 102's
    // security code, but not one of its two erase codes. Otherwise the address must be the code's
    // first byte, not a later one or its counter.
    if (address == 0 && codes.size() == 1)
        k = &codes[0];
    else if ((k = code_at(codes, address, &i)) && k->at != address)
        k = nullptr;
    // A wrong length is turned away before the counter is touched and so costs no attempt.
    if (!k || c.tail_size != k->length) return status_only(status::out_of_range);
    std::vector<bool>& held = security ? code_ok : erase_ok;
    bool unlocked = false;
    uint8_t s = status::ok;
    if (k->counter_bytes) {
        s = present_code(&memory()[k->counter], k->counter_bytes, k->mask, &memory()[k->at], c.tail, k->length,
                         unlocked);
    } else {
        unlocked = std::memcmp(&memory()[k->at], c.tail, k->length) == 0;
        s = unlocked ? status::ok : status::refused;
    }
    // Assigned on failure too, so a wrong presentation withdraws an earlier right one.
    held[i] = unlocked;
    return status_only(s);
}

bool at88sc_card::accepts(const command& c) const {
    return memory_card::accepts(c) || (layout_.read_target && c.target == layout_.read_target && c.code == cmd_read);
}

answer at88sc_card::serve(const command& c) {
    const uint8_t variant = uint8_t(c.address >> 24);
    const bool presenting = c.code == cmd_present;
    // The second variant byte is valid for 0x64 only; the 1604C still wants 0x0B for its erase
    // codes.
    if (variant != layout_.variant && !(presenting && variant == layout_.present_variant))
        return status_only(status::wrong_card);
    const uint32_t address = c.address & 0xFFFF;
    answer a;
    switch (c.code) {
        case cmd_read:
            if (c.tail_size != 2) return status_only(status::out_of_range);
            return read(address, c.count());
        case cmd_write:
        // Both commands follow the same path, since may_change() goes by address. They differ only
        // in whether the layout lists them as slow.
        case cmd_write_code:
            a = change(address, c, false);
            break;
        case cmd_erase:
            a = change(address, c, true);
            break;
        case cmd_present:
            return present(c, true);
        case cmd_present_erase:
            return present(c, false);
        case cmd_personalise:
            if (address != layout_.personalise || c.tail_size) return status_only(status::out_of_range);
            // The issuer's code must be held at this moment. No frame sets personalised back to
            // false, unlike the fake fuse.
            if (!issuer_open()) return status_only(status::refused);
            personalised = true;
            return {};
        case cmd_fake_fuse:
            if (address || c.tail_size != 1) return status_only(status::out_of_range);
            fake_fuse = c.tail[0] != 0;
            return {};
        default:
            return status_only(status::unknown_command);
    }
    // Reached only by writes and erases, as the other cases return directly. The delay applies to
    // their refusals as well.
    if (std::find(layout_.slow_commands.begin(), layout_.slow_commands.end(), c.code) != layout_.slow_commands.end())
        a.delay_ms = slow_ms;
    return a;
}

std::vector<uint8_t> at88sc_card::extra_state() const { return {uint8_t(personalised)}; }

bool at88sc_card::load_extra(const std::vector<uint8_t>& extra) {
    // Anything but a single 0 or 1 is rejected before the card is altered.
    if (extra.size() != 1 || extra[0] > 1) return false;
    personalised = extra[0] != 0;
    power(false);
    return true;
}

namespace {
// These objects stand behind the layouts in the same file, so the layouts are initialised first.
// Each call of a lambda builds a new card.
const card_registrar reg_101{"101", [] { return std::make_unique<at88sc_card>(at88sc_card::at88sc101); }};
const card_registrar reg_102{"102", [] { return std::make_unique<at88sc_card>(at88sc_card::at88sc102); }};
const card_registrar reg_1604{"1604", [] { return std::make_unique<at88sc_card>(at88sc_card::at88sc1604); }};
const card_registrar reg_1604b{"1604b", [] { return std::make_unique<at88sc_card>(at88sc_card::at88sc1604b); }};
const card_registrar reg_1604c{"1604c", [] { return std::make_unique<at88sc_card>(at88sc_card::at88sc1604c); }};
}  // namespace

}  // namespace cardrw::sim
