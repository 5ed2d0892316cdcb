// The virtual reader fed arbitrary bytes from the host: the first byte picks
// the card in its slot (or none), the rest goes through the framer, and every
// frame it completes is carried out by the reader with that card.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/cards.h"
#include "sim/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::sim;
    if (n < 1) return 0;
    static const std::vector<std::string> names = card_names();
    reader r;
    if (data[0] < names.size()) r.insert(make_card(names[data[0]]));
    framer f;
    for (size_t i = 1; i < n; ++i) {
        if (!f.feed(data[i])) continue;
        const std::vector<uint8_t> frame = f.frame();
        const wire_reply reply = r.exchange(frame.data(), frame.size());
        // A reply is empty or a whole frame: start byte, status, length, data, check.
        if (!reply.bytes.empty() && (reply.bytes.size() < 5 || reply.bytes[0] != 0x55)) __builtin_trap();
    }
    return 0;
}
