// The script command table: each command name a script may use, the export it
// calls, how the record's arguments and the data section feed that export,
// and the size of the area the count rule works over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "cardrw.h"

namespace cardrw::script {

struct script_call;

// The argument lists the table's exports take. A command's shape is the
// type of its export, so the compiler holds the table to the header. With
// the pattern it says what each argument is: range_in under C is (zone,
// length, code), range_out under F is (zone or index, length, buffer).
namespace fn {
using range_in = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, const uint8_t*);
using range_out = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, uint8_t*);
using zone_in = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int16_t, const uint8_t*);
using zone_out = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
using page_in = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int32_t, const uint8_t*);
using page_out = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int32_t, uint8_t*);
using erase = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t);
using zone_erase = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t, int16_t);
using code = int16_t(CARDRW_CALL*)(int32_t, int16_t, const uint8_t*);
using fetch_n = int16_t(CARDRW_CALL*)(int32_t, int16_t, uint8_t*);
using fetch_text = int16_t(CARDRW_CALL*)(int32_t, int16_t, char*);
using fetch_value = int16_t(CARDRW_CALL*)(int32_t, int16_t*);
using fetch_zone_value = int16_t(CARDRW_CALL*)(int32_t, int16_t, int16_t*);
using fetch_bytes = int16_t(CARDRW_CALL*)(int32_t, uint8_t*);
using plain = int16_t(CARDRW_CALL*)(int32_t);
using plain_value = int16_t(CARDRW_CALL*)(int32_t, int16_t);
using plain_rate = int16_t(CARDRW_CALL*)(int32_t, int32_t);
using exchange = int16_t(CARDRW_CALL*)(int32_t, int16_t, const uint8_t*, uint8_t*);
}  // namespace fn

enum class shape : uint8_t {
    range_in,
    range_out,
    zone_in,
    zone_out,
    page_in,
    page_out,
    erase,
    zone_erase,
    code,
    fetch_n,
    fetch_text,
    fetch_value,
    fetch_zone_value,
    fetch_bytes,
    plain,
    plain_value,
    plain_rate,
    exchange,
};

// How a command uses the record and the data section.
enum class pattern : uint8_t {
    write,         // W: count rule, bytes from the data section
    read,          // R: count rule, bytes to out_file
    erase,         // E: count rule, nothing moved
    code,          // C: a code of the given length from the data section
    fetch,         // F: a fixed or given number of bytes to out_file
    plain,         // P: the handle, and arg1 where the export takes it
    pieces_write,  // W in pieces of 2100 bytes
    pieces_read,   // R in pieces of 2100 bytes
    words_write,   // W over 16-bit words
    words_read,    // R over 16-bit words
    reset,         // the answer to reset, cut at the fill pattern
    exchange,      // one block to the card, its answer block to out_file
};

// Which record fields are the zone, the address and the count.
enum class roles : uint8_t {
    address,  // arg1 address, arg2 count
    zone,     // arg1 zone, arg2 address, arg3 count
    page,     // arg1 page, arg2 offset in the page, arg3 count
};

union export_fn {
    constexpr export_fn() : plain(nullptr) {}
#define CARDRW_SCRIPT_FN(s) \
    fn::s s;                \
    constexpr export_fn(fn::s f) : s(f) {}
    CARDRW_SCRIPT_FN(range_in)
    CARDRW_SCRIPT_FN(range_out)
    CARDRW_SCRIPT_FN(zone_in)
    CARDRW_SCRIPT_FN(zone_out)
    CARDRW_SCRIPT_FN(page_in)
    CARDRW_SCRIPT_FN(page_out)
    CARDRW_SCRIPT_FN(erase)
    CARDRW_SCRIPT_FN(zone_erase)
    CARDRW_SCRIPT_FN(code)
    CARDRW_SCRIPT_FN(fetch_n)
    CARDRW_SCRIPT_FN(fetch_text)
    CARDRW_SCRIPT_FN(fetch_value)
    CARDRW_SCRIPT_FN(fetch_zone_value)
    CARDRW_SCRIPT_FN(fetch_bytes)
    CARDRW_SCRIPT_FN(plain)
    CARDRW_SCRIPT_FN(plain_value)
    CARDRW_SCRIPT_FN(plain_rate)
    CARDRW_SCRIPT_FN(exchange)
#undef CARDRW_SCRIPT_FN
};

struct command {
    const char* name;         // as a script writes it
    const char* export_name;  // the export it calls
    shape kind;
    pattern how;
    roles args = roles::address;
    int32_t capacity = 0;            // the area, for a command without zones
    const int32_t* zones = nullptr;  // the area by zone (arg1)
    uint8_t zone_count = 0;
    uint8_t unit_bytes = 1;  // bytes out_file receives per unit read
    export_fn call;          // the export, of the type kind names
    bool present = false;    // false: the export is not in this library yet

    // The area the count rule works over; 0 for a zone outside the table.
    constexpr int32_t area(int32_t zone) const {
        if (!zones) return capacity;
        return zone >= 0 && zone < zone_count ? zones[zone] : 0;
    }
};

// The 151 commands in the order names are matched.
std::span<const command> command_table();
// The first command whose name begins name, or nullptr.
const command* find_command(const char* name);

// Runs one call of cmd (dispatch_script_call once it has found the command).
int16_t dispatch_command(const command& cmd, int32_t handle, const script_call& call, int32_t data_len, std::FILE* data,
                         std::string* why = nullptr);

// The transfer buffer of one call.
constexpr int32_t buffer_size = 2100;

}  // namespace cardrw::script
