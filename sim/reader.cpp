#include "sim/reader.h"

#include <algorithm>

#include "link/frame.h"
#include "sim/statuses.h"

namespace cardrw::sim {

reader::reader() = default;
reader::~reader() = default;

void reader::insert(std::unique_ptr<card_model> card) {
    card_ = std::move(card);
    powered_ = false;
}

std::unique_ptr<card_model> reader::remove() {
    if (card_) card_->power(false);
    powered_ = false;
    return std::move(card_);
}

void reader::insert_at(uint64_t at_ms, std::unique_ptr<card_model> card) {
    card_event e{at_ms, std::move(card)};
    // Kept in time order; events at one time in the order they were given.
    auto it = std::upper_bound(scripted_.begin(), scripted_.end(), at_ms,
                               [](uint64_t t, const card_event& x) { return t < x.at_ms; });
    scripted_.insert(it, std::move(e));
}

void reader::run_due(uint64_t now_ms) {
    size_t done = 0;
    for (; done < scripted_.size() && scripted_[done].at_ms <= now_ms; ++done) {
        remove();
        if (scripted_[done].card) insert(std::move(scripted_[done].card));
    }
    scripted_.erase(scripted_.begin(), scripted_.begin() + std::ptrdiff_t(done));
}

std::vector<uint8_t> encode_reply(uint8_t status, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    out.reserve(data.size() + 5);
    out.push_back(link::reply_start);
    out.push_back(status);
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The check covers the four header bytes and the data, so three data bytes make a reply of
    // eight.
    out.push_back(link::bcc(out.data(), out.size()));
    return out;
}

wire_reply reader::exchange(const uint8_t* frame, size_t n) {
    frames.emplace_back(frame, frame + n);
    const uint32_t number = uint32_t(frames.size());
    // An awaited data block is taken only as the very next frame.
    const awaited block = n > 0 && frame[0] == framer::block_start && n == block_.size ? block_ : awaited{};
    block_ = {};
    // A data block's command byte, for aiming faults, is its start byte.
    const int code = block.size ? frame[0] : n > 1 ? frame[1] : -1;

    // The faults aimed at this frame; each hit uses one of its times.
    std::vector<fault> hits;
    for (auto it = faults.begin(); it != faults.end();) {
        bool match = (!it->command || code == *it->command) && (!it->frame || it->frame == number);
        if (!match) {
            ++it;
            continue;
        }
        hits.push_back(*it);
        if (it->times == 1) {
            it = faults.erase(it);
        } else {
            if (it->times > 1) --it->times;
            ++it;
        }
    }
    auto hit = [&](fault_kind k) -> const fault* {
        for (auto& f : hits)
            if (f.kind == k) return &f;
        return nullptr;
    };

    // A data block is its start byte, the data and a check byte; either way
    // the XOR of all bytes is 0.
    const bool well_formed = n >= (block.size ? 3 : link::frame_overhead) && link::bcc(frame, n) == 0;
    answer a;
    if (!well_formed) {
        a.status = status::bad_frame;
    } else if (const fault* f = hit(fault_kind::status)) {
        a.status = uint8_t(f->value);
    } else if (hit(fault_kind::drop_write)) {
        a.status = status::ok;
    } else {
        command c;
        c.frame = frame;
        c.frame_size = n;
        if (block.size) {
            c.code = frame[0];
            c.target = block.target;
            c.address = block.address;
            c.tail = frame + 1;
            c.tail_size = n - 2;
            c.data_block = true;
        } else {
            c.code = frame[1];
            c.target = frame[4];
            c.address = uint32_t(frame[5]) << 24 | uint32_t(frame[6]) << 16 | uint32_t(frame[7]) << 8 | frame[8];
            c.tail = frame + 9;
            c.tail_size = n - link::frame_overhead;
        }
        a = carry_out(c);
        if (!block.size && a.status == status::ok && a.block_follows) block_ = {a.block_follows, c.target, c.address};
    }
    if (const fault* f = hit(fault_kind::alter_read))
        for (auto& b : a.data) b ^= uint8_t(f->value ? f->value : 0xFF);

    wire_reply w;
    w.bytes = encode_reply(a.status, a.data);
    w.delay_ms = a.delay_ms;
    if (const fault* f = hit(fault_kind::long_length)) {
        const uint32_t length = uint32_t(w.bytes[2] << 8 | w.bytes[3]) + std::max<uint32_t>(f->value, 1);
        w.bytes[2] = uint8_t(length >> 8);
        w.bytes[3] = uint8_t(length);
        w.bytes.back() = link::bcc(w.bytes.data(), w.bytes.size() - 1);
    }
    if (hit(fault_kind::wrong_bcc)) w.bytes.back() ^= 0xFF;
    if (const fault* f = hit(fault_kind::wrong_start)) w.bytes[0] = uint8_t(f->value ? f->value : 0x5A);
    if (const fault* f = hit(fault_kind::cut)) w.bytes.resize(std::min<size_t>(f->value, w.bytes.size()));
    if (const fault* f = hit(fault_kind::garbage)) {
        std::vector<uint8_t> g = f->bytes.empty() ? std::vector<uint8_t>{0x00, 0xFF} : f->bytes;
        w.bytes.insert(w.bytes.begin(), g.begin(), g.end());
    }
    if (const fault* f = hit(fault_kind::late)) w.delay_ms += f->value;
    if (hit(fault_kind::silent)) w.bytes.clear();
    if (after_command) after_command();
    return w;
}

answer reader::carry_out(const command& c) {
    if (c.target == link::reader_target) return reader_command(c);
    // At the reader's own target these codes go to reader_command instead, because that test comes
    // first.
    if (c.code == 0x22 || c.code == 0x23) return slot_command(c);
    return card_command(c);
}

answer reader::reader_command(const command& c) {
    answer a;
    switch (c.code) {
        case 0xB0:  // version
            a.data.assign(version.begin(), version.begin() + std::min<size_t>(c.count(), version.size()));
            break;
        case 0xB2:  // card power on
            if (!card_) {
                a.status = status::no_card;
                break;
            }
            powered_ = true;
            card_->power(true);
            break;
        case 0xB3:  // card power off
            // The contacts go off whether or not the host switched them on:
            // a card command powers the card by itself, so a code presented
            // without turn_on is forgotten here too, as on a real chip.
            if (card_) card_->power(false);
            powered_ = false;
            break;
        case 0xB4:  // beep: the reader answers when it has finished sounding
            beeps.push_back(uint8_t(c.count()));
            a.delay_ms = uint32_t(uint8_t(c.count())) * 10;
            break;
        case 0xB1: case 0xB5: case 0xB6: case 0xB7:  // reader memory
            a = memory_command(c);
            break;
        case 0xB8:
            ++auto_pulls;
            break;
        case 0xB9:  // state
            if (state_byte) {
                a.data = {*state_byte};
            } else if (!card_) {
                a.status = no_card_status;
                if (!no_card_status) a.data = {0};
            } else {
                a.data = {uint8_t(0x01 | (powered_ ? 0x02 : 0x00))};
            }
            break;
        default:
            a.status = status::unknown_command;
    }
    return a;
}

void reader::insert_sam(int slot, std::unique_ptr<card_model> sam) {
    if (slot >= 1 && slot <= sam_slots) sams_[size_t(slot - 1)] = std::move(sam);
}

card_model* reader::sam(int slot) const {
    return slot >= 1 && slot <= sam_slots ? sams_[size_t(slot - 1)].get() : nullptr;
}

answer reader::card_command(const command& c) {
    // 0x21 is SAM slot 1, and so on up to sam_slots; any other target goes to the inserted card.
    card_model* target = c.target > 0x20 && c.target <= 0x20 + sam_slots ? sam(c.target - 0x20) : card_.get();
    if (!target) return answer{status::no_card, {}, 0};
    return target->handle(c);
}

// The reader's own settings of the slots: a slot's rate, the module behind
// the first SAM slot. Each takes one byte after the address.
answer reader::slot_command(const command& c) {
    const bool slot_target = c.target >= 0x20 && c.target <= 0x20 + sam_slots;
    if (!slot_target || (c.code == 0x23 && c.target != 0x21)) return answer{status::unknown_command, {}, 0};
    if (c.tail_size != 1) return answer{status::out_of_range, {}, 0};
    if (c.code == 0x22)
        slot_rates[size_t(c.target - 0x20)] = c.tail[0];
    else
        selected_module = c.tail[0];
    return {};
}

bool framer::feed(uint8_t byte, uint64_t time_ms) {
    // A pause longer than byte_timeout_ms abandons the unfinished frame, so its remains cannot
    // swallow the start of the next one.
    if (!buf_.empty() && time_ms - last_ms_ > byte_timeout_ms) buf_.clear();
    last_ms_ = time_ms;
    return feed(byte);
}

bool framer::feed(uint8_t byte) {
    if (buf_.empty()) {
        in_block_ = block_size_ > 0 && byte == block_start;
        if (!in_block_ && byte != link::command_start) return false;  // noise between frames
    }
    buf_.push_back(byte);
    if (in_block_) {
        if (buf_.size() < block_size_) return false;
        block_size_ = 0;
        done_.swap(buf_);
        buf_.clear();
        return true;
    }
    if (buf_.size() < link::header_size) return false;
    // The card-slot frames carry 0x80 in the high length byte as a flag.
    const size_t body = buf_[2] == 0x80 ? buf_[3] : size_t(buf_[2] << 8 | buf_[3]);
    if (buf_.size() < link::header_size + body + 1) return false;
    block_size_ = 0;
    done_.swap(buf_);
    buf_.clear();
    return true;
}

}  // namespace cardrw::sim
