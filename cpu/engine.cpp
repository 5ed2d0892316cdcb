#include "cpu/engine.h"

#include <cstring>

#include "link/transport.h"

namespace cardrw::cpu {

namespace {

constexpr uint8_t sw1_more = 0x61;       // SW2 more bytes wait for GET RESPONSE
constexpr uint8_t sw1_wrong_le = 0x6C;   // send again with Le = SW2
constexpr uint8_t pcb_if_zero = 0x40;    // the PCB of built blocks when the caller's is 0
constexpr size_t header_bytes = 9;       // AA, command, length, target, address
constexpr size_t get_response_size = 9;  // NAD PCB 05 00 C0 00 00 Le LRC

// The card's block in a reply, as far as the reply holds it.
struct card_block {
    uint8_t nad = 0, pcb = 0;
    const uint8_t* inf = nullptr;
    size_t len = 0;
};

// False for a block shorter than its LEN byte says (LRC included) or one
// without the two status bytes: nothing past the bytes received is read.
bool read_block(const uint8_t* reply, card_block& b) {
    const size_t received = reply[3];
    const uint8_t* d = reply + link::reply_data;
    if (received < 4) return false;
    b.nad = d[0];
    b.pcb = d[1];
    b.len = d[2];
    b.inf = d + 3;
    return b.len >= 2 && 4 + b.len <= received;
}

size_t block_frame(uint8_t* out, uint8_t target, const uint8_t* block, size_t n, first_check check) {
    return build_slot_frame(out, cmd_block, target, block, n, true, check);
}

size_t get_response_frame(uint8_t* out, uint8_t target, uint8_t nad, uint8_t pcb, uint8_t le) {
    uint8_t b[get_response_size] = {nad, pcb, 0x05, 0x00, 0xC0, 0x00, 0x00, le, 0};
    b[8] = link::bcc(b, 8);
    return block_frame(out, target, b, sizeof b, first_check::header);
}

// The data bytes a successful short reply carries: its receive routine read
// the low length byte's worth, and a longer reply did not fit reply_size.
size_t reply_bytes(const uint8_t* reply) { return reply[3]; }

}  // namespace

result handle_steps::send(const uint8_t* frame, size_t n) { return link::send_frame(handle_, int16_t(n), frame); }

result handle_steps::receive(uint8_t* reply, size_t size) { return link::receive_reply(handle_, reply, size); }

result exchange_retried(steps& io, const uint8_t* frame, size_t n, uint8_t* reply, attempt_count& count) {
    for (;;) {
        if (count.sent == max_exchanges) return err_length;
        ++count.sent;
        result r = io.send(frame, n);
        if (!r) r = io.receive(reply, reply_size);
        if (!r) r = from_status(reply[link::reply_status]);
        if (!r) return err_ok;
        if (++count.failures >= count.attempts) return r;
    }
}

size_t build_slot_frame(uint8_t* out, uint8_t command, uint8_t target, const uint8_t* tail, size_t tail_size,
                        bool flagged, first_check check) {
    const size_t n = link::build_frame(out, command, target, 0, tail, tail_size, flagged ? slot_flag : 0);
    // build_frame put the 0x80 flag in place of the high length byte and
    // checked every byte; a header check covers the first 9 only.
    if (check == first_check::header) out[n - 1] = link::bcc(out, header_bytes);
    return n;
}

result single_command(steps& io, uint8_t command, uint8_t target, const uint8_t* tail, size_t tail_size) {
    uint8_t frame[link::small_buffer];
    uint8_t reply[reply_size];
    if (tail_size > sizeof frame - link::frame_overhead) return err_length;
    const size_t n = build_slot_frame(frame, command, target, tail, tail_size, false, first_check::whole);
    attempt_count count{1};
    return exchange_retried(io, frame, n, reply, count);
}

result reset(steps& io, uint8_t target, int attempts, uint8_t* atr, size_t* count) {
    uint8_t frame[link::frame_overhead];
    uint8_t reply[reply_size];
    const size_t n = build_slot_frame(frame, cmd_reset, target, nullptr, 0, true, first_check::header);
    attempt_count tries{attempts};
    if (result r = exchange_retried(io, frame, n, reply, tries)) return r;
    const size_t got = reply_bytes(reply);
    if (got) std::memcpy(atr, reply + link::reply_data, got);
    *count = got;
    return err_ok;
}

result comres(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* reply_out, size_t* count) {
    if (n < min_block || n > max_block) return err_length;
    uint8_t frame[link::frame_overhead + max_block];
    uint8_t reply[reply_size];
    const size_t size = block_frame(frame, rule.target, block, size_t(n), rule.check);
    attempt_count tries{rule.attempts};
    if (result r = exchange_retried(io, frame, size, reply, tries)) return r;
    const size_t got = reply_bytes(reply);
    if (got) std::memcpy(reply_out, reply + link::reply_data, got);
    *count = got;
    return err_ok;
}

namespace {

// The response a chain gathers, and how far it may go.
struct gathering {
    uint8_t* out;      // the data gathered, then the last answer's status word
    size_t room;       // data bytes out takes (the status word comes on top in hand-back mode)
    bool hand_back;    // a chain that outgrows room ends with the card's own 61 xx instead of err_length
    size_t count = 0;  // bytes at out
    uint8_t nad = 0, pcb = 0;
};

// The block exchange with the status words handled, for protocol and for
// the APDU entry; see protocol for the rules.
result gather(steps& io, const block_rule& rule, size_t size, const uint8_t* block, gathering& g) {
    // Every block built during the call carries this PCB.
    const uint8_t pcb = block[1] == 0 ? pcb_if_zero : 0x00;
    uint8_t frame[link::frame_overhead + max_block];
    uint8_t reply[reply_size];
    size_t frame_size = block_frame(frame, rule.target, block, size, rule.check);
    bool fetching = false;  // the frame carries a GET RESPONSE block
    size_t gathered = 0;    // data bytes at g.out
    attempt_count tries{rule.attempts};
    for (;;) {
        if (result r = exchange_retried(io, frame, frame_size, reply, tries)) return r;
        card_block answer;
        if (!read_block(reply, answer)) return err_length;
        const uint8_t sw1 = answer.inf[answer.len - 2], sw2 = answer.inf[answer.len - 1];
        if (sw1 == sw1_wrong_le) {
            // The same request with the expected length the card named: for
            // GET RESPONSE its Le, for the caller's block the byte before the LRC.
            if (fetching) {
                frame_size = get_response_frame(frame, rule.target, block[0], pcb, sw2);
            } else {
                uint8_t again[max_block];
                std::memcpy(again, block, size);
                again[1] = pcb;
                again[size - 2] = sw2;
                again[size - 1] = link::bcc(again, size - 1);
                frame_size = block_frame(frame, rule.target, again, size, first_check::header);
            }
            continue;
        }
        const size_t data = answer.len - 2;
        if (g.hand_back) {
            // The data and the status word; a card that gave more than it
            // was asked for is refused.
            if (gathered + data > g.room) return err_length;
            std::memcpy(g.out + gathered, answer.inf, answer.len);
            gathered += data;
            if (sw1 == sw1_more && gathered < g.room) {
                // Never more than the room left: the rest stays with the card.
                const size_t waiting = sw2 ? sw2 : 256;
                const size_t ask = waiting < g.room - gathered ? waiting : g.room - gathered;
                frame_size = get_response_frame(frame, rule.target, block[0], pcb, uint8_t(ask));
                fetching = true;
                continue;
            }
            g.count = gathered + 2;
        } else {
            const size_t keep = sw1 == sw1_more ? data : answer.len;
            // The count byte says at most max_response: a longer response is refused.
            if (gathered + keep > g.room) return err_length;
            if (keep) std::memcpy(g.out + gathered, answer.inf, keep);
            gathered += keep;
            if (sw1 == sw1_more) {
                frame_size = get_response_frame(frame, rule.target, block[0], pcb, sw2);
                fetching = true;
                continue;
            }
            g.count = gathered;
        }
        g.nad = answer.nad;
        g.pcb = answer.pcb;
        return err_ok;
    }
}

}  // namespace

result protocol(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* response) {
    if (n < min_block || n > max_block) return err_length;
    gathering g{.out = response + 3, .room = max_response, .hand_back = false};
    if (result r = gather(io, rule, size_t(n), block, g)) return r;
    response[0] = g.nad;
    response[1] = g.pcb;
    response[2] = uint8_t(g.count);
    return err_ok;
}

result apdu_exchange(steps& io, const block_rule& rule, int16_t n, const uint8_t* block, uint8_t* response,
                     size_t& count) {
    if (n < min_block || n > max_block) return err_length;
    gathering g{.out = response, .room = max_apdu_data, .hand_back = true};
    if (result r = gather(io, rule, size_t(n), block, g)) return r;
    count = g.count;
    return err_ok;
}

}  // namespace cardrw::cpu
