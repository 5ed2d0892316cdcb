// AT88SC1604, 1604B and 1604C: frames, the zone limits and code positions of
// each variant, the receive routines that wait for slow commands, and the
// codes and flags against the virtual cards.
#include <functional>

#include "link/transport.h"
#include "support/at88sc_card.h"

namespace cardrw::test {
namespace {

using sim::at88sc_card;

using At88sc1604 = at88sc_test<at88sc_card::at88sc1604>;
using At88sc1604b = at88sc_test<at88sc_card::at88sc1604b>;
using At88sc1604c = at88sc_test<at88sc_card::at88sc1604c>;

// The exports of one variant, for the tests that run over all three.
struct chip {
    const char* name;
    // A reference, so the layout has to outlive this table; the tables below bind it to the card
    // class's own layouts.
    const sim::at88sc_layout& layout;
    // The arguments are handle, zone, offset in the zone, length and buffer. The code functions
    // further down have no offset, since zone and variant already fix the position.
    int16_t(CARDRW_CALL* srd)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
    int16_t(CARDRW_CALL* swr)(int32_t, int16_t, int16_t, int16_t, const uint8_t*);
    int16_t(CARDRW_CALL* ser)(int32_t, int16_t, int16_t, int16_t);
    int16_t(CARDRW_CALL* csc)(int32_t, int16_t, int16_t, const uint8_t*);
    int16_t(CARDRW_CALL* rsc)(int32_t, int16_t, int16_t, uint8_t*);
    int16_t(CARDRW_CALL* wsc)(int32_t, int16_t, int16_t, const uint8_t*);
    int16_t(CARDRW_CALL* rsct)(int32_t, int16_t, int16_t*);
    int16_t(CARDRW_CALL* cesc)(int32_t, int16_t, int16_t, const uint8_t*);
    int16_t(CARDRW_CALL* wesc)(int32_t, int16_t, int16_t, const uint8_t*);
    int16_t(CARDRW_CALL* resc)(int32_t, int16_t, int16_t, uint8_t*);
    int16_t(CARDRW_CALL* resct)(int32_t, int16_t, int16_t*);
    int16_t(CARDRW_CALL* clrpr)(int32_t, int16_t);
    int16_t(CARDRW_CALL* clrrd)(int32_t, int16_t);
    // Sent right after the card type 73 and so the top byte of what address_of returns.
    uint8_t variant;
};

// The members are filled by position. csc, wsc, cesc and wesc share one signature, as do rsc and
// resc, rsct and resct, clrpr and clrrd, so two swapped entries would still compile and the tests
// would then call the wrong export.
const chip c1604{"1604",     at88sc_card::at88sc1604,
                 srd_1604,   swr_1604,
                 ser_1604,   csc_1604,
                 rsc_1604,   wsc_1604,
                 rsct_1604,  cesc_1604,
                 wesc_1604,  resc_1604,
                 resct_1604, clrpr_1604,
                 clrrd_1604, 0x00};
const chip c1604b{"1604b",     at88sc_card::at88sc1604b,
                  srd_1604b,   swr_1604b,
                  ser_1604b,   csc_1604b,
                  rsc_1604b,   wsc_1604b,
                  rsct_1604b,  cesc_1604b,
                  wesc_1604b,  resc_1604b,
                  resct_1604b, clrpr_1604b,
                  clrrd_1604b, 0x0B};
// The 1604C uses the same variant byte as the 1604B. The two differ in their zone limits and code
// positions, and in the byte used to present codes.
const chip c1604c{"1604c",     at88sc_card::at88sc1604c,
                  srd_1604c,   swr_1604c,
                  ser_1604c,   csc_1604c,
                  rsc_1604c,   wsc_1604c,
                  rsct_1604c,  cesc_1604c,
                  wesc_1604c,  resc_1604c,
                  resct_1604c, clrpr_1604c,
                  clrrd_1604c, 0x0B};

// A reader with each variant's card in turn.
class At88sc1604Family : public reader_test {
protected:
    // The reader takes ownership of the card, so the plain pointer is fetched before the move.
    // Take the returned pointer anew after each call and do not keep one from an earlier card. The
    // handle is opened once and serves the cards that follow; clearing the frames keeps whatever
    // was sent so far out of the tests' counts.
    at88sc_card* use(const chip& c) {
        auto card = std::make_unique<at88sc_card>(c.layout);
        at88sc_card* p = card.get();
        reader.insert(std::move(card));
        if (!handle) handle = open();
        clear_frames();
        return p;
    }
    // The address field of the one frame a call sent, or a failure.
    static uint32_t address_of(const bytes& f) {
        // Bytes 5 to 8 are variant, area and the two address bytes, high byte first: AA 61 00 07
        // 73 0B 01 02 1D gives 0x0B01021D. Frames too short to hold them give 0 instead of a read
        // past their end.
        return f.size() >= 9 ? uint32_t(f[5]) << 24 | uint32_t(f[6]) << 16 | uint32_t(f[7]) << 8 | f[8] : 0;
    }
};

// The zone table of each variant: base, highest read start, the absolute
// address a read reaches, writable and erasable sizes.
struct zone_limits {
    // The fields use different scales. read_last is an offset in the zone and read_end an absolute
    // address, both inclusive, while writable and erasable are sizes, so their last offset is one
    // less.
    int16_t base, read_last, read_end, writable, erasable;
};
// In zone 1 a read may start at up to 1199 and run to byte 2006, which allows 2006 + 1 - 27 = 1980
// bytes from offset 0. A write there ends after 1195 bytes and an erase after 1200, where zone 2
// begins at 1227.
const zone_limits limits_1604[] = {{0, 26, 2006, 21, 27},
                                   {27, 1199, 2006, 1195, 1200},
                                   {1227, 260, 2006, 256, 261},
                                   {1488, 260, 2006, 256, 261},
                                   {1749, 257, 2006, 258, 258}};
const zone_limits limits_1604b[] = {{0, 26, 2041, 21, 27},
                                    {27, 517, 2041, 512, 518},
                                    {545, 517, 2041, 512, 518},
                                    {1063, 517, 2041, 512, 518},
                                    {1581, 460, 2041, 461, 461}};
// In zone 4 the two read limits do not meet: start 461 is absolute 1578 + 461 = 2039, beyond the
// read end 2010. Starts from 433 to 461 pass the address check and then fail on the length,
// whatever length is asked for.
const zone_limits limits_1604c[] = {{0, 26, 2010, 21, 27},
                                    {27, 516, 2010, 512, 517},
                                    {544, 516, 2010, 512, 517},
                                    {1061, 516, 2010, 512, 517},
                                    {1578, 461, 2010, 460, 462}};

TEST_F(At88sc1604Family, EveryZoneTakesExactlyItsLimits) {
    static const bytes data(1300, 0x00);
    // Zone 0 of the 1604B allows the longest read, 2042 bytes, which must fit here.
    static bytes buffer(2100);
    struct variant {
        const chip& c;
        std::span<const zone_limits> zones;
    };
    for (const variant& v :
         {variant{c1604, limits_1604}, variant{c1604b, limits_1604b}, variant{c1604c, limits_1604c}}) {
        use(v.c);
        for (int16_t z = 0; z < 5; ++z) {
            const zone_limits& l = v.zones[size_t(z)];
            const int16_t reach = int16_t(l.read_end + 1 - l.base);  // a read's length limit from address 0
            const std::string where = std::string(v.c.name) + " zone " + std::to_string(z);
            // Refused without a frame, in the check order.
            clear_frames();
            // Each call breaks one limit by one, so a limit that is off by one in either direction
            // shows up here or in the calls below that must be sent.
            EXPECT_EQ(v.c.srd(handle, z, int16_t(l.read_last + 1), 1, buffer.data()), err_address) << where;
            EXPECT_EQ(v.c.srd(handle, z, 0, int16_t(reach + 1), buffer.data()), err_length) << where;
            EXPECT_EQ(v.c.srd(handle, z, -1, 1, buffer.data()), err_address) << where;
            EXPECT_EQ(v.c.srd(handle, z, 0, 0, buffer.data()), err_length) << where;
            EXPECT_EQ(v.c.swr(handle, z, l.writable, 1, data.data()), err_address) << where;
            EXPECT_EQ(v.c.swr(handle, z, 0, int16_t(l.writable + 1), data.data()), err_length) << where;
            EXPECT_EQ(v.c.ser(handle, z, l.erasable, 1), err_address) << where;
            EXPECT_EQ(v.c.ser(handle, z, 0, int16_t(l.erasable + 1)), err_length) << where;
            EXPECT_TRUE(frames().empty()) << where;
            // The last bytes each operation may reach are sent, with the zone as area byte.
            const uint32_t area = uint32_t(v.c.variant) << 24 | uint32_t(z) << 16;
            struct reached {
                std::function<int16_t()> call;
                int32_t absolute;
            };
            // A read from the highest start it takes runs up to the read end.
            const int16_t start = std::min<int16_t>(l.read_last, int16_t(reach - 1));
            // For zone 4 of the 1604C reach is 2011 - 1578 = 433, so the start becomes 432 instead
            // of read_last 461. In zone 1 of the 1604 read_last is the smaller value: start 1199,
            // length 1980 - 1199 = 781, sent in several frames.
            clear_frames();
            v.c.srd(handle, z, start, int16_t(reach - start), buffer.data());
            ASSERT_FALSE(frames().empty()) << where;
            EXPECT_EQ(address_of(frames()[0]), area | uint32_t(l.base + start)) << where;
            const bytes last = frames().back();
            // Bytes 9 and 10 of a read are its count. Address plus count of the last frame is one
            // past the last byte read, which must be the read end plus one.
            EXPECT_EQ((address_of(last) & 0xFFFF) + (last[9] << 8 | last[10]), uint32_t(l.read_end + 1)) << where;
            // A write and an erase of the last byte they may reach.
            clear_frames();
            // The results are ignored because no code has been presented and the card may refuse.
            // What counts is that the argument checks let the call through and the frame names the
            // right byte.
            v.c.swr(handle, z, int16_t(l.writable - 1), 1, data.data());
            v.c.ser(handle, z, int16_t(l.erasable - 1), 1);
            ASSERT_EQ(frames().size(), 2u) << where;
            EXPECT_EQ(address_of(frames()[0]), area | uint32_t(l.base + l.writable - 1)) << where;
            EXPECT_EQ(address_of(frames()[1]), area | uint32_t(l.base + l.erasable - 1)) << where;
        }
        clear_frames();
        EXPECT_EQ(v.c.srd(handle, 5, 0, 1, buffer.data()), err_length) << v.c.name << ": a bad zone is -143";
        EXPECT_EQ(v.c.swr(handle, -1, 0, 1, data.data()), err_length) << v.c.name;
        EXPECT_EQ(v.c.ser(handle, 5, 0, 1), err_length) << v.c.name;
        // Zone, offset and length are all wrong here; err_length shows that the offset is not what
        // gets judged first.
        EXPECT_EQ(v.c.srd(handle, 5, -1, 0, buffer.data()), err_length) << v.c.name << ": the length first";
        EXPECT_TRUE(frames().empty());
    }
}

// The code positions of each variant: the absolute address and area byte
// every code function reaches, zone by zone (0: no access, -144).
struct code_row {
    const chip& c;
    int16_t zone;
    // These hold area and address without the variant byte, which the test adds, as it is not the
    // same for each function of the 1604C.
    uint32_t present, code, counter, erase_code, erase_counter;
};
// 0 can stand for no access because no code lies at address 0 of area 0.
constexpr uint32_t none = 0;
constexpr uint32_t at(uint32_t area, uint32_t absolute) { return area << 16 | absolute; }

TEST_F(At88sc1604Family, CodeFunctionsReachTheVariantsPositions) {
    // A code is presented under its own zone number, but read, changed and erased under the zone
    // before it, because it lies just below its zone's base: zone 2 of the 1604 starts at 1227 and
    // its code is at 1222. Zone 0 keeps its code inside itself. On the 1604B zones 2 to 4 also
    // have an attempt counter between the two codes, which moves the erase code up by one: 539,
    // 541, 542 and 544 against 539, 541 and 543 on the 1604C.
    const code_row rows[] = {
        {c1604, 0, at(0, 10), at(0, 10), at(0, 12), none, none},
        {c1604, 1, at(1, 21), at(0, 21), at(0, 23), at(0, 24), at(0, 26)},
        {c1604, 2, at(2, 1222), at(1, 1222), none, at(1, 1224), at(1, 1226)},
        {c1604, 3, at(3, 1483), at(2, 1483), none, at(2, 1485), at(2, 1487)},
        {c1604, 4, at(4, 1744), at(3, 1744), none, at(3, 1746), at(3, 1748)},
        {c1604b, 0, at(0, 10), at(0, 10), at(0, 12), none, none},
        {c1604b, 1, at(1, 21), at(0, 21), at(0, 23), at(0, 24), at(0, 26)},
        {c1604b, 2, at(2, 539), at(1, 539), at(1, 541), at(1, 542), at(1, 544)},
        {c1604b, 3, at(3, 1057), at(2, 1057), at(2, 1059), at(2, 1060), at(2, 1062)},
        {c1604b, 4, at(4, 1575), at(3, 1575), at(3, 1577), at(3, 1578), at(3, 1580)},
        {c1604c, 0, at(0, 10), at(0, 10), at(0, 12), none, none},
        {c1604c, 1, at(1, 21), at(0, 21), at(0, 23), at(0, 24), at(0, 26)},
        {c1604c, 2, at(2, 539), at(1, 539), none, at(1, 541), at(1, 543)},
        {c1604c, 3, at(3, 1056), at(2, 1056), none, at(2, 1058), at(2, 1060)},
        {c1604c, 4, at(4, 1573), at(3, 1573), none, at(3, 1575), at(3, 1577)},
    };
    const bytes code = hex("FF FF");
    uint8_t two[2];
    int16_t counter = 0;
    for (const code_row& r : rows) {
        use(r.c);
        const std::string where = std::string(r.c.name) + " zone " + std::to_string(r.zone);
        // The 1604C presents its codes with the variant byte of the 1604.
        const uint32_t variant = uint32_t(r.c.variant) << 24;
        // The comparison is by address, which works because the rows refer to the global tables
        // and hold no copies.
        const uint32_t present_variant = &r.c == &c1604c ? 0 : variant;
        struct step {
            const char* what;
            std::function<int16_t()> call;
            uint32_t expected;  // the address field, or none
            uint32_t variant;
            uint8_t command;
        };
        // The lambdas capture the row and the buffers by reference and are used up within this
        // pass of the loop.
        const step steps[] = {
            {"csc", [&] { return r.c.csc(handle, r.zone, 2, code.data()); }, r.present, present_variant, 0x64},
            {"rsc", [&] { return r.c.rsc(handle, r.zone, 2, two); }, r.code, variant, 0x61},
            {"rsct", [&] { return r.c.rsct(handle, r.zone, &counter); }, r.counter, variant, 0x61},
            {"cesc", [&] { return r.c.cesc(handle, r.zone, 2, code.data()); }, r.erase_code, variant, 0x68},
            {"resc", [&] { return r.c.resc(handle, r.zone, 2, two); }, r.erase_code, variant, 0x61},
            {"resct", [&] { return r.c.resct(handle, r.zone, &counter); }, r.erase_counter, variant, 0x61},
        };
        for (const step& s : steps) {
            clear_frames();
            const int16_t result = s.call();
            if (s.expected == none) {
                // Besides the error, nothing may be sent: a frame to a made-up position could
                // reach the data of a zone.
                EXPECT_EQ(result, err_address) << where << " " << s.what;
                EXPECT_TRUE(frames().empty()) << where << " " << s.what;
                continue;
            }
            ASSERT_EQ(frames().size(), 1u) << where << " " << s.what;
            EXPECT_EQ(frames()[0][1], s.command) << where << " " << s.what;
            EXPECT_EQ(address_of(frames()[0]), s.variant | s.expected) << where << " " << s.what;
        }
        // The code writes erase the position, then write it.
        clear_frames();
        // The first frame is the erase, and it goes out whether or not the card then allows it. It
        // carries the variant's own byte on the 1604C too; the byte of the 1604 is for csc alone.
        r.c.wsc(handle, r.zone, 2, code.data());
        ASSERT_FALSE(frames().empty()) << where;
        EXPECT_EQ(address_of(frames()[0]), variant | r.code) << where;
    }
}

TEST_F(At88sc1604, SendsTheDocumentedFrames) {
    static const bytes code = hex("C1 C2");
    // The first byte lands on zone 1's flag byte: FF keeps the zone writable.
    static const bytes data = hex("FF") + counting(1194, 1);
    static uint8_t buffer[2100];
    std::vector<bytes> long_read;
    for (int i = 0; i < 14; ++i) {
        // 1980 bytes are 13 pieces of 144 and a last one of 108. The area byte stays 01 even where
        // the address has left zone 1.
        const int at = 27 + 144 * i, n = i < 13 ? 144 : 108;
        long_read.push_back(
            with_bcc(hex("AA 61 00 07 73 00 01") + bytes{uint8_t(at >> 8), uint8_t(at), 0, uint8_t(n)}));
    }
    std::vector<bytes> long_write;
    for (int i = 0; i < 9; ++i) {
        // 1195 bytes are 8 pieces of 144 and a last one of 43. The length field is n + 5, at most
        // 149, so it fits the one byte filled in here.
        const int at = 27 + 144 * i, n = i < 8 ? 144 : 43;
        long_write.push_back(with_bcc(hex("AA 60 00") + bytes{uint8_t(n + 5)} + hex("73 00 01") +
                                      bytes{uint8_t(at >> 8), uint8_t(at)} +
                                      bytes(data.begin() + 144 * i, data.begin() + 144 * i + n)));
    }
    // Compares the loop with a frame written out by hand: the last piece starts at 27 + 13 * 144 =
    // 1899 = 0x076B and has 0x6C = 108 bytes. A slip in the loop would otherwise pass for an
    // expectation.
    EXPECT_EQ(long_read.back(), frame("AA 61 00 07 73 00 01 07 6B 00 6C"));
    // wsc 2 comes before csc 2 on purpose: it stores C1 C2, and csc then presents that value. The
    // same address 0x04C6 = 1222 appears with area 01 in the first and area 02 in the second.
    const frame_row rows[] = {
        {"chk", [](int32_t h) { return chk_1604(h); }, err_ok, {frame("AA 61 00 07 73 00 00 00 00 00 02")}},
        {"srd 1 0 1",
         [](int32_t h) { return srd_1604(h, 1, 0, 1, buffer); },
         err_ok,
         {frame("AA 61 00 07 73 00 01 00 1B 00 01")}},
        {"srd 1 0 1980", [](int32_t h) { return srd_1604(h, 1, 0, 1980, buffer); }, err_ok, long_read},
        {"wsc 2",
         [](int32_t h) { return wsc_1604(h, 2, 2, code.data()); },
         err_ok,
         {frame("AA 76 00 07 73 00 01 04 C6 00 02"), frame("AA 66 00 07 73 00 01 04 C6 C1 C2")}},
        {"csc 2",
         [](int32_t h) { return csc_1604(h, 2, 2, code.data()); },
         err_ok,
         {frame("AA 64 00 07 73 00 02 04 C6 C1 C2")}},
        {"wesc 3",
         [](int32_t h) { return wesc_1604(h, 3, 2, code.data()); },
         err_ok,
         {frame("AA 76 00 07 73 00 02 05 CD 00 02"), frame("AA 66 00 07 73 00 02 05 CD C1 C2")}},
        {"fakefus 5", [](int32_t h) { return fakefus_1604(h, 5); }, err_ok, {frame("AA 80 00 06 73 00 00 00 00 FF")}},
        {"fakefus 0", [](int32_t h) { return fakefus_1604(h, 0); }, err_ok, {frame("AA 80 00 06 73 00 00 00 00 00")}},
        {"swr 1 0 1195", [](int32_t h) { return swr_1604(h, 1, 0, 1195, data.data()); }, err_ok, long_write},
        {"psnl", [](int32_t h) { return psnl_1604(h); }, err_ok, {frame("AA 73 00 05 73 00 00 07 F4")}},
    };
    open_everything();
    // The virtual card would otherwise hold back its answers to slow commands, and the long write
    // alone has nine frames.
    card->slow_ms = 0;
    expect_frames(rows);
}

TEST_F(At88sc1604b, SendsTheVariantByteInEveryFrame) {
    static uint8_t buffer[16];
    static int16_t counter;
    // The 1604C versions of fakefus and psnl can run against this 1604B card because their frames
    // are the same, variant byte included.
    const frame_row rows[] = {
        {"chk", [](int32_t h) { return chk_1604b(h); }, err_ok, {frame("AA 61 00 07 73 0B 00 00 00 00 02")}},
        {"srd 1 0 1",
         [](int32_t h) { return srd_1604b(h, 1, 0, 1, buffer); },
         err_ok,
         {frame("AA 61 00 07 73 0B 01 00 1B 00 01")}},
        {"rsct 2",
         [](int32_t h) { return rsct_1604b(h, 2, &counter); },
         err_ok,
         {frame("AA 61 00 07 73 0B 01 02 1D 00 01")}},
        {"fakefus 1", [](int32_t h) { return fakefus_1604b(h, 1); }, err_ok, {frame("AA 80 00 06 73 0B 00 00 00 FF")}},
        {"fakefus_1604c 0",
         [](int32_t h) { return fakefus_1604c(h, 0); },
         err_ok,
         {frame("AA 80 00 06 73 0B 00 00 00 00")}},
        {"psnl", [](int32_t h) { return psnl_1604b(h); }, err_ok, {frame("AA 73 00 05 73 0B 00 07 FC")}},
        {"psnl_1604c", [](int32_t h) { return psnl_1604c(h); }, err_ok, {frame("AA 73 00 05 73 0B 00 07 FC")}},
    };
    open_everything();
    expect_frames(rows);
}

TEST_F(At88sc1604c, PresentsCodesWithTheVariantByteOfThe1604) {
    static const bytes code = hex("FF FF");
    const frame_row rows[] = {
        {"csc 2",
         [](int32_t h) { return csc_1604c(h, 2, 2, code.data()); },
         err_ok,
         {frame("AA 64 00 07 73 00 02 02 1B FF FF")}},
        {"cesc 2",
         [](int32_t h) { return cesc_1604c(h, 2, 2, code.data()); },
         err_ok,
         {frame("AA 68 00 07 73 0B 01 02 1D FF FF")}},
        {"chk", [](int32_t h) { return chk_1604c(h); }, err_ok, {frame("AA 61 00 07 73 0B 00 00 00 00 02")}},
    };
    // Presents FF FF without opening anything first: these are the codes of a fresh card.
    expect_frames(rows);
    static uint8_t buffer[4];
    // The last offset that can be read is 432, at 1578 + 432 = 2010 = 0x07DA. One further the
    // address is still accepted, since the check allows up to 461, but not even one byte is left
    // to read.
    const check_row checks[] = {
        {"srd 4 440 1", [](int32_t h) { return srd_1604c(h, 4, 440, 1, buffer); }, err_length},
        {"srd 4 433 1", [](int32_t h) { return srd_1604c(h, 4, 433, 1, buffer); }, err_length},
        {"srd 4 461 1", [](int32_t h) { return srd_1604c(h, 4, 461, 1, buffer); }, err_length},
        {"srd 4 462 1", [](int32_t h) { return srd_1604c(h, 4, 462, 1, buffer); }, err_address},
    };
    expect_refused(checks);
    clear_frames();
    ASSERT_EQ(srd_1604c(handle, 4, 432, 1, buffer), err_ok);
    EXPECT_EQ(frames(), std::vector<bytes>{frame("AA 61 00 07 73 0B 04 07 DA 00 01")});
}

TEST_F(At88sc1604, RefusesBadCodeArgumentsInTheirOrder) {
    static const bytes code(4, 0xFF);
    static uint8_t buffer[4];
    static int16_t counter;
    // The length is checked before the zone, as csc 5 3 and wsc 9 0 show. A bad zone is
    // err_address here, whereas srd, swr and ser answer it with err_length. Zones 2 to 4 of the
    // 1604 and 1604C have no attempt counter and count as bad zones for rsct. The calls for other
    // variants can run against this card because they end before a frame is sent.
    const check_row rows[] = {
        {"csc 0 3", [](int32_t h) { return csc_1604(h, 0, 3, code.data()); }, err_length},
        {"csc 5 3: length first", [](int32_t h) { return csc_1604(h, 5, 3, code.data()); }, err_length},
        {"csc 5 2", [](int32_t h) { return csc_1604(h, 5, 2, code.data()); }, err_address},
        {"csc -1 2", [](int32_t h) { return csc_1604(h, -1, 2, code.data()); }, err_address},
        {"rsc 5 2", [](int32_t h) { return rsc_1604(h, 5, 2, buffer); }, err_address},
        {"rsc 1 1", [](int32_t h) { return rsc_1604(h, 1, 1, buffer); }, err_length},
        {"wsc 5 2", [](int32_t h) { return wsc_1604(h, 5, 2, code.data()); }, err_address},
        {"wsc 9 0", [](int32_t h) { return wsc_1604(h, 9, 0, code.data()); }, err_length},
        {"rsct 2", [](int32_t h) { return rsct_1604(h, 2, &counter); }, err_address},
        {"rsct -1", [](int32_t h) { return rsct_1604(h, -1, &counter); }, err_address},
        {"cesc 0 2", [](int32_t h) { return cesc_1604(h, 0, 2, code.data()); }, err_address},
        {"cesc 0 1", [](int32_t h) { return cesc_1604(h, 0, 1, code.data()); }, err_length},
        {"wesc 0 2", [](int32_t h) { return wesc_1604(h, 0, 2, code.data()); }, err_address},
        {"wesc 5 2", [](int32_t h) { return wesc_1604(h, 5, 2, code.data()); }, err_address},
        {"resc 0 2", [](int32_t h) { return resc_1604(h, 0, 2, buffer); }, err_address},
        {"resc 1 3", [](int32_t h) { return resc_1604(h, 1, 3, buffer); }, err_length},
        {"resct 5", [](int32_t h) { return resct_1604(h, 5, &counter); }, err_address},
        {"resct 0", [](int32_t h) { return resct_1604(h, 0, &counter); }, err_address},
        {"clrpr 0", [](int32_t h) { return clrpr_1604(h, 0); }, err_address},
        {"clrrd 5", [](int32_t h) { return clrrd_1604(h, 5); }, err_address},
        {"rsct_1604c 2", [](int32_t h) { return rsct_1604c(h, 2, &counter); }, err_address},
        {"rsct_1604b 5", [](int32_t h) { return rsct_1604b(h, 5, &counter); }, err_address},
        {"swr 1 1195 1", [](int32_t h) { return swr_1604(h, 1, 1195, 1, code.data()); }, err_address},
        {"srd 1 0 1981", [](int32_t h) { return srd_1604(h, 1, 0, 1981, buffer); }, err_length},
    };
    expect_refused(rows);
}

// Which commands each variant waits for with the long receive (8 s for the
// first byte) and which with the short one (2 s).
TEST_F(At88sc1604Family, WaitsLongForTheSlowCommandsOfEachVariant) {
    const bytes code = hex("FF FF");
    struct row {
        const chip& c;
        const char* what;
        std::function<int16_t(const chip&, int32_t)> call;
        // The hex command limits the delay to one frame of a call. wsc sends 76 and then 66, and
        // clrpr 61 and then 60, so the frame before the one under test is answered at once.
        const char* command;
        uint32_t delay_ms;
        int16_t expected;
    };
    const auto write = [&](const chip& c, int32_t h) { return c.swr(h, 1, 0, 2, code.data()); };
    const auto erase = [](const chip& c, int32_t h) { return c.ser(h, 1, 0, 2); };
    const auto code_write = [&](const chip& c, int32_t h) { return c.wsc(h, 1, 2, code.data()); };
    const auto flag = [](const chip& c, int32_t h) { return c.clrpr(h, 1); };
    // Writes wait long on the three variants. The erase waits long on the 1604B and 1604C but not
    // on the 1604, and the code write long on the 1604 but not on the 1604B. The rows lie on both
    // sides of the limits: 1.9 s passes and 3 s fails with the short receive, 7.9 s passes and 9 s
    // fails with the long one.
    const row rows[] = {
        {c1604, "write answered after 5 s", write, "60", 5000, err_ok},
        {c1604, "write answered after 9 s", write, "60", 9000, err_timeout},
        {c1604b, "write answered after 5 s", write, "60", 5000, err_ok},
        {c1604c, "write answered after 9 s", write, "60", 9000, err_timeout},
        {c1604, "flag write-back after 5 s", flag, "60", 5000, err_ok},
        {c1604, "code write after 5 s", code_write, "66", 5000, err_ok},
        {c1604b, "code write after 3 s", code_write, "66", 3000, err_timeout},
        {c1604, "erase after 3 s", erase, "76", 3000, err_timeout},
        {c1604b, "erase after 5 s", erase, "76", 5000, err_ok},
        {c1604c, "erase after 7.9 s", erase, "76", 7900, err_ok},
        {c1604, "erase after 1.9 s", erase, "76", 1900, err_ok},
    };
    for (const row& r : rows) {
        at88sc_card* card = use(r.c);
        std::fill(card->code_ok.begin(), card->code_ok.end(), true);
        // With bit 7 already clear, clrpr would send no write, and there would be nothing to
        // delay.
        card->memory()[27] = 0xC0;  // the flag byte of zone 1, for clrpr
        // Only the delay put in by the fault may count, not the card's own.
        card->slow_ms = 0;
        fault(std::string("late=") + std::to_string(r.delay_ms) + "@cmd=" + r.command);
        const uint64_t start = now_ms();
        EXPECT_EQ(r.call(r.c, handle), r.expected) << r.c.name << " " << r.what;
        if (r.expected == err_ok) {
            // Guards against a delay that never took effect: without it a fault that matched no
            // frame would also end in err_ok.
            EXPECT_GE(now_ms() - start, r.delay_ms) << r.c.name << " " << r.what;
        }
        reader.faults.clear();
        // At most one second of the reply's delay is left by now, 9 s less 8 s or 3 s less 2 s, so
        // two seconds are enough.
        link::delay_ms(2000);  // a reply that came too late is gone before the next frame
    }
}

TEST_F(At88sc1604Family, TheVirtualCardsAnswerTheirSlowCommandsLate) {
    const bytes code = hex("FF FF");
    for (const chip* c : {&c1604, &c1604b, &c1604c}) {
        at88sc_card* card = use(*c);
        // A fresh card for each variant, so its zone 1 code is still FF FF.
        ASSERT_EQ(c->csc(handle, 1, 2, code.data()), err_ok);
        for (uint32_t slow : {5000u, 9000u}) {
            card->slow_ms = slow;
            const uint64_t start = now_ms();
            const int16_t r = c->swr(handle, 1, 0, 1, hex("0F").data());
            // 5000 ms lies inside the long receive of 8000 ms and 9000 ms outside it.
            EXPECT_EQ(r, slow < 8000 ? err_ok : err_timeout) << c->name << " " << slow;
            if (slow < 8000) {
                EXPECT_GE(now_ms() - start, slow);
            }
            link::delay_ms(2000);
        }
        card->slow_ms = 3000;
        // The card may hold back only those commands for which its variant waits long. The table
        // above has the 1604B time out on a code write 3 s late, so err_ok here means that its
        // card answers that command in time.
        EXPECT_EQ(c->wsc(handle, 1, 2, hex("12 34").data()), err_ok) << c->name << ": default delay";
    }
}

TEST_F(At88sc1604, CodesOpenTheirOwnZone) {
    card->slow_ms = 0;
    // A code other than FF FF, so that a zone left open by an erased code cannot pass for one
    // opened by the right code.
    card->set_bytes(1222, hex("22 22"));  // the code of zone 2
    const bytes data = hex("5A A5");
    EXPECT_EQ(swr_1604(handle, 2, 0, 2, data.data()), refused) << "zone 2 needs its code";
    EXPECT_EQ(csc_1604(handle, 2, 2, hex("22 23").data()), refused);
    ASSERT_EQ(csc_1604(handle, 2, 2, hex("22 22").data()), err_ok);
    ASSERT_EQ(swr_1604(handle, 2, 0, 2, data.data()), err_ok);
    EXPECT_EQ(memory(1227, 2), data);
    EXPECT_EQ(swr_1604(handle, 3, 0, 2, data.data()), refused) << "but not zone 3";

    // The code itself can be read and changed now.
    bytes code(2);
    ASSERT_EQ(rsc_1604(handle, 2, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("22 22"));
    ASSERT_EQ(wsc_1604(handle, 2, 2, hex("33 44").data()), err_ok);
    EXPECT_EQ(memory(1222, 2), hex("33 44"));
    reader.card()->power(false);
    // The read itself succeeds; the card puts zeros in place of the code, so err_ok does not mean
    // that the real code was returned.
    ASSERT_EQ(rsc_1604(handle, 2, 2, code.data()), err_ok);
    EXPECT_EQ(code, hex("00 00")) << "hidden again after power off";
    EXPECT_EQ(csc_1604(handle, 2, 2, hex("22 22").data()), refused);
    ASSERT_EQ(csc_1604(handle, 2, 2, hex("33 44").data()), err_ok);

    // Reads run on across the zone's end into zone 3, with zone 2's area byte.
    // Zone 3's codes (1483 to 1486) read as zeros.
    bytes across(300), expected = memory(1227, 300);
    // Index 1483 - 1227 = 256 up to, but not including, 260: the security code and the erase code
    // of zone 3. The erase counter at 1487 is not hidden and keeps its value.
    std::fill(expected.begin() + (1483 - 1227), expected.begin() + (1487 - 1227), 0);
    ASSERT_EQ(srd_1604(handle, 2, 0, 300, across.data()), err_ok);
    EXPECT_EQ(across, expected);
}

TEST_F(At88sc1604b, CountersCountDownAndTheRightCodeRestoresThem) {
    card->set_bytes(1057, hex("AB CD"));  // security code of zone 3
    card->set_bytes(1060, hex("EF 01"));  // erase code of zone 3
    int16_t left = -1;
    // Eight attempts are there at first, one for each bit of the counter byte, so the first wrong
    // code leaves 7.
    for (int16_t expected : {7, 6}) {
        EXPECT_EQ(csc_1604b(handle, 3, 2, hex("00 00").data()), refused);
        ASSERT_EQ(rsct_1604b(handle, 3, &left), err_ok);
        EXPECT_EQ(left, expected);
    }
    ASSERT_EQ(csc_1604b(handle, 3, 2, hex("AB CD").data()), err_ok);
    ASSERT_EQ(rsct_1604b(handle, 3, &left), err_ok);
    EXPECT_EQ(left, 8);
    ASSERT_EQ(rsct_1604b(handle, 2, &left), err_ok);
    EXPECT_EQ(left, 8) << "the other zones' counters are untouched";

    // The erase code has a counter of its own at 1062, a single byte here, so one wrong code takes
    // 8 to 7.
    EXPECT_EQ(cesc_1604b(handle, 3, 2, hex("EF 00").data()), refused);
    ASSERT_EQ(resct_1604b(handle, 3, &left), err_ok);
    EXPECT_EQ(left, 7);
    ASSERT_EQ(cesc_1604b(handle, 3, 2, hex("EF 01").data()), err_ok);
    ASSERT_EQ(resct_1604b(handle, 3, &left), err_ok);
    EXPECT_EQ(left, 8);

    // 1059 is the counter of zone 3. All eight bits count on this card, so 0x81 gives 2.
    card->memory()[1059] = 0x81;
    ASSERT_EQ(rsct_1604b(handle, 3, &left), err_ok);
    EXPECT_EQ(left, 2);
    left = 55;
    // Limited to command 61, so it strikes the read that fetches the counter.
    fault("status=0x87@cmd=61");
    EXPECT_EQ(rsct_1604b(handle, 3, &left), -0x87);
    EXPECT_EQ(left, 55) << "a failed read leaves the counter";
    uint8_t code[2] = {9, 9};
    fault("silent@cmd=61");
    EXPECT_EQ(resc_1604b(handle, 3, 2, code), err_timeout);
    EXPECT_EQ(code[0], 9) << "and the buffer";
}

TEST_F(At88sc1604, ClearsZoneFlagsWithTheLongWrite) {
    // The write-back is answered after 5 s, which only the long receive outlasts.
    card->slow_ms = 5000;
    card->memory()[1488] = 0xC5;  // zone 3's flag byte
    ASSERT_EQ(csc_1604(handle, 3, 2, hex("FF FF").data()), err_ok);
    clear_frames();
    ASSERT_EQ(clrpr_1604(handle, 3), err_ok);
    // Byte 1488 = 0x05D0 is read, and C5 goes back as C5 & 7F = 45, with area byte 03 since the
    // flag belongs to the zone itself.
    EXPECT_EQ(frames(),
              (std::vector<bytes>{frame("AA 61 00 07 73 00 03 05 D0 00 01"), frame("AA 60 00 06 73 00 03 05 D0 45")}));
    EXPECT_EQ(card->memory()[1488], 0x45);
    clear_frames();
    ASSERT_EQ(clrpr_1604(handle, 3), err_ok);
    EXPECT_EQ(frames().size(), 1u) << "bit 7 is clear already: nothing is written";
    EXPECT_EQ(swr_1604(handle, 3, 1, 1, hex("00").data()), refused) << "the zone is write-protected";
    // Set directly in the memory, because the zone is now write-protected and would refuse a write
    // command.
    card->memory()[1488] = 0xC5;
    ASSERT_EQ(clrrd_1604(handle, 3), err_ok);
    EXPECT_EQ(card->memory()[1488], 0x85);
}

TEST_F(At88sc1604, PersonalisationAndTheFakeFuseFixTheSystemZone) {
    card->slow_ms = 0;
    ASSERT_EQ(csc_1604(handle, 0, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(csc_1604(handle, 1, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(swr_1604(handle, 0, 2, 1, hex("00").data()), err_ok);
    // From here on zone 0 is fixed, and zone 1 needs its erase code for an erase although its
    // security code has been presented.
    ASSERT_EQ(fakefus_1604(handle, 1), err_ok);
    EXPECT_EQ(swr_1604(handle, 0, 3, 1, hex("00").data()), refused);
    EXPECT_EQ(ser_1604(handle, 1, 1, 1), refused) << "erasing needs the zone's erase code";
    ASSERT_EQ(cesc_1604(handle, 1, 2, hex("FF FF").data()), err_ok);
    ASSERT_EQ(ser_1604(handle, 1, 1, 1), err_ok);
    ASSERT_EQ(fakefus_1604(handle, 0), err_ok);
    ASSERT_EQ(swr_1604(handle, 0, 3, 1, hex("00").data()), err_ok);
    ASSERT_EQ(psnl_1604(handle), err_ok);
    EXPECT_TRUE(card->personalised);
    // The simulated fuse was switched off before psnl, so the refusal comes from the
    // personalisation.
    EXPECT_EQ(swr_1604(handle, 0, 4, 1, hex("00").data()), refused);
}

TEST_F(At88sc1604, DetectsTheBuiltInPairsAndSlotOne) {
    struct row {
        const char* id;
        bool standard, compatibility;
    };
    for (row r : {row{"31 3A", true, true}, row{"69 35", true, false}, row{"31 35", true, false},
                  row{"69 3A", true, false}, row{"31 31", false, false}, row{"72 55", false, false}}) {
        card->set_bytes(0, hex(r.id));
        // The build decides which pairs count. The standard build takes 31 or 69 followed by 35 or
        // 3A, in each of the four combinations; the compatibility build takes 31 3A alone of the
        // pairs listed.
        const bool accepted = CARDRW_COMPAT ? r.compatibility : r.standard;
        EXPECT_EQ(chk_1604(handle), accepted ? err_ok : err_card_type) << r.id;
    }
    card->set_bytes(0, hex("12 34"));
    scoped_id_codes codes(cards::id_slot_1604, 1, hex("12 34"));
    EXPECT_EQ(chk_1604(handle), err_ok);
    EXPECT_EQ(chk_1604b(handle), -0x85) << "a frame for the 1604B is not this card's";
    fault("silent");
    EXPECT_EQ(chk_1604(handle), err_timeout);
}

TEST_F(At88sc1604b, DetectsItsPairAndSlotTwo) {
    EXPECT_EQ(chk_1604b(handle), err_ok);
    card->set_bytes(0, hex("12 34"));
    EXPECT_EQ(chk_1604b(handle), err_card_type);
    {
        // The inner block limits the slot's value to these two calls.
        scoped_id_codes codes(cards::id_slot_1604b, 1, hex("12 34"));
        EXPECT_EQ(chk_1604b(handle), err_ok);
        EXPECT_EQ(chk_1604c(handle), err_card_type) << "chk_1604c consults no slot";
    }
    card->set_bytes(0, hex("72 55"));
    EXPECT_EQ(chk_1604c(handle), err_ok);
    // A reply with a bad check byte has its own error and is not taken for a different card.
    fault("bcc");
    EXPECT_EQ(chk_1604b(handle), err_bcc);
}

}  // namespace
}  // namespace cardrw::test
