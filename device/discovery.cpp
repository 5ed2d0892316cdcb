// Finding readers and waiting for cards: the machine's serial devices, a
// probe of one device for a reader, and a wait for a card to arrive or leave.
#include <algorithm>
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

using namespace cardrw;

namespace {

constexpr uint8_t cmd_version = 0xB0;
constexpr uint16_t version_length = 18;
// A reader answers a version request within a few byte times; at a rate it
// is not set to it answers nothing. 500 ms per rate keeps a search of all
// nine rates to about 5 s.
constexpr uint32_t probe_first_byte_ms = 500;
// The order a probe tries rates in after the line's own: the reader's
// default first, then the fast rates adapters are usually set to.
constexpr int32_t probe_rates[] = {9600, 115200, 57600, 38400, 19200, 28800, 4800, 2400, 1200};

constexpr uint32_t poll_ms = 250;

// The port set up as ic_init sets it, at rate.
bool set_probe_line(platform::serial_port& port, const platform::line_settings& base, int32_t rate) {
    platform::line_settings line = base;
    line.rate = uint32_t(rate);
    line.data_bits = 8;
    line.parity = platform::parity::none;
    line.stop_bits = 1;
    line.binary = true;
    line.xon_xoff_out = line.xon_xoff_in = false;
    return port.set_line(line);
}

// One version request at the line's present rate: 0 and the text, or a code.
result ask_version(int32_t handle, char* text, int32_t size) {
    uint8_t frame[link::small_buffer];
    uint8_t reply[link::small_buffer];
    const size_t n = link::build_read(frame, cmd_version, link::reader_target, 0, version_length);
    const result r = link::exchange_within(handle, frame, n, reply, sizeof reply, probe_first_byte_ms);
    if (r == present_code) {
        text[0] = '\0';
        return err_ok;
    }
    if (r) return r;
    const size_t length = std::min<size_t>({reply[3], version_length, size_t(size - 1)});
    std::memcpy(text, reply + link::reply_data, length);
    text[length] = '\0';
    return err_ok;
}

}  // namespace

extern "C" CARDRW_API int32_t CARDRW_CALL cardrw_list_ports(char* out, int32_t size) {
    CARDRW_OPERATION;
    const std::vector<platform::port_entry> ports = platform::list_serial_ports();
    std::string text;
    for (const platform::port_entry& p : ports) {
        text += p.name;
        if (!p.detail.empty()) text += '\t' + p.detail;
        text += '\n';
    }
    const size_t needed = text.size() + 1;
    if (!out || size < 0 || needed > size_t(size)) {
        if (out && size > 0) {
            const std::string digits = std::to_string(needed);
            const size_t n = std::min(digits.size(), size_t(size) - 1);
            std::memcpy(out, digits.data(), n);
            out[n] = '\0';
        }
        return err_address;
    }
    std::memcpy(out, text.c_str(), needed);
    return int32_t(ports.size());
}

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_probe(const char* path, int32_t* rate, char* version, int32_t size) {
    CARDRW_OPERATION;
    if (!path || !*path) return err_port;
    if (size < 1 || !version || !rate) return err_length;
    platform::open_status status{};
    platform::set_last_error("");
    auto opened = platform::current().open_serial(path, status);
    if (!opened) {
        const result r = status == platform::open_status::access_denied ? err_access_denied : err_port;
        link::trace_system_error(0, path, (std::string("opening ") + path).c_str(), platform::last_error(), r);
        return r;
    }
    platform::line_settings saved_line;
    if (!opened->get_line(saved_line) || !opened->keep_settings()) {
        opened->close();
        return err_port;
    }
    platform::timeouts t;
    t.read_interval_ms = 200;
    t.read_total_multiplier_ms = 200;
    t.write_total_constant_ms = 200;
    opened->set_timeouts(t);  // its outcome does not matter, as at ic_init
    const int32_t handle = link::open_session(link::make_serial_transport(std::move(opened)));
    if (!handle) return err_port;
    link::trace_port_opened(handle, path);
    platform::serial_port* port = link::serial_line(handle);

    // The line's own rate first, when the reader can be set to it.
    int32_t order[1 + std::size(probe_rates)];
    size_t count = 0;
    if (device::accepted_rate(int32_t(saved_line.rate))) order[count++] = int32_t(saved_line.rate);
    for (int32_t r : probe_rates)
        if (count == 0 || r != order[0]) order[count++] = r;

    result found = err_no_reader;
    for (size_t i = 0; i < count && found != err_ok; ++i) {
        if (!set_probe_line(*port, saved_line, order[i])) continue;
        if (ask_version(handle, version, size) == err_ok) {
            *rate = order[i];
            found = err_ok;
        }
    }
    // Back as it was, whether or not a reader answered.
    port->restore_settings();
    link::close_session(handle);
    return found;
}

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_wait_card(int32_t handle, int16_t present, int32_t timeout_ms) {
    CARDRW_OPERATION;
    // The generation is read before the wait queues for the handle, so that
    // a cancel while another call holds the handle ends this wait too.
    uint64_t generation = 0;
    if (!link::wait_generation(handle, generation)) return err_port;
    link::session_ref s = link::find_session(handle);  // holds the handle until this export ends
    if (!s) return err_port;
    platform::interrupter& waits = s->waits();
    auto& clock = platform::current();
    const uint32_t start = clock.tick_ms();
    for (;;) {
        if (s->link().closing()) return err_port;
        if (waits.generation() != generation) return err_cancelled;
        int16_t state = 0;
        // err_timeout is the wait's own limit: a reader that stopped
        // answering is told apart as no reader.
        if (result r = get_status(handle, &state)) return r == err_timeout ? result(err_no_reader) : r;
        if ((state != 0) == (present != 0)) return err_ok;
        const uint32_t elapsed = clock.tick_ms() - start;
        if (timeout_ms >= 0 && elapsed >= uint32_t(timeout_ms)) return err_timeout;
        const uint32_t pause = timeout_ms < 0 ? poll_ms : std::min(poll_ms, uint32_t(timeout_ms) - elapsed);
        link::lpt_release();  // a parallel port is other programs' between the polls
        clock.pause_ms(pause, waits, generation);
    }
}

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_cancel(int32_t handle) {
    CARDRW_OPERATION;
    // Not through find_session: the wait holds the handle's lock, and this
    // must not wait for it.
    return link::interrupt_waits(handle);
}
