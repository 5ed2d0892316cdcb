// Carrying one command frame to the reader and one reply back. Each routine
// finds the handle's session and goes through its transport: the serial line
// or the parallel port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/results.h"
#include "link/session.h"

namespace cardrw::platform {
class serial_port;
}

namespace cardrw::link {

// Time limits of the serial receive routines, in milliseconds.
constexpr uint32_t next_byte_limit = 200;
constexpr uint32_t first_byte_limit = 2000;
constexpr uint32_t long_first_byte_limit = 8000;

uint32_t tick_ms();
// Waits until the tick counter has advanced by at least ms.
void delay_ms(uint16_t ms);

// The transport of an open serial port.
std::unique_ptr<transport> make_serial_transport(std::unique_ptr<platform::serial_port> port);

// Purges the port, writes the first n bytes and returns once they have left
// the transmitter.
result send_frame(int32_t handle, int16_t n, const uint8_t* frame);

// Each receive routine stores the reply as received, header included, in
// reply[0..size). A reply longer than size is read to its end, stored only
// up to size, and gives err_length. An unknown handle gives err_read.
result receive_reply(int32_t handle, uint8_t* reply,
                     size_t size);  // low length byte only (serial)
result receive_long_reply(int32_t handle, uint8_t* reply,
                          size_t size);  // 8 s first byte, full length
result receive_block_reply(int32_t handle, uint8_t* reply,
                           size_t size);  // two block reads

// receive_reply: the routine of nearly everything. page_reply: its first-byte
// wait with the full 16-bit length on every transport (flash page pieces).
enum class receiver { reply, long_reply, block_reply, page_reply };

// The data bytes a reply carries, as the routine that received it counted them.
size_t received_data(const uint8_t* reply, receiver how);

// send_frame, then one receive routine: 0 or the first failing routine's
// code; the reply's status is left to the caller.
result transfer(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size,
                receiver how = receiver::reply);

// transfer, then the reply status: 0, the first failing routine's code, or
// minus a non-zero status.
result exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size,
                receiver how = receiver::reply);

// exchange() with a first-byte wait of first_ms for the reply (serial line):
// for a search that tries one request at several rates and must not wait
// the full limit at each rate where nothing answers.
result exchange_within(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, uint32_t first_ms);

// exchange() for a command the card takes long over: on a serial port the
// read interval and the per-byte read time-out are read_ms (no constant
// part, writes 200 ms in all) for this one exchange, and the port's own
// time-outs are put back after it, whatever the send and receive did. When
// they cannot be read first they are left as they are. A parallel-port
// handle has no such time-outs.
result slow_exchange(int32_t handle, const uint8_t* frame, size_t n, uint8_t* reply, size_t size, uint32_t read_ms,
                     receiver how = receiver::reply);

}  // namespace cardrw::link
