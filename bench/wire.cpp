// Wire efficiency: whole transfers over a pty whose both ends are paced at
// the line rate, against the time their bytes need on the wire.
//
// The reader side is cardrw-sim --pace. The host side is this program run
// again under the transmitter model (uart_model.so), which makes the pty's
// output queue and transmitter state behave as a UART's. The bound is 10 bit
// times for every byte of every frame both ways, counted by running the same
// transfer once against the in-process virtual reader.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "cardrw.h"
#include "platform/virtual_serial.h"
#include "sim/cards.h"
#include "sim/reader.h"
#include "sim/virtual_link.h"
#include "support/sim_process.h"

namespace cardrw::bench {

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

const std::vector<uint8_t> data = pattern(8192);
std::vector<uint8_t> buffer(8192);
const uint8_t psc_4428[2] = {0xFF, 0xFF};

struct transfer {
    const char* name;
    const char* card;                  // the card in the reader, nullptr for none
    int16_t (*setup)(int32_t handle);  // before the timed runs, nullptr for nothing
    int16_t (*run)(int32_t handle);
    bool bounded = false;  // must stay within 1.05 times the wire time
};

const transfer transfers[] = {
    {"AT24C64 write 8192 B", "24c64", nullptr, [](int32_t h) { return swr_24c64(h, 0, 8192, data.data()); }, true},
    {"AT24C64 read 8192 B", "24c64", nullptr, [](int32_t h) { return srd_24c64(h, 0, 8192, buffer.data()); }, true},
    // The SLE4428 takes writes at 0..1020 only, after its code.
    {"SLE4428 write 1021 B", "sle4428", [](int32_t h) { return csc_4428(h, 2, psc_4428); },
     [](int32_t h) { return swr_4428(h, 0, 1021, data.data()); }},
    {"SLE4428 read 1024 B", "sle4428", nullptr, [](int32_t h) { return srd_4428(h, 0, 1024, buffer.data()); }},
    {"reader memory write 384 B", nullptr, nullptr, [](int32_t h) { return swr_eeprom(h, 0, 384, data.data()); }},
    {"reader memory read 384 B", nullptr, nullptr, [](int32_t h) { return srd_eeprom(h, 0, 384, buffer.data()); }},
};

// The virtual reader, counting the bytes that cross the line both ways.
class counting_peer final : public platform::virtual_peer {
public:
    explicit counting_peer(sim::reader& r) : link_(r) {}
    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override {
        ++bytes;
        counting_line counted(line, bytes);
        link_.host_byte(byte, time_us, rate, counted);
    }
    uint64_t bytes = 0;

private:
    struct counting_line final : platform::virtual_line {
        counting_line(platform::virtual_line& inner, uint64_t& count) : inner_(inner), count_(count) {}
        void send(uint8_t byte, uint64_t arrival_us) override {
            ++count_;
            inner_.send(byte, arrival_us);
        }
        platform::virtual_line& inner_;
        uint64_t& count_;
    };
    sim::virtual_link link_;
};

// The bytes one run of t puts on the line, both ways; 0 when it failed.
uint64_t line_bytes(const transfer& t) {
    platform::scoped_virtual_backend backend;
    sim::reader reader;
    if (t.card) reader.insert(sim::make_card(t.card));
    counting_peer peer(reader);
    backend->attach(platform::default_port_name(0), &peer);
    const int32_t h = ic_init(0, 9600);
    if (h <= 0 || (t.setup && t.setup(h) != 0)) return 0;
    peer.bytes = 0;
    const int16_t r = t.run(h);
    ic_exit(h);
    return r == 0 ? peer.bytes : 0;
}

}  // namespace

bool wire_section(const options& o) {
    print_header("wire efficiency: elapsed time over the wire-time bound (both ends paced)");
#ifndef CARDRW_UART_MODEL
    note("skipped: the transmitter model is built on Linux only");
    return false;
#else
    if (access(CARDRW_UART_MODEL, R_OK) != 0) {
        note("cannot run: no transmitter model at %s", CARDRW_UART_MODEL);
        return false;
    }
    std::fflush(stdout);
    const std::string command =
        "LD_PRELOAD=" CARDRW_UART_MODEL " '" + o.self + "' --runs " + std::to_string(o.runs) + " --wire-child";
    return std::system(command.c_str()) == 0;
#endif
}

bool wire_child(const options& o) {
    // cardrw-sim runs without the model: it paces its replies itself.
    unsetenv("LD_PRELOAD");
    std::vector<uint64_t> bytes;
    for (const transfer& t : transfers) {
        bytes.push_back(line_bytes(t));
        if (!bytes.back()) {
            note("cannot run: %s failed against the in-process virtual reader", t.name);
            return false;
        }
    }
    bool ok = true;
    for (const uint32_t rate : {9600u, 115200u}) {
        for (size_t i = 0; i < std::size(transfers);) {
            // The transfers of one card share a reader.
            const char* card = transfers[i].card;
            std::vector<std::string> args{"--pace", "--rate", std::to_string(rate)};
            if (card) args.insert(args.end(), {"--card", card});
            test::sim_process sim(args);
            if (sim.path().empty()) {
                note("cannot run: cardrw-sim did not start");
                return false;
            }
            test::port_mapping mapping(0, sim.path());
            const int32_t h = ic_init(0, int32_t(rate));
            if (h <= 0) {
                note("cannot run: ic_init at %u failed with %d", rate, h);
                return false;
            }
            for (; i < std::size(transfers) && transfers[i].card == card; ++i) {
                const transfer& t = transfers[i];
                if (t.setup && t.setup(h) != 0) {
                    note("cannot run: the setup of %s failed", t.name);
                    ic_exit(h);
                    return false;
                }
                samples s;
                for (int run = 0; run < o.runs; ++run) {
                    const double start = now_s();
                    const int16_t r = t.run(h);
                    const double took = now_s() - start;
                    if (r != 0) {
                        note("%s at %u failed with %d", t.name, rate, r);
                        ok = false;
                        break;
                    }
                    s.add(took);
                }
                const double bound = double(bytes[i]) * 10.0 / rate;
                ok = report(std::string(t.name) + " at " + std::to_string(rate), s, bound, "s", 1,
                            t.bounded ? goal::at_most : goal::none, 1.05) &&
                     ok;
                std::fflush(stdout);
            }
            ic_exit(h);
        }
    }
    note("bound: 10 bit times for each byte of every frame, both ways (counted on the virtual reader)");
    return ok;
}

}  // namespace cardrw::bench
