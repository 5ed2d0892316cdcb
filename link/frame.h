// The frames between host and reader, shared by the library and the virtual
// reader. A command frame is AA, command, 16-bit body length, target, 4-byte
// address, then a 2-byte count (read form), n data bytes (write form) or
// nothing (bare form), and a block check; a reply is 55, status, 16-bit
// length, data, block check. Multi-byte fields are big-endian; the block
// check is the XOR of every byte before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cardrw::link {

constexpr uint8_t command_start = 0xAA;
constexpr uint8_t reply_start = 0x55;
constexpr uint8_t reader_target = 0x80;
constexpr size_t header_size = 4;      // start, command or status, length
constexpr size_t frame_overhead = 10;  // header, target, address, block check
// Most frames are built in buffers of this size, and most replies may be at
// most this long.
constexpr size_t small_buffer = 160;

constexpr uint8_t bcc(const uint8_t* data, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= data[i];
    return x;
}

// Writes a command frame with the given body tail into out and returns its
// size. out must hold frame_overhead + tail_size bytes. length_high is the
// high length byte: 0, or 0x80 for the card-slot frames that carry it as a flag.
inline size_t build_frame(uint8_t* out, uint8_t command, uint8_t target, uint32_t address,
                          const uint8_t* tail, size_t tail_size, uint8_t length_high = 0) {
    const size_t body = 5 + tail_size;
    out[0] = command_start;
    out[1] = command;
    out[2] = length_high ? length_high : uint8_t(body >> 8);
    out[3] = uint8_t(body);
    out[4] = target;
    out[5] = uint8_t(address >> 24);
    out[6] = uint8_t(address >> 16);
    out[7] = uint8_t(address >> 8);
    out[8] = uint8_t(address);
    if (tail_size) std::memcpy(out + 9, tail, tail_size);
    out[9 + tail_size] = bcc(out, 9 + tail_size);
    return frame_overhead + tail_size;
}

// Read form: address and a 2-byte count (12 bytes).
inline size_t build_read(uint8_t* out, uint8_t command, uint8_t target, uint32_t address, uint16_t count) {
    const uint8_t c[2] = {uint8_t(count >> 8), uint8_t(count)};
    return build_frame(out, command, target, address, c, 2);
}

// Write form: address and n data bytes (n + 10 bytes).
inline size_t build_write(uint8_t* out, uint8_t command, uint8_t target, uint32_t address,
                          const uint8_t* data, size_t n) {
    return build_frame(out, command, target, address, data, n);
}

// Bare form: address only (10 bytes).
inline size_t build_bare(uint8_t* out, uint8_t command, uint8_t target, uint32_t address) {
    return build_frame(out, command, target, address, nullptr, 0);
}

// Offsets of a reply frame.
constexpr size_t reply_status = 1;
constexpr size_t reply_data = 4;

inline uint16_t reply_length(const uint8_t* reply) { return uint16_t(reply[2] << 8 | reply[3]); }

}  // namespace cardrw::link
