// run: a script of library calls, block by block, as exp_dis runs it.
#include <cstdio>
#include <string>

#include "cardrw.h"
#include "script/script.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

int run(context& ctx) {
    if (ctx.args.size() != 1) return usage_error("run takes one script file");
    if (int r = open_reader(ctx)) return r;
    const std::string script = ctx.args[0];
    int16_t failed_block = 0;
    script::run_report report;
    const int16_t r = script::run_script(ctx.handle, script.c_str(), failed_block, report);
    if (r == 0) {
        std::printf("%s: every block ran\n", script.c_str());
        return 0;
    }
    // SCRIPT:LINE: where the run stopped, as compilers name a place.
    const std::string where = script + (report.line > 0 ? ":" + std::to_string(report.line) : "");
    const std::string block = report.block < 0 ? std::string("before its first block")
                                               : "at block " + std::to_string(report.block) + " (counting from 0)" +
                                                     (report.name.empty() ? "" : ", " + report.name);
    if (report.why.empty()) {
        // The block's call ran and failed.
        std::fprintf(stderr, "cardrw: %s: the run stopped %s: the call failed: %d (%s)\n", where.c_str(), block.c_str(),
                     int(r), describe(r).c_str());
    } else {
        std::fprintf(stderr, "cardrw: %s: the script runner failed %s: %s; code %d (%s)\n", where.c_str(),
                     block.c_str(), report.why.c_str(), int(r), describe(r).c_str());
    }
    return 1;
}

command_registrar run_cmd("run", "SCRIPT  run a script's blocks in order; stops at the first that fails", run,
                          access::checked);

}  // namespace
}  // namespace cardrw::tool
