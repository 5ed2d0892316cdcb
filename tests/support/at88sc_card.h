// The fixture of the AT88SC101, 102 and 1604-family tests: a reader with the
// virtual card of one layout, opened.
#pragma once

#include <algorithm>

#include "link/results.h"
#include "sim/card_at88sc.h"
#include "sim/statuses.h"
#include "support/cards.h"

namespace cardrw::test {

inline const result refused = from_status(sim::status::refused);

template <const sim::at88sc_layout& Layout>
class at88sc_test : public card_test<sim::at88sc_card> {
protected:
    void SetUp() override {
        insert(Layout);
        card_test::SetUp();
    }
    // Every code presented: the card takes any frame the library builds.
    void open_everything() {
        std::fill(card->code_ok.begin(), card->code_ok.end(), true);
        std::fill(card->erase_ok.begin(), card->erase_ok.end(), true);
    }
    bytes memory(size_t at, size_t n) const {
        return bytes(card->memory().begin() + long(at), card->memory().begin() + long(at + n));
    }
};

}  // namespace cardrw::test
