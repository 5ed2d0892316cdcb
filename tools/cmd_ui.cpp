// ui: the browser console (ui/console.h) over the readers named on the
// command line.
#include <string>

#include "cardrw.h"
#include "tools/tool.h"
#include "ui/console.h"

namespace cardrw::tool {
namespace {

constexpr int most_devices = 20;  // the ports the library names by number

int ui_command(context& ctx) {
    if (!ctx.args.empty()) return usage_error("ui takes no arguments (--listen, --device, --sim)");
    ui::console_options o;
    std::string error;
    if (!ctx.listen.empty() && !ui::parse_listen(ctx.listen, o.address, o.port, error)) return usage_error(error);
    if (ctx.sim) {
        o.readers.push_back({ctx.where(), ctx.port});
    } else if (!ctx.devices.empty()) {
        if (ctx.devices.size() > most_devices)
            return usage_error("ui serves at most " + std::to_string(most_devices) + " devices");
        for (size_t i = 0; i < ctx.devices.size(); ++i) {
            if (cardrw_set_port_path(int16_t(i), ctx.devices[i].c_str()) != 0)
                return usage_error("cannot use the device path '" + ctx.devices[i] + "'");
            o.readers.push_back({ctx.devices[i], int16_t(i)});
        }
    } else {
        o.readers.push_back({ctx.where(), ctx.port});
    }
    // Of the batch options the console takes the record and the batch's name.
    if (!ctx.data.empty() || !ctx.readers.empty() || !ctx.station.empty() || !ctx.report.empty() || ctx.resume ||
        ctx.csv)
        return usage_error("ui takes --db URL and --name NAME of the batch options");
    if (!ctx.batch_name.empty() && ctx.db.empty())
        return usage_error("ui --name names a batch of the record: give --db");
    o.batch_db = ctx.db;
    o.batch_name = ctx.batch_name;
    o.base = ctx;
    return ui::serve(o);
}

const command_registrar ui_cmd(
    "ui", "serve the browser console: readers, cards, memory maps, APDUs, the trace", ui_command, access::port,
    opt_listen | opt_batch,
    "Prints an address with a random token to open in a browser; the page needs it (then a cookie) for every request. "
    "It listens on 127.0.0.1:8642 unless --listen names another address (port 0 picks a free one), answers only under "
    "that address's own name, and takes no request from another site. --device may be given several times, one reader "
    "each. --db URL (and --name NAME) shows the progress of a batch in that record (cardrw batch), read only. The page "
    "runs the tool's own commands: the same checks and messages.");

}  // namespace
}  // namespace cardrw::tool
