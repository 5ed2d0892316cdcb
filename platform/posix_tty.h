// Terminal-device calls of the POSIX backend that need the kernel's own
// termios2 interface (any bit rate, 28800 included). They live in a unit of
// their own because the kernel headers clash with <termios.h>.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace cardrw::platform::posix {

bool tty_get_line(int fd, line_settings& s);
// Every setting of the tty, whole (the kernel's termios2 as bytes), and
// putting them back exactly.
bool tty_save_state(int fd, std::vector<uint8_t>& state);
bool tty_restore_state(int fd, const std::vector<uint8_t>& state);
// Applies s on top of the device's current settings in raw mode: no echo, no
// canonical input, no output processing, no signals, receiver on. A rate of
// 0 is refused: the driver would take it as "hang up".
bool tty_set_line(int fd, const line_settings& s);
bool tty_get_rate(int fd, uint32_t& rate);
bool tty_set_exclusive(int fd, bool on);
// Whether another holder already set the exclusive flag; false when unknown.
bool tty_is_exclusive(int fd);
bool tty_purge(int fd);
// Discards output not yet sent (so that closing does not wait for it).
bool tty_discard_output(int fd);
// Bytes written but not yet sent; false where the device cannot tell.
bool tty_output_pending(int fd, int& count);
// Whether the transmitter's shift register is empty too; false where the
// driver cannot tell (pseudo-terminals, some USB adapters).
bool tty_transmitter_empty(int fd, bool& empty);
// Asks the driver for low-latency mode (USB-serial adapters then pass on
// received bytes at once instead of after their latency timer). True when the
// flags were changed; previous then holds the driver's flags before. False,
// with nothing changed, where the driver has no such flags, refuses the
// change or is in low-latency mode already.
bool tty_request_low_latency(int fd, int& previous);
// Puts the driver's serial flags back to flags, its other settings as they are.
bool tty_restore_serial_flags(int fd, int flags);

}  // namespace cardrw::platform::posix
