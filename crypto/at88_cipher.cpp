// The library's AT88SC1608 cipher context and its two exports.
#include "crypto/at88_cipher.h"

#include "cardrw.h"

namespace cardrw::crypto {

namespace {
// Zero at load, never reset except by SetInit; no lock (callers serialise).
constinit at88_cipher the_cipher;
}  // namespace

at88_cipher& process_cipher() { return the_cipher; }

}  // namespace cardrw::crypto

extern "C" CARDRW_API int16_t CARDRW_CALL SetInit(const uint8_t* first, const uint8_t* second, const uint8_t* third) {
    cardrw::crypto::process_cipher().set_init(first, second, third);
    return 0;
}

extern "C" CARDRW_API int16_t CARDRW_CALL Authenticate(uint8_t* out1, uint8_t* out2) {
    cardrw::crypto::process_cipher().authenticate(out1, out2);
    return 0;
}
