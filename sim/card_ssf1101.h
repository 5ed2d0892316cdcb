// The virtual SSF1101: 512 pages of 1024 bytes at target 0x6F, the address
// field holding the page and the offset (2 bytes each).
// - Read (0x61, count 1..1024 within the card): the bytes, as a block reply.
// - Write (0x60 with a count and no data): announces count bytes within one
//   page; the next frame must be the data block 66, the bytes and their
//   check byte, which the card then writes.
// - Status (0x77): one data byte, status_byte (0x0F).
// - Erase all (0x78): every byte becomes 0xFF after erase_ms of work.
// While the card is busy it answers either write step with 0x94 and does
// nothing: for the next `busy` write steps, and after each page written for
// busy_after_write further ones.
#pragma once

#include "sim/memory_card.h"

namespace cardrw::sim {

class ssf1101_card final : public memory_card {
public:
    static constexpr uint32_t pages = 512, page_size = 1024;
    static constexpr uint8_t status_busy = 0x94;

    ssf1101_card();

    uint8_t status_byte = 0x0F;
    uint32_t busy = 0;
    uint32_t busy_after_write = 0;
    uint32_t erase_ms = 2500;

protected:
    answer serve(const command& c) override;
};

}  // namespace cardrw::sim
