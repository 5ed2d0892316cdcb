// End-to-end tests of the shared library over a real serial line: the
// virtual reader (cardrw-sim) serves the other end of a pty. The program uses
// the public header alone and links the shared library (cardrw.dll through
// its import library on Windows, where wine maps COM1 to the pty).
//
// tests/serial/run-serial-test starts cardrw-sim for each test suite with the
// options that tests/serial/scenarios gives it, and runs that suite alone, in
// the order of this file. These are the tests over a pty of the Linux build
// (tests/pty_test.cpp, rates_pty_test.cpp, cards_pty_test.cpp,
// eeprom_pty_test.cpp) that do not depend on POSIX,
// so that the DLL passes them too.
// Environment:
//   CARDRW_TEST_DEVICE  device name of the reader's line for port 0; unset:
//                       port 0's default name (COM1 on Windows)
//   CARDRW_TEST_ALIAS   another name of the same device (a pty's own path,
//                       \\.\COM1)
//   CARDRW_TEST_PORT9   set when port 9's default name (\\.\COM10) is the
//                       same line
//   CARDRW_TEST_WINE    set when running under wine
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardrw.h"

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

class line_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* device = env("CARDRW_TEST_DEVICE")) {
            ASSERT_EQ(cardrw_set_port_path(0, device), 0);
        }
    }
    void TearDown() override {
        if (handle > 0) ic_exit(handle);
    }
    int32_t open(int32_t rate = 9600) {
        handle = ic_init(0, rate);
        EXPECT_GT(handle, 0) << "ic_init(0, " << rate << ") returned " << handle;
        return handle;
    }
    static int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }

    int32_t handle = 0;
};

// cardrw-sim as it starts: 9600 bit/s, no card.
using Plain = line_test;

TEST_F(Plain, OpensQueriesAndCloses) {
    ASSERT_GT(open(), 0);
    char text[19] = {};
    EXPECT_EQ(srd_ver(handle, 18, text), 0);
    EXPECT_STREQ(text, "CRWSIM-V1.0-VIRTUA");
    int16_t state = -1;
    EXPECT_EQ(get_status(handle, &state), 0);
    EXPECT_EQ(state, 0);  // no card
    state = -1;
    EXPECT_EQ(get_status0(handle, &state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(dv_beep(handle, 10), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    EXPECT_EQ(ic_exit(handle), err_port);  // already closed
    handle = 0;
}

TEST_F(Plain, ReopensAfterClosing) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(open(), 0);
        char text[10] = {};
        EXPECT_EQ(srd_ver(handle, 10, text), 0);
        EXPECT_EQ(std::string(text, 10), "CRWSIM-V1.");
        EXPECT_EQ(ic_exit(handle), 0);
        handle = 0;
    }
}

TEST_F(Plain, AnyDeviceNameMapsToAPort) {
    const char* alias = env("CARDRW_TEST_ALIAS");
    if (!alias) GTEST_SKIP() << "CARDRW_TEST_ALIAS is not set";
    ASSERT_EQ(cardrw_set_port_path(7, alias), 0);
    const int32_t h = ic_init(7, 9600);
    ASSERT_GT(h, 0) << "ic_init(7) on " << alias << " returned " << h;
    char text[10] = {};
    EXPECT_EQ(srd_ver(h, 10, text), 0);
    EXPECT_EQ(ic_exit(h), 0);
    EXPECT_EQ(cardrw_set_port_path(7, nullptr), 0);
}

TEST_F(Plain, DefaultNameOfPort9ReachesTheLine) {
    if (!env("CARDRW_TEST_PORT9")) GTEST_SKIP() << "port 9's default name is not the test line here";
    const int32_t h = ic_init(9, 9600);
    ASSERT_GT(h, 0) << "ic_init(9) returned " << h;
    int16_t state = -1;
    EXPECT_EQ(get_status(h, &state), 0);
    EXPECT_EQ(ic_exit(h), 0);
}

TEST_F(Plain, SecondOpenOfTheSamePortIsRefused) {
    if (env("CARDRW_TEST_WINE")) GTEST_SKIP() << "wine does not refuse a second open of a COM port";
    ASSERT_GT(open(), 0);
    EXPECT_EQ(ic_init(0, 9600), err_access_denied);
    // The refused open left the first one working.
    char text[10] = {};
    EXPECT_EQ(srd_ver(handle, 10, text), 0);
}

TEST_F(Plain, DeviceThatIsNoSerialPortIsAPortError) {
    // A name that names nothing, and an ordinary file: the open fails, or
    // reading the line settings does and the port is closed again.
    const char* file = "cardrw-serial-test.tmp";
    std::FILE* f = std::fopen(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    for (const char* name : {"cardrw-no-such-device", file}) {
        ASSERT_EQ(cardrw_set_port_path(3, name), 0);
        EXPECT_EQ(ic_init(3, 9600), err_port) << name;
    }
    EXPECT_EQ(std::remove(file), 0) << "the file was left open";
    EXPECT_EQ(cardrw_set_port_path(3, nullptr), 0);
}

// The line really runs at the rate asked for: at 19200 the reader, which
// listens at 9600, hears nothing it understands and keeps silent.
TEST_F(Plain, ReaderAtAnotherRateDoesNotAnswer) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ic_init(0, 19200), err_timeout);
    EXPECT_GE(elapsed_ms(start), 2000);
    ASSERT_GT(open(9600), 0);  // the port was closed again and opens at the right rate
}

// --fault silent@cmd=b9: the first status query goes unanswered.
using Silent = line_test;

TEST_F(Silent, NoAnswerTimesOutAfterTheFirstByteLimit) {
    ASSERT_GT(open(), 0);
    int16_t state = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_status0(handle, &state), err_timeout);
    const int64_t waited = elapsed_ms(start);
    // 2000 ms, plus at most one empty read of 300 ms at 9600 bit/s, plus the
    // time a slow machine takes to send the frame.
    EXPECT_GE(waited, 2000);
    EXPECT_LE(waited, 2000 + 300 + 700);
    // The next exchange goes through: the line is still good.
    EXPECT_EQ(get_status0(handle, &state), 0);
    char text[10] = {};
    EXPECT_EQ(srd_ver(handle, 10, text), 0);
}

// --fault bcc@frame=2 --fault start@frame=3: the two status queries after
// ic_init's version query get a reply with a wrong block check, then one
// with a wrong start byte.
using Faulty = line_test;

TEST_F(Faulty, WrongBccAndWrongStart) {
    ASSERT_GT(open(), 0);
    int16_t state = -1;
    EXPECT_EQ(get_status0(handle, &state), err_bcc);
    EXPECT_EQ(get_status0(handle, &state), err_reply_start);
    EXPECT_EQ(get_status0(handle, &state), 0);
}

// --fault silent@cmd=b9*3: three status queries go unanswered.
using Retries = line_test;

TEST_F(Retries, BeepWaitsAndStatusTriesThreeTimes) {
    ASSERT_GT(open(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dv_beep(handle, 300), 0);  // clamped to 255 x 10 ms
    EXPECT_GE(elapsed_ms(start), 2550);
    int16_t state = -1;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_status(handle, &state), err_timeout);
    EXPECT_GE(elapsed_ms(start), 3 * 2000);
    EXPECT_EQ(get_status(handle, &state), 0);  // the fourth query is answered
}

// --rate 28800: a rate without a classic termios constant.
using Rate28800 = line_test;

TEST_F(Rate28800, ReaderAnswersOnlyAtItsRate) {
    // Its serial driver accepts the rate but does not put the Linux line to it.
    if (env("CARDRW_TEST_WINE")) GTEST_SKIP() << "wine puts a pty asked for 28800 bit/s at 38400";
    ASSERT_GT(open(28800), 0);
    int16_t state = -1;
    EXPECT_EQ(get_status0(handle, &state), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    handle = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ic_init(0, 9600), err_timeout);
    EXPECT_GE(elapsed_ms(start), 2000);
}

// A plain cardrw-sim, switched to another rate by auto_init.
using AutoInit = line_test;

TEST_F(AutoInit, SwitchesAReaderAt9600To57600) {
    handle = auto_init(0, 57600);
    ASSERT_GT(handle, 0);
    int32_t value = -1;
    EXPECT_EQ(val_read(handle, &value), 0);
    // wine lets a second open through, and a rate search on it would talk to
    // the reader under the first handle's feet.
    if (!env("CARDRW_TEST_WINE")) {
        EXPECT_EQ(chk_baud(0), err_access_denied);
    }
    EXPECT_EQ(ic_exit(handle), 0);
    // The reader stays at 57600 for the next connection.
    ASSERT_GT(open(57600), 0);
    int16_t state = -1;
    EXPECT_EQ(get_status0(handle, &state), 0);
}

// --rate 38400: the rate search finds the reader after the rates before it
// in its list went unanswered.
using ChkBaud = line_test;

TEST_F(ChkBaud, FindsAReaderAt38400) {
    // wine puts a pty asked for 28800 bit/s at 38400 (see Rate28800), so
    // there the reader already answers the search's 28800 step.
    EXPECT_EQ(chk_baud(0), env("CARDRW_TEST_WINE") ? 28800 : 38400);
    // Nothing stays open: the port opens again at once.
    ASSERT_GT(open(38400), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    handle = 0;
}

// --state FILE, then --state FILE --rate 19200: the reader's memory outlives
// a run of cardrw-sim.
using StateWrite = line_test;
using StateRead = line_test;

const uint8_t kept[4] = {0xDE, 0xAD, 0xBE, 0xEF};

TEST_F(StateWrite, StoresMemoryAndCounter) {
    ASSERT_GT(open(), 0);
    EXPECT_EQ(swr_eeprom(handle, 380, 4, kept), 0);
    EXPECT_EQ(val_set(handle, 1234), 0);
}

TEST_F(StateRead, FindsThemInTheNextRun) {
    ASSERT_GT(open(19200), 0);
    uint8_t back[4] = {};
    EXPECT_EQ(srd_eeprom(handle, 380, 4, back), 0);
    EXPECT_EQ(std::memcmp(back, kept, sizeof kept), 0);
    int32_t value = 0;
    EXPECT_EQ(val_read(handle, &value), 0);
    EXPECT_EQ(value, 1234);
}

// --card sle4442: a memory card written and read back over the line. The
// card keeps its state between the tests: the first finds it still locked.
using Sle4442 = line_test;

TEST_F(Sle4442, DetectedAndLockedUntilTheCodeIsPresented) {
    ASSERT_GT(open(), 0);
    EXPECT_EQ(chk_4442(handle), 0);
    EXPECT_EQ(chk_2042(handle), err_card_type);
    uint8_t data[150], back[150 + 2];
    for (int i = 0; i < 150; ++i) data[i] = uint8_t(5 * i + 1);
    std::memset(back, 0xEE, sizeof back);
    EXPECT_EQ(swr_4442(handle, 100, 150, data), -0x87) << "the card is locked until the code is presented";
    const uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(csc_4442(handle, 3, code), 0);
    int16_t left = -1;
    EXPECT_EQ(rsct_4442(handle, &left), 0);
    EXPECT_EQ(left, 3);
    EXPECT_EQ(swr_4442(handle, 100, 150, data), 0);
    EXPECT_EQ(srd_4442(handle, 100, 150, back), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(back[150], 0xEE);
    EXPECT_EQ(back[151], 0xEE);
}

TEST_F(Sle4442, WritesAndReadsBack) {
    ASSERT_GT(open(), 0);
    const uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    uint8_t data[200], back[200] = {};
    for (int i = 0; i < 200; ++i) data[i] = uint8_t(3 * i);
    EXPECT_EQ(csc_4442(handle, 3, code), 0);
    EXPECT_EQ(swr_4442(handle, 50, 200, data), 0);
    EXPECT_EQ(srd_4442(handle, 50, 200, back), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(chk_4442(handle), 0);
}

TEST_F(Sle4442, CardTypeDetectionNamesIt) {
    ASSERT_GT(open(), 0);
    EXPECT_EQ(chk_card(handle), CARDRW_TYPE_SLE4442);
}

// --card 24c64 --rate 115200: a whole AT24C64 at the highest rate.
using Eeprom24c64 = line_test;

TEST_F(Eeprom24c64, WholeChipRoundTrips) {
    ASSERT_GT(open(115200), 0);
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + (i >> 8));
    EXPECT_EQ(swr_24c64(handle, 0, 8192, data.data()), 0);
    std::vector<uint8_t> back(8192 + 4, 0xEE);
    EXPECT_EQ(srd_24c64(handle, 0, 8192, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 8192), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 8192, back.end()), std::vector<uint8_t>(4, 0xEE));
    // Detection over the same line finds the chip and changes nothing.
    EXPECT_EQ(chk_24c64(handle), 0);
    EXPECT_EQ(chk_24c32(handle), err_card_type);
    EXPECT_EQ(srd_24c64(handle, 0, 8192, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 8192), data);
}

// --card ssf1101 --rate 115200 --fault silent@cmd=b9: the two-step writes
// and block reads over a line, and an erase whose 2.5 s of work outlast the
// ordinary 2 s wait for a reply: only the erase's longer read time-outs let
// it through. The status query after it goes unanswered.
using Ssf1101 = line_test;

TEST_F(Ssf1101, PagesRoundTripAndTheCardErases) {
    ASSERT_GT(open(115200), 0);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 29 + (i >> 8));
    EXPECT_EQ(swr_ssf1101(handle, 9, 700, 3000, data.data()), 0);
    std::vector<uint8_t> back(3000 + 4, 0xEE);
    EXPECT_EQ(srd_ssf1101(handle, 9, 700, 3000, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 3000), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 3000, back.end()), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(chk_ssf1101(handle), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eral_ssf1101(handle), 0);
    EXPECT_GE(elapsed_ms(start), 2400);
    EXPECT_EQ(srd_ssf1101(handle, 9, 700, 3000, back.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 3000), std::vector<uint8_t>(3000, 0xFF));
    // The port's own time-outs are back: the unanswered query gives up after
    // 2000 ms and at most one empty read of 150 ms (not one of 3000 ms).
    int16_t state = -1;
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_EQ(get_status0(handle, &state), err_timeout);
    EXPECT_GE(elapsed_ms(silent), 2000);
    EXPECT_LE(elapsed_ms(silent), 2000 + 150 + 700);
}

// --card cpu --sam 2=3B021122: a microprocessor card and a SAM over the line,
// their long answers fetched with GET RESPONSE.
using CpuCard = line_test;

TEST_F(CpuCard, ReadsTheCardAndTheSamThroughGetResponse) {
    ASSERT_GT(open(), 0);
    uint8_t atr[256];
    EXPECT_EQ(cpu_reset(handle, atr), 0);
    EXPECT_EQ(atr[0], 0x3B);
    // READ BINARY of 0x60 bytes by short identifier 1: three blocks of 32.
    const uint8_t read[] = {0x00, 0x00, 0x05, 0x00, 0xB0, 0x81, 0x00, 0x60, 0x54};
    uint8_t response[258 + 2];
    std::memset(response, 0xEE, sizeof response);
    EXPECT_EQ(cpu_protocol(handle, sizeof read, read, response), 0);
    EXPECT_EQ(response[2], 0x62);
    for (int i = 0; i < 0x60; ++i) EXPECT_EQ(response[3 + i], i) << i;
    EXPECT_EQ(response[3 + 0x60], 0x90);
    EXPECT_EQ(response[4 + 0x60], 0x00);
    EXPECT_EQ(response[5 + 0x60], 0xEE);

    int16_t length = -1;
    EXPECT_EQ(sam_slt_reset(handle, 2, &length, atr), 0);
    ASSERT_EQ(length, 4);
    EXPECT_EQ(std::memcmp(atr, "\x3B\x02\x11\x22", 4), 0);
    length = -1;
    EXPECT_EQ(sam_slt_protocol(handle, 2, sizeof read, read, &length, response), 0);
    EXPECT_EQ(length, 0x62);
    EXPECT_EQ(response[3 + 0x5F], 0x5F);
    EXPECT_EQ(sam_slt_reset(handle, 4, &length, atr), err_slot);
    EXPECT_EQ(length, 0);
}

// --rate 57600: the probe finds the reader by the line's device name, at a
// rate other than the line's, and leaves the line for the next open.
using Probe57600 = line_test;

TEST_F(Probe57600, FindsTheReaderByDeviceName) {
    const char* device = env("CARDRW_TEST_DEVICE") ? env("CARDRW_TEST_DEVICE") : "COM1";
    int32_t rate = 0;
    char version[19] = {};
    ASSERT_EQ(cardrw_probe(device, &rate, version, sizeof version), 0);
    EXPECT_EQ(rate, 57600);
    EXPECT_STREQ(version, "CRWSIM-V1.0-VIRTUA");
    // Nothing stays open.
    ASSERT_GT(open(57600), 0);
    EXPECT_EQ(ic_exit(handle), 0);
    handle = 0;
}

// --card sle4442: waits for the card's state, and a cancel from another
// thread.
using CardWait = line_test;

TEST_F(CardWait, SeesTheCardHonoursItsLimitAndIsCancelled) {
    ASSERT_GT(open(), 0);
    EXPECT_EQ(cardrw_wait_card(handle, 1, 5000), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cardrw_wait_card(handle, 0, 1000), err_timeout);
    // The library counts whole milliseconds from a tick read just after this
    // clock's: its 1000 may end a fraction of a millisecond early here.
    EXPECT_GE(elapsed_ms(start), 999);
    EXPECT_LT(elapsed_ms(start), 1300);

    int16_t result = 0;
    std::chrono::steady_clock::time_point ended;
    std::thread waiter([&] {
        result = cardrw_wait_card(handle, 0, -1);
        ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(cardrw_cancel(handle), 0);
    waiter.join();
    EXPECT_EQ(result, err_cancelled);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count(), 50);
}

}  // namespace
