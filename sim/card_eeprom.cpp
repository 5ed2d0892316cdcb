// Virtual serial EEPROM cards: the AT24C two-wire parts (AT24C01A to AT24C64)
// and the AT93C three-wire parts (AT93C46A, AT93C46, AT93C57, AT93C66).
//
// A card knows only its size and how it decodes an address, never which
// target code is "its own", so that detection has to tell the sizes apart by
// its own write and read-back tests:
// - an AT24C card answers the one-byte-address targets 0x60 to 0x64 at address
//   mod size (a 128-byte part ignores the high address bits);
// - it answers the two-byte-address targets 0x65 and 0x66 at address mod size
//   when it is itself a two-byte-address part (AT24C32, AT24C64); a smaller
//   part takes the first address byte as its word address, so it answers at
//   (address >> 8) mod size;
// - an AT93C46A (16-bit words) answers only target 0x68, at word address mod
//   64; the byte-organised AT93C cards answer targets 0x69 to 0x6B at address
//   mod size;
// - any other target is not this card (status 0x85).
// Sequential reads and writes wrap around the end of the memory, as the parts
// do. Erase-all (0x78) sets every byte of an AT93C card to 0xFF.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/cards.h"
#include "sim/statuses.h"

namespace cardrw::sim {
namespace {

enum class organisation {
    two_wire,          // AT24C: byte addresses
    three_wire_words,  // AT93C46A: 16-bit words
    three_wire,        // AT93C46, AT93C57, AT93C66: byte addresses
};

struct eeprom_chip {
    const char* name;
    uint32_t size;  // bytes
    organisation kind;
};

constexpr eeprom_chip eeprom_chips[] = {
    {"24c01a", 128, organisation::two_wire},      {"24c02", 256, organisation::two_wire},
    {"24c04", 512, organisation::two_wire},       {"24c08", 1024, organisation::two_wire},
    {"24c16", 2048, organisation::two_wire},      {"24c32", 4096, organisation::two_wire},
    {"24c64", 8192, organisation::two_wire},      {"93c46a", 128, organisation::three_wire_words},
    {"93c46", 128, organisation::three_wire},     {"93c57", 256, organisation::three_wire},
    {"93c66", 512, organisation::three_wire},
};

// Command bytes the reader runs on these cards.
constexpr uint8_t cmd_write = 0x60;
constexpr uint8_t cmd_read = 0x61;
constexpr uint8_t cmd_write_alt = 0x62;
constexpr uint8_t cmd_erase_all = 0x78;

// The largest answer a short reply carries.
constexpr size_t largest_answer = 255;

class eeprom_card final : public card_model {
public:
    explicit eeprom_card(const eeprom_chip& chip) : chip_(chip), memory_(chip.size, 0xFF) {}

    std::string name() const override { return chip_.name; }

    answer handle(const command& c) override {
        uint32_t start = 0;  // byte offset in memory_
        if (!decode(c.target, c.address, start)) return {status::wrong_card, {}, 0};
        const uint32_t unit = chip_.kind == organisation::three_wire_words ? 2 : 1;
        if (c.code == cmd_read) {
            if (c.tail_size != 2 || c.count() == 0 || size_t(c.count()) * unit > largest_answer)
                return {status::out_of_range, {}, 0};
            answer a;
            const size_t n = size_t(c.count()) * unit;
            a.data.resize(n);
            for (size_t i = 0; i < n; ++i) a.data[i] = memory_[(start + i) % chip_.size];
            return a;
        }
        if (c.code == write_command(c.target)) {
            if (c.tail_size == 0 || c.tail_size % unit) return {status::out_of_range, {}, 0};
            for (size_t i = 0; i < c.tail_size; ++i) memory_[(start + i) % chip_.size] = c.tail[i];
            return {};
        }
        if (c.code == cmd_erase_all && chip_.kind != organisation::two_wire) {
            if (c.tail_size != 0) return {status::out_of_range, {}, 0};
            memory_.assign(chip_.size, 0xFF);
            return {};
        }
        return {status::unknown_command, {}, 0};
    }

    std::vector<uint8_t> save() const override { return memory_; }

    bool load(const std::vector<uint8_t>& state) override {
        if (state.size() != chip_.size) return false;
        memory_ = state;
        return true;
    }

private:
    // The reader writes to the AT24C parts and to the AT93C66 with 0x62, to the
    // other AT93C parts with 0x60.
    static uint8_t write_command(uint8_t target) {
        return target >= 0x68 && target <= 0x6A ? cmd_write : cmd_write_alt;
    }

    // Where this card lands a command for target at address; false when the
    // card does not answer the target at all.
    bool decode(uint8_t target, uint32_t address, uint32_t& start) const {
        switch (chip_.kind) {
            case organisation::two_wire:
                if (target >= 0x60 && target <= 0x64) {
                    start = address % chip_.size;
                    return true;
                }
                if (target == 0x65 || target == 0x66) {
                    start = (chip_.size >= 4096 ? address : address >> 8) % chip_.size;
                    return true;
                }
                return false;
            case organisation::three_wire_words:
                if (target != 0x68) return false;
                start = (address % (chip_.size / 2)) * 2;
                return true;
            case organisation::three_wire:
                if (target < 0x69 || target > 0x6B) return false;
                start = address % chip_.size;
                return true;
        }
        return false;
    }

    const eeprom_chip& chip_;
    std::vector<uint8_t> memory_;
};

// Registers every chip of the table under its name.
const struct eeprom_registration {
    eeprom_registration() {
        for (const eeprom_chip& chip : eeprom_chips)
            card_registrar{chip.name, [&chip] { return std::make_unique<eeprom_card>(chip); }};
    }
} registration;

}  // namespace
}  // namespace cardrw::sim
