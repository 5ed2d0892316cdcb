// The AT88SC1608 authentication cipher: the stream cipher the chip computes
// internally, reproduced on the host. Three shift registers of small cells
// absorb three 8-byte values and then produce two 8-byte results. The library
// exports one process-wide instance (SetInit, Authenticate); the virtual card
// keeps an instance of its own to check a host.
#pragma once

#include <cstdint>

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
    void set_init(const uint8_t* first, const uint8_t* second, const uint8_t* third);
    // Absorbs the stored values into the registers as they stand and writes
    // 8 bytes to each result. The registers are not cleared first, so a second
    // call continues where the first one left off.
    void authenticate(uint8_t* out1, uint8_t* out2);

    // The steps the cipher is made of, for tests.
    void shift(uint8_t x1, uint8_t x2, uint8_t x3);
    void feed(uint8_t b);
    uint8_t output_nibble();  // one output step, its 4-bit value
    uint8_t output(int n);    // n output steps, the last one's value

    // Sets every cell (7, 7 and 5 values), leaving the stored values alone.
    void set_cells(const uint8_t* left, const uint8_t* middle, const uint8_t* right);
    const uint8_t* left() const { return l_; }
    const uint8_t* middle() const { return m_; }
    const uint8_t* right() const { return r_; }

private:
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
