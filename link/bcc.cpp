/*
 * Exports the XOR block check to C callers; a frame that includes its check byte XORs to 0.
 */
#include "cardrw.h"
#include "link/frame.h"

extern "C" CARDRW_API uint8_t CARDRW_CALL cr_bcc(int16_t len, const uint8_t* data) {
    return len > 0 ? cardrw::link::bcc(data, size_t(len)) : 0;
}

extern "C" CARDRW_API uint8_t CARDRW_CALL ck_bcc(int16_t len, const uint8_t* frame) {
    if (len <= 0) return 0;
    return cardrw::link::bcc(frame, size_t(len)) == 0 ? 0 : 118;
}
