// The AT88SC1608 in the tool's card commands. Places are ZONE:ADDRESS (a
// read may run on from zone 7 into zone 8); verify-code presents the secure
// code, write code 7, which guards the configuration area before
// personalisation.
#include <bit>

#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

constexpr int16_t secure_code = 7;

int16_t present_secure_code(int32_t h, int16_t n, uint8_t* code) { return csc_1608(h, secure_code, n, 0, code); }

// Each set bit of the code's counter byte is one attempt left.
int16_t CARDRW_CALL secure_code_attempts(int32_t h, int16_t* left) {
    uint8_t counter = 0;
    if (int16_t r = rsct_1608(h, secure_code, 1, 0, &counter)) return r;
    *left = int16_t(std::popcount(counter));
    return 0;
}

const chip_registrar at88sc1608{{.name = "1608",
                                 .about = "AT88SC1608: zones 0..7 of 256 bytes, zone 8 of 128; secure code",
                                 .read = zoned_read<srd_1608>,
                                 .write = zoned_write<swr_1608>,
                                 .present_code = present_secure_code,
                                 .attempts = secure_code_attempts,
                                 .detect = chk_1608,
                                 .zoned = true,
                                 .detect_after_card = true,
                                 .size = 8 * 256 + 128,
                                 .zone_size = 256,
                                 .code_length = 3,
                                 .pcsc_name = "at88sc1608"}};

}  // namespace
}  // namespace cardrw::tool
