// The native backend on Windows: serial ports through the Win32
// communications API on a handle without overlapped I/O, GetTickCount for
// the tick counter and Sleep for pauses. Every wait blocks in the system.
// On real Windows both run on the system timer, usually 10 to 16 ms a step:
// a limit of 200 ms ends somewhere up to one step after 200 ms by the tick
// counter, which is what the limits are measured in.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/lasting.h"
#include "platform/platform.h"

namespace cardrw::platform {

namespace {

// Records the system's reason for a failed call: what failed, the error
// code and the system's message for it.
void note_last_error(const char* what) {
    const DWORD error = GetLastError();
    char message[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message,
                             sizeof message, nullptr);
    while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n' || message[n - 1] == ' ')) message[--n] = 0;
    set_last_error(std::string(what) + ": " + (n ? message : "unknown error") + " (error " + std::to_string(error) +
                   ")");
}

// The system's text for error code e, without its line end.
std::string system_message(DWORD e) {
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "system error " + std::to_string(e) : s;
}

COMMTIMEOUTS to_win32(const timeouts& t) {
    COMMTIMEOUTS c{};
    c.ReadIntervalTimeout = t.read_interval_ms;
    c.ReadTotalTimeoutMultiplier = t.read_total_multiplier_ms;
    c.ReadTotalTimeoutConstant = t.read_total_constant_ms;
    c.WriteTotalTimeoutMultiplier = t.write_total_multiplier_ms;
    c.WriteTotalTimeoutConstant = t.write_total_constant_ms;
    return c;
}

// Parity and stop bits map one to one, MARK, SPACE and 1.5 stop bits
// included: a line read and written back keeps them.
parity parity_of(BYTE p) {
    switch (p) {
        case ODDPARITY: return parity::odd;
        case EVENPARITY: return parity::even;
        case MARKPARITY: return parity::mark;
        case SPACEPARITY: return parity::space;
        default: return parity::none;
    }
}

BYTE to_win32(parity p) {
    switch (p) {
        case parity::odd: return ODDPARITY;
        case parity::even: return EVENPARITY;
        case parity::mark: return MARKPARITY;
        case parity::space: return SPACEPARITY;
        default: return NOPARITY;
    }
}

uint8_t stop_bits_of(BYTE b) {
    return b == TWOSTOPBITS ? 2 : b == ONE5STOPBITS ? one_and_a_half_stop_bits : 1;
}

BYTE stop_bits_to_win32(uint8_t n) {
    return n == 2 ? TWOSTOPBITS : n == one_and_a_half_stop_bits ? ONE5STOPBITS : ONESTOPBIT;
}

timeouts from_win32(const COMMTIMEOUTS& c) {
    timeouts t;
    t.read_interval_ms = c.ReadIntervalTimeout;
    t.read_total_multiplier_ms = c.ReadTotalTimeoutMultiplier;
    t.read_total_constant_ms = c.ReadTotalTimeoutConstant;
    t.write_total_multiplier_ms = c.WriteTotalTimeoutMultiplier;
    t.write_total_constant_ms = c.WriteTotalTimeoutConstant;
    return t;
}

class win32_port final : public serial_port {
public:
    explicit win32_port(HANDLE h) : h_(h) {}
    ~win32_port() override {
        if (h_ != INVALID_HANDLE_VALUE) close();
    }

    bool set_buffer_sizes(uint32_t in, uint32_t out) override { return SetupComm(h_, in, out) != 0; }

    bool get_timeouts(timeouts& t) override {
        COMMTIMEOUTS c{};
        if (!GetCommTimeouts(h_, &c)) return false;
        t = from_win32(c);
        return true;
    }
    bool set_timeouts(const timeouts& t) override {
        COMMTIMEOUTS c = to_win32(t);
        return SetCommTimeouts(h_, &c) != 0;
    }

    bool get_line(line_settings& s) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        s.rate = dcb.BaudRate;
        s.data_bits = dcb.ByteSize;
        s.parity = parity_of(dcb.Parity);
        s.stop_bits = stop_bits_of(dcb.StopBits);
        s.binary = dcb.fBinary != 0;
        s.xon_xoff_out = dcb.fOutX != 0;
        s.xon_xoff_in = dcb.fInX != 0;
        abort_on_error_ = dcb.fAbortOnError != 0;
        return true;
    }

    // Only the fields we control change; everything else stays as the
    // driver reports it.
    bool set_line(const line_settings& s) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        dcb.BaudRate = s.rate;
        dcb.ByteSize = s.data_bits;
        dcb.Parity = to_win32(s.parity);
        dcb.StopBits = stop_bits_to_win32(s.stop_bits);
        dcb.fBinary = s.binary;
        dcb.fOutX = s.xon_xoff_out;
        dcb.fInX = s.xon_xoff_in;
        abort_on_error_ = dcb.fAbortOnError != 0;
        return SetCommState(h_, &dcb) != 0;
    }

    bool set_tx_empty_mask() override { return SetCommMask(h_, EV_TXEMPTY) != 0; }

    // WaitCommEvent on a handle without overlapped I/O has no time-out: it
    // returns when the driver reports an event of the mask (EV_TXEMPTY), so
    // a driver that never reports one blocks the send here. After a write
    // that put no byte out (its time-out expired) no transmit-empty event
    // need ever come, so there is nothing to wait for. A success that reports
    // no event at all is still a success: the wait is over.
    bool wait_tx_empty() override {
        if (!last_write_put_) return false;
        DWORD events = 0;
        return WaitCommEvent(h_, &events, nullptr) != 0;
    }

    // A driver set to abort on errors (fAbortOnError) fails every read and
    // write after a line error until the error is cleared; clearing it here,
    // before each frame, limits a line error to the exchange it hit. Whether
    // there was anything to clear does not matter. The read-ahead holds bytes
    // the driver had received: they go too.
    bool purge() override {
        ahead_begin_ = ahead_end_ = 0;
        DWORD errors = 0;
        ClearCommError(h_, &errors, nullptr);
        return PurgeComm(h_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != 0;
    }

    // Bytes come from the read-ahead first. A read of one byte (the receive
    // routines read so) refills it with what the driver holds in one
    // ReadFile, which returns at once since that many bytes are there. Only
    // when nothing is there does a ReadFile of the bytes asked for wait,
    // under the port's time-outs. A block read goes to the driver as it is:
    // its gap limit runs in the driver from the first byte that call gets.
    bool read(uint8_t* buffer, uint32_t n, uint32_t& got) override {
        got = take(buffer, n);
        if (got == n) return true;
        if (n == 1) {
            COMSTAT stat{};
            DWORD errors = 0;
            if (!ClearCommError(h_, &errors, &stat)) {
                note_last_error("ClearCommError");
                return false;
            }
            // Clearing an error must not hide it from a driver that fails
            // reads on errors: the read fails as the driver's own would.
            if (errors && abort_on_error_) {
                set_last_error("read: the driver reported a line error (" + std::to_string(errors) + ")");
                return false;
            }
            if (stat.cbInQue > 0) {
                DWORD count = 0;
                const DWORD want = stat.cbInQue < ahead_.size() ? stat.cbInQue : DWORD(ahead_.size());
                if (!ReadFile(h_, ahead_.data(), want, &count, nullptr)) {
                    note_last_error("ReadFile");
                    return false;
                }
                ahead_begin_ = 0;
                ahead_end_ = count;
                got = take(buffer, n);
                if (got == n) return true;
            }
        }
        DWORD count = 0;
        const bool ok = ReadFile(h_, buffer + got, n - got, &count, nullptr) != 0;
        if (!ok) note_last_error("ReadFile");
        got += count;
        return ok;
    }

    bool write(const uint8_t* data, uint32_t n, uint32_t& put) override {
        DWORD count = 0;
        const bool ok = WriteFile(h_, data, n, &count, nullptr) != 0;
        if (!ok) note_last_error("WriteFile");
        put = count;
        last_write_put_ = ok && count > 0;
        return ok;
    }

    // The whole device control block and the time-outs, as the driver holds them.
    bool keep_settings() override {
        kept_dcb_ = DCB{};
        kept_dcb_.DCBlength = sizeof kept_dcb_;
        return kept_ = GetCommState(h_, &kept_dcb_) && GetCommTimeouts(h_, &kept_timeouts_);
    }
    bool restore_settings() override {
        return kept_ && SetCommState(h_, &kept_dcb_) && SetCommTimeouts(h_, &kept_timeouts_);
    }

    bool close() override {
        const bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    // Moves up to n bytes from the read-ahead to buffer; the count moved.
    uint32_t take(uint8_t* buffer, uint32_t n) {
        const uint32_t count = n < ahead_end_ - ahead_begin_ ? n : ahead_end_ - ahead_begin_;
        std::memcpy(buffer, ahead_.data() + ahead_begin_, count);
        ahead_begin_ += count;
        return count;
    }

    HANDLE h_;
    bool kept_ = false;
    DCB kept_dcb_{};
    COMMTIMEOUTS kept_timeouts_{};
    bool last_write_put_ = false;
    bool abort_on_error_ = false;
    std::array<uint8_t, 4096> ahead_{};
    uint32_t ahead_begin_ = 0, ahead_end_ = 0;
};

class win32_backend final : public backend {
public:
    std::unique_ptr<serial_port> open_serial(const char* name, open_status& status) override {
        note_open_failure(open_reason::none);
        // No sharing: a second open of the port is refused with access denied.
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            note_last_error("CreateFile");
            status = e == ERROR_ACCESS_DENIED ? open_status::access_denied : open_status::failed;
            // Without sharing, access denied is how Windows reports a port
            // that another program holds.
            note_open_failure(e == ERROR_ACCESS_DENIED                                 ? open_reason::busy
                              : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? open_reason::missing
                                                                                       : open_reason::other,
                              system_message(e));
            return nullptr;
        }
        status = open_status::ok;
        return std::make_unique<win32_port>(h);
    }

    uint32_t tick_ms() override { return GetTickCount(); }
    void sleep_ms(uint32_t ms) override { Sleep(ms); }
};

// COM10 and above exist only in the device namespace, hence the \\.\ form.
constexpr std::array<const char*, 20> port_names = {
    "COM1",       "COM2",       "COM3",       "COM4",       "COM5",       "COM6",       "COM7",
    "COM8",       "COM9",       "\\\\.\\COM10", "\\\\.\\COM11", "\\\\.\\COM12", "\\\\.\\COM13", "\\\\.\\COM14",
    "\\\\.\\COM15", "\\\\.\\COM16", "\\\\.\\COM17", "\\\\.\\COM18", "\\\\.\\COM19", "\\\\.\\COM20",
};

}  // namespace

backend& native() { return lasting<win32_backend>(); }

// Windows ends the other threads before a DLL's exit handlers run, wherever
// they were, perhaps holding the library's locks: nothing runs then, and the
// system closes the handles.
void at_process_exit(void (*)()) {}

const char* default_port_name(int index) { return port_names[index >= 0 && index < 20 ? size_t(index) : 0]; }

}  // namespace cardrw::platform
