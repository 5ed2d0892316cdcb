/*
 * Simulates a card with user zones, a configuration memory and password and authentication checks.
 * serve picks a handler by command code; reads and writes first turn the frame's address into a
 * memory offset with locate, then ask may_access, and touch memory after both agree. Verify and
 * authenticate record what the host has proved in write_ok_, read_ok_ and authenticated_, which
 * the access checks consult. That session state ends at power off or reset, while the memory, with
 * its counters and fuse, stays.
 */
#include "sim/card_1608.h"

#include <cstring>
#include <memory>

#include "crypto/at88_cipher.h"
#include "sim/cards.h"

namespace cardrw::sim {
namespace {

constexpr uint8_t target_1608 = 0x74;

constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_reset = 0x63;
constexpr uint8_t cmd_verify = 0x64;
constexpr uint8_t cmd_authenticate = 0x6D;
constexpr uint8_t cmd_personalise = 0x71;

// The selector is the top byte of the address field; the zone is the byte below it.
constexpr uint8_t selector_zones = 0x00;
constexpr uint8_t selector_config = 0x01;

constexpr uint8_t reset_answer[] = {0x2C, 0xAA, 0x55, 0xA0};
constexpr size_t reset_area_end = 0x10;  // fixed at manufacture
constexpr size_t reset_area_read = 8;    // bytes a reset command may ask for

// Access register bits (clear = protection on).
constexpr uint8_t ar_write_open = 0x80;
constexpr uint8_t ar_read_open = 0x40;
constexpr uint8_t ar_no_auth = 0x20;
constexpr uint8_t ar_writable = 0x10;
// Not a flag but the number, 0 to 7, of the code set that guards the zone.
constexpr uint8_t ar_set = 0x07;

// The largest answer a short reply carries.
constexpr size_t largest_answer = 255;

using card = at88sc1608_card;

}  // namespace

at88sc1608_card::at88sc1608_card() : memory_card("1608", target_1608, config_base + config_size) {
    // Clears the area first, so that the answer bytes written next are not wiped.
    for (size_t a = 0; a < reset_area_end; ++a) config(a) = 0x00;
    for (size_t i = 0; i < sizeof reset_answer; ++i) config(i) = reset_answer[i];
}

void at88sc1608_card::power(bool on) {
    if (!on) forget_session();
}

// Bit i of each mask stands for code set i, so zero withdraws all the codes at once.
void at88sc1608_card::forget_session() {
    write_ok_ = read_ok_ = 0;
    authenticated_ = false;
}

answer at88sc1608_card::serve(const command& c) {
    switch (c.code) {
        case cmd_read: return read(c);
        case cmd_write: return write(c);
        case cmd_reset: return reset(c);
        case cmd_verify: return verify(c);
        case cmd_authenticate: return authenticate(c);
        case cmd_personalise: return personalise(c);
        default: return status_only(status::unknown_command);
    }
}

// The offset in memory() of n bytes at a frame's address field; false when
// the card has no such area or they do not fit in it.
bool at88sc1608_card::locate(uint32_t address, size_t n, size_t& at) const {
    // For example, 0x00020010 is selector 0, zone 2, start 0x10.
    const uint8_t selector = uint8_t(address >> 24), zone = uint8_t(address >> 16);
    const size_t start = address & 0xFFFF;
    size_t base = 0, size = 0;
    if (selector == selector_zones && zone < user_zones) {
        base = zone * user_zone_size;
        size = user_zone_size;
    } else if (selector == selector_zones && zone == user_zones) {
        base = user_zones * user_zone_size;
        size = zone8_size;
    } else if (selector == selector_config && zone == 0) {
        base = config_base;
        size = config_size;
    } else {
        return false;
    }
    // Zero bytes are refused here, so callers need no check of their own. The end is tested
    // against the zone's size, so an access cannot run on into the next zone.
    if (n == 0 || start + n > size) return false;
    at = base + start;
    return true;
}

// 0 when the host may read (write) the n bytes at the address field.
uint8_t at88sc1608_card::may_access(uint32_t address, size_t n, bool writing) const {
    // Call after locate has accepted the address: the zone indexes the access registers unchecked.
    const uint8_t selector = uint8_t(address >> 24), zone = uint8_t(address >> 16);
    if (selector == selector_config) return may_access_config(address & 0xFFFF, n, writing);
    // The zone after the user zones has no access register consulted: reads and writes both pass.
    if (zone == user_zones) return status::ok;
    // With 0x53, for example, both directions need authentication, reading needs no code, and
    // writing needs the write code of set 3.
    const uint8_t ar = config(access_registers + zone);
    const size_t set = ar & ar_set;
    if (!(ar & ar_no_auth) && !authenticated_) return status::refused;
    if (writing) {
        if (!(ar & ar_writable)) return status::refused;
        if (!(ar & ar_write_open) && !write_code_ok(set)) return status::refused;
    } else if (!(ar & ar_read_open) && !read_code_ok(set) && !write_code_ok(set)) {
        return status::refused;
    }
    return status::ok;
}

uint8_t at88sc1608_card::may_access_config(size_t start, size_t n, bool writing) const {
    // One refused byte refuses the whole range, before anything is moved.
    for (size_t a = start; a < start + n; ++a) {
        const bool in_seed = a >= secret_seed && a < secret_seed + 8;
        // Bytes 1..3 and 5..7 of a code set are the codes; 0 and 4 the counters.
        const bool is_code = a >= code_sets && a < fuse && (a - code_sets) % 4 != 0;
        // A set takes eight bytes: offset 13 is a code byte (13 % 4 is 1) of set 1 (13 / 8).
        const size_t set = is_code ? (a - code_sets) / 8 : 0;
        if (!writing) {
            // Before personalisation everything here is readable; afterwards the counters still
            // are.
            if (personalised() && (in_seed || (is_code && !write_code_ok(set)))) return status::refused;
            continue;
        }
        // Holds in both states, so the fuse changes through personalise and not through a write.
        if (a < reset_area_end || a == fuse) return status::refused;
        // Until personalisation the secure set's write code opens the rest. Afterwards just the
        // codes can change, each under its own set's write code.
        if (!personalised()) {
            if (!write_code_ok(secure_set)) return status::refused;
        } else if (!is_code || !write_code_ok(set)) {
            return status::refused;
        }
    }
    return status::ok;
}

answer at88sc1608_card::read(const command& c) {
    const size_t n = c.count();
    size_t at = 0;
    // The range is tested before the rights, which may_access relies on.
    if (c.tail_size != 2 || n > largest_answer || !locate(c.address, n, at)) return status_only(status::out_of_range);
    if (uint8_t s = may_access(c.address, n, false)) return status_only(s);
    answer a;
    a.data.assign(memory().begin() + long(at), memory().begin() + long(at + n));
    return a;
}

answer at88sc1608_card::write(const command& c) {
    size_t at = 0;
    if (!locate(c.address, c.tail_size, at)) return status_only(status::out_of_range);
    if (uint8_t s = may_access(c.address, c.tail_size, true)) return status_only(s);
    std::memcpy(memory().data() + at, c.tail, c.tail_size);
    return {};
}

// A reset ends the session and answers the first bytes of the reset area.
answer at88sc1608_card::reset(const command& c) {
    const size_t n = c.count();
    // A malformed reset is turned down before the session is touched.
    if (c.address != 0 || c.tail_size != 2 || n == 0 || n > reset_area_read) return status_only(status::out_of_range);
    forget_session();
    answer a;
    a.data.assign(memory().begin() + long(config_base), memory().begin() + long(config_base + n));
    return a;
}

// Tail: counter address, code number (i, or i + 8 for a read code), three code bytes.
answer at88sc1608_card::verify(const command& c) {
    if (c.address != 0 || c.tail_size != 5 || c.tail[1] > 15) return status_only(status::out_of_range);
    // Code number 10, for example, is the read code of set 2.
    const size_t set = c.tail[1] & 7;
    const bool read_code = c.tail[1] & 8;
    const size_t counter = counter_address(set, read_code);
    if (c.tail[0] != counter) return status_only(status::out_of_range);
    bool unlocked = false;
    const uint8_t s = present_code(&config(counter), 1, 0xFF, &config(counter + 1), c.tail + 2, 3, unlocked);
    uint16_t& held = read_code ? read_ok_ : write_ok_;
    // A failed attempt also withdraws an earlier success for the same set; the other sets keep
    // their bits.
    held = uint16_t(unlocked ? held | 1u << set : held & ~(1u << set));
    return status_only(s);
}

// Tail: the host's random value Q, then its answer out1.
answer at88sc1608_card::authenticate(const command& c) {
    if (c.address != 0 || c.tail_size != 16) return status_only(status::out_of_range);
    crypto::at88_cipher cipher;
    // Must run on the stored cryptogram before it is replaced below.
    cipher.set_init(&config(cryptogram), c.tail, &config(secret_seed));
    uint8_t expected[8], next[8];
    cipher.authenticate(expected, next);
    const uint8_t s = present_code(&config(auth_counter), 1, 0xFF, expected, c.tail + 8, 8, authenticated_);
    // Success alone moves the cryptogram on, so the next authentication starts from a new value.
    if (s == status::ok) std::memcpy(&config(cryptogram), next, 8);
    return status_only(s);
}

answer at88sc1608_card::personalise(const command& c) {
    if (c.address != 0 || c.tail_size != 0) return status_only(status::out_of_range);
    if (!write_code_ok(secure_set)) return status_only(status::refused);
    config(fuse) = 0x00;
    return {};
}

namespace {
// Constructing this object registers the model under its name with a factory; nothing else here
// calls it.
const card_registrar registration{"1608", [] { return std::make_unique<card>(); }};
}  // namespace

}  // namespace cardrw::sim
