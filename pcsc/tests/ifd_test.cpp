// The driver's entries called as pcscd calls them, against the virtual
// reader in-process on the virtual clock: their argument checks, the
// microprocessor card, the storage commands of memory cards, presence and
// faults.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu/apdu.h"
#include "pcsc/cardrw_ifd.h"
#include "pcsc/driver.h"
#include "platform/virtual_serial.h"
#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "sim/faults.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"

// pcscd's log function, which the driver calls: the lines are kept here.
std::vector<std::string> logged;
// The driver calls this symbol and pcscd normally supplies it, so the test program has to define
// it with C linkage. The format attribute lets the compiler check the driver's arguments against
// fmt (parameter 2, arguments from 3). vsnprintf cuts a message at 4095 characters, and the
// priority is dropped, so tests can check only the text.
extern "C" __attribute__((format(printf, 2, 3))) void log_msg(const int, const char* fmt, ...) {
    char line[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    logged.push_back(line);
}

namespace {

using namespace cardrw;
using bytes = std::vector<uint8_t>;

// The lines logged since the last call.
std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    // Swapping with an empty vector returns the lines and clears the global in one step. A test
    // that calls this just before an action, and ignores the result, starts with an empty log and
    // sees only what that action logs.
    lines.swap(logged);
    return lines;
}
// Puts a newline after each line, so that one find() can look for a text in any of several logged
// lines. A text searched for this way must lie within a single log call.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// The slot number sits in the low bits, so tests reach another slot of the same reader with lun |
// 1, lun | 2 and so on.
constexpr DWORD lun = 0x10000;  // reader 1, slot 0
const std::string device = "/dev/virtual-reader";

// Gives each test a fresh virtual reader attached under the device name, with nothing opened yet:
// the test chooses the suffix and calls open(). The destructor's body runs before the members go,
// so the driver lets go of the link while it still exists. Its result is ignored, because a test
// may have closed the channel itself or never opened it.
class ifd_test : public ::testing::Test {
protected:
    ifd_test() { backend->attach(device, &link); }
    ~ifd_test() override { IFDHCloseChannel(lun); }

    // The entry takes a writable string, hence the local copy and data(). A failing ASSERT returns
    // only from this helper, not from the test that called it, so the calls after it still run.
    void open(const std::string& suffix) {
        std::string name = device + suffix;
        ASSERT_EQ(IFDHCreateChannelByName(lun, name.data()), IFD_SUCCESS) << "opening " << name;
    }
    // n goes in as the room in atr and comes back as the length of the answer to reset, so the
    // returned bytes are as many as the entry reported. On an expected failure that relies on the
    // entry having lowered n.
    bytes power_up(RESPONSECODE expect = IFD_SUCCESS) {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD n = sizeof atr;
        EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &n), expect) << "powering the card up";
        return bytes(atr, atr + n);
    }
    // One command; the response with SW1 SW2, or nothing when the entry failed.
    bytes transmit(bytes apdu, DWORD room = 300, RESPONSECODE expect = IFD_SUCCESS) {
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_HEADER)};
        // The allocation is exactly as large as the room told to the driver, so a write past it
        // leaves the block, where a memory checker can notice it. For room 0 one byte is still
        // allocated, while n says 0.
        std::unique_ptr<UCHAR[]> rx(new UCHAR[room ? room : 1]);
        DWORD n = room;
        EXPECT_EQ(IFDHTransmitToICC(lun, pci, apdu.data(), DWORD(apdu.size()), rx.get(), &n, nullptr), expect);
        // With n at 0 the returned vector is empty, so callers that expect a failure need not look
        // at the result.
        if (expect != IFD_SUCCESS) {
            EXPECT_EQ(n, 0u) << "a failed transmission leaves no response length";
        }
        return bytes(rx.get(), rx.get() + n);
    }
    // Parses a fault description and arms it in the virtual reader. "silent*always" holds for the
    // rest of the test, while "silent@cmd=64" swallows one answer to command 0x64: later frames
    // with that command are answered again. The command in the text is hexadecimal, matching
    // frames_with(0x64).
    void fault(const std::string& spec) {
        std::string error;
        auto f = sim::parse_fault(spec, error);
        ASSERT_TRUE(f) << error;
        reader.add_fault(*f);
    }
    // Counts the frames whose second byte is the command; the size check keeps shorter frames from
    // being indexed. The reader's frames pile up over the whole test, so callers take a count
    // before an action and compare it with the one after.
    size_t frames_with(uint8_t command) const {
        size_t k = 0;
        for (const bytes& f : reader.frames) k += f.size() > 1 && f[1] == command;
        return k;
    }
    // Frames to a slot's target (0x20 + slot).
    size_t frames_to(uint8_t target) const {
        // The target is the fifth byte of a frame, so shorter frames are skipped. Slot 1 is target
        // 0x21 and slot 2 is 0x22.
        size_t k = 0;
        for (const bytes& f : reader.frames) k += f.size() > 4 && f[4] == target;
        return k;
    }

    // The order matters: link holds a reference to reader and so must be declared after it, and
    // backend, declared first, is destroyed last, after the link it was given.
    platform::scoped_virtual_backend backend;
    sim::reader reader;
    sim::virtual_link link{reader};
};

// The status word as the two bytes that end a response, high byte first: 0x6A82 gives 6A 82.
// Comparing a whole response with it also proves that no data came before the status.
bytes sw(uint16_t w) { return {uint8_t(w >> 8), uint8_t(w)}; }

// The fields after the path are told apart by what they hold, not only by position: a chip or
// "sam" may follow the path directly, and an empty field is skipped. Thus "/dev/x::24c64" leaves
// the rate at 0, which stands for no rate given.
TEST(device_name, takes_a_path_with_an_optional_rate_and_chip) {
    struct row {
        const char* text;
        std::string path;
        int32_t rate;
        const char* chip;  // nullptr: none, "cpu": a microprocessor card
        bool sams = false;
    };
    const row rows[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0", 0, nullptr},
        {"/dev/ttyS1:19200", "/dev/ttyS1", 19200, nullptr},
        {"/dev/x:9600:sle4442", "/dev/x", 9600, "sle4442"},
        {"/dev/x::24c64", "/dev/x", 0, "24c64"},
        {"/dev/x:sle4428", "/dev/x", 0, "sle4428"},
        {"/dev/x:115200:cpu", "/dev/x", 115200, "cpu"},
        {"/dev/x:", "/dev/x", 0, nullptr},
        {"/dev/x:9600:cpu:sam", "/dev/x", 9600, "cpu", true},
        {"/dev/x::sle4442:sam", "/dev/x", 0, "sle4442", true},
        {"/dev/x:sam", "/dev/x", 0, nullptr, true},
        {"/dev/x:19200:sam", "/dev/x", 19200, nullptr, true},
    };
    for (const row& r : rows) {
        ifd::device_name n;
        ASSERT_TRUE(ifd::parse_device_name(r.text, n)) << r.text;
        EXPECT_EQ(n.path, r.path) << r.text;
        EXPECT_EQ(n.rate, r.rate) << r.text;
        // Reduces the parsed kind to one name for the comparison. kind.chip is null both for a
        // microprocessor card and when no chip was named, so cpu is asked first and the pointer is
        // checked before it is followed.
        const std::string chip = n.kind.cpu ? "cpu" : n.kind.chip ? n.kind.chip->name : "";
        EXPECT_EQ(chip, r.chip ? r.chip : "") << r.text;
        EXPECT_EQ(n.sams, r.sams) << r.text;
    }
}

// The short names must lead to the chip's full lower-case name, whatever the case of the letters
// given: "1604B" becomes at88sc1604b, and is not taken for the 1604.
TEST(device_name, takes_the_tools_chip_names_in_any_case) {
    const std::pair<const char*, const char*> rows[] = {
        {"1604", "at88sc1604"}, {"1604B", "at88sc1604b"}, {"102", "at88sc102"},           {"101", "at88sc101"},
        {"1608", "at88sc1608"}, {"SLE4442", "sle4442"},   {"AT88SC1604C", "at88sc1604c"},
    };
    for (const auto& [given, chip] : rows) {
        ifd::device_name n;
        const std::string text = std::string("/dev/x:9600:") + given;
        ASSERT_TRUE(ifd::parse_device_name(text.c_str(), n)) << text;
        ASSERT_TRUE(n.kind.chip) << text;
        EXPECT_STREQ(n.kind.chip->name, chip) << text;
    }
}

// The tool's list of chips names each chip as the driver does, and the
// driver takes both names (or neither, for a chip it does not serve).
TEST(device_name, takes_every_name_that_cardrw_chips_shows) {
    // CARDRW_TOOL is a string literal set by the build and joined to " chips" at compile time.
    // popen starts a shell, so it usually succeeds even when the tool cannot be run; that failure
    // shows in the exit status checked at the end.
    FILE* out = popen(CARDRW_TOOL " chips", "r");
    ASSERT_TRUE(out) << "running " CARDRW_TOOL " chips";
    char line[512];
    int served = 0;
    while (std::fgets(line, sizeof line, out)) {
        // %63s stores at most 63 characters and the terminator, which is what these arrays hold.
        // Lines that do not start with two spaces or have fewer than two words are passed over, as
        // is the heading.
        char tool[64], pcsc[64];
        // The rows are indented; the heading names the columns.
        if (std::string(line).rfind("  ", 0) != 0 || std::sscanf(line, "%63s %63s", tool, pcsc) != 2 ||
            std::string(tool) == "CHIP")
            continue;
        ifd::device_name by_tool, by_pcsc;
        const bool tool_ok = ifd::parse_device_name(("/dev/x::" + std::string(tool)).c_str(), by_tool);
        // A dash in the second column marks a chip the driver does not serve. The driver must then
        // refuse the tool's name too, and the row is not counted in served.
        if (std::string(pcsc) == "-") {
            EXPECT_FALSE(tool_ok) << tool << " is shown as not served by the driver";
            continue;
        }
        ASSERT_TRUE(tool_ok) << "the driver refuses the tool's name " << tool;
        ASSERT_TRUE(ifd::parse_device_name(("/dev/x::" + std::string(pcsc)).c_str(), by_pcsc)) << pcsc;
        // This compares pointers: both names must lead to the very same chip record, not merely to
        // two records with equal contents.
        EXPECT_EQ(by_tool.kind.chip, by_pcsc.kind.chip) << tool << " and " << pcsc;
        EXPECT_STREQ(by_pcsc.kind.chip->name, pcsc) << "the name cardrw chips gives is the driver's own";
        ++served;
    }
    // pclose returns the command's exit status, so 0 means that the tool ran and ended normally
    // and its list was not cut short by an error.
    EXPECT_EQ(pclose(out), 0);
    // The loop checks only the chips that the tool prints. A chip the tool leaves out would pass
    // unseen there, but makes served fall short of the driver's own count here.
    EXPECT_EQ(size_t(served), ifd::memory_chips().size()) << "cardrw chips lists every chip of the driver";
}

// Each refused device name logs one line through pcscd's log function,
// naming the device name and the reason.
TEST(device_name, a_refused_name_logs_why) {
    // Each reason is a part of the expected line, matched with find(), so the lists of chips and
    // rates may grow after the quoted start without breaking the test.
    const std::pair<const char*, const char*> rows[] = {
        {"/dev/x:9600:xyz", "unknown chip 'xyz': known chips are cpu, sle4442,"},
        {"/dev/x:12345", "the rate 12345 is not one of the reader's: the reader's rates are 1200 2400"},
        {"/dev/x:96a0:cpu", "the rate '96a0' is not a number"},
        {"/dev/x:9600:cpu:more", "too many fields: the form is PATH[:RATE][:CHIP][:sam]"},
        {"/dev/x:1:2:3:4", "too many fields"},
        {"", "an empty device name"},
        {"/dev/x\t", "a control character in the device name"},
    };
    for (const auto& [text, reason] : rows) {
        // Drops whatever earlier rows or tests logged; otherwise the count of exactly one line
        // below would include them.
        take_log();
        std::string copy = text;
        EXPECT_EQ(IFDHCreateChannelByName(lun, copy.data()), IFD_COMMUNICATION_ERROR) << text;
        const auto lines = take_log();
        ASSERT_EQ(lines.size(), 1u) << text << ":\n" << joined(lines);
        EXPECT_NE(lines[0].find("cardrw: DEVICENAME '"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(reason), std::string::npos) << "for " << text << ": " << lines[0];
    }
    // The list shown to the user gives the short name in brackets after the full one, so both
    // accepted spellings can be read from the log.
    EXPECT_NE(ifd::known_chip_names().find("at88sc1604 (1604)"), std::string::npos) << ifd::known_chip_names();
}

// This is a plain TEST without the fixture, so no virtual backend is set up here and the open
// reaches the system, whose error text must appear in the log. A well-formed name whose device is
// missing returns IFD_NO_SUCH_DEVICE, unlike a malformed name, which returns
// IFD_COMMUNICATION_ERROR.
TEST(device_name, a_missing_device_logs_the_systems_reason) {
    take_log();
    std::string name = "/nonexistent/cardrw-tty:9600";
    EXPECT_EQ(IFDHCreateChannelByName(lun, name.data()), IFD_NO_SUCH_DEVICE);
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_NE(lines[0].find("cardrw: /nonexistent/cardrw-tty:9600: opening the reader at 9600 bit/s: "
                            "/nonexistent/cardrw-tty: No such file or directory"),
              std::string::npos)
        << lines[0];
    take_log();
    // A channel number that stands for no port gives the code of a malformed name, not the one of
    // a missing device, and the log shows the number in hexadecimal.
    EXPECT_EQ(IFDHCreateChannel(lun, 0x1234), IFD_COMMUNICATION_ERROR);
    EXPECT_NE(joined(take_log()).find("cardrw: CHANNELID 0x1234: opening the reader: not a port of the driver"),
              std::string::npos);
}

// The order of the fields is fixed: a rate after a chip, or anything after "sam", even a second
// "sam", is refused. Control characters are refused at any place in the name, and so are a
// negative rate, a rate too large for its type and a path of 2005 characters.
TEST(device_name, refuses_anything_else) {
    const std::string too_long = "/dev/" + std::string(2000, 'a');
    const char* bad[] = {"",
                         ":9600",
                         "/dev/x:12345",
                         "/dev/x:9600:nochip",
                         "/dev/x:9600:cpu:more",
                         "/dev/x:sle4442:9600",
                         "/dev/x:99999999999999",
                         "/dev/x:-9600",
                         "/dev/x\n:9600",
                         "/dev/x:9600\t",
                         "/dev/x:sam:9600",
                         "/dev/x:sam:sam",
                         "/dev/x:9600:cpu:sam:sam",
                         too_long.c_str()};
    for (const char* text : bad) {
        ifd::device_name n;
        EXPECT_FALSE(ifd::parse_device_name(text, n)) << text;
        std::string copy = text;
        // The parser's refusal must also come out of the entry that pcscd calls, before any device
        // is opened.
        EXPECT_EQ(IFDHCreateChannelByName(lun, copy.data()), IFD_COMMUNICATION_ERROR) << text;
    }
    EXPECT_EQ(IFDHCreateChannelByName(lun, nullptr), IFD_COMMUNICATION_ERROR);
}

// The chip's code stands high byte first in bytes 13 and 14 of the 20. The last byte, TCK, is
// chosen so that the exclusive-or of all bytes from the second on is 0; the first byte, TS, is not
// part of that sum, so the loop starts at 1.
TEST(device_name, memory_atr_names_the_chip_and_checks_out) {
    for (const ifd::memory_chip& c : ifd::memory_chips()) {
        const bytes atr = ifd::memory_atr(c);
        ASSERT_EQ(atr.size(), 20u);
        EXPECT_EQ(atr[13] << 8 | atr[14], c.code) << c.name;
        uint8_t x = 0;
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0) << c.name << ": TCK";
    }
}

TEST_F(ifd_test, a_channel_opens_once_on_a_device_that_answers) {
    std::string missing = "/dev/no-such-reader:9600";
    EXPECT_EQ(IFDHCreateChannelByName(lun, missing.data()), IFD_NO_SUCH_DEVICE);
    std::string slot1 = device + ":9600";
    // The name has no ":sam", so the reader has one slot and slot 1 cannot be opened, whether or
    // not slot 0 is.
    EXPECT_EQ(IFDHCreateChannelByName(lun | 1, slot1.data()), IFD_COMMUNICATION_ERROR) << "only slot 0";
    open(":9600");
    EXPECT_EQ(IFDHCreateChannelByName(lun, slot1.data()), IFD_COMMUNICATION_ERROR) << "the reader is open";
    EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    // The first close ended the channel, so a second one finds no reader. The driver must not take
    // it for a success.
    EXPECT_EQ(IFDHCloseChannel(lun), IFD_COMMUNICATION_ERROR);
    // Without a rate the driver finds it.
    reader.set_rate(38400);
    open("");
}

TEST_F(ifd_test, channel_numbers_are_ports) {
    EXPECT_EQ(IFDHCreateChannel(lun, 0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCreateChannel(lun, 21), IFD_COMMUNICATION_ERROR);
    // Port names count from 0, so index 2 is the third port. The virtual reader is attached under
    // that name as well, because opening by number goes to the port's default name and not to the
    // fixture's device.
    backend->attach(platform::default_port_name(2), &link);
    EXPECT_EQ(IFDHCreateChannel(lun, 0x3E8), IFD_SUCCESS) << "0x3E8 is the third port";
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_NOT_PRESENT);
}

// No channel is opened here, so every call must stop at the lookup of the reader, with valid
// arguments, and return the same error without touching a buffer's contents for a result.
TEST_F(ifd_test, entries_refuse_an_unknown_reader) {
    UCHAR buffer[300];
    DWORD n = sizeof buffer;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
    UCHAR apdu[] = {0x00, 0xA4, 0x00, 0x00};
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, buffer, &n), IFD_COMMUNICATION_ERROR);
    // n is both input and output, so it is set again before each call that reads it; a value left
    // by the previous entry could make the next one fail for lack of room instead.
    n = sizeof buffer;
    EXPECT_EQ(IFDHTransmitToICC(lun, pci, apdu, 4, buffer, &n, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, nullptr, 0, buffer, sizeof buffer, &n), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_COMMUNICATION_ERROR);
    n = sizeof buffer;
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_ATR, &n, buffer), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_COMMUNICATION_ERROR);
}

TEST_F(ifd_test, capabilities_fit_the_callers_buffer) {
    open(":9600:cpu");
    UCHAR v[64];
    DWORD n = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SLOTS_NUMBER, &n, v), IFD_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(v[0], 1);
    n = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(lun, TAG_IFD_THREAD_SAFE, &n, v), IFD_SUCCESS);
    EXPECT_EQ(v[0], 1);
    // With a null value pointer the length decides: length 0 is reported as too little room, while
    // length 4 claims a buffer that is not there and is an argument error. A null length pointer
    // is an argument error too.
    n = 0;
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SIMULTANEOUS_ACCESS, &n, nullptr), IFD_ERROR_INSUFFICIENT_BUFFER);
    n = 4;
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SLOTS_NUMBER, &n, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SLOTS_NUMBER, nullptr, v), IFD_COMMUNICATION_ERROR);
    n = sizeof v;
    // A tag the driver does not answer gives IFD_ERROR_TAG, both for one that pcscd defines and
    // for a made-up number.
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &n, v), IFD_ERROR_TAG);
    EXPECT_EQ(IFDHGetCapabilities(lun, 0xDEAD, &n, v), IFD_ERROR_TAG);
    // The longest answer: 256 data bytes and SW1 SW2.
    n = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(lun, SCARD_ATTR_MAXINPUT, &n, v), IFD_SUCCESS);
    ASSERT_EQ(n, 4u);
    uint32_t most = 0;
    // The value is a 32-bit number in the machine's byte order. It is copied out because a byte
    // array need not be aligned for a uint32_t.
    std::memcpy(&most, v, 4);
    EXPECT_EQ(most, 258u);

    reader.insert(sim::make_card("cpu"));
    const bytes atr = power_up();
    EXPECT_EQ(atr, sim::cpu_card::default_atr());
    // Both an empty buffer and one a single byte short are refused. The block is as small as the
    // room stated, so copying before checking would write outside it.
    for (DWORD room : {DWORD(0), DWORD(atr.size() - 1)}) {
        std::unique_ptr<UCHAR[]> exact(new UCHAR[room ? room : 1]);
        n = room;
        EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_ATR, &n, exact.get()), IFD_ERROR_INSUFFICIENT_BUFFER);
    }
    std::unique_ptr<UCHAR[]> exact(new UCHAR[atr.size()]);
    n = DWORD(atr.size());
    // The attribute tag and TAG_IFD_ATR answer with the same bytes, and a buffer of exactly the
    // ATR's length is enough.
    ASSERT_EQ(IFDHGetCapabilities(lun, SCARD_ATTR_ATR_STRING, &n, exact.get()), IFD_SUCCESS);
    EXPECT_EQ(bytes(exact.get(), exact.get() + n), atr);
    EXPECT_EQ(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    // The virtual microprocessor card is used with T=1 only. Asking for T=0 must fail here,
    // whereas the memory cards in the storage tests accept it.
    EXPECT_EQ(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
}

TEST_F(ifd_test, power_up_needs_room_for_the_answer_to_reset_and_a_card) {
    open(":9600:cpu");
    power_up(IFD_ERROR_POWER_ACTION);  // no card
    reader.insert(sim::make_card("cpu"));
    UCHAR atr[4];
    // Four bytes cannot hold this card's answer to reset. The power-up must fail and set n to 0,
    // rather than hand over a shortened ATR.
    DWORD n = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &n), IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, nullptr), IFD_COMMUNICATION_ERROR);
    // n is given room again because the failed call set it to 0. With 40 bytes claimed, it is the
    // null buffer that makes the next call fail.
    n = 40;
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, nullptr, &n), IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(IFDHPowerICC(lun, 12345, atr, &n), IFD_NOT_SUPPORTED);
    // Not powered: nothing to send to.
    transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, 300, IFD_ICC_NOT_PRESENT);
    // The earlier failures leave nothing behind that stops a later power-up: with a large enough
    // buffer the same card answers in full.
    EXPECT_EQ(power_up(), sim::cpu_card::default_atr());
    n = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_DOWN, atr, &n), IFD_SUCCESS);
    // Checked at the virtual reader, since the entry's success alone would not show that the card
    // really lost power.
    EXPECT_FALSE(reader.powered());
}

TEST_F(ifd_test, a_command_apdu_gets_the_cards_response_within_the_buffer_given) {
    open(":9600");
    reader.insert(sim::make_card("cpu"));
    power_up();
    EXPECT_EQ(transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), sw(0x9000));
    bytes expected;
    // The virtual card's file holds its own offsets as data, so the 64 bytes read from offset 0
    // are 00 to 3F. With SW1 SW2 the response is 66 bytes, which is why 66 is enough room below
    // and 65 is not.
    for (int i = 0; i < 64; ++i) expected.push_back(uint8_t(i));
    expected.push_back(0x90);
    expected.push_back(0x00);
    const bytes read = {0x00, 0xB0, 0x00, 0x00, 0x40};
    EXPECT_EQ(transmit(read), expected) << "GET RESPONSE fetches the rest";
    EXPECT_EQ(transmit(read, 66), expected) << "a buffer of exactly the response";
    transmit(read, 65, IFD_ERROR_INSUFFICIENT_BUFFER);
    transmit(read, 0, IFD_ERROR_INSUFFICIENT_BUFFER);
    // Le 00: all 256 bytes and SW1 SW2, in a buffer of exactly that.
    bytes all;
    // An Le of 00 asks for 256 bytes, so the response is 256 + 2 = 258 bytes long. That is the
    // same number the driver reports for SCARD_ATTR_MAXINPUT.
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    all.push_back(0x90);
    all.push_back(0x00);
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 258), all);
    transmit({0x00, 0xB0, 0x00, 0x00, 0x00}, 257, IFD_ERROR_INSUFFICIENT_BUFFER);
    // Commands the card exchange cannot carry.
    transmit({}, 300, IFD_COMMUNICATION_ERROR);
    // One byte more than the longest command the card exchange takes. Like the empty command, it
    // is refused with an error of the entry, not with a status word.
    transmit(bytes(cpu::max_apdu + 1, 0), 300, IFD_COMMUNICATION_ERROR);
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
    UCHAR rx[300];
    DWORD n = sizeof rx;
    // A null command with a length, and below it a null response length, are argument errors. A
    // null response buffer is reported as too little room instead, and the length comes back as 0.
    EXPECT_EQ(IFDHTransmitToICC(lun, pci, nullptr, 5, rx, &n, nullptr), IFD_COMMUNICATION_ERROR);
    UCHAR apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    EXPECT_EQ(IFDHTransmitToICC(lun, pci, apdu, 5, rx, nullptr, nullptr), IFD_COMMUNICATION_ERROR);
    n = sizeof rx;
    EXPECT_EQ(IFDHTransmitToICC(lun, pci, apdu, 5, nullptr, &n, nullptr), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 0u);
}

TEST_F(ifd_test, presence_follows_the_slot_and_a_pulled_card_is_forgotten) {
    open(":9600");
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_NOT_PRESENT);
    reader.insert(sim::make_card("cpu"));
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_PRESENT);
    power_up();
    // The count is taken after the power-up, so the comparison below would show a presence query
    // that resets the card and so ends the session the application is using.
    const size_t resets = frames_with(0x20);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_PRESENT);
    EXPECT_EQ(frames_with(0x20), resets) << "a presence query leaves the card alone";
    reader.remove();
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_NOT_PRESENT);
    // The query that saw the empty slot also dropped the powered state, so the command is refused
    // as having no card instead of being sent.
    transmit({0x00, 0xB0, 0x00, 0x00, 0x10}, 300, IFD_ICC_NOT_PRESENT);
}

TEST_F(ifd_test, a_reader_that_stops_answering_is_an_error) {
    open(":9600");
    reader.insert(sim::make_card("cpu"));
    power_up();
    fault("silent*always");
    transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, 300, IFD_COMMUNICATION_ERROR);
    // A reader that does not answer must not be reported as an empty slot: pcscd would take that
    // for a card removal.
    EXPECT_EQ(IFDHICCPresence(lun), IFD_COMMUNICATION_ERROR);
    UCHAR rx[32];
    DWORD n = 0;
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, nullptr, 0, rx, sizeof rx, &n), IFD_COMMUNICATION_ERROR);
}

TEST_F(ifd_test, a_silent_reader_logs_that_none_answered) {
    // The fault is armed before the channel is opened, so the port itself opens but nothing
    // answers on it. That is why the result is IFD_COMMUNICATION_ERROR and not IFD_NO_SUCH_DEVICE.
    fault("silent*always");
    take_log();
    std::string name = device + ":9600";
    EXPECT_EQ(IFDHCreateChannelByName(lun, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_NE(joined(take_log()).find(": opening the reader at 9600 bit/s: no reader answered at 9600 bit/s"),
              std::string::npos);
}

TEST_F(ifd_test, power_up_failures_log_why) {
    open(":9600:cpu");
    take_log();
    power_up(IFD_ERROR_POWER_ACTION);
    EXPECT_NE(joined(take_log()).find(device + ":9600:cpu: powering up the card: no card in the slot"),
              std::string::npos);
    // The device name fixes the kind as cpu, so the driver tries only a reset. The memory card in
    // the slot has no answer to it, and the log says which kind was tried.
    reader.insert(sim::make_card("sle4442"));
    power_up(IFD_ERROR_POWER_ACTION);
    EXPECT_NE(joined(take_log()).find("powering up the card as a microprocessor card: no answer to reset"),
              std::string::npos);
    UCHAR atr[4];
    DWORD n = sizeof atr;
    // An open reader refuses a second open, so the channel is closed before the same device is
    // opened with another chip.
    IFDHCloseChannel(lun);
    open(":9600:sle4442");
    // A memory card's ATR is made by the driver and is 20 bytes long, so it cannot fit in 4. The
    // same limit holds as for an ATR read from a card.
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_UP, atr, &n), IFD_ERROR_POWER_ACTION);
    EXPECT_NE(joined(take_log()).find("does not fit pcscd's buffer (4 bytes)"), std::string::npos);
    EXPECT_EQ(IFDHPowerICC(lun, 99, atr, &n), IFD_NOT_SUPPORTED);
    EXPECT_NE(joined(take_log()).find("power action 99: not one of"), std::string::npos);
}

// The device goes away and comes back (a new reader on the same name): the
// driver reopens it, at most once a second, and says so in the log.
TEST_F(ifd_test, a_reader_whose_device_came_back_is_reopened) {
    open(":9600");
    reader.insert(sim::make_card("cpu"));
    power_up();
    take_log();
    // Nothing tells the driver that the device is gone. The next presence query finds the line
    // dead and tries to reopen at once, which fails as nothing is attached; both steps must be in
    // the log.
    backend->detach(device);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_COMMUNICATION_ERROR);
    const std::string log = joined(take_log());
    EXPECT_NE(log.find("the line is dead"), std::string::npos) << log;
    EXPECT_NE(log.find("reopening the device at 9600 bit/s:"), std::string::npos) << log;
    // A second virtual reader, so that the frames it receives can be told from those of the first.
    // It is declared before its link, which refers to it.
    sim::reader back;
    back.insert(sim::make_card("cpu"));
    sim::virtual_link back_link{back};
    backend->attach(device, &back_link);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_COMMUNICATION_ERROR) << "a second reopen within a second";
    EXPECT_TRUE(back.frames.empty()) << "nothing is sent to the device before the second is up";
    // This is a real wait, not one on the virtual clock, since the driver's limit of one reopen a
    // second is measured in real time. 1100 ms leaves some margin over the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The first query after the reopen reports an empty slot even though a card is in it, so that
    // pcscd sees a removal and ends the old session. The next query reports the card, which has to
    // be powered up again.
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_NOT_PRESENT) << "the card's session ended with the line";
    EXPECT_NE(joined(take_log()).find("the reader answers again at 9600 bit/s"), std::string::npos);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_PRESENT);
    EXPECT_FALSE(power_up().empty());
    EXPECT_EQ(transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}), sw(0x9000));
    // back and back_link are locals and end before the fixture's destructor runs. The driver must
    // therefore let go of them here: detach, close, then attach the fixture's own link again.
    backend->detach(device);
    IFDHCloseChannel(lun);
    backend->attach(device, &link);
}

TEST_F(ifd_test, control_codes_for_version_and_beep) {
    open(":9600");
    UCHAR rx[32];
    // n starts at a value that no correct answer gives, so an entry that forgets to set it is
    // noticed.
    DWORD n = 99;
    ASSERT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, nullptr, 0, rx, sizeof rx, &n), IFD_SUCCESS);
    // The answer is the first 18 bytes of the reader's version text, without a terminator, so the
    // string is built from n. A buffer of 17 is one byte short.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx), n), reader.version.substr(0, 18));
    n = 99;
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, nullptr, 0, rx, 17, &n), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, nullptr, 0, nullptr, 32, &n), IFD_ERROR_INSUFFICIENT_BUFFER);
    // The version command takes no input, and input given to it is an error, not something to
    // ignore.
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_VERSION, rx, 1, rx, sizeof rx, &n), IFD_COMMUNICATION_ERROR);
    // The beep takes at most one byte, its length in units. The call with one byte passes on 25,
    // the call with none uses the driver's default of 10, and two bytes are refused.
    UCHAR units[2] = {25, 1};
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_BEEP, units, 1, nullptr, 0, &n), IFD_SUCCESS);
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_BEEP, nullptr, 0, nullptr, 0, &n), IFD_SUCCESS);
    EXPECT_EQ(reader.beeps, (bytes{25, 10}));
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_BEEP, units, 2, nullptr, 0, &n), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_BEEP, nullptr, 1, nullptr, 0, &n), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHControl(lun, CARDRW_IOCTL_BEEP, nullptr, 0, nullptr, 0, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHControl(lun, 0x42000000 + 3999, nullptr, 0, rx, sizeof rx, &n), IFD_ERROR_NOT_SUPPORTED);
    // The refused calls must not have sounded anything: the reader still holds just the two beeps
    // from before.
    EXPECT_EQ(reader.beeps.size(), 2u);
}

TEST_F(ifd_test, storage_commands_check_their_shape_and_range) {
    open(":9600:sle4442");
    reader.insert(sim::make_card("sle4442"));
    const bytes atr = power_up();
    EXPECT_EQ(atr, ifd::memory_atr(*ifd::find_chip("sle4442")));
    // A memory card has no transmission protocol of its own, as the driver carries out the
    // commands itself. T=0 is therefore accepted here, though the microprocessor card refuses it.
    EXPECT_EQ(IFDHSetProtocolParameters(lun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    struct row {
        bytes apdu;
        uint16_t status;
    };
    // The card holds 256 bytes, so addresses run from 0000 to 00FF. A start outside gives 6B00; a
    // start inside with too long a range gives 6A82, as with 2 bytes from 00FF. A length that does
    // not fit the command gives 6700, a wrong class 6E00 and an unknown instruction 6D00. The
    // write that is well formed stops at 6982, because no code has been verified yet.
    const row rows[] = {
        {{0xFF, 0xB0, 0x00, 0x00}, 0x6700},
        {{0xFF, 0xB0, 0x00, 0x00, 0x01, 0x00}, 0x6700},
        {{0xFF, 0xB0, 0x01, 0x00, 0x01}, 0x6B00},
        {{0xFF, 0xB0, 0xFF, 0xFF, 0x01}, 0x6B00},
        {{0xFF, 0xB0, 0x00, 0xFF, 0x02}, 0x6A82},
        {{0xFF, 0xB0, 0x00, 0x01, 0x00}, 0x6A82},  // Le 0: 256 bytes
        {{0xFF, 0xD6, 0x00, 0x40, 0x02, 0x11}, 0x6700},
        {{0xFF, 0xD6, 0x00, 0x40, 0x00}, 0x6700},
        {{0xFF, 0xD6, 0x00, 0xFF, 0x02, 0x11, 0x22}, 0x6A82},
        {{0xFF, 0xD6, 0x00, 0x40, 0x01, 0x11}, 0x6982},  // before the code
        {{0xFF, 0x20, 0x00, 0x00, 0x02, 0xFF, 0xFF}, 0x6700},
        {{0xFF, 0x20, 0x00, 0x01, 0x03, 0xFF, 0xFF, 0xFF}, 0x6B00},
        {{0xFF, 0xCA, 0x00, 0x00}, 0x6700},
        {{0xFF, 0x99, 0x00, 0x00, 0x00}, 0x6D00},
        {{0x00, 0xB0, 0x00, 0x00, 0x01}, 0x6E00},
        {{0xFF}, 0x6700},
    };
    for (const row& r : rows) EXPECT_EQ(transmit(r.apdu), sw(r.status)) << ::testing::PrintToString(r.apdu);
    // Le 0 at address 0 reads the whole card.
    const bytes all = transmit({0xFF, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(all.size(), 258u);
    // The first bytes of the virtual card; its identification command returns the first two of
    // them.
    EXPECT_EQ(bytes(all.begin(), all.begin() + 4), (bytes{0xA2, 0x13, 0x10, 0x91}));
    // Room is judged by the whole response, status included: 256 bytes need 258, and a single byte
    // needs 3. The entry fails then and gives no partial data.
    transmit({0xFF, 0xB0, 0x00, 0x00, 0x00}, 257, IFD_ERROR_INSUFFICIENT_BUFFER);
    transmit({0xFF, 0xB0, 0x00, 0x00, 0x01}, 1, IFD_ERROR_INSUFFICIENT_BUFFER);
    // 261 bytes are too many for the driver, which fails the entry itself instead of answering
    // with a status word.
    transmit(bytes(5 + 256, 0xFF), 300, IFD_COMMUNICATION_ERROR);
}

TEST_F(ifd_test, a_code_is_presented_once_and_counted_down) {
    open(":9600:sle4442");
    reader.insert(sim::make_card("sle4442"));
    power_up();
    const bytes wrong = {0xFF, 0x20, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
    const size_t before = frames_with(0x64);
    // The card allows three attempts and the low digit of 63Cx is what remains: one wrong code
    // leaves 2. Exactly one more 0x64 frame shows that the driver presented it once.
    EXPECT_EQ(transmit(wrong), sw(0x63C2));
    EXPECT_EQ(frames_with(0x64), before + 1);
    // A presentation the reader does not answer is reported, not repeated.
    fault("silent@cmd=64");
    // 6F00 tells the caller that the outcome is unknown. Sending the code again could use up
    // another attempt if the lost one had been counted, so the frame count may rise by one only.
    EXPECT_EQ(transmit({0xFF, 0x20, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF}), sw(0x6F00));
    EXPECT_EQ(frames_with(0x64), before + 2);
    // The card took the unanswered right code: three attempts again.
    EXPECT_EQ(transmit(wrong), sw(0x63C2));
    EXPECT_EQ(transmit(wrong), sw(0x63C1));
    // The third failure in a row gives 6983 and not 63C0. From then on even the right code is
    // refused with the same status.
    EXPECT_EQ(transmit(wrong), sw(0x6983));
    EXPECT_EQ(transmit({0xFF, 0x20, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF}), sw(0x6983)) << "the card is locked";
}

TEST_F(ifd_test, a_verified_code_allows_writes_until_power_down) {
    open(":9600:sle4442");
    reader.insert(sim::make_card("sle4442"));
    power_up();
    EXPECT_EQ(transmit({0xFF, 0x20, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF}), sw(0x9000));
    EXPECT_EQ(transmit({0xFF, 0xD6, 0x00, 0x80, 0x03, 1, 2, 3}), sw(0x9000));
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x00, 0x80, 0x03}), (bytes{1, 2, 3, 0x90, 0x00}));
    fault("silent@cmd=60");
    // The verified state lets the write through to the reader, but the answer is lost, so the
    // driver reports 6F00 and not a success.
    EXPECT_EQ(transmit({0xFF, 0xD6, 0x00, 0x80, 0x01, 9}), sw(0x6F00));
    UCHAR atr[MAX_ATR_SIZE];
    DWORD n = sizeof atr;
    // Taking the power away makes the card forget the verified code. After the new power-up the
    // same write must stop at 6982, and not go through on a state the driver remembered.
    EXPECT_EQ(IFDHPowerICC(lun, IFD_POWER_DOWN, atr, &n), IFD_SUCCESS);
    power_up();
    EXPECT_EQ(transmit({0xFF, 0xD6, 0x00, 0x80, 0x01, 9}), sw(0x6982));
}

TEST_F(ifd_test, without_a_named_chip_power_up_finds_the_card) {
    open(":9600");
    reader.insert(sim::make_card("sle4442"));
    EXPECT_EQ(power_up(), ifd::memory_atr(*ifd::find_chip("sle4442")));
    // The identification is read from the card that was found, so the storage commands work just
    // as they do with a chip named.
    EXPECT_EQ(transmit({0xFF, 0xCA, 0x00, 0x00, 0x02}), (bytes{0xA2, 0x13, 0x90, 0x00}));
}

TEST_F(ifd_test, without_a_named_chip_an_eeprom_card_is_found_and_kept_intact) {
    open(":9600");
    auto card = sim::make_card("24c64");
    ASSERT_TRUE(card);
    reader.insert(std::move(card));
    EXPECT_EQ(power_up(), ifd::memory_atr(*ifd::find_chip("24c64")));
    // Detection writes test bytes near the top and puts them back: the last
    // 256 bytes still read erased, the last one within reach.
    bytes erased(256, 0xFF);
    erased.push_back(0x90);
    erased.push_back(0x00);
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x1F, 0x00, 0x00}), erased);
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x20, 0x00, 0x01}), sw(0x6B00));
}

TEST_F(ifd_test, without_a_named_chip_a_card_without_storage_commands_is_not_powered) {
    open(":9600");
    reader.insert(sim::make_card("1608"));
    // The same card powers up when the device name gives at88sc1608. Without a name the driver
    // must refuse it rather than present it as some other chip.
    power_up(IFD_ERROR_POWER_ACTION);
}

TEST_F(ifd_test, eeprom_cards_have_no_code_and_no_identification) {
    open(":9600:24c64");
    reader.insert(sim::make_card("24c64"));
    power_up();
    // 16 bytes from 1FF0 end exactly on the last byte, 1FFF. Reading 17 from the same address runs
    // one past the end and gives 6A82.
    bytes write = {0xFF, 0xD6, 0x1F, 0xF0, 0x10};
    for (int i = 0; i < 16; ++i) write.push_back(uint8_t(0xA0 + i));
    EXPECT_EQ(transmit(write), sw(0x9000));
    bytes expected(write.begin() + 5, write.end());
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x1F, 0xF0, 0x10}), expected);
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x1F, 0xF0, 0x11}), sw(0x6A82));
    // This chip has neither a code nor an identification, so both commands give 6A81, whatever
    // their length.
    EXPECT_EQ(transmit({0xFF, 0x20, 0x00, 0x00, 0x02, 0, 0}), sw(0x6A81));
    EXPECT_EQ(transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}), sw(0x6A81));
}

// The chips beyond the SLE44x2/4428/4418 and AT24C, each against its virtual
// card: the range ends, a code presented once (wrong, then right) and a
// write read back.
TEST_F(ifd_test, more_memory_chips_take_the_storage_commands) {
    struct row {
        const char* card;  // the virtual card
        const char* chip;  // the device name's chip
        uint32_t capacity;
        bytes code;      // the card's code; empty: none
        uint8_t left;    // attempts left after one wrong code
        uint16_t write;  // where the write goes
        uint8_t length;
        uint16_t kept = 0xFFFF;  // a byte no write reaches (a code's); 0xFFFF: none
    };
    // Many writes end on the chip's last byte, such as 17 bytes from 1990 on a chip of 2007, and
    // others cross a zone or start inside a word, where the driver has to join new and old data.
    // Codes listed are the ones the virtual cards start with.
    const row rows[] = {
        {"sle4404", "sle4404", 52, {0xFF, 0xFF}, 3, 20, 8},
        {"sle4406", "sle4406", 13, {0xFF, 0xFF, 0xFF}, 7, 3, 4},
        {"101", "at88sc101", 172, {0xFF, 0xFF}, 7, 30, 16},
        {"102", "at88sc102", 178, {0xFF, 0xFF}, 3, 84, 16},  // across zones 1 and 2
        {"1604", "at88sc1604", 2007, {0xFF, 0xFF}, 7, 1990, 17, 1222},
        {"1604", "at88sc1604", 2007, {0xFF, 0xFF}, 7, 1488, 8, 21},  // zone 3 from its first byte
        {"1604b", "at88sc1604b", 2042, {0xFF, 0xFF}, 7, 2030, 12, 1057},
        {"1604c", "at88sc1604c", 2011, {0xFF, 0xFF}, 7, 1044, 12, 539},  // to zone 2's last
        {"1608", "at88sc1608", 2176, {}, 0, 2040, 16},                   // across into zone 8
        {"93c46a", "93c46a", 128, {}, 0, 5, 3},                          // inside words at both ends
        {"93c46a", "93c46a", 128, {}, 0, 124, 4},
        {"93c46", "93c46", 128, {}, 0, 120, 8},
        {"93c57", "93c57", 256, {}, 0, 250, 6},
        {"93c66", "93c66", 512, {}, 0, 500, 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        // The fixture's reader serves all rows: each puts in its own card and opens the channel
        // anew, and the close at the end of the loop lets the next row open.
        reader.insert(sim::make_card(r.card));
        open(std::string(":9600:") + r.chip);
        const ifd::memory_chip* chip = ifd::find_chip(r.chip);
        ASSERT_TRUE(chip);
        EXPECT_EQ(power_up(), ifd::memory_atr(*chip));
        // The last byte's address split into P1 and P2. For 2007 bytes it is 2006, or 07D6, so P1
        // is 07 and P2 is D6; the first address outside is 07D7.
        const uint8_t p1 = uint8_t((r.capacity - 1) >> 8), p2 = uint8_t(r.capacity - 1);
        EXPECT_EQ(transmit({0xFF, 0xB0, p1, p2, 0x01}).size(), 3u) << "the last byte";
        EXPECT_EQ(transmit({0xFF, 0xB0, p1, p2, 0x02}), sw(0x6A82));
        EXPECT_EQ(transmit({0xFF, 0xB0, uint8_t(r.capacity >> 8), uint8_t(r.capacity), 0x01}), sw(0x6B00));
        EXPECT_EQ(transmit({0xFF, 0xD6, p1, p2, 0x02, 0, 0}), sw(0x6A82));
        // The byte of a code cannot be changed by the write command, which gives 6986 even before
        // any code is verified. Reading two bytes there still succeeds: two bytes and the status
        // make 4.
        if (r.kept != 0xFFFF) {
            const uint8_t k1 = uint8_t(r.kept >> 8), k2 = uint8_t(r.kept);
            EXPECT_EQ(transmit({0xFF, 0xD6, k1, k2, 0x01, 0x00}), sw(0x6986)) << "a code's byte";
            EXPECT_EQ(transmit({0xFF, 0xB0, k1, k2, 0x02}).size(), 4u) << "a code's bytes read";
        }
        if (!r.code.empty()) {
            EXPECT_EQ(transmit({0xFF, 0xD6, 0x00, uint8_t(r.write), 0x01, 0x00}), sw(0x6982)) << "before the code";
            // Both commands share the header and differ in each code byte: FF in the right one
            // becomes EE in the wrong one. The wrong one goes first, so the attempts left can be
            // checked before the right code allows the write.
            bytes verify = {0xFF, 0x20, 0x00, 0x00, uint8_t(r.code.size())};
            bytes wrong = verify;
            for (uint8_t b : r.code) {
                verify.push_back(b);
                wrong.push_back(uint8_t(b ^ 0x11));
            }
            EXPECT_EQ(transmit(wrong), sw(uint16_t(0x63C0 | r.left)));
            EXPECT_EQ(transmit(verify), sw(0x9000));
        } else {
            // Rows with an empty code are of two sorts. The 1608 does have codes, so two bytes are
            // a wrong length, 6700; a chip without any code gives 6A81.
            EXPECT_EQ(transmit({0xFF, 0x20, 0x00, 0x00, 0x02, 0, 0}), sw(chip->code_length ? 0x6700 : 0x6A81));
        }
        // The bytes around the write stay as they were.
        const uint8_t w1 = uint8_t(r.write >> 8), w2 = uint8_t(r.write);
        // The range read starts one byte before the write and ends one after it, unless the write
        // ends the card. 3 bytes at 5 are read as 5 bytes from 4; 17 bytes at 1990 as 18 from
        // 1989. Every row's write must therefore start at 1 or later.
        const uint8_t a1 = uint8_t((r.write - 1) >> 8), a2 = uint8_t(r.write - 1);
        const bool at_end = r.write + r.length == r.capacity;
        const uint8_t around = uint8_t(r.length + (at_end ? 1 : 2));
        bytes before = transmit({0xFF, 0xB0, a1, a2, around});
        ASSERT_EQ(before.size(), size_t(around) + 2);
        bytes write = {0xFF, 0xD6, w1, w2, r.length};
        // Bits 7 and 6 stay set: an AT88SC zone's first byte (its flags) keeps
        // the zone writable and readable.
        for (uint8_t i = 0; i < r.length; ++i) write.push_back(uint8_t(0xD0 + i));
        EXPECT_EQ(transmit(write), sw(0x9000));
        bytes expected = before;
        // The data goes in at index 1, after the neighbouring byte. The other neighbour, if there
        // is one, and the status stay as read before, so the comparison shows a write that spilled
        // over.
        std::copy(write.begin() + 5, write.end(), expected.begin() + 1);
        EXPECT_EQ(transmit({0xFF, 0xB0, a1, a2, around}), expected);
        // On these chips a write can only turn bits from 1 to 0. The first byte now holds D0, so
        // writing FF there would need bits raised, and the driver must report 6581 instead of
        // success.
        if (chip->clears_bits) {
            write[5] = 0xFF;
            EXPECT_EQ(transmit(write), sw(0x6581)) << "a bit that only an erase sets";
        }
        // An Le of 00 returns the whole identification, which must equal the same number of bytes
        // read from address 0.
        if (chip->id_length) {
            const bytes id = transmit({0xFF, 0xCA, 0x00, 0x00, 0x00});
            bytes first = transmit({0xFF, 0xB0, 0x00, 0x00, chip->id_length});
            EXPECT_EQ(id, first);
        }
        EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    }
}

// The odd instructions carry the offset in a data object (54), so that they
// reach every byte of the flash cards, beyond what P1 P2 address.
TEST_F(ifd_test, odd_instructions_reach_every_byte_of_the_largest_cards) {
    struct row {
        const char* chip;
        uint32_t capacity;
        uint32_t page;  // a page end to write across
    };
    // P1 P2 reach 65536 bytes. The first card holds 2048 * 264 = 540672 and the second 524288, so
    // their ends need a three-byte offset; the small 24c64 takes the same commands. Each capacity
    // is a whole number of pages, which the choice of the write address below depends on.
    const row rows[] = {{"45d041", 2048 * 264, 264}, {"ssf1101", 512 * 1024, 1024}, {"24c64", 8192, 64}};
    // Builds the offset's data object: tag 54, length 3, then the offset high byte first. Offset
    // 540671 becomes 54 03 08 3F FF. It is 5 bytes long, which both lambdas below count on.
    auto offset = [](uint32_t o) { return bytes{0x54, 0x03, uint8_t(o >> 16), uint8_t(o >> 8), uint8_t(o)}; };
    auto read = [&](uint32_t o, uint8_t le) {
        bytes apdu = {0xFF, 0xB1, 0x00, 0x00, 0x05};
        const bytes off = offset(o);
        apdu.insert(apdu.end(), off.begin(), off.end());
        apdu.push_back(le);
        return transmit(apdu);
    };
    // The data field holds the 5 bytes of the offset object, 3 of tag 53 and its length, and the
    // data: 200 bytes make Lc 208. The sum must fit in one byte, so data may have at most 247
    // bytes.
    auto write = [&](uint32_t o, const bytes& data) {
        bytes apdu = {0xFF, 0xD7, 0x00, 0x00, uint8_t(5 + 3 + data.size())};
        const bytes off = offset(o);
        apdu.insert(apdu.end(), off.begin(), off.end());
        apdu.insert(apdu.end(), {0x53, 0x81, uint8_t(data.size())});
        apdu.insert(apdu.end(), data.begin(), data.end());
        return transmit(apdu);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        reader.insert(sim::make_card(r.chip));
        open(std::string(":9600:") + r.chip);
        power_up();
        // Near the end of the card, across a page end.
        const uint32_t at = r.capacity - 3 * r.page - 100;
        bytes data;
        for (int i = 0; i < 200; ++i) data.push_back(uint8_t(i * 3));
        EXPECT_EQ(write(at, data), sw(0x9000));
        // A length of 128 or more needs the 81 prefix, so 200 bytes are announced as 53 81 C8.
        bytes expected = {0x53, 0x81, 200};
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(read(at, 200), expected);
        const bytes tail = read(r.capacity - 256, 0);
        ASSERT_EQ(tail.size(), 4u + 256 + 2) << "Le 0: 256 bytes in 53 82 01 00";
        EXPECT_EQ(bytes(tail.begin(), tail.begin() + 4), (bytes{0x53, 0x82, 0x01, 0x00}));
        // One byte comes back as 53 01, the byte and the status, 5 in all. The short length form
        // is used here, since 1 is below 128.
        EXPECT_EQ(read(r.capacity - 1, 1).size(), 5u);
        EXPECT_EQ(read(r.capacity - 1, 2), sw(0x6A82));
        EXPECT_EQ(read(r.capacity, 1), sw(0x6B00));
        EXPECT_EQ(write(r.capacity - 1, {1, 2}), sw(0x6A82));
        // The largest offset three bytes can hold, far past each of these cards: it must be
        // refused as outside, not wrapped round to some address on the card.
        EXPECT_EQ(write(0xFFFFFF, {1}), sw(0x6B00));
        EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    }
    // Their shape: data objects that fill the data field exactly.
    reader.insert(sim::make_card("24c64"));
    open(":9600:24c64");
    power_up();
    struct shape {
        bytes apdu;
        uint16_t status;
    };
    // A command whose length disagrees with Lc, or that lacks Le, gives 6700. A well-formed
    // command with bad data objects gives 6A80: a wrong tag, an empty or four-byte offset, empty
    // data, leftover bytes, or a length past the field. In the row with 54 82 01 10, the length
    // reads as 0110, or 272 bytes. The form 54 81 01 is accepted for a length of 1.
    const shape shapes[] = {
        {{0xFF, 0xB1, 0x00, 0x00, 0x03, 0x54, 0x01, 0x10, 0x02}, 0x9000},
        {{0xFF, 0xB1, 0x00, 0x00, 0x03, 0x54, 0x01, 0x10}, 0x6700},  // no Le
        {{0xFF, 0xB1, 0x00, 0x01, 0x03, 0x54, 0x01, 0x10, 0x02}, 0x6B00},
        {{0xFF, 0xB1, 0x00, 0x00, 0x03, 0x53, 0x01, 0x10, 0x02}, 0x6A80},
        {{0xFF, 0xB1, 0x00, 0x00, 0x02, 0x54, 0x00, 0x02}, 0x6A80},
        {{0xFF, 0xB1, 0x00, 0x00, 0x06, 0x54, 0x04, 0, 0, 0, 0, 0x02}, 0x6A80},
        {{0xFF, 0xB1, 0x00, 0x00, 0x04, 0x54, 0x01, 0x10, 0x00, 0x02}, 0x6A80},  // more after it
        {{0xFF, 0xB1, 0x00, 0x00, 0x03, 0x54, 0x02, 0x10, 0x02}, 0x6A80},        // runs past the field
        {{0xFF, 0xB1, 0x00, 0x00, 0x04, 0x54, 0x81, 0x01, 0x10, 0x02}, 0x9000},
        {{0xFF, 0xB1, 0x00, 0x00, 0x04, 0x54, 0x82, 0x01, 0x10, 0x02}, 0x6A80},
        {{0xFF, 0xD7, 0x00, 0x00, 0x06, 0x54, 0x01, 0x10, 0x53, 0x01, 0xAA}, 0x9000},
        {{0xFF, 0xD7, 0x00, 0x00, 0x05, 0x54, 0x01, 0x10, 0x53, 0x00}, 0x6A80},
        {{0xFF, 0xD7, 0x00, 0x00, 0x06, 0x54, 0x01, 0x10, 0x53, 0x02, 0xAA}, 0x6A80},
        {{0xFF, 0xD7, 0x00, 0x00, 0x03, 0x54, 0x01, 0x10}, 0x6A80},
        {{0xFF, 0xD7, 0x00, 0x00, 0x07, 0x54, 0x01, 0x10, 0x53, 0x01, 0xAA, 0xBB}, 0x6A80},
        {{0xFF, 0xD7, 0x00, 0x00, 0x07, 0x54, 0x01, 0x10, 0x53, 0x01, 0xAA}, 0x6700},
    };
    for (const shape& x : shapes) {
        const bytes got = transmit(x.apdu);
        ASSERT_GE(got.size(), 2u);
        // Only the last two bytes are compared, because the accepted reads return data before the
        // status.
        EXPECT_EQ(bytes(got.end() - 2, got.end()), sw(x.status)) << ::testing::PrintToString(x.apdu);
    }
    // The one accepted write above put AA at offset 10 hex. Reading it back through the even
    // instruction shows that both forms address the same bytes.
    EXPECT_EQ(transmit({0xFF, 0xB0, 0x00, 0x10, 0x01}), (bytes{0xAA, 0x90, 0x00}));
}

// With ":sam" the reader has four slots: pcscd opens each one after slot 0,
// and closes each; the reader closes with the last.
TEST_F(ifd_test, the_sam_slots_open_and_close_as_slots_of_the_reader) {
    std::string plain = device + ":9600";
    ASSERT_EQ(IFDHCreateChannelByName(lun, plain.data()), IFD_SUCCESS);
    UCHAR v[4];
    DWORD n = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SLOTS_NUMBER, &n, v), IFD_SUCCESS);
    EXPECT_EQ(v[0], 1);
    // The plain name gives the reader one slot, so slot 1 is refused although slot 0 is open, and
    // the other entries do not know it either.
    EXPECT_EQ(IFDHCreateChannelByName(lun | 1, plain.data()), IFD_COMMUNICATION_ERROR) << "one slot only";
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_COMMUNICATION_ERROR);
    ASSERT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);

    std::string name = device + ":9600:cpu:sam";
    EXPECT_EQ(IFDHCreateChannelByName(lun | 1, name.data()), IFD_COMMUNICATION_ERROR) << "slot 0 first";
    ASSERT_EQ(IFDHCreateChannelByName(lun, name.data()), IFD_SUCCESS);
    n = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(lun, TAG_IFD_SLOTS_NUMBER, &n, v), IFD_SUCCESS);
    EXPECT_EQ(v[0], 4);
    // A further slot must be opened with the name that slot 0 was opened with; this one lacks
    // ":cpu:sam" and is refused.
    EXPECT_EQ(IFDHCreateChannelByName(lun | 1, plain.data()), IFD_COMMUNICATION_ERROR) << "another device";
    for (DWORD slot : {1, 2, 3}) EXPECT_EQ(IFDHCreateChannelByName(lun | slot, name.data()), IFD_SUCCESS) << slot;
    EXPECT_EQ(IFDHCreateChannelByName(lun | 2, name.data()), IFD_COMMUNICATION_ERROR) << "open already";
    EXPECT_EQ(IFDHCreateChannelByName(lun | 4, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHICCPresence(lun | 4), IFD_COMMUNICATION_ERROR);
    UCHAR slot_number = 3;
    // The slots run from 0 to 3, so choosing 3 is accepted and choosing 4 is not.
    EXPECT_EQ(IFDHSetCapabilities(lun | 3, TAG_IFD_SLOTNUM, 1, &slot_number), IFD_SUCCESS);
    slot_number = 4;
    EXPECT_EQ(IFDHSetCapabilities(lun, TAG_IFD_SLOTNUM, 1, &slot_number), IFD_ERROR_TAG);
    // Slot 0 closes first; the reader stays open for the others.
    EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    EXPECT_EQ(IFDHCloseChannel(lun), IFD_COMMUNICATION_ERROR);
    // Slot 1 still gets a real answer from the reader, which shows that closing slot 0 left the
    // line open.
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_ICC_NOT_PRESENT);
    for (DWORD slot : {3, 1, 2}) EXPECT_EQ(IFDHCloseChannel(lun | slot), IFD_SUCCESS) << slot;
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_COMMUNICATION_ERROR) << "closed with the last slot";
    // Opening again proves that the last close released the device. Only slot 0 is open now, which
    // is the one that the fixture's destructor closes.
    open(":9600:cpu:sam");
}

// A SAM is one that answers a reset. Presence queries leave a SAM in use
// alone, and look for an absent one again only now and then.
TEST_F(ifd_test, a_sam_slot_holds_a_sam_that_answers_a_reset) {
    reader.insert(sim::make_card("cpu"));
    reader.insert_sam(1, std::make_unique<sim::cpu_card>(sim::cpu_card::default_sam_atr(1)));
    open(":9600:cpu:sam");
    // open() covers slot 0 only, and the SAM slots can be opened only after it.
    for (DWORD slot : {1, 2, 3}) {
        std::string name = device + ":9600:cpu:sam";
        ASSERT_EQ(IFDHCreateChannelByName(lun | slot, name.data()), IFD_SUCCESS);
    }
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(lun | 2), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IFDHICCPresence(lun), IFD_ICC_PRESENT);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD n = sizeof atr;
    ASSERT_EQ(IFDHPowerICC(lun | 1, IFD_POWER_UP, atr, &n), IFD_SUCCESS);
    EXPECT_EQ(bytes(atr, atr + n), sim::cpu_card::default_sam_atr(1));
    n = sizeof atr;
    EXPECT_EQ(IFDHGetCapabilities(lun | 1, TAG_IFD_ATR, &n, atr), IFD_SUCCESS);
    EXPECT_EQ(bytes(atr, atr + n), sim::cpu_card::default_sam_atr(1));
    n = sizeof atr;
    // The answer is a success with length 0, not an error and not the SAM's ATR: each slot keeps
    // its own.
    EXPECT_EQ(IFDHGetCapabilities(lun, TAG_IFD_ATR, &n, atr), IFD_SUCCESS);
    EXPECT_EQ(n, 0u) << "the card slot is not powered";
    EXPECT_EQ(IFDHSetProtocolParameters(lun | 1, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(lun | 1, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);

    // The APDU goes to the SAM: only frames to its target.
    const size_t card_frames = frames_to(0x20), sam_frames = frames_to(0x21);
    // The entry is called directly here because the fixture's transmit() always talks to slot 0.
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_HEADER)};
    UCHAR apdu[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    UCHAR rx[32];
    DWORD rn = sizeof rx;
    SCARD_IO_HEADER recv{};
    ASSERT_EQ(IFDHTransmitToICC(lun | 1, pci, apdu, sizeof apdu, rx, &rn, &recv), IFD_SUCCESS);
    EXPECT_EQ(bytes(rx, rx + rn), sw(0x9000));
    EXPECT_EQ(recv.Protocol, 1u);
    EXPECT_EQ(frames_to(0x20), card_frames);
    EXPECT_GT(frames_to(0x21), sam_frames);
    rn = sizeof rx;
    EXPECT_EQ(IFDHTransmitToICC(lun | 3, pci, apdu, sizeof apdu, rx, &rn, nullptr), IFD_ICC_NOT_PRESENT);

    // Presence leaves the powered SAM alone; the absent slot 2 is probed
    // again at every 16th query.
    const size_t sam1 = frames_to(0x21), sam2 = frames_to(0x22);
    // The counts were taken after slot 2 had been probed and found empty. These 15 queries must
    // answer from what is known and send nothing to either SAM; the next one is the 16th.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_ICC_PRESENT);
        EXPECT_EQ(IFDHICCPresence(lun | 2), IFD_ICC_NOT_PRESENT);
    }
    EXPECT_EQ(frames_to(0x21), sam1);
    EXPECT_EQ(frames_to(0x22), sam2);
    reader.insert_sam(2, std::make_unique<sim::cpu_card>(sim::cpu_card::default_sam_atr(2)));
    EXPECT_EQ(IFDHICCPresence(lun | 2), IFD_ICC_PRESENT) << "the 16th query looks again";
    EXPECT_GT(frames_to(0x22), sam2);

    // A SAM that no longer answers: the power-up fails and the slot is
    // looked at afresh.
    n = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun | 1, IFD_POWER_DOWN, atr, &n), IFD_SUCCESS);
    reader.insert_sam(1, nullptr);
    // Presence does not probe a slot whose SAM is known, so the removal goes unnoticed until
    // something needs the SAM. The failed power-up below is what clears that knowledge.
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_ICC_PRESENT) << "not probed while known";
    n = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(lun | 1, IFD_POWER_UP, atr, &n), IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(IFDHICCPresence(lun | 1), IFD_ICC_NOT_PRESENT);
    // Slot 0 stays open here and is closed by the fixture's destructor.
    for (DWORD slot : {1, 2, 3}) EXPECT_EQ(IFDHCloseChannel(lun | slot), IFD_SUCCESS);
}

// The AT88SC1608's VERIFY names a code set in P2 (bit 7: the set's read
// code), and counts each code on its own.
TEST_F(ifd_test, the_1608_verifies_the_code_set_named) {
    reader.insert(sim::make_card("1608"));
    open(":9600:at88sc1608");
    power_up();
    const bytes wrong = {0x01, 0x02, 0x03};
    // Presents a three-byte code with the reference in P2: 81 hex is set 1's read code and 01 is
    // its write code.
    auto verify = [&](uint8_t reference, const bytes& code) {
        bytes apdu = {0xFF, 0x20, 0x00, reference, 0x03};
        apdu.insert(apdu.end(), code.begin(), code.end());
        return transmit(apdu);
    };
    // Sets run from 0 to 7, so set 8 is refused for the write code and, with bit 7 set, for the
    // read code. Both calls come before the frame count is taken.
    EXPECT_EQ(verify(0x08, wrong), sw(0x6B00));
    EXPECT_EQ(verify(0x88, wrong), sw(0x6B00));
    const size_t before = frames_with(0x64);
    // Eight attempts are allowed, so the first wrong code leaves 7 and the second 6. The write
    // code of the same set then starts from 7 again.
    EXPECT_EQ(verify(0x81, wrong), sw(0x63C7));
    EXPECT_EQ(verify(0x81, wrong), sw(0x63C6));
    EXPECT_EQ(verify(0x01, wrong), sw(0x63C7)) << "the write code has a counter of its own";
    EXPECT_EQ(frames_with(0x64), before + 3) << "one presentation each";
    EXPECT_EQ(verify(0x07, {0xFF, 0xFF, 0xFF}), sw(0x9000));
}

TEST_F(ifd_test, without_a_named_chip_chk_card_finds_the_new_chips) {
    struct row {
        const char* card;
        const char* chip;  // nullptr: not powered
    };
    // The rows with nullptr are chips that the driver serves when they are named, but that it must
    // not guess at: power-up fails then, instead of giving the ATR of a similar chip.
    const row rows[] = {
        {"sle4404", "sle4404"}, {"sle4406", "sle4406"}, {"93c46a", "93c46a"}, {"93c46", "93c46"},
        {"93c57", "93c57"},     {"1608", nullptr},      {"93c66", nullptr},   {"102", "at88sc102"},
        {"1604", "at88sc1604"}, {"1604b", nullptr},     {"1604c", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.card);
        reader.insert(sim::make_card(r.card));
        open(":9600");
        if (r.chip) {
            EXPECT_EQ(power_up(), ifd::memory_atr(*ifd::find_chip(r.chip)));
        } else {
            power_up(IFD_ERROR_POWER_ACTION);
        }
        // Closing after each row lets the next one open the channel, and makes the driver look for
        // the new card from the start.
        EXPECT_EQ(IFDHCloseChannel(lun), IFD_SUCCESS);
    }
}

}  // namespace
