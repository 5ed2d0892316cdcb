// The virtual SLE4428 and SLE4418.
#include <memory>

#include "sim/card_sle44xx.h"
#include "sim/cards.h"

namespace cardrw::sim {

// The base class is built before has_code_ exists, so its arguments have to test the chip
// parameter directly.
sle4428_card::sle4428_card(chip c)
    : memory_card(c == chip::sle4418 ? "sle4418" : "sle4428", c == chip::sle4418 ? 0x76 : 0x77, 1024),
      has_code_(c == chip::sle4428) {
    set_bytes(0, {0x92, 0x23, 0x10, uint8_t(has_code_ ? 0x91 : 0x51)});
}

void sle4428_card::power(bool on) {
    if (!on) unlocked = false;
}

// The counter changes only by presentations; the code takes a plain write,
// not a protect bit.
bool sle4428_card::reserved(uint32_t a, size_t n, bool set_protect) const {
    if (!has_code_) return false;
    // The range counts as touching the counter when it starts at or below 1021 and ends beyond it:
    // 2 bytes at 1020 do, 1 byte at 1020 does not.
    const bool covers_counter = a <= counter_address && a + n > counter_address;
    // No lower test is needed, because the code is the last thing on the chip and the callers have
    // already checked the range.
    const bool covers_code = a + n > code_address;
    return covers_counter || (set_protect && covers_code);
}

// Shared by the plain write and the write with protect bit. On an unlocked SLE4428 a plain write
// at 1022 passes the checks and so changes the code.
answer sle4428_card::write(const command& c, bool set_protect) {
    const uint32_t a = c.address;
    const size_t n = c.tail_size;
    if (!fits(a, n)) return status_only(status::out_of_range);
    if ((has_code_ && !unlocked) || reserved(a, n, set_protect)) return status_only(status::refused);
    // A separate pass, so that one protected byte refuses the write before other bytes are
    // altered.
    for (size_t i = 0; i < n; ++i)
        if (protect_bits[a + i]) return status_only(status::refused);
    for (size_t i = 0; i < n; ++i) {
        memory()[a + i] = c.tail[i];
        if (set_protect) protect_bits[a + i] = true;
    }
    return {};
}

answer sle4428_card::serve(const command& c) {
    const uint32_t a = c.address;
    switch (c.code) {
        case 0x61: {  // read
            answer r = read_answer(a, c.count());
            if (has_code_ && !unlocked) hide(r, a, code_address, 2);
            return r;
        }
        case 0x60: return write(c, false);
        case 0x6D: return write(c, true);
        case 0x6E: {  // read with protect bit: data, then 0x00 protected / 0x01 writable
            // The range has to be checked here as well, since the loop below indexes protect_bits
            // by card address.
            if (!fits(a, c.count())) return status_only(status::out_of_range);
            answer r = read_answer(a, c.count());
            // Hiding must come before the pairs are built, while data byte i still belongs to
            // address a + i. Afterwards each card byte takes two places: 92 23, both writable,
            // becomes 92 01 23 01.
            if (has_code_ && !unlocked) hide(r, a, code_address, 2);
            std::vector<uint8_t> pairs;
            for (size_t i = 0; i < r.data.size(); ++i) {
                pairs.push_back(r.data[i]);
                pairs.push_back(protect_bits[a + i] ? 0x00 : 0x01);
            }
            r.data = std::move(pairs);
            return r;
        }
        case 0x6F: {  // protect: a byte is protected only where it holds the data given
            if (!fits(a, c.tail_size)) return status_only(status::out_of_range);
            if ((has_code_ && !unlocked) || reserved(a, c.tail_size, true)) return status_only(status::refused);
            // Bytes that differ are passed over and the answer is still ok, so the host must read
            // the protect bits back to learn which were set.
            for (size_t i = 0; i < c.tail_size; ++i)
                if (memory()[a + i] == c.tail[i]) protect_bits[a + i] = true;
            return {};
        }
        case 0x64:  // present the code
            // Without a code the break leads to unknown_command, as for a command the chip lacks.
            if (!has_code_) break;
            if (c.tail_size != 2) return status_only(status::out_of_range);
            return status_only(present_code(&memory()[counter_address], 1, 0xFF, &memory()[code_address], c.tail, 2,
                                            unlocked));
        case 0x67:  // read the error counter
            if (!has_code_) break;
            if (c.count() != 1) return status_only(status::out_of_range);
            return answer{status::ok, {memory()[counter_address]}, 0};
        default: break;
    }
    return status_only(status::unknown_command);
}

std::vector<uint8_t> sle4428_card::extra_state() const {
    std::vector<uint8_t> s(protect_bits.size() / 8, 0);
    // Packs the bits with the lowest address in the highest bit: address 10 goes to byte 1 as 0x80
    // >> 2, which is 0x20.
    for (size_t i = 0; i < protect_bits.size(); ++i)
        if (protect_bits[i]) s[i / 8] = uint8_t(s[i / 8] | 0x80 >> (i % 8));
    return s;
}

bool sle4428_card::load_extra(const std::vector<uint8_t>& extra) {
    if (extra.size() != protect_bits.size() / 8) return false;
    // Undoes the packing by shifting the wanted bit up to 0x80: for address 10, 0x20 << 2 is 0x80,
    // so the bit is set.
    for (size_t i = 0; i < protect_bits.size(); ++i) protect_bits[i] = (extra[i / 8] << (i % 8)) & 0x80;
    unlocked = false;
    return true;
}

namespace {
const card_registrar sle4428_reg{"sle4428", [] { return std::make_unique<sle4428_card>(); }};
const card_registrar sle4418_reg{"sle4418",
                                 [] { return std::make_unique<sle4428_card>(sle4428_card::chip::sle4418); }};
}  // namespace

}  // namespace cardrw::sim
