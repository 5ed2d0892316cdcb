// The virtual SLE4404 and SLE4406.
#include <memory>

#include "sim/card_sle44xx.h"
#include "sim/cards.h"

namespace cardrw::sim {

namespace {

// SLE4404 layout.
constexpr uint32_t code_4404 = 8, code_counter_4404 = 10, erase_code_4404 = 40, erase_counter_4404 = 44;
// The mask picks bits 4 to 7 of the counter byte at 10, which gives four attempts.
constexpr uint8_t code_attempt_bits = 0xF0;

// Leaves out addresses 14 to 39. The test has no upper limit, so the caller has to check the range
// against the chip first.
bool erasable_4404(uint32_t address) { return address <= 13 || address >= 40; }

// SLE4406 layout.
constexpr uint32_t personal_4406 = 8, counter_4406 = 9, code_4406 = 10;

}  // namespace

sle4404_card::sle4404_card() : memory_card("sle4404", 0x7A, 52) { set_bytes(0, {0xB7, 0xA0, 0x00}); }

// Power off ends both presentations and the fake fuse. The personalised flag stays, because it
// belongs to the saved state.
void sle4404_card::power(bool on) {
    if (!on) unlocked = erase_unlocked = fake_fuse = false;
}

answer sle4404_card::serve(const command& c) {
    const uint32_t a = c.address;
    switch (c.code) {
        case 0x61: {  // read
            answer r = read_answer(a, c.count());
            // The code bytes are blanked in the answer, not in memory, so present_code can still
            // compare against the real ones.
            if (!unlocked) {
                hide(r, a, code_4404, 2);
                hide(r, a, erase_code_4404, 4);
            }
            return r;
        }
        case 0x60: {  // write: bits are only cleared
            if (!fits(a, c.tail_size)) return status_only(status::out_of_range);
            if (!unlocked) return status_only(status::refused);
            // The whole range is checked before the first byte changes, so a refused write leaves
            // nothing half done. On a personalised card a write of 4 bytes at 6 is refused for
            // bytes 6 and 7, and bytes 8 and 9 stay as they were.
            for (uint32_t i = 0; i < c.tail_size; ++i)
                if (fixed(a + i)) return status_only(status::refused);
            // The AND lets a write turn ones into zeros but not back: 0xF0 written with 0x3C
            // becomes 0x30. Getting ones back takes the erase command.
            for (uint32_t i = 0; i < c.tail_size; ++i) memory()[a + i] &= c.tail[i];
            return {};
        }
        case 0x76: {  // erase: bytes back to FF
            const uint32_t n = c.count();
            if (!fits(a, n)) return status_only(status::out_of_range);
            if (!unlocked) return status_only(status::refused);
            // One byte that may not be erased refuses the whole range: 3 bytes at 12 fail because
            // of byte 14, and bytes 12 and 13 keep their values. From address 40 up the erase code
            // is needed on top of the card code.
            for (uint32_t i = 0; i < n; ++i)
                if (!erasable_4404(a + i) || fixed(a + i) || (a + i >= erase_code_4404 && !erase_unlocked))
                    return status_only(status::refused);
            for (uint32_t i = 0; i < n; ++i) memory()[a + i] = 0xFF;
            return {};
        }
        case 0x64:  // present the code
            if (c.tail_size != 2) return status_only(status::out_of_range);
            return status_only(present_code(&memory()[code_counter_4404], 1, code_attempt_bits, &memory()[code_4404],
                                            c.tail, 2, unlocked));
        // This can be presented before or after the card code, but erasing at 40 and above needs
        // both. The counter is 8 bytes with all bits in use, hence 64 attempts.
        case 0x68:  // present the erase code
            if (c.tail_size != 4) return status_only(status::out_of_range);
            return status_only(present_code(&memory()[erase_counter_4404], 8, 0xFF, &memory()[erase_code_4404],
                                            c.tail, 4, erase_unlocked));
        // No command sets this flag back; it outlasts power off, and only loading a saved state
        // can clear it.
        case 0x71:  // personalise
            if (!unlocked) return status_only(status::refused);
            personalised = true;
            return {};
        case 0x80:  // fake fuse
            if (c.tail_size != 1) return status_only(status::out_of_range);
            fake_fuse = c.tail[0] != 0;
            return {};
        default: break;
    }
    return status_only(status::unknown_command);
}

std::vector<uint8_t> sle4404_card::extra_state() const { return {uint8_t(personalised)}; }

// A state of the wrong size or with a flag other than 0 or 1 is rejected before a member changes.
// A loaded card starts locked, like one just powered.
bool sle4404_card::load_extra(const std::vector<uint8_t>& extra) {
    if (extra.size() != 1 || extra[0] > 1) return false;
    personalised = extra[0] != 0;
    unlocked = erase_unlocked = fake_fuse = false;
    return true;
}

sle4406_card::sle4406_card() : memory_card("sle4406", 0x7B, 13) { set_bytes(0, {0x98, 0x20, 0x00}); }

void sle4406_card::power(bool on) {
    if (!on) unlocked = false;
}

answer sle4406_card::serve(const command& c) {
    const uint32_t a = c.address;
    switch (c.code) {
        case 0x61: {  // read
            answer r = read_answer(a, c.count());
            if (!unlocked) hide(r, a, code_4406, 3);
            return r;
        }
        case 0x60: {  // write
            if (!fits(a, c.tail_size)) return status_only(status::out_of_range);
            // Bit 7 set means not yet personalised, so the test is inverted. The state lives in
            // memory byte 8 itself and needs no flag of its own.
            const bool personalised = !(memory()[personal_4406] & 0x80);
            // Testing the start address is enough, since a range that begins at 8 or above cannot
            // reach down into bytes 0 to 7.
            if (!unlocked || (personalised && a < personal_4406)) return status_only(status::refused);
            for (uint32_t i = 0; i < c.tail_size; ++i) memory()[a + i] = c.tail[i];
            return {};
        }
        case 0x64:  // present the code
            if (c.tail_size != 3) return status_only(status::out_of_range);
            return status_only(
                present_code(&memory()[counter_4406], 1, 0xFF, &memory()[code_4406], c.tail, 3, unlocked));
        case 0x70: {  // byte command: clears the lowest set bit of the byte
            if (a < personal_4406 || a >= memory().size() || c.tail_size) return status_only(status::out_of_range);
            if (!unlocked) return status_only(status::refused);
            uint8_t& b = memory()[a];
            // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND removes
            // just that bit: 0x0C & 0x0B gives 0x08. A byte that is already 0 stays 0.
            b = uint8_t(b & (b - 1));
            return {};
        }
        default: break;
    }
    return status_only(status::unknown_command);
}

namespace {
const card_registrar sle4404_reg{"sle4404", [] { return std::make_unique<sle4404_card>(); }};
const card_registrar sle4406_reg{"sle4406", [] { return std::make_unique<sle4406_card>(); }};
}  // namespace

}  // namespace cardrw::sim
