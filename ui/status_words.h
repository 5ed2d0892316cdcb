// What an APDU's status word means (ISO/IEC 7816-4), for the APDU console.
#pragma once

#include <cstdint>
#include <string>

namespace cardrw::ui {

std::string explain_status(uint8_t sw1, uint8_t sw2);

}  // namespace cardrw::ui
