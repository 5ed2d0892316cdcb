/*
 * Plays a processor card that speaks T=1. handle() takes the reader's commands, block() checks and
 * unwraps a T=1 block, and respond() answers the APDU inside it with data and two status bytes.
 * give() cuts long answers and keeps the remainder in waiting_ for GET RESPONSE to fetch. Blocks
 * are served only after a reset, which also restarts the sequence number, the selection and the
 * waiting data.
 */
#include "sim/card_cpu.h"

#include <algorithm>
#include <memory>

#include "link/frame.h"
#include "sim/cards.h"
#include "sim/faults.h"
#include "sim/statuses.h"

namespace cardrw::sim {

namespace {

using apdu_bytes = std::vector<uint8_t>;

constexpr uint8_t ins_select = 0xA4;
constexpr uint8_t ins_read_binary = 0xB0;
constexpr uint8_t ins_get_response = 0xC0;
constexpr size_t max_read = 256;  // Le 0 of a short APDU
// Larger than one short read of 256 bytes, so reading it all takes several commands with rising
// offsets.
constexpr size_t file_size = 512;

apdu_bytes sw(uint8_t sw1, uint8_t sw2) { return {sw1, sw2}; }

// The bytes of an answer to reset for T=1 with the given historical bytes,
// its check byte TCK appended.
std::vector<uint8_t> t1_atr(const std::string& historical) {
    // TS, T0 (TD1 and K historical bytes), TD1 (TD2, T=1), TD2 (TA3 TB3, T=1),
    // TA3 (IFSC 254), TB3 (waiting times).
    std::vector<uint8_t> a{0x3B, uint8_t(0x80 | historical.size()), 0x81, 0x31, 0xFE, 0x45};
    // The length shares T0 with the 0x80 flag and has four bits, so at most 15 characters fit.
    // "CPU01" gives a T0 of 0x85.
    for (char c : historical) a.push_back(uint8_t(c));
    // TCK covers everything from T0 on; the leading TS is left out, hence the + 1 and - 1.
    a.push_back(link::bcc(a.data() + 1, a.size() - 1));
    return a;
}

card_registrar registered("cpu", [] { return std::make_unique<cpu_card>(); });

}  // namespace

cpu_card::cpu_card(std::vector<uint8_t> answer_to_reset) : atr(std::move(answer_to_reset)), file(file_size) {
    // Each byte holds the low half of its offset (0x0123 holds 0x23), so a read from a wrong place
    // shows unless it is off by a multiple of 256.
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i);
}

std::vector<uint8_t> cpu_card::default_atr() { return t1_atr("CPU01"); }

std::vector<uint8_t> cpu_card::default_sam_atr(int slot) { return t1_atr("SAM0" + std::to_string(slot)); }

void cpu_card::power(bool on) {
    if (!on) reset_ = false;
}

answer cpu_card::handle(const command& c) {
    switch (c.code) {
    case 0x20:  // reset
        reset_ = true;
        // T=1 numbers I-blocks from 0 after a reset, so the card has to restart its count together
        // with the host.
        send_sequence_ = 0;
        selected_ = master_file;
        waiting_.clear();
        return answer{status::ok, atr, 0};
    case 0x21:  // a block
        if (!reset_) return answer{status::not_powered, {}, 0};
        return block(c.tail, c.tail_size);
    case 0xB2:  // the slot's power
        return {};
    case 0xB3:
        power(false);
        return {};
    default:
        return answer{status::unknown_command, {}, 0};
    }
}

// Expects a whole block: NAD, PCB, length, INF and check byte. A NAD of 0x12 is answered with
// 0x21.
answer cpu_card::block(const uint8_t* b, size_t n) {
    // The answer goes back to the sender: source and destination swap.
    const uint8_t nad = n ? uint8_t(b[0] << 4 | b[0] >> 4) : 0;
    // The length field is one byte, so inf must not exceed 255 bytes, status bytes included.
    auto reply = [&](uint8_t pcb, const std::vector<uint8_t>& inf) {
        answer a;
        a.data.reserve(inf.size() + 4);
        a.data.push_back(nad);
        a.data.push_back(pcb);
        a.data.push_back(uint8_t(inf.size()));
        for (uint8_t x : inf) a.data.push_back(x);
        a.data.push_back(link::bcc(a.data.data(), a.data.size()));
        return a;
    };
    // The size test comes first so that b[2] exists. Three bytes of prologue and one check byte
    // make the 4: a length of 5 needs n = 9. The check over a correct block, its own check byte
    // included, comes to 0.
    if (n < 4 || size_t(b[2]) + 4 != n || link::bcc(b, n) != 0) return reply(0x81, {});  // R-block: error
    const uint8_t pcb = b[1];
    // A request has bit 5 clear and its response has it set, so 0xC1 is answered with 0xE1.
    if ((pcb & 0xC0) == 0xC0 && !(pcb & 0x20))  // S-block request: its response with the same INF
        return reply(uint8_t(pcb | 0x20), std::vector<uint8_t>(b + 3, b + 3 + b[2]));
    // What is left with bit 7 set is an R-block or an S-block response, neither of which carries
    // an APDU.
    if (pcb & 0x80) return reply(0x81, {});
    const std::vector<uint8_t> response = respond(b + 3, b[2]);
    // The sequence number sits in bit 6, so the PCB alternates between 0x00 and 0x40. It advances
    // only here, not for error or S-block answers.
    const uint8_t own = uint8_t(send_sequence_ << 6);
    send_sequence_ ^= 1;
    return reply(own, response);
}

std::vector<uint8_t> cpu_card::respond(const uint8_t* apdu, size_t n) {
    // The fault modes come before all checks, so every APDU gets the same treatment. This one
    // always claims 16 more bytes, and a host that keeps fetching them never finishes.
    if (fault == loop::endless_more) return sw(0x61, 0x10);
    // Asks for one more than the Le just sent: 0x10 is answered with 6C 11, the repeat with 6C 12,
    // and so on, wrapping from 0xFF to 0.
    if (fault == loop::endless_wrong_le) return sw(0x6C, uint8_t((n >= 5 ? apdu[n - 1] : 0) + 1));
    if (n < 4) return sw(0x67, 0x00);
    if (apdu[0] != 0x00) return sw(0x6E, 0x00);
    if (apdu[1] == ins_get_response) return get_response(apdu, n);
    // GET RESPONSE is dispatched above because it needs the waiting bytes; any other instruction
    // gives them up.
    waiting_.clear();
    switch (apdu[1]) {
    case ins_select:
        return select(apdu, n);
    case ins_read_binary:
        return read_binary(apdu, n);
    default:
        return sw(0x6D, 0x00);
    }
}

// At most le bytes (0: all) and at most one chunk now; the rest waits.
std::vector<uint8_t> cpu_card::give(const std::vector<uint8_t>& data, size_t le) {
    size_t now = data.size();
    if (le && le < now) now = le;
    now = std::min(now, chunk);
    std::vector<uint8_t> out(data.begin(), data.begin() + long(now));
    waiting_.assign(data.begin() + long(now), data.end());
    const bool more = !waiting_.empty();
    out.push_back(more ? 0x61 : 0x90);
    // One byte cannot hold 256, so 0 stands for 256 or more: 300 bytes left give 61 00, 40 give 61
    // 28.
    out.push_back(more ? uint8_t(waiting_.size() >= 256 ? 0 : waiting_.size()) : 0x00);
    return out;
}

std::vector<uint8_t> cpu_card::select(const uint8_t* apdu, size_t n) {
    // Four header bytes, Lc and a two-byte identifier make 7; an Le makes 8.
    if (n < 5 || apdu[4] != 2 || (n != 7 && n != 8)) return sw(0x67, 0x00);
    if (apdu[2] != 0x00 || (apdu[3] != 0x00 && apdu[3] != 0x0C)) return sw(0x6A, 0x86);
    const uint16_t id = uint16_t(apdu[5] << 8 | apdu[6]);
    // Refused before selected_ is set, so a failed select keeps the former selection.
    if (id != master_file && id != data_file) return sw(0x6A, 0x82);
    selected_ = id;
    if (apdu[3] == 0x0C) return sw(0x90, 0x00);
    // The FCI: descriptor (DF or transparent EF), identifier, and an EF's size.
    const bool df = id == master_file;
    const uint8_t size_high = uint8_t(file.size() >> 8), size_low = uint8_t(file.size());
    std::vector<uint8_t> fci = df ? std::vector<uint8_t>{0x62, 0x07, 0x82, 0x01, 0x38, 0x83, 0x02, apdu[5], apdu[6]}
                                  : std::vector<uint8_t>{0x62,    0x0B,    0x82, 0x01, 0x01,      0x83,    0x02,
                                                         apdu[5], apdu[6], 0x80, 0x02, size_high, size_low};
    // The host learns the length from the status: 61 09 for the master file, 61 0D for the data
    // file.
    if (n == 7) {  // no Le: the whole FCI waits
        waiting_ = fci;
        return sw(0x61, uint8_t(fci.size()));
    }
    const size_t le = apdu[7];
    if (le > fci.size()) return sw(0x6C, uint8_t(fci.size()));
    return give(fci, le);
}

std::vector<uint8_t> cpu_card::read_binary(const uint8_t* apdu, size_t n) {
    if (n != 5) return sw(0x67, 0x00);
    size_t offset = 0;
    // With bit 7 set, P1 names the file by its short identifier and only P2 is left for the
    // offset, which then ends at 255. The file also becomes the selected one.
    if (apdu[2] & 0x80) {
        if ((apdu[2] & 0x1F) != data_file_sfi) return sw(0x6A, 0x82);
        selected_ = data_file;
        offset = apdu[3];
    } else {
        if (selected_ != data_file) return sw(0x69, 0x86);
        offset = size_t(apdu[2] << 8 | apdu[3]);
    }
    if (offset >= file.size()) return sw(0x6B, 0x00);
    const size_t left = file.size() - offset;
    const size_t le = apdu[4];
    // At offset 496 of 512 there are 16 bytes left, so an Le of 0x20 gets 6C 10. left is below le
    // here and so fits the status byte.
    if (le > left) return sw(0x6C, uint8_t(left));
    const size_t count = le ? le : std::min(left, max_read);
    // The range is already cut to count, so give() gets 0 and only its chunk limit still applies.
    return give(std::vector<uint8_t>(file.begin() + long(offset), file.begin() + long(offset + count)), 0);
}

std::vector<uint8_t> cpu_card::get_response(const uint8_t* apdu, size_t n) {
    if (n != 5) return sw(0x67, 0x00);
    if (apdu[2] != 0x00 || apdu[3] != 0x00) return sw(0x6A, 0x86);
    if (waiting_.empty()) return sw(0x69, 0x85);
    const size_t le = apdu[4];
    if (le > waiting_.size()) return sw(0x6C, uint8_t(waiting_.size() >= 256 ? 0 : waiting_.size()));
    // The copy is needed because give() refills waiting_ from the data it is handed and must not
    // read from the vector it is overwriting.
    const std::vector<uint8_t> data = waiting_;
    return give(data, le);
}

// Takes "2" or "2=" followed by hex; without the equals sign the slot gets its default answer to
// reset.
bool parse_sam_option(const std::string& text, int& slot, std::vector<uint8_t>& atr, std::string& error) {
    const size_t eq = text.find('=');
    const std::string number = text.substr(0, eq);
    if (number.size() != 1 || number[0] < '1' || number[0] > '3') {
        error = "the SAM slot must be 1, 2 or 3";
        return false;
    }
    // slot and atr are already overwritten when the hex turns out bad, so a caller may use them
    // only after a true result.
    slot = number[0] - '0';
    atr.clear();
    if (eq == std::string::npos) {
        atr = cpu_card::default_sam_atr(slot);
        return true;
    }
    if (!parse_hex_bytes(text.substr(eq + 1), atr) || atr.size() > 255) {
        error = "the answer to reset must be 1 to 255 bytes of hex";
        return false;
    }
    return true;
}

}  // namespace cardrw::sim
