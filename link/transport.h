// Carrying one command frame to the reader and one reply back. The handle
// picks the way: 6666 and 8888 are the reader on the parallel port, any other
// value a serial-port handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/results.h"

namespace cardrw::link {

constexpr int32_t nibble_handle = CARDRW_HANDLE_NIBBLE;
constexpr int32_t byte_handle = CARDRW_HANDLE_BYTE;
constexpr bool is_parallel(int32_t handle) { return handle == nibble_handle || handle == byte_handle; }

// Time limits of the serial receive routines, in milliseconds.
constexpr uint32_t next_byte_limit = 200;
constexpr uint32_t first_byte_limit = 2000;
constexpr uint32_t long_first_byte_limit = 8000;

uint32_t tick_ms();
// Waits until the tick counter has advanced by at least ms.
void delay_ms(uint16_t ms);

result read_serial_byte(int32_t handle, uint8_t* out, uint32_t limit_ms);
result read_serial_block(int32_t handle, uint8_t* buffer, uint32_t n);

// Purges the port, writes the first n bytes and returns once they have left
// the transmitter.
result send_frame(int32_t handle, int16_t n, const uint8_t* frame);

// Each receive routine stores the reply as received, header included, in
// reply[0..size). A reply longer than size is read to its end, stored only
// up to size, and gives err_length.
result receive_reply(int32_t handle, uint8_t* reply, size_t size);       // low length byte only
result receive_long_reply(int32_t handle, uint8_t* reply, size_t size);  // 8 s first byte, full length
result receive_block_reply(int32_t handle, uint8_t* reply, size_t size); // two block reads

enum class receiver { reply, long_reply, block_reply };

// send_frame, one receive routine, then the reply status: 0, the first
// failing routine's code, or minus a non-zero status.
result exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size,
                receiver how = receiver::reply);

// The parallel-port branches of the routines above.
result parallel_send_frame(int32_t handle, int16_t n, const uint8_t* frame);
result parallel_receive(int32_t handle, uint8_t* reply, size_t size, uint32_t first_limit_ms);

}  // namespace cardrw::link
