// Opening and closing the reader, its version and its state.
#include <cstring>
#include <string>

#include "cardrw.h"
#include "device/device.h"
#include "link/frame.h"
#include "link/parallel.h"
#include "link/session.h"
#include "link/trace.h"
#include "link/transport.h"
#include "platform/platform.h"

namespace cardrw::device {

uint8_t ext_reader_flag = 0;

void mark_extended(int32_t handle) {
    ext_reader_flag = 1;
    if (link::session_ref s = link::find_session(handle)) s->reader.extended = true;
}

constexpr uint8_t cmd_version = 0xB0;
constexpr uint8_t cmd_state = 0xB9;
constexpr uint32_t ic_init_buffers = 2124;

uint32_t read_multiplier(int32_t rate) {
    if (rate == 4800) return 600;
    if (rate == 9600) return 300;
    return rate > 22800 ? 150 : 200;
}

int32_t open_serial(int16_t port, int32_t rate, uint32_t buffer_size, uint32_t multiplier) {
    const std::string name = platform::port_name(port);
    platform::open_status status{};
    platform::set_last_error("");
    auto opened = platform::current().open_serial(name.c_str(), status);
    if (!opened) {
        const result r = status == platform::open_status::access_denied ? err_access_denied : err_port;
        link::trace_system_error(0, name.c_str(), ("opening " + name).c_str(), platform::last_error(), r);
        return r;
    }
    platform::serial_port& p = *opened;

    p.set_buffer_sizes(buffer_size, buffer_size);
    platform::timeouts t;
    t.read_interval_ms = 200;
    t.read_total_multiplier_ms = multiplier;
    t.write_total_constant_ms = 200;
    p.set_timeouts(t);  // its outcome does not matter

    platform::line_settings line;
    if (!p.get_line(line)) {
        p.close();
        return err_port;
    }
    line.rate = accepted_rate(rate) ? uint32_t(rate) : 9600;
    line.data_bits = 8;
    line.parity = platform::parity::none;
    line.stop_bits = 1;
    line.binary = true;
    line.xon_xoff_out = line.xon_xoff_in = false;
    if (!p.set_line(line) || !p.set_tx_empty_mask()) {
        p.close();
        return err_port;
    }
    p.purge();
    auto link = link::make_serial_transport(std::move(opened));
    const int32_t handle = link::open_session(std::move(link));
    if (handle) link::trace_port_opened(handle, name.c_str());
    // 0: more ports open than the table holds; the port closed with it.
    return handle ? handle : err_port;
}

result query_state(int32_t handle, uint8_t& b, bool ignore_status) {
    uint8_t frame[link::small_buffer];
    uint8_t reply[link::small_buffer];
    const size_t n = link::build_bare(frame, cmd_state, link::reader_target, 0);
    // Not link::exchange: the "no card" statuses, and in the compatibility
    // build every status, count as an answer.
    if (result r = link::send_frame(handle, int16_t(n), frame)) return r;
    if (result r = link::receive_reply(handle, reply, sizeof reply)) return r;
    const uint8_t s = reply[link::reply_status];
    if (s == status_no_card || s == status_no_card_alt) {
        b = 0;
        return err_ok;
    }
    if (s && !ignore_status) return from_status(s);
    // A status-0 reply without a data byte carries no state: the byte at the
    // data offset is then its block check. (A refused query that the
    // compatibility build takes as an answer is read there as it stands.)
    if (s == 0 && reply[3] < 1) return err_read;
    b = reply[link::reply_data];
    return err_ok;
}

}  // namespace cardrw::device

using namespace cardrw;

extern "C" CARDRW_API int16_t CARDRW_CALL srd_ver(int32_t handle, int16_t n, char* text) {
    CARDRW_OPERATION;
    if (n != 10 && n != 18) return err_length;
    uint8_t frame[link::small_buffer];
    uint8_t reply[link::small_buffer];
    const size_t size = link::build_read(frame, device::cmd_version, link::reader_target, 0, uint16_t(n));
    if (result r = link::exchange(handle, frame, size, reply, sizeof reply)) return r;
    const size_t length = reply[3];
    std::memcpy(text, reply + link::reply_data, length < size_t(n) ? length : size_t(n));
    // The test reads the caller's buffer after the copy, whatever the number
    // of bytes copied: a text shorter than 5 bytes is judged together with
    // what the buffer held behind it (kept: callers may rely on it).
    if (std::memcmp(text, "VMQTA", 5) == 0) device::mark_extended(handle);
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL get_status0(int32_t handle, int16_t* state) {
    CARDRW_OPERATION;
    uint8_t b = 0;
    // The compatibility build takes any status but "no card" as success.
    if (result r = device::query_state(handle, b, compat_build)) return r;
    *state = b <= 3 ? b : 1;
    return err_ok;
}

namespace cardrw::device {

int32_t open_parallel(int16_t port, int32_t baud) {
    if (link::lpt_open(uint16_t(port)) != err_ok) return err_port;
    return link::parallel_handle(baud == 1 ? link::lpt_mode::byte : link::lpt_mode::nibble);
}

namespace {

// The parallel branch of ic_init: the version query, or a status query that
// finds a reader present.
int32_t init_parallel(int16_t port, int32_t baud) {
    const int32_t handle = open_parallel(port, baud);
    if (handle < 0) return handle;
    const bool nibble_mode = baud != 1;
    char text[10] = {};
    if (srd_ver(handle, 10, text) == err_ok) {
        // A reader answering in nibble mode names an extended one its own way.
        if (nibble_mode && std::memcmp(text, "KWZ1", 4) == 0) mark_extended(handle);
        return handle;
    }
    int16_t state = 0;
    return get_status0(handle, &state) == present_code ? handle : err_port;
}

}  // namespace
}  // namespace cardrw::device

extern "C" CARDRW_API int32_t CARDRW_CALL ic_init(int16_t port, int32_t baud) {
    CARDRW_OPERATION;
    if (port > device::last_serial_port) return device::init_parallel(port, baud);
    const int32_t handle = device::open_serial(port, baud, device::ic_init_buffers, device::read_multiplier(baud));
    if (handle < 0) return handle;
    char text[10] = {};
    const result version = srd_ver(handle, 10, text);
    if (version == err_ok || (!compat_build && version == present_code)) return handle;
    if (!compat_build) {
        ic_exit(handle);
        return version;
    }
    // The compatibility build falls back to one status query. That query
    // takes any reply as success, so a reader that answered it is there: the
    // handle is returned rather than closed.
    int16_t state = 0;
    const result status = get_status0(handle, &state);
    if (status == err_ok || status == present_code) return handle;
    ic_exit(handle);
    return status;
}

extern "C" CARDRW_API int16_t CARDRW_CALL ic_exit(int32_t handle) {
    CARDRW_OPERATION;
    // A parallel-port handle closes nothing, but the port is given back
    // at once even inside another export (a script's run).
    if (handle == CARDRW_HANDLE_NIBBLE || handle == CARDRW_HANDLE_BYTE) link::lpt_release();
    return link::close_session(handle);
}
