// The AT45D041 flash card in the tool's card commands. Places are
// PAGE:OFFSET (page 0..2047, offset 0..263); a transfer runs on across page
// ends.
#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

const chip_registrar at45d041{{.name = "45d041",
                               .about = "AT45D041 flash: 2048 pages of 264 bytes, places PAGE:OFFSET",
                               .read = zoned_read<srd_45d041>,
                               .write = zoned_write<swr_45d041>,
                               .detect = chk_45d041,
                               .zoned = true,
                               .size = 2048 * 264,
                               .zone_size = 264,
                               .paged = true}};

}  // namespace
}  // namespace cardrw::tool
