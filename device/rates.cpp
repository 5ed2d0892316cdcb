// The reader's line rate: changing it (set_baud), finding it (chk_baud) and
// opening at whatever rate the reader is set to (auto_init).
#include "cardrw.h"
#include "device/device.h"
#include "device/memory.h"
#include "link/parallel.h"
#include "link/session.h"
#include "link/trace.h"
#include "link/transport.h"
#include "platform/platform.h"

namespace cardrw::device {

constexpr uint32_t plain_buffers = 1024;
constexpr uint32_t plain_multiplier = 200;

int32_t open_port_plain(int16_t port, int32_t baud) {
    if (port > last_serial_port) return open_parallel(port, baud);
    return open_serial(port, baud, plain_buffers, plain_multiplier);
}

}  // namespace cardrw::device

namespace {

using namespace cardrw;
using namespace cardrw::device;

constexpr uint8_t code_9600 = code_of_rate(9600);
constexpr uint8_t parallel_mode_bits = 0xF0;

// The configuration byte c with its rate (or, for 0 and 1, its parallel
// mode) set for rate.
constexpr uint8_t new_config(uint8_t c, int32_t rate) {
    if (rate == 0) return uint8_t(c & 0x0F);                // nibble mode
    if (rate == 1) return uint8_t(c | parallel_mode_bits);  // byte mode
    const uint8_t code = code_of_rate(rate);
    return uint8_t((c & parallel_mode_bits) | (code ? code : code_9600));
}

// The rates chk_baud tries with a full open, after the plain open at 9600.
constexpr int32_t check_rates[] = {115200, 19200, 28800, 38400, 57600, 4800, 2400, 1200};
// The line rates auto_init tries when the reader does not answer at the caller's.
constexpr uint32_t search_rates[] = {9600, 115200, 19200, 9600, 57600};

constexpr uint16_t config_settle_ms = 2000;
constexpr uint16_t check_pause_ms = 500;
constexpr uint16_t switch_pause_ms = 5;
constexpr uint16_t parallel_pause_ms = 800;

result query(int32_t handle) {
    int16_t state = 0;
    return get_status0(handle, &state);
}

// A reader is there when the state query succeeds or answers "reader present".
bool answered(result r) { return r == err_ok || r == present_code; }

// Changes the host side of the line only.
bool set_line_rate(int32_t handle, uint32_t rate) {
    platform::serial_port* port = link::serial_line(handle);
    platform::line_settings line;
    if (!port || !port->get_line(line)) return false;
    line.rate = rate;
    return port->set_line(line);
}

// chk_baud on a parallel port: nibble mode (0), then byte mode (1).
int32_t check_parallel(int16_t port) {
    const int32_t nibble = open_port_plain(port, 0);
    if (nibble < 0) return nibble;
    if (answered(query(nibble))) return 0;
    link::lpt_release();  // other programs may use the port during the pause
    link::delay_ms(config_settle_ms);
    const int32_t byte = open_port_plain(port, 1);
    if (byte < 0) return byte;
    return answered(query(byte)) ? 1 : err_no_reader;
}

// One write of the configuration byte v, and once more after 800 ms.
bool write_config_twice(int32_t handle, uint8_t v) {
    if (write_to_reader(handle, cmd_write_config, 0, &v, 1) == err_ok) return true;
    link::lpt_release();
    link::delay_ms(parallel_pause_ms);
    return write_to_reader(handle, cmd_write_config, 0, &v, 1) == err_ok;
}

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL set_baud(int32_t handle, int32_t rate) {
    CARDRW_OPERATION;
    uint8_t c = 0;
    if (result r = read_memory(handle, config_address, 1, &c)) return r;
    const uint8_t v = new_config(c, rate);
    // The command names the byte; its address field stays 0.
    if (result r = write_to_reader(handle, cmd_write_config, 0, &v, 1)) return r;
    link::lpt_release();  // a parallel port is free while the reader settles
    link::delay_ms(config_settle_ms);
    return err_ok;
}

extern "C" CARDRW_API int32_t CARDRW_CALL chk_baud(int16_t port) {
    CARDRW_OPERATION;
    if (port > last_serial_port) return check_parallel(port);
    const int32_t plain = open_port_plain(port, 9600);
    if (plain < 0) return plain;
    const bool found = answered(query(plain));
    ic_exit(plain);
    if (found) return 9600;
    for (int32_t rate : check_rates) {
        const int32_t handle = ic_init(port, rate);
        if (handle > 0) {
            ic_exit(handle);
            return rate;
        }
        link::delay_ms(check_pause_ms);
    }
    return err_no_reader;
}

extern "C" CARDRW_API int32_t CARDRW_CALL auto_init(int16_t port, int32_t rate) {
    CARDRW_OPERATION;
    const int32_t handle = open_port_plain(port, rate);
    if (handle < 0) return handle;
    if (answered(query(handle))) return handle;
    // A parallel-port reader has no line settings to change.
    if (!link::serial_line(handle)) return err_port;

    bool found = false;
    for (uint32_t r : search_rates) {
        if (!set_line_rate(handle, r)) {
            ic_exit(handle);
            return err_port;
        }
        if ((found = answered(query(handle)))) break;
    }
    if (!found) {
        ic_exit(handle);
        return err_no_reader;
    }
    set_baud(handle, rate);  // its result does not matter: the query below tells
    link::delay_ms(switch_pause_ms);
    // The caller's rate as given, not matched against the rate list.
    if (!set_line_rate(handle, uint32_t(rate))) {
        ic_exit(handle);
        return err_port;
    }
    const result r = query(handle);
    if (answered(r)) return handle;
    ic_exit(handle);
    return r;
}

extern "C" CARDRW_API int32_t CARDRW_CALL Init_45(int16_t port) {
    CARDRW_OPERATION;
    // Byte mode first, then nibble mode; a reader that takes neither
    // configuration may still answer a status query in nibble mode.
    const int32_t byte = open_parallel(port, 1);
    if (byte < 0) return byte;
    if (write_config_twice(byte, 0xF0)) return byte;
    link::lpt_release();
    link::delay_ms(parallel_pause_ms);
    const int32_t nibble = link::parallel_handle(link::lpt_mode::nibble);
    if (write_config_twice(nibble, 0x0F)) return nibble;
    return answered(query(nibble)) ? nibble : err_port;
}
