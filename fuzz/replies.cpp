// Every export that talks to the reader (the rows of the fault matrix's
// table), against a reader whose replies are the fuzzer's bytes. The first
// input byte picks the row; the rest is a
// sequence of replies, each two length bytes (least significant first, the
// top six bits ignored), a delay byte (tens of ms) and that many bytes as
// they go on the line. The version query of ic_init is
// answered correctly first. Output buffers are heap blocks of exactly the
// size a row's call may write, so AddressSanitizer reports any byte past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cardrw.h"
#include "platform/virtual_serial.h"
#include "sim/reader.h"
#include "support/export_rows.h"

namespace {

using namespace cardrw;

class fuzzed_peer final : public platform::virtual_peer {
public:
    fuzzed_peer(const uint8_t* data, size_t n) : data_(data), n_(n) {}

    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override {
        if (!framer_.feed(byte)) return;
        std::vector<uint8_t> reply;
        uint64_t delay_us = 1000;
        if (first_) {
            first_ = false;
            reply = sim::encode_reply(0, {'V', 'E', 'R', 'S', 'I', 'O', 'N', '1', '2', '3'});
        } else if (at_ + 3 <= n_) {
            const size_t length = data_[at_] | size_t(data_[at_ + 1] & 0x03) << 8;
            delay_us += uint64_t(data_[at_ + 2]) * 10'000;
            at_ += 3;
            const size_t k = length < n_ - at_ ? length : n_ - at_;
            reply.assign(data_ + at_, data_ + at_ + k);
            at_ += k;
        }
        const uint64_t byte_us = platform::line_time_us(1, rate);
        uint64_t t = time_us + delay_us;
        for (uint8_t b : reply) line.send(b, t += byte_us);
    }

private:
    const uint8_t* data_;
    size_t n_;
    size_t at_ = 0;
    bool first_ = true;
    sim::framer framer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    const std::vector<cardrw::test::export_row>& rows = cardrw::test::export_rows();
    const cardrw::test::export_row& row = rows[data[0] % rows.size()];
    platform::scoped_virtual_backend backend;
    fuzzed_peer peer(data + 1, n - 1);
    backend->attach(platform::default_port_name(0), &peer);
    const int32_t handle = ic_init(0, 9600);
    if (handle <= 0) __builtin_trap();  // the version query is answered correctly
    std::unique_ptr<uint8_t[]> out(new uint8_t[row.out ? row.out : 1]);
    const int16_t r = row.run(handle, out.get());
    if (r > 0) __builtin_trap();  // results are 0 or negative
    ic_exit(handle);
    return 0;
}
