// The memory-card side of the driver: which exports serve which chip, the
// reader configuration's device name, and the storage-card commands.
#include <algorithm>
#include <cstring>

#include "cardrw.h"
#include "device/device.h"
#include "pcsc/driver.h"

namespace cardrw::ifd {

namespace {

// chk_card names an SLE4432 as an SLE4442 and never names an SLE4418: those
// rows serve only a chip named in the device name.
constexpr memory_chip chips[] = {
    {"sle4442", 0x4442, 256, srd_4442, swr_4442, 3, csc_4442, rsct_4442, CARDRW_TYPE_SLE4442, 4},
    {"sle4432", 0x4432, 256, srd_4432, swr_4432, 0, nullptr, nullptr, CARDRW_TYPE_NONE, 4},
    {"sle4428", 0x4428, 1024, srd_4428, swr_4428, 2, csc_4428, rsct_4428, CARDRW_TYPE_SLE4428, 0},
    {"sle4418", 0x4418, 1024, srd_4418, swr_4418, 0, nullptr, nullptr, CARDRW_TYPE_NONE, 0},
    {"24c01a", 0x2401, 128, srd_24c01a, swr_24c01a, 0, nullptr, nullptr, CARDRW_TYPE_AT24C01A, 0},
    {"24c02", 0x2402, 256, srd_24c02, swr_24c02, 0, nullptr, nullptr, CARDRW_TYPE_AT24C02, 0},
    {"24c04", 0x2404, 512, srd_24c04, swr_24c04, 0, nullptr, nullptr, CARDRW_TYPE_AT24C04, 0},
    {"24c08", 0x2408, 1024, srd_24c08, swr_24c08, 0, nullptr, nullptr, CARDRW_TYPE_AT24C08, 0},
    {"24c16", 0x2416, 2048, srd_24c16, swr_24c16, 0, nullptr, nullptr, CARDRW_TYPE_AT24C16, 0},
    {"24c32", 0x2432, 4096, srd_24c32, swr_24c32, 0, nullptr, nullptr, CARDRW_TYPE_AT24C32, 0},
    {"24c64", 0x2464, 8192, srd_24c64, swr_24c64, 0, nullptr, nullptr, CARDRW_TYPE_AT24C64, 0},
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

}  // namespace

std::span<const memory_chip> memory_chips() { return chips; }

const memory_chip* find_chip(const std::string& name) {
    for (const memory_chip& c : chips)
        if (name == c.name) return &c;
    return nullptr;
}

const memory_chip* chip_of_type(int16_t type) {
    if (type == CARDRW_TYPE_NONE) return nullptr;
    for (const memory_chip& c : chips)
        if (type == c.type) return &c;
    return nullptr;
}

bool parse_device_name(const char* text, device_name& out) {
    out = device_name{};
    if (!text) return false;
    const size_t length = strnlen(text, max_device_name + 1);
    if (length == 0 || length > max_device_name) return false;
    const std::string s(text, length);
    if (std::any_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; })) return false;
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t colon = s.find(':', at);
        fields.push_back(s.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (fields.size() > 3 || fields[0].empty()) return false;
    out.path = fields[0];
    size_t next = 1;
    // The rate: digits (or nothing) in the second field, unless it is the
    // chip of two.
    auto digits = [](const std::string& f) {
        return std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (fields.size() == 3 || (fields.size() == 2 && digits(fields[1]))) {
        const std::string& f = fields[next++];
        if (!digits(f) || f.size() > 6) return false;
        if (!f.empty()) {
            const int32_t rate = int32_t(std::stol(f));
            if (!device::accepted_rate(rate)) return false;
            out.rate = rate;
        }
    }
    if (next < fields.size()) {
        const std::string& f = fields[next++];
        if (f == "cpu") {
            out.kind.cpu = true;
        } else if (const memory_chip* c = find_chip(f)) {
            out.kind.chip = c;
        } else {
            return false;
        }
    }
    return next == fields.size();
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
    case 0xB0: {  // READ BINARY
        if (apdu.size() != 5) return put_status(out, 0, 0x6700, n);
        const uint32_t length = apdu[4] ? apdu[4] : 256;
        if (uint16_t sw = range_status(chip, address, length)) return put_status(out, 0, sw, n);
        if (out.size() < length + 2) return false;
        const int16_t r = chip.read(s.handle, int16_t(address), int16_t(length), out.data());
        if (r != 0) return put_status(out, 0, 0x6F00, n);
        return put_status(out, length, 0x9000, n);
    }
    case 0xD6: {  // UPDATE BINARY
        if (!with_data) return put_status(out, 0, 0x6700, n);
        const uint32_t length = apdu[4];
        if (uint16_t sw = range_status(chip, address, length)) return put_status(out, 0, sw, n);
        if (chip.code_length && !s.code_presented) return put_status(out, 0, 0x6982, n);
        const int16_t r = chip.write(s.handle, int16_t(address), int16_t(length), apdu.data() + 5);
        if (r == 0) return put_status(out, 0, 0x9000, n);
        return put_status(out, 0, refused(r) ? 0x6982 : 0x6F00, n);
    }
    case 0x20: {  // VERIFY: one presentation, never repeated here
        if (!chip.code_length) return put_status(out, 0, 0x6A81, n);
        if (address != 0) return put_status(out, 0, 0x6B00, n);
        if (!with_data || apdu[4] != chip.code_length) return put_status(out, 0, 0x6700, n);
        s.code_presented = false;
        const int16_t r = chip.present(s.handle, chip.code_length, apdu.data() + 5);
        if (r == 0) {
            s.code_presented = true;
            return put_status(out, 0, 0x9000, n);
        }
        if (!refused(r)) return put_status(out, 0, 0x6F00, n);
        int16_t left = 0;
        if (chip.attempts(s.handle, &left) != 0) return put_status(out, 0, 0x6F00, n);
        if (left <= 0) return put_status(out, 0, 0x6983, n);
        return put_status(out, 0, uint16_t(0x63C0 | std::min<int16_t>(left, 15)), n);
    }
    case 0xCA: {  // GET DATA: the identification bytes
        if (apdu.size() != 5) return put_status(out, 0, 0x6700, n);
        if (address != 0) return put_status(out, 0, 0x6B00, n);
        if (!chip.id_length) return put_status(out, 0, 0x6A81, n);
        const uint32_t length = apdu[4] ? std::min<uint32_t>(apdu[4], chip.id_length) : chip.id_length;
        if (out.size() < length + 2) return false;
        if (chip.read(s.handle, 0, int16_t(length), out.data()) != 0) return put_status(out, 0, 0x6F00, n);
        return put_status(out, length, 0x9000, n);
    }
    default:
        return put_status(out, 0, 0x6D00, n);
    }
}

}  // namespace cardrw::ifd
