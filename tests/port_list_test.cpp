// cardrw_list_ports against a device tree laid out in a scratch directory
// (CARDRW_DEVICE_ROOT): which names it lists, in which order, and its
// buffer contract.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cardrw.h"
#include "support/scratch_dir.h"

namespace cardrw::test {
namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
protected:
    PortList() : root(fs::current_path()) {
        setenv("CARDRW_DEVICE_ROOT", root.c_str(), 1);
        fs::create_directories(root / "dev/serial/by-id");
        fs::create_directories(root / "sys/class/tty");
    }
    ~PortList() override { unsetenv("CARDRW_DEVICE_ROOT"); }

    // A device node (a plain file will do: nothing is opened).
    void node(const std::string& name) { scratch_dir::write((root / "dev" / name).string(), std::string()); }
    // A ttyS port with the UART type its driver reports.
    void uart(const std::string& name, const std::string& type) {
        node(name);
        fs::create_directories(root / "sys/class/tty" / name);
        scratch_dir::write((root / "sys/class/tty" / name / "type").string(), type);
    }
    void by_id(const std::string& link, const std::string& target) {
        fs::create_symlink(target, root / "dev/serial/by-id" / link);
    }
    std::string listing(int32_t& count) {
        char out[4096];
        count = cardrw_list_ports(out, sizeof out);
        return count >= 0 ? std::string(out) : std::string();
    }
    std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

    scratch_dir dir;
    const fs::path root;
};

TEST_F(PortList, ListsStableLinksFirstThenAdaptersThenRealUarts) {
    node("ttyUSB0");
    node("ttyUSB1");
    node("ttyUSB10");
    node("ttyACM0");
    node("tty0");     // a console, not a serial port
    node("ttyUSBx");  // not a numbered device
    uart("ttyS0", "4\n");
    uart("ttyS1", "0\n");  // no UART behind it
    uart("ttyS2", "");     // nothing reported
    uart("ttyS10", "4\n");
    node("ttyS3");  // no sysfs entry at all
    by_id("usb-FTDI_FT232R_USB_UART_A10-if00-port0", "../../ttyUSB1");
    by_id("usb-Gone_Adapter-if00-port0", "../../ttyUSB7");  // its device was pulled
    int32_t count = 0;
    const std::string text = listing(count);
    const std::string link = (root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10-if00-port0").string();
    EXPECT_EQ(text, link + "\t" + dev("ttyUSB1") + "\n" + dev("ttyUSB0") + "\n" + dev("ttyUSB10") + "\n" +
                        dev("ttyACM0") + "\n" + dev("ttyS0") + "\n" + dev("ttyS10") + "\n");
    EXPECT_EQ(count, 6);
}

TEST_F(PortList, AnEmptyMachineGivesNoLines) {
    fs::remove_all(root / "dev");
    fs::remove_all(root / "sys");
    char out[8] = "x";
    EXPECT_EQ(cardrw_list_ports(out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // The terminating zero still needs its byte.
    EXPECT_EQ(cardrw_list_ports(out, 0), err_address);
    EXPECT_EQ(cardrw_list_ports(nullptr, 0), err_address);
}

TEST_F(PortList, ABufferOneByteShortGetsTheSizeNeeded) {
    node("ttyUSB0");
    node("ttyACM3");
    const std::string expected = dev("ttyUSB0") + "\n" + dev("ttyACM3") + "\n";
    const int32_t needed = int32_t(expected.size() + 1);
    std::string out(size_t(needed) + 8, '#');
    EXPECT_EQ(cardrw_list_ports(out.data(), needed - 1), err_address);
    EXPECT_EQ(std::string(out.c_str()), std::to_string(needed)) << "the size needed, as decimal text";
    EXPECT_EQ(out[size_t(needed) - 1], '#') << "nothing written past the given size";
    EXPECT_EQ(cardrw_list_ports(out.data(), needed), 2);
    EXPECT_EQ(std::string(out.c_str()), expected);
    EXPECT_EQ(out[size_t(needed)], '#');
    // A buffer too small even for the digits gets what fits, zero-terminated.
    char tiny[2] = {'#', '#'};
    EXPECT_EQ(cardrw_list_ports(tiny, 2), err_address);
    EXPECT_EQ(tiny[0], std::to_string(needed)[0]);
    EXPECT_EQ(tiny[1], '\0');
}

}  // namespace
}  // namespace cardrw::test
