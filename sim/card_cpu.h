// The virtual microprocessor card, which also serves as a SAM in the SAM
// slots. It answers the slot commands as the reader passes them on:
//
// | command | what the card does                                                    |
// |---------|-----------------------------------------------------------------------|
// | 0x20    | reset: answers its answer to reset (atr); blocks are answered from now |
// | 0x21    | a T=1-layout block: an I-block carrying a command APDU is answered     |
// |         | with an I-block carrying the response APDU; a block whose LEN or LRC   |
// |         | is wrong with an R-block (PCB 0x81, no INF)                            |
// | 0xB2    | power on (a reset is still needed before blocks)                      |
// | 0xB3    | power off                                                             |
//
// A block before a reset is refused with status::not_powered.
//
// The APDU responder (class 00) knows a master file 3F00 and one transparent
// elementary file 0101 (short identifier 1) of 512 bytes, byte i holding i mod
// 256:
//
// | command               | answer                                                      |
// |-----------------------|-------------------------------------------------------------|
// | SELECT 00 A4 00 P2 02 | 6A 82 for an unknown file; P2 0C: 90 00; otherwise the FCI |
// |   FID [Le]            | (62 ..) as a response                                       |
// | READ BINARY 00 B0     | P1 bit 7: short identifier in P1, offset P2; otherwise     |
// |   P1 P2 Le            | offset P1 P2 of the selected file (69 86 when none). 6B 00 |
// |                       | for an offset at or past the end; 6C xx when Le (not 0)    |
// |                       | passes the end, xx the bytes left; Le 0 reads up to 256    |
// | GET RESPONSE 00 C0 00 | the waiting response; 69 85 when none waits; 6C xx when Le |
// |   00 Le               | (not 0) passes what waits                                  |
//
// A response is given at most Le bytes (0: all) and at most chunk bytes at a
// time; the rest waits for GET RESPONSE and the card says 61 xx (xx the bytes
// waiting, 00 for 256). A command without Le whose response has data answers
// 61 xx at once. Other commands: 67 00 (length), 6A 86 (P1 P2), 6D 00
// (instruction), 6E 00 (class).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/card.h"

namespace cardrw::sim {

class cpu_card final : public card_model {
public:
    // A card with the given answer to reset (by default one for T=1 with the
    // historical bytes "CPU01").
    explicit cpu_card(std::vector<uint8_t> atr = default_atr());

    static std::vector<uint8_t> default_atr();
    // The default answer of a SAM in slot 1..3: historical bytes "SAM0n".
    static std::vector<uint8_t> default_sam_atr(int slot);

    std::string name() const override { return "cpu"; }
    answer handle(const command& c) override;
    void power(bool on) override;

    // Misbehaviour on purpose, for the loops of the host's block exchange.
    enum class loop {
        none,
        endless_more,      // every APDU is answered 61 10, with no data: GET RESPONSE never ends
        endless_wrong_le,  // every APDU is answered 6C (Le + 1): no Le is ever right
    };
    loop fault = loop::none;

    std::vector<uint8_t> atr;
    size_t chunk = 32;  // response bytes in one block at most
    static constexpr uint16_t master_file = 0x3F00;
    static constexpr uint16_t data_file = 0x0101;
    static constexpr uint8_t data_file_sfi = 1;
    std::vector<uint8_t> file;  // the content of the data file

    // The command APDU -> the response APDU (data, SW1, SW2).
    std::vector<uint8_t> respond(const uint8_t* apdu, size_t n);

private:
    answer block(const uint8_t* b, size_t n);
    std::vector<uint8_t> give(const std::vector<uint8_t>& data, size_t le);
    std::vector<uint8_t> select(const uint8_t* apdu, size_t n);
    std::vector<uint8_t> read_binary(const uint8_t* apdu, size_t n);
    std::vector<uint8_t> get_response(const uint8_t* apdu, size_t n);

    bool reset_ = false;
    uint8_t send_sequence_ = 0;  // N(S) of the card's next I-block
    uint16_t selected_ = master_file;
    std::vector<uint8_t> waiting_;  // for GET RESPONSE
};

// Parses a SAM option "N[=HEX]" (slot 1..3, optional answer to reset).
bool parse_sam_option(const std::string& text, int& slot, std::vector<uint8_t>& atr, std::string& error);

}  // namespace cardrw::sim
