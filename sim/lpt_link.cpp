/*
 * Runs the reader's side of the handshake as a state machine stepped by the host's register
 * accesses. Strobed bytes feed the framer until a frame is whole; start_reply then fetches the
 * complete reply, status presents it part by part, and host_control moves on as the host takes
 * each part. Presenting starts only in a status read, so data_lines shows a reply byte only after
 * one.
 */
#include "sim/lpt_link.h"

namespace cardrw::sim {

namespace {

constexpr uint8_t to_input = 0x20;  // control: the data lines turned to input
constexpr uint8_t strobe = 0x02;
constexpr uint8_t byte_request = 0x01;
constexpr uint8_t line_bit = 0x80;

}  // namespace

lpt_link::lpt_link(reader& r) : reader_(r) { reader_.memory.any_rate_code = true; }

bool lpt_link::byte_mode() const { return byte_capable && (reader_.memory.config() & 0xF0) == 0xF0; }

void lpt_link::start_reply(uint64_t time_us) {
    reader_.run_due(time_us / 1000);
    wire_reply w = answer ? answer(framer_.frame()) : reader_.exchange(framer_.frame().data(), framer_.frame().size());
    framer_.await_block(reader_.awaited_block());  // a bare data block may come next
    reply_ = std::move(w.bytes);
    next_ = 0;
    half_ = 0;
    presenting_ = false;
    replying_ = true;
    // Read after the exchange, then kept for the whole reply, so the mode cannot switch midway.
    reply_in_bytes_ = byte_mode();
    ready_us_ = time_us + turnaround_us + uint64_t(w.delay_ms) * 1000;
    bounces_left_ = bounce_reads;
}

void lpt_link::host_control(uint8_t value, uint64_t time_us) {
    const uint8_t before = control_;
    control_ = value;
    const bool input = value & to_input;
    if (replying_) {
        // Only the turn from input to output counts: after a frame's last byte the lines are still
        // in output, and lowering the strobe then must not drop the reply.
        if (!input && (before & to_input)) {
            // The host begins a frame: what is left of the reply is dropped.
            replying_ = presenting_ = false;
            reply_.clear();
            framer_.reset();
        } else {
            if (input && presenting_ && !(value & strobe)) {
                // The host took the half-byte or the byte.
                presenting_ = line_ = false;
                if (reply_in_bytes_ || ++half_ == 2) {
                    half_ = 0;
                    if (++next_ == reply_.size()) replying_ = false;
                }
            }
            return;
        }
    }
    if (input) {
        line_ = latched_ = false;
    } else if (value & strobe) {
        // Takes one byte per strobe, however often the register is rewritten with the strobe up.
        if (!latched_) {
            latched_ = true;
            line_ = false;
            if (framer_.feed(data_, time_us / 1000)) start_reply(time_us);
        }
    } else {
        latched_ = false;
        line_ = true;  // ready for a byte
    }
}

uint8_t lpt_link::status(uint64_t time_us) {
    const bool asked =
        (control_ & (to_input | strobe)) == (to_input | strobe) && bool(control_ & byte_request) == reply_in_bytes_;
    if (replying_ && !presenting_ && asked && time_us >= ready_us_ && next_ < reply_.size()) presenting_ = line_ = true;
    uint8_t s = line_ ? line_bit : 0;
    if (presenting_ && !reply_in_bytes_) {
        const uint8_t b = reply_[next_];
        // Low half first: 0xA5 adds 0x28, then 0x50.
        s = uint8_t(s | ((half_ ? b >> 4 : b) & 0x0F) << 3);
    }
    if (presenting_ && next_ == 0 && half_ == 0 && bounces_left_) {
        // Odd remainders read low and the count ends at zero, so the last read is high: 4 gives
        // low, high, low, high.
        if (--bounces_left_ % 2) s = uint8_t(s & ~line_bit);
    }
    if (stuck_line) s = uint8_t((s & ~line_bit) | (*stuck_line ? line_bit : 0));
    return s;
}

uint8_t lpt_link::data_lines(uint64_t) { return presenting_ && reply_in_bytes_ ? reply_[next_] : 0xFF; }

}  // namespace cardrw::sim
