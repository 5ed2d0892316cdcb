// The reader's controls: library version, buzzer, card power, auto-pull and
// the status queries with their retries.
#include <cstring>

#include "cardrw.h"
#include "device/device.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/trace.h"
#include "link/transport.h"

using namespace cardrw;

namespace {

constexpr char library_version[] = "TXM###DRVSFT-V1.00A";
// Nineteen characters and the terminating zero. lib_ver copies by this size, so the caller's
// buffer must hold 20 bytes.
static_assert(sizeof library_version == 20);

constexpr uint8_t cmd_power_on = 0xB2;
constexpr uint8_t cmd_power_off = 0xB3;
constexpr uint8_t cmd_beep = 0xB4;
constexpr uint8_t cmd_auto_pull = 0xB8;
constexpr int status_attempts = 3;

// Shared by the controls whose whole request is the command byte: auto_pull, turn_on and turn_off
// differ only in the command they pass.
result bare_command(int32_t handle, uint8_t command) {
    return link::bare_frame(handle, link::reader_target, command, 0);
}

// Up to three state queries, repeated at once after any failure.
result query_state_retried(int32_t handle, uint8_t& b) {
    // r keeps the outcome of the latest attempt, so when all three fail the caller gets the third
    // error and the earlier two are dropped.
    result r = err_ok;
    for (int attempt = 0; attempt < status_attempts; ++attempt)
        if ((r = device::query_state(handle, b)) == err_ok) break;
    return r;
}

}  // namespace

// Two steps are needed because # does not expand its operand: used directly on
// CARDRW_VERSION_MAJOR it would give that name as text, while the outer macro expands it to its
// number first.
#define CARDRW_STRINGIFY_(x) #x
#define CARDRW_STRINGIFY(x) CARDRW_STRINGIFY_(x)

extern "C" CARDRW_API const char* CARDRW_CALL cardrw_version(void) {
    CARDRW_OPERATION;
    return CARDRW_STRINGIFY(CARDRW_VERSION_MAJOR) "." CARDRW_STRINGIFY(CARDRW_VERSION_MINOR) "." CARDRW_STRINGIFY(
        CARDRW_VERSION_PATCH);
}

extern "C" CARDRW_API int16_t CARDRW_CALL lib_ver(char* text) {
    CARDRW_OPERATION;
    std::memcpy(text, library_version, sizeof library_version);
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL dv_beep(int32_t handle, int16_t units) {
    CARDRW_OPERATION;
    // A negative count means 2 units, and 0 stays 0. The cap keeps the count within one byte and
    // the wait below at 2550 ms or less: 300 becomes 255, -1 becomes 2 and waits 20 ms.
    if (units < 0) units = 2;
    if (units > 255) units = 255;
    uint8_t frame[link::small_buffer];
    uint8_t reply[link::small_buffer];
    // The beep length travels in the field that a read request uses for its byte count.
    const size_t n = link::build_read(frame, cmd_beep, link::reader_target, 0, uint16_t(units));
    if (result r = link::send_frame(handle, int16_t(n), frame)) return r;
    // The reader answers once it has sounded: the reply wait starts after that.
    link::delay_ms(uint16_t(units * 10));
    if (result r = link::receive_reply(handle, reply, sizeof reply)) return r;
    return from_status(reply[link::reply_status]);
}

extern "C" CARDRW_API int16_t CARDRW_CALL auto_pull(int32_t handle) {
    CARDRW_OPERATION;
    return bare_command(handle, cmd_auto_pull);
}
extern "C" CARDRW_API int16_t CARDRW_CALL turn_on(int32_t handle) {
    CARDRW_OPERATION;
    return bare_command(handle, cmd_power_on);
}
extern "C" CARDRW_API int16_t CARDRW_CALL turn_off(int32_t handle) {
    CARDRW_OPERATION;
    return bare_command(handle, cmd_power_off);
}

extern "C" CARDRW_API int16_t CARDRW_CALL get_status(int32_t handle, int16_t* state) {
    CARDRW_OPERATION;
    uint8_t b = 0;
    // On failure *state keeps the caller's old value. On success 0 to 3 pass through unchanged and
    // anything higher is reported as 1, so a state byte of 5 gives 1.
    if (result r = query_state_retried(handle, b)) return r;
    *state = b <= 3 ? b : 1;
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL get_status_DPEx(int32_t handle, int16_t which, int16_t* result_out) {
    CARDRW_OPERATION;
    uint8_t b = 0;
    if (result r = query_state_retried(handle, b)) return r;
    // Only the low byte of which selects the bit, and bits above 3 read as 0. With b = 2, which =
    // 1 gives 1 and which = 0 gives 0; -1 turns into 255 and gives 0.
    const uint8_t bit = uint8_t(which);
    *result_out = bit <= 3 ? int16_t((b >> bit) & 1) : 0;
    return err_ok;
}
