// SSF1101 cards: 512 pages of 1024 bytes, addressed by page and offset. A
// write is two steps (an announcement in the read form, then a bare data
// block), reads come back as block replies, and the status and erase-all
// commands get longer serial time-outs for their one exchange.
#include <algorithm>
#include <cstring>

#include "cardrw.h"
#include "cards/pattern.h"
#include "link/frame.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

constexpr uint8_t target = 0x6F;
constexpr int32_t pages = 512;
constexpr int32_t page_size = 1024;
constexpr uint8_t cmd_write = 0x60, cmd_read = 0x61;
constexpr uint8_t data_block_start = 0x66;
constexpr uint8_t status_busy = 0x94;  // the card is still writing
constexpr uint8_t status_ready = 0x0F;

// The card's status byte (status_read over this is the status routine), read
// four times in a row with 2 s read time-outs: 0x0F for an SSF1101.
constexpr card_status ssf1101_status{.command = {.target = target, .command = 0x77, .slow_read_ms = 2000}};
constexpr card_field erase_all{.target = target, .command = 0x78, .slow_read_ms = 3000};

// Repeats of one piece.
constexpr int read_transport_repeats = 10, read_status_repeats = 3;
constexpr int write_transport_repeats = 4, write_busy_repeats = 3;

// The address field: page, then offset, each 2 bytes big-endian.
constexpr uint32_t address_of(int32_t page, int32_t offset) { return uint32_t(page) << 16 | uint32_t(offset); }

result check_place(int16_t page, int16_t offset) {
    return page < 0 || page >= pages || offset < 0 || offset >= page_size ? err_address : err_ok;
}

bool runs_past_end(int16_t page, int16_t offset, int32_t count) { return count > (pages - page) * page_size - offset; }

// Calls piece(address, n, done) for each page piece of the transfer, in
// order; the first failure ends it.
template <class Piece>
result by_pages(int16_t page, int16_t offset, int32_t count, Piece piece) {
    int32_t p = page, o = offset;
    for (int32_t done = 0; done < count; ++p, o = 0) {
        const uint16_t n = uint16_t(std::min(count - done, page_size - o));
        if (result r = piece(address_of(p, o), n, done)) return r;
        done += n;
    }
    return err_ok;
}

// One step of a two-step write: what the transport said, then the reply's status.
struct step {
    result transport = err_ok;
    uint8_t status = 0;
};

step send_and_receive(int32_t handle, const uint8_t* frame, size_t n) {
    uint8_t reply[link::small_buffer];
    if (result r = link::send_frame(handle, int16_t(n), frame)) return {r, 0};
    if (result r = link::receive_reply(handle, reply, sizeof reply)) return {r, 0};
    return {err_ok, reply[link::reply_status]};
}

result write_piece(int32_t handle, uint32_t address, uint16_t n, const uint8_t* data) {
    uint8_t block[1 + page_size + 1];
    block[0] = data_block_start;
    std::memcpy(block + 1, data, n);
    block[1 + n] = link::bcc(block, 1 + size_t(n));
    repeats transport(write_transport_repeats), busy(write_busy_repeats);
    for (;;) {
        uint8_t announcement[12];
        const size_t size = link::build_read(announcement, cmd_write, target, address, n);
        step s = send_and_receive(handle, announcement, size);
        if (!s.transport && !s.status) s = send_and_receive(handle, block, 2 + size_t(n));
        if (s.transport) {
            if (transport.another()) continue;
            return s.transport;
        }
        if (!s.status) return err_ok;
        if (s.status == status_busy && busy.another()) continue;
        return from_status(s.status);
    }
}

// The compatibility build repeats only a failed send: a failed receive and a
// refused read end the read at once.
result read_piece(int32_t handle, uint32_t address, uint16_t n, uint8_t* out) {
    uint8_t frame[12];
    const size_t size = link::build_read(frame, cmd_read, target, address, n);
    uint8_t reply[link::reply_data + page_size + 1];
    repeats transport(read_transport_repeats), refused(read_status_repeats);
    for (;;) {
        if (result r = link::send_frame(handle, int16_t(size), frame)) {
            if (transport.another()) continue;
            return r;
        }
        if (result r = link::receive_block_reply(handle, reply, sizeof reply)) {
            if (!compat_build && transport.another()) continue;
            return r;
        }
        if (const uint8_t status = reply[link::reply_status]) {
            if (!compat_build && refused.another()) continue;
            return from_status(status);
        }
        if (link::reply_length(reply) < n) return err_read;
        std::memcpy(out, reply + link::reply_data, n);
        return err_ok;
    }
}

bool is_ready(uint8_t status) { return status == status_ready; }

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL srd_ssf1101(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                      uint8_t* buffer) {
    CARDRW_OPERATION;
    if (count <= 0) return err_length;
    if (result r = check_place(page, offset)) return r;
    if (runs_past_end(page, offset, count)) return err_length;
    return by_pages(page, offset, count, [&](uint32_t address, uint16_t n, int32_t done) {
        return read_piece(handle, address, n, buffer + done);
    });
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_ssf1101(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                                      const uint8_t* data) {
    CARDRW_OPERATION;
    if (result r = check_place(page, offset)) return r;
    if (runs_past_end(page, offset, count)) return err_length;
    return by_pages(page, offset, count, [&](uint32_t address, uint16_t n, int32_t done) {
        return write_piece(handle, address, n, data + done);
    });
}

extern "C" CARDRW_API int16_t CARDRW_CALL eral_ssf1101(int32_t handle) {
    CARDRW_OPERATION;
    return field_bare(handle, erase_all);
}

extern "C" CARDRW_API int16_t CARDRW_CALL chk_ssf1101(int32_t handle) {
    CARDRW_OPERATION;
    return status_identify(handle, ssf1101_status, is_ready);
}
