// Single DES (FIPS 46-3) for the library's DES exports.
#pragma once

#include <cstdint>

namespace cardrw::crypto {

enum class des_direction : uint8_t { encrypt, decrypt };

// The sixteen round keys in the order the rounds use them (reversed for
// decryption), each as two words laid out for the round function: S-boxes
// 1, 3, 5, 7 in the first word and 2, 4, 6, 8 in the second, one 6-bit group
// per byte, most significant byte first.
struct des_schedule {
    uint32_t k[32];
};

// Forms the 8-byte key from the first key_len bytes of key: a shorter key is
// followed by zero bytes, a length of 0 or below gives the all-zero key, and
// only the first 8 bytes of a longer one count. Reads at most
// min(key_len, 8) bytes.
void des_key_from(const uint8_t* key, int16_t key_len, uint8_t out[8]);

// Derives the round keys of an 8-byte key; the parity bits are ignored.
void des_make_schedule(const uint8_t key[8], des_direction direction, des_schedule& schedule);

// Enciphers or deciphers (as the schedule says) one 8-byte block.
// out may be in.
void des_crypt_block(const des_schedule& schedule, const uint8_t in[8], uint8_t out[8]);

// ECB over length bytes of in; a last partial block is padded with zero
// bytes. Writes and returns the padded length (0 for length 0). out may be
// in or overlap it in any way: the result is as if the whole input were
// read first.
uint64_t des_ecb(const des_schedule& schedule, const uint8_t* in, uint32_t length, uint8_t* out);

}  // namespace cardrw::crypto
