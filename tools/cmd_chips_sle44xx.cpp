// The SLE44xx chips of the tool's card commands.
#include "cardrw.h"
#include "tools/chips.h"

namespace cardrw::tool {
namespace {

const chip_registrar sle4442{{.name = "sle4442",
                              .about = "SLE4442: 256 bytes, 3-byte code, 3 attempts",
                              .read = flat_read<srd_4442>,
                              .write = flat_write<swr_4442>,
                              .present_code = code_of<csc_4442>,
                              .attempts = rsct_4442,
                              .detect = chk_4442}};
const chip_registrar sle4432{{.name = "sle4432",
                              .about = "SLE4432: 256 bytes, no code",
                              .read = flat_read<srd_4432>,
                              .write = flat_write<swr_4432>,
                              .detect = chk_4432}};
const chip_registrar c2042{{.name = "2042",
                            .about = "2042: the SLE4442 command set, identified on its own",
                            .read = flat_read<srd_2042>,
                            .write = flat_write<swr_2042>,
                            .present_code = code_of<csc_2042>,
                            .attempts = rsct_2042,
                            .detect = chk_2042}};

}  // namespace
}  // namespace cardrw::tool
