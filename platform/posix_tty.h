// Terminal-device calls of the POSIX backend that need the kernel's own
// termios2 interface (any bit rate, 28800 included). They live in a unit of
// their own because the kernel headers clash with <termios.h>.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace cardrw::platform::posix {

bool tty_get_line(int fd, line_settings& s);
// Applies s on top of the device's current settings in raw mode: no echo, no
// canonical input, no output processing, no signals, receiver on.
bool tty_set_line(int fd, const line_settings& s);
bool tty_get_rate(int fd, uint32_t& rate);
bool tty_set_exclusive(int fd, bool on);
bool tty_purge(int fd);
// Bytes written but not yet sent; false where the device cannot tell.
bool tty_output_pending(int fd, int& count);

}  // namespace cardrw::platform::posix
