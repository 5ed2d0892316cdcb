// The library against a misbehaving reader: a peer that answers every frame
// with a random or mutated reply (wrong lengths, truncation, wrong start byte
// or block check, random status, short or long data, trailing bytes,
// silence). For a fixed set of seeds, every call must return within a bound
// on the virtual clock, with 0 or a negative code, without touching the
// caller's memory around its output, and a successful read must hand back
// only bytes the peer put into its replies' data.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "device/device.h"
#include "link/results.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

constexpr uint8_t guard = 0xEE;

// One reply as it went onto the line.
struct wire_reply {
    bytes wire;
    // The data bytes as the reply's own length field places them (low byte
    // or full 16 bits, whichever reaches further), cut at what was sent.
    bytes data() const {
        if (wire.size() < 4) return {};
        const size_t low = wire[3], full = size_t(wire[2]) << 8 | wire[3];
        const size_t end = std::min(wire.size(), 4 + std::max(low, full));
        return {wire.begin() + 4, wire.begin() + long(std::max<size_t>(end, 4))};
    }
    // The data bytes as receive_reply counts them (low length byte), when the
    // reply carries at least that many.
    size_t low_length() const { return wire.size() < 4 ? 0 : wire[3]; }
    uint8_t status() const { return wire.size() < 2 ? 0 : wire[1]; }
};

// Answers each complete frame, after the first `sane` ones, with a reply
// drawn from the seeded generator.
class chaos_peer final : public platform::virtual_peer {
public:
    explicit chaos_peer(uint32_t seed) : rng_(seed) {}

    size_t sane = 1;  // frames answered correctly first (the version query of ic_init)
    std::vector<bytes> received;
    std::vector<wire_reply> replies;  // one entry per frame, empty wire = silence

    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override {
        if (!framer_.feed(byte)) return;
        const bytes frame = framer_.frame();
        received.push_back(frame);
        uint32_t delay_ms = 0;
        bytes reply = received.size() <= sane ? good_reply(nominal(frame)) : chaos_reply(frame, delay_ms);
        replies.push_back({reply});
        const uint64_t byte_us = platform::line_time_us(1, rate);
        uint64_t at = time_us + 1000 + uint64_t(delay_ms) * 1000;
        for (uint8_t b : reply) line.send(b, at += byte_us);
    }

private:
    uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

    // A data byte: anything but the guard value, so that an untouched guard
    // byte is never mistaken for data.
    uint8_t data_byte() {
        uint8_t b = uint8_t(rng_());
        return b == guard ? uint8_t(0x5A) : b;
    }

    // The data bytes a correct reader would send for the frame.
    static size_t nominal(const bytes& f) {
        if (f.size() < 10) return 0;
        const uint8_t command = f[1], target = f[4];
        if (command == 0xB9) return 1;  // the state byte
        const size_t body = size_t(f[2] & 0x7F) << 8 | f[3];
        if (body != 7 || f.size() < 12) return 0;  // write or bare form
        const size_t count = size_t(f[9]) << 8 | f[10];
        // Reads with protect bits and the 16-bit words give two bytes per unit.
        const size_t unit = command == 0x6E || target == 0x68 ? 2 : 1;
        return std::min<size_t>(count * unit, 300);
    }

    bytes frame_of(uint8_t status, uint16_t length, size_t n) {
        bytes r{0x55, status, uint8_t(length >> 8), uint8_t(length)};
        for (size_t i = 0; i < n; ++i) r.push_back(data_byte());
        return r;
    }
    bytes good_reply(size_t n) { return with_bcc(frame_of(0, uint16_t(n), n)); }

    uint16_t odd_length() {
        static constexpr uint16_t lengths[] = {0, 1, 2, 4, 16, 127, 128, 144, 155, 156, 255, 256, 257, 300, 0x1FF, 0xFFFF};
        return pick(4) ? lengths[pick(std::size(lengths))] : uint16_t(rng_());
    }

    bytes chaos_reply(const bytes& frame, uint32_t& delay_ms) {
        const size_t n = nominal(frame);
        bytes r;
        switch (pick(14)) {
        case 0:
        case 1:
        case 2:  // correct
            return good_reply(n);
        case 3:  // random status, with or without data
            return with_bcc(frame_of(uint8_t(1 + pick(255)), uint16_t(pick(2) ? n : 0), pick(2) ? n : 0));
        case 4: {  // fewer data bytes than asked for, length field telling the truth
            const size_t k = n ? pick(uint32_t(n)) : 0;
            return with_bcc(frame_of(0, uint16_t(k), k));
        }
        case 5: {  // more data bytes than asked for
            const size_t k = n + 1 + pick(300);
            return with_bcc(frame_of(0, uint16_t(k), k));
        }
        case 6: {  // an odd length field over data of another size
            const uint16_t length = odd_length();
            const size_t k = pick(3) == 0 ? n : std::min<size_t>(pick(2) ? length : pick(320), 600);
            r = frame_of(uint8_t(pick(4) ? 0 : rng_()), length, k);
            return pick(2) ? with_bcc(r) : r;
        }
        case 7: {  // truncated
            r = good_reply(n);
            r.resize(pick(uint32_t(r.size())));
            return r;
        }
        case 8:  // wrong start byte
            r = good_reply(n);
            r[0] = uint8_t(r[0] ^ (1 + pick(255)));
            return r;
        case 9:  // wrong block check
            r = good_reply(n);
            r.back() = uint8_t(r.back() ^ (1 + pick(255)));
            return r;
        case 10:  // trailing bytes behind a correct reply
            r = good_reply(n);
            for (uint32_t i = 0, k = 1 + pick(40); i < k; ++i) r.push_back(uint8_t(rng_()));
            return r;
        case 11:  // silence
            return {};
        case 12:  // garbage
            for (uint32_t i = 0, k = pick(64); i < k; ++i) r.push_back(uint8_t(rng_()));
            if (!r.empty() && pick(2)) r[0] = 0x55;
            return r;
        default:  // late, possibly beyond the first-byte limit
            delay_ms = 1500 + pick(1200);
            return good_reply(n);
        }
    }

    std::mt19937 rng_;
    sim::framer framer_;
};

// What a successful call is checked for.
enum class check {
    none,      // only the result, the time and the guards
    data,      // out[0..size) is, in order, one non-empty prefix of each reply's data
    version,   // srd_ver: min(length, size) bytes of the last reply's data, the rest untouched
    state,     // get_status0 / get_status: int16 0..3 from the last reply's state byte
    state_bit, // get_status_DPEx(which = 1): int16 bit 1 of the state byte
    counter,   // rsct_4442: int16 set bits of the last reply's first data byte
};

struct call_row {
    const char* name;
    size_t size;        // output bytes the call may write
    size_t max_frames;  // frames the call may send
    uint32_t extra_ms;  // fixed waits of the call beside its exchanges
    check what;
    // On failure the output stays as it was (the call writes it only at the end).
    bool kept_on_failure;
    std::function<int16_t(int32_t, uint8_t*)> call;

    bool call_name_is(const char* n) const { return std::strcmp(name, n) == 0; }
};

int16_t* as_int16(uint8_t* p) { return reinterpret_cast<int16_t*>(p); }

const call_row calls_under_test[] = {
    {"srd_ver 10", 10, 1, 0, check::version, true, [](int32_t h, uint8_t* b) { return srd_ver(h, 10, reinterpret_cast<char*>(b)); }},
    {"srd_ver 18", 18, 1, 0, check::version, true, [](int32_t h, uint8_t* b) { return srd_ver(h, 18, reinterpret_cast<char*>(b)); }},
    {"get_status0", 2, 1, 0, check::state, true, [](int32_t h, uint8_t* b) { return get_status0(h, as_int16(b)); }},
    {"get_status", 2, 3, 0, check::state, true, [](int32_t h, uint8_t* b) { return get_status(h, as_int16(b)); }},
    {"get_status_DPEx", 2, 3, 0, check::state_bit, true, [](int32_t h, uint8_t* b) { return get_status_DPEx(h, 1, as_int16(b)); }},
    {"dv_beep", 0, 1, 30, check::none, true, [](int32_t h, uint8_t*) { return dv_beep(h, 3); }},
    {"srd_eeprom", 200, 2, 0, check::data, false, [](int32_t h, uint8_t* b) { return srd_eeprom(h, 100, 200, b); }},
    {"srd_snr", 16, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return srd_snr(h, 16, b); }},
    {"val_read", 4, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return val_read(h, reinterpret_cast<int32_t*>(b)); }},
    {"val_inc", 0, 3, 0, check::none, true, [](int32_t h, uint8_t*) { return val_inc(h, 5); }},
    {"set_baud", 0, 2, 2000, check::none, true, [](int32_t h, uint8_t*) { return set_baud(h, 9600); }},
    {"srd_4442", 256, 2, 0, check::data, false, [](int32_t h, uint8_t* b) { return srd_4442(h, 0, 256, b); }},
    {"srd_4442 tail", 6, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return srd_4442(h, 250, 6, b); }},
    {"prd_4442", 4, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return prd_4442(h, 4, b); }},
    {"rsct_4442", 2, 1, 0, check::counter, true, [](int32_t h, uint8_t* b) { return rsct_4442(h, as_int16(b)); }},
    {"chk_4442", 0, 1, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_4442(h); }},
    {"srd_4428", 300, 3, 0, check::data, false, [](int32_t h, uint8_t* b) { return srd_4428(h, 0, 300, b); }},
    {"rdwpb_4428", 200, 2, 0, check::data, false, [](int32_t h, uint8_t* b) { return rdwpb_4428(h, 10, 100, b); }},
    {"chk_4428", 0, 1, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_4428(h); }},
    {"srd_4404", 52, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return srd_4404(h, 0, 52, b); }},
    {"chk_4404", 0, 1, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_4404(h); }},
    {"srd_24c64", 192, 2, 0, check::data, false, [](int32_t h, uint8_t* b) { return srd_24c64(h, 8000, 192, b); }},
    {"chk_24c16", 0, 16, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_24c16(h); }},
    {"chk_24c64", 0, 16, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_24c64(h); }},
    {"srd_93c46a", 128, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return srd_93c46a(h, 0, 64, b); }},
    {"srd_1608", 100, 2, 0, check::data, false, [](int32_t h, uint8_t* b) { return srd_1608(h, 7, 200, 100, b); }},
    {"reset_1608", 4, 1, 0, check::data, true, [](int32_t h, uint8_t* b) { return reset_1608(h, 4, b); }},
    {"chk_1608", 0, 1, 0, check::none, true, [](int32_t h, uint8_t*) { return chk_1608(h); }},
};

// Is out[0..n) the concatenation, in order, of one non-empty prefix of the
// data of each reply?
bool made_of_prefixes(const uint8_t* out, size_t n, const std::vector<wire_reply>& replies) {
    std::vector<bool> reach(n + 1, false);
    reach[0] = true;
    for (const wire_reply& r : replies) {
        const bytes d = r.data();
        std::vector<bool> next(n + 1, false);
        for (size_t p = 0; p < n; ++p) {
            if (!reach[p]) continue;
            for (size_t k = 0; k < d.size() && p + k < n && d[k] == out[p + k]; ++k) next[p + k + 1] = true;
        }
        reach = std::move(next);
    }
    return reach[n];
}

uint8_t state_of(uint8_t b) { return b <= 3 ? b : 1; }

// The state byte a successful status query may report for a reply: 0 for
// "no card", else the first data byte; -1 when the reply carries none.
// any_status: the compatibility build's get_status0, which takes a refused
// query as an answer and reads its first data position as it stands (-2:
// any state goes).
int expected_state(const wire_reply& r, bool any_status) {
    if (r.status() == 0x86 || r.status() == 0x89) return 0;
    if (any_status && r.status() != 0) return -2;
    if (r.low_length() < 1 || r.wire.size() < 6) return -1;
    return r.wire[4];
}

constexpr size_t pre_guard = 16, post_guard = 48;
// Per frame: sending up to ~300 bytes, a first-byte wait of 2000 ms plus one
// read time-out, up to 260 reply bytes and a final byte time-out, with room.
constexpr uint64_t per_frame_ms = 4500;

class Robustness : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Robustness, RandomRepliesAreRefusedOrTrue) {
    const uint32_t seed = GetParam();
    platform::scoped_virtual_backend backend;
    chaos_peer peer(seed);
    backend->attach(platform::default_port_name(0), &peer);
    const int32_t handle = ic_init(0, 9600);
    ASSERT_GT(handle, 0);

    std::mt19937 order(seed ^ 0x9E3779B9u);
    alignas(16) uint8_t area[pre_guard + 320 + post_guard];
    size_t successes = 0, calls = 0;
    for (int round = 0; round < 300; ++round) {
        const call_row& row = calls_under_test[order() % std::size(calls_under_test)];
        const std::string what = std::string(row.name) + " (seed " + std::to_string(seed) + ", round " +
                                 std::to_string(round) + ")";
        std::memset(area, guard, sizeof area);
        uint8_t* out = area + pre_guard;
        const size_t first = peer.replies.size();
        const uint64_t start = backend->now_ms();

        const int16_t r = row.call(handle, out);
        ++calls;
        // The line idles between calls, so that a late reply to one call has
        // arrived, and is purged, before the next call sends.
        const uint64_t end = backend->now_ms();
        backend->advance_us(5'000'000);

        const size_t frames = peer.replies.size() - first;
        const std::vector<wire_reply> mine(peer.replies.begin() + long(first), peer.replies.end());
        EXPECT_TRUE(r <= 0 && r >= -255) << what << ": result " << r;
        EXPECT_LE(frames, row.max_frames) << what;
        EXPECT_LE(end - start, frames * per_frame_ms + row.extra_ms + 10) << what;
        for (size_t i = 0; i < sizeof area; ++i) {
            if (i < pre_guard || i >= pre_guard + row.size) {
                ASSERT_EQ(area[i], guard) << what << ": byte " << long(i) - long(pre_guard) << " written, result " << r;
            }
        }
        if (r != 0) {
            if (row.kept_on_failure) {
                EXPECT_EQ(bytes(out, out + row.size), bytes(row.size, guard)) << what << ": output changed on " << r;
            }
            continue;
        }
        ++successes;
        ASSERT_FALSE(mine.empty()) << what << ": success without a reply";
        const wire_reply& last = mine.back();
        switch (row.what) {
        case check::none:
            break;
        case check::data:
            EXPECT_TRUE(made_of_prefixes(out, row.size, mine))
                << what << ": " << to_hex(bytes(out, out + row.size)) << " is not what the reader sent";
            break;
        case check::version: {
            const size_t k = std::min(last.low_length(), row.size);
            const bytes d = last.data();
            ASSERT_GE(d.size(), k) << what;
            EXPECT_EQ(bytes(out, out + k), bytes(d.begin(), d.begin() + long(k))) << what;
            EXPECT_EQ(bytes(out + k, out + row.size), bytes(row.size - k, guard)) << what;
            break;
        }
        case check::state:
        case check::state_bit: {
            // A retried query may take a late reply to an earlier attempt:
            // the state must be that of some reply of the call.
            int16_t v;
            std::memcpy(&v, out, sizeof v);
            const bool any_status = compat_build && row.call_name_is("get_status0");
            EXPECT_TRUE(v >= 0 && v <= (row.what == check::state ? 3 : 1)) << what << ": state " << v;
            bool found = false;
            for (const wire_reply& m : mine) {
                const int s = expected_state(m, any_status);
                if (s == -2) found = true;
                if (s >= 0) found |= v == (row.what == check::state ? state_of(uint8_t(s)) : (s >> 1) & 1);
            }
            EXPECT_TRUE(found) << what << ": state " << v << " is in no reply: " << to_hex(last.wire);
            break;
        }
        case check::counter: {
            int16_t v;
            std::memcpy(&v, out, sizeof v);
            ASSERT_GE(last.low_length(), 1u) << what << ": a counter from a reply without data";
            EXPECT_EQ(v, std::popcount(unsigned(last.wire[4]))) << what;
            break;
        }
        }
    }
    // The mix of replies lets some calls through and refuses others: both
    // sides of every check above are reached.
    EXPECT_GT(successes, 0u);
    EXPECT_LT(successes, calls);
    EXPECT_EQ(ic_exit(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Robustness, ::testing::Range(1u, 33u));

// Single answers that once slipped through, scripted byte by byte.
using ScriptedAnswers = scripted_reader_test;

// A status-0 answer to the state query that carries no data byte: its only
// byte behind the header is the block check, which is no state.
TEST_F(ScriptedAnswers, StateWithoutDataIsARefusedRead) {
    ASSERT_GT(handle, 0);
    struct row {
        const char* name;
        std::function<int16_t(int32_t, int16_t*)> call;
        size_t attempts;
        int16_t state_of_02;  // what the call reports for the state byte 02
    };
    const row rows[] = {
        {"get_status0", [](int32_t h, int16_t* s) { return get_status0(h, s); }, 1, 2},
        {"get_status", [](int32_t h, int16_t* s) { return get_status(h, s); }, 3, 2},
        {"get_status_DPEx", [](int32_t h, int16_t* s) { return get_status_DPEx(h, 0, s); }, 3, 0},
    };
    for (const row& r : rows) {
        // 55 00 00 00 and its block check 55 (which, read as a state byte, would be 1 or bit 0 set).
        for (size_t i = 0; i < r.attempts; ++i) peer.replies.push_back({hex("55 00 00 00 55")});
        const size_t sent = peer.received.size();
        int16_t state = -7;
        EXPECT_EQ(r.call(handle, &state), err_read) << r.name;
        EXPECT_EQ(state, -7) << r.name;
        EXPECT_EQ(peer.received.size(), sent + r.attempts) << r.name;
        // One data byte is a state again.
        peer.replies.push_back({with_bcc(hex("55 00 00 01 02"))});
        EXPECT_EQ(r.call(handle, &state), 0) << r.name;
        EXPECT_EQ(state, r.state_of_02) << r.name;
    }
}

// A version reply shorter than the "VMQTA" mark leaves the caller's bytes
// behind it as they were; they do not make the reader an extended one.
TEST_F(ScriptedAnswers, ShortVersionTextIsJudgedWithTheBufferBehindIt) {
    ASSERT_GT(handle, 0);
    device::ext_reader_flag = 0;  // process-wide; other tests may have set it
    char text[10];
    std::memcpy(text, "XXQTA12345", sizeof text);
    peer.replies.push_back({with_bcc(hex("55 00 00 02 41 42"))});  // "AB"
    ASSERT_EQ(srd_ver(handle, 10, text), 0);
    EXPECT_EQ(std::string(text, sizeof text), "ABQTA12345");  // only the two bytes sent are copied
    EXPECT_EQ(device::ext_reader_flag, 0);
    // The comparison reads the buffer after the copy, whatever was copied.
    peer.replies.push_back({with_bcc(hex("55 00 00 02 56 4D"))});  // "VM"
    ASSERT_EQ(srd_ver(handle, 10, text), 0);
    EXPECT_EQ(std::string(text, sizeof text), "VMQTA12345");
    EXPECT_EQ(device::ext_reader_flag, 1);
}

}  // namespace
}  // namespace cardrw::test
