// The virtual reader's state-file loader on arbitrary file contents: the
// first byte picks the card in the slot before the load (or none), the rest
// is the file. A load either takes the file whole or leaves the reader as it
// was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/cards.h"
#include "sim/reader.h"
#include "sim/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::sim;
    if (n < 1) return 0;
    static const std::vector<std::string> names = card_names();
    static const std::string path = "/tmp/cardrw-fuzz-state." + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, n - 1, f);
    std::fclose(f);
    reader r;
    if (data[0] < names.size()) r.insert(make_card(names[data[0]]));
    const std::vector<uint8_t> before = state_file::encode(r);
    state_file state(path);
    std::string error;
    if (!state.load(r, error) && state_file::encode(r) != before) __builtin_trap();
    return 0;
}
