// Reader commands: info and beep.
#include <cstdio>

#include "cardrw.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

int info(context& ctx) {
    char version[19] = {};
    if (int r = report("reading the version", srd_ver(ctx.handle, 18, version))) return r;
    for (char& c : version)
        if (c && (c < 0x20 || c > 0x7E)) c = '.';
    int16_t state = 0;
    if (int r = report("reading the card state", get_status(ctx.handle, &state))) return r;
    char lib[20];
    lib_ver(lib);
    const char* meaning = state == 0 ? "no card" : (state & 2) ? "card present, powered" : "card present";
    std::printf("reader version: %s\ncard state: %d (%s)\nlibrary version: %s\n", version, state, meaning, lib);
    return 0;
}

int beep(context& ctx) {
    long units = 10;
    if (!ctx.args.empty() && (!parse_int(ctx.args[0], units) || units < -32768 || units > 32767))
        return usage_error("beep takes a length in units of 10 ms");
    return report("beep", dv_beep(ctx.handle, int16_t(units)));
}

command_registrar info_cmd("info", "reader version and card state", info);
command_registrar beep_cmd("beep", "[UNITS]  sound the buzzer for UNITS x 10 ms (default 10)", beep);

}  // namespace
}  // namespace cardrw::tool
