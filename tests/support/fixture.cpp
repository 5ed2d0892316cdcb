/*
 * Builds the two ways the tests drive the library without hardware: a reader_test puts a simulated
 * reader behind port 0's path, and a scripted_reader_test puts a peer there that replays fixed
 * replies. In both, the peer is attached to the virtual backend before ic_init runs, because
 * ic_init already talks to the port. The reader keeps its whole frame history, and the fixture
 * only remembers how much of it a test has seen.
 */
#include "support/fixture.h"

#include <cstdio>
#include <cstdlib>

#include "link/frame.h"

namespace cardrw::test {

bytes hex(const std::string& text) {
    bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Works on pairs after the spaces are gone, so "5 5 0" gives the single byte 55: a last digit
    // without a partner is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

bytes with_bcc(bytes b) {
    b.push_back(link::bcc(b.data(), b.size()));
    return b;
}

std::string to_hex(const bytes& b) {
    std::string s;
    // Room for a space, two digits and the terminator, the longest part written.
    char part[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", b[i]);
        s += part;
    }
    return s;
}

reader_test::reader_test() { backend->attach(path, &link); }

reader_test::~reader_test() {
    // Runs before the members are destroyed, so the closing exchange still finds the link and the
    // backend in place.
    if (handle > 0) ic_exit(handle);
}

int32_t reader_test::open(int32_t rate) {
    handle = ic_init(0, rate);
    EXPECT_GT(handle, 0) << "ic_init returned " << handle;
    clear_frames();
    return handle;
}

std::vector<bytes> reader_test::frames() const {
    return {reader.frames.begin() + long(frames_seen_), reader.frames.end()};
}

// Moves the mark only; the reader's own list keeps growing, and fault_on_frame depends on its full
// length.
void reader_test::clear_frames() { frames_seen_ = reader.frames.size(); }

void reader_test::fault(const std::string& spec) {
    std::string error;
    auto f = sim::parse_fault(spec, error);
    // Leaves this helper on a bad spec, so that the empty result is not dereferenced below.
    ASSERT_TRUE(f) << error;
    reader.add_fault(*f);
}

void reader_test::fault_on_frame(size_t n, const std::string& kind) {
    // Fault specs count from the reader's first frame: after 5 frames, n = 1 gives "@frame=6".
    fault(kind + "@frame=" + std::to_string(reader.frames.size() + n));
}

scripted_reader_test::scripted_reader_test() : path(platform::default_port_name(0)) {
    backend->attach(path, &peer);
    peer.replies.push_back({with_bcc(hex("55 00 00 02 41 42"))});  // the version query of ic_init
    handle = ic_init(0, 9600);
    EXPECT_GT(handle, 0);
}

scripted_reader_test::~scripted_reader_test() { ic_exit(handle); }

void scripted_peer::host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) {
    if (!framer_.feed(byte)) return;
    received.push_back(framer_.frame());
    if (replies.empty()) return;
    reply r = replies.front();
    replies.erase(replies.begin());
    const uint64_t byte_us = platform::line_time_us(1, rate);
    // Each byte is stamped one byte time after the one before. With delay_ms = 50 the first
    // arrives 51000 us plus one byte time after the frame's last byte.
    uint64_t at = time_us + 1000 + uint64_t(r.delay_ms) * 1000;
    for (uint8_t b : r.data) line.send(b, at += byte_us);
}

}  // namespace cardrw::test
