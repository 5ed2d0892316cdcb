// Helpers for the memory-card tests: frames written as hex, card fixtures and
// identification codes entered for one test.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "cards/id_codes.h"
#include "support/fixture.h"

namespace cardrw::test {

// A command frame written as hex, then data, then its block check.
inline bytes frame(const std::string& text, const bytes& data = {}) {
    bytes b = hex(text);
    b.insert(b.end(), data.begin(), data.end());
    return with_bcc(b);
}

// n bytes counting up from start.
inline bytes counting(size_t n, uint8_t start = 0) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
    return b;
}

// One call of an export and what it must send and return.
using card_call = std::function<int16_t(int32_t handle)>;
struct frame_row {
    const char* what;
    card_call run;
    int16_t result;
    std::vector<bytes> frames;
};
// A call whose arguments are refused, with the code it must return.
struct check_row {
    const char* what;
    card_call run;
    int16_t result;
};

// A reader with a virtual card of type Card in its slot, opened.
template <class Card>
class card_test : public reader_test {
protected:
    template <class... Args>
    void insert(Args... args) {
        auto c = std::make_unique<Card>(args...);
        card = c.get();
        reader.insert(std::move(c));
    }
    // A card whose model needs arguments is inserted by the test's own SetUp first.
    void SetUp() override {
        if constexpr (std::is_default_constructible_v<Card>)
            if (!card) insert();
        open();
    }
    // Runs each row and compares its result and the frames it sent.
    void expect_frames(std::span<const frame_row> rows) {
        for (const frame_row& r : rows) {
            clear_frames();
            EXPECT_EQ(r.run(handle), r.result) << r.what;
            EXPECT_EQ(frames(), r.frames) << r.what;
        }
    }
    // Runs each row: it must return its code without sending anything.
    void expect_refused(std::span<const check_row> rows) {
        clear_frames();
        for (const check_row& r : rows) EXPECT_EQ(r.run(handle), r.result) << r.what;
        EXPECT_TRUE(frames().empty());
    }
    Card* card = nullptr;
};

// Puts entries into one slot of id_code_table for the life of the object.
class scoped_id_codes {
public:
    scoped_id_codes(int16_t slot, int16_t count, const bytes& codes) : slot_(slot) {
        set_code(slot, count, int16_t(codes.size()), codes.data());
    }
    ~scoped_id_codes() { cards::id_code_table[slot_] = {}; }

private:
    int16_t slot_;
};

}  // namespace cardrw::test
