// A card model that sits in the virtual reader's slot. It sees the card
// commands as the reader passes them on and answers with a status and data,
// behaving as the chip does as far as the host can tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::sim {

// A command frame as the reader parsed it.
struct command {
    uint8_t code = 0;
    uint8_t target = 0;
    uint32_t address = 0;
    const uint8_t* tail = nullptr;  // the body after the address: count or data
    size_t tail_size = 0;
    const uint8_t* frame = nullptr;  // the whole frame as received
    size_t frame_size = 0;
    // A bare data block that an earlier answer announced: code is its start
    // byte, target and address are those of the announcing command, tail
    // is the data.
    bool data_block = false;

    // The count of a read-form frame.
    uint16_t count() const { return tail_size >= 2 ? uint16_t(tail[0] << 8 | tail[1]) : 0; }
};

struct answer {
    uint8_t status = 0;
    std::vector<uint8_t> data;
    uint32_t delay_ms = 0;  // the command's own working time before the reply
    // With status 0: the card now awaits a bare data block of this many
    // bytes (its start byte, the data and a check byte) as the next frame.
    size_t block_follows = 0;
};

class card_model {
public:
    virtual ~card_model() = default;
    // The chip's short name, as the tools take it ("sle4442", "24c16", ...).
    virtual std::string name() const = 0;
    virtual answer handle(const command& c) = 0;
    // The reader switched the card's contacts on or off.
    virtual void power(bool /*on*/) {}
    // The card's whole state as bytes, for keeping it across runs. load takes
    // a saved state whole, or refuses it and leaves the card as it was.
    virtual std::vector<uint8_t> save() const { return {}; }
    virtual bool load(const std::vector<uint8_t>& /*state*/) { return true; }
};

}  // namespace cardrw::sim
