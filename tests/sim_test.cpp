// The virtual reader itself: fault specs, framing, fault aiming.
#include "link/frame.h"
#include "sim/faults.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

// A spec is a fault name with an optional value, then optional aims and a count. The cmd aim is
// read as hex in either case, so b9 gives 0xB9, while late=2500 is decimal. When left out, the
// command matches any, the frame is 0 and the count is 1; always is stored as a count of 0.
TEST(SimFaults, ParsesSpecs) {
    struct row {
        const char* spec;
        sim::fault_kind kind;
        uint32_t value;
        int command;  // -1: any
        uint32_t frame, times;
    };
    const row rows[] = {
        {"silent", sim::fault_kind::silent, 0, -1, 0, 1},
        {"silent@cmd=b9*3", sim::fault_kind::silent, 0, 0xB9, 0, 3},
        {"status=0x85@frame=2", sim::fault_kind::status, 0x85, -1, 2, 1},
        {"late=2500@cmd=B0@frame=4*always", sim::fault_kind::late, 2500, 0xB0, 4, 0},
        {"cut=3", sim::fault_kind::cut, 3, -1, 0, 1},
        {"drop-write@cmd=b6", sim::fault_kind::drop_write, 0, 0xB6, 0, 1},
        {"alter-read=0x01", sim::fault_kind::alter_read, 1, -1, 0, 1},
        {"length=4", sim::fault_kind::long_length, 4, -1, 0, 1},
        {"bcc", sim::fault_kind::wrong_bcc, 0, -1, 0, 1},
        {"start=0x5A", sim::fault_kind::wrong_start, 0x5A, -1, 0, 1},
    };
    for (const row& r : rows) {
        std::string error;
        auto f = sim::parse_fault(r.spec, error);
        ASSERT_TRUE(f) << r.spec << ": " << error;
        EXPECT_EQ(f->kind, r.kind) << r.spec;
        EXPECT_EQ(f->value, r.value) << r.spec;
        EXPECT_EQ(f->command ? int(*f->command) : -1, r.command) << r.spec;
        EXPECT_EQ(f->frame, r.frame) << r.spec;
        EXPECT_EQ(f->times, r.times) << r.spec;
    }
    std::string error;
    // Garbage keeps its hex digits as raw bytes in a field of their own, so it has no place in the
    // table above.
    auto g = sim::parse_fault("garbage=00FF10", error);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes, hex("00 FF 10"));
    // A written-out 0 is refused for frame and count, since a parsed fault uses 0 for no frame
    // given and for always.
    for (const char* bad : {"", "nonsense", "late", "status", "late=x", "silent@cmd=zz", "silent@frame=0",
                            "silent*0", "silent@when=3", "garbage=0"}) {
        EXPECT_FALSE(sim::parse_fault(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// The framer takes one byte at a time, and feed turns true on the byte that completes a frame. The
// second frame's length bytes 80 06 count as 6, so its size is 4 + 6 + 1 = 11; with the flag read
// as length it would not complete here.
TEST(SimFramer, SplitsFramesAndSkipsNoise) {
    sim::framer f;
    const bytes stream = hex("00 FF") + hex("AA B9 00 05 80 00 00 00 00 96") +
                         // a card-slot frame: 0x80 in the high length byte is a flag
                         with_bcc(hex("AA 20 80 06 20 00 00 00 00 11"));
    std::vector<bytes> frames;
    for (uint8_t b : stream)
        if (f.feed(b)) frames.push_back(f.frame());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], hex("AA B9 00 05 80 00 00 00 00 96"));
    EXPECT_EQ(frames[1].size(), 11u);
}

TEST(SimReader, FaultsHitTheFramesTheyAimAt) {
    sim::reader r;
    const bytes status_query = hex("AA B9 00 05 80 00 00 00 00 96");
    std::string error;
    r.add_fault(*sim::parse_fault("status=0x91@frame=2", error));
    r.add_fault(*sim::parse_fault("silent@cmd=b9*2", error));
    r.add_fault(*sim::parse_fault("garbage=0102@cmd=b0", error));
    auto ask = [&](const bytes& f) { return r.exchange(f.data(), f.size()).bytes; };
    EXPECT_TRUE(ask(status_query).empty());                              // frame 1: silent
    // Both faults match this frame. The status fault is spent even though the silence hides it:
    // frame 3 gets the ordinary answer, and the fault list is empty at the end.
    EXPECT_TRUE(ask(status_query).empty());                              // frame 2: silent wins over the status
    EXPECT_EQ(ask(status_query), with_bcc(hex("55 86 00 00")));          // no card
    const bytes version = ask(with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 02")));
    EXPECT_EQ(version, hex("01 02") + with_bcc(hex("55 00 00 02 43 52")));
    EXPECT_TRUE(r.faults.empty());
    EXPECT_EQ(r.frames.size(), 4u);
    // A frame with a wrong block check is refused.
    EXPECT_EQ(ask(hex("AA B9 00 05 80 00 00 00 00 97")), with_bcc(hex("55 81 00 00")));
}

}  // namespace
}  // namespace cardrw::test
