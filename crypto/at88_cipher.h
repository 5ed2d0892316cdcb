// The AT88SC1608 authentication cipher: the stream cipher the chip computes
// internally, reproduced on the host. Three shift registers of small cells
// absorb three 8-byte values and then produce two 8-byte results. The library
// exports one process-wide instance (SetInit, Authenticate); the virtual card
// keeps an instance of its own to check a host. The class is header-only so
// that the virtual reader, which is built without the library, can use it.
#pragma once

#include <cstdint>
#include <cstring>

namespace cardrw::crypto {

// Rotate a 5-bit or a 7-bit value left by one.
constexpr uint8_t rot5(uint8_t v) { return uint8_t(((v << 1) & 0x1F) | ((v >> 4) & 1)); }
constexpr uint8_t rot7(uint8_t v) { return uint8_t(((v << 1) & 0x7F) | ((v >> 6) & 1)); }
// Bring the sum of two 5-bit (7-bit) cells back into the cell's range.
constexpr uint8_t fold5(unsigned s) { return uint8_t(s > 31 ? s - 31 : s); }
constexpr uint8_t fold7(unsigned s) { return uint8_t(s > 127 ? s - 127 : s); }

class at88_cipher {
public:
    static constexpr int left_cells = 7;    // 5 bits each
    static constexpr int middle_cells = 7;  // 7 bits each
    static constexpr int right_cells = 5;   // 5 bits each

    // Stores the three values (first, second, third; 8 bytes each) and
    // clears every register cell.
    void set_init(const uint8_t* first, const uint8_t* second, const uint8_t* third) {
        std::memcpy(first_, first, 8);
        std::memcpy(second_, second, 8);
        std::memcpy(third_, third, 8);
        std::memset(l_, 0, sizeof l_);
        std::memset(m_, 0, sizeof m_);
        std::memset(r_, 0, sizeof r_);
    }

    // Absorbs the stored values into the registers as they stand and writes
    // 8 bytes to each result. The registers are not cleared first, so a second
    // call continues where the first one left off.
    void authenticate(uint8_t* out1, uint8_t* out2) {
        for (int k = 0; k < 4; ++k) {
            feed(first_[2 * k]);
            feed(first_[2 * k + 1]);
            feed(third_[k]);
        }
        for (int k = 0; k < 4; ++k) {
            feed(second_[2 * k]);
            feed(second_[2 * k + 1]);
            feed(third_[4 + k]);
        }
        // Every byte is two nibbles, high first, each the second of two
        // output steps; the bytes alternate between the second result and
        // the first.
        for (int i = 0; i < 8; ++i) {
            out2[i] = output_byte();
            out1[i] = output_byte();
        }
    }

    // ---- The steps the cipher is made of (public for tests) ----

    // One move of all three registers towards the high index, with the
    // inputs x1 (into L3), x2 (into R2) and x3 (into M5).
    void shift(uint8_t x1, uint8_t x2, uint8_t x3) {
        // Feedback from the cells as they are before the move.
        const uint8_t l0 = fold5(unsigned(l_[3]) + rot5(l_[6]));
        const uint8_t m0 = fold7(unsigned(m_[5]) + rot7(m_[6]));
        const uint8_t r0 = fold5(unsigned(r_[2]) + r_[4]);  // no rotation in R
        for (int i = left_cells - 1; i > 0; --i) l_[i] = l_[i - 1];
        for (int i = middle_cells - 1; i > 0; --i) m_[i] = m_[i - 1];
        for (int i = right_cells - 1; i > 0; --i) r_[i] = r_[i - 1];
        l_[3] ^= x1;
        m_[5] ^= x3;
        r_[2] ^= x2;
        l_[0] = l0;
        m_[0] = m0;
        r_[0] = r0;
    }

    // Absorbs one byte: its low 5 bits into L, bits 3 to 7 into R, and bits
    // 0..3 and 5..7 rearranged into the 7 bits of M.
    void feed(uint8_t b) { shift(b & 0x1F, (b >> 3) & 0x1F, uint8_t(((b & 0x0F) << 3) | (b >> 5))); }

    // One output step and its 4-bit value: M0 picks, bit by bit, the right
    // register's term (bit set) or the left's.
    uint8_t output_nibble() {
        shift(0, 0, 0);
        const unsigned select = m_[0];
        return uint8_t((((l_[0] ^ l_[4]) & ~select) | ((r_[0] ^ r_[3]) & select)) & 0x0F);
    }

    // n output steps; the value of the last one.
    uint8_t output(int n) {
        uint8_t v = 0;
        for (int i = 0; i < n; ++i) v = output_nibble();
        return v;
    }

    // Sets every cell (7, 7 and 5 values), leaving the stored values alone.
    void set_cells(const uint8_t* left, const uint8_t* middle, const uint8_t* right) {
        std::memcpy(l_, left, sizeof l_);
        std::memcpy(m_, middle, sizeof m_);
        std::memcpy(r_, right, sizeof r_);
    }
    const uint8_t* left() const { return l_; }
    const uint8_t* middle() const { return m_; }
    const uint8_t* right() const { return r_; }

private:
    // Two outputs of two steps each: the high nibble, then the low one.
    uint8_t output_byte() {
        const uint8_t high = output(2);
        return uint8_t(high << 4 | output(2));
    }

    uint8_t first_[8] = {};
    uint8_t second_[8] = {};
    uint8_t third_[8] = {};
    uint8_t l_[left_cells] = {};
    uint8_t m_[middle_cells] = {};
    uint8_t r_[right_cells] = {};
};

// The library's one cipher context, shared by SetInit and Authenticate.
at88_cipher& process_cipher();

}  // namespace cardrw::crypto
