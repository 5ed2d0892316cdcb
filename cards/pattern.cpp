/*
 * Turns table entries into frames for the card reader. Ranged operations check address and length,
 * then meet in transfer, which cuts the range into pieces; the zone_ functions first pick a table
 * entry and then join the same path. Fixed fields compare the length with the entry and send one
 * frame, and counters, flags and identification are built on field_read and field_write. Nothing
 * is kept here between calls; identify also consults id_code_table. A nonzero result ends an
 * operation at once.
 */
#include "cards/pattern.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "cards/id_codes.h"
#include "link/frame.h"

namespace cardrw::cards {

namespace {

enum class form { read, write, erase };

result transfer(int32_t handle, const card_op& op, int16_t address, int16_t length, const uint8_t* in, uint8_t* out,
                form f) {
    if (result r = check_range(op, address, length)) return r;
    // A piece of 0 would never advance done, so the loop below would not end.
    if (op.piece == 0) return err_length;
    // With piece 144 and length 300 the frames carry 144, 144 and 12 units. done is 32 bits wide,
    // so adding a piece near the largest int16_t length cannot overflow it.
    for (int32_t done = 0; done < length; done += op.piece) {
        const uint16_t n = uint16_t(std::min<int32_t>(op.piece, length - done));
        const uint32_t at = op.base + uint32_t(address + done);
        result r = err_ok;
        // Card addresses count units but the buffers count bytes: with unit_bytes 2, the piece at
        // unit 144 starts at buffer byte 288.
        const size_t offset = size_t(done) * op.unit_bytes, bytes = size_t(n) * op.unit_bytes;
        if (f == form::write)
            r = write_frame(handle, op.target, op.command, at, in + offset, bytes, op.how);
        else if (f == form::read)
            r = read_frame(handle, op.target, op.command, at, n, out + offset, bytes, 0, op.how);
        else
            r = read_frame(handle, op.target, op.command, at, n, nullptr, 0, 0, op.how);
        if (r) return r;
    }
    return err_ok;
}

}  // namespace

// id must hold at least width bytes. value stays 0 wherever care is 0, so a masked byte compares
// equal; a pattern of width 0 matches everything.
bool id_pattern::matches(const uint8_t* id) const {
    for (uint8_t i = 0; i < width; ++i)
        if ((id[i] & care[i]) != value[i]) return false;
    return true;
}

result check_address(const card_op& op, int16_t address) {
    if (address < op.first || address > op.last) return err_address;
    // With the default gap of 1 to 0 no address meets both conditions, so only first and last
    // count.
    if (address >= op.gap_first && address <= op.gap_last) return err_address;
    return err_ok;
}

result check_range(const card_op& op, int16_t address, int16_t length) {
    // When address and length are both bad, the order decides the code: length_first gives
    // err_length here, address_first gives err_address from the next check.
    if (op.order == check_order::length_first && length < 1) return err_length;
    if (result r = check_address(op, address)) return r;
    if (length < 1) return err_length;
    // The sum may equal end: with end 52, address 51 takes length 1, but length 2 makes 53 and
    // returns overrun.
    if (int32_t(address) + length > op.end) return op.overrun;
    return err_ok;
}

result check_zone(const card_zones& z, int16_t zone, int16_t length, const card_op** op) {
    if (length < 1) return err_length;
    if (zone < 0 || size_t(zone) >= z.zones.size()) return z.bad_zone;
    *op = &z.zones[size_t(zone)];
    return err_ok;
}

result card_read(int32_t handle, const card_op& op, int16_t address, int16_t length, uint8_t* out) {
    return transfer(handle, op, address, length, nullptr, out, form::read);
}

result card_write(int32_t handle, const card_op& op, int16_t address, int16_t length, const uint8_t* data) {
    return transfer(handle, op, address, length, data, nullptr, form::write);
}

result card_erase(int32_t handle, const card_op& op, int16_t address, int16_t length) {
    return transfer(handle, op, address, length, nullptr, nullptr, form::erase);
}

result card_bare(int32_t handle, const card_op& op, int16_t address) {
    if (result r = check_address(op, address)) return r;
    return bare_frame(handle, op.target, op.command, op.base + uint32_t(address), op.how);
}

result zone_read(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length, uint8_t* out) {
    const card_op* op = nullptr;
    // op is still null when check_zone fails, so this return must come before the dereference.
    if (result r = check_zone(z, zone, length, &op)) return r;
    return card_read(handle, *op, address, length, out);
}

result zone_write(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length,
                  const uint8_t* data) {
    const card_op* op = nullptr;
    if (result r = check_zone(z, zone, length, &op)) return r;
    return card_write(handle, *op, address, length, data);
}

result zone_erase(int32_t handle, const card_zones& z, int16_t zone, int16_t address, int16_t length) {
    const card_op* op = nullptr;
    if (result r = check_zone(z, zone, length, &op)) return r;
    return card_erase(handle, *op, address, length);
}

result field_read(int32_t handle, const card_field& f, int16_t length, uint8_t* out) {
    if (length != f.size) return err_length;
    // The count asked for and the bytes copied are separate: count 4, skip 1 and size 3 would ask
    // for four bytes and copy the last three.
    return read_frame(handle, f.target, f.command, f.address, f.count_sent(), out, size_t(f.size), f.skip, f.how);
}

result field_write(int32_t handle, const card_field& f, int16_t length, const uint8_t* data) {
    if (length != f.size) return err_length;
    return write_frame(handle, f.target, f.command, f.address, data, size_t(f.size), f.how);
}

result field_erase_write(int32_t handle, const card_field& erase, const card_field& write, int16_t length,
                         const uint8_t* data) {
    // Checked before the erase, so a wrong length leaves the field as it was. Once the erase has
    // succeeded, a failed write returns its code with the old bytes already gone.
    if (length != write.size) return err_length;
    if (result r = read_frame(handle, erase.target, erase.command, erase.address, erase.count_sent(), nullptr, 0, 0,
                              erase.how))
        return r;
    return field_write(handle, write, length, data);
}

result field_erase_write(int32_t handle, const card_rewrite& code, int16_t length, const uint8_t* data) {
    return field_erase_write(handle, code.erase, code.write, length, data);
}

result field_bare(int32_t handle, const card_field& f) {
    return bare_frame(handle, f.target, f.command, f.address, f.how);
}

result field_switch(int32_t handle, const card_field& f, int16_t mode) {
    const uint8_t value = mode ? 0xFF : 0x00;
    return write_frame(handle, f.target, f.command, f.address, &value, 1, f.how);
}

result counter_read(int32_t handle, const card_counter& c, int16_t* counter) {
    uint8_t bytes[64];
    // Keeps the read inside the local buffer; a larger entry is refused before a frame is sent.
    if (c.read.size < 0 || size_t(c.read.size) > sizeof bytes) return err_length;
    if (result r = field_read(handle, c.read, c.read.size, bytes)) return r;
    int16_t n = 0;
    // With mask 0xF0 a byte 0x35 becomes 0x30 and adds 2. The cast is needed because std::popcount
    // takes unsigned types only, while the masked value is an int.
    for (int16_t i = 0; i < c.read.size; ++i) n = int16_t(n + std::popcount(unsigned(bytes[i] & c.mask)));
    *counter = n;
    return err_ok;
}

// bit runs from 0 to 7, and both fields must have size 1 or they return err_length. Flags 0xC0
// with bit 7 give mask 0x80 and write back 0x40, so the other bits keep the values just read.
result flag_clear(int32_t handle, const card_flag& f, uint8_t bit) {
    uint8_t flags = 0;
    if (result r = field_read(handle, f.read, 1, &flags)) return r;
    const uint8_t mask = uint8_t(1u << bit);
    if (!(flags & mask)) return err_ok;
    flags = uint8_t(flags & ~mask);
    return field_write(handle, f.write, 1, &flags);
}

result identify(int32_t handle, const card_id& id) {
    uint8_t bytes[8] = {};
    // Eight bytes are also the longest id_pattern.
    if (id.read.size < 0 || size_t(id.read.size) > sizeof bytes) return err_length;
    if (result r = field_read(handle, id.read, id.read.size, bytes))
        return id.every_failure_is_type ? result(err_card_type) : r;
    if (id.slot >= 0 && id_code_listed(id.slot, bytes, id.width)) return err_ok;
    // A pattern wider than the bytes read is skipped, since it would otherwise be compared with
    // the zero fill of the buffer.
    for (const id_pattern& p : id.built_in)
        if (p.width <= id.read.size && p.matches(bytes)) return err_ok;
    return err_card_type;
}

namespace {

// The zone's entry, or nullptr for a zone outside the table.
template <class Entry>
const Entry* entry_of(const zone_entries<Entry>& z, int16_t zone) {
    // The lower bound is tested first, so the difference is not negative when cast. With first 1,
    // zone 1 is entry 0.
    if (zone < z.first || size_t(zone - z.first) >= z.entries.size()) return nullptr;
    return &z.entries[size_t(zone - z.first)];
}

// The length and zone checks of a sized entry, in z's order.
template <class Entry>
result check_sized(const zone_entries<Entry>& z, int16_t zone, int16_t length, const Entry** e) {
    // For a bad zone and length 3, a z.length of 2 gives err_length here, while a z.length of 0
    // lets the length pass and the zone gives err_address.
    if (z.length ? length != z.length : length < 1) return err_length;
    *e = entry_of(z, zone);
    return *e ? err_ok : err_address;
}

}  // namespace

result zone_field_read(int32_t handle, const zone_fields& z, int16_t zone, int16_t length, uint8_t* out) {
    const card_field* f = nullptr;
    if (result r = check_sized(z, zone, length, &f)) return r;
    // field_read compares length with this entry's own size, which matters when z.length is 0 and
    // the zones differ in size.
    return field_read(handle, *f, length, out);
}

result zone_field_write(int32_t handle, const zone_fields& z, int16_t zone, int16_t length, const uint8_t* data) {
    const card_field* f = nullptr;
    if (result r = check_sized(z, zone, length, &f)) return r;
    return field_write(handle, *f, length, data);
}

result zone_field_erase_write(int32_t handle, const zone_rewrites& z, int16_t zone, int16_t length,
                              const uint8_t* data) {
    const card_rewrite* c = nullptr;
    if (result r = check_sized(z, zone, length, &c)) return r;
    return field_erase_write(handle, *c, length, data);
}

result zone_counter_read(int32_t handle, const zone_counters& z, int16_t zone, int16_t* counter) {
    const card_counter* c = entry_of(z, zone);
    return c ? counter_read(handle, *c, counter) : result(err_address);
}

result zone_flag_clear(int32_t handle, const zone_flags& z, int16_t zone, uint8_t bit) {
    const card_flag* f = entry_of(z, zone);
    return f ? flag_clear(handle, *f, bit) : result(err_address);
}

}  // namespace cardrw::cards
