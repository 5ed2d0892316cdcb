// Every export that talks to the reader against every fault the virtual
// reader can produce. For each cell the call must end with a defined negative
// code, write nothing outside its output, stay within the time its frames
// may take, and send no frame after the one that failed beyond its own
// repeats. The table of results is printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/results.h"
#include "sim/cards.h"
#include "support/fixture.h"
#include "support/export_rows.h"

namespace cardrw::test {
namespace {

constexpr uint8_t guard = 0xEE;
constexpr size_t pre_guard = 16, post_guard = 48;
constexpr size_t largest_output = 1024;
constexpr uint64_t per_frame_ms = row_frame_ms;

// One fault of the virtual reader's fault language, on every frame.
struct fault_column {
    std::string name;
    std::string spec;  // empty: the card is pulled after the first frame
};

std::vector<fault_column> columns() {
    std::vector<fault_column> c = {
        {"silent", "silent*always"},    {"late", "late=9000*always"},
        {"start", "start*always"},      {"bcc", "bcc*always"},
        {"cut", "cut=3*always"},        {"garbage", "garbage=55AA00*always"},
        {"length", "length=40*always"}, {"pulled", ""},
    };
    for (int s = 1; s <= 255; ++s) c.push_back({"status", "status=" + std::to_string(s) + "*always"});
    return c;
}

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

class FaultMatrix : public reader_test {
protected:
    // Runs one call with a fresh reader holding the row's card; returns the
    // result and, through frames_sent and elapsed, what it did.
    // on_frame: the fault hits only that frame of the call (1 = its first).
    int16_t run(const export_row& row, const std::string& spec, bool pull, uint8_t* area, size_t& frames_sent,
                uint64_t& elapsed, size_t on_frame = 0) {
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
        handle = ic_init(0, 9600);
        if (handle <= 0) return int16_t(-999);
        clear_frames();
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
        frames_sent = frames().size();
        reader.after_command = nullptr;
        // The line idles, so a late reply is gone before the next cell.
        backend->advance_us(20'000'000);
        return r;
    }
};

TEST_F(FaultMatrix, EveryExportFailsCleanlyUnderEveryFault) {
    const std::vector<fault_column> cols = columns();
    std::vector<uint8_t> area(pre_guard + largest_output + post_guard);
    std::map<std::string, std::string> printed;  // row -> line
    size_t cells = 0;
    for (const export_row& row : export_rows()) {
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
            const bool pull = col.spec.empty();
            if (pull && (clean_frames < 2 || !row.card)) {
                line += "  pulled:n/a";
                continue;
            }
            size_t sent = 0;
            uint64_t elapsed = 0;
            const int16_t r = run(row, col.spec, pull, area.data(), sent, elapsed);
            ++cells;
            const std::string what =
                std::string(row.name) + " under " + (pull ? "a card pulled after frame 1" : col.spec);
            std::string failure;
            if (r == -999)
                failure = "ic_init failed";
            else if (r > 0 || r < -255)
                failure = "result " + std::to_string(r) + " is no code";
            else if (r == 0 && !answered_by_status(row, col))
                failure = "reported success";
            else if (row.clean != 0 && r == row.clean && col.name != "status")
                failure = "the fault went unnoticed";
            if (failure.empty()) failure = written_outside(row, area);
            // Frames after the first failing one: only the call's own repeats.
            const size_t allowed = pull ? std::max(clean_frames, row.pulled_frames) : row.failed_frames;
            if (failure.empty() && sent > allowed)
                failure = "sent " + std::to_string(sent) + " frames, at most " + std::to_string(allowed) + " allowed";
            const uint64_t limit = row.limit_ms ? row.limit_ms : sent * per_frame_ms + row.extra_ms + 10;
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
    std::printf("fault matrix: %zu exports x %zu faults, %zu cells (result code per fault)\n", export_rows().size(),
                cols.size(), cells);
    for (const export_row& row : export_rows()) std::printf("  %s\n", printed[row.name].c_str());
}

// A transfer refused at its second piece stops there: the first piece is
// done and nothing is sent after the refusal.
TEST_F(FaultMatrix, ATransferRefusedAtItsSecondPieceSendsNothingMore) {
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
        EXPECT_TRUE(in_matrix.count(name) || host_only.count(name) || parallel_only.count(name))
            << name << " talks to the reader but has no row in the fault matrix (tests/fault_matrix_test.cpp): "
            << "add one, or list it among the exports that send no frame";
    }
    EXPECT_GT(exports, 100u);
}
#endif

}  // namespace
}  // namespace cardrw::test
