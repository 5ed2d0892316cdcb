// The parts of the pcsc-lite driver that do not depend on pcsc-lite's
// headers: the device-name parser, the memory-card table and the
// storage-card commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cardrw::ifd {

// How the driver talks to one kind of memory card: the chip's exports behind
// one byte-addressed form. Addresses and lengths are checked against capacity
// before any of these is called.
struct memory_chip {
    const char* name;
    const char* tool_name;  // the name cardrw chips gives it; nullptr: the same
    uint16_t code;          // the chip code in the answer to reset
    uint32_t capacity;      // bytes
    int16_t (*read)(int32_t handle, uint32_t address, uint32_t length, uint8_t* out);
    int16_t (*write)(int32_t handle, uint32_t address, uint32_t length, const uint8_t* data);
    // nullptr: every byte takes a write; else false for a range that holds
    // bytes no write reaches (codes and counters the code commands keep).
    bool (*writable)(uint32_t address, uint32_t length);
    int16_t code_length;  // 0: no security code
    // VERIFY's reference (P2) selects the code of chips with several.
    int16_t (*present)(int32_t handle, uint8_t reference, int16_t length, const uint8_t* code);
    int16_t (*attempts)(int32_t handle, uint8_t reference, int16_t* left);
    uint8_t code_sets;      // 1: one code, reference 0; n: sets 0..n-1, bit 7 their read code
    bool write_needs_code;  // writes before VERIFY are refused without a frame
    bool clears_bits;       // a write only clears bits: it is read back
    int16_t type;           // what chk_card returns for it; 0: never found unnamed
    uint8_t id_length;      // GET DATA: the first id_length bytes of memory
};

// The card a slot is configured for: a memory chip, a microprocessor card,
// or nothing named (found at power-up).
struct card_kind {
    const memory_chip* chip = nullptr;
    bool cpu = false;
};

// The memory chips the driver knows, and one by its name or the tool's, in
// any case (nullptr when unknown).
std::span<const memory_chip> memory_chips();
const memory_chip* find_chip(const std::string& name);
// The names a device name takes for CHIP: "cpu, sle4442, ..., at88sc1604
// (1604), ...".
std::string known_chip_names();
// The chip for a card type chk_card returned; nullptr for none and for a type
// the driver has no storage commands for.
const memory_chip* chip_of_type(int16_t type);

struct device_name {
    std::string path;
    int32_t rate = 0;  // 0: found with the automatic set-up
    card_kind kind;
    bool sams = false;  // the SAM slots are offered as slots 1..3
};

// The longest device name taken, in bytes.
constexpr size_t max_device_name = 1024;

// Parses "path[:RATE][:CHIP][:sam]" from text, reading at most
// max_device_name + 1 bytes of it. False for a null text, an empty or
// over-long one, a path with a control character, a rate that is not one of
// the reader's, an unknown chip or anything more; why (when given) then
// says which, for the log.
bool parse_device_name(const char* text, device_name& out, std::string* why = nullptr);

// The answer to reset built for a memory card.
std::vector<uint8_t> memory_atr(const memory_chip& chip);

// The state of a powered memory card that the storage commands keep.
struct memory_session {
    const memory_chip* chip = nullptr;
    int32_t handle = 0;
    bool code_presented = false;
};

// Carries out one storage-card command (class 0xFF) on a memory card and
// writes the response (data, SW1 SW2) to out; n gets its length. False, with
// n = 0, only when out cannot hold the response.
bool storage_command(memory_session& s, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n);

}  // namespace cardrw::ifd
