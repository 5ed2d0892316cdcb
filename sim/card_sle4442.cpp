// The virtual SLE4442, SLE4432 and 2042.
#include <algorithm>
#include <memory>

#include "sim/card_sle44xx.h"
#include "sim/cards.h"

namespace cardrw::sim {

namespace {

constexpr uint8_t target = 0x79;
constexpr uint32_t protected_area = 32;

const char* chip_name(sle4442_card::chip c) {
    switch (c) {
        case sle4442_card::chip::sle4432: return "sle4432";
        case sle4442_card::chip::c2042: return "2042";
        default: return "sle4442";
    }
}

}  // namespace

// The SLE4432 differs by has_code_ being false, which opens its writes and turns off the code
// commands. The 2042 differs from the SLE4442 just in name and type byte.
sle4442_card::sle4442_card(chip c) : memory_card(chip_name(c), target, 256), has_code_(c != chip::sle4432) {
    const uint8_t type = c == chip::sle4432 ? 0x88 : c == chip::c2042 ? 0x82 : 0x81;
    set_bytes(0, {0xA2, 0x13, 0x10, 0x91, 0xFF, 0xFF, type, 0x15});
}

// The error counter and the protection bits survive power off, so removing power does not give
// attempts back.
void sle4442_card::power(bool on) {
    if (!on) unlocked = false;
}

// The lowest address of each group of eight sits in the highest bit: address 10 is bit 5 of
// protection[1]. From address 32 up there are no protection bits and the answer is yes.
bool sle4442_card::writable(uint32_t address) const {
    return address >= protected_area || (protection[address / 8] >> (7 - address % 8)) & 1;
}

// Counter first, then the three code bytes, which stay zero until the code has been presented.
std::vector<uint8_t> sle4442_card::security_memory() const {
    std::vector<uint8_t> s{error_counter, 0, 0, 0};
    if (unlocked)
        for (size_t i = 0; i < code.size(); ++i) s[1 + i] = code[i];
    return s;
}

answer sle4442_card::serve(const command& c) {
    const uint32_t a = c.address;
    const bool locked = has_code_ && !unlocked;
    switch (c.code) {
        case 0x61:  // read main memory
            return read_answer(a, c.count());
        case 0x60: {  // write main memory
            if (!fits(a, c.tail_size)) return status_only(status::out_of_range);
            if (locked) return status_only(status::refused);
            // All bytes are tested before one is stored, so a protected byte in the range leaves
            // the memory unchanged.
            for (size_t i = 0; i < c.tail_size; ++i)
                if (!writable(a + uint32_t(i))) return status_only(status::refused);
            for (size_t i = 0; i < c.tail_size; ++i) memory()[a + i] = c.tail[i];
            return {};
        }
        case 0x74: {  // read protection memory
            // The address is compared first so that the subtraction cannot wrap below zero.
            // Address 1 with count 3 just fits the 4 bytes.
            if (a > protection.size() || c.count() > protection.size() - a) return status_only(status::out_of_range);
            return answer{status::ok, {protection.begin() + a, protection.begin() + a + c.count()}, 0};
        }
        case 0x75: {  // write protection memory: a bit is cleared only where the data matches
            if (a > protected_area || c.tail_size > protected_area - a) return status_only(status::out_of_range);
            if (locked) return status_only(status::refused);
            for (size_t i = 0; i < c.tail_size; ++i) {
                const uint32_t at = a + uint32_t(i);
                // A match at address 10 turns protection[1] from 0xFF into 0xDF. A mismatch is
                // skipped without an error, and a bit already cleared stays cleared.
                if (memory()[at] == c.tail[i]) protection[at / 8] = uint8_t(protection[at / 8] & ~(0x80 >> (at % 8)));
            }
            return {};
        }
        case 0x64:  // present the code
            if (!has_code_) break;
            if (c.tail_size != code.size()) return status_only(status::out_of_range);
            // The mask 0x07 leaves three attempt bits. This call is the one place in serve where a
            // locked card can become unlocked.
            return status_only(present_code(&error_counter, 1, 0x07, code.data(), c.tail, code.size(), unlocked));
        case 0x66:  // write the code
            if (!has_code_) break;
            if (c.tail_size != code.size()) return status_only(status::out_of_range);
            if (!unlocked) return status_only(status::refused);
            // The card stays unlocked after the change; the new code is first asked for at the
            // next presentation.
            for (size_t i = 0; i < code.size(); ++i) code[i] = c.tail[i];
            return {};
        case 0x65:    // read security memory
        case 0x67: {  // read the error counter
            if (!has_code_) break;
            std::vector<uint8_t> s = security_memory();
            // Both reads cover the same four bytes, so the address and count limits are the same
            // for either command.
            if (a > s.size() || c.count() > s.size() - a) return status_only(status::out_of_range);
            // The counter read shows the counter byte only, zeros in place of
            // the code, whether or not the code was presented.
            if (c.code == 0x67) std::fill(s.begin() + 1, s.end(), uint8_t(0));
            return answer{status::ok, {s.begin() + a, s.begin() + a + c.count()}, 0};
        }
        default: break;
    }
    return status_only(status::unknown_command);
}

std::vector<uint8_t> sle4442_card::extra_state() const {
    std::vector<uint8_t> s(protection.begin(), protection.end());
    s.push_back(error_counter);
    s.insert(s.end(), code.begin(), code.end());
    return s;
}

// Takes the 8 bytes in the order extra_state writes them: 4 of protection, the counter, 3 of code.
// Another size is rejected with nothing changed, and a loaded card has to be unlocked again.
bool sle4442_card::load_extra(const std::vector<uint8_t>& extra) {
    if (extra.size() != 8) return false;
    for (size_t i = 0; i < 4; ++i) protection[i] = extra[i];
    error_counter = extra[4];
    for (size_t i = 0; i < 3; ++i) code[i] = extra[5 + i];
    unlocked = false;
    return true;
}

namespace {
// These objects register their cards during static initialisation, under the same names that
// chip_name gives.
const card_registrar sle4442_reg{"sle4442", [] { return std::make_unique<sle4442_card>(); }};
const card_registrar sle4432_reg{"sle4432",
                                 [] { return std::make_unique<sle4442_card>(sle4442_card::chip::sle4432); }};
const card_registrar c2042_reg{"2042", [] { return std::make_unique<sle4442_card>(sle4442_card::chip::c2042); }};
}  // namespace

}  // namespace cardrw::sim
