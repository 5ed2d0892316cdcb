/*
 * Keeps the factories by chip name and builds cards from them.
 */
#include "sim/cards.h"

#include <algorithm>
#include <map>

namespace cardrw::sim {

namespace {
std::map<std::string, card_factory>& registry() {
    // Created on first use, because registrars in other source files run during static
    // initialization, whose order across files is not fixed.
    static std::map<std::string, card_factory> r;
    return r;
}
}  // namespace

card_registrar::card_registrar(const char* name, card_factory make) { registry()[name] = std::move(make); }

std::unique_ptr<card_model> make_card(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second();
}

std::vector<std::string> card_names() {
    std::vector<std::string> names;
    for (auto& [name, make] : registry()) names.push_back(name);
    return names;
}

}  // namespace cardrw::sim
