// The AT88SC101, AT88SC102 and AT88SC1604 family in the tool's card
// commands. The 102 and the 1604 family name places as ZONE:ADDRESS. On the
// 1604 family verify-code (and a code given for an operation) is the issuer's
// security code, the code of zone 0, with its attempt counter.
#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

constexpr int16_t issuer_zone = 0;
// The 102's zones follow each other from absolute 0 (22, 70 and 86 bytes).
constexpr uint16_t zones_102[] = {22, 70, 86};

template <auto F>
int16_t issuer_code(int32_t h, int16_t n, uint8_t* code) {
    return F(h, issuer_zone, n, code);
}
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
                                .zone_sizes = zones_102,
                                .zone_count = 3,
                                .code_length = 2,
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
                                 .code_length = 2,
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
                                  .code_length = 2,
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
                                  .code_length = 2,
                                  .pcsc_name = "at88sc1604c"}};

}  // namespace
}  // namespace cardrw::tool
