#include "batch/wait.h"

#include "cardrw.h"

namespace cardrw::batch {

// The library's card wait, a second at a time, so that a stop request that
// came just before a wait began (cardrw_cancel does not reach it) is seen
// within a second; the station cancels the waits of its readers when it is
// asked to stop.
int wait_card_state(int32_t handle, bool present, stopper& stop, const std::function<bool()>& give_up) {
    constexpr int32_t slice_ms = 1000;
    for (;;) {
        if (stop.stopped() || give_up()) return 1;
        const int16_t r = cardrw_wait_card(handle, present ? 1 : 0, slice_ms);
        if (r == 0) return 0;
        if (r != err_timeout && r != err_cancelled) return r;
    }
}

}  // namespace cardrw::batch
