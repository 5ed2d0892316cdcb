// The pcsc-lite IFD handler (API version 3): one channel per reader, each
// with its own device handle and lock, over the library's exports and the
// microprocessor-card APDU exchange. pcscd runs privileged and passes on
// whatever its clients send, so every length and pointer is checked against
// the buffers given.
// pcsc-lite declares the entries without C linkage.
extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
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

// pcscd's own log function, as pcsc-lite drivers use it. Weak: it is found
// in pcscd when the driver is loaded; a program without it (the driver's
// tests may define their own) gets the lines on standard error.
extern "C" void log_msg(const int priority, const char* fmt, ...) __attribute__((weak, format(printf, 2, 3)));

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
// A dead line is reopened at most this often.
constexpr auto reopen_interval = std::chrono::seconds(1);

// One line in pcscd's log: the device as configured, what was tried, and
// why it failed.
void log_line(int priority, const std::string& device, const std::string& tried, const std::string& why) {
    if (log_msg)
        log_msg(priority, "cardrw: %s: %s: %s", device.c_str(), tried.c_str(), why.c_str());
    else
        std::fprintf(stderr, "cardrw: %s: %s: %s\n", device.c_str(), tried.c_str(), why.c_str());
}
void log_failure(const std::string& device, const std::string& tried, const std::string& why) {
    log_line(PCSC_LOG_ERROR, device, tried, why);
}

// Why opening the reader on path failed with result: the system's reason
// when the device cannot be opened at all, else what the line showed.
std::string open_failure(const std::string& path, int32_t result, const std::string& at) {
    if (result == err_port) {
        if (::access(path.c_str(), R_OK | W_OK) != 0) return path + ": " + std::strerror(errno);
        return path + " could not be opened or set up as a serial line (" + cardrw_strerror(result) + ")";
    }
    if (result == err_access_denied) return path + " is in use by another program";
    if (result == err_timeout || result == err_no_reader) return "no reader answered " + at;
    return "the device answered " + at + ", but not as a reader (" + cardrw_strerror(result) + ")";
}

std::string rate_text(int32_t rate) {
    return rate ? "at " + std::to_string(rate) + " bit/s" : "at any of the reader's rates";
}

// A result that says the line itself failed (the device went away or the
// reader stopped answering), not a garbled or refused exchange.
bool line_dead(int32_t result) {
    return result == err_read || result == err_write || result == err_port || result == err_timeout ||
           result == err_no_reader;
}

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
    // The device as pcscd named it, its path and the rate asked for (0:
    // found), for the log and for reopening a dead line.
    std::string device;
    std::string path;
    int32_t rate = 0;
    std::chrono::steady_clock::time_point last_reopen{};
    bool reopen_logged = false;  // the dead line has been logged
    std::string reopen_failure;  // the last reopen's reason, logged once
    uint8_t slots = 1;           // 1 + sam_slots when the SAM slots are offered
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

void forget_card(channel& c) {
    c.atr.clear();
    c.cpu = false;
    c.memory = memory_session{};
}

// Opens the reader's device again (same path, same rate or rate search)
// after the line was found dead: at most once a reopen_interval, logged.
// The card's and the SAMs' sessions ended with the line.
bool reopen(channel& c, int32_t result) {
    const auto now = std::chrono::steady_clock::now();
    if (c.last_reopen != std::chrono::steady_clock::time_point{} && now - c.last_reopen < reopen_interval) return false;
    c.last_reopen = now;
    if (!c.reopen_logged) {
        log_failure(c.device, "talking to the reader",
                    std::string("the line is dead (") + cardrw_strerror(result) +
                        "): reopening the device, at most once a second");
        c.reopen_logged = true;
    }
    forget_card(c);
    for (sam_slot& m : c.sams) m = sam_slot{};
    if (c.handle > 0) ic_exit(c.handle);
    c.handle = 0;
    const int32_t rate = c.rate ? c.rate : chk_baud(c.port);
    const int32_t handle = rate > 0 ? ic_init(c.port, rate) : rate;
    if (handle <= 0) {
        const std::string why = open_failure(c.path, handle, rate_text(rate > 0 ? rate : c.rate));
        if (why != c.reopen_failure) log_failure(c.device, "reopening the device " + rate_text(c.rate), why);
        c.reopen_failure = why;
        return false;
    }
    c.handle = handle;
    c.reopen_logged = false;
    c.reopen_failure.clear();
    log_line(PCSC_LOG_INFO, c.device, "reopening the device",
             "the reader answers again at " + std::to_string(rate) + " bit/s");
    return true;
}

// The card slot's state. A dead line is reopened (see reopen); reopened
// tells the caller that it was, the card's session having ended.
int32_t card_present(channel& c, bool& present, bool* reopened = nullptr) {
    int16_t state = 0;
    int32_t r = c.handle > 0 ? get_status(c.handle, &state) : int32_t(err_port);
    if (r != 0 && line_dead(r) && reopen(c, r)) {
        if (reopened) *reopened = true;
        r = get_status(c.handle, &state);
    }
    if (r != 0) return r;
    present = (state & 1) != 0;
    return 0;
}

// Opens port (at rate, or at the rate the reader answers at when 0) for the
// reader number of lun; with slot 1..3, opens that slot of the open reader,
// which pcscd does for each slot the reader has. what names the device as
// the configuration does, path the device itself. Every failure is logged.
// Holds the table lock: port paths are shared.
RESPONSECODE open_channel(DWORD lun, int16_t port, const device_name* name, const std::string& what,
                          const std::string& path) {
    std::lock_guard guard(table_lock);
    const DWORD slot = lun & 0xFFFF;
    auto it = channels.find(lun >> 16);
    const std::string tried = slot ? "opening slot " + std::to_string(slot) : "opening the reader";
    if (slot) {
        const char* why = nullptr;
        if (it == channels.end())
            why = "its reader is not open";
        else if (slot >= it->second->slots)
            why = "the reader has no such slot (the SAM slots are offered with :sam)";
        else if (it->second->opened_with != what)
            why = "its reader was opened with another device name";
        else if (it->second->opened & 1u << slot)
            why = "the slot is open already";
        if (why) {
            log_failure(what, tried, why);
            return IFD_COMMUNICATION_ERROR;
        }
        it->second->opened |= 1u << slot;
        return IFD_SUCCESS;
    }
    if (it != channels.end()) {
        log_failure(what, tried, "reader number " + std::to_string(lun >> 16) + " is open already");
        return IFD_COMMUNICATION_ERROR;
    }
    if (name) {
        // Ports from the top down, so that channel numbers keep the low ones.
        port = -1;
        for (int16_t p = port_count - 1; p >= 0; --p)
            if (!port_taken[p]) {
                port = p;
                break;
            }
        if (port < 0) {
            log_failure(what, tried, "all " + std::to_string(port_count) + " of the driver's ports are in use");
            return IFD_COMMUNICATION_ERROR;
        }
        if (cardrw_set_port_path(port, name->path.c_str()) != 0) {
            log_failure(what, tried, "the library refused the path");
            return IFD_COMMUNICATION_ERROR;
        }
    } else if (port_taken[port]) {
        log_failure(what, tried, path + " is open already for another reader");
        return IFD_COMMUNICATION_ERROR;
    }
    const int32_t asked = name ? name->rate : 0;
    const int32_t rate = asked ? asked : chk_baud(port);
    const int32_t handle = rate > 0 ? ic_init(port, rate) : rate;
    if (handle <= 0) {
        if (name) cardrw_set_port_path(port, nullptr);
        log_failure(what, tried + " " + rate_text(rate > 0 ? rate : asked),
                    open_failure(path, handle, rate_text(rate > 0 ? rate : asked)));
        return handle == err_port || handle == err_access_denied ? IFD_NO_SUCH_DEVICE : IFD_COMMUNICATION_ERROR;
    }
    auto c = std::make_shared<channel>();
    c->handle = handle;
    c->port = port;
    c->named_port = name != nullptr;
    c->opened_with = what;
    c->device = what;
    c->path = path;
    c->rate = asked;
    if (name) {
        c->configured = name->kind;
        c->slots = name->sams ? 1 + sam_slots : 1;
    }
    port_taken[port] = true;
    channels[lun >> 16] = c;
    return IFD_SUCCESS;
}

// Powers up and resets the card, finds what it is and keeps its answer to
// reset. Every failure is logged.
RESPONSECODE power_up(channel& c) {
    forget_card(c);
    const std::string tried = "powering up the card";
    bool present = false;
    if (const int32_t r = card_present(c, present)) {
        log_failure(c.device, tried,
                    std::string("the reader did not give the card's state (") + cardrw_strerror(r) + ")");
        return IFD_COMMUNICATION_ERROR;
    }
    if (!present) {
        log_failure(c.device, tried, "no card in the slot");
        return IFD_ERROR_POWER_ACTION;
    }
    const memory_chip* chip = c.configured.chip;
    if (!chip) {
        uint8_t atr[255];
        size_t n = 0;
        const auto reset = cpu::reset_slot(c.handle, 0, atr, n);
        if (reset == 0 && n > 0) {
            c.cpu = true;
            c.atr.assign(atr, atr + n);
            return IFD_SUCCESS;
        }
        if (c.configured.cpu) {
            log_failure(c.device, tried + " as a microprocessor card",
                        reset ? std::string("no answer to reset (") + cardrw_strerror(reset) + ")"
                              : std::string("an empty answer to reset"));
            return IFD_ERROR_POWER_ACTION;
        }
        // A card the driver has no storage commands for is not powered.
        const int16_t type = chk_card(c.handle);
        chip = chip_of_type(type);
        if (!chip) {
            log_failure(c.device, tried,
                        "no microprocessor card answered a reset, and the memory-card detection found " +
                            (type < 0 ? std::string("nothing (") + cardrw_strerror(type) + ")"
                                      : "no card the driver serves (card type " + std::to_string(type) + ")") +
                            "; name the chip in DEVICENAME (known chips are " + known_chip_names() + ")");
            return IFD_ERROR_POWER_ACTION;
        }
    }
    if (const int16_t r = turn_on(c.handle)) {
        log_failure(c.device, tried + " as " + chip->name, std::string("turn_on failed (") + cardrw_strerror(r) + ")");
        return IFD_ERROR_POWER_ACTION;
    }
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
    const auto reset = cpu::reset_slot(c.handle, slot, atr, n);
    if (reset != 0 || n == 0) {
        m.state = sam_slot::unknown;
        log_failure(c.device, "powering up SAM slot " + std::to_string(slot),
                    reset ? std::string("no SAM answered a reset (") + cardrw_strerror(reset) + ")"
                          : std::string("an empty answer to reset"));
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
    std::string why;
    if (!parse_device_name(DeviceName, name, &why)) {
        // The text as far as it is safe to log: bounded, without control characters.
        std::string shown = DeviceName ? std::string(DeviceName, strnlen(DeviceName, 200)) : "(none)";
        std::replace_if(
            shown.begin(), shown.end(), [](char ch) { return uint8_t(ch) < 0x20 || ch == 0x7F; }, '?');
        log_failure("DEVICENAME '" + shown + "'", "reading the device name", why);
        return IFD_COMMUNICATION_ERROR;
    }
    return open_channel(Lun, 0, &name, DeviceName, name.path);
}

IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    char what[40];
    std::snprintf(what, sizeof what, "CHANNELID 0x%lX", static_cast<unsigned long>(Channel));
    if ((Lun & 0xFFFF) != 0) {
        log_failure(what, "opening slot " + std::to_string(Lun & 0xFFFF), "a reader given by CHANNELID has one slot");
        return IFD_COMMUNICATION_ERROR;
    }
    int16_t port = -1;
    if (Channel >= 1 && Channel <= DWORD(port_count)) port = int16_t(Channel - 1);
    const DWORD legacy[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int16_t i = 0; i < 4; ++i)
        if (Channel == legacy[i]) port = i;
    if (port < 0) {
        log_failure(what, "opening the reader",
                    "not a port of the driver: 1 to " + std::to_string(port_count) +
                        " (/dev/ttyS0 ...), or 0x3F8, 0x2F8, 0x3E8, 0x2E8; or give DEVICENAME");
        return IFD_COMMUNICATION_ERROR;
    }
    // The library's default name of the port.
    return open_channel(Lun, port, nullptr, what, "/dev/ttyS" + std::to_string(port));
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
    case SCARD_ATTR_MAXINPUT: {
        // The longest answer: a short response APDU, 256 data bytes and SW1 SW2.
        const uint32_t most = uint32_t(cpu::max_apdu_response);
        return copy_out(reinterpret_cast<const uint8_t*>(&most), sizeof most, Length, Value);
    }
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
    if (!c || !AtrLength) {
        char what[40];
        std::snprintf(what, sizeof what, "reader 0x%lX", static_cast<unsigned long>(Lun));
        log_failure(what, "power action " + std::to_string(Action), c ? "no room for the answer to reset" : "not open");
        return IFD_COMMUNICATION_ERROR;
    }
    const DWORD capacity = Atr ? *AtrLength : 0;
    *AtrLength = 0;
    std::lock_guard guard(c->lock);
    switch (Action) {
    case IFD_POWER_DOWN: {
        // The reader has no power-off of a single SAM slot: the SAM is only
        // forgotten, and the next power-up resets it.
        if (slot) {
            c->sams[slot - 1].atr.clear();
            return IFD_SUCCESS;
        }
        forget_card(*c);
        const int16_t r = turn_off(c->handle);
        if (r == 0) return IFD_SUCCESS;
        log_failure(c->device, "powering down the card", std::string("turn_off failed (") + cardrw_strerror(r) + ")");
        return IFD_ERROR_POWER_ACTION;
    }
    case IFD_POWER_UP:
    case IFD_RESET: {
        const RESPONSECODE r = slot ? power_up_sam(*c, slot) : power_up(*c);
        if (r != IFD_SUCCESS) return r;
        const std::vector<uint8_t>& atr = atr_of(*c, slot);
        if (atr.size() > capacity) {
            log_failure(c->device, slot ? "powering up SAM slot " + std::to_string(slot) : "powering up the card",
                        "the answer to reset (" + std::to_string(atr.size()) + " bytes) does not fit pcscd's buffer (" +
                            std::to_string(capacity) + " bytes)");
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
        log_failure(c->device, "power action " + std::to_string(Action), "not one of power up, power down, reset");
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
    bool present = false, reopened = false;
    if (card_present(*c, present, &reopened) != 0) return IFD_COMMUNICATION_ERROR;
    if (!present) forget_card(*c);
    // After a reopen, the card that pcscd knew has gone with the line: it
    // is reported absent once, so that pcscd powers it up again.
    if (reopened) return IFD_ICC_NOT_PRESENT;
    return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
