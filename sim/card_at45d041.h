// The virtual AT45D041 flash card: 2048 pages of 264 bytes reached by page
// and offset, and the chip's status byte.
#pragma once

#include <cstdint>

#include "sim/memory_card.h"

namespace cardrw::sim {

class at45d041_card final : public memory_card {
public:
    static constexpr uint32_t pages = 2048;
    static constexpr uint32_t page_size = 264;

    at45d041_card();

    // What the status command answers: ready, with the 4-Mbit density bits.
    // A card that is not there reads 0x00 or 0xFF.
    uint8_t status_byte = 0x9C;
    // The next busy_writes writes are answered with busy_status, unwritten.
    uint32_t busy_writes = 0;
    uint8_t busy_status = 0x94;
    // Writes answered so far (busy answers included).
    uint32_t writes = 0;

protected:
    answer serve(const command& c) override;
};

}  // namespace cardrw::sim
