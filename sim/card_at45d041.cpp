// A read (0x61) or write (0x60) starts at the page and offset of its address
// field and runs on across page ends; one frame moves at most 264 bytes.
#include "sim/card_at45d041.h"

#include <memory>

#include "sim/cards.h"

namespace cardrw::sim {

namespace {

constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_status = 0x77;
constexpr size_t largest_transfer = at45d041_card::page_size;

// The byte offset of a page and offset address field; false when outside.
bool locate(uint32_t field, uint32_t& at) {
    const uint32_t page = field >> 16, offset = field & 0xFFFF;
    if (page >= at45d041_card::pages || offset >= at45d041_card::page_size) return false;
    at = page * at45d041_card::page_size + offset;
    return true;
}

const card_registrar registration{"45d041", [] { return std::make_unique<at45d041_card>(); }};

}  // namespace

at45d041_card::at45d041_card() : memory_card("45d041", 0x6E, size_t(pages) * page_size) {}

answer at45d041_card::serve(const command& c) {
    uint32_t at = 0;
    switch (c.code) {
        case cmd_status:
            return answer{status::ok, {status_byte}, 0};
        case cmd_read:
            if (c.tail_size != 2 || c.count() == 0 || c.count() > largest_transfer || !locate(c.address, at))
                return status_only(status::out_of_range);
            return read_answer(at, c.count());
        case cmd_write:
            ++writes;
            if (busy_writes) {
                --busy_writes;
                return status_only(busy_status);
            }
            if (c.tail_size == 0 || c.tail_size > largest_transfer || !locate(c.address, at) || !fits(at, c.tail_size))
                return status_only(status::out_of_range);
            set_bytes(at, {c.tail, c.tail + c.tail_size});
            return {};
        default:
            return status_only(status::unknown_command);
    }
}

}  // namespace cardrw::sim
