/*
 * Simulates the chip's read, write, status and erase commands on top of memory_card, which has
 * already checked the target when serve runs. A write takes two calls: the announcement checks the
 * range and asks for a block, and the block call then stores the bytes. The busy count links the
 * two, since either call spends one of it and a stored block adds busy_after_write.
 */
#include "sim/card_ssf1101.h"

#include <memory>

#include "sim/cards.h"

namespace cardrw::sim {

namespace {

constexpr uint8_t target = 0x6F;

// The byte offset of a page and offset address, or false when either is
// outside the card.
bool locate(uint32_t address, uint32_t& at) {
    // Page in the high half, offset in the low half: 0x00020010 is page 2, offset 16, so at
    // becomes 2 * 1024 + 16 = 2064.
    const uint32_t page = address >> 16, offset = address & 0xFFFF;
    if (page >= ssf1101_card::pages || offset >= ssf1101_card::page_size) return false;
    at = page * ssf1101_card::page_size + offset;
    return true;
}

const card_registrar registration{"ssf1101", [] { return std::make_unique<ssf1101_card>(); }};

}  // namespace

ssf1101_card::ssf1101_card() : memory_card("ssf1101", target, size_t(pages) * page_size) {}

answer ssf1101_card::serve(const command& c) {
    uint32_t at = 0;
    // Reads, status and erase skip this test, so they work while the card is busy and leave the
    // count alone.
    if (c.data_block || c.code == 0x60) {
        if (busy) {
            --busy;
            return status_only(status_busy);
        }
    }
    if (c.data_block) {
        if (!locate(c.address, at)) return status_only(status::out_of_range);
        for (size_t i = 0; i < c.tail_size; ++i) memory()[at + i] = c.tail[i];
        busy += busy_after_write;
        return {};
    }
    switch (c.code) {
        case 0x61: {  // read
            if (c.tail_size != 2 || c.count() == 0 || c.count() > page_size || !locate(c.address, at))
                return status_only(status::out_of_range);
            return read_answer(at, c.count());
        }
        case 0x60: {  // write announcement: the data of one page follow
            if (c.tail_size != 2 || c.count() == 0 || !locate(c.address, at) ||
                (c.address & 0xFFFF) + c.count() > page_size)
                return status_only(status::out_of_range);
            answer a;
            // The two extra bytes are the block's leading byte and its check byte, so a count of
            // 16 asks for 18.
            a.block_follows = size_t(c.count()) + 2;
            return a;
        }
        case 0x77:  // status
            if (c.tail_size) return status_only(status::out_of_range);
            return answer{status::ok, {status_byte}, 0};
        case 0x78:  // erase all
            if (c.tail_size) return status_only(status::out_of_range);
            memory().assign(memory().size(), 0xFF);
            return answer{status::ok, {}, erase_ms};
        default:
            return status_only(status::unknown_command);
    }
}

}  // namespace cardrw::sim
