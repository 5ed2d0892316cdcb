// The AT88SC101, AT88SC102 and AT88SC1604 family in the tool's card
// commands. The 102 and the 1604 family name places as ZONE:ADDRESS. On the
// 1604 family verify-code (and a code given for an operation) is the issuer's
// security code, the code of zone 0, with its attempt counter. The 102 and
// the 1604 family take "all": the image of their absolute addresses from 0,
// as the PC/SC driver maps them (cards/at88sc_zones.h), each zone from its
// base to the next one's, its codes and counters with it. A write of the
// whole image leaves the codes, counters and other bytes between the zones'
// writable parts alone.
#include <array>

#include "cardrw.h"
#include "cards/at88sc_zones.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

using cards::at88sc::zone_map;

// Describes five AT88SC chips to the card commands, one constant chip_registrar object per chip.
// The 101 uses the flat adapters and plain addresses, while the other four use the zoned adapters
// and set .zoned to match. Code and counter calls of the 1604 family take a zone as an extra
// argument, so two small templates fix it at issuer_zone and give those calls the shape the shared
// fields expect. The other zones' codes are therefore out of reach through these entries.
constexpr int16_t issuer_zone = 0;

// Each zone's units in the image: from its base to the next zone's (the end).
constexpr std::array<uint16_t, 5> spans(const zone_map& z) {
    std::array<uint16_t, 5> out{};
    for (uint32_t i = 0; i < z.zones; ++i) out[i] = uint16_t((i + 1 < z.zones ? z.base[i + 1] : z.end) - z.base[i]);
    return out;
}
constexpr auto spans_102 = spans(cards::at88sc::zones_102);
constexpr auto spans_1604 = spans(cards::at88sc::zones_1604);
constexpr auto spans_1604b = spans(cards::at88sc::zones_1604b);
constexpr auto spans_1604c = spans(cards::at88sc::zones_1604c);

// The sizes the registrations below name, as numbers (the Python package's
// tests read them from this file).
static_assert(cards::at88sc::zones_102.end == 178 && cards::at88sc::zones_1604.end == 2007 &&
              cards::at88sc::zones_1604b.end == 2042 && cards::at88sc::zones_1604c.end == 2011);

template <const zone_map& Z>
bool kept(uint32_t linear) {
    return cards::at88sc::kept_in_image(Z, linear);
}

// F is a template argument, not a stored pointer, so each library function yields a plain function
// of its own that can sit in .present_code. Handle, length and code pass through, and the
// library's result comes back unchanged.
template <auto F>
int16_t issuer_code(int32_t h, int16_t n, uint8_t* code) {
    return F(h, issuer_zone, n, code);
}
// Carries CARDRW_CALL because .attempts also takes library functions such as rsct_101 directly, so
// the wrapper has to be declared the way they are.
template <auto F>
int16_t CARDRW_CALL issuer_attempts(int32_t h, int16_t* left) {
    return F(h, issuer_zone, left);
}

const chip_registrar at88sc101{{.name = "101",
                                .about = "AT88SC101: 172 bytes, 2-byte code, 8 attempts",
                                .read = flat_read<srd_101>,
                                .write = flat_write<swr_101>,
                                .erase = flat_erase<ser_101>,
                                .present_code = code_of<csc_101>,
                                .attempts = rsct_101,
                                .detect = chk_101,
                                .size = 172,
                                .code_length = 2,
                                .pcsc_name = "at88sc101"}};
const chip_registrar at88sc102{{.name = "102",
                                .about = "AT88SC102: zones 0..2 of 22, 70 and 86 bytes; 2-byte code, 4 attempts",
                                .read = zoned_read<srd_102>,
                                .write = zoned_write<swr_102>,
                                .erase = zoned_erase<ser_102>,
                                .present_code = code_of<csc_102>,
                                .attempts = rsct_102,
                                .detect = chk_102,
                                .zoned = true,
                                .size = 178,
                                .zone_sizes = spans_102.data(),
                                .zone_count = 3,
                                .code_length = 2,
                                .kept_in_whole = kept<cards::at88sc::zones_102>,
                                .pcsc_name = "at88sc102"}};
const chip_registrar at88sc1604{{.name = "1604",
                                 .about = "AT88SC1604: zones 0..4, a 2-byte code per zone (zone 0's here)",
                                 .read = zoned_read<srd_1604>,
                                 .write = zoned_write<swr_1604>,
                                 .erase = zoned_erase<ser_1604>,
                                 .present_code = issuer_code<csc_1604>,
                                 .attempts = issuer_attempts<rsct_1604>,
                                 .detect = chk_1604,
                                 .zoned = true,
                                 .size = 2007,
                                 .zone_sizes = spans_1604.data(),
                                 .zone_count = 5,
                                 .code_length = 2,
                                 .kept_in_whole = kept<cards::at88sc::zones_1604>,
                                 .pcsc_name = "at88sc1604"}};
const chip_registrar at88sc1604b{{.name = "1604b",
                                  .about = "AT88SC1604B: zones 0..4, a 2-byte code per zone (zone 0's here)",
                                  .read = zoned_read<srd_1604b>,
                                  .write = zoned_write<swr_1604b>,
                                  .erase = zoned_erase<ser_1604b>,
                                  .present_code = issuer_code<csc_1604b>,
                                  .attempts = issuer_attempts<rsct_1604b>,
                                  .detect = chk_1604b,
                                  .zoned = true,
                                  .size = 2042,
                                  .zone_sizes = spans_1604b.data(),
                                  .zone_count = 5,
                                  .code_length = 2,
                                  .kept_in_whole = kept<cards::at88sc::zones_1604b>,
                                  .pcsc_name = "at88sc1604b"}};
const chip_registrar at88sc1604c{{.name = "1604c",
                                  .about = "AT88SC1604C: zones 0..4, a 2-byte code per zone (zone 0's here)",
                                  .read = zoned_read<srd_1604c>,
                                  .write = zoned_write<swr_1604c>,
                                  .erase = zoned_erase<ser_1604c>,
                                  .present_code = issuer_code<csc_1604c>,
                                  .attempts = issuer_attempts<rsct_1604c>,
                                  .detect = chk_1604c,
                                  .zoned = true,
                                  .size = 2011,
                                  .zone_sizes = spans_1604c.data(),
                                  .zone_count = 5,
                                  .code_length = 2,
                                  .kept_in_whole = kept<cards::at88sc::zones_1604c>,
                                  .pcsc_name = "at88sc1604c"}};

}  // namespace
}  // namespace cardrw::tool
