// The reader on a PC parallel port: the port at lpt_base, driven through its
// data, status and control registers with a two-wire handshake. Bytes to the
// reader go over the data lines; bytes from it come as two half-bytes on
// status lines (nibble mode) or on the data lines turned round (byte mode).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "link/session.h"

namespace cardrw::link {

// The I/O base address of the parallel port in use; 0 until one is opened.
// Atomic: an opening may store it while another thread's transfer reads it.
extern std::atomic<uint16_t> lpt_base;

// Control register values.
constexpr uint8_t lpt_idle = 0x24;        // at opening, after a time-out, after a nibble-mode byte
constexpr uint8_t lpt_send = 0x0D;        // before a frame and around each byte written
constexpr uint8_t lpt_strobe = 0x0F;      // a written byte is on the data lines
constexpr uint8_t lpt_ask_nibble = 0x26;  // nibble mode: the next half-byte
constexpr uint8_t lpt_ask_byte = 0x27;    // byte mode: the next byte
constexpr uint8_t lpt_byte_taken = 0x25;  // byte mode: the byte was taken
constexpr uint8_t lpt_line = 0x80;        // status bit 7: the reader's handshake line

// Time limits of the handshake, in milliseconds.
constexpr uint32_t lpt_wait_limit = 800;
constexpr uint32_t lpt_first_limit = 3000;
constexpr uint32_t lpt_long_first_limit = 8000;

// How long taking the port waits while another program (or another thread
// of this one) holds it: the time a reply may take to begin.
constexpr uint32_t lpt_claim_limit = lpt_first_limit;

// The port is taken (the device opened and claimed) at its first use in an
// export and given back (released and closed) when the export ends, so that
// other programs can use it between exports. Outside an export each routine
// below takes it and gives it back itself. A port that cannot be taken gives
// err_port: no device, or one that another program held past
// lpt_claim_limit.

// Stores base in lpt_base and takes its port, leaving the control register
// at 0x24 and the data register at 0xFF. err_port when the port cannot be
// taken.
result lpt_open(uint16_t base);

// Gives back the port this thread holds, if any (the end of an export does;
// a long pause within one may): the next transfer takes it again.
void lpt_release();

// The handshake transfers, on the port at lpt_base: 0, err_timeout (with the
// control register at 0x24) when the line did not change in time, or err_port
// when the port cannot be taken.
result lpt_write_byte(uint8_t value);
result lpt_read_byte(lpt_mode mode, uint8_t* out);
// The first byte of a reply: each control write made three times, the first
// wait up to limit_ms, every wait ended only by three reads in a row at the
// awaited level, the value register read three times.
result lpt_read_first_byte(lpt_mode mode, uint8_t* out, uint32_t limit_ms);

// The transport of the parallel-port session for mode.
std::unique_ptr<transport> make_parallel_transport(lpt_mode mode);

}  // namespace cardrw::link
