// The virtual reader's own non-volatile memory and the commands that reach
// it: read (0xB7), write (0xB6), compare the security code (0xB5) and write
// the configuration byte (0xB1).
//
// Map: 0x0000..0x017F user memory; 0x0180 configuration byte (low nibble the
// rate code the reader listens at, high nibble the parallel mode); 0x0181
// security-code mode; 0x0182..0x0184 security code; 0x0185..0x0188 value
// counter, least significant byte first; 0x0190..0x019F serial number.
// 0x0189..0x018F hold nothing and read as 0xFF.
#pragma once

#include <array>
#include <cstdint>

#include "sim/card.h"

namespace cardrw::sim {

class reader_memory {
public:
    static constexpr uint16_t size = 0x01A0;
    static constexpr uint16_t user_size = 384;
    static constexpr uint16_t config_address = 0x0180;
    static constexpr uint16_t mode_address = 0x0181;
    static constexpr uint16_t code_address = 0x0182;
    static constexpr uint16_t code_size = 3;
    static constexpr uint16_t counter_address = 0x0185;
    static constexpr uint16_t serial_address = 0x0190;
    static constexpr uint16_t serial_size = 16;
    static constexpr uint8_t default_config = 0x04;  // 9600, nibble mode

    reader_memory();  // as the reader leaves the factory

    std::array<uint8_t, size> bytes{};
    // Take a configuration byte whatever its rate code (a reader on the
    // parallel port has no serial line to lose).
    bool any_rate_code = false;

    uint8_t config() const { return bytes[config_address]; }
    uint8_t rate_code() const { return bytes[config_address] & 0x0F; }
    int32_t counter() const;
    void set_counter(int32_t value);

    // Carries out one of the memory commands. A configuration byte whose rate
    // code is not 1..9 is refused: the reader would not know its rate. A read
    // of more than 255 bytes is refused: the reply could not say its length.
    answer handle(const command& c);

    // The bit rate of a rate code (0 for none), and the code of a rate (0 for none).
    static uint32_t rate_of_code(uint8_t code);
    static uint8_t code_of_rate(uint32_t rate);
};

}  // namespace cardrw::sim
