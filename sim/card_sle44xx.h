// Virtual SLE44xx memory cards: SLE4442 (with SLE4432 and 2042), SLE4428
// and SLE4418, SLE4404 and SLE4406. Each behaves as the chip does as far as
// the host can tell; a refusal is answered with status::refused (0x87), an
// address or count outside the chip with status::out_of_range (0x8A), a
// command the chip does not have with status::unknown_command (0x82).
// A code that was presented rightly stays valid until the card is powered
// off. Codes read back as zeros until then.
#pragma once

#include <array>

#include "sim/memory_card.h"

namespace cardrw::sim {

// SLE4442: 256 bytes, protection bits for bytes 0..31 (1 = writable, only
// ever cleared, and only where the data given equals the byte), a 3-byte
// code (default FF FF FF) with an error counter of 3 attempts (0x07). Writes
// of memory, protection and code need the code. The SLE4432 has no code and
// takes writes at any time; the 2042 is an SLE4442 with other
// identification bytes. Identification: bytes 0..7 (A2 13 10 91 FF FF then
// 81 15, 88 15 for the SLE4432 or 82 15 for the 2042).
class sle4442_card final : public memory_card {
public:
    enum class chip { sle4442, sle4432, c2042 };
    explicit sle4442_card(chip c = chip::sle4442);

    std::array<uint8_t, 4> protection{0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t error_counter = 0x07;
    std::array<uint8_t, 3> code{0xFF, 0xFF, 0xFF};
    bool unlocked = false;

    void power(bool on) override;

protected:
    answer serve(const command& c) override;
    std::vector<uint8_t> extra_state() const override;
    bool load_extra(const std::vector<uint8_t>& extra) override;

private:
    bool has_code_;
    bool writable(uint32_t address) const;
    std::vector<uint8_t> security_memory() const;
};

}  // namespace cardrw::sim
