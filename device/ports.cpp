/*
 * Hands a caller's device paths for serial and parallel ports to the platform layer, and reports
 * that layer's last open failure as a reason code with optional text.
 */
#include <algorithm>
#include <cstring>

#include "cardrw.h"
#include "link/trace.h"
#include "platform/platform.h"

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_set_port_path(int16_t port, const char* path) {
    // An empty path would silently restore the default name: only null does.
    if (path && !*path) return err_address;
    return cardrw::platform::set_port_path(port, path) ? err_ok : err_address;
}

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_set_lpt_path(int16_t base, const char* path) {
    CARDRW_OPERATION;
    // Port numbers up to 100 name serial ports, not parallel-port bases.
    if (base <= 100) return err_address;
    // The base is above 100 here, so the unsigned cast keeps its value; a refused path gives
    // err_length, distinct from the err_address of a bad base.
    return cardrw::platform::set_lpt_path(uint16_t(base), path) ? err_ok : err_length;
}

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_open_failure(char* text, int32_t size) {
    CARDRW_OPERATION;
    const cardrw::platform::open_failure f = cardrw::platform::last_open_failure();
    if (text && size > 0) {
        // One byte is kept for the terminator: with size 4, a six-character text is cut to three.
        // A null text or a size of 0 or less skips the copy, yet the reason is still returned.
        const size_t n = std::min(f.text.size(), size_t(size) - 1);
        std::memcpy(text, f.text.data(), n);
        text[n] = '\0';
    }
    switch (f.reason) {
    case cardrw::platform::open_reason::none:
        return CARDRW_OPEN_NONE;
    case cardrw::platform::open_reason::missing:
        return CARDRW_OPEN_MISSING;
    case cardrw::platform::open_reason::denied:
        return CARDRW_OPEN_DENIED;
    case cardrw::platform::open_reason::busy:
        return CARDRW_OPEN_BUSY;
    // Leaves the switch for the final return, which also catches a value outside the listed
    // reasons.
    case cardrw::platform::open_reason::other:
        break;
    }
    return CARDRW_OPEN_OTHER;
}
