#include "sim/state_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/atomic_file.h"
#include "sim/cards.h"

namespace cardrw::sim {

// Layout, integers least significant byte first: the magic, the memory
// size (16 bits) and bytes, the card's name length (8 bits) and name (empty
// for no card), the card state's length (32 bits) and bytes.
namespace {

constexpr char magic[8] = {'C', 'R', 'W', 'S', 'T', 'A', 'T', '1'};
constexpr size_t max_name = 255;  // its length is stored in one byte

void put_number(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct cursor {
    const std::vector<uint8_t>& in;
    size_t at = 0;
    bool take(size_t n, const uint8_t*& p) {
        if (in.size() - at < n) return false;
        p = in.data() + at;
        at += n;
        return true;
    }
    bool number(int bytes, uint32_t& v) {
        const uint8_t* p = nullptr;
        if (!take(size_t(bytes), p)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
        return true;
    }
};

}  // namespace

std::vector<uint8_t> state_file::encode(const reader& r) {
    const std::string name = r.card() ? r.card()->name() : std::string();
    if (name.size() > max_name) return {};
    std::vector<uint8_t> out(std::begin(magic), std::end(magic));
    put_number(out, reader_memory::size, 2);
    out.insert(out.end(), r.memory.bytes.begin(), r.memory.bytes.end());
    const std::vector<uint8_t> card = r.card() ? r.card()->save() : std::vector<uint8_t>();
    put_number(out, uint32_t(name.size()), 1);
    out.insert(out.end(), name.begin(), name.end());
    put_number(out, uint32_t(card.size()), 4);
    out.insert(out.end(), card.begin(), card.end());
    return out;
}

size_t state_file::largest() {
    static const size_t largest = [] {
        size_t card = 0;
        for (const std::string& name : card_names())
            if (auto model = make_card(name)) card = std::max(card, model->save().size());
        return sizeof magic + 2 + reader_memory::size + 1 + max_name + 4 + card;
    }();
    return largest;
}

bool state_file::load(reader& r, std::string& error) {
    std::vector<uint8_t> in;
    switch (platform::read_regular_file(path_, largest(), in, error)) {
    case platform::read_result::missing:
        // Only a file that is not there means a fresh reader; one that is
        // there but cannot be read must not be overwritten later.
        saved_ = encode(r);  // nothing saved yet: the first change writes the file
        return true;
    case platform::read_result::failed:
        return false;
    case platform::read_result::ok:
        break;
    }
    return take(r, in, error);
}

bool state_file::split(const std::vector<uint8_t>& in, parts& out, std::string& error) const {
    cursor c{in};
    const uint8_t* p = nullptr;
    uint32_t size = 0, name_size = 0, card_size = 0;
    const uint8_t* memory = nullptr;
    const uint8_t* name = nullptr;
    const uint8_t* card = nullptr;
    if (!c.take(sizeof magic, p) || std::memcmp(p, magic, sizeof magic) != 0 || !c.number(2, size) ||
        size != reader_memory::size || !c.take(size, memory) || !c.number(1, name_size) || !c.take(name_size, name) ||
        !c.number(4, card_size) || !c.take(card_size, card) || c.at != in.size()) {
        error = path_ + " is not a state file of the virtual reader";
        return false;
    }
    out.memory = memory;
    out.card_name.assign(name, name + name_size);
    out.card_state.assign(card, card + card_size);
    return true;
}

bool state_file::take(reader& r, const std::vector<uint8_t>& in, std::string& error) {
    parts p;
    if (!split(in, p, error)) return false;
    if (!reader_memory::rate_of_code(p.memory[reader_memory::config_address] & 0x0F)) {
        error = path_ + ": the configuration byte has no rate code";
        return false;
    }
    // Everything is checked before the reader changes. The card's load is the
    // last step that can fail, and a card takes a state whole or not at all.
    // A card of another chip in the slot keeps its own state.
    if (!p.card_name.empty()) {
        std::unique_ptr<card_model> saved_card;
        card_model* target = r.card();
        if (!target) {
            saved_card = make_card(p.card_name);
            if (!saved_card) {
                error = path_ + ": unknown card '" + p.card_name + "'";
                return false;
            }
            target = saved_card.get();
        }
        if (target->name() == p.card_name && !target->load(p.card_state)) {
            error = path_ + ": the card's state does not load";
            return false;
        }
        if (saved_card) r.insert(std::move(saved_card));
    }
    std::copy(p.memory, p.memory + reader_memory::size, r.memory.bytes.begin());
    r.set_rate(reader_memory::rate_of_code(r.memory.rate_code()));
    saved_ = encode(r);
    return true;
}

bool state_file::load_card(card_model& card, std::string& error) const {
    std::vector<uint8_t> in;
    switch (platform::read_regular_file(path_, largest(), in, error)) {
    case platform::read_result::missing:
        error = path_ + " does not exist";
        return false;
    case platform::read_result::failed:
        return false;
    case platform::read_result::ok:
        break;
    }
    parts p;
    if (!split(in, p, error)) return false;
    if (p.card_name != card.name()) {
        error = path_ +
                (p.card_name.empty() ? " holds no card" : " holds a " + p.card_name + " card, not a " + card.name());
        return false;
    }
    if (!card.load(p.card_state)) {
        error = path_ + ": the card's state does not load";
        return false;
    }
    return true;
}

bool state_file::save_if_changed(const reader& r, std::string& error) {
    std::vector<uint8_t> now = encode(r);
    if (now.empty()) {
        error = "the card's name is too long for " + path_;
        return false;
    }
    if (now == saved_) return true;
    if (!platform::write_file_atomic(path_, now.data(), now.size(), error)) return false;
    saved_ = std::move(now);
    return true;
}

}  // namespace cardrw::sim
