#include "crypto/at88_cipher.h"

#include <cstring>

#include "cardrw.h"

namespace cardrw::crypto {

void at88_cipher::set_init(const uint8_t* first, const uint8_t* second, const uint8_t* third) {
    std::memcpy(first_, first, 8);
    std::memcpy(second_, second, 8);
    std::memcpy(third_, third, 8);
    std::memset(l_, 0, sizeof l_);
    std::memset(m_, 0, sizeof m_);
    std::memset(r_, 0, sizeof r_);
}

void at88_cipher::set_cells(const uint8_t* left, const uint8_t* middle, const uint8_t* right) {
    std::memcpy(l_, left, sizeof l_);
    std::memcpy(m_, middle, sizeof m_);
    std::memcpy(r_, right, sizeof r_);
}

void at88_cipher::shift(uint8_t x1, uint8_t x2, uint8_t x3) {
    // Feedback from the cells as they are before the move.
    const uint8_t l0 = fold5(unsigned(l_[3]) + rot5(l_[6]));
    const uint8_t m0 = fold7(unsigned(m_[5]) + rot7(m_[6]));
    const uint8_t r0 = fold5(unsigned(r_[2]) + r_[4]);
    // Move every register one cell towards the high index, from the top down;
    // one cell of each takes its input on the way.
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

void at88_cipher::feed(uint8_t b) {
    shift(b & 0x1F, (b >> 3) & 0x1F, uint8_t(((b & 0x0F) << 3) | (b >> 5)));
}

uint8_t at88_cipher::output_nibble() {
    shift(0, 0, 0);
    // M0 picks, bit by bit, the right register's term (1) or the left's (0).
    const unsigned select = m_[0];
    return uint8_t((((l_[0] ^ l_[4]) & ~select) | ((r_[0] ^ r_[3]) & select)) & 0x0F);
}

uint8_t at88_cipher::output(int n) {
    uint8_t v = 0;
    for (int i = 0; i < n; ++i) v = output_nibble();
    return v;
}

void at88_cipher::authenticate(uint8_t* out1, uint8_t* out2) {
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
    // Every byte is two nibbles, high first, each the second of two output
    // steps; the bytes alternate between the second result and the first.
    auto next_byte = [this] {
        const uint8_t high = output(2);
        return uint8_t(high << 4 | output(2));
    };
    for (int i = 0; i < 8; ++i) {
        out2[i] = next_byte();
        out1[i] = next_byte();
    }
}

namespace {
constinit at88_cipher the_cipher;
}

at88_cipher& process_cipher() { return the_cipher; }

}  // namespace cardrw::crypto

extern "C" CARDRW_API int16_t CARDRW_CALL SetInit(const uint8_t* first, const uint8_t* second, const uint8_t* third) {
    cardrw::crypto::process_cipher().set_init(first, second, third);
    return 0;
}

extern "C" CARDRW_API int16_t CARDRW_CALL Authenticate(uint8_t* out1, uint8_t* out2) {
    cardrw::crypto::process_cipher().authenticate(out1, out2);
    return 0;
}
