// The virtual AT88SC1608 secure memory card (target 0x74).
//
// Memory, addressed by the frame's address field: selector, zone, 16-bit address.
//   selector 0, zones 0..7   eight user zones of 256 bytes
//   selector 0, zone 8       a ninth zone of 128 bytes, under no access register
//   selector 1, zone 0       the configuration area, 0x00..0x80:
//     0x00..0x0F  answer to reset (2C AA 55 A0, then zeros); fixed at manufacture
//     0x10 + z    access register of user zone z
//     0x18..0x1F  identification number
//     0x20        authentication attempt counter
//     0x28..0x2F  cryptogram (the card's half of an authentication)
//     0x30..0x37  secret seed
//     0x40 + 8i   attempt counter of write code i; 0x41..0x43 + 8i the code
//     0x44 + 8i   attempt counter of read code i;  0x45..0x47 + 8i the code
//     0x80        fuse byte: 0xFF until personalised, then 0x00
//   Everything else of the card starts as 0xFF (all codes FF FF FF).
//
// Access register of user zone z (a clear bit switches a protection on, so a
// fresh 0xFF leaves the zone open):
//   bit 7  writing needs the write code of the zone's code set
//   bit 6  reading needs the read code (or the write code) of the set
//   bit 5  reading and writing need an authentication
//   bit 4  the zone is read-only
//   bits 0..2  the code set
//
// Codes. A verify frame names code i (write) or i + 8 (read) and its counter
// address. A right code restores its counter to 0xFF and holds until the card
// is reset or loses power; a wrong one clears the counter's highest set bit
// and is refused; a counter of 0 refuses every presentation. The write code of
// set 7 is the secure code.
//
// Configuration area. Reading is free, except that once the card is
// personalised the secret seed is never readable and the codes of set i only
// after write code i. Bytes 0x00..0x0F and the fuse byte are never written by
// a write frame. Before personalisation every other byte is written after the
// secure code; afterwards only the codes of set i are, after write code i.
// Personalising needs the secure code and clears the fuse byte.
//
// Authentication (0x6D). The host reads the cryptogram C, picks 8 random
// bytes Q and runs the cipher over first value C, second value Q and third
// value the secret seed G (SetInit(C, Q, G), Authenticate(out1, out2)); it
// sends Q and out1. The card computes the same; when out1 matches it counts
// the host as authenticated, restores its attempt counter and replaces its
// cryptogram with out2, so the host can check the card in turn by reading the
// cryptogram back. A mismatch is refused and costs an attempt (counter at
// 0x20, as for the codes).
//
// A command the card refuses changes nothing but the attempt counters.
// State files hold the memory (user zones, zone 8, configuration area); the
// unlocked codes and the authentication are lost as on a power cycle.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/at88_cipher.h"
#include "sim/cards.h"
#include "sim/statuses.h"

namespace cardrw::sim {
namespace {

constexpr uint8_t target_1608 = 0x74;

constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_reset = 0x63;
constexpr uint8_t cmd_verify = 0x64;
constexpr uint8_t cmd_authenticate = 0x6D;
constexpr uint8_t cmd_personalise = 0x71;

constexpr uint8_t selector_zones = 0x00;
constexpr uint8_t selector_config = 0x01;

constexpr size_t user_zones = 8;
constexpr size_t user_zone_size = 256;
constexpr size_t zone8_size = 128;

// Configuration area.
constexpr size_t config_size = 0x81;
constexpr uint8_t reset_answer[] = {0x2C, 0xAA, 0x55, 0xA0};
constexpr size_t reset_area_end = 0x10;  // fixed at manufacture
constexpr size_t reset_area_read = 8;    // bytes a reset command may ask for
constexpr size_t access_registers = 0x10;
constexpr size_t auth_counter = 0x20;
constexpr size_t cryptogram = 0x28;
constexpr size_t secret_seed = 0x30;
constexpr size_t code_sets = 0x40;
constexpr size_t fuse = 0x80;
constexpr size_t secure_set = 7;

// Access register bits (clear = protection on).
constexpr uint8_t ar_write_open = 0x80;
constexpr uint8_t ar_read_open = 0x40;
constexpr uint8_t ar_no_auth = 0x20;
constexpr uint8_t ar_writable = 0x10;
constexpr uint8_t ar_set = 0x07;

// The largest answer a short reply carries.
constexpr size_t largest_answer = 255;

constexpr size_t counter_address(size_t set, bool read) { return code_sets + 8 * set + (read ? 4 : 0); }

// One failed attempt clears the counter's highest set bit.
constexpr uint8_t spend_attempt(uint8_t counter) { return uint8_t(counter & ~std::bit_floor(counter)); }

class at88sc1608_card final : public card_model {
public:
    at88sc1608_card() {
        for (auto& z : user_) z.fill(0xFF);
        zone8_.fill(0xFF);
        config_.fill(0xFF);
        std::fill(config_.begin(), config_.begin() + reset_area_end, 0x00);
        std::memcpy(config_.data(), reset_answer, sizeof reset_answer);
    }

    std::string name() const override { return "1608"; }

    answer handle(const command& c) override {
        if (c.target != target_1608) return {status::wrong_card, {}, 0};
        switch (c.code) {
            case cmd_read: return read(c);
            case cmd_write: return write(c);
            case cmd_reset: return reset(c);
            case cmd_verify: return verify(c);
            case cmd_authenticate: return authenticate(c);
            case cmd_personalise: return personalise(c);
            default: return {status::unknown_command, {}, 0};
        }
    }

    void power(bool) override { forget_session(); }

    std::vector<uint8_t> save() const override {
        std::vector<uint8_t> s;
        s.reserve(state_size);
        for (auto& z : user_) s.insert(s.end(), z.begin(), z.end());
        s.insert(s.end(), zone8_.begin(), zone8_.end());
        s.insert(s.end(), config_.begin(), config_.end());
        return s;
    }

    bool load(const std::vector<uint8_t>& s) override {
        if (s.size() != state_size) return false;
        const uint8_t* p = s.data();
        for (auto& z : user_) {
            std::memcpy(z.data(), p, z.size());
            p += z.size();
        }
        std::memcpy(zone8_.data(), p, zone8_.size());
        p += zone8_.size();
        std::memcpy(config_.data(), p, config_.size());
        forget_session();
        return true;
    }

private:
    static constexpr size_t state_size = user_zones * user_zone_size + zone8_size + config_size;

    static answer refuse(uint8_t s) { return {s, {}, 0}; }

    void forget_session() {
        write_ok_ = read_ok_ = 0;
        authenticated_ = false;
    }
    bool personalised() const { return config_[fuse] != 0xFF; }
    bool write_code_ok(size_t set) const { return write_ok_ >> set & 1; }
    bool read_code_ok(size_t set) const { return read_ok_ >> set & 1; }

    // Where a selector/zone/address lands: the area's bytes and its size, or
    // nullptr for an area the card does not have.
    uint8_t* area(uint32_t address, size_t& size) {
        const uint8_t selector = uint8_t(address >> 24), zone = uint8_t(address >> 16);
        if (selector == selector_zones && zone < user_zones) {
            size = user_zone_size;
            return user_[zone].data();
        }
        if (selector == selector_zones && zone == user_zones) {
            size = zone8_size;
            return zone8_.data();
        }
        if (selector == selector_config && zone == 0) {
            size = config_size;
            return config_.data();
        }
        return nullptr;
    }

    // 0 when the host may read (write) bytes start..start+n of the area.
    uint8_t may_access(uint32_t address, size_t start, size_t n, bool writing) const {
        const uint8_t selector = uint8_t(address >> 24), zone = uint8_t(address >> 16);
        if (selector == selector_config) return may_access_config(start, n, writing);
        if (zone == user_zones) return status::ok;
        const uint8_t ar = config_[access_registers + zone];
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

    uint8_t may_access_config(size_t start, size_t n, bool writing) const {
        for (size_t a = start; a < start + n; ++a) {
            const bool in_seed = a >= secret_seed && a < secret_seed + 8;
            // Bytes 1..3 and 5..7 of a code set are the codes themselves.
            const bool is_code = a >= code_sets && a < fuse && (a - code_sets) % 4 != 0;
            const size_t set = is_code ? (a - code_sets) / 8 : 0;
            if (!writing) {
                if (personalised() && (in_seed || (is_code && !write_code_ok(set)))) return status::refused;
                continue;
            }
            if (a < reset_area_end || a == fuse) return status::refused;
            if (!personalised()) {
                if (!write_code_ok(secure_set)) return status::refused;
            } else if (!is_code || !write_code_ok(set)) {
                return status::refused;
            }
        }
        return status::ok;
    }

    answer read(const command& c) {
        const size_t n = c.count();
        if (c.tail_size != 2 || n == 0 || n > largest_answer) return refuse(status::out_of_range);
        size_t size = 0;
        const uint8_t* bytes = area(c.address, size);
        const size_t start = c.address & 0xFFFF;
        if (!bytes || start + n > size) return refuse(status::out_of_range);
        if (uint8_t s = may_access(c.address, start, n, false)) return refuse(s);
        answer a;
        a.data.assign(bytes + start, bytes + start + n);
        return a;
    }

    answer write(const command& c) {
        const size_t n = c.tail_size;
        size_t size = 0;
        uint8_t* bytes = area(c.address, size);
        const size_t start = c.address & 0xFFFF;
        if (!bytes || n == 0 || start + n > size) return refuse(status::out_of_range);
        if (uint8_t s = may_access(c.address, start, n, true)) return refuse(s);
        std::memcpy(bytes + start, c.tail, n);
        return {};
    }

    // A reset ends the session and answers the first bytes of the reset area.
    answer reset(const command& c) {
        const size_t n = c.count();
        if (c.address != 0 || c.tail_size != 2 || n == 0 || n > reset_area_read) return refuse(status::out_of_range);
        forget_session();
        answer a;
        a.data.assign(config_.begin(), config_.begin() + n);
        return a;
    }

    // Tail: counter address, code number (i or i + 8), three code bytes.
    answer verify(const command& c) {
        if (c.address != 0 || c.tail_size != 5 || c.tail[1] > 15) return refuse(status::out_of_range);
        const size_t set = c.tail[1] & 7;
        const bool read_code = c.tail[1] & 8;
        const size_t counter = counter_address(set, read_code);
        if (c.tail[0] != counter) return refuse(status::out_of_range);
        uint16_t& unlocked = read_code ? read_ok_ : write_ok_;
        if (config_[counter] == 0) return refuse(status::refused);
        if (std::memcmp(&config_[counter + 1], c.tail + 2, 3) != 0) {
            config_[counter] = spend_attempt(config_[counter]);
            unlocked &= uint16_t(~(1u << set));
            return refuse(status::refused);
        }
        config_[counter] = 0xFF;
        unlocked |= uint16_t(1u << set);
        return {};
    }

    // Tail: the host's random value Q, then its answer out1.
    answer authenticate(const command& c) {
        if (c.address != 0 || c.tail_size != 16) return refuse(status::out_of_range);
        if (config_[auth_counter] == 0) return refuse(status::refused);
        crypto::at88_cipher cipher;
        cipher.set_init(&config_[cryptogram], c.tail, &config_[secret_seed]);
        uint8_t expected[8], next[8];
        cipher.authenticate(expected, next);
        if (std::memcmp(expected, c.tail + 8, 8) != 0) {
            config_[auth_counter] = spend_attempt(config_[auth_counter]);
            authenticated_ = false;
            return refuse(status::refused);
        }
        config_[auth_counter] = 0xFF;
        std::memcpy(&config_[cryptogram], next, 8);
        authenticated_ = true;
        return {};
    }

    answer personalise(const command& c) {
        if (c.address != 0 || c.tail_size != 0) return refuse(status::out_of_range);
        if (!write_code_ok(secure_set)) return refuse(status::refused);
        config_[fuse] = 0x00;
        return {};
    }

    std::array<std::array<uint8_t, user_zone_size>, user_zones> user_;
    std::array<uint8_t, zone8_size> zone8_;
    std::array<uint8_t, config_size> config_;
    // The session: codes presented rightly (one bit per set) and authentication.
    uint16_t write_ok_ = 0;
    uint16_t read_ok_ = 0;
    bool authenticated_ = false;
};

const card_registrar registration{"1608", [] { return std::make_unique<at88sc1608_card>(); }};

}  // namespace
}  // namespace cardrw::sim
