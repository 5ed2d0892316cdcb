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
    return cardrw::platform::set_lpt_path(uint16_t(base), path) ? err_ok : err_length;
}
