// What the memory-card models share: the target check, the chip's memory as
// bytes, range checks, code presentations against an attempt counter, and
// the saved state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/statuses.h"

namespace cardrw::sim {

class memory_card : public card_model {
public:
    memory_card(std::string name, uint8_t target, size_t size);

    std::string name() const override { return name_; }
    // A frame for a target the card does not take (accepts) is answered
    // with status::wrong_card.
    answer handle(const command& c) final;

    // The state: a tag, the chip name, the memory and the model's own extra
    // bytes. load takes back only a state saved by a card of the same chip.
    std::vector<uint8_t> save() const override;
    bool load(const std::vector<uint8_t>& state) override;

    // The memory as the chip holds it, for setting up a card and looking at it.
    std::vector<uint8_t>& memory() { return memory_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    void set_bytes(size_t address, const std::vector<uint8_t>& bytes);

protected:
    virtual answer serve(const command& c) = 0;
    // Whether the card takes a command for this target: its own by default.
    virtual bool accepts(const command& c) const { return c.target == target_; }
    // State beyond the memory (counters, unlocks that survive power, flags).
    virtual std::vector<uint8_t> extra_state() const { return {}; }
    virtual bool load_extra(const std::vector<uint8_t>& extra) { return extra.empty(); }

    bool fits(uint32_t address, size_t count) const {
        return address <= memory_.size() && count <= memory_.size() - address;
    }
    static answer status_only(uint8_t s) { return answer{s, {}, 0}; }
    // count bytes from address, or status::out_of_range.
    answer read_answer(uint32_t address, size_t count) const;
    // Zeros the bytes of a read_answer from address that lie in from..from+n-1
    // (a code that the chip shows only once it was presented).
    static void hide(answer& a, uint32_t address, uint32_t from, uint32_t n);

private:
    std::string name_;
    uint8_t target_;
    std::vector<uint8_t> memory_;
};

// One presentation of a code. The attempt counter is the bits under mask of
// counter[0..n): a presentation costs the lowest set bit, a right code sets
// them all again. Returns status::ok and sets unlocked for the right code;
// status::refused for a wrong code or a counter with no bit left (which
// clears unlocked).
uint8_t present_code(uint8_t* counter, size_t n, uint8_t mask, const uint8_t* stored, const uint8_t* given,
                     size_t length, bool& unlocked);

}  // namespace cardrw::sim
