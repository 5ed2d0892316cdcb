// The card command pattern: the one mechanism behind every memory-card
// operation. A chip family is data over it.
//
// How a family uses it
// --------------------
// 1. Describe each operation as a constexpr table entry:
//    - card_op    a ranged transfer (srd_, swr_, ser_, rdwpb_ ...): target,
//                 command byte, address limits, piece size, bytes per
//                 address unit, fixed address-field bytes (base), check
//                 order, the code of an overrun, the receive routine.
//    - card_field a fixed-size single frame (codes, counters, protection
//                 memory): target, command, the whole address field, the one
//                 length the caller must give, the count sent and the reply
//                 bytes skipped before the copy.
//    - card_counter, card_flag, card_id: a field plus the counted bits, the
//                 flag byte's write-back, or the identification patterns
//                 (id_pattern, written as hex with ".." for a byte not
//                 compared) and the id_code_table slot.
//    - card_zones  an array of card_op, one per zone (each with its base and
//                 check_order::length_first), and the code of a bad zone.
//    - zone_entries a field, code (card_rewrite: erased, then written),
//                 counter or flag byte once per zone, for a range of zones.
// 2. Make each export a one-line call:
//
//      constexpr card_op main_read{.target = 0x79, .command = 0x61, .last = 255, .end = 256};
//      extern "C" CARDRW_API int16_t CARDRW_CALL srd_4442(int32_t h, int16_t a, int16_t n, uint8_t* b) {
//          return card_read(h, main_read, a, n, b);
//      }
//
//      constexpr card_op zones_102[] = {{.target = 0x72, ..., .order = check_order::length_first}, ...};
//      ... return zone_read(h, card_zones{zones_102, err_address}, zone, a, n, b);
//
//    A second export name is a one-line extern "C" wrapper calling the first.
// 3. Sequences of their own (protect and prove, present and read back,
//    detection by write tests) are built from the single-frame exchanges
//    read_frame / write_frame / bare_frame and the checks check_range /
//    check_address / check_zone.
// sle4442.cpp, sle4428.cpp and sle4404.cpp are worked examples.
//
// What every exchange does: build the frame in its body form, send it,
// receive with the entry's routine, return a transport code unchanged or
// minus a non-zero status, and copy a read's answer out of the reply from
// data offset 4 (plus the entry's skip). No frame is sent when a check fails.
// Transfers go in pieces in ascending order; the first failing piece ends the
// operation with its code and earlier pieces stay done. A reply may be at
// most 160 bytes long (a longer one gives err_length), more only where the
// answer needs it.
//
// A read whose reply carries fewer data bytes than it copies fails with
// err_read and leaves the caller's buffer as it was: copying the rest would
// hand the caller bytes the reader never sent. A longer reply is accepted and
// only the bytes asked for are copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/exchange.h"
#include "link/results.h"
#include "link/transport.h"

namespace cardrw::cards {

using link::receiver;
// The single-frame exchanges (link/exchange.h): every card operation is
// built from them.
using link::bare_frame;
using link::max_frame_data;
using link::max_reply_data;
using link::read_frame;
using link::write_frame;

// Card bytes per frame for most chips.
constexpr uint16_t standard_piece = 144;

// The order in which a ranged operation checks its arguments.
enum class check_order {
    address_first,  // address (err_address), length >= 1, overrun
    length_first,   // length >= 1, address (err_address), overrun: the zoned families
};

// A ranged transfer of one chip area.
struct card_op {
    uint8_t target = 0;
    uint8_t command = 0;
    int16_t first = 0;          // lowest start address accepted
    int16_t last = 0;           // highest start address accepted; outside first..last: err_address
    int32_t end = 0;            // address + length may reach this at most; beyond it: overrun
    uint16_t piece = standard_piece;  // address units per frame
    // Bytes on the wire per address unit: the data a read copies and a write
    // sends are length x this (2: reads with protect bits, word-organised chips).
    uint8_t unit_bytes = 1;
    uint32_t base = 0;          // added to the address for the address field (fixed bytes, zone base)
    check_order order = check_order::address_first;
    result overrun = err_length;  // the code of address + length beyond end (one chip differs)
    // Start addresses gap_first..gap_last are refused with err_address too
    // (an area with a hole, as the SLE4404 erase); empty by default.
    int16_t gap_first = 1, gap_last = 0;
    receiver how = receiver::reply;

    // The same limits with another command byte (write, protect, ...).
    constexpr card_op with_command(uint8_t c) const {
        card_op o = *this;
        o.command = c;
        return o;
    }
};

// A fixed-size field reached by one frame.
struct card_field {
    uint8_t target = 0;
    uint8_t command = 0;
    uint32_t address = 0;  // the whole address field
    int16_t size = 0;      // the only length the caller may give; the bytes copied or sent
    uint16_t count = 0;    // read form: the count sent, 0 = size
    uint8_t skip = 0;      // read form: reply data bytes in front of the field
    receiver how = receiver::reply;

    constexpr uint16_t count_sent() const { return count ? count : uint16_t(size); }
};

// A counter read: the set bits of the field's bytes, only those under mask.
struct card_counter {
    card_field read;
    uint8_t mask = 0xFF;
};

// A flag byte that is read, and written back with a bit cleared.
struct card_flag {
    card_field read;   // size 1
    card_field write;  // size 1
};

void malformed_identification_pattern();  // declared only, never called at run time

// An identification pattern of up to 8 bytes, written as hex pairs with ".."
// for a byte that is not compared: "A2 13 10 91 .. .. 82 15".
struct id_pattern {
    uint8_t value[8] = {};
    uint8_t care[8] = {};
    uint8_t width = 0;

    // A malformed pattern does not compile: the call below is not constexpr.
    consteval id_pattern(const char* text) {
        auto digit = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
            malformed_identification_pattern();
            return 0;
        };
        for (const char* p = text; *p;) {
            if (*p == ' ') {
                ++p;
                continue;
            }
            if (width == 8 || !p[1]) malformed_identification_pattern();
            if (p[0] == '.' && p[1] == '.') {
                care[width] = 0;
            } else {
                value[width] = uint8_t(digit(p[0]) << 4 | digit(p[1]));
                care[width] = 0xFF;
            }
            ++width;
            p += 2;
        }
    }
    bool matches(const uint8_t* id) const;
};

// Detection by identification bytes: read them, accept a built-in pattern or
// an entry of the id_code_table slot.
struct card_id {
    card_field read;                   // size = bytes read
    std::span<const id_pattern> built_in;
    int slot = -1;                     // id_code_table slot, -1 for none
    int width = 2;                     // bytes compared with a slot entry, from the first
    bool every_failure_is_type = false;  // a failed read counts as err_card_type too
};

// The zones of a family whose caller names a zone.
struct card_zones {
    std::span<const card_op> zones;
    result bad_zone = err_address;  // the code of a zone out of range
};

// A code that is erased (read form, count = its size) before it is written.
struct card_rewrite {
    card_field erase;
    card_field write;
};

// A field, code, counter or flag byte that a zoned chip has once per zone,
// for zones first .. first + entries.size() - 1; another zone gives
// err_address. Entries that take a length check it in one of two orders:
// with length set, the length must equal it before the zone is checked; with
// length 0, the length must be at least 1, then the zone is checked, then the
// length against the zone's entry.
template <class Entry>
struct zone_entries {
    std::span<const Entry> entries;
    int16_t first = 0;
    int16_t length = 0;
};
using zone_fields = zone_entries<card_field>;
using zone_rewrites = zone_entries<card_rewrite>;
using zone_counters = zone_entries<card_counter>;
using zone_flags = zone_entries<card_flag>;

// ---- Checks ------------------------------------------------------------

// The argument checks of a ranged operation, in op.order.
result check_range(const card_op& op, int16_t address, int16_t length);
// The address check alone (single-address commands).
result check_address(const card_op& op, int16_t address);
// length >= 1, then the zone; on success *op is the zone's entry.
result check_zone(const card_zones& z, int16_t zone, int16_t length, const card_op** op);

// ---- Ranged transfers (checks, then pieces) -------------------------------

result card_read(int32_t handle, const card_op& op, int16_t address, int16_t length, uint8_t* out);
result card_write(int32_t handle, const card_op& op, int16_t address, int16_t length, const uint8_t* data);
// Read form with the piece length as count, nothing copied.
result card_erase(int32_t handle, const card_op& op, int16_t address, int16_t length);
// The address check, then the bare form of op.command at that address.
result card_bare(int32_t handle, const card_op& op, int16_t address);

result zone_read(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length, uint8_t* out);
result zone_write(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length,
                  const uint8_t* data);
result zone_erase(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length);

// ---- Fixed-size fields ---------------------------------------------------

// length must equal f.size (else err_length); then one frame.
result field_read(int32_t handle, const card_field& f, int16_t length, uint8_t* out);
result field_write(int32_t handle, const card_field& f, int16_t length, const uint8_t* data);
// length must equal write.size; erase the field (read form, count = size),
// and only if that succeeded write it.
result field_erase_write(int32_t handle, const card_field& erase, const card_field& write, int16_t length,
                         const uint8_t* data);
result field_erase_write(int32_t handle, const card_rewrite& code, int16_t length, const uint8_t* data);
// The bare form of the field's command at its address.
result field_bare(int32_t handle, const card_field& f);
// One data byte: 0xFF when mode is not 0, else 0x00 (the fake-fuse commands).
result field_switch(int32_t handle, const card_field& f, int16_t mode);

// Counts the set bits under c.mask of the bytes read; *counter is written
// only on success.
result counter_read(int32_t handle, const card_counter& c, int16_t* counter);
// Reads the flag byte; if bit is set, writes it back cleared and returns the
// write's result; if it is clear already, returns 0 without writing.
result flag_clear(int32_t handle, const card_flag& f, uint8_t bit);
// 0 when the identification bytes match, err_card_type when they do not, or
// the read's failure (err_card_type instead if id.every_failure_is_type).
result identify(int32_t handle, const card_id& id);

// ---- Fields per zone (zone_entries) ----------------------------------------

result zone_field_read(int32_t handle, const zone_fields& z, int16_t zone, int16_t length, uint8_t* out);
result zone_field_write(int32_t handle, const zone_fields& z, int16_t zone, int16_t length, const uint8_t* data);
result zone_field_erase_write(int32_t handle, const zone_rewrites& z, int16_t zone, int16_t length,
                              const uint8_t* data);
// The zone check, then counter_read.
result zone_counter_read(int32_t handle, const zone_counters& z, int16_t zone, int16_t* counter);
// The zone check, then flag_clear.
result zone_flag_clear(int32_t handle, const zone_flags& z, int16_t zone, uint8_t bit);

}  // namespace cardrw::cards
