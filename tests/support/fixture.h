// Test fixtures: the library against the virtual reader on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cardrw.h"
#include "platform/virtual_serial.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"

namespace cardrw::test {

using bytes = std::vector<uint8_t>;

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "AA B0 00 07" -> bytes; spaces are optional.
bytes hex(const std::string& text);
// The bytes followed by their block check.
bytes with_bcc(bytes b);
std::string to_hex(const bytes& b);

// A card that refuses every command, for tests that only need a card present.
class blank_card final : public sim::card_model {
public:
    std::string name() const override { return "blank"; }
    sim::answer handle(const sim::command&) override { return {0x87, {}, 0}; }
};

// A reader at port 0's default device name (/dev/ttyS0, COM1 on Windows),
// in-process, on the virtual clock.
class reader_test : public ::testing::Test {
protected:
    reader_test();
    ~reader_test() override;

    // ic_init(0, rate), expecting a handle; the frames it sent are forgotten.
    int32_t open(int32_t rate = 9600);
    // The frames the reader received since the last open() or clear_frames().
    std::vector<bytes> frames() const;
    void clear_frames();
    void fault(const std::string& spec);
    // A fault on the n-th frame from now on (1 = the next frame).
    void fault_on_frame(size_t n, const std::string& kind);
    uint64_t now_ms() { return backend->now_ms(); }

    const std::string path = platform::default_port_name(0);
    platform::scoped_virtual_backend backend;
    sim::reader reader;
    sim::virtual_link link{reader};
    int32_t handle = 0;

private:
    size_t frames_seen_ = 0;
};

// A peer that answers each complete frame with the next scripted reply bytes,
// or nothing once they run out.
class scripted_peer final : public platform::virtual_peer {
public:
    struct reply {
        bytes data;
        uint32_t delay_ms = 0;
    };
    std::vector<reply> replies;
    std::vector<bytes> received;
    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override;

private:
    sim::framer framer_;
};

// A reader at port 0 that answers with scripted bytes (scripted_peer), opened
// with ic_init: its version query is answered first.
class scripted_reader_test : public ::testing::Test {
protected:
    scripted_reader_test();
    ~scripted_reader_test() override;

    const std::string path;
    platform::scoped_virtual_backend backend;
    scripted_peer peer;
    int32_t handle = 0;
};

}  // namespace cardrw::test
