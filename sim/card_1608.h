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
//   Everything else starts as 0xFF (so every code is FF FF FF).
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
// address, which must agree. Every presentation costs the counter's lowest
// set bit; a right code sets all 8 again and holds until the card is reset or
// loses power; a wrong one is refused, and a counter of 0 refuses every
// presentation. The write code of set 7 is the secure code.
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
// sends Q and then out1. The card computes the same; when out1 matches it
// counts the host as authenticated and replaces its cryptogram with out2, so
// that the host can check the card in turn by reading the cryptogram back. A
// mismatch is refused; attempts are counted at 0x20 as for the codes.
//
// Refusals are status::refused, areas and counts the card does not have
// status::out_of_range; a refused command changes nothing but a counter. The
// saved state is the memory; unlocked codes and an authentication are lost,
// as on a power cycle.
#pragma once

#include <cstdint>

#include "sim/memory_card.h"

namespace cardrw::sim {

class at88sc1608_card final : public memory_card {
public:
    // Where the areas lie in memory(): the zones one after the other (zone z
    // at 256 z), then the configuration area.
    static constexpr size_t user_zones = 8;
    static constexpr size_t user_zone_size = 256;
    static constexpr size_t zone8_size = 128;
    static constexpr size_t config_base = user_zones * user_zone_size + zone8_size;
    static constexpr size_t config_size = 0x81;

    // Configuration addresses.
    static constexpr size_t access_registers = 0x10;
    static constexpr size_t identification = 0x18;
    static constexpr size_t auth_counter = 0x20;
    static constexpr size_t cryptogram = 0x28;
    static constexpr size_t secret_seed = 0x30;
    static constexpr size_t code_sets = 0x40;
    static constexpr size_t fuse = 0x80;
    static constexpr size_t secure_set = 7;
    static constexpr size_t counter_address(size_t set, bool read) { return code_sets + 8 * set + (read ? 4 : 0); }

    at88sc1608_card();

    uint8_t& config(size_t address) { return memory()[config_base + address]; }
    uint8_t config(size_t address) const { return memory()[config_base + address]; }
    bool personalised() const { return config(fuse) != 0xFF; }
    bool authenticated() const { return authenticated_; }

    void power(bool on) override;

protected:
    answer serve(const command& c) override;

private:
    bool write_code_ok(size_t set) const { return write_ok_ >> set & 1; }
    bool read_code_ok(size_t set) const { return read_ok_ >> set & 1; }
    void forget_session();
    bool locate(uint32_t address, size_t n, size_t& at) const;
    uint8_t may_access(uint32_t address, size_t n, bool writing) const;
    uint8_t may_access_config(size_t start, size_t n, bool writing) const;

    answer read(const command& c);
    answer write(const command& c);
    answer reset(const command& c);
    answer verify(const command& c);
    answer authenticate(const command& c);
    answer personalise(const command& c);

    // The session: codes presented rightly (one bit per set) and authentication.
    uint16_t write_ok_ = 0;
    uint16_t read_ok_ = 0;
    bool authenticated_ = false;
};

}  // namespace cardrw::sim
