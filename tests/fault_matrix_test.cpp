// Every export that talks to the reader against every fault the virtual
// reader can produce, over the serial line and over the parallel port in
// nibble and in byte mode (there also against the handshake's own faults).
// For each cell the call must end with a defined negative code, write
// nothing outside its output, stay within the time its frames may take, and
// send no frame after the one that failed beyond its own repeats. The table
// of results is printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "link/parallel.h"
#include "link/results.h"
#include "sim/cards.h"
#include "sim/lpt_link.h"
#include "support/export_rows.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

constexpr uint8_t guard = 0xEE;
constexpr size_t pre_guard = 16, post_guard = 48;
constexpr size_t largest_output = 1024;

// The line to the reader.
enum class line { serial, nibble, byte };
const char* const line_names[] = {"Serial", "ParallelNibble", "ParallelByte"};
void PrintTo(line l, std::ostream* os) { *os << line_names[int(l)]; }

// The time a frame may take under a fault. On the parallel port: a send
// that fails does so at a wait for the line (800 ms); one that goes through
// costs little, then the first reply byte may take up to the long receive's
// 8000 ms and a cut reply ends at a byte wait (800 ms).
constexpr uint64_t serial_frame_ms = row_frame_ms;
constexpr uint64_t parallel_frame_ms = link::lpt_long_first_limit + link::lpt_wait_limit + 200;
static_assert(parallel_frame_ms <= row_frame_ms, "the rows' own limits assume a frame of at most row_frame_ms");

// The handshake's own faults (parallel port only).
enum class handshake { none, stuck_high, stuck_low, bouncing, settling };
// Status reads a settling line bounces for before each reply's first byte.
constexpr uint32_t settling_reads = 300;

// One fault of the virtual reader's fault language, on every frame, or one
// of the handshake's.
struct fault_column {
    std::string name;
    std::string spec;  // empty (and no handshake fault): the card is pulled after the first frame
    handshake lines = handshake::none;
};

std::vector<fault_column> columns(line l) {
    std::vector<fault_column> c = {
        {"silent", "silent*always"},    {"late", "late=9000*always"},
        {"start", "start*always"},      {"bcc", "bcc*always"},
        {"cut", "cut=3*always"},        {"garbage", "garbage=55AA00*always"},
        {"length", "length=40*always"}, {"pulled", ""},
    };
    if (l != line::serial) {
        // A line that never changes, one that bounces for ever, and one that
        // bounces before it settles (which must not change the result).
        c.push_back({"stuck-high", "", handshake::stuck_high});
        c.push_back({"stuck-low", "", handshake::stuck_low});
        c.push_back({"bouncing", "", handshake::bouncing});
        c.push_back({"settling", "", handshake::settling});
    }
    for (int s = 1; s <= 255; ++s) c.push_back({"status", "status=" + std::to_string(s) + "*always"});
    return c;
}

// Counts the frames the host begins on the parallel port (it turns the data
// lines to output for each), whether the reader gets them whole or not:
// under a handshake fault a frame ends at its first byte.
class frame_counter final : public platform::virtual_lpt_peer {
public:
    explicit frame_counter(sim::lpt_link& link) : link_(link) {}
    size_t begun = 0;

    void host_control(uint8_t value, uint64_t time_us) override {
        if ((control_ & 0x20) && !(value & 0x20)) ++begun;
        control_ = value;
        link_.host_control(value, time_us);
    }
    void host_data(uint8_t value, uint64_t time_us) override { link_.host_data(value, time_us); }
    uint8_t status(uint64_t time_us) override { return link_.status(time_us); }
    uint8_t data_lines(uint64_t time_us) override { return link_.data_lines(time_us); }

private:
    sim::lpt_link& link_;
    uint8_t control_ = 0;
};

// A status a call may take as an answer: the status queries read "no card"
// from 0x86 and 0x89, and the compatibility build's get_status0 reads a
// state from a refused query too.
bool answered_by_status(const export_row& row, const fault_column& f) {
    if (row.search && f.name == "late") return true;
    if (row.search && f.name == "status" &&
        (compat_build || f.spec == "status=131*always" || f.spec == "status=134*always" ||
         f.spec == "status=137*always"))
        return true;
    if (compat_build && f.name == "status" && std::strcmp(row.name, "get_status0") == 0) return true;
    const bool query = std::strncmp(row.name, "get_status", 10) == 0;
    return query && (f.spec == "status=134*always" || f.spec == "status=137*always");
}

// Says which byte around the row's output was written, or nothing.
std::string written_outside(const export_row& row, const std::vector<uint8_t>& area) {
    for (size_t i = 0; i < area.size(); ++i)
        if ((i < pre_guard || i >= pre_guard + row.out) && area[i] != guard)
            return "wrote byte " + std::to_string(long(i) - long(pre_guard)) + " outside its output";
    return {};
}

class FaultMatrix : public reader_test, public ::testing::WithParamInterface<line> {
protected:
    static constexpr int16_t lpt_base = 0x378;

    FaultMatrix() : extended_(device::ext_reader_flag) {
        // The rows expect a plain reader (srd_45d041 takes the checked path);
        // the flag is process-wide and other tests leave it set.
        device::ext_reader_flag = 0;
        if (parallel()) {
            lpt.emplace(reader);
            counter.emplace(*lpt);
            backend->attach_parallel(platform::lpt_name(lpt_base), &*counter);
        }
    }
    ~FaultMatrix() override {
        row_opening() = {};
        device::ext_reader_flag = extended_;
    }

    bool parallel() const { return GetParam() != line::serial; }
    uint64_t frame_ms() const { return parallel() ? parallel_frame_ms : serial_frame_ms; }

    // Runs one call with a fresh reader holding the row's card; returns the
    // result and, through frames_sent and elapsed, what it did.
    // on_frame: the fault hits only that frame of the call (1 = its first).
    int16_t run(const export_row& row, const std::string& spec, bool pull, uint8_t* area, size_t& frames_sent,
                uint64_t& elapsed, size_t on_frame = 0, handshake lines = handshake::none) {
        reader.faults.clear();
        reader.after_command = nullptr;
        reader.remove();
        reader.insert(sim::make_card(row.card ? row.card : "sle4442"));
        // The microprocessor card's rows find SAMs in the SAM slots too.
        const bool cpu = row.card && std::strcmp(row.card, "cpu") == 0;
        for (int slot = 1; slot <= sim::reader::sam_slots; ++slot)
            reader.insert_sam(slot, cpu ? sim::make_card("cpu") : nullptr);
        reader.set_rate(9600);
        if (handle > 0) ic_exit(handle);
        const int32_t mode = GetParam() == line::byte ? 1 : 0;
        if (parallel()) {
            lpt->stuck_line.reset();
            lpt->bounce_reads = 0;
            reader.memory.bytes[sim::reader_memory::config_address] = mode ? 0xF4 : 0x04;
            row_opening() = {lpt_base, mode};
            handle = ic_init(lpt_base, mode);
        } else {
            row_opening() = {};
            handle = ic_init(0, 9600);
        }
        if (handle <= 0) return int16_t(-999);
        clear_frames();
        const size_t begun = parallel() ? counter->begun : 0;
        if (lines == handshake::stuck_high || lines == handshake::stuck_low)
            lpt->stuck_line = lines == handshake::stuck_high;
        else if (lines == handshake::bouncing)
            lpt->bounce_reads = UINT32_MAX;
        else if (lines == handshake::settling)
            lpt->bounce_reads = settling_reads;
        if (on_frame)
            fault_on_frame(on_frame, spec);
        else if (!spec.empty())
            fault(spec);
        if (pull) {
            const size_t first = reader.frames.size() + 1;
            reader.after_command = [this, first] {
                if (reader.frames.size() != first) return;
                reader.remove();
                for (int slot = 1; slot <= sim::reader::sam_slots; ++slot) reader.insert_sam(slot, nullptr);
            };
        }
        std::memset(area, guard, pre_guard + largest_output + post_guard);
        const uint64_t start = now_ms();
        const int16_t r = row.run(handle, area + pre_guard);
        elapsed = now_ms() - start;
        frames_sent = parallel() ? counter->begun - begun : frames().size();
        reader.after_command = nullptr;
        if (parallel()) {
            lpt->stuck_line.reset();
            lpt->bounce_reads = 0;
        }
        // The line idles, so a late reply is gone before the next cell.
        backend->advance_us(20'000'000);
        return r;
    }

    const uint8_t extended_;
    std::optional<sim::lpt_link> lpt;
    std::optional<frame_counter> counter;
};

TEST_P(FaultMatrix, EveryExportFailsCleanlyUnderEveryFault) {
    const std::vector<fault_column> cols = columns(GetParam());
    std::vector<uint8_t> area(pre_guard + largest_output + post_guard);
    std::map<std::string, std::string> printed;  // row -> line
    size_t cells = 0;
    for (const export_row& row : export_rows()) {
        if (row.serial_only && parallel()) continue;
        ASSERT_LE(row.out, largest_output) << row.name;
        size_t clean_frames = 0;
        uint64_t clean_ms = 0;
        // Without a fault the call succeeds: the matrix tests real work.
        const int16_t clean = run(row, "", false, area.data(), clean_frames, clean_ms);
        if (clean != row.clean) {
            ADD_FAILURE() << row.name << " fails without a fault: " << clean;
            continue;
        }
        const std::string outside = written_outside(row, area);
        EXPECT_TRUE(outside.empty()) << row.name << " without a fault " << outside;
        std::string line = std::string(row.name) + std::string(18 - std::min<size_t>(17, strlen(row.name)), ' ');
        size_t status_ok = 0, status_cells = 0;
        for (const fault_column& col : cols) {
            const bool pull = col.spec.empty() && col.lines == handshake::none;
            if (pull && (clean_frames < 2 || !row.card)) {
                line += "  pulled:n/a";
                continue;
            }
            size_t sent = 0;
            uint64_t elapsed = 0;
            const int16_t r = run(row, col.spec, pull, area.data(), sent, elapsed, 0, col.lines);
            ++cells;
            const std::string what = std::string(row.name) + " under " +
                                     (pull               ? "a card pulled after frame 1"
                                      : col.spec.empty() ? col.name
                                                         : col.spec);
            const bool settles = col.lines == handshake::settling;
            std::string failure;
            if (r == -999) {
                failure = "ic_init failed";
            } else if (settles) {
                // A line that settles in time changes nothing.
                if (r != row.clean)
                    failure = "result " + std::to_string(r) + ", on a steady line " + std::to_string(row.clean);
            } else if (r > 0 || r < -255)
                failure = "result " + std::to_string(r) + " is no code";
            else if (r == 0 && !answered_by_status(row, col))
                failure = "reported success";
            else if (row.clean != 0 && r == row.clean && col.name != "status")
                failure = "the fault went unnoticed";
            if (failure.empty()) failure = written_outside(row, area);
            // Frames after the first failing one: only the call's own repeats.
            const size_t allowed = settles ? clean_frames
                                   : pull  ? std::max(clean_frames, row.pulled_frames)
                                           : row.failed_frames;
            if (failure.empty() && sent > allowed)
                failure = "sent " + std::to_string(sent) + " frames, at most " + std::to_string(allowed) + " allowed";
            const uint64_t limit = row.limit_ms ? row.limit_ms : sent * frame_ms() + row.extra_ms + 10;
            if (failure.empty() && elapsed > limit)
                failure = "took " + std::to_string(elapsed) + " ms for " + std::to_string(sent) + " frames, at most " +
                          std::to_string(limit);
            EXPECT_TRUE(failure.empty()) << what << ": " << failure;
            if (col.name == "status") {
                ++status_cells;
                status_ok += failure.empty();
            } else {
                char cell[32];
                std::snprintf(cell, sizeof cell, "  %s:%s", col.name.c_str(),
                              failure.empty() ? std::to_string(r).c_str() : "FAIL");
                line += cell;
            }
        }
        line += "  status 1-255: " + std::to_string(status_ok) + "/" + std::to_string(status_cells) + " held";
        printed[row.name] = line;
    }
    static const char* const line_texts[] = {"the serial line", "the parallel port in nibble mode",
                                             "the parallel port in byte mode"};
    std::printf("fault matrix over %s: %zu exports x %zu faults, %zu cells (result code per fault)\n",
                line_texts[int(GetParam())], export_rows().size(), cols.size(), cells);
    for (const export_row& row : export_rows()) std::printf("  %s\n", printed[row.name].c_str());
}

// A transfer refused at its second piece stops there: the first piece is
// done and nothing is sent after the refusal.
TEST_P(FaultMatrix, ATransferRefusedAtItsSecondPieceSendsNothingMore) {
    std::vector<uint8_t> area(pre_guard + largest_output + post_guard);
    size_t multi = 0;
    for (const export_row& row : export_rows()) {
        size_t clean_frames = 0;
        uint64_t ms = 0;
        if (run(row, "", false, area.data(), clean_frames, ms) != row.clean) continue;  // reported by the matrix
        if (clean_frames < 2 || row.failed_frames > 1) continue;
        ++multi;
        size_t sent = 0;
        const int16_t r = run(row, "status=0x87", false, area.data(), sent, ms, 2);
        EXPECT_LT(r, 0) << row.name;
        EXPECT_EQ(sent, 2u) << row.name << ": frames after the refused piece";
    }
    EXPECT_GT(multi, 10u);  // the table has enough multi-piece transfers to matter
}

std::string line_name(const ::testing::TestParamInfo<line>& param) { return line_names[int(param.param)]; }

INSTANTIATE_TEST_SUITE_P(Lines, FaultMatrix, ::testing::Values(line::serial, line::nibble, line::byte), line_name);

#ifdef CARDRW_EXPORT_LIST
// The matrix keeps up with the export list: every export is in it, or is
// one that never sends a frame.
TEST(FaultMatrixCoverage, EveryExportThatTalksToTheReaderHasARow) {
    const std::set<std::string> host_only = {"cr_bcc",          "ck_bcc",          "ic_exit",
                                             "lib_ver",         "DES_Encrypt",     "DES_Decrypt",
                                             "ic_encrypt",      "ic_decrypt",      "short_uchar",
                                             "uchar_short",     "long_uchar",      "float_uchar",
                                             "uchar_long",      "uchar_float",     "asc_hex",
                                             "hex_asc",         "asc_asc",         "xor",
                                             "comm_bcc",        "set_code",        "cardrw_set_port_path",
                                             "SetInit",         "Authenticate",    "chk_4418",
                                             "auto_chk",  // the SLE4418 check sends nothing
                                             "cardrw_xor",      "cardrw_strerror", "cardrw_version",
                                             "cardrw_set_trace"};
    // Host-side work of this library: listing devices, ending a wait, the
    // reason of a refused open.
    const std::set<std::string> frameless = {"cardrw_list_ports", "cardrw_cancel", "cardrw_open_failure"};
    // These concern the reader on the parallel port (tests/parallel_test.cpp).
    const std::set<std::string> parallel_only = {"cardrw_set_lpt_path", "Init_45"};
    std::set<std::string> in_matrix;
    for (const export_row& row : export_rows()) in_matrix.insert(row.name);
    std::ifstream list(CARDRW_EXPORT_LIST);
    ASSERT_TRUE(list) << "cannot read " << CARDRW_EXPORT_LIST;
    std::string line;
    size_t exports = 0;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string name, only;
        if (!(words >> name) || name[0] == '#') continue;
        words >> only;
        if (only == "compat" && !compat_build) continue;
        ++exports;
        EXPECT_TRUE(in_matrix.count(name) || host_only.count(name) || frameless.count(name) ||
                    parallel_only.count(name))
            << name << " talks to the reader but has no row in the fault matrix (tests/fault_matrix_test.cpp): "
            << "add one, or list it among the exports that send no frame";
    }
    EXPECT_GT(exports, 100u);
}
#endif

}  // namespace
}  // namespace cardrw::test
