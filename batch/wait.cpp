#include "batch/wait.h"

#include "cardrw.h"

namespace cardrw::batch {

// The reader tells the card's state only when asked: one status query, then
// a sleep that a stop request ends early.
int wait_card_state(int32_t handle, bool present, stopper& stop, const std::function<bool()>& give_up) {
    constexpr uint32_t poll_ms = 50;
    for (;;) {
        int16_t state = 0;
        const int16_t r = get_status(handle, &state);
        if (r != 0) return r;
        if (bool(state & CARDRW_CARD_PRESENT) == present) return 0;
        if (stop.wait_for(poll_ms) || give_up()) return 1;
    }
}

}  // namespace cardrw::batch
