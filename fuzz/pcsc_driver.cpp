// The pcsc-lite driver's entries as pcscd calls them on behalf of its
// clients, against the virtual reader in-process. The first byte picks the
// card in the slot and the reader configuration's chip; the rest is a
// sequence of calls: an operation byte, a length byte, that many argument
// bytes (command, control input, device name) and a byte for the room of the
// output buffer. Every slot the reader has is opened, as pcscd does; a
// presence query with bit 7 set moves the calls that follow to slot
// (op >> 3) & 3. Every buffer is a heap block of exactly the size passed, so
// AddressSanitizer reports any byte read or written past it.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/cardrw_ifd.h"
#include "pcsc/driver.h"
#include "platform/virtual_serial.h"
#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"

// pcscd's log function, which the driver calls on every failure: each line
// is formatted, as pcscd does, and dropped.
extern "C" __attribute__((format(printf, 2, 3))) void log_msg(const int, const char* fmt, ...) {
    char line[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
}

namespace {

using namespace cardrw;

constexpr DWORD lun = 0x10000;
constexpr DWORD other_lun = 0x20000;
const char device[] = "/dev/fuzzed-reader";

struct setup {
    const char* card;    // nullptr: an empty slot
    const char* suffix;  // what follows the path in the device name
    bool sams = false;   // SAMs in SAM slots 1 and 3
};
constexpr setup setups[] = {
    {"cpu", ":9600"},
    {"cpu", ":9600:cpu"},
    {"sle4442", ":9600:sle4442"},
    {"sle4442", ":9600"},
    {"24c64", ":9600:24c64"},
    {"sle4428", ":9600:sle4428"},
    {"24c01a", ":9600:24c01a"},
    {nullptr, ":9600"},
    {"sle4404", ":9600:sle4404"},
    {"sle4406", ":9600:sle4406"},
    {"101", ":9600:at88sc101"},
    {"1608", ":9600:at88sc1608"},
    {"93c46a", ":9600:93c46a"},
    {"45d041", ":9600:45d041"},
    {"ssf1101", ":9600:ssf1101"},
    {"cpu", ":9600:cpu:sam", true},
    {"sle4404", ":9600:sam", true},
    {"102", ":9600:at88sc102"},
    {"1604", ":9600"},
    {"1604b", ":9600:at88sc1604b"},
    {"1604c", ":9600:at88sc1604c"},
};

constexpr DWORD control_codes[] = {CARDRW_IOCTL_VERSION, CARDRW_IOCTL_BEEP, 0x42000000 + 3400, 0x42000000 + 3999};
constexpr DWORD tags[] = {TAG_IFD_ATR,
                          SCARD_ATTR_ATR_STRING,
                          TAG_IFD_SLOTS_NUMBER,
                          TAG_IFD_THREAD_SAFE,
                          TAG_IFD_SIMULTANEOUS_ACCESS,
                          TAG_IFD_SLOT_THREAD_SAFE,
                          SCARD_ATTR_VENDOR_NAME,
                          TAG_IFD_POLLING_THREAD_WITH_TIMEOUT};
constexpr DWORD actions[] = {IFD_POWER_UP, IFD_POWER_DOWN, IFD_RESET, 0};

// A heap block of exactly n bytes (n may be 0), holding data when given.
std::unique_ptr<UCHAR[]> block(size_t n, const uint8_t* data = nullptr) {
    std::unique_ptr<UCHAR[]> b(new UCHAR[n ? n : 1]);
    if (data && n) std::memcpy(b.get(), data, n);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    const setup& s = setups[data[0] % (sizeof setups / sizeof setups[0])];
    platform::scoped_virtual_backend backend;
    sim::reader reader;
    sim::virtual_link link{reader};
    backend->attach(device, &link);
    if (s.card) reader.insert(sim::make_card(s.card));
    for (int slot : {1, 3})
        if (s.sams) reader.insert_sam(slot, std::make_unique<sim::cpu_card>(sim::cpu_card::default_sam_atr(slot)));
    std::string name = std::string(device) + s.suffix;
    if (IFDHCreateChannelByName(lun, name.data()) != IFD_SUCCESS) __builtin_trap();
    for (DWORD slot = 1; slot < 4; ++slot)
        if ((IFDHCreateChannelByName(lun | slot, name.data()) == IFD_SUCCESS) != s.sams) __builtin_trap();
    DWORD slot = 0;

    size_t at = 1;
    while (at + 2 <= n) {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>(data[at + 1], n - at - 2);
        const uint8_t* args = data + at + 2;
        at += 2 + length;
        const DWORD room = at < n ? DWORD(data[at++]) * 2 : 0;
        auto out = block(room);
        switch (op % 8) {
        case 0: {  // a command, up to 255 bytes, or a long one of repeated bytes
            const size_t tx = op & 0x80 && length ? size_t(length) * 3 : length;
            std::vector<uint8_t> apdu(tx);
            for (size_t i = 0; i < tx; ++i) apdu[i] = args[i % (length ? length : 1)];
            auto in = block(tx, apdu.data());
            SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
            DWORD got = room;
            const RESPONSECODE r = IFDHTransmitToICC(lun | slot, pci, in.get(), DWORD(tx), out.get(), &got, nullptr);
            if (got > room || (r != IFD_SUCCESS && got != 0)) __builtin_trap();
            break;
        }
        case 1: {
            const DWORD code = length >= 4 && op & 0x80
                                   ? DWORD(args[0] | args[1] << 8 | args[2] << 16 | uint32_t(args[3]) << 24)
                                   : control_codes[(op >> 3) % 4];
            auto in = block(length, args);
            DWORD got = 12345;
            const RESPONSECODE r = IFDHControl(lun | slot, code, in.get(), DWORD(length), out.get(), room, &got);
            if (got > room || (r != IFD_SUCCESS && got != 0)) __builtin_trap();
            break;
        }
        case 2: {
            const DWORD tag = length >= 2 ? DWORD(args[0] | args[1] << 8) : tags[(op >> 3) % 8];
            DWORD got = room;
            const RESPONSECODE r = IFDHGetCapabilities(lun | slot, tag, &got, out.get());
            if (r == IFD_SUCCESS && got > room) __builtin_trap();
            break;
        }
        case 3: {
            DWORD got = room;
            IFDHPowerICC(lun | slot, actions[(op >> 3) % 4], out.get(), &got);
            if (got > room) __builtin_trap();
            break;
        }
        case 4:
            if (op & 0x80) slot = (op >> 3) & 3;
            IFDHICCPresence(lun | slot);
            break;
        case 5: {  // a device name of any text, on a second reader
            std::string text(reinterpret_cast<const char*>(args), length);
            if (op & 0x80) text = std::string(device) + text;
            auto copy = block(text.size() + 1, reinterpret_cast<const uint8_t*>(text.c_str()));
            if (IFDHCreateChannelByName(other_lun, reinterpret_cast<char*>(copy.get())) == IFD_SUCCESS)
                IFDHCloseChannel(other_lun);
            ifd::device_name parsed;
            std::string why;
            if (ifd::parse_device_name(reinterpret_cast<char*>(copy.get()), parsed, &why) != why.empty())
                __builtin_trap();  // a refusal always says why
            break;
        }
        case 6:
            IFDHSetProtocolParameters(lun | slot, (op >> 3) % 4, 0, 0, 0, 0);
            break;
        case 7:  // the card is pulled or put back
            if (reader.card()) {
                reader.remove();
            } else if (s.card) {
                reader.insert(sim::make_card(s.card));
            }
            break;
        }
    }
    for (DWORD k = 0; k < 4; ++k) IFDHCloseChannel(lun | k);
    return 0;
}
