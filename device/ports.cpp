#include "cardrw.h"
#include "platform/platform.h"

extern "C" CARDRW_API int16_t CARDRW_CALL cardrw_set_port_path(int16_t port, const char* path) {
    // An empty path would silently restore the default name: only null does.
    if (path && !*path) return err_address;
    return cardrw::platform::set_port_path(port, path) ? err_ok : err_address;
}
