// Opening the reader and the reader's own commands, for the parts of the
// library that build on them.
#pragma once

#include <cstdint>

#include "link/results.h"

namespace cardrw::device {

// Set once a reader's version text begins "VMQTA" (or, on the parallel port
// in nibble mode, "KWZ1"); never cleared.
extern uint8_t ext_reader_flag;
// Sets ext_reader_flag, and notes on the handle's session that its reader
// is an extended one.
void mark_extended(int32_t handle);

// Port numbers above this one name a parallel port's I/O base address.
constexpr int16_t last_serial_port = 100;

// The bit rates the reader supports, with their codes in the low nibble of
// the reader's configuration byte.
struct rate_code {
    int32_t rate;
    uint8_t code;
};
inline constexpr rate_code rate_codes[] = {
    {1200, 1}, {2400, 2}, {4800, 3}, {9600, 4}, {19200, 5}, {28800, 6}, {38400, 7}, {57600, 8}, {115200, 9},
};

// The code of rate, 0 when the reader does not support it.
constexpr uint8_t code_of_rate(int32_t rate) {
    for (const rate_code& r : rate_codes)
        if (r.rate == rate) return r.code;
    return 0;
}

// Any other requested rate opens at 9600.
constexpr bool accepted_rate(int32_t rate) { return code_of_rate(rate) != 0; }
// Read time-out per byte requested, chosen from the rate as requested.
uint32_t read_multiplier(int32_t rate);

// Opens a serial port and sets it up: buffers, time-outs (interval 200 ms,
// multiplier as given, write 200 ms), the rate (or 9600) 8N1 binary without
// XON/XOFF, the transmit-empty mask, and a purge. Returns a handle or
// err_access_denied / err_port.
int32_t open_serial(int16_t port, int32_t rate, uint32_t buffer_size, uint32_t multiplier);
// Opens the parallel port at I/O base port (lpt_base): 8888 when baud is 1
// (byte mode), else 6666; err_port when the port cannot be claimed. Nothing
// is sent to the reader.
int32_t open_parallel(int16_t port, int32_t baud);
// The plain open: ic_init without the version query, with 1024-byte buffers
// and a read multiplier of 200 whatever the rate.
int32_t open_port_plain(int16_t port, int32_t baud);

// One state query (command 0xB9). On success b is the state byte, 0 for the
// "no card" statuses. With ignore_status every other status counts as 0.
result query_state(int32_t handle, uint8_t& b, bool ignore_status = false);

}  // namespace cardrw::device
