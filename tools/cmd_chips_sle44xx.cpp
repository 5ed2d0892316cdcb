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
                              .detect = chk_4442,
                              .size = 256,
                              .code_length = 3}};
const chip_registrar sle4432{{.name = "sle4432",
                              .about = "SLE4432: 256 bytes, no code",
                              .read = flat_read<srd_4432>,
                              .write = flat_write<swr_4432>,
                              .detect = chk_4432,
                              .size = 256}};
const chip_registrar c2042{{.name = "2042",
                            .about = "2042: the SLE4442 command set, identified on its own",
                            .read = flat_read<srd_2042>,
                            .write = flat_write<swr_2042>,
                            .present_code = code_of<csc_2042>,
                            .attempts = rsct_2042,
                            .detect = chk_2042,
                            .size = 256,
                            .code_length = 3,
                            .pcsc_name = ""}};

const chip_registrar sle4428{{.name = "sle4428",
                              .about = "SLE4428: 1024 bytes with protect bits, 2-byte code, 8 attempts",
                              .read = flat_read<srd_4428>,
                              .write = flat_write<swr_4428>,
                              .present_code = code_of<csc_4428>,
                              .attempts = rsct_4428,
                              .detect = chk_4428,
                              .size = 1024,
                              .code_length = 2}};
const chip_registrar sle4418{{.name = "sle4418",
                              .about = "SLE4418: 1024 bytes with protect bits, no code",
                              .read = flat_read<srd_4418>,
                              .write = flat_write<swr_4418>,
                              .detect = chk_4418,
                              .detect_untested = true,
                              .size = 1024}};
const chip_registrar sle4404{{.name = "sle4404",
                              .about = "SLE4404: 52 bytes, 2-byte code, 4 attempts",
                              .read = flat_read<srd_4404>,
                              .write = flat_write<swr_4404>,
                              .erase = flat_erase<ser_4404>,
                              .present_code = code_of<csc_4404>,
                              .attempts = rsct_4404,
                              .detect = chk_4404,
                              .size = 52,
                              .code_length = 2}};
const chip_registrar sle4406{{.name = "sle4406",
                              .about = "SLE4406: 13 bytes, 3-byte code, 8 attempts",
                              .read = flat_read<srd_4406>,
                              .write = flat_write<swr_4406>,
                              .present_code = code_of<csc_4406>,
                              .attempts = rsct_4406,
                              .detect = chk_4406,
                              .size = 13,
                              .code_length = 3}};

}  // namespace
}  // namespace cardrw::tool
