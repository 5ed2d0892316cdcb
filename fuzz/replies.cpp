// Every export that talks to the reader, against a reader whose replies are
// the fuzzer's bytes. The first input byte picks the call; the rest is a
// sequence of replies, each two length bytes (least significant first, the
// top six bits ignored), a delay byte (tens of ms) and that many bytes as
// they go on the line. The version query of ic_init is
// answered correctly first. Output buffers are heap blocks of exactly the
// size a call may write, so AddressSanitizer reports any byte past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cardrw.h"
#include "platform/virtual_serial.h"
#include "sim/reader.h"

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

struct call {
    size_t size;  // bytes the call may write
    std::function<int16_t(int32_t, uint8_t*)> run;
};

int16_t* i16(uint8_t* p) { return reinterpret_cast<int16_t*>(p); }
char* text(uint8_t* p) { return reinterpret_cast<char*>(p); }
// A READ BINARY block for 16 bytes.
const uint8_t read_block[] = {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x10, 0xA5};

const std::vector<call>& calls() {
    static const std::vector<call> all = {
        {10, [](int32_t h, uint8_t* b) { return srd_ver(h, 10, text(b)); }},
        {18, [](int32_t h, uint8_t* b) { return srd_ver(h, 18, text(b)); }},
        {2, [](int32_t h, uint8_t* b) { return get_status0(h, i16(b)); }},
        {2, [](int32_t h, uint8_t* b) { return get_status(h, i16(b)); }},
        {2, [](int32_t h, uint8_t* b) { return get_status_DPEx(h, 1, i16(b)); }},
        {0, [](int32_t h, uint8_t*) { return dv_beep(h, 3); }},
        {0, [](int32_t h, uint8_t*) { return turn_on(h); }},
        {0, [](int32_t h, uint8_t*) { return turn_off(h); }},
        {0, [](int32_t h, uint8_t*) { return auto_pull(h); }},
        {384, [](int32_t h, uint8_t* b) { return srd_eeprom(h, 0, 384, b); }},
        {16, [](int32_t h, uint8_t* b) { return srd_snr(h, 16, b); }},
        {4, [](int32_t h, uint8_t* b) { return val_read(h, reinterpret_cast<int32_t*>(b)); }},
        {0, [](int32_t h, uint8_t*) { return val_inc(h, 5); }},
        {0, [](int32_t h, uint8_t*) { return val_dec(h, 5); }},
        {0, [](int32_t h, uint8_t*) { return set_baud(h, 19200); }},
        {256, [](int32_t h, uint8_t* b) { return srd_4442(h, 0, 256, b); }},
        {4, [](int32_t h, uint8_t* b) { return prd_4442(h, 4, b); }},
        {2, [](int32_t h, uint8_t* b) { return rsct_4442(h, i16(b)); }},
        {0, [](int32_t h, uint8_t*) { return chk_4442(h); }},
        {0,
         [](int32_t h, uint8_t*) {
             uint8_t code[3] = {0xFF, 0xFF, 0xFF};
             return csc_4442(h, 3, code);
         }},
        {300, [](int32_t h, uint8_t* b) { return srd_4428(h, 0, 300, b); }},
        {200, [](int32_t h, uint8_t* b) { return rdwpb_4428(h, 10, 100, b); }},
        {0, [](int32_t h, uint8_t*) { return chk_4428(h); }},
        {52, [](int32_t h, uint8_t* b) { return srd_4404(h, 0, 52, b); }},
        {0, [](int32_t h, uint8_t*) { return chk_4404(h); }},
        {192, [](int32_t h, uint8_t* b) { return srd_24c64(h, 8000, 192, b); }},
        {0, [](int32_t h, uint8_t*) { return chk_24c16(h); }},
        {0, [](int32_t h, uint8_t*) { return chk_24c64(h); }},
        {0, [](int32_t h, uint8_t*) { return chk_93c66(h); }},
        {128, [](int32_t h, uint8_t* b) { return srd_93c46a(h, 0, 64, b); }},
        {100, [](int32_t h, uint8_t* b) { return srd_1608(h, 7, 200, 100, b); }},
        {4, [](int32_t h, uint8_t* b) { return reset_1608(h, 4, b); }},
        {0, [](int32_t h, uint8_t*) { return chk_1608(h); }},
        // The microprocessor card and SAMs: answer blocks of any shape, 61xx
        // and 6Cxx in any order.
        {255, [](int32_t h, uint8_t* b) { return cpu_reset(h, b); }},
        {258, [](int32_t h, uint8_t* b) { return cpu_protocol(h, sizeof read_block, read_block, b); }},
        {255, [](int32_t h, uint8_t* b) { return cpu_comres(h, sizeof read_block, read_block, b); }},
        {257, [](int32_t h, uint8_t* b) { return sam_reset(h, i16(b), b + 2); }},
        {260,
         [](int32_t h, uint8_t* b) { return sam_slt_protocol(h, 2, sizeof read_block, read_block, i16(b), b + 2); }},
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    const call& c = calls()[data[0] % calls().size()];
    platform::scoped_virtual_backend backend;
    fuzzed_peer peer(data + 1, n - 1);
    backend->attach(platform::default_port_name(0), &peer);
    const int32_t handle = ic_init(0, 9600);
    if (handle <= 0) __builtin_trap();  // the version query is answered correctly
    std::unique_ptr<uint8_t[]> out(new uint8_t[c.size ? c.size : 1]);
    const int16_t r = c.run(handle, out.get());
    if (r > 0) __builtin_trap();  // results are 0 or negative
    ic_exit(handle);
    return 0;
}
