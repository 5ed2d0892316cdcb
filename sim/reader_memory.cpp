#include "sim/reader_memory.h"

#include <algorithm>
#include <cstring>

#include "sim/reader.h"
#include "sim/statuses.h"

namespace cardrw::sim {

namespace {

constexpr uint32_t code_rates[] = {0, 1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
constexpr uint16_t max_read = 255;
constexpr char default_serial[] = "CRWSIM-000000001";
static_assert(sizeof default_serial - 1 == reader_memory::serial_size);

bool inside(uint32_t address, size_t n) { return address <= reader_memory::size && n <= reader_memory::size - address; }

}  // namespace

reader_memory::reader_memory() {
    bytes.fill(0xFF);
    bytes[config_address] = default_config;
    bytes[mode_address] = 0x00;
    set_counter(0);
    std::memcpy(bytes.data() + serial_address, default_serial, serial_size);
}

int32_t reader_memory::counter() const {
    const uint8_t* b = bytes.data() + counter_address;
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

void reader_memory::set_counter(int32_t value) {
    const uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i) bytes[counter_address + i] = uint8_t(v >> (8 * i));
}

uint32_t reader_memory::rate_of_code(uint8_t code) { return code < std::size(code_rates) ? code_rates[code] : 0; }

uint8_t reader_memory::code_of_rate(uint32_t rate) {
    for (uint8_t code = 1; code < std::size(code_rates); ++code)
        if (code_rates[code] == rate) return code;
    return 0;
}

answer reader_memory::handle(const command& c) {
    answer a;
    switch (c.code) {
        case 0xB7:  // read; a short reply's length byte says at most 255
            if (c.tail_size != 2 || c.count() > max_read || !inside(c.address, c.count())) {
                a.status = status::out_of_range;
                break;
            }
            a.data.assign(bytes.begin() + c.address, bytes.begin() + c.address + c.count());
            break;
        case 0xB6:  // write; the configuration byte has a command of its own
            if (!inside(c.address, c.tail_size)) {
                a.status = status::out_of_range;
            } else if (c.address <= config_address && c.address + c.tail_size > config_address) {
                a.status = status::refused;
            } else {
                std::copy(c.tail, c.tail + c.tail_size, bytes.begin() + c.address);
            }
            break;
        case 0xB5:  // compare the security code
            if (c.address != code_address || c.tail_size != code_size)
                a.status = status::out_of_range;
            else if (!std::equal(c.tail, c.tail + code_size, bytes.begin() + code_address))
                a.status = status::code_mismatch;
            break;
        case 0xB1:  // write the configuration byte, which the command itself names
            if (c.address != 0)
                a.status = status::out_of_range;
            else if (c.tail_size != 1 || (!any_rate_code && !rate_of_code(c.tail[0] & 0x0F)))
                a.status = status::refused;
            else
                bytes[config_address] = c.tail[0];
            break;
        default:
            a.status = status::unknown_command;
    }
    return a;
}

// The reader's side of its memory, kept here rather than in reader.cpp.

answer reader::memory_command(const command& c) {
    const uint8_t before = memory.rate_code();
    answer a = memory.handle(c);
    // The acknowledgement still goes out at the old rate; from the next frame
    // on the reader listens at the new one.
    if (memory.rate_code() != before) rate_ = reader_memory::rate_of_code(memory.rate_code());
    return a;
}

void reader::set_rate(uint32_t r) {
    rate_ = r;
    // A rate without a code (a test's odd rate) leaves the stored code alone.
    if (uint8_t code = reader_memory::code_of_rate(r))
        memory.bytes[reader_memory::config_address] = uint8_t((memory.config() & 0xF0) | code);
}

}  // namespace cardrw::sim
