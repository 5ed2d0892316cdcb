// Every export that talks to the reader (the rows of the fault matrix's
// table) over the parallel port, against a reader side of the two-wire
// handshake whose replies and line levels are the fuzzer's bytes.
//
// The input: a row byte, a mode byte (bit 0: byte mode, else nibble mode),
// then one record per frame the host sends: two length bytes (least
// significant first, the top six bits ignored), a delay byte (40 ms each),
// three bytes of a line fault, and that many reply bytes, which the reader
// side hands out as half-bytes on the status lines or as bytes on the data
// lines, as the mode has it. The line fault forces the handshake line, from
// the frame's end on: from status read 16 x its first byte, for 8 x its
// second byte reads, low, high or alternating (its third byte, 1 to 3; 0:
// no fault). While the host asks for a part that is not there (before the
// reply is ready, or after it was all handed out), each status read moves
// the virtual clock on by up to 20 ms (never past the time the reply is
// ready), so that a wait to its time limit costs a few reads instead of a
// round a millisecond. The opening (ic_init on the port in the mode) is
// answered by a virtual reader; output buffers are heap blocks of exactly
// the size a row's call may write, so AddressSanitizer reports any byte
// past them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cardrw.h"
#include "link/parallel.h"
#include "platform/virtual_serial.h"
#include "sim/lpt_link.h"
#include "sim/reader.h"
#include "support/export_rows.h"

namespace {

using namespace cardrw;

constexpr int16_t base = 0x378;

// The reader side of the handshake (a virtual reader's lpt_link) with the
// replies and the line faults taken from the input.
class fuzzed_lines final : public platform::virtual_lpt_peer {
public:
    fuzzed_lines(sim::lpt_link& link, platform::virtual_backend& clock, const uint8_t* data, size_t n)
        : link_(link), clock_(clock), data_(data), n_(n) {}

    // The next record's reply; its line fault applies from now on.
    sim::wire_reply next() {
        sim::wire_reply w;
        reads_ = 0;
        fault_ = 0;
        answered_ = true;
        ready_us_ = 0;
        if (at_ + 6 > n_) return w;
        const uint8_t* r = data_ + at_;
        const size_t length = r[0] | size_t(r[1] & 0x03) << 8;
        w.delay_ms = uint32_t(r[2]) * 40;
        fault_from_ = uint64_t(r[3]) * 16;
        fault_reads_ = uint64_t(r[4]) * 8;
        fault_ = r[5] & 0x03;
        at_ += 6;
        const size_t k = length < n_ - at_ ? length : n_ - at_;
        w.bytes.assign(data_ + at_, data_ + at_ + k);
        at_ += k;
        if (k) ready_us_ = now_us_ + sim::lpt_link::turnaround_us + uint64_t(w.delay_ms) * 1000;
        return w;
    }

    void host_control(uint8_t value, uint64_t time_us) override {
        now_us_ = time_us;
        control_ = value;
        link_.host_control(value, time_us);
    }
    void host_data(uint8_t value, uint64_t time_us) override { link_.host_data(value, time_us); }
    uint8_t status(uint64_t time_us) override {
        uint8_t s = link_.status(time_us);
        // The host asks for the next part and the line is low: nothing comes
        // before the reply is ready, or ever, once it is all handed out.
        if (answered_ && (control_ == cardrw::link::lpt_ask_nibble || control_ == cardrw::link::lpt_ask_byte) &&
            !(s & cardrw::link::lpt_line))
            clock_.advance_us(time_us < ready_us_ ? std::min<uint64_t>(20'000, ready_us_ - time_us) : 20'000);
        const uint64_t read = reads_++;
        if (fault_ && read >= fault_from_ && read - fault_from_ < fault_reads_) {
            const bool high = fault_ == 2 || (fault_ == 3 && read % 2);
            s = uint8_t((s & ~cardrw::link::lpt_line) | (high ? cardrw::link::lpt_line : 0));
        }
        return s;
    }
    uint8_t data_lines(uint64_t time_us) override { return link_.data_lines(time_us); }

private:
    sim::lpt_link& link_;
    platform::virtual_backend& clock_;
    const uint8_t* data_;
    size_t n_;
    size_t at_ = 0;
    uint64_t reads_ = 0, fault_from_ = 0, fault_reads_ = 0;
    uint8_t fault_ = 0;
    uint64_t now_us_ = 0, ready_us_ = 0;
    uint8_t control_ = 0;
    bool answered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2) return 0;
    const std::vector<test::export_row>& rows = test::export_rows();
    const test::export_row& row = rows[data[0] % rows.size()];
    const bool byte_mode = data[1] & 1;
    platform::scoped_virtual_backend backend;
    sim::reader reader;
    reader.memory.bytes[sim::reader_memory::config_address] = byte_mode ? 0xF4 : 0x04;
    sim::lpt_link link(reader);
    fuzzed_lines lines(link, *backend, data + 2, n - 2);
    backend->attach_parallel(platform::lpt_name(base), &lines);
    const int32_t mode = byte_mode ? 1 : 0;
    test::row_opening() = {base, mode};
    const int32_t handle = ic_init(base, mode);
    if (handle != (byte_mode ? CARDRW_HANDLE_BYTE : CARDRW_HANDLE_NIBBLE)) __builtin_trap();  // the reader answered
    link.answer = [&lines](const std::vector<uint8_t>&) { return lines.next(); };
    std::unique_ptr<uint8_t[]> out(new uint8_t[row.out ? row.out : 1]);
    const int16_t r = row.run(handle, out.get());
    if (r > 0) __builtin_trap();  // results are 0 or negative
    ic_exit(handle);
    return 0;
}
