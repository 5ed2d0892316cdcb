#include "batch/card.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "batch/atr.h"
#include "batch/digest.h"
#include "cardrw.h"

namespace cardrw::batch {

namespace {

constexpr const char* verify_file = "verify.tmp";

bool put_file(const char* name, const std::string& text) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool get_file(const char* name, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    for (int c; (c = std::getc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
    return true;
}

// The blocks of text as the runner cuts them: a '{' opens one, the next
// '}' closes it.
std::vector<std::string> cut_blocks(const std::string& text) {
    size_t count = 0;
    bool inside = false;
    for (char c : text) {
        if (c == '{') inside = true;
        if (c == '}' && inside) {
            inside = false;
            ++count;
        }
    }
    std::vector<std::string> blocks;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t end = text.find('}', at);
        if (end == std::string::npos) break;
        blocks.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return blocks;
}

bool is_write(const script::command& c) {
    return c.how == script::pattern::write || c.how == script::pattern::pieces_write ||
           c.how == script::pattern::words_write;
}

// The command that reads back what c writes; nullptr where there is none
// (protection memory, codes).
const script::command* read_back(const script::command& c) {
    std::string name = c.name;
    if (name.rfind("swr_", 0) == 0)
        name = "srd_" + name.substr(4);
    else if (name.rfind("wrwpb_", 0) == 0)
        name = "srd_" + name.substr(6);
    else if (name == "write_45")
        name = "read_45";
    else
        return nullptr;
    const script::command* r = script::find_command(name.c_str());
    return r && r->present && r->name == name ? r : nullptr;
}

int32_t address_of(const write_op& w) { return w.cmd->args == script::roles::address ? w.call.arg1 : w.call.arg2; }

std::string hex_of(const uint8_t* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The salted hash of the first n writes of plan: their commands, arguments
// and bytes. Empty for none.
std::string written_hash(const card_plan& plan, size_t n, const std::string& salt) {
    if (n == 0) return {};
    sha256 h;
    h.add_piece(salt);
    for (size_t i = 0; i < n; ++i) {
        const write_op& w = plan.writes[i];
        h.add_piece(w.cmd->name);
        const int32_t args[] = {w.call.arg1, w.call.arg2, w.call.arg3};
        h.add(args, sizeof args);
        h.add_piece(std::string_view(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size()));
    }
    return h.hex();
}

int16_t atr_ident(int32_t handle, uint8_t* out, size_t& n) {
    uint8_t atr[256] = {};
    if (const int16_t r = cpu_reset(handle, atr)) return r;
    n = atr_length(atr, 255);
    std::memcpy(out, atr, n);
    return 0;
}

// How each chip that carries an identification gives it: one read of a few
// bytes (the answer to reset for a microprocessor card), the chip named as
// plan_card names it. Chips without one (AT24C, AT93C, AT45D041, SSF1101,
// SLE4418) are not listed and are recorded without.
struct ident_source {
    const char* chip;
    int16_t (*read)(int32_t handle, uint8_t* out, size_t& n);
};

template <auto F, int16_t Address, int16_t Length>
int16_t flat_ident(int32_t h, uint8_t* out, size_t& n) {
    n = size_t(Length);
    return F(h, Address, Length, out);
}

template <auto F, int16_t Length>
int16_t zone0_ident(int32_t h, uint8_t* out, size_t& n) {
    n = size_t(Length);
    return F(h, 0, 0, Length, out);
}

constexpr ident_source ident_sources[] = {
    {"4442", flat_ident<srd_4442, 0, 4>},           // bytes 0..3
    {"4432", flat_ident<srd_4432, 0, 4>},           // bytes 0..3
    {"4428", flat_ident<srd_4428, 0, 4>},           // bytes 0..3
    {"4404", flat_ident<srd_4404, 0, 3>},           // bytes 0..2
    {"4406", flat_ident<srd_4406, 0, 3>},           // bytes 0..2
    {"101", flat_ident<srd_101, 0, 2>},             // bytes 0..1
    {"102", zone0_ident<srd_102, 2>},               // zone 0, bytes 0..1
    {"1604", zone0_ident<srd_1604, 2>},             // zone 0, bytes 0..1
    {"1604b", zone0_ident<srd_1604b, 2>},           // zone 0, bytes 0..1
    {"1604c", zone0_ident<srd_1604c, 2>},           // zone 0, bytes 0..1
    {"1608", flat_ident<srdconfig_1608, 0x18, 8>},  // the configuration's identification number
    {"cpu", atr_ident},                             // the answer to reset
};

std::string describe(int32_t code) { return std::to_string(code) + " (" + cardrw_strerror(code) + ")"; }

}  // namespace

std::string read_ident(int32_t handle, const std::string& chip) {
    for (const ident_source& s : ident_sources) {
        if (chip != s.chip) continue;
        uint8_t id[256] = {};
        size_t n = 0;
        return s.read(handle, id, n) == 0 ? hex_of(id, n) : std::string();
    }
    return {};
}

bool plan_card(const std::string& text, card_plan& plan, std::string& error) {
    plan = {};
    script::script_call call{};
    const std::vector<std::string> blocks = cut_blocks(text);
    plan.blocks = blocks.size();
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::string where = "block " + std::to_string(i) + " (counting from 0)";
        if (!put_file(script::block_file, blocks[i])) {
            error = where + ": cannot write the runner's scratch file";
            return false;
        }
        const bool parsed = script::write_block_data() == 0 && script::parse_script_call(call) == 0;
        std::remove(script::block_file);
        std::vector<uint8_t> data;
        const bool read = parsed && get_file(script::data_file, data);
        std::remove(script::data_file);
        if (!read) {
            error = where + ": the script runner cannot parse it";
            return false;
        }
        const script::command* cmd = script::find_command(call.name);
        if (!cmd || !cmd->present) {
            error = where + ": '" + call.name + "' is not a command of the script runner";
            return false;
        }
        if (plan.chip.empty() || (plan.writes.empty() && is_write(*cmd))) {
            // The chip is the name's suffix ("4442" of swr_4442); the
            // microprocessor card's commands are cpu_reset, cpu_protocol.
            const char* us = std::strchr(cmd->name, '_');
            plan.chip = std::strncmp(cmd->name, "cpu_", 4) == 0 ? "cpu" : us ? us + 1 : cmd->name;
        }
        if (!is_write(*cmd)) continue;
        const bool marker = data.size() == size_t(script::no_data_marker_size) &&
                            std::memcmp(data.data(), script::no_data_marker, data.size()) == 0;
        const int32_t len = marker ? script::no_data : int32_t(data.size());
        write_op w;
        w.block = i;
        w.cmd = cmd;
        w.call = call;
        const bool zoned = cmd->args != script::roles::address;
        const int32_t count = zoned ? call.arg3 : call.arg2;
        int64_t n = 0, unit = 1;
        if (cmd->how == script::pattern::words_write) {
            n = script::resolve_count(call.arg1, len / 2, call.arg2, cmd->capacity);
            unit = 2;
        } else if (cmd->args == script::roles::page) {
            n = script::resolve_count(int32_t(int64_t(call.arg1) * 264 + call.arg2), len, count, cmd->capacity);
        } else {
            n = script::resolve_count(address_of(w), len, count, cmd->area(zoned ? call.arg1 : 0));
        }
        if (n < 0 || n * unit > int64_t(data.size()) || marker) {
            error = where + ": the data section holds fewer bytes than '" + std::string(cmd->name) + "' writes";
            return false;
        }
        w.units = n;
        w.bytes.assign(data.begin(), data.begin() + n * unit);
        plan.writes.push_back(std::move(w));
    }
    return true;
}

// Reads the chip's identification, then back what each block of plan wrote;
// out is spoiled at the first difference.
static void verify(int32_t handle, const card_plan& plan, card_result& out) {
    // The identification first, so that a spoiled card is known by it too.
    out.ident = read_ident(handle, plan.chip);
    // Read back what each block wrote.
    for (const auto& w : plan.writes) {
        const script::command* rd = read_back(*w.cmd);
        if (!rd || w.units == 0) continue;
        script::script_call c = w.call;
        std::snprintf(c.name, sizeof c.name, "%s", rd->name);
        std::snprintf(c.out_file, sizeof c.out_file, "%s", verify_file);
        std::snprintf(c.out_mode, sizeof c.out_mode, "wb");
        (rd->args == script::roles::address ? c.arg2 : c.arg3) = int32_t(w.units);
        const int16_t rr = script::dispatch_command(*rd, handle, c, script::no_data, nullptr);
        std::vector<uint8_t> got;
        const bool have = rr == 0 && get_file(verify_file, got);
        std::remove(verify_file);
        const std::string where =
            "block " + std::to_string(w.block) + " (" + w.cmd->name + " at " + std::to_string(address_of(w)) + ")";
        if (rr != 0 || !have) {
            out.result = rr != 0 ? rr : script::failure;
            out.outcome = card_outcome::spoiled;
            out.reason = "reading back " + where + " failed: " + describe(out.result);
            return;
        }
        if (got.size() < w.bytes.size() || std::memcmp(got.data(), w.bytes.data(), w.bytes.size()) != 0) {
            out.result = err_write;
            out.outcome = card_outcome::spoiled;
            // Where, never what: the bytes may be a key.
            size_t at = 0;
            while (at < w.bytes.size() && at < got.size() && got[at] == w.bytes[at]) ++at;
            out.reason = "read back differs from " + where + " at its byte " + std::to_string(at);
            return;
        }
    }
}

card_result run_card(int32_t handle, const std::string& text, const card_plan& plan, const std::string& salt) {
    card_result out;
    // The script goes to the runner through a memory file: a row's values
    // never land in a file of their own.
    const int fd = ::memfd_create("cardrw-batch-script", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        if (fd >= 0) ::close(fd);
        out.result = script::failure;
        out.outcome = card_outcome::failed;
        out.reason = "cannot hand the script to the runner";
        return out;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int16_t failed_block = 0;
    const int16_t r = exp_dis(handle, path.c_str(), &failed_block);
    ::close(fd);

    // What was reached: every write before the failing block, and that one
    // itself (it may have written part of its bytes).
    size_t reached = 0;
    while (reached < plan.writes.size() && (r == 0 || plan.writes[reached].block <= size_t(failed_block))) ++reached;
    out.written_sha256 = written_hash(plan, reached, salt);

    if (r != 0) {
        out.result = r;
        out.outcome = reached ? card_outcome::spoiled : card_outcome::failed;
        int16_t state = 0;
        const bool pulled = get_status(handle, &state) == 0 && !(state & CARDRW_CARD_PRESENT);
        out.reason = std::string(pulled ? "card pulled: " : "") + "block " + std::to_string(failed_block) +
                     " failed: " + describe(r);
        if (reached) out.reason += "; the card is partly written";
        return out;
    }

    verify(handle, plan, out);
    return out;
}

card_result check_card(int32_t handle, const card_plan& plan, const std::string& salt) {
    card_result out;
    out.written_sha256 = written_hash(plan, plan.writes.size(), salt);
    verify(handle, plan, out);
    return out;
}

void take_result(card_record& c, const card_plan& plan, const card_result& r) {
    c.chip = plan.chip;
    c.result = r.result;
    c.outcome = r.outcome;
    c.reason = r.reason;
    c.written_sha256 = r.written_sha256;
    c.ident = r.ident;
}

card_record personalise(int32_t handle, const job& j, const batch_record& batch, const row_entry& row,
                        const std::string& station, const std::string& reader, const std::string& token,
                        int64_t started_ms) {
    card_record c;
    c.batch = batch.id;
    c.row = row.number;
    c.token = token;
    c.station = station;
    c.reader = reader;
    c.started_ms = started_ms;
    std::string text, error;
    card_plan plan;
    if (row.number < 1 || size_t(row.number) > j.table.rows.size()) {
        c.result = script::failure;
        c.outcome = card_outcome::failed;
        c.reason = "the record's row " + std::to_string(row.number) + " is not in the data file";
    } else if (!substitute(j.script, j.table, j.table.rows[size_t(row.number - 1)], text, error) ||
               !plan_card(text, plan, error)) {
        c.result = script::failure;
        c.outcome = card_outcome::failed;
        c.reason = error;
    } else {
        take_result(c, plan, run_card(handle, text, plan, batch.salt));
    }
    c.finished_ms = now_ms();
    return c;
}

}  // namespace cardrw::batch
