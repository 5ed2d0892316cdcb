// The exchange engine of the microprocessor card and the SAMs in the reader's
// slots. It speaks to the reader through two steps (send a frame, receive a
// short reply), so that it runs over a handle as over a scripted peer in a
// test.
//
// Frames: AA, command, 0x80 (the slot flag in place of the high length byte),
// the body length, the slot target 0x20 + s, four zero address bytes, the
// block, and a block check. Blocks have the T=1 layout: NAD, PCB, LEN, LEN
// bytes of INF, LRC (the XOR of the bytes before it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/frame.h"
#include "link/results.h"

namespace cardrw::cpu {

constexpr uint8_t cmd_reset = 0x20;
constexpr uint8_t cmd_block = 0x21;
constexpr uint8_t cmd_card_baud = 0x22;
constexpr uint8_t cmd_select = 0x23;
constexpr uint8_t cmd_power_on = 0xB2;
constexpr uint8_t cmd_power_off = 0xB3;

constexpr uint8_t slot_flag = 0x80;    // byte 2 of the reset and block frames
constexpr uint8_t card_target = 0x20;  // slot 0, the card slot
constexpr uint8_t first_sam_target = 0x21;
constexpr uint8_t slot_count = 4;  // slots 0..3, targets 0x20..0x23
constexpr uint8_t slot_target(uint8_t slot) { return uint8_t(card_target + slot); }

// Blocks the length byte of a frame can carry (n + 5 <= 255), and at least
// NAD, PCB, LEN and LRC.
constexpr int16_t min_block = 4;
constexpr int16_t max_block = 250;
// Response bytes a count byte can say: the response buffer of a block
// exchange is 3 + max_response bytes long at most.
constexpr size_t max_response = 255;
constexpr size_t response_size = 3 + max_response;
// The response APDU of a short command APDU at most: 256 data bytes (Le 00)
// and SW1 SW2.
constexpr size_t max_apdu_data = 256;
constexpr size_t max_apdu_response = max_apdu_data + 2;
// Frames one block exchange sends at most; a card that keeps asking for more
// (61xx, 6Cxx) ends the call with err_length after that.
constexpr int max_exchanges = 32;
// A reply buffer for the largest short reply (255 data bytes).
constexpr size_t reply_size = link::reply_data + 255 + 1;

// The two steps of one exchange with the reader.
class steps {
public:
    virtual result send(const uint8_t* frame, size_t n) = 0;
    // Receives one short reply into reply[0..size).
    virtual result receive(uint8_t* reply, size_t size) = 0;

protected:
    ~steps() = default;
};

// The steps over a reader handle: send_frame and receive_reply.
class handle_steps final : public steps {
public:
    explicit handle_steps(int32_t handle) : handle_(handle) {}
    result send(const uint8_t* frame, size_t n) override;
    result receive(uint8_t* reply, size_t size) override;

private:
    int32_t handle_;
};

// What the block check of a block exchange's first frame covers. Frames the
// engine builds itself (after 6Cxx, GET RESPONSE) always cover the header.
enum class first_check {
    header,  // the 9 header bytes only: equal to the whole frame's when the LRC is right
    whole,   // every byte before it
};

// How one function exchanges blocks.
struct block_rule {
    uint8_t target = card_target;
    first_check check = first_check::header;
    int attempts = 3;  // failed attempts that end the call, over the whole call
};

// The failed attempts and frames of one call.
struct attempt_count {
    int attempts;      // failed attempts that end the call
    int failures = 0;  // so far, over the whole call
    int sent = 0;      // frames sent so far
};

// One frame, sent again after each failure (a transport code or a non-zero
// reply status) until count.attempts failures. Returns 0 or the last
// failure; err_length when the call has sent max_exchanges frames already.
result exchange_retried(steps& io, const uint8_t* frame, size_t n, uint8_t* reply, attempt_count& count);

// A frame of the 9-byte header and a tail, carrying the slot flag when
// flagged, checked over the header only or the whole frame. Returns its size.
size_t build_slot_frame(uint8_t* out, uint8_t command, uint8_t target, const uint8_t* tail, size_t tail_size,
                        bool flagged, first_check check);

// One frame of command to target with its tail, once: 0, a transport code or
// minus the reply status (power, select, rate).
result single_command(steps& io, uint8_t command, uint8_t target, const uint8_t* tail = nullptr, size_t tail_size = 0);

// Resets the card at target with up to attempts attempts and copies the
// reply's data (the answer to reset, up to 255 bytes) to atr; *count gets
// their number (untouched on failure).
result reset(steps& io, uint8_t target, int attempts, uint8_t* atr, size_t* count);

// Sends the caller's block (min_block..max_block bytes, else err_length with
// nothing sent) and copies the card's answer block as the reply's data holds
// it to reply (up to 255 bytes); *count gets their number.
result comres(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* reply, size_t* count);

// The block exchange with the status-word handling: 6Cxx sends the block
// again with Le = SW2, 61xx gathers the data and fetches the rest with GET
// RESPONSE blocks. response (response_size bytes at most) receives the last
// block's NAD and PCB, the count, then the data gathered and the last INF.
// err_length: the block is not min_block..max_block bytes (nothing sent), a
// reply's block is shorter than its LEN byte says or carries no status word,
// the response would exceed max_response bytes, or max_exchanges frames went
// out without a final answer.
result protocol(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* response);

// protocol's exchange for a whole response APDU, without the count byte's
// bound: response (max_apdu_response bytes) receives the data gathered and
// the last status word, count their number. At most max_apdu_data bytes are
// gathered: GET RESPONSE never asks for more than the room left, and a chain
// that would go further ends there with the card's own 61 xx, the rest still
// waiting on the card for the caller's GET RESPONSE, as a T=0 card answers.
// A card that gives more than it was asked for is refused with err_length.
result apdu_exchange(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* response,
                     size_t& count);

// The rules of the exports: the card slot's functions check the header of
// every frame they build and try a reset four times; the SAM block exchanges
// check the whole of their first frame, and a SAM reset is tried once.
constexpr int card_reset_attempts = 4;
constexpr int sam_reset_attempts = 1;
constexpr block_rule card_rule{.target = card_target, .check = first_check::header, .attempts = 3};
constexpr block_rule sam_protocol_rule(uint8_t target) {
    return {.target = target, .check = first_check::whole, .attempts = 3};
}
constexpr block_rule sam_comres_rule{.target = first_sam_target, .check = first_check::header, .attempts = 3};

}  // namespace cardrw::cpu
