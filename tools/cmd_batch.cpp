// batch: personalises cards card after card from a script and a data file,
// on one or several readers, with a record of every card.
#include <unistd.h>

#include <cstdio>

#include "batch/report.h"
#include "batch/station.h"
#include "tools/tool.h"

namespace cardrw::tool {
namespace {

// Checks the options of the batch command and hands the work over: with --report it prints the
// record of an earlier batch, otherwise it fills a station_options from the context and runs the
// station on the named readers. The two uses exclude each other, and each refuses options that
// belong to the other.
int batch(context& ctx) {
    if (!ctx.report.empty()) {
        if (!ctx.args.empty() || !ctx.data.empty() || !ctx.readers.empty() || ctx.resume)
            return usage_error("batch --report URL takes only --name and --csv");
        return batch::print_report(ctx.report, ctx.batch_name, ctx.csv, stdout);
    }
    if (ctx.csv) return usage_error("--csv goes with --report");
    if (ctx.args.size() != 1) return usage_error("batch takes one script file");
    if (ctx.data.empty()) return usage_error("batch needs --data ROWS.csv");
    if (ctx.readers.empty()) return usage_error("batch needs at least one --reader DEV");
    batch::station_options o;
    o.script = ctx.args[0];
    o.data = ctx.data;
    o.readers = ctx.readers;
    // Set only when --db was given, so that the default in station_options stands otherwise.
    if (!ctx.db.empty()) o.db = ctx.db;
    o.station = ctx.station;
    o.name = ctx.batch_name;
    o.baud = ctx.baud;
    o.resume = ctx.resume;
    o.out = stdout;
    // Tells the station whether a person is watching or the output goes to a file or pipe.
    o.terminal = ::isatty(STDOUT_FILENO) == 1;
    o.trace = ctx.verbose;
    return batch::run_station(o);
}

// access::nothing keeps main from asking for a --device: the station gets its readers from
// --reader, of which there may be several.
command_registrar batch_cmd(
    "batch", "SCRIPT --data ROWS.csv --reader DEV...  personalise a batch of cards, one row each", batch,
    access::nothing, opt_batch,
    "Each card put into a reader takes the next free row of ROWS.csv: the script runs with the row's values in "
    "place of its field references ($(field) for the text, $(field:hex) for hex digits), what it wrote is read back "
    "and compared, and the card is recorded in the database (--db) before the next card. A card that fails before "
    "anything was written gives its row back; one partly written, or read back wrong, spoils its row (put it "
    "aside). Ctrl-C finishes the cards in progress. cardrw batch --report URL prints the record.");

}  // namespace
}  // namespace cardrw::tool
