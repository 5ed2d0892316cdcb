// Virtual AT88SC101, AT88SC102, AT88SC1604, 1604B and 1604C cards: one model
// over a layout per chip. Memory is addressed by the low 16 bits of the
// frame's address field (the absolute address); its first byte must be the
// chip's variant byte (0x00, or 0x0B for the 1604B and 1604C), else the
// frame is answered with status::wrong_card. The 1604C also takes its
// security-code presentations with variant byte 0x00, and the 101 answers
// reads sent for the 102 (target 0x72) as well, as the reader reads both
// chips alike.
//
// Memory starts erased (0xFF), identification bytes at 0 and 1. The chip is
// divided into zones; every zone but zone 0 begins with its flag byte.
// - A write (0x60, and 0x66 for codes) clears bits only: new = old AND data.
//   An erase (0x76, read form) sets bytes to 0xFF.
// - The identification bytes are never written or erased by a frame; the
//   attempt counters only before personalisation, after the issuer's code
//   (below); otherwise they change by presentations alone.
// - Security codes (0x64) and erase codes (0x68) are found by their absolute
//   address (address 0 names the chip's only code of that kind). Each
//   presentation costs the lowest set bit of the code's counter; a right code
//   sets all its bits again and holds until power off, a wrong one or an
//   empty counter is refused. A code without a counter is never locked.
// - A code's bytes read as zeros, and may be erased and written, only once
//   that code's own security code, or the first security code (the issuer's,
//   which guards zone 0), was presented. An erase code belongs to the zone it
//   guards.
// - The data of zone z (flag byte included) is written and erased after the
//   security code that guards the zone: the 101 and 102 have one for every
//   zone, the 1604 family one per zone, and until the card is fixed (below)
//   the issuer's code opens every zone as well. A flag byte with bit 7 clear
//   write-protects its zone; with bit 6 clear the zone reads as zeros until
//   its security code is presented.
// - After personalisation (0x73 at the chip's own address, after the issuer
//   code), and while the fake fuse (0x80) is on, zone 0 is fixed apart from
//   its codes, and erasing a zone's data needs its erase code as well.
// - The 1604 family programs its cells slowly: the commands the variant
//   answers late (writes, and code writes on the 1604 or erases on the 1604B
//   and 1604C) are answered after slow_ms.
// Refusals are status::refused, places and lengths outside the chip
// status::out_of_range. The saved state is the memory and the
// personalisation; presentations and the fake fuse end with power off.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/memory_card.h"

namespace cardrw::sim {

struct at88sc_code {
    uint32_t at = 0;
    uint8_t length = 2;
    uint32_t counter = 0;
    uint8_t counter_bytes = 0;  // 0: no counter
    uint8_t mask = 0xFF;        // the counter's attempt bits in each byte
    size_t zone = 0;            // the zone it opens (security code) or erases (erase code)
};

struct at88sc_layout {
    const char* name = "";
    uint8_t target = 0;
    uint8_t variant = 0;          // first address byte of every frame
    uint8_t present_variant = 0;  // the same for security-code presentations
    size_t size = 0;
    std::vector<uint32_t> zone_base{};    // zone z from zone_base[z] to the next zone (or the end)
    std::vector<at88sc_code> security{};  // security[i].zone = the zone it opens; security[0] the issuer's
    std::vector<at88sc_code> erase{};
    uint32_t personalise = 0;              // the address of the personalisation frame
    std::vector<uint8_t> slow_commands{};  // answered after slow_ms
    std::vector<uint8_t> id{};
    uint8_t read_target = 0;  // another target whose reads (0x61) the card answers, 0 for none
};

class at88sc_card final : public memory_card {
public:
    explicit at88sc_card(const at88sc_layout& layout);

    bool personalised = false, fake_fuse = false;
    uint32_t slow_ms = 3000;
    // The presentations that hold, by index into layout().security and .erase.
    std::vector<bool> code_ok, erase_ok;

    const at88sc_layout& layout() const { return layout_; }
    void power(bool on) override;

    // The layouts of the five chips.
    static const at88sc_layout at88sc101, at88sc102, at88sc1604, at88sc1604b, at88sc1604c;

protected:
    answer serve(const command& c) override;
    bool accepts(const command& c) const override;
    std::vector<uint8_t> extra_state() const override;
    bool load_extra(const std::vector<uint8_t>& extra) override;

private:
    size_t zone_of(uint32_t address) const;
    const at88sc_code* code_at(const std::vector<at88sc_code>& codes, uint32_t address, size_t* index) const;
    bool zone_open(size_t zone) const;
    bool code_open(const at88sc_code& code) const;
    bool issuer_open() const { return !code_ok.empty() && code_ok[0]; }
    bool fixed() const { return personalised || fake_fuse; }
    // Whether a frame may write (or erase) the byte at address.
    bool may_change(uint32_t address, bool erasing) const;
    answer read(uint32_t address, uint16_t count) const;
    answer change(uint32_t address, const command& c, bool erasing);
    answer present(const command& c, bool security);

    at88sc_layout layout_;
};

}  // namespace cardrw::sim
