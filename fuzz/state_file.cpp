// The virtual reader's state-file loader on arbitrary file contents: the
// first byte picks the card in the slot before the load (or none), the rest
// is the file. A load either takes the file whole or leaves the reader as it
// was.
#include "sim/state_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/cards.h"
#include "sim/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::sim;
    if (n < 1 || n - 1 > state_file::largest()) return 0;  // the file reader refuses larger files
    static const std::vector<std::string> names = card_names();
    reader r;
    if (data[0] < names.size()) r.insert(make_card(names[data[0]]));
    const std::vector<uint8_t> before = state_file::encode(r);
    state_file state("fuzzed.state");
    std::string error;
    if (!state.take(r, std::vector<uint8_t>(data + 1, data + n), error) && state_file::encode(r) != before)
        __builtin_trap();
    return 0;
}
