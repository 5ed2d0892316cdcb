// The command table. Where one name begins another, the longer stands first
// (swr_93c46a before swr_93c46, the 1604B commands before the 1604 ones), so
// that the first entry a name begins with is the right one.
#include "script/table.h"

#include <cstring>
#include <iterator>

namespace cardrw::script {
namespace {

// Maps an export's function type to its shape. The primary template has no body, so an export
// whose argument list has no specialisation below stops the build instead of getting a wrong
// shape.
template <class F>
constexpr shape shape_of();
// One word names both the alias in fn and the enumerator in shape. The aliases must stay distinct
// types: a second alias for an existing signature would specialise shape_of twice.
#define CARDRW_SCRIPT_SHAPE(s)          \
    template <>                         \
    constexpr shape shape_of<fn::s>() { \
        return shape::s;                \
    }
CARDRW_SCRIPT_SHAPE(range_in)
CARDRW_SCRIPT_SHAPE(range_out)
CARDRW_SCRIPT_SHAPE(zone_in)
CARDRW_SCRIPT_SHAPE(zone_out)
CARDRW_SCRIPT_SHAPE(page_in)
CARDRW_SCRIPT_SHAPE(page_out)
CARDRW_SCRIPT_SHAPE(erase)
CARDRW_SCRIPT_SHAPE(zone_erase)
CARDRW_SCRIPT_SHAPE(code)
CARDRW_SCRIPT_SHAPE(fetch_n)
CARDRW_SCRIPT_SHAPE(fetch_text)
CARDRW_SCRIPT_SHAPE(fetch_value)
CARDRW_SCRIPT_SHAPE(fetch_zone_value)
CARDRW_SCRIPT_SHAPE(fetch_bytes)
CARDRW_SCRIPT_SHAPE(plain)
CARDRW_SCRIPT_SHAPE(plain_value)
CARDRW_SCRIPT_SHAPE(plain_rate)
CARDRW_SCRIPT_SHAPE(exchange)
#undef CARDRW_SCRIPT_SHAPE

struct area_spec {
    // Entries that give no area, such as the chk_ ones, keep these defaults: no zones and an area
    // of 0.
    roles args = roles::address;
    int32_t capacity = 0;
    // When set, command::area looks up the zone here and ignores capacity.
    const int32_t* zones = nullptr;
    uint8_t zone_count = 0;
    // 2 where one unit read yields two bytes: srd_93c46a over its whole area counts 64 units and
    // gives 128 bytes.
    uint8_t unit_bytes = 1;
};

// F is deduced from the export itself, so the shape and the union member that export_fn fills both
// follow from its declaration. A changed signature moves the entry to another shape or fails to
// compile. The pattern is not checked against the type and must be kept in step by hand.
template <class F>
constexpr command entry(const char* name, const char* export_name, F f, pattern how, area_spec a = {}) {
    // The values are positional, in the order of command's members, and must follow any change to
    // that order.
    return {name,    export_name,  shape_of<F>(), how,          a.args, a.capacity,
            a.zones, a.zone_count, a.unit_bytes,  export_fn(f), true};
}
// An export that this library does not have yet: the command fails with 254.
template <class F>
constexpr command absent(const char* name, pattern how, area_spec a = {}, const char* export_name = nullptr) {
    return {name,          export_name ? export_name : name,
            shape_of<F>(), how,
            a.args,        a.capacity,
            a.zones,       a.zone_count,
            a.unit_bytes,  export_fn(F(nullptr)),
            false};
}

// The capacity counts units, which need not be bytes: swr_93c46a passes 64 for 64 words.
constexpr area_spec bytes(int32_t capacity) { return {roles::address, capacity}; }
// Taking the array by reference yields its length, so the zone count cannot drift from the table.
// The spec keeps a pointer to the array, which must therefore live as long as the command table.
template <size_t N>
constexpr area_spec zoned(const int32_t (&z)[N]) {
    return {roles::zone, 0, z, uint8_t(N)};
}
// 2048 pages of 264 bytes, 540672 bytes in all. The area spans the whole chip, not one page.
constexpr area_spec flash{roles::page, 2048 * 264};

// Areas by zone.
constexpr int32_t at102[] = {22, 70, 86};
// Indexed by arg1: zone 1 has 1195 bytes, while zone 5 lies past the end and gets an area of 0.
constexpr int32_t at1604_write[] = {21, 1195, 256, 256, 258};
// Reads have limits of their own, larger than the write limits in zones 0 to 3 (780 against 256 in
// zone 2) and equal in zone 4, so one table cannot serve both.
constexpr int32_t at1604_read[] = {2007, 1980, 780, 519, 258};
constexpr int32_t at1604b_write[] = {21, 512, 512, 512, 461};
constexpr int32_t at1604b_read[] = {2042, 2015, 1497, 979, 461};

using P = pattern;

// Gives entry its first three arguments from one word: script name, export name and function. It
// suits exports spelled in lower case, as script names are; write_45 and read_45 are written out
// below because their exports begin with a capital.
#define E(name) #name, #name, name

// The sixteen commands of an AT88SC1604 chip; write and erase share an area.
#define AT1604_FAMILY(chip, write_zones, read_zones)                                                          \
    entry(E(swr_##chip), P::write, zoned(write_zones)), entry(E(srd_##chip), P::read, zoned(read_zones)),     \
        entry(E(ser_##chip), P::erase, zoned(write_zones)), entry(E(csc_##chip), P::code),                    \
        entry(E(wsc_##chip), P::code), entry(E(rsc_##chip), P::fetch), entry(E(rsct_##chip), P::fetch),       \
        entry(E(cesc_##chip), P::code), entry(E(wesc_##chip), P::code), entry(E(resc_##chip), P::fetch),      \
        entry(E(resct_##chip), P::fetch), entry(E(clrpr_##chip), P::plain), entry(E(clrrd_##chip), P::plain), \
        entry(E(fakefus_##chip), P::plain), entry(E(psnl_##chip), P::plain), entry(E(chk_##chip), P::plain)

// A new name that begins with an existing one goes above it. Pairs such as rsc_4442 and rsct_4442
// may stand in either order, since they already differ at the fourth character.
constexpr command table[] = {
    // AT24C
    entry(E(swr_24c01a), P::write, bytes(128)),
    entry(E(srd_24c01a), P::read, bytes(128)),
    entry(E(chk_24c01a), P::plain),
    entry(E(swr_24c02), P::write, bytes(256)),
    entry(E(srd_24c02), P::read, bytes(256)),
    entry(E(chk_24c02), P::plain),
    entry(E(swr_24c04), P::write, bytes(512)),
    entry(E(srd_24c04), P::read, bytes(512)),
    entry(E(chk_24c04), P::plain),
    entry(E(swr_24c08), P::write, bytes(1024)),
    entry(E(srd_24c08), P::read, bytes(1024)),
    entry(E(chk_24c08), P::plain),
    entry(E(swr_24c16), P::write, bytes(2048)),
    entry(E(srd_24c16), P::read, bytes(2048)),
    entry(E(chk_24c16), P::plain),
    entry(E(swr_24c64), P::pieces_write, bytes(8192)),
    entry(E(srd_24c64), P::pieces_read, bytes(8192)),
    entry(E(chk_24c64), P::plain),
    // AT93C; the 93C46A counts 16-bit words
    entry(E(swr_93c46a), P::words_write, bytes(64)),
    entry(E(srd_93c46a), P::words_read, {roles::address, 64, nullptr, 0, 2}),
    entry(E(eral_93c46a), P::plain),
    entry(E(chk_93c46a), P::plain),
    entry(E(swr_93c46), P::write, bytes(128)),
    entry(E(srd_93c46), P::read, bytes(128)),
    entry(E(eral_93c46), P::plain),
    entry(E(chk_93c46), P::plain),
    // AT45D041
    entry(E(swr_45d041), P::pieces_write, flash),
    entry(E(srd_45d041), P::pieces_read, flash),
    entry(E(rdstrg_45d041), P::fetch),
    entry(E(chk_45d041), P::plain),
    // SLE4442 and SLE4432
    entry(E(swr_4442), P::write, bytes(256)),
    entry(E(srd_4442), P::read, bytes(256)),
    entry(E(csc_4442), P::code),
    entry(E(wsc_4442), P::code),
    entry(E(rsc_4442), P::fetch),
    entry(E(rsct_4442), P::fetch),
    entry(E(pwr_4442), P::write, bytes(32)),
    entry(E(prd_4442), P::fetch),
    entry(E(chk_4442), P::plain),
    entry(E(swr_4432), P::write, bytes(256)),
    entry(E(srd_4432), P::read, bytes(256)),
    entry(E(pwr_4432), P::write, bytes(32)),
    entry(E(prd_4432), P::fetch),
    entry(E(chk_4432), P::plain),
    // SLE4404
    entry(E(swr_4404), P::write, bytes(52)),
    entry(E(srd_4404), P::read, bytes(52)),
    entry(E(csc_4404), P::code),
    entry(E(wsc_4404), P::code),
    entry(E(rsc_4404), P::fetch),
    entry(E(rsct_4404), P::fetch),
    entry(E(cesc_4404), P::code),
    entry(E(wesc_4404), P::code),
    entry(E(resc_4404), P::fetch),
    entry(E(resct_4404), P::fetch),
    entry(E(ser_4404), P::erase, bytes(14)),
    entry(E(fakefus_4404), P::plain),
    entry(E(clrpr_4404), P::plain),
    entry(E(clrrd_4404), P::plain),
    entry(E(psnl_4404), P::plain),
    entry(E(chk_4404), P::plain),
    // SLE4406
    entry(E(swr_4406), P::write, bytes(13)),
    entry(E(srd_4406), P::read, bytes(13)),
    entry(E(csc_4406), P::code),
    entry(E(wsc_4406), P::code),
    entry(E(rsc_4406), P::fetch),
    entry(E(rsct_4406), P::fetch),
    entry(E(eswc_4406), P::plain),
    entry(E(psnl_4406), P::plain),
    entry(E(chk_4406), P::plain),
    // SLE4428 and SLE4418; rdwpb_ reads two bytes per address
    entry(E(swr_4428), P::write, bytes(1024)),
    entry(E(srd_4428), P::read, bytes(1024)),
    entry(E(wrwpb_4428), P::write, bytes(1024)),
    entry(E(rdwpb_4428), P::read, {roles::address, 1024, nullptr, 0, 2}),
    entry(E(csc_4428), P::code),
    entry(E(wsc_4428), P::code),
    entry(E(rsc_4428), P::fetch),
    entry(E(rsct_4428), P::fetch),
    entry(E(pwr_4428), P::write, bytes(1024)),
    entry(E(chk_4428), P::plain),
    entry(E(swr_4418), P::write, bytes(1024)),
    entry(E(srd_4418), P::read, bytes(1024)),
    entry(E(wrwpb_4418), P::write, bytes(1024)),
    entry(E(rdwpb_4418), P::read, {roles::address, 1024, nullptr, 0, 2}),
    entry(E(pwr_4418), P::write, bytes(1024)),
    entry(E(chk_4418), P::plain),
    // AT88SC102
    entry(E(swr_102), P::write, zoned(at102)),
    entry(E(srd_102), P::read, zoned(at102)),
    entry(E(ser_102), P::erase, zoned(at102)),
    entry(E(csc_102), P::code),
    entry(E(wsc_102), P::code),
    entry(E(rsc_102), P::fetch),
    entry(E(rsct_102), P::fetch),
    entry(E(cesc_102), P::code),
    entry(E(wesc_102), P::code),
    entry(E(resc_102), P::fetch),
    entry(E(resct_102), P::fetch),
    entry(E(clrpr_102), P::plain),
    entry(E(clrrd_102), P::plain),
    entry(E(fakefus_102), P::plain),
    entry(E(psnl_102), P::plain),
    entry(E(chk_102), P::plain),
    // AT88SC1604B, then AT88SC1604
    AT1604_FAMILY(1604b, at1604b_write, at1604b_read),
    AT1604_FAMILY(1604, at1604_write, at1604_read),
    // The reader
    entry(E(srd_ver), P::fetch),
    entry(E(set_baud), P::plain),
    entry(E(cmp_dvsc), P::code),
    entry(E(srd_dvsc), P::fetch),
    entry(E(swr_dvsc), P::code),
    entry(E(setsc_md), P::plain),
    entry(E(turn_on), P::plain),
    entry(E(turn_off), P::plain),
    entry(E(auto_pull), P::plain),
    entry(E(get_status), P::fetch),
    entry(E(swr_eeprom), P::write, bytes(384)),
    entry(E(srd_eeprom), P::read, bytes(384)),
    entry(E(srd_snr), P::fetch),
    entry(E(dv_beep), P::plain),
    // AT45D041 page functions, and the microprocessor card
    entry("write_45", "Write_45", Write_45, P::pieces_write, flash),
    entry("read_45", "Read_45", Read_45, P::pieces_read, flash),
    entry(E(cpu_reset), P::reset),
    entry(E(cpu_protocol), P::exchange),
};

#undef E
#undef AT1604_FAMILY

// Catches an entry dropped or added by accident. A deliberate change must raise or lower this
// number; one AT1604_FAMILY line counts for sixteen.
static_assert(std::size(table) == 151);

}  // namespace

std::span<const command> command_table() { return table; }

// Compares no more than the length of the table's name, so text after it does not prevent a match:
// srd_4442x finds srd_4442. Case matters, and name must not be null. An empty or shortened name
// such as swr_ finds nothing.
const command* find_command(const char* name) {
    // The first hit wins: if swr_93c46 were tried first, swr_93c46a would match on its nine
    // characters and its words would be counted as bytes.
    for (const command& c : table)
        if (std::strncmp(name, c.name, std::strlen(c.name)) == 0) return &c;
    return nullptr;
}

}  // namespace cardrw::script
