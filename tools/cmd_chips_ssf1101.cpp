// The SSF1101 in the tool's card commands: places are PAGE:OFFSET, and a
// transfer may run on across page ends.
#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

const chip_registrar ssf1101{{.name = "ssf1101",
                              .about = "SSF1101: 512 pages of 1024 bytes (places PAGE:OFFSET)",
                              .read = zoned_read<srd_ssf1101>,
                              .write = zoned_write<swr_ssf1101>,
                              .detect = chk_ssf1101,
                              .erase_all = eral_ssf1101,
                              .zoned = true,
                              .size = 512 * 1024,
                              .zone_size = 1024,
                              .paged = true}};

}  // namespace
}  // namespace cardrw::tool
