#include "ui/session.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cardrw.h"
#include "cpu/apdu.h"
#include "sim/card_cpu.h"
#include "sim/cards.h"
#include "sim/reader.h"
#include "tools/chips.h"
#include "ui/assets.h"
#include "ui/json.h"
#include "ui/maps.h"
#include "ui/status_words.h"

namespace cardrw::ui {

namespace {

constexpr size_t trace_kept = 400;
constexpr size_t events_kept = 256;
constexpr int watch_interval_ms = 150;
constexpr uint64_t reopen_after_ms = 3000;
constexpr int batch_rounds = 6;  // the batch's record is read every this many rounds of the watcher

// Set by SIGINT and SIGTERM; the watcher ends the console when it sees it.
volatile std::sig_atomic_t end_requested = 0;
extern "C" void request_end(int) { end_requested = 1; }

// Set on the watcher's thread while it asks for card states: those frames
// would fill the trace several times a second.
thread_local bool quiet = false;

uint64_t now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string hex(const uint8_t* data, size_t n) { return tool::hex_bytes(data, n); }

std::string contents(FILE* f) {
    std::string s;
    if (!f) return s;
    std::fflush(f);
    std::rewind(f);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) s.append(chunk, n);
    std::fclose(f);
    return s;
}

// Overwrites a secret before its memory goes back.
void scrub(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

reply json_reply(const std::string& body, int status = 200) {
    reply r;
    r.status = status;
    r.body = body;
    return r;
}

reply failure(const std::string& message, int status = 200) {
    return json_reply(json_object().flag("ok", false).str("error", message).text(), status);
}

const char* state_text(int state) {
    if (state < 0) return "not reached";
    if (state == 0) return "no card";
    return (state & 2) ? "card present, powered" : "card present";
}

void CARDRW_CALL on_trace(void* context, const cardrw_trace_event* event) {
    if (quiet || !event || !event->text) return;
    static_cast<session*>(context)->trace(event->text);
}

}  // namespace

void event_hub::publish(const std::string& type, const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({next_++, type, data});
        while (events_.size() > events_kept) events_.pop_front();
    }
    changed_.notify_all();
}

std::vector<event_hub::event> event_hub::wait(uint64_t after, int timeout_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return stopped_ || (!events_.empty() && events_.back().id > after); });
    std::vector<event> out;
    for (auto& e : events_)
        if (e.id > after) out.push_back(e);
    return out;
}

uint64_t event_hub::last() const {
    std::lock_guard lock(mutex_);
    return next_ - 1;
}

void event_hub::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool event_hub::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

session::session(const console_options& options) : options_(options) {
    if (!options_.batch_db.empty()) batch_ = std::make_unique<batch_view>(options_.batch_db, options_.batch_name);
    for (auto& p : options_.readers) {
        reader_state r;
        r.place = p;
        r.card = "null";
        readers_.push_back(r);
    }
    cardrw_set_trace(on_trace, this);
}

session::~session() {
    stop();
    cardrw_set_trace(nullptr, nullptr);
    std::lock_guard lock(ops_);
    for (auto& r : readers_)
        if (r.handle > 0) ic_exit(r.handle);
}

void session::start(std::function<void()> on_end) {
    on_end_ = std::move(on_end);
    std::signal(SIGINT, request_end);
    std::signal(SIGTERM, request_end);
    watcher_ = std::thread([this] { watch(); });
}

void session::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    hub_.stop();
}

void session::trace(const std::string& line) {
    if (options_.base.verbose) std::fprintf(stderr, "trace: %s\n", line.c_str());  // -v, as the tool's other commands
    {
        std::lock_guard lock(trace_mutex_);
        trace_.push_back(line);
        while (trace_.size() > trace_kept) trace_.pop_front();
    }
    hub_.publish("trace", json_object().str("line", line).text());
}

// The watcher asks every reader for its card state in turn, between the
// page's operations, and rests in between. cardrw_wait_card would hold a
// reader's handle for the whole wait (the page's calls would have to cancel
// it each time), and on the in-process virtual clock its pauses take no real
// time: one short query per reader and round keeps the handle free and the
// page within a second of the card.
void session::watch() {
    for (int round = 0;; ++round) {
        if (batch_ && round % batch_rounds == 0) look_at_batch();
        if (end_requested && on_end_) {
            hub_.stop();  // the event streams end first: their workers are waiting in the hub
            on_end_();    // again on every round: a request before the server ran is not lost
        }
        for (size_t i = 0; i < readers_.size(); ++i) {
            std::lock_guard lock(ops_);
            look_at(i);
        }
        std::unique_lock lock(stop_mutex_);
        if (stop_cv_.wait_for(lock, std::chrono::milliseconds(watch_interval_ms), [&] { return stopping_; })) return;
    }
}

// The batch's progress from its record; a change is told to the pages.
void session::look_at_batch() {
    const std::string now = batch_->query();
    {
        std::lock_guard lock(batch_mutex_);
        if (now == batch_json_) return;
        batch_json_ = now;
    }
    hub_.publish("batch", now);
}

// The card state of one reader from get_status; a change is told to the
// pages, with the new card's description.
void session::look_at(size_t index) {
    reader_state& r = readers_[index];
    const int before = r.state;
    const std::string error_before = r.error;
    if (r.handle <= 0) {
        if (now_ms() < r.retry_ms) return;
        quiet = true;
        const int32_t h = ic_init(r.place.port, options_.base.baud);
        quiet = false;
        if (h < 0) {
            r.error = std::string("cannot open the reader: ") + cardrw_strerror(h);
            r.state = -1;
            r.retry_ms = now_ms() + reopen_after_ms;
        } else {
            r.handle = h;
            r.error.clear();
        }
    }
    if (r.handle > 0) {
        int16_t state = 0;
        quiet = true;
        const int16_t s = get_status(r.handle, &state);
        quiet = false;
        if (s == 0) {
            r.state = state;
            r.error.clear();
        } else if (tool::transport_failure(s) && tool::common_reason(s) != "no card in the reader") {
            r.state = -1;
            r.error = std::string("the reader did not answer: ") + cardrw_strerror(s);
        } else {
            r.state = 0;
        }
    }
    const bool had_card = before > 0, has_card = r.state > 0;
    if (has_card && !had_card) r.card = describe_card(r);
    if (!has_card) r.card = "null";
    if (r.state != before || r.error != error_before) {
        std::string list = readers_json();
        hub_.publish("readers", list);
    }
}

// Which card is in the reader: a memory chip by chk_card, else the answer
// to reset of a microprocessor card.
std::string session::describe_card(reader_state& r) {
    const int16_t type = chk_card(r.handle);
    if (const char* name = type > 0 ? tool::type_name(type) : nullptr) {
        std::string chip(name);
        chip = chip.substr(0, chip.find(' '));
        return json_object().str("kind", "memory").num("type", type).str("detected", name).str("chip", chip).text();
    }
    uint8_t atr[cpu::max_response];
    size_t n = 0;
    if (cpu::reset_slot(r.handle, 0, atr, n) == 0 && n > 0)
        return json_object().str("kind", "cpu").str("atr", hex(atr, n)).text();
    return json_object().str("kind", "unknown").num("type", type).text();
}

std::string session::readers_json() {
    std::string list;
    for (size_t i = 0; i < readers_.size(); ++i) {
        const reader_state& r = readers_[i];
        list += (list.empty() ? "" : ",") + json_object()
                                                .num("id", long(i))
                                                .str("name", r.place.name)
                                                .num("state", r.state)
                                                .str("stateText", state_text(r.state))
                                                .str("error", r.error)
                                                .raw("card", r.card)
                                                .text();
    }
    return json_object().raw("readers", "[" + list + "]").text();
}

// The machine's serial devices as cardrw list lists them, each marked when
// the console serves it; the tool's message when they cannot be listed.
std::string session::devices_json() {
    std::vector<tool::port_line> ports;
    FILE* err = std::tmpfile();
    bool listed = false;
    {
        tool::scoped_streams streams(err ? err : stderr, err ? err : stderr);
        listed = tool::list_ports(ports);
    }
    std::string message = contents(err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::string rows;
    for (const tool::port_line& p : ports) {
        bool served = false;
        for (const reader_state& r : readers_)
            served = served || r.place.name == p.device || r.place.name == p.open_by || r.place.name == p.stable;
        rows += (rows.empty() ? "" : ",") +
                json_object().str("device", p.device).str("stable", p.stable).flag("served", served).text();
    }
    return json_object().flag("ok", listed).str("error", message).raw("list", "[" + rows + "]").text();
}

reader_state* session::reader_of(const form& params, std::string& error) {
    auto it = params.find("reader");
    long long n = 0;
    if (it == params.end() || !tool::parse_number(it->second, n) || n < 0 || size_t(n) >= readers_.size()) {
        error = "no such reader";
        return nullptr;
    }
    return &readers_[size_t(n)];
}

session::outcome session::run_command(reader_state& reader, const char* name, std::vector<std::string> args,
                                      std::vector<uint8_t>* response, uint8_t slot, bool reset, bool last_attempt) {
    outcome o;
    const tool::command_entry* command = tool::find_command(name);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!command || !out || !err) {
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        o.status = 1;
        o.err = command ? "cardrw: no scratch file for the command's output" : "cardrw: the tool has no such command";
        return o;
    }
    tool::context ctx = options_.base;
    ctx.port = reader.place.port;
    ctx.handle = reader.handle;
    ctx.args = std::move(args);
    ctx.output = "-";
    ctx.format = tool::output_format::raw;
    ctx.input.clear();
    ctx.verify = true;
    ctx.code_given = false;
    ctx.code.clear();
    ctx.slot = slot;
    ctx.reset = reset;
    ctx.last_attempt = last_attempt;
    ctx.response = response;
    const size_t index = size_t(&reader - readers_.data());
    {
        tool::scoped_streams streams(out, err, [&](size_t done, size_t total) {
            hub_.publish(
                "progress",
                json_object().num("reader", long(index)).num("done", long(done)).num("total", long(total)).text());
        });
        o.status = command->run(ctx);
    }
    if (ctx.handle > 0) reader.handle = ctx.handle;
    for (auto& a : ctx.args) scrub(a);
    o.out = contents(out);
    o.err = contents(err);
    while (!o.err.empty() && o.err.back() == '\n') o.err.pop_back();
    return o;
}

reply session::handle(const std::string& method, const admission& a) {
    const std::string& path = a.path;
    if (method == "GET") {
        if (const asset* file = find_asset(path == "/" ? "/index.html" : path)) {
            reply r;
            r.type = file->type;
            r.body.assign(reinterpret_cast<const char*>(file->data), file->size);
            return r;
        }
        if (path == "/api/readers") {
            std::lock_guard lock(ops_);
            std::string chips, cards;
            for (auto& c : tool::chips())
                chips += (chips.empty() ? "" : ",") +
                         json_object().str("name", c.name).str("about", c.about ? c.about : "").text();
            if (options_.base.virtual_reader)
                for (auto& n : sim::card_names()) cards += (cards.empty() ? "" : ",") + json_string(n);
            std::string list = readers_json();
            list.pop_back();
            return json_reply(list + ",\"devices\":" + devices_json() + ",\"chips\":[" + chips + "],\"sim\":" +
                              json_bool(options_.base.virtual_reader != nullptr) + ",\"simCards\":[" + cards + "]}");
        }
        if (path == "/api/trace") {
            std::lock_guard lock(trace_mutex_);
            std::string lines;
            for (auto& l : trace_) lines += (lines.empty() ? "" : ",") + json_string(l);
            return json_reply("{\"lines\":[" + lines + "]}");
        }
        if (path == "/api/map") return api_map(a.params);
        if (path == "/api/batch") {
            if (!batch_) return json_reply("{\"ok\":false,\"none\":true,\"error\":\"no batch record named (--db)\"}");
            std::lock_guard lock(batch_mutex_);
            return json_reply(batch_json_.empty() ? "{\"ok\":false,\"error\":\"not read yet\"}" : batch_json_);
        }
        if (path.rfind("/api/", 0) == 0 && path != "/api/events") return failure("this needs a POST", 405);
        return failure("nothing here", 404);
    }
    if (path == "/api/read") return api_read(a.params);
    if (path == "/api/write") return api_write(a.params);
    if (path == "/api/code") return api_code(a.params);
    if (path == "/api/apdu") return api_apdu(a.params);
    if (path == "/api/sim/insert" || path == "/api/sim/remove") return api_sim(path.substr(9), a.params);
    return failure("nothing here", 404);
}

namespace {

// The chip of a request: the tool's table entry and the console's map of it.
const tool::chip_entry* chip_of(const form& p, card_map& map, std::string& error) {
    auto it = p.find("chip");
    const tool::chip_entry* chip = it == p.end() ? nullptr : tool::find_chip(it->second);
    if (!chip) {
        error = "cardrw: unknown chip '" + (it == p.end() ? std::string() : it->second) + "' (cardrw chips lists them)";
        return nullptr;
    }
    if (!chip_layout(*chip, map)) {
        error = "the console has no memory map of the " + tool::chip_label(*chip) + ": use cardrw read";
        return nullptr;
    }
    return chip;
}

std::string outcome_json(int status, const std::string& out, const std::string& err) {
    return json_object().flag("ok", status == 0).str("output", out).str("error", err).text();
}

}  // namespace

reply session::api_map(const form& p) {
    std::string error;
    card_map map;
    const tool::chip_entry* chip = chip_of(p, map, error);
    if (!chip) return failure(error);
    std::lock_guard lock(ops_);
    reader_state* r = reader_of(p, error);
    if (!r) return failure(error);
    if (r->handle <= 0) return failure(r->error.empty() ? "the reader is not open yet" : r->error);
    read_map(*chip, r->handle, map);
    return json_reply("{\"ok\":true,\"map\":" + map_json(*chip, map) + "}");
}

reply session::api_read(const form& p) {
    std::string error;
    card_map map;
    const tool::chip_entry* chip = chip_of(p, map, error);
    if (!chip) return failure(error);
    std::lock_guard lock(ops_);
    reader_state* r = reader_of(p, error);
    if (!r) return failure(error);
    const uint32_t unit = chip->bytes_per_unit ? chip->bytes_per_unit : 1;
    const long index = long(r - readers_.data());
    // A zoned chip is read zone by zone (the tool's place is ZONE:ADDRESS),
    // the others in one command that reports its own progress.
    std::string bytes;
    for (const map_zone& zone : chip->zoned ? map.zones : std::vector<map_zone>{{"", 0, map.size}}) {
        const std::string place = chip->zoned ? place_of(*chip, map, zone.start) : "0";
        const outcome o = run_command(*r, "read", {chip->name, place, std::to_string(zone.size / unit)});
        if (o.status) return json_reply(outcome_json(o.status, {}, o.err));
        bytes += o.out;
        if (chip->zoned)
            hub_.publish("progress", json_object()
                                         .num("reader", index)
                                         .num("done", long(zone.start + zone.size))
                                         .num("total", long(map.size))
                                         .text());
    }
    if (bytes.size() != map.size)
        return failure("the read gave " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(map.size));
    return json_reply(json_object()
                          .flag("ok", true)
                          .str("data", hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                          .text());
}

reply session::api_write(const form& p) {
    std::string error;
    card_map map;
    const tool::chip_entry* chip = chip_of(p, map, error);
    if (!chip) return failure(error);
    auto at = p.find("address");
    auto data = p.find("data");
    long long address = 0;
    if (at == p.end() || !tool::parse_number(at->second, address) || address < 0 || address >= map.size)
        return failure("the address is not a byte of the " + tool::chip_label(*chip) + "'s map");
    if (data == p.end() || data->second.empty()) return failure("no data to write");
    std::lock_guard lock(ops_);
    reader_state* r = reader_of(p, error);
    if (!r) return failure(error);
    const outcome o = run_command(*r, "write", {chip->name, place_of(*chip, map, uint32_t(address)), data->second});
    return json_reply(outcome_json(o.status, o.out, o.err));
}

reply session::api_code(form p) {
    std::string error;
    card_map map;
    const tool::chip_entry* chip = chip_of(p, map, error);
    auto code = p.find("code");
    if (!chip || code == p.end()) {
        if (code != p.end()) scrub(code->second);
        return failure(chip ? "no code given" : error);
    }
    std::lock_guard lock(ops_);
    reader_state* r = reader_of(p, error);
    if (!r) {
        scrub(code->second);
        return failure(error);
    }
    // The code goes to the command once and is overwritten after it.
    std::string text = std::move(code->second);
    scrub(code->second);
    const bool last = p.count("last") && p.at("last") == "1";  // --last-attempt
    const outcome o = run_command(*r, "verify-code", {chip->name, std::move(text)}, nullptr, 0, false, last);
    return json_reply(outcome_json(o.status, o.out, o.err));
}

reply session::api_apdu(const form& p) {
    std::string error;
    auto apdu = p.find("apdu");
    auto slot = p.find("slot");
    long long s = 0;
    if (slot != p.end() && (!tool::parse_number(slot->second, s) || s > 3))
        return failure("the slot is 0 (the card) or 1 to 3 (the SAMs)");
    if (apdu == p.end()) return failure("no APDU given");
    const bool reset = p.count("reset") && p.at("reset") == "1";
    std::lock_guard lock(ops_);
    reader_state* r = reader_of(p, error);
    if (!r) return failure(error);
    std::vector<uint8_t> response;
    const outcome o = run_command(*r, "apdu", {apdu->second}, &response, uint8_t(s), reset);
    json_object j;
    j.flag("ok", o.status == 0).str("output", o.out).str("error", o.err);
    if (response.size() >= 2) {
        const uint8_t sw1 = response[response.size() - 2], sw2 = response.back();
        j.str("data", hex(response.data(), response.size() - 2))
            .str("sw", hex(&response[response.size() - 2], 2))
            .str("meaning", explain_status(sw1, sw2));
    }
    return json_reply(j.text());
}

reply session::api_sim(const std::string& what, const form& p) {
    sim::reader* reader = options_.base.virtual_reader;
    if (!reader) return failure("there is no virtual reader (start the console with --sim)");
    long long slot = 0;
    if (auto s = p.find("slot");
        s != p.end() && (!tool::parse_number(s->second, slot) || slot > sim::reader::sam_slots))
        return failure("the slot is 0 (the card) or 1 to 3 (the SAMs)");
    std::lock_guard lock(ops_);
    if (what == "remove") {
        if (slot == 0)
            reader->remove();
        else
            reader->insert_sam(int(slot), nullptr);
        return json_reply("{\"ok\":true}");
    }
    auto chip = p.find("chip");
    std::unique_ptr<sim::card_model> card;
    if (chip != p.end() && chip->second == "cpu" && slot > 0)  // a SAM answers reset as one
        card = std::make_unique<sim::cpu_card>(sim::cpu_card::default_sam_atr(int(slot)));
    else if (chip != p.end())
        card = sim::make_card(chip->second);
    if (!card) return failure("the virtual reader has no card '" + (chip == p.end() ? "" : chip->second) + "'");
    if (slot == 0) {
        reader->remove();
        reader->insert(std::move(card));
        // A card put in place of another is a new card: the watcher looks again.
        if (!readers_.empty()) readers_[0].state = -1;
    } else {
        reader->insert_sam(int(slot), std::move(card));
    }
    return json_reply("{\"ok\":true}");
}

}  // namespace cardrw::ui
