// The AT24C and AT93C serial EEPROM chips of the tool's card commands.
#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

const chip_registrar at24c01a{{.name = "24c01a",
                               .about = "AT24C01A: 128 bytes",
                               .read = flat_read<srd_24c01a>,
                               .write = flat_write<swr_24c01a>,
                               .detect = chk_24c01a,
                               .size = 128}};
const chip_registrar at24c02{{.name = "24c02",
                              .about = "AT24C02: 256 bytes",
                              .read = flat_read<srd_24c02>,
                              .write = flat_write<swr_24c02>,
                              .detect = chk_24c02,
                              .size = 256}};
const chip_registrar at24c04{{.name = "24c04",
                              .about = "AT24C04: 512 bytes",
                              .read = flat_read<srd_24c04>,
                              .write = flat_write<swr_24c04>,
                              .detect = chk_24c04,
                              .size = 512}};
const chip_registrar at24c08{{.name = "24c08",
                              .about = "AT24C08: 1024 bytes",
                              .read = flat_read<srd_24c08>,
                              .write = flat_write<swr_24c08>,
                              .detect = chk_24c08,
                              .size = 1024}};
const chip_registrar at24c16{{.name = "24c16",
                              .about = "AT24C16: 2048 bytes",
                              .read = flat_read<srd_24c16>,
                              .write = flat_write<swr_24c16>,
                              .detect = chk_24c16,
                              .size = 2048}};
const chip_registrar at24c32{{.name = "24c32",
                              .about = "AT24C32: 4096 bytes",
                              .read = flat_read<srd_24c32>,
                              .write = flat_write<swr_24c32>,
                              .detect = chk_24c32,
                              .size = 4096}};
const chip_registrar at24c64{{.name = "24c64",
                              .about = "AT24C64: 8192 bytes",
                              .read = flat_read<srd_24c64>,
                              .write = flat_write<swr_24c64>,
                              .detect = chk_24c64,
                              .size = 8192}};
const chip_registrar at93c46a{{.name = "93c46a",
                               .about = "AT93C46A: 64 words of 16 bits (addresses and lengths in words)",
                               .read = flat_read<srd_93c46a>,
                               .write = flat_write<swr_93c46a>,
                               .detect = chk_93c46a,
                               .erase_all = eral_93c46a,
                               .bytes_per_unit = 2,
                               .size = 64}};
const chip_registrar at93c46{{.name = "93c46",
                              .about = "AT93C46: 128 bytes",
                              .read = flat_read<srd_93c46>,
                              .write = flat_write<swr_93c46>,
                              .detect = chk_93c46,
                              .erase_all = eral_93c46,
                              .size = 128}};
const chip_registrar at93c57{{.name = "93c57",
                              .about = "AT93C57: 256 bytes",
                              .read = flat_read<srd_93c57>,
                              .write = flat_write<swr_93c57>,
                              .detect = chk_93c57,
                              .erase_all = eral_93c57,
                              .size = 256}};
const chip_registrar at93c66{{.name = "93c66",
                              .about = "AT93C66: 512 bytes",
                              .read = flat_read<srd_93c66>,
                              .write = flat_write<swr_93c66>,
                              .detect = chk_93c66,
                              .erase_all = eral_93c66,
                              .detect_after_card = true,
                              .size = 512}};

}  // namespace
}  // namespace cardrw::tool
