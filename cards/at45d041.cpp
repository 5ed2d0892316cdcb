// AT45D041 flash cards: 2048 pages of 264 bytes, addressed by page and
// offset, and the chip's status byte.
//
// Two ways of transferring: an extended reader takes whole page pieces and
// needs no card check (Write_45, Read_45); any other reader gets pieces of at
// most 144 bytes after a card check, with pauses and repeats on errors and
// while the flash is busy (swr_45d041, srd_45d041).
#include "cardrw.h"
#include "cards/pattern.h"
#include "device/device.h"
#include "link/frame.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

constexpr uint8_t target = 0x6E;
constexpr uint8_t cmd_status = 0x77;
constexpr uint8_t status_busy = 0x94;
constexpr uint16_t page_bytes = 264;

// Every failed send or receive of a piece is repeated up to 10 times, a
// busy write up to 3 times, each after 300 ms.
constexpr link::repeat_rule checked_read_rule{.repeats = 10, .pause_ms = 300};
constexpr link::repeat_rule checked_write_rule{
    .repeats = 10, .busy_status = status_busy, .busy_repeats = 3, .pause_ms = 300};
// A page piece has 4 attempts; a refusal costs one too. A read is made twice
// and counts only when both answers agree, within 4 attempts.
constexpr link::repeat_rule page_write_rule{.repeats = 3, .status_fails = true};
constexpr link::repeat_rule page_read_rule{.repeats = 3, .status_fails = true, .verify_attempts = 4};

// Pages 0 to 2047; a negative page is refused like one past the end.
constexpr card_op checked_read{.target = target,
                               .command = 0x61,
                               .first = 0,
                               .last = 2047,
                               .end = 2048,
                               .page_size = page_bytes,
                               .repeat = checked_read_rule};
constexpr card_op checked_write = [] {
    card_op o = checked_read.with_command(0x60);
    o.repeat = checked_write_rule;
    return o;
}();
// Page pieces: the rest of the page, up to 264 bytes, whose replies carry
// the full 16-bit length over every transport.
constexpr card_op page_read_op = [] {
    card_op o = checked_read;
    o.piece = page_bytes;
    o.how = receiver::page_reply;
    o.repeat = page_read_rule;
    return o;
}();
constexpr card_op page_write_op = [] {
    card_op o = checked_write;
    o.piece = page_bytes;
    o.repeat = page_write_rule;
    return o;
}();

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL rdstrg_45d041(int32_t handle, uint8_t* status) {
    CARDRW_OPERATION;
    uint8_t frame[link::small_buffer];
    uint8_t reply[link::small_buffer];
    const size_t n = link::build_bare(frame, cmd_status, target, 0);
    // The status is taken from the fourth of four readings.
    for (int i = 0; i < 4; ++i)
        if (result r = link::exchange(handle, frame, n, reply, sizeof reply)) return r;
    // A reply without its data byte has no status to report.
    if (reply[3] < 1) return err_read;
    *status = reply[link::reply_data];
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL chk_45d041(int32_t handle) {
    CARDRW_OPERATION;
    // An absent chip reads as all zeros or all ones.
    for (int i = 0; i < 3; ++i) {
        uint8_t status = 0;
        if (result r = rdstrg_45d041(handle, &status)) return r;
        if (status != 0x00 && status != 0xFF) return err_ok;
    }
    return err_card_type;
}

extern "C" CARDRW_API int16_t CARDRW_CALL Write_45(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return page_write(handle, page_write_op, page, offset, count, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL Read_45(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                  uint8_t* buffer) {
    CARDRW_OPERATION;
    return page_read(handle, page_read_op, page, offset, count, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_45d041(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                     const uint8_t* data) {
    CARDRW_OPERATION;
    if (device::ext_reader_flag) return Write_45(handle, page, offset, count, data);
    if (result r = check_pages(checked_write, page, offset, count)) return r;
    if (chk_45d041(handle) != err_ok) return err_write;
    return page_write(handle, checked_write, page, offset, count, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL srd_45d041(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                     uint8_t* buffer) {
    CARDRW_OPERATION;
    if (device::ext_reader_flag) return Read_45(handle, page, offset, count, buffer);
    if (result r = check_pages(checked_read, page, offset, count)) return r;
    if (chk_45d041(handle) != err_ok) return err_read;
    return page_read(handle, checked_read, page, offset, count, buffer);
}
