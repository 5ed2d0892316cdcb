/*
 * Holds a chip's memory and does the work its models share. handle turns away targets the card
 * does not accept before a model's serve sees the command, and models can build their read replies
 * with read_answer and hide. save and load mirror each other, so a change to the layout must be
 * made in both and needs a new state_version.
 */
#include "sim/memory_card.h"

#include <cstring>

namespace cardrw::sim {

namespace {

constexpr uint8_t state_tag[4] = {'C', 'R', 'W', 'C'};
constexpr uint8_t state_version = 1;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

bool get_u32(const std::vector<uint8_t>& in, size_t& at, uint32_t& v) {
    // Relies on at never passing in.size(); otherwise the unsigned difference would wrap.
    if (in.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | in[at++];
    return true;
}

}  // namespace

memory_card::memory_card(std::string name, uint8_t target, size_t size)
    : name_(std::move(name)), target_(target), memory_(size, 0xFF) {}

answer memory_card::handle(const command& c) {
    if (!accepts(c)) return status_only(status::wrong_card);
    return serve(c);
}

void memory_card::set_bytes(size_t address, const std::vector<uint8_t>& bytes) {
    // Bytes past the end of the memory are dropped, so its size stays as built.
    for (size_t i = 0; i < bytes.size() && address + i < memory_.size(); ++i) memory_[address + i] = bytes[i];
}

answer memory_card::read_answer(uint32_t address, size_t count) const {
    if (!fits(address, count)) return status_only(status::out_of_range);
    return answer{status::ok, {memory_.begin() + long(address), memory_.begin() + long(address + count)}, 0};
}

void memory_card::hide(answer& a, uint32_t address, uint32_t from, uint32_t n) {
    // For a read from address 10 with from 12 and n 3, entries 2 to 4 are zeroed if the reply has
    // them.
    for (uint32_t i = 0; i < a.data.size(); ++i)
        if (address + i >= from && address + i < from + n) a.data[i] = 0;
}

std::vector<uint8_t> memory_card::save() const {
    std::vector<uint8_t> out(std::begin(state_tag), std::end(state_tag));
    out.push_back(state_version);
    out.push_back(uint8_t(name_.size()));
    out.insert(out.end(), name_.begin(), name_.end());
    put_u32(out, uint32_t(memory_.size()));
    out.insert(out.end(), memory_.begin(), memory_.end());
    const std::vector<uint8_t> extra = extra_state();
    put_u32(out, uint32_t(extra.size()));
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

bool memory_card::load(const std::vector<uint8_t>& state) {
    // Six bytes come before the name: the tag, the version and the name's length.
    size_t at = sizeof state_tag + 2;
    if (state.size() < at || std::memcmp(state.data(), state_tag, sizeof state_tag) != 0 ||
        state[4] != state_version)
        return false;
    const size_t name_size = state[5];
    if (state.size() - at < name_size ||
        std::string(state.begin() + long(at), state.begin() + long(at + name_size)) != name_)
        return false;
    at += name_size;
    uint32_t size = 0;
    if (!get_u32(state, at, size) || size != memory_.size() || state.size() - at < size) return false;
    // Kept aside until load_extra has agreed, so a refused state leaves the memory as it was.
    std::vector<uint8_t> memory(state.begin() + long(at), state.begin() + long(at + size));
    at += size;
    uint32_t extra_size = 0;
    if (!get_u32(state, at, extra_size) || state.size() - at != extra_size) return false;
    if (!load_extra(std::vector<uint8_t>(state.begin() + long(at), state.end()))) return false;
    memory_ = std::move(memory);
    return true;
}

uint8_t present_code(uint8_t* counter, size_t n, uint8_t mask, const uint8_t* stored, const uint8_t* given,
                     size_t length, bool& unlocked) {
    size_t i = 0;
    while (i < n && !(counter[i] & mask)) ++i;
    if (i == n) {
        unlocked = false;
        return status::refused;
    }
    const uint8_t left = uint8_t(counter[i] & mask);
    // left & -left is the lowest set bit: with mask 0x07, a counter of 0x07 goes to 0x06, 0x04 and
    // 0x00 over three wrong codes, and then even the right code is refused. The bit is spent
    // before the comparison, so a wrong code has paid by the time it is refused.
    counter[i] = uint8_t(counter[i] & ~(left & -left));
    if (std::memcmp(stored, given, length) != 0) {
        unlocked = false;
        return status::refused;
    }
    for (size_t k = 0; k < n; ++k) counter[k] = uint8_t(counter[k] | mask);
    unlocked = true;
    return status::ok;
}

}  // namespace cardrw::sim
