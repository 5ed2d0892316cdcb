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
// 81 15, 88 15 for the SLE4432 or 82 15 for the 2042). The security memory
// reads as the counter and the code (zeros until presented); the counter
// read (0x67) answers the counter byte padded with zeros to the count, so it
// never shows the code.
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

// SLE4428: 1024 bytes, each with a protect bit (set by a write with protect
// bit, or by a protect write where the data equals the byte; never cleared).
// Byte 1021 is the error counter of 8 attempts (0xFF), 1022 and 1023 the
// 2-byte code (default FF FF). Writes need the code; the counter takes none,
// neither takes a protect bit, and the code bytes read as zeros until the
// code was presented. The
// SLE4418 has no counter and no code: all 1024 bytes are memory.
// A read with protect bit answers two bytes per card byte: the data byte,
// then 0x00 for a protected byte or 0x01 for a writable one.
// Identification: bytes 0..3 (92 23 10 91; 92 23 10 51 on the SLE4418).
class sle4428_card final : public memory_card {
public:
    enum class chip { sle4428, sle4418 };
    explicit sle4428_card(chip c = chip::sle4428);

    static constexpr uint32_t counter_address = 1021, code_address = 1022;
    std::vector<bool> protect_bits = std::vector<bool>(1024, false);
    bool unlocked = false;

    void power(bool on) override;

protected:
    answer serve(const command& c) override;
    std::vector<uint8_t> extra_state() const override;
    bool load_extra(const std::vector<uint8_t>& extra) override;

private:
    bool has_code_;
    // Whether n bytes at a reach the counter, or the code when protect bits
    // are to be set: the card refuses such writes.
    bool reserved(uint32_t a, size_t n, bool set_protect) const;
    answer write(const command& c, bool set_protect);
};

// SLE4404: 52 bytes. Identification at 0..2 (B7 A0 00), the 2-byte code at
// 8 (FF FF) with its attempts in bits 4..7 of byte 10, the flag byte at 14,
// the 4-byte erase code at 40 (FF FF FF FF) with 64 attempts in bytes
// 44..51. A write clears bits only (new = old AND data) and needs the code;
// an erase sets bytes to FF and needs the code, and at 40..51 the erase code
// as well; it is refused outside 0..13 and 40..51. The codes read as zeros
// until presented. After personalisation, or with the fake fuse on, bytes
// 0..7 can be neither written nor erased. The fake fuse and the
// presentations end with power off.
class sle4404_card final : public memory_card {
public:
    sle4404_card();

    bool unlocked = false, erase_unlocked = false;
    bool personalised = false, fake_fuse = false;

    void power(bool on) override;

protected:
    answer serve(const command& c) override;
    std::vector<uint8_t> extra_state() const override;
    bool load_extra(const std::vector<uint8_t>& extra) override;

private:
    bool fixed(uint32_t address) const { return address < 8 && (personalised || fake_fuse); }
};

// SLE4406: 13 bytes. Identification at 0..2 (98 20 00), byte 8 with the
// personalisation bit 7 (1 = not personalised), the attempt counter of 8
// attempts at 9 (0xFF), the 3-byte code at 10 (FF FF FF, zeros until
// presented). Writes need the code and, once bit 7 of byte 8 is clear, stay
// out of bytes 0..7. The byte command 0x70 at 8..12 clears the lowest set
// bit of that byte (it needs the code too).
class sle4406_card final : public memory_card {
public:
    sle4406_card();

    bool unlocked = false;

    void power(bool on) override;

protected:
    answer serve(const command& c) override;
};

}  // namespace cardrw::sim
