// The memory-card side of the driver: which exports serve which chip, the
// reader configuration's device name, and the storage-card commands.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "cardrw.h"
#include "cards/at88sc_zones.h"
#include "device/device.h"
#include "pcsc/cardrw_ifd.h"
#include "pcsc/driver.h"

namespace cardrw::ifd {

namespace {

// Adapters from the chips' exports to the table's byte-addressed form.
template <auto F>
int16_t flat_read(int32_t h, uint32_t address, uint32_t length, uint8_t* out) {
    return F(h, int16_t(address), int16_t(length), out);
}
template <auto F>
int16_t flat_write(int32_t h, uint32_t address, uint32_t length, const uint8_t* data) {
    return F(h, int16_t(address), int16_t(length), data);
}
template <auto F>
int16_t one_code(int32_t h, uint8_t, int16_t length, const uint8_t* code) {
    return F(h, length, code);
}
template <auto F>
int16_t one_counter(int32_t h, uint8_t, int16_t* left) {
    return F(h, left);
}

// The 93c46a is addressed in 16-bit words, two bytes each in the order the
// reader gives them. A byte range widens to whole words; a write that starts
// or ends inside a word reads the words first, so that their other bytes are
// kept.
constexpr uint32_t words_93c46a = 64;
int16_t read_93c46a(int32_t h, uint32_t address, uint32_t length, uint8_t* out) {
    uint8_t words[2 * words_93c46a];
    const uint32_t first = address / 2, count = (address + length + 1) / 2 - first;
    if (int16_t r = srd_93c46a(h, int16_t(first), int16_t(count), words)) return r;
    std::memcpy(out, words + address % 2, length);
    return 0;
}
int16_t write_93c46a(int32_t h, uint32_t address, uint32_t length, const uint8_t* data) {
    uint8_t words[2 * words_93c46a];
    const uint32_t first = address / 2, count = (address + length + 1) / 2 - first;
    if ((address | length) % 2)
        if (int16_t r = srd_93c46a(h, int16_t(first), int16_t(count), words)) return r;
    std::memcpy(words + address % 2, data, length);
    return swr_93c46a(h, int16_t(first), int16_t(count), words);
}

// The AT88SC1608's user memory as one range: zones 0..7 (256 bytes each)
// from 0, zone 8 (128 bytes) from 2048. The exports take a zone and an
// address in it; a read runs on across the zones that follow, a write across
// zones 0..7 but not into zone 8, so it is split there.
// VERIFY's reference is the code set 0..7, plus 0x80 for the set's read code.
constexpr uint32_t zone_1608 = 256, zone8_1608 = 8 * zone_1608;
int16_t read_1608(int32_t h, uint32_t address, uint32_t length, uint8_t* out) {
    return srd_1608(h, int16_t(address / zone_1608), int16_t(address % zone_1608), int16_t(length), out);
}
int16_t write_1608(int32_t h, uint32_t address, uint32_t length, const uint8_t* data) {
    const uint32_t low = address < zone8_1608 ? std::min(length, zone8_1608 - address) : 0;
    if (low)
        if (int16_t r = swr_1608(h, int16_t(address / zone_1608), int16_t(address % zone_1608), int16_t(low), data))
            return r;
    if (length == low) return 0;
    return swr_1608(h, 8, int16_t(address + low - zone8_1608), int16_t(length - low), data + low);
}
int16_t present_1608(int32_t h, uint8_t reference, int16_t length, const uint8_t* code) {
    return csc_1608(h, reference & 7, length, reference >> 7, code);
}
// The counter byte has a bit for each attempt left.
int16_t attempts_1608(int32_t h, uint8_t reference, int16_t* left) {
    uint8_t counter = 0;
    if (int16_t r = rsct_1608(h, reference & 7, 1, reference >> 7, &counter)) return r;
    *left = int16_t(std::popcount(counter));
    return 0;
}

// Zoned AT88SC chips as one range of absolute addresses (cards/at88sc_zones.h).
using cards::at88sc::zone_map;
using cards::at88sc::zone_of;
using cards::at88sc::zones_102;
using cards::at88sc::zones_1604;
using cards::at88sc::zones_1604b;
using cards::at88sc::zones_1604c;

// Calls piece(zone, relative address, length, offset in the data) for each
// zone's part of a write, stopping at the first that answers false. False,
// with nothing called, when a byte lies past a zone's writable part.
template <typename Piece>
bool zoned_pieces(const zone_map& z, uint32_t address, uint32_t length, Piece piece) {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t at = address, left = length; left;) {
            const uint32_t zone = zone_of(z, at), relative = at - z.base[zone];
            if (relative >= z.writable[zone]) return false;
            const uint32_t n = std::min(left, z.writable[zone] - relative);
            if (pass && !piece(zone, relative, n, at - address)) return true;
            at += n;
            left -= n;
        }
    }
    return true;
}
template <const zone_map& Z>
bool zoned_writable(uint32_t address, uint32_t length) {
    return zoned_pieces(Z, address, length, [](uint32_t, uint32_t, uint32_t, uint32_t) { return true; });
}
template <const zone_map& Z, auto F>
int16_t zoned_read(int32_t h, uint32_t address, uint32_t length, uint8_t* out) {
    const uint32_t zone = zone_of(Z, address);
    return F(h, int16_t(zone), int16_t(address - Z.base[zone]), int16_t(length), out);
}
template <const zone_map& Z, auto F>
int16_t zoned_write(int32_t h, uint32_t address, uint32_t length, const uint8_t* data) {
    int16_t r = 0;
    zoned_pieces(Z, address, length, [&](uint32_t zone, uint32_t relative, uint32_t n, uint32_t from) {
        r = F(h, int16_t(zone), int16_t(relative), int16_t(n), data + from);
        return r == 0;
    });
    return r;
}
// The 1604 family's VERIFY presents the issuer's code, zone 0's.
template <auto F>
int16_t issuer_code(int32_t h, uint8_t, int16_t length, const uint8_t* code) {
    return F(h, 0, length, code);
}
template <auto F>
int16_t issuer_counter(int32_t h, uint8_t, int16_t* left) {
    return F(h, 0, left);
}

// Flash cards of more pages than P1 P2 reach (the odd instructions reach
// every byte): page and offset from a byte address.
template <auto F, uint32_t page>
int16_t paged_read(int32_t h, uint32_t address, uint32_t length, uint8_t* out) {
    return F(h, int16_t(address / page), int16_t(address % page), int32_t(length), out);
}
template <auto F, uint32_t page>
int16_t paged_write(int32_t h, uint32_t address, uint32_t length, const uint8_t* data) {
    return F(h, int16_t(address / page), int16_t(address % page), int32_t(length), data);
}

constexpr memory_chip plain(const char* name, uint16_t code, uint32_t capacity, auto read, auto write, int16_t type) {
    return {.name = name,
            .tool_name = nullptr,
            .code = code,
            .capacity = capacity,
            .read = read,
            .write = write,
            .writable = nullptr,
            .code_length = 0,
            .present = nullptr,
            .attempts = nullptr,
            .code_sets = 0,
            .write_needs_code = false,
            .clears_bits = false,
            .type = type,
            .id_length = 0};
}
template <auto R, auto W>
constexpr memory_chip plain(const char* name, uint16_t code, uint32_t capacity, int16_t type) {
    return plain(name, code, capacity, flat_read<R>, flat_write<W>, type);
}
// A chip with one security code that writes need.
template <auto R, auto W, auto P, auto A>
constexpr memory_chip coded(const char* name, uint16_t code, uint32_t capacity, int16_t code_length, bool clears_bits,
                            int16_t type, uint8_t id_length) {
    memory_chip c = plain<R, W>(name, code, capacity, type);
    c.code_length = code_length;
    c.present = one_code<P>;
    c.attempts = one_counter<A>;
    c.code_sets = 1;
    c.write_needs_code = true;
    c.clears_bits = clears_bits;
    c.id_length = id_length;
    return c;
}

// A zoned AT88SC chip: one 2-byte code that writes need, cells that a write
// only clears, 2 identification bytes.
template <const zone_map& Z, auto R, auto W>
constexpr memory_chip zoned(const char* name, uint16_t code, auto present, auto attempts, int16_t type) {
    memory_chip c = plain(name, code, Z.end, zoned_read<Z, R>, zoned_write<Z, W>, type);
    c.writable = zoned_writable<Z>;
    c.code_length = 2;
    c.present = present;
    c.attempts = attempts;
    c.code_sets = 1;
    c.write_needs_code = true;
    c.clears_bits = true;
    c.id_length = 2;
    return c;
}

// The tool names the AT88SC chips by their numbers.
constexpr memory_chip tool_named(memory_chip c, const char* tool_name) {
    c.tool_name = tool_name;
    return c;
}

constexpr memory_chip chip_1608() {
    memory_chip c = plain("at88sc1608", CARDRW_IFD_CHIP_AT88SC1608, 2176, read_1608, write_1608, CARDRW_TYPE_NONE);
    c.code_length = 3;
    c.present = present_1608;
    c.attempts = attempts_1608;
    c.code_sets = 8;
    c.tool_name = "1608";
    return c;  // the card's access registers decide what a write needs
}

// Chips that chk_card does not name (type 0) serve only a chip named in the
// device name: it names an SLE4432 as an SLE4442, an AT88SC101 as an
// AT88SC102, an AT88SC1604C and an AT88SC1604B alike, and never an SLE4418,
// AT93C66 or AT88SC1608. The 1604B and 1604C keep their codes at different
// addresses, so the type they share serves neither.
constexpr memory_chip chips[] = {
    coded<srd_4442, swr_4442, csc_4442, rsct_4442>("sle4442", CARDRW_IFD_CHIP_SLE4442, 256, 3, false,
                                                   CARDRW_TYPE_SLE4442, 4),
    plain<srd_4432, swr_4432>("sle4432", CARDRW_IFD_CHIP_SLE4432, 256, CARDRW_TYPE_NONE),
    coded<srd_4428, swr_4428, csc_4428, rsct_4428>("sle4428", CARDRW_IFD_CHIP_SLE4428, 1024, 2, false,
                                                   CARDRW_TYPE_SLE4428, 0),
    plain<srd_4418, swr_4418>("sle4418", CARDRW_IFD_CHIP_SLE4418, 1024, CARDRW_TYPE_NONE),
    coded<srd_4404, swr_4404, csc_4404, rsct_4404>("sle4404", CARDRW_IFD_CHIP_SLE4404, 52, 2, true, CARDRW_TYPE_SLE4404,
                                                   2),
    coded<srd_4406, swr_4406, csc_4406, rsct_4406>("sle4406", CARDRW_IFD_CHIP_SLE4406, 13, 3, false,
                                                   CARDRW_TYPE_SLE4406, 8),
    tool_named(coded<srd_101, swr_101, csc_101, rsct_101>("at88sc101", CARDRW_IFD_CHIP_AT88SC101, 172, 2, true,
                                                          CARDRW_TYPE_NONE, 2),
               "101"),
    tool_named(zoned<zones_102, srd_102, swr_102>("at88sc102", CARDRW_IFD_CHIP_AT88SC102, one_code<csc_102>,
                                                  one_counter<rsct_102>, CARDRW_TYPE_AT88SC102),
               "102"),
    chip_1608(),
    tool_named(zoned<zones_1604, srd_1604, swr_1604>("at88sc1604", CARDRW_IFD_CHIP_AT88SC1604, issuer_code<csc_1604>,
                                                     issuer_counter<rsct_1604>, CARDRW_TYPE_AT88SC1604),
               "1604"),
    tool_named(
        zoned<zones_1604b, srd_1604b, swr_1604b>("at88sc1604b", CARDRW_IFD_CHIP_AT88SC1604B, issuer_code<csc_1604b>,
                                                 issuer_counter<rsct_1604b>, CARDRW_TYPE_NONE),
        "1604b"),
    tool_named(
        zoned<zones_1604c, srd_1604c, swr_1604c>("at88sc1604c", CARDRW_IFD_CHIP_AT88SC1604C, issuer_code<csc_1604c>,
                                                 issuer_counter<rsct_1604c>, CARDRW_TYPE_NONE),
        "1604c"),
    plain<srd_24c01a, swr_24c01a>("24c01a", CARDRW_IFD_CHIP_24C01A, 128, CARDRW_TYPE_AT24C01A),
    plain<srd_24c02, swr_24c02>("24c02", CARDRW_IFD_CHIP_24C02, 256, CARDRW_TYPE_AT24C02),
    plain<srd_24c04, swr_24c04>("24c04", CARDRW_IFD_CHIP_24C04, 512, CARDRW_TYPE_AT24C04),
    plain<srd_24c08, swr_24c08>("24c08", CARDRW_IFD_CHIP_24C08, 1024, CARDRW_TYPE_AT24C08),
    plain<srd_24c16, swr_24c16>("24c16", CARDRW_IFD_CHIP_24C16, 2048, CARDRW_TYPE_AT24C16),
    plain<srd_24c32, swr_24c32>("24c32", CARDRW_IFD_CHIP_24C32, 4096, CARDRW_TYPE_AT24C32),
    plain<srd_24c64, swr_24c64>("24c64", CARDRW_IFD_CHIP_24C64, 8192, CARDRW_TYPE_AT24C64),
    plain("93c46a", CARDRW_IFD_CHIP_93C46A, 2 * words_93c46a, read_93c46a, write_93c46a, CARDRW_TYPE_AT93C46A),
    plain<srd_93c46, swr_93c46>("93c46", CARDRW_IFD_CHIP_93C46, 128, CARDRW_TYPE_AT93C46),
    plain<srd_93c57, swr_93c57>("93c57", CARDRW_IFD_CHIP_93C57, 256, CARDRW_TYPE_AT93C57),
    plain<srd_93c66, swr_93c66>("93c66", CARDRW_IFD_CHIP_93C66, 512, CARDRW_TYPE_NONE),
    plain("45d041", CARDRW_IFD_CHIP_45D041, 2048 * 264, paged_read<srd_45d041, 264>, paged_write<swr_45d041, 264>,
          CARDRW_TYPE_AT45D041),
    plain("ssf1101", CARDRW_IFD_CHIP_SSF1101, 512 * 1024, paged_read<srd_ssf1101, 1024>, paged_write<swr_ssf1101, 1024>,
          CARDRW_TYPE_SSF1101),
};

// Reader statuses with which a card refuses a write or a code.
bool refused(int16_t r) { return r == -0x87 || r == -0x91; }

bool put_status(std::span<uint8_t> out, size_t at, uint16_t sw, size_t& n) {
    if (out.size() < at + 2) {
        n = 0;
        return false;
    }
    out[at] = uint8_t(sw >> 8);
    out[at + 1] = uint8_t(sw);
    n = at + 2;
    return true;
}

// 6B 00 for an address past the card, 6A 82 for a range running past it.
uint16_t range_status(const memory_chip& chip, uint32_t address, uint32_t length) {
    if (address >= chip.capacity) return 0x6B00;
    if (length > chip.capacity - address) return 0x6A82;
    return 0;
}

// VERIFY's P1 P2: 0 for a chip with one code; a code set (bit 7: its read
// code) for a chip with several.
bool code_reference(const memory_chip& chip, uint32_t p1p2) {
    if (chip.code_sets <= 1) return p1p2 == 0;
    return p1p2 <= 0xFF && (p1p2 & 0x7F) < chip.code_sets;
}

// READ BINARY's work: length bytes at address into out from at, then 90 00.
// False only when out cannot hold them.
bool read_into(memory_session& s, uint32_t address, uint32_t length, std::span<uint8_t> out, size_t at, size_t& n) {
    const memory_chip& chip = *s.chip;
    if (uint16_t sw = range_status(chip, address, length)) return put_status(out, 0, sw, n);
    if (out.size() < at + length + 2) return false;
    if (chip.read(s.handle, address, length, out.data() + at) != 0) return put_status(out, 0, 0x6F00, n);
    return put_status(out, at + length, 0x9000, n);
}

// UPDATE BINARY's work: 1..255 bytes of data at address.
bool update(memory_session& s, uint32_t address, std::span<const uint8_t> data, std::span<uint8_t> out, size_t& n) {
    const memory_chip& chip = *s.chip;
    const uint32_t length = uint32_t(data.size());
    if (uint16_t sw = range_status(chip, address, length)) return put_status(out, 0, sw, n);
    if (chip.writable && !chip.writable(address, length)) return put_status(out, 0, 0x6986, n);
    if (chip.write_needs_code && !s.code_presented) return put_status(out, 0, 0x6982, n);
    if (const int16_t r = chip.write(s.handle, address, length, data.data()))
        return put_status(out, 0, refused(r) ? 0x6982 : 0x6F00, n);
    if (chip.clears_bits) {
        // Setting a bit needs an erase, which these commands don't offer:
        // a write that could not store its bytes is a memory failure.
        uint8_t back[255];
        if (chip.read(s.handle, address, length, back) != 0) return put_status(out, 0, 0x6F00, n);
        if (std::memcmp(back, data.data(), length) != 0) return put_status(out, 0, 0x6581, n);
    }
    return put_status(out, 0, 0x9000, n);
}

// A data object of the odd instructions at the start of body: tag, then a
// length of one byte (below 0x80) or 81 xx. Its value and the rest of body;
// false when body does not hold it.
bool data_object(std::span<const uint8_t>& body, uint8_t tag, std::span<const uint8_t>& value) {
    if (body.size() < 2 || body[0] != tag) return false;
    size_t length = body[1], header = 2;
    if (length == 0x81 && body.size() >= 3) {
        length = body[2];
        header = 3;
    } else if (length >= 0x80) {
        return false;
    }
    if (body.size() - header < length) return false;
    value = body.subspan(header, length);
    body = body.subspan(header + length);
    return true;
}

// The offset object 54 of 1 to 3 bytes, big-endian.
bool offset_object(std::span<const uint8_t>& body, uint32_t& offset) {
    std::span<const uint8_t> v;
    if (!data_object(body, 0x54, v) || v.empty() || v.size() > 3) return false;
    offset = 0;
    for (uint8_t b : v) offset = offset << 8 | b;
    return true;
}

}  // namespace

std::span<const memory_chip> memory_chips() { return chips; }

namespace {

bool same_name(const std::string& a, const char* b) {
    return b && a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

}  // namespace

const memory_chip* find_chip(const std::string& name) {
    for (const memory_chip& c : chips)
        if (same_name(name, c.name) || same_name(name, c.tool_name)) return &c;
    return nullptr;
}

std::string known_chip_names() {
    std::string names = "cpu";
    for (const memory_chip& c : chips) {
        names += std::string(", ") + c.name;
        if (c.tool_name) names += std::string(" (") + c.tool_name + ")";
    }
    return names;
}

const memory_chip* chip_of_type(int16_t type) {
    if (type == CARDRW_TYPE_NONE) return nullptr;
    for (const memory_chip& c : chips)
        if (type == c.type) return &c;
    return nullptr;
}

bool parse_device_name(const char* text, device_name& out, std::string* why) {
    out = device_name{};
    if (!text) return fail(why, "no device name");
    const size_t length = strnlen(text, max_device_name + 1);
    if (length == 0) return fail(why, "an empty device name");
    if (length > max_device_name)
        return fail(why, "a device name longer than " + std::to_string(max_device_name) + " bytes");
    const std::string s(text, length);
    if (std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
        return fail(why, "a control character in the device name");
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t colon = s.find(':', at);
        fields.push_back(s.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (fields.size() > 1 && fields.back() == "sam") {
        out.sams = true;
        fields.pop_back();
    }
    const std::string form = "the form is PATH[:RATE][:CHIP][:sam]";
    if (fields[0].empty()) return fail(why, "no device path: " + form);
    if (fields.size() > 3) return fail(why, "too many fields: " + form);
    out.path = fields[0];
    size_t next = 1;
    // The rate: digits (or nothing) in the second field, unless it is the
    // chip of two.
    auto digits = [](const std::string& f) {
        return std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (fields.size() == 3 || (fields.size() == 2 && digits(fields[1]))) {
        const std::string& f = fields[next++];
        std::string rates = "the reader's rates are";
        for (const device::rate_code& r : device::rate_codes) rates += " " + std::to_string(r.rate);
        if (!digits(f) || f.size() > 6) return fail(why, "the rate '" + f + "' is not a number: " + rates);
        if (!f.empty()) {
            const int32_t rate = int32_t(std::stol(f));
            if (!device::accepted_rate(rate))
                return fail(why, "the rate " + f + " is not one of the reader's: " + rates);
            out.rate = rate;
        }
    }
    if (next < fields.size()) {
        const std::string& f = fields[next++];
        if (same_name(f, "cpu")) {
            out.kind.cpu = true;
        } else if (const memory_chip* c = find_chip(f)) {
            out.kind.chip = c;
        } else {
            return fail(why, "unknown chip '" + f + "': known chips are " + known_chip_names());
        }
    }
    if (next != fields.size()) return fail(why, "more after the chip: " + form);
    return true;
}

std::vector<uint8_t> memory_atr(const memory_chip& chip) {
    std::vector<uint8_t> atr = {0x3B,
                                0x8F,
                                0x80,
                                0x01,
                                0x80,
                                0x4F,
                                0x0C,
                                0xA0,
                                0x00,
                                0x00,
                                0x03,
                                0x06,
                                0x00,
                                uint8_t(chip.code >> 8),
                                uint8_t(chip.code),
                                0x00,
                                0x00,
                                0x00,
                                0x00};
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

bool storage_command(memory_session& s, std::span<const uint8_t> apdu, std::span<uint8_t> out, size_t& n) {
    n = 0;
    const memory_chip& chip = *s.chip;
    if (apdu.size() < 4) return put_status(out, 0, 0x6700, n);
    if (apdu[0] != 0xFF) return put_status(out, 0, 0x6E00, n);
    const uint8_t ins = apdu[1];
    const uint32_t address = uint32_t(apdu[2]) << 8 | apdu[3];
    // Data commands: Lc and exactly Lc bytes.
    const bool with_data = apdu.size() >= 6 && apdu[4] != 0 && apdu.size() == size_t(5) + apdu[4];
    switch (ins) {
    case 0xB0:  // READ BINARY
        if (apdu.size() != 5) return put_status(out, 0, 0x6700, n);
        return read_into(s, address, apdu[4] ? apdu[4] : 256, out, 0, n);
    case 0xD6:  // UPDATE BINARY
        if (!with_data) return put_status(out, 0, 0x6700, n);
        return update(s, address, apdu.subspan(5), out, n);
    case 0xB1: {  // READ BINARY, the offset in a data object: 54 L offset
        if (apdu.size() < 6 || apdu.size() != size_t(6) + apdu[4]) return put_status(out, 0, 0x6700, n);
        if (address != 0) return put_status(out, 0, 0x6B00, n);
        std::span<const uint8_t> body = apdu.subspan(5, apdu[4]);
        uint32_t offset = 0;
        if (!offset_object(body, offset) || !body.empty()) return put_status(out, 0, 0x6A80, n);
        // The data comes in a data object 53 (Le counts the data bytes).
        const uint32_t length = apdu.back() ? apdu.back() : 256;
        const size_t at = length < 0x80 ? 2 : length < 0x100 ? 3 : 4;
        if (!read_into(s, offset, length, out, at, n)) return false;
        if (n != at + length + 2) return true;  // a status only
        out[0] = 0x53;
        if (at == 2) {
            out[1] = uint8_t(length);
        } else if (at == 3) {
            out[1] = 0x81;
            out[2] = uint8_t(length);
        } else {
            out[1] = 0x82;
            out[2] = 0x01;
            out[3] = 0x00;
        }
        return true;
    }
    case 0xD7: {  // UPDATE BINARY: 54 L offset, then 53 L data
        if (!with_data) return put_status(out, 0, 0x6700, n);
        if (address != 0) return put_status(out, 0, 0x6B00, n);
        std::span<const uint8_t> body = apdu.subspan(5), data;
        uint32_t offset = 0;
        if (!offset_object(body, offset) || !data_object(body, 0x53, data) || data.empty() || !body.empty())
            return put_status(out, 0, 0x6A80, n);
        return update(s, offset, data, out, n);
    }
    case 0x20: {  // VERIFY: one presentation, never repeated here
        if (!chip.code_length) return put_status(out, 0, 0x6A81, n);
        if (!code_reference(chip, address)) return put_status(out, 0, 0x6B00, n);
        if (!with_data || apdu[4] != chip.code_length) return put_status(out, 0, 0x6700, n);
        const uint8_t reference = uint8_t(address);
        s.code_presented = false;
        const int16_t r = chip.present(s.handle, reference, chip.code_length, apdu.data() + 5);
        if (r == 0) {
            s.code_presented = true;
            return put_status(out, 0, 0x9000, n);
        }
        if (!refused(r)) return put_status(out, 0, 0x6F00, n);
        int16_t left = 0;
        if (chip.attempts(s.handle, reference, &left) != 0) return put_status(out, 0, 0x6F00, n);
        if (left <= 0) return put_status(out, 0, 0x6983, n);
        return put_status(out, 0, uint16_t(0x63C0 | std::min<int16_t>(left, 15)), n);
    }
    case 0xCA: {  // GET DATA: the identification bytes
        if (apdu.size() != 5) return put_status(out, 0, 0x6700, n);
        if (address != 0) return put_status(out, 0, 0x6B00, n);
        if (!chip.id_length) return put_status(out, 0, 0x6A81, n);
        const uint32_t length = apdu[4] ? std::min<uint32_t>(apdu[4], chip.id_length) : chip.id_length;
        if (out.size() < length + 2) return false;
        if (chip.read(s.handle, 0, length, out.data()) != 0) return put_status(out, 0, 0x6F00, n);
        return put_status(out, length, 0x9000, n);
    }
    default:
        return put_status(out, 0, 0x6D00, n);
    }
}

}  // namespace cardrw::ifd
