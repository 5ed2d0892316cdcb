// The pcsc-lite IFD handler (API version 3): one channel per reader, each
// with its own device handle and lock, over the library's exports and the
// microprocessor-card APDU exchange. pcscd runs privileged and passes on
// whatever its clients send, so every length and pointer is checked against
// the buffers given.
// pcsc-lite declares the entries without C linkage.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cardrw.h"
#include "cpu/apdu.h"
#include "pcsc/cardrw_ifd.h"
#include "pcsc/driver.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cardrw;
using namespace cardrw::ifd;

constexpr int16_t port_count = 20;
constexpr uint8_t sam_slots = 3;
// An absent SAM is looked for again at every this many presence queries
// (pcscd asks every 400 ms).
constexpr unsigned sam_probe_interval = 16;
constexpr uint8_t max_readers = 16;
constexpr DWORD ioctl_get_features = 0x42000000 + 3400;
constexpr char vendor_name[] = "cardrw";

// A SAM slot (slots 1..3). SAMs sit inside the reader: a slot is probed with
// a reset when its state is unknown (after the channel opens or a failed
// power-up), and an absent one again at sam_probe_interval, so that a SAM in
// use is never reset by presence queries.
struct sam_slot {
    enum { unknown, present, absent } state = unknown;
    unsigned queries = 0;
    std::vector<uint8_t> atr;  // powered: its answer to reset
};

struct channel {
    std::mutex lock;
    uint8_t slots = 1;  // 1 + sam_slots when the SAM slots are offered
    // Under table_lock: the slots pcscd has opened (bit n: slot n), and what
    // slot 0 was opened with, which the others must repeat.
    unsigned opened = 1;
    std::string opened_with;
    int32_t handle = 0;
    int16_t port = 0;
    bool named_port = false;  // the port's path was set for this channel
    card_kind configured;
    // The powered card: its answer to reset (empty when none) and kind.
    std::vector<uint8_t> atr;
    bool cpu = false;
    memory_session memory;
    sam_slot sams[sam_slots];
};

std::mutex table_lock;
// By reader number (Lun >> 16). Never destroyed: pcscd's polling threads
// may still be inside the driver while the daemon exits.
std::map<DWORD, std::shared_ptr<channel>>& channels = *new std::map<DWORD, std::shared_ptr<channel>>;
bool port_taken[port_count];

// The channel of a reader number and its slot (Lun & 0xFFFF); nullptr when
// either is unknown.
std::shared_ptr<channel> find(DWORD lun, uint8_t& slot) {
    std::lock_guard guard(table_lock);
    auto it = channels.find(lun >> 16);
    if (it == channels.end() || (lun & 0xFFFF) >= it->second->slots) return nullptr;
    slot = uint8_t(lun & 0xFFFF);
    return it->second;
}

bool card_present(channel& c, bool& present) {
    int16_t state = 0;
    if (get_status(c.handle, &state) != 0) return false;
    present = (state & 1) != 0;
    return true;
}

void forget_card(channel& c) {
    c.atr.clear();
    c.cpu = false;
    c.memory = memory_session{};
}

// Opens port (at rate, or at the rate the reader answers at when 0) for the
// reader number of lun; with slot 1..3, opens that slot of the open reader,
// which pcscd does for each slot the reader has. what names the device as
// the configuration does. Holds the table lock: port paths are shared.
RESPONSECODE open_channel(DWORD lun, int16_t port, const device_name* name, const std::string& what) {
    std::lock_guard guard(table_lock);
    const DWORD slot = lun & 0xFFFF;
    auto it = channels.find(lun >> 16);
    if (slot) {
        if (it == channels.end() || slot >= it->second->slots || it->second->opened_with != what ||
            (it->second->opened & 1u << slot))
            return IFD_COMMUNICATION_ERROR;
        it->second->opened |= 1u << slot;
        return IFD_SUCCESS;
    }
    if (it != channels.end()) return IFD_COMMUNICATION_ERROR;
    if (name) {
        // Ports from the top down, so that channel numbers keep the low ones.
        port = -1;
        for (int16_t p = port_count - 1; p >= 0; --p)
            if (!port_taken[p]) {
                port = p;
                break;
            }
        if (port < 0) return IFD_COMMUNICATION_ERROR;
        if (cardrw_set_port_path(port, name->path.c_str()) != 0) return IFD_COMMUNICATION_ERROR;
    } else if (port_taken[port]) {
        return IFD_COMMUNICATION_ERROR;
    }
    int32_t rate = name ? name->rate : 0;
    if (rate == 0) rate = chk_baud(port);
    const int32_t handle = rate > 0 ? ic_init(port, rate) : rate;
    if (handle <= 0) {
        if (name) cardrw_set_port_path(port, nullptr);
        return handle == err_port || handle == err_access_denied ? IFD_NO_SUCH_DEVICE : IFD_COMMUNICATION_ERROR;
    }
    auto c = std::make_shared<channel>();
    c->handle = handle;
    c->port = port;
    c->named_port = name != nullptr;
    c->opened_with = what;
    if (name) {
        c->configured = name->kind;
        c->slots = name->sams ? 1 + sam_slots : 1;
    }
    port_taken[port] = true;
    channels[lun >> 16] = c;
    return IFD_SUCCESS;
}

// Powers up and resets the card, finds what it is and keeps its answer to
// reset.
RESPONSECODE power_up(channel& c) {
    forget_card(c);
    bool present = false;
    if (!card_present(c, present)) return IFD_COMMUNICATION_ERROR;
    if (!present) return IFD_ERROR_POWER_ACTION;
    const memory_chip* chip = c.configured.chip;
    if (!chip) {
        uint8_t atr[255];
        size_t n = 0;
        if (cpu::reset_slot(c.handle, 0, atr, n) == 0 && n > 0) {
            c.cpu = true;
            c.atr.assign(atr, atr + n);
            return IFD_SUCCESS;
        }
        if (c.configured.cpu) return IFD_ERROR_POWER_ACTION;
        // A card the driver has no storage commands for is not powered.
        chip = chip_of_type(chk_card(c.handle));
        if (!chip) return IFD_ERROR_POWER_ACTION;
    }
    if (turn_on(c.handle) != 0) return IFD_ERROR_POWER_ACTION;
    c.memory = memory_session{chip, c.handle, false};
    c.atr = memory_atr(*chip);
    return IFD_SUCCESS;
}

// Resets the SAM of slot 1..3 and keeps its answer to reset.
RESPONSECODE power_up_sam(channel& c, uint8_t slot) {
    sam_slot& m = c.sams[slot - 1];
    m.atr.clear();
    uint8_t atr[255];
    size_t n = 0;
    if (cpu::reset_slot(c.handle, slot, atr, n) != 0 || n == 0) {
        m.state = sam_slot::unknown;
        return IFD_ERROR_POWER_ACTION;
    }
    m.state = sam_slot::present;
    m.atr.assign(atr, atr + n);
    return IFD_SUCCESS;
}

// Whether slot 1..3 holds a SAM: one that answers a reset.
bool sam_present(channel& c, uint8_t slot) {
    sam_slot& m = c.sams[slot - 1];
    if (!m.atr.empty() || m.state == sam_slot::present) return true;
    if (m.state == sam_slot::absent && ++m.queries % sam_probe_interval != 0) return false;
    uint8_t atr[255];
    size_t n = 0;
    const bool answered = cpu::reset_slot(c.handle, slot, atr, n) == 0 && n > 0;
    m.state = answered ? sam_slot::present : sam_slot::absent;
    m.queries = 0;
    return answered;
}

// The answer to reset of a slot's powered card; empty when none.
const std::vector<uint8_t>& atr_of(const channel& c, uint8_t slot) { return slot ? c.sams[slot - 1].atr : c.atr; }

RESPONSECODE copy_out(const uint8_t* data, size_t n, PDWORD length, PUCHAR value) {
    if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (n) std::memcpy(value, data, n);
    *length = DWORD(n);
    return IFD_SUCCESS;
}

RESPONSECODE copy_byte(uint8_t b, PDWORD length, PUCHAR value) { return copy_out(&b, 1, length, value); }

}  // namespace

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    device_name name;
    if (!parse_device_name(DeviceName, name)) return IFD_COMMUNICATION_ERROR;
    return open_channel(Lun, 0, &name, DeviceName);
}

IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    if ((Lun & 0xFFFF) != 0) return IFD_COMMUNICATION_ERROR;
    int16_t port = -1;
    if (Channel >= 1 && Channel <= DWORD(port_count)) port = int16_t(Channel - 1);
    const DWORD legacy[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int16_t i = 0; i < 4; ++i)
        if (Channel == legacy[i]) port = i;
    if (port < 0) return IFD_COMMUNICATION_ERROR;
    return open_channel(Lun, port, nullptr, "channel " + std::to_string(Channel));
}

// pcscd closes each slot it opened; the reader closes with the last.
IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<channel> c;
    const DWORD slot = Lun & 0xFFFF;
    bool last = false;
    {
        std::lock_guard guard(table_lock);
        auto it = channels.find(Lun >> 16);
        if (it == channels.end() || slot >= it->second->slots || !(it->second->opened & 1u << slot))
            return IFD_COMMUNICATION_ERROR;
        c = it->second;
        c->opened &= ~(1u << slot);
        last = c->opened == 0;
        if (last) channels.erase(it);
    }
    std::lock_guard guard(c->lock);
    if (slot) {
        c->sams[slot - 1] = sam_slot{};
    } else if (!c->atr.empty()) {
        forget_card(*c);
        turn_off(c->handle);
    }
    if (!last) return IFD_SUCCESS;
    ic_exit(c->handle);
    std::lock_guard table(table_lock);
    if (c->named_port) cardrw_set_port_path(c->port, nullptr);
    port_taken[c->port] = false;
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (!Length || (!Value && *Length)) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        return copy_byte(max_readers, Length, Value);
    case TAG_IFD_THREAD_SAFE:
        return copy_byte(1, Length, Value);
    case TAG_IFD_SLOTS_NUMBER: {
        uint8_t slot = 0;
        auto c = find(Lun, slot);
        if (!c) return IFD_COMMUNICATION_ERROR;
        return copy_byte(c->slots, Length, Value);
    }
    case TAG_IFD_SLOT_THREAD_SAFE:
        return copy_byte(0, Length, Value);
    case SCARD_ATTR_VENDOR_NAME:
        return copy_out(reinterpret_cast<const uint8_t*>(vendor_name), sizeof vendor_name, Length, Value);
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        uint8_t slot = 0;
        auto c = find(Lun, slot);
        if (!c) return IFD_COMMUNICATION_ERROR;
        std::lock_guard guard(c->lock);
        const std::vector<uint8_t>& atr = atr_of(*c, slot);
        return copy_out(atr.data(), atr.size(), Length, Value);
    }
    default:
        // No polling thread of our own: pcscd polls IFDHICCPresence.
        return IFD_ERROR_TAG;
    }
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c) return IFD_COMMUNICATION_ERROR;
    if (Tag == TAG_IFD_SLOTNUM && Length == 1 && Value && Value[0] < c->slots) return IFD_SUCCESS;
    return IFD_ERROR_TAG;
}

IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c) return IFD_COMMUNICATION_ERROR;
    std::lock_guard guard(c->lock);
    if (atr_of(*c, slot).empty()) return IFD_COMMUNICATION_ERROR;
    // Microprocessor cards and SAMs: the reader carries T=1 blocks. The
    // storage commands of memory cards run under either protocol.
    if (Protocol == SCARD_PROTOCOL_T1) return IFD_SUCCESS;
    if (Protocol == SCARD_PROTOCOL_T0 && slot == 0 && !c->cpu) return IFD_SUCCESS;
    return IFD_PROTOCOL_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c || !AtrLength) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = Atr ? *AtrLength : 0;
    *AtrLength = 0;
    std::lock_guard guard(c->lock);
    switch (Action) {
    case IFD_POWER_DOWN:
        // The reader has no power-off of a single SAM slot: the SAM is only
        // forgotten, and the next power-up resets it.
        if (slot) {
            c->sams[slot - 1].atr.clear();
            return IFD_SUCCESS;
        }
        forget_card(*c);
        return turn_off(c->handle) == 0 ? IFD_SUCCESS : IFD_ERROR_POWER_ACTION;
    case IFD_POWER_UP:
    case IFD_RESET: {
        const RESPONSECODE r = slot ? power_up_sam(*c, slot) : power_up(*c);
        if (r != IFD_SUCCESS) return r;
        const std::vector<uint8_t>& atr = atr_of(*c, slot);
        if (atr.size() > capacity) {
            if (slot)
                c->sams[slot - 1].atr.clear();
            else
                forget_card(*c);
            return IFD_ERROR_POWER_ACTION;
        }
        std::memcpy(Atr, atr.data(), atr.size());
        *AtrLength = DWORD(atr.size());
        return IFD_SUCCESS;
    }
    default:
        return IFD_NOT_SUPPORTED;
    }
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                                          PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = RxBuffer ? *RxLength : 0;
    *RxLength = 0;
    if (!TxBuffer || TxLength == 0) return IFD_COMMUNICATION_ERROR;
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c) return IFD_COMMUNICATION_ERROR;
    std::lock_guard guard(c->lock);
    if (atr_of(*c, slot).empty()) return IFD_ICC_NOT_PRESENT;
    const bool cpu = slot || c->cpu;
    // Responses fit in a short response APDU: at most 256 data bytes and SW,
    // and for the storage commands the 4 bytes of a data object's header.
    uint8_t response[262];
    size_t n = 0;
    if (cpu) {
        if (TxLength > cpu::max_apdu) return IFD_COMMUNICATION_ERROR;
        if (cpu::transmit_apdu(c->handle, slot, {TxBuffer, size_t(TxLength)}, response, n) != 0)
            return IFD_COMMUNICATION_ERROR;
    } else {
        if (TxLength > 5 + 255) return IFD_COMMUNICATION_ERROR;
        if (!storage_command(c->memory, {TxBuffer, size_t(TxLength)}, response, n)) return IFD_COMMUNICATION_ERROR;
    }
    if (n > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(RxBuffer, response, n);
    *RxLength = DWORD(n);
    if (RecvPci) RecvPci->Protocol = cpu ? 1 : 0;
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                                    DWORD RxLength, LPDWORD pdwBytesReturned) {
    if (!pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    if (TxLength && !TxBuffer) return IFD_COMMUNICATION_ERROR;
    if (!RxBuffer) RxLength = 0;
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c) return IFD_COMMUNICATION_ERROR;
    std::lock_guard guard(c->lock);
    switch (dwControlCode) {
    case ioctl_get_features:  // no PC/SC part 10 features
        return TxLength == 0 ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    case CARDRW_IOCTL_VERSION: {
        if (TxLength != 0) return IFD_COMMUNICATION_ERROR;
        char text[18];
        if (srd_ver(c->handle, 18, text) != 0) return IFD_COMMUNICATION_ERROR;
        const size_t n = strnlen(text, sizeof text);
        if (RxLength < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(RxBuffer, text, n);
        *pdwBytesReturned = DWORD(n);
        return IFD_SUCCESS;
    }
    case CARDRW_IOCTL_BEEP: {
        if (TxLength > 1) return IFD_COMMUNICATION_ERROR;
        const int16_t units = TxLength ? TxBuffer[0] : 10;
        return dv_beep(c->handle, units) == 0 ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    }
    default:
        return IFD_ERROR_NOT_SUPPORTED;
    }
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    uint8_t slot = 0;
    auto c = find(Lun, slot);
    if (!c) return IFD_COMMUNICATION_ERROR;
    std::lock_guard guard(c->lock);
    if (slot) return sam_present(*c, slot) ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    bool present = false;
    if (!card_present(*c, present)) return IFD_COMMUNICATION_ERROR;
    if (!present) forget_card(*c);
    return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
