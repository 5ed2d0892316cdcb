// Finding readers and waiting for cards: list, wait and watch.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "cardrw.h"
#include "platform/interrupt_watch.h"
#include "tools/chips.h"
#include "tools/tool.h"

namespace cardrw::tool {

bool list_ports(std::vector<port_line>& out) {
    std::vector<char> text(4096);
    int32_t count = cardrw_list_ports(text.data(), int32_t(text.size()));
    if (count == err_address) {
        // The list grew: the library said how large it is now.
        text.resize(size_t(std::stoul(text.data())) + 1024);
        count = cardrw_list_ports(text.data(), int32_t(text.size()));
    }
    if (count < 0) {
        report("listing the serial devices", count);
        return false;
    }
    std::string all(text.data());
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        const std::string name = line.substr(0, tab);
        const std::string detail = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        // A stable link names its device beside it; a system's device name
        // (Windows: \Device\Serial0) is no path to open.
        if (!detail.empty() && detail[0] != '\\')
            out.push_back({detail, name, name});
        else
            out.push_back({name, "-", name});
    }
    return true;
}

namespace {

std::string probe_text(const std::string& path) {
    int32_t rate = 0;
    char version[19] = {};
    const int16_t r = cardrw_probe(path.c_str(), &rate, version, sizeof version);
    if (r == err_ok) {
        std::string shown = version;
        for (char& c : shown)
            if (c < 0x20 || c > 0x7E) c = '.';
        return std::to_string(rate) + "  " + (shown.empty() ? "(no version text)" : shown);
    }
    if (r == err_no_reader) return "no reader";
    if (r == err_access_denied) return "in use elsewhere";
    return "cannot open (" + std::to_string(r) + ")";
}

int list(context& ctx) {
    if (!ctx.args.empty()) return usage_error("list takes no arguments");
    std::vector<port_line> ports;
    if (!list_ports(ports)) return 1;
    if (ports.empty()) {
        std::printf("no serial devices\n");
        return 0;
    }
    size_t device_width = 6, stable_width = 11;
    for (const port_line& p : ports) {
        device_width = std::max(device_width, p.device.size());
        stable_width = std::max(stable_width, p.stable.size());
    }
    const int dw = int(device_width), sw = int(stable_width);
    if (ctx.probe)
        std::printf("%-*s  %-*s  %s\n", dw, "DEVICE", sw, "STABLE NAME", "READER");
    else
        std::printf("%-*s  %s\n", dw, "DEVICE", "STABLE NAME");
    for (const port_line& p : ports) {
        if (ctx.probe) {
            std::printf("%-*s  %-*s  %s\n", dw, p.device.c_str(), sw, p.stable.c_str(), probe_text(p.open_by).c_str());
            std::fflush(stdout);  // each probe takes seconds: show the rows as they come
        } else {
            std::printf("%-*s  %s\n", dw, p.device.c_str(), p.stable.c_str());
        }
    }
    return 0;
}

// The built-in virtual reader runs on a virtual clock and nobody can put a
// card into it while a command runs: a wait without a limit would turn
// that clock for ever.
constexpr const char* sim_never_changes =
    "with --sim no card comes or goes while the command runs (cardrw-sim serves a reader that takes cards "
    "from its standard input)";

// Card waits that Ctrl-C (SIGINT) or SIGTERM ends cleanly: the signal
// cancels the wait (the one in progress or the next), the reader is closed,
// and the process then ends by that signal as it would have uncaught, so
// that a shell or a service manager sees why. Made before the reader is
// opened, so that no signal leaves it open.
class interruptible_waits {
public:
    explicit interruptible_waits(context& ctx)
        : ctx_(ctx), interrupts_([this] {
              if (const int32_t h = handle_.load()) cardrw_cancel(h);
          }) {}

    int open() {
        if (int r = open_reader(ctx_)) return r;
        handle_ = ctx_.handle;
        return 0;
    }

    int16_t wait_card(int16_t present, int32_t timeout_ms) {
        const int16_t r = cardrw_wait_card(ctx_.handle, present, timeout_ms);
        if (r != err_cancelled) return r;
        const int signal = interrupts_.stop();
        if (!signal) return r;
        std::fflush(stdout);
        ic_exit(ctx_.handle);
        ctx_.handle = 0;
        platform::interrupt_watch::end_by(signal);
    }

private:
    context& ctx_;
    std::atomic<int32_t> handle_{0};  // the open reader, for the watch's thread
    platform::interrupt_watch interrupts_;
};

int wait(context& ctx) {
    if (!ctx.args.empty()) return usage_error("wait takes no arguments");
    if (ctx.sim && ctx.timeout_ms < 0) return usage_error(std::string(sim_never_changes) + ": give --timeout");
    interruptible_waits waits(ctx);
    if (int r = waits.open()) return r;
    const int16_t r = waits.wait_card(ctx.removed ? 0 : 1, ctx.timeout_ms);
    if (r == err_timeout) {
        std::fprintf(stderr, "cardrw: %s within %.10g s\n", ctx.removed ? "the card was not taken out" : "no card came",
                     ctx.timeout_ms / 1000.0);
        return 1;
    }
    if (int status = report(ctx.removed ? "waiting for the card to go" : "waiting for a card", r)) return status;
    std::printf("%s\n", ctx.removed ? "card removed" : "card present");
    return 0;
}

int watch(context& ctx) {
    if (!ctx.args.empty()) return usage_error("watch takes no arguments");
    if (ctx.sim) return usage_error(std::string(sim_never_changes) + ": watch has nothing to show");
    interruptible_waits waits(ctx);
    if (int r = waits.open()) return r;
    int16_t state = 0;
    if (int r = report("reading the card state", get_status(ctx.handle, &state))) return r;
    bool present = state != 0;
    std::printf("watching %s: %s (interrupt to stop)\n", ctx.where().c_str(), present ? "a card is in" : "no card");
    std::fflush(stdout);
    for (;;) {
        const int16_t r = waits.wait_card(present ? 0 : 1, -1);
        if (int status = report("waiting for a card change", r)) return status;
        present = !present;
        if (present) {
            const int16_t type = chk_card(ctx.handle);
            const char* name = type_name(type);
            const chip_entry* left_out = type == CARDRW_TYPE_NONE ? detect_left_out(ctx.handle) : nullptr;
            if (left_out)
                std::printf("inserted: %s (by its own test)\n", left_out->name);
            else
                std::printf("inserted: card type %d (%s)\n", type,
                            type == CARDRW_TYPE_NONE ? "not recognised"
                            : name                   ? name
                                                     : "unknown");
        } else {
            std::printf("removed\n");
        }
        std::fflush(stdout);
    }
}

command_registrar list_cmd("list", "[--probe]  list the serial devices (and look for a reader on each)", list,
                           access::nothing, opt_probe,
                           "Lists the machine's serial devices without opening them: the stable names in\n"
                           "/dev/serial/by-id/ beside their devices, then the other USB and built-in ports\n"
                           "(Windows: the COM ports). --probe opens each in turn and sends version requests\n"
                           "at every rate the reader can be set to, the line's own first, then puts the\n"
                           "line back: it shows the rate and version text found, or \"no reader\".");
command_registrar wait_cmd("wait", "[--removed] [--timeout S]  wait for a card (or for the card to go)", wait,
                           access::checked, opt_removed | opt_timeout,
                           "Waits until a card is in the reader, or with --removed until the slot is\n"
                           "empty, asking the reader every 250 ms. Exit status 1 when --timeout S seconds\n"
                           "pass first. Ctrl-C or SIGTERM ends the wait and closes the reader.");
command_registrar watch_cmd("watch", "print each card insertion and removal, until interrupted", watch, access::checked,
                            0,
                            "Prints a line for each card put in (with the card type detection finds) and\n"
                            "each card taken out, until interrupted: Ctrl-C or SIGTERM ends the wait,\n"
                            "closes the reader and ends the tool by that signal.");

}  // namespace
}  // namespace cardrw::tool
