// The virtual reader: a plain object that takes one command frame and gives
// back the bytes of one reply. It has no threads and does no I/O; the
// in-process link and the pty server carry bytes to and from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/faults.h"
#include "sim/reader_memory.h"

namespace cardrw::sim {

// What goes back on the line for one frame.
struct wire_reply {
    std::vector<uint8_t> bytes;  // empty: no answer
    uint32_t delay_ms = 0;       // before the first byte
};

class reader {
public:
    reader();
    ~reader();

    wire_reply exchange(const uint8_t* frame, size_t n);
    // The size of the bare data block the card awaits as the next frame
    // (after a command whose answer announced one), or 0.
    size_t awaited_block() const { return block_.size; }

    // The rate the reader listens at; frames at another rate go unanswered.
    // Setting it also sets the rate code of the configuration byte.
    uint32_t rate() const { return rate_; }
    void set_rate(uint32_t r);

    // The reader's own memory (sim/reader_memory.h).
    reader_memory memory;
    // Called after every frame the reader received, before its reply goes out.
    std::function<void()> after_command;

    // Version text; a query for n bytes is answered with the first n bytes.
    std::string version = "CRWSIM-V1.0-VIRTUAL";

    // The card slot. A card taken out loses power, and with it what a chip
    // forgets without power (presented codes, what they opened).
    void insert(std::unique_ptr<card_model> card);
    std::unique_ptr<card_model> remove();
    // Card arrivals and removals scripted ahead, at times on the clock of
    // the link that carries the frames (the virtual clock in-process, the
    // monotonic clock on a pty): each takes effect at the first frame that
    // arrives at or after its time. A null card is a removal.
    void insert_at(uint64_t at_ms, std::unique_ptr<card_model> card);
    void remove_at(uint64_t at_ms) { insert_at(at_ms, nullptr); }
    // Makes the scripted changes due by now_ms; the links call it before
    // each frame.
    void run_due(uint64_t now_ms);
    card_model* card() const { return card_.get(); }
    // The SAM slots 1 to 3, reached by targets 0x21 to 0x23 (target 0x20
    // and every chip target reach the card slot).
    static constexpr int sam_slots = 3;
    void insert_sam(int slot, std::unique_ptr<card_model> sam);
    card_model* sam(int slot) const;
    bool powered() const { return powered_; }
    // The rate code each slot 0..3 was last given (command 0x22, passed on
    // unchanged), and the module number of the last select (command 0x23 to
    // the first SAM slot).
    std::array<std::optional<uint8_t>, 1 + sam_slots> slot_rates;
    std::optional<uint8_t> selected_module;

    // Status query answers: with no card the reader answers this status (0:
    // status 0 and state byte 0). A set state_byte replaces the computed one
    // (bit 0 card present, bit 1 card powered).
    uint8_t no_card_status = 0x86;
    std::optional<uint8_t> state_byte;

    // Record of what the reader received and did.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> beeps;  // the count of every beep command
    uint32_t auto_pulls = 0;

    // Faults to inject.
    std::vector<fault> faults;
    void add_fault(const fault& f) { faults.push_back(f); }

private:
    answer carry_out(const command& c);
    answer reader_command(const command& c);
    answer card_command(const command& c);
    answer slot_command(const command& c);
    answer memory_command(const command& c);

    // A data block announced by the last answer.
    struct awaited {
        size_t size = 0;
        uint8_t target = 0;
        uint32_t address = 0;
    } block_;
    struct card_event {
        uint64_t at_ms;
        std::unique_ptr<card_model> card;
    };
    std::vector<card_event> scripted_;
    uint32_t rate_ = 9600;
    std::unique_ptr<card_model> card_;
    std::array<std::unique_ptr<card_model>, sam_slots> sams_;
    bool powered_ = false;
};

// Encodes a reply frame: 55, status, length, data, block check.
std::vector<uint8_t> encode_reply(uint8_t status, const std::vector<uint8_t>& data);

// Splits a byte stream from the host into command frames.
class framer {
public:
    // Returns true when byte completes a frame; frame() then holds it.
    bool feed(uint8_t byte);
    // The same, for a byte that arrived at time_ms: after a pause longer
    // than a reader's byte time-out a frame begun before it is dropped.
    bool feed(uint8_t byte, uint64_t time_ms);
    static constexpr uint64_t byte_timeout_ms = 200;
    // The next frame may be a bare data block of size bytes: one that
    // begins with block_start instead of a command frame's start (0: none).
    void await_block(size_t size) { block_size_ = size; }
    static constexpr uint8_t block_start = 0x66;
    const std::vector<uint8_t>& frame() const { return done_; }
    void reset() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> done_;
    uint64_t last_ms_ = 0;
    size_t block_size_ = 0;
    bool in_block_ = false;
};

}  // namespace cardrw::sim
