// The card models the virtual reader can hold, by chip name. Each model's
// source registers its chips with a card_registrar.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"

namespace cardrw::sim {

using card_factory = std::function<std::unique_ptr<card_model>()>;

struct card_registrar {
    card_registrar(const char* name, card_factory make);
};

// A new card of the named chip, or nullptr for an unknown name.
std::unique_ptr<card_model> make_card(const std::string& name);
std::vector<std::string> card_names();

}  // namespace cardrw::sim
