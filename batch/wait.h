// Waiting for a card to come or go, so that a stop request ends the wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace cardrw::batch {

// A stop request that sleeping threads see at once.
class stopper {
public:
    void stop() {
        {
            std::lock_guard g(lock_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    // Wakes the sleepers without stopping them (they look at their own
    // conditions again).
    void wake() { cv_.notify_all(); }
    bool stopped() {
        std::lock_guard g(lock_);
        return stopped_;
    }
    // Sleeps up to ms; true when the stop was asked for.
    bool wait_for(uint32_t ms) {
        std::unique_lock g(lock_);
        cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopped_; });
        return stopped_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Waits until a card is in the reader (present) or out of it (!present).
// 0 when it is; 1 when stop was asked for or give_up() became true; a
// negative code when the reader's line failed.
int wait_card_state(int32_t handle, bool present, stopper& stop, const std::function<bool()>& give_up);

}  // namespace cardrw::batch
