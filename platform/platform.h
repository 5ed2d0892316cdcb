// The seam between the library and the operating system: a serial port, the
// millisecond tick counter and pauses. One backend is active at a time: the
// native one (POSIX termios or Win32) unless a test or the tool installs the
// virtual one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cardrw::platform {

// Read and write time-outs, as a serial driver takes them: a read of n bytes
// gives up when no byte came for read_interval_ms after the previous one, or
// when read_total_multiplier_ms * n + read_total_constant_ms have passed.
// A zero field means "no such limit".
struct timeouts {
    uint32_t read_interval_ms = 0;
    uint32_t read_total_multiplier_ms = 0;
    uint32_t read_total_constant_ms = 0;
    uint32_t write_total_multiplier_ms = 0;
    uint32_t write_total_constant_ms = 0;
};

// mark and space (a parity bit always 1 or always 0) are reported by the
// Win32 backend only.
enum class parity : uint8_t { none, odd, even, mark, space };

// line_settings::stop_bits of a Win32 line at one and a half stop bits.
constexpr uint8_t one_and_a_half_stop_bits = 15;

// The time bytes take on the line at rate bit/s: a start bit, 8 data bits
// and a stop bit each, rounded up to whole microseconds.
constexpr uint64_t line_time_us(uint64_t bytes, uint32_t rate) {
    return rate ? (bytes * 10'000'000ull + rate - 1) / rate : 0;
}

// The line settings the library controls. A backend keeps every other setting
// of the device as it read it, and reports these as the device has them, so
// that writing back what was read (to change the rate alone) changes nothing
// else.
struct line_settings {
    uint32_t rate = 9600;
    uint8_t data_bits = 8;
    platform::parity parity = parity::none;
    uint8_t stop_bits = 1;
    bool binary = true;
    bool xon_xoff_out = false;
    bool xon_xoff_in = false;
};

enum class open_status { ok, access_denied, failed };

// Why the last refused open_serial on this thread was refused, for messages
// that give the system's reason: a missing device, no permission, a device
// held by another program, or another failure in the system's words.
enum class open_reason : uint8_t { none, missing, denied, busy, other };
struct open_failure {
    open_reason reason = open_reason::none;
    std::string text;  // the system's description, empty where it gave none
};
open_failure last_open_failure();
void note_open_failure(open_reason reason, std::string text = {});

// One open serial port. Every call returns false when the system call behind
// it fails.
class serial_port {
public:
    virtual ~serial_port() = default;
    virtual bool set_buffer_sizes(uint32_t in, uint32_t out) = 0;
    virtual bool get_timeouts(timeouts& t) = 0;
    virtual bool set_timeouts(const timeouts& t) = 0;
    virtual bool get_line(line_settings& s) = 0;
    virtual bool set_line(const line_settings& s) = 0;
    // Ask to be told when the transmitter is empty (a no-op where the OS
    // needs no such request).
    virtual bool set_tx_empty_mask() = 0;
    // Wait until the bytes written have left the transmitter. The POSIX wait
    // is bounded by the write time-out plus the bytes' line time; the Win32
    // one (WaitCommEvent) lasts until the driver reports the event.
    virtual bool wait_tx_empty() = 0;
    // Abort pending reads and writes and clear both buffers.
    virtual bool purge() = 0;
    // Read up to n bytes under the time-outs; got tells how many came.
    virtual bool read(uint8_t* buffer, uint32_t n, uint32_t& got) = 0;
    virtual bool write(const uint8_t* data, uint32_t n, uint32_t& put) = 0;
    // Release the device. Called once, by the session that holds the port.
    virtual bool close() = 0;
    // Keeps every setting of the device as the system holds it, to put back
    // exactly with restore_settings (a probe leaves a line as it found it).
    // The default keeps what get_line and get_timeouts report.
    virtual bool keep_settings() { return kept_ = get_line(kept_line_) && get_timeouts(kept_timeouts_); }
    virtual bool restore_settings() { return kept_ && set_line(kept_line_) && set_timeouts(kept_timeouts_); }

private:
    bool kept_ = false;
    line_settings kept_line_{};
    timeouts kept_timeouts_{};
};

// A PC parallel port opened for this program: its three registers, used only
// while the port is claimed. Other programs (a printer driver, another
// program on the reader) share the port and take turns through the claim.
// A register access has no failure of its own: a port that stops answering
// reads as lines that never change, which the handshake's time limits catch.
class parallel_port {
public:
    // Releases a claim still held and closes the device.
    virtual ~parallel_port() = default;
    // Takes the port for this program, waiting at most limit_ms while another
    // program holds it. false, with the reason in last_error, when it was not
    // granted in time or the system refused; nothing is held then.
    virtual bool claim(uint32_t limit_ms) = 0;
    // Gives the port back, so that other programs can use it.
    virtual void release() = 0;
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_data() = 0;
    virtual uint8_t read_status() = 0;
    // The whole control byte. Bit 5 turns the data lines to input.
    virtual void write_control(uint8_t value) = 0;
};

// The system's parallel port at I/O base address base, reached through the
// device name (the parport device on Linux; the port instructions on
// Windows, where the system allows them). Opened, not yet claimed.
std::unique_ptr<parallel_port> open_native_parallel(uint16_t base, const char* name, open_status& status);

// Ends pauses early from another thread. A pause names the generation it
// began in and ends as soon as interrupt() has moved past it, so an interrupt
// that comes between two pauses of one wait is not lost.
class interrupter {
public:
    uint64_t generation() const;
    void interrupt();
    // Blocks in the system for up to ms of real time, or until the
    // generation is no longer since: true when interrupted.
    bool wait(uint32_t ms, uint64_t since);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
};

class backend {
public:
    virtual ~backend() = default;
    // Open a port by device name, exclusively.
    virtual std::unique_ptr<serial_port> open_serial(const char* name, open_status& status) = 0;
    // Open the parallel port at base, unclaimed; name is lpt_name(base).
    virtual std::unique_ptr<parallel_port> open_parallel(uint16_t base, const char* name, open_status& status) {
        return open_native_parallel(base, name, status);
    }
    virtual uint32_t tick_ms() = 0;
    // Block for at least ms milliseconds.
    virtual void sleep_ms(uint32_t ms) = 0;
    // Block for ms milliseconds, or less when i is interrupted after
    // generation since: true when interrupted.
    virtual bool pause_ms(uint32_t ms, interrupter& i, uint64_t since) { return i.wait(ms, since); }
};

// The system's reason for this thread's last failed open, read or write, as
// a backend recorded it ("" when none); for the frame trace.
const char* last_error();
void set_last_error(std::string reason);

// The active backend, and the native one of this system.
backend& current();
backend& native();
// Install b as the active backend; nullptr restores the native one.
void install(backend* b);

// A serial device of this machine: the name to open it by, and beside it
// what that name stands for (the device a stable link points at, or the
// system's own device name), empty where there is nothing to add.
struct port_entry {
    std::string name;
    std::string detail;
};
// The serial devices of this machine, stable names first; opens nothing.
// On POSIX the tree read is below the environment's CARDRW_DEVICE_ROOT when
// set (a directory holding dev/ and sys/), so that tests can lay one out.
std::vector<port_entry> list_serial_ports();

// Device name of a port number (0..19; any other value names port 0). A
// mapping set with set_port_path replaces the system's default name.
const char* default_port_name(int index);
std::string port_name(int16_t port);
bool set_port_path(int16_t port, const char* path);

// Device name of the parallel port at I/O base address base: a mapping set
// with set_lpt_path, else the system's default for the usual bases (empty
// when there is none). set_lpt_path with an empty or null path removes the
// mapping; false when the table of mappings is full.
std::string default_lpt_name(uint16_t base);
std::string lpt_name(uint16_t base);
bool set_lpt_path(uint16_t base, const char* path);

}  // namespace cardrw::platform
