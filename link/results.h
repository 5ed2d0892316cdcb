// Result codes of the library (the public header's err_ values) for internal use.
#pragma once

#include <cstdint>

#include "cardrw.h"

namespace cardrw {

using result = int16_t;

// Minus a reply status, as the 16-bit result an operation returns (0 for status 0).
constexpr result from_status(uint8_t status) { return result(-int(status)); }

// Reader statuses the library itself interprets.
constexpr uint8_t status_reader_present = 0x83;  // accepted as proof of a reader
constexpr uint8_t status_card_type = 0x85;       // the same value as err_card_type
constexpr uint8_t status_no_card = 0x86;
constexpr uint8_t status_no_card_alt = 0x89;

constexpr result present_code = from_status(status_reader_present);  // -131

}  // namespace cardrw

// True in the compatibility build. Only the sources compiled once per build
// see CARDRW_COMPAT (the build finds them by the names compat_build and
// CARDRW_COMPAT in them); a source compiled once for both builds that used
// this would not compile.
#ifdef CARDRW_COMPAT
namespace cardrw {
constexpr bool compat_build = CARDRW_COMPAT != 0;
}  // namespace cardrw
#endif
