// Single DES as FIPS 46-3 defines it, in electronic-codebook mode.
//
// The standard's tables appear below unchanged; everything the fast path uses
// is derived from them at compile time and checked against them with
// static_assert:
//  - the S-boxes and P are merged into eight 64-entry tables ("SP boxes"),
//  - the expansion E is done by reading 6-bit groups out of two rotations of
//    R, with the round keys pre-arranged in the same layout,
//  - IP and FP are done with a handful of masked bit-group swaps,
//  - PC1 and PC2 become nibble lookup tables for the key schedule.
// Both halves are kept rotated left by one bit between IP and FP, which lets
// every S-box group be read from a byte-aligned field. Several blocks go
// through the rounds side by side, as ECB blocks are independent.

#include "crypto/des.h"

#include "cardrw.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The block path must be inlined into one loop body, with the halves in
// registers; GCC at -O2 otherwise keeps the round helpers as calls.
#if defined(__GNUC__)
#define DES_INLINE [[gnu::always_inline]] inline
#else
#define DES_INLINE inline
#endif


namespace cardrw::crypto {
namespace {

// ---- The standard's tables (bit 1 is the most significant) ----------------

constexpr uint8_t ip_table[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t fp_table[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

constexpr uint8_t e_table[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

constexpr uint8_t p_table[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr uint8_t pc1_table[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr uint8_t pc2_table[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr uint8_t key_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Row r, column c of box b is s_boxes[b][16 * r + c].
constexpr uint8_t s_boxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// ---- Derived tables ----------------------------------------------------------

// Applies a standard table to the low in_width bits of in: output bit j is
// input bit table[j - 1], both numbered from the most significant end.
template <size_t N>
constexpr uint64_t permute(uint64_t in, unsigned in_width, const uint8_t (&table)[N]) {
    uint64_t out = 0;
    for (uint8_t from : table) {
        out = (out << 1) | ((in >> (in_width - from)) & 1);
    }
    return out;
}

// Where the round function finds bit t (0 = first) of the 6-bit group of
// S-box `box` (0 to 7): odd-numbered boxes (1, 3, 5, 7) are read from the
// first word, even-numbered ones from the second, one group per byte from
// the most significant byte down. The round keys are packed the same way.
constexpr unsigned group_bit(unsigned box, unsigned t) {
    return 24 - 8 * (box / 2) + 5 - t;
}

// Rotation (right) of R that gives the first word (boxes 1, 3, 5, 7) and the
// second word (boxes 2, 4, 6, 8). With R held rotated left by one, these are
// a right rotation by 4 and no rotation.
constexpr unsigned group_word_rotation(unsigned box) {
    return box % 2 == 0 ? 3 : 31;
}

constexpr bool groups_match_expansion() {
    for (unsigned box = 0; box < 8; ++box) {
        for (unsigned t = 0; t < 6; ++t) {
            // Bit q of rotr(R, k) is bit (q + k) mod 32 of R.
            const unsigned r_position = (group_bit(box, t) + group_word_rotation(box)) % 32;
            if (32 - r_position != e_table[6 * box + t]) {
                return false;
            }
        }
    }
    return true;
}
static_assert(groups_match_expansion(), "round-function groups must realise E");

// sp[b][x]: P applied to the output of S-box b + 1 for the 6-bit input x,
// rotated left by one like the halves it is XORed into.
alignas(64) constexpr auto sp = [] {
    std::array<std::array<uint32_t, 64>, 8> table{};
    for (unsigned box = 0; box < 8; ++box) {
        for (unsigned x = 0; x < 64; ++x) {
            const unsigned row = ((x >> 4) & 2) | (x & 1);
            const unsigned column = (x >> 1) & 15;
            const uint64_t s_out = uint64_t{s_boxes[box][16 * row + column]} << (28 - 4 * box);
            table[box][x] = std::rotl(static_cast<uint32_t>(permute(s_out, 32, p_table)), 1);
        }
    }
    return table;
}();

// pc1_lut[n][v]: the 56 bits C0 D0 (C0 in the upper 28) contributed by key
// nibble n (0 = key bits 1 to 4) having the value v.
constexpr auto pc1_lut = [] {
    std::array<std::array<uint64_t, 16>, 16> table{};
    for (unsigned j = 1; j <= 56; ++j) {
        const unsigned from = pc1_table[j - 1] - 1u;
        for (unsigned v = 0; v < 16; ++v) {
            if ((v >> (3 - from % 4)) & 1) {
                table[from / 4][v] |= uint64_t{1} << (56 - j);
            }
        }
    }
    return table;
}();

// pc2_lut[n][v]: the round key contributed by nibble n (0 = bits 1 to 4) of
// the 56 bits C D having the value v, as the first word in the upper and
// the second word in the lower 32 bits.
constexpr auto pc2_lut = [] {
    std::array<std::array<uint64_t, 16>, 14> table{};
    for (unsigned j = 1; j <= 48; ++j) {
        const unsigned from = pc2_table[j - 1] - 1u;
        const unsigned box = (j - 1) / 6;
        const unsigned to = group_bit(box, (j - 1) % 6) + (box % 2 == 0 ? 32 : 0);
        for (unsigned v = 0; v < 16; ++v) {
            if ((v >> (3 - from % 4)) & 1) {
                table[from / 4][v] |= uint64_t{1} << to;
            }
        }
    }
    return table;
}();

// ---- IP and FP -----------------------------------------------------------------

// Exchanges the bits of a selected by mask << shift with the bits of b
// selected by mask.
DES_INLINE constexpr void swap_bits(uint32_t& a, uint32_t& b, unsigned shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// left, right: the block's first and last four bytes, big-endian. Leaves
// L0 and R0, each rotated left by one.
DES_INLINE constexpr void initial_permutation(uint32_t& left, uint32_t& right) {
    swap_bits(left, right, 4, 0x0f0f0f0f);
    swap_bits(left, right, 16, 0x0000ffff);
    swap_bits(right, left, 2, 0x33333333);
    swap_bits(right, left, 8, 0x00ff00ff);
    right = std::rotl(right, 1);
    swap_bits(left, right, 0, 0xaaaaaaaa);
    left = std::rotl(left, 1);
}

// The exact inverse of initial_permutation: takes the preoutput R16 L16 with
// both halves rotated left by one and leaves the output block's two words.
DES_INLINE constexpr void final_permutation(uint32_t& left, uint32_t& right) {
    left = std::rotr(left, 1);
    swap_bits(left, right, 0, 0xaaaaaaaa);
    right = std::rotr(right, 1);
    swap_bits(right, left, 8, 0x00ff00ff);
    swap_bits(right, left, 2, 0x33333333);
    swap_bits(left, right, 16, 0x0000ffff);
    swap_bits(left, right, 4, 0x0f0f0f0f);
}

// Both are bit permutations built of XOR swaps, so agreeing on every
// single-bit block means agreeing on every block.
constexpr bool permutations_match_tables() {
    for (unsigned n = 1; n <= 64; ++n) {
        const uint64_t block = uint64_t{1} << (64 - n);
        uint32_t left = static_cast<uint32_t>(block >> 32);
        uint32_t right = static_cast<uint32_t>(block);
        initial_permutation(left, right);
        const uint64_t ip = permute(block, 64, ip_table);
        if (left != std::rotl(static_cast<uint32_t>(ip >> 32), 1) ||
            right != std::rotl(static_cast<uint32_t>(ip), 1)) {
            return false;
        }
        left = std::rotl(static_cast<uint32_t>(block >> 32), 1);
        right = std::rotl(static_cast<uint32_t>(block), 1);
        final_permutation(left, right);
        const uint64_t fp = permute(block, 64, fp_table);
        if (left != static_cast<uint32_t>(fp >> 32) || right != static_cast<uint32_t>(fp)) {
            return false;
        }
    }
    return true;
}
static_assert(permutations_match_tables(), "IP and FP must follow the standard's tables");

// ---- Blocks ----------------------------------------------------------------------

constexpr uint32_t byte_swap(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000ff00) | ((v << 8) & 0x00ff0000) | (v << 24);
}

DES_INLINE uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return std::endian::native == std::endian::little ? byte_swap(v) : v;
}

DES_INLINE void store_be32(uint8_t* p, uint32_t v) {
    const uint32_t be = std::endian::native == std::endian::little ? byte_swap(v) : v;
    std::memcpy(p, &be, 4);
}

// f(R, K) for R held rotated left by one; k points at the round's two words.
// One mask per word leaves the eight 6-bit groups as plain bytes, and the
// look-ups are combined as a tree so that they need not wait for each other.
DES_INLINE uint32_t round_function(uint32_t r, const uint32_t* k) {
    const uint32_t a = (std::rotr(r, 4) ^ k[0]) & 0x3f3f3f3f;
    const uint32_t b = (r ^ k[1]) & 0x3f3f3f3f;
    return ((sp[0][a >> 24] ^ sp[2][(a >> 16) & 0xff]) ^ (sp[4][(a >> 8) & 0xff] ^ sp[6][a & 0xff])) ^
           ((sp[1][b >> 24] ^ sp[3][(b >> 16) & 0xff]) ^ (sp[5][(b >> 8) & 0xff] ^ sp[7][b & 0xff]));
}

// N blocks side by side: their rounds are independent, so the processor can
// overlap the table look-ups of one with those of another. The lanes are
// expanded at compile time so that every half stays in a register.
template <size_t N>
struct block_lanes {
    uint32_t l[N];
    uint32_t r[N];

    template <size_t... J>
    DES_INLINE void load(const uint8_t* in, std::index_sequence<J...>) {
        ((l[J] = load_be32(in + 8 * J), r[J] = load_be32(in + 8 * J + 4), initial_permutation(l[J], r[J])), ...);
    }

    // Rounds 2i + 1 and 2i + 2 with k pointing at the words of round 2i + 1.
    template <size_t... J>
    DES_INLINE void round_pair(const uint32_t* k, std::index_sequence<J...>) {
        ((l[J] ^= round_function(r[J], k)), ...);
        ((r[J] ^= round_function(l[J], k + 2)), ...);
    }

    // After the sixteenth round l holds L16 and r holds R16; the preoutput
    // is R16 L16.
    template <size_t... J>
    DES_INLINE void store(uint8_t* out, std::index_sequence<J...>) {
        ((final_permutation(r[J], l[J]), store_be32(out + 8 * J, r[J]), store_be32(out + 8 * J + 4, l[J])), ...);
    }
};

template <size_t N, size_t... I>
DES_INLINE void all_rounds(const uint32_t* k, block_lanes<N>& lanes, std::index_sequence<I...>) {
    (lanes.round_pair(k + 4 * I, std::make_index_sequence<N>{}), ...);
}

// Enciphers or deciphers N consecutive blocks; all of them are read before
// any output is written.
template <size_t N>
DES_INLINE void crypt_blocks(const uint32_t* k, const uint8_t* in, uint8_t* out) {
    block_lanes<N> lanes;
    lanes.load(in, std::make_index_sequence<N>{});
    all_rounds<N>(k, lanes, std::make_index_sequence<8>{});
    lanes.store(out, std::make_index_sequence<N>{});
}

// Three blocks at once measured fastest on x86-64 and as fast as two on
// 32-bit x86, where registers are scarcer.
constexpr size_t blocks_at_once = 3;

}  // namespace

void des_key_from(const uint8_t* key, int16_t key_len, uint8_t out[8]) {
    std::memset(out, 0, 8);
    if (key_len > 0) {
        std::memcpy(out, key, key_len < 8 ? static_cast<size_t>(key_len) : 8);
    }
}

void des_make_schedule(const uint8_t key[8], des_direction direction, des_schedule& schedule) {
    const uint64_t k = (uint64_t{load_be32(key)} << 32) | load_be32(key + 4);
    uint64_t cd = 0;
    for (unsigned n = 0; n < 16; ++n) {
        cd |= pc1_lut[n][(k >> (60 - 4 * n)) & 15];
    }
    uint32_t c = static_cast<uint32_t>(cd >> 28);
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (unsigned round = 0; round < 16; ++round) {
        const unsigned s = key_shifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        const uint64_t both = (uint64_t{c} << 28) | d;
        uint64_t sub = 0;
        for (unsigned n = 0; n < 14; ++n) {
            sub |= pc2_lut[n][(both >> (52 - 4 * n)) & 15];
        }
        const unsigned slot = direction == des_direction::encrypt ? round : 15 - round;
        schedule.k[2 * slot] = static_cast<uint32_t>(sub >> 32);
        schedule.k[2 * slot + 1] = static_cast<uint32_t>(sub);
    }
}

void des_crypt_block(const des_schedule& schedule, const uint8_t in[8], uint8_t out[8]) {
    crypt_blocks<1>(schedule.k, in, out);
}

uint64_t des_ecb(const des_schedule& schedule, const uint8_t* in, uint32_t length, uint8_t* out) {
    const size_t blocks = length / 8;
    const size_t rest = length % 8;
    const uint32_t* k = schedule.k;
    // Only the bytes that exist are read; the last block is padded with zeros.
    const auto crypt_last = [&] {
        uint8_t last[8] = {};
        std::memcpy(last, in + 8 * blocks, rest);
        crypt_blocks<1>(k, last, out + 8 * blocks);
    };
    // Every block is read before its result is written. Going forwards, that
    // is enough when the output is the input, lies before it or does not
    // overlap it; when the output starts inside the input, going backwards
    // keeps each block from being overwritten before it is read.
    const auto in_at = reinterpret_cast<uintptr_t>(in);
    const auto out_at = reinterpret_cast<uintptr_t>(out);
    if (out_at > in_at && out_at - in_at < length) {
        if (rest != 0) {
            crypt_last();
        }
        size_t i = blocks;
        for (; i >= blocks_at_once; i -= blocks_at_once) {
            crypt_blocks<blocks_at_once>(k, in + 8 * (i - blocks_at_once), out + 8 * (i - blocks_at_once));
        }
        for (; i > 0; --i) {
            crypt_blocks<1>(k, in + 8 * (i - 1), out + 8 * (i - 1));
        }
    } else {
        size_t i = 0;
        for (; i + blocks_at_once <= blocks; i += blocks_at_once) {
            crypt_blocks<blocks_at_once>(k, in + 8 * i, out + 8 * i);
        }
        for (; i < blocks; ++i) {
            crypt_blocks<1>(k, in + 8 * i, out + 8 * i);
        }
        if (rest != 0) {
            crypt_last();
        }
    }
    return 8 * (uint64_t{blocks} + (rest != 0 ? 1 : 0));
}

}  // namespace cardrw::crypto

namespace {

using cardrw::crypto::des_direction;

int32_t des_export(const uint8_t* key, int16_t key_len, const uint8_t* input, uint32_t length, uint8_t* output,
                   des_direction direction) {
    if (length == 0) {
        return 0;
    }
    uint8_t key8[8];
    cardrw::crypto::des_key_from(key, key_len, key8);
    cardrw::crypto::des_schedule schedule;
    cardrw::crypto::des_make_schedule(key8, direction, schedule);
    // A padded length above INT32_MAX (a buffer of over 2 GiB) cannot be
    // represented in the result and comes back wrapped.
    return static_cast<int32_t>(static_cast<uint32_t>(cardrw::crypto::des_ecb(schedule, input, length, output)));
}

}  // namespace

// A padded length above 8000 bytes is processed in full too: blocks are
// handled a few at a time in registers, so there is no working buffer to
// bound the length.
extern "C" CARDRW_API int32_t CARDRW_CALL DES_Encrypt(const uint8_t* key, int16_t key_len, const uint8_t* input,
                                                      uint32_t length, uint8_t* output) {
    return des_export(key, key_len, input, length, output, des_direction::encrypt);
}

extern "C" CARDRW_API int32_t CARDRW_CALL DES_Decrypt(const uint8_t* key, int16_t key_len, const uint8_t* input,
                                                      uint32_t length, uint8_t* output) {
    return des_export(key, key_len, input, length, output, des_direction::decrypt);
}

// length is taken modulo 65536: callers may pass any 32-bit count and only
// its low 16 bits are used.
extern "C" CARDRW_API int16_t CARDRW_CALL ic_encrypt(const uint8_t* key, const uint8_t* input, uint32_t length,
                                                     uint8_t* output) {
    des_export(key, 8, input, length & 0xffff, output, des_direction::encrypt);
    return 0;
}

extern "C" CARDRW_API int16_t CARDRW_CALL ic_decrypt(const uint8_t* key, const uint8_t* input, uint32_t length,
                                                     uint8_t* output) {
    des_export(key, 8, input, length & 0xffff, output, des_direction::decrypt);
    return 0;
}
