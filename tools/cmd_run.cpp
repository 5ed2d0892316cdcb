// run: a script of library calls, block by block, with exp_dis.
#include <cstdio>

#include "cardrw.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

int run(context& ctx) {
    if (ctx.args.size() != 1) return usage_error("run takes one script file");
    const char* script = ctx.args[0].c_str();
    int16_t failed_block = 0;
    const int16_t r = exp_dis(ctx.handle, script, &failed_block);
    if (r != 0) {
        // The runner's own failures before any block ran also report block 0.
        std::fprintf(stderr, "cardrw: running %s stopped at block %d (counting from 0): %d (%s)\n", script,
                     int(failed_block), int(r), describe(r).c_str());
        return 1;
    }
    std::printf("%s: every block ran\n", script);
    return 0;
}

command_registrar run_cmd("run", "SCRIPT  run a script's blocks in order; stops at the first that fails", run);

}  // namespace
}  // namespace cardrw::tool
