// Reader commands: info and beep.
#include <cstdio>

#include "cardrw.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

// Shows the reader's version and card state, or sounds its buzzer. Each command checks its
// arguments, opens the reader, then calls the library on ctx.handle, and info prints only when
// both of its queries succeed.
int info(context& ctx) {
    if (!ctx.args.empty()) return usage_error("info takes no arguments");
    if (int r = open_reader(ctx)) return r;
    // One byte longer than the 18 requested and zero-filled, so the text stays terminated.
    char version[19] = {};
    if (int r = report("reading the reader's version", srd_ver(ctx.handle, 18, version))) return r;
    // Zeros are kept as the end of the text. Bytes from 0x80 up become dots whether char is signed
    // or not.
    for (char& c : version)
        if (c && (c < 0x20 || c > 0x7E)) c = '.';
    int16_t state = 0;
    if (int r = report("reading the card state", get_status(ctx.handle, &state))) return r;
    char lib[20] = {};
    lib_ver(lib);
    // State 3 has bit 2 set and reads as powered; state 1 is merely present.
    const char* meaning = state == 0 ? "no card" : (state & 2) ? "card present, powered" : "card present";
    std::printf("reader version: %s\ncard state: %d (%s)\nlibrary version: %s\n", version, state, meaning, lib);
    return 0;
}

int beep(context& ctx) {
    long long units = 10;
    if (ctx.args.size() > 1) return usage_error("beep takes at most one length");
    // Without an argument units stays 10, which is 100 ms.
    if (!ctx.args.empty() && !number_argument("beep length (units of 10 ms)", ctx.args[0], 0, 255, units)) return 2;
    if (int r = open_reader(ctx)) return r;
    return report("sounding the buzzer", dv_beep(ctx.handle, int16_t(units)));
}

command_registrar info_cmd("info", "reader version and card state", info, access::checked);
command_registrar beep_cmd("beep", "[UNITS]  sound the buzzer for UNITS x 10 ms, 0 to 255 (default 10)", beep,
                           access::checked);

}  // namespace
}  // namespace cardrw::tool
