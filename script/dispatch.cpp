// Dispatching one block's call: the record's numbers and the data section
// become the export's arguments; what the export reads goes to out_file.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/scratch_file.h"
#include "script/script.h"
#include "script/table.h"

namespace cardrw::script {

// rest = capacity - address; no data counts as all the rest. A count of 0 is
// all the data (or the rest when there is none), -1 the data but not past
// the area's end; any other count stands, for the export to check.
int64_t resolve_count(int32_t address, int32_t data_len, int32_t count, int32_t capacity) {
    const int64_t rest = int64_t(capacity) - address;
    const int64_t d = data_len == no_data ? rest : data_len;
    if (count == 0) return d != 0 ? d : rest;
    if (count == -1) return std::min(rest, d);
    return count;
}

namespace {

// The standard modes that write only: w or a, or r with '+'; then at most
// one each of '+', 'b' and 'x' (after w). Anything else (a read-only "r"
// among them) is refused before any file is opened; some runtimes stop the
// process on an unknown mode. The file is always opened in binary: a text
// mode would change the card's bytes on Windows (every 0x0A written as
// 0D 0A), the default "w" included.
bool binary_mode(const char* mode, char (&out)[sizeof script_call::out_mode + 1]) {
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
    if (mode[0] == 'r' && !std::strchr(mode, '+')) return false;
    bool plus = false, b = false, x = false;
    size_t n = 1;
    out[0] = mode[0];
    for (const char* p = mode + 1; *p; ++p) {
        bool* seen = *p == '+' ? &plus : *p == 'b' ? &b : *p == 'x' && mode[0] == 'w' ? &x : nullptr;
        if (!seen || *seen) return false;
        *seen = true;
        out[n++] = *p;
    }
    if (!b) out[n++] = 'b';
    out[n] = '\0';
    return true;
}

// The 16-bit count an export receives for n, if the transfer buffer holds
// limit units of it; a negative count is passed on for the export to refuse.
bool fits(int64_t n, int64_t limit, int16_t& passed) {
    if (n > limit) return false;
    passed = int16_t(n);
    return passed <= limit;
}

class call_context {
public:
    call_context(int32_t handle, const script_call& call, int32_t data_len, std::FILE* data, const command& entry,
                 std::string* why)
        : h(handle), c(call), len(data_len), in(data), cmd(entry), why_(why) {}
    int16_t run();

private:
    // The dispatcher's own failure, with what was wrong: 254.
    int16_t refuse(const std::string& why) {
        if (why_ && why_->empty()) *why_ = why;
        return failure;
    }
    bool read_data(int64_t n) {
        if (n < 0 || n > buffer_size)
            return refuse("the count " + std::to_string(n) + " is not 0.." + std::to_string(buffer_size) + " bytes"),
                   false;
        if (std::fread(buf, 1, size_t(n), in) == size_t(n)) return true;
        return refuse("the data section holds fewer than the " + std::to_string(n) + " bytes the call takes"), false;
    }
    // Any output file, only a regular one, opened before the card is
    // touched; a mode that cannot write is refused first.
    bool open_out() {
        char mode[sizeof c.out_mode + 1];
        if (!binary_mode(c.out_mode, mode))
            return refuse(std::string("the output file mode '") + c.out_mode + "' is not one that writes"), false;
        std::string why;
        out = platform::open_script_output(c.out_file, mode, created_, why);
        if (!out) refuse("the output file: " + why);
        return out != nullptr;
    }
    // Ends a read that failed after out_file was opened: the file goes when
    // this call made it; one that was there stays.
    int16_t drop_out(int16_t result) {
        std::fclose(out);
        out = nullptr;
        if (created_) std::remove(c.out_file);
        return result;
    }
    bool write_out(const void* bytes, int64_t n) {
        if (n <= 0 || std::fwrite(bytes, 1, size_t(n), out) == size_t(n)) return true;
        return refuse(std::string("cannot write ") + c.out_file), false;
    }
    bool fits_out(int64_t n, int64_t limit, int16_t& passed) {
        if (fits(n, limit, passed)) return true;
        return refuse("the count " + std::to_string(n) + " is not 0.." + std::to_string(limit) + " units"), false;
    }
    int16_t finish_out() {
        const bool closed = std::fclose(out) == 0;
        out = nullptr;
        if (!closed) {
            if (created_) std::remove(c.out_file);
            return refuse(std::string("cannot write ") + c.out_file);
        }
        return 0;
    }

    int16_t range();
    int16_t code();
    int16_t fetch();
    int16_t plain();
    int16_t pieces();
    int16_t words();
    int16_t reset();
    int16_t exchange();

    int32_t zone() const { return cmd.args == roles::zone ? c.arg1 : 0; }
    int32_t address() const { return cmd.args == roles::address ? c.arg1 : c.arg2; }
    int32_t count() const { return cmd.args == roles::address ? c.arg2 : c.arg3; }

    const int32_t h;
    const script_call& c;
    const int32_t len;
    std::FILE* const in;
    const command& cmd;
    std::string* const why_;
    std::FILE* out = nullptr;
    bool created_ = false;
    uint8_t buf[buffer_size] = {};
};

int16_t call_context::range() {
    const int64_t n = resolve_count(address(), len, count(), cmd.area(zone()));
    const int16_t z = int16_t(zone()), a = int16_t(address());
    int16_t passed = 0;
    if (cmd.how == pattern::erase) {
        if (!fits_out(n, buffer_size, passed)) return failure;
        return cmd.kind == shape::zone_erase ? cmd.call.zone_erase(h, z, a, passed) : cmd.call.erase(h, a, passed);
    }
    if (cmd.how == pattern::write) {
        if (!read_data(n)) return failure;
        passed = int16_t(n);
        return cmd.kind == shape::zone_in ? cmd.call.zone_in(h, z, a, passed, buf)
                                          : cmd.call.range_in(h, a, passed, buf);
    }
    if (!open_out()) return failure;
    if (!fits_out(n, buffer_size / cmd.unit_bytes, passed)) return drop_out(failure);
    const int16_t r =
        cmd.kind == shape::zone_out ? cmd.call.zone_out(h, z, a, passed, buf) : cmd.call.range_out(h, a, passed, buf);
    if (r != 0) return drop_out(r);
    if (!write_out(buf, int64_t(passed) * cmd.unit_bytes)) return drop_out(failure);
    return finish_out();
}

int16_t call_context::code() {
    const bool zoned = cmd.kind == shape::range_in;  // (zone, length, code)
    const int32_t length = zoned ? c.arg2 : c.arg1;
    if (!read_data(length)) return failure;
    return zoned ? cmd.call.range_in(h, int16_t(c.arg1), int16_t(length), buf) : cmd.call.code(h, int16_t(length), buf);
}

int16_t call_context::fetch() {
    if (!open_out()) return failure;
    int16_t r = 0;
    int64_t n = 0;
    int16_t value = 0;
    int16_t passed = 0;
    switch (cmd.kind) {
    case shape::fetch_n:
    case shape::fetch_text:
    case shape::range_out: {  // (zone or index, length, buffer)
        const int32_t wanted = cmd.kind == shape::range_out ? c.arg2 : c.arg1;
        if (!fits_out(wanted, buffer_size, passed)) return drop_out(failure);
        n = passed;
        if (cmd.kind == shape::fetch_n) r = cmd.call.fetch_n(h, passed, buf);
        if (cmd.kind == shape::fetch_text) r = cmd.call.fetch_text(h, passed, reinterpret_cast<char*>(buf));
        if (cmd.kind == shape::range_out) r = cmd.call.range_out(h, int16_t(c.arg1), passed, buf);
        break;
    }
    case shape::fetch_value:
    case shape::fetch_zone_value:
        r = cmd.kind == shape::fetch_value ? cmd.call.fetch_value(h, &value)
                                           : cmd.call.fetch_zone_value(h, int16_t(c.arg1), &value);
        // A 16-bit value goes out low byte first.
        buf[0] = uint8_t(uint16_t(value) & 0xFF);
        buf[1] = uint8_t(uint16_t(value) >> 8);
        n = 2;
        break;
    case shape::fetch_bytes:
        r = cmd.call.fetch_bytes(h, buf);
        n = 1;
        break;
    default:
        return drop_out(failure);
    }
    if (r != 0) return drop_out(r);
    if (!write_out(buf, n)) return drop_out(failure);
    return finish_out();
}

int16_t call_context::plain() {
    switch (cmd.kind) {
    case shape::plain:
        return cmd.call.plain(h);
    case shape::plain_value:
        return cmd.call.plain_value(h, int16_t(c.arg1));
    case shape::plain_rate:
        return cmd.call.plain_rate(h, c.arg1);
    default:
        return failure;
    }
}

// The two large chips move up to 2100 bytes per export call.
int16_t call_context::pieces() {
    const bool paged = cmd.args == roles::page;
    int64_t at = paged ? int64_t(c.arg1) * 264 + c.arg2 : c.arg1;  // linear address
    int64_t page = c.arg1, offset = c.arg2;
    // The count rule takes the linear address; one beyond 32 bits is past any area.
    const int32_t at32 = int32_t(std::clamp<int64_t>(at, INT32_MIN, INT32_MAX));
    int64_t rest = resolve_count(at32, len, count(), cmd.capacity);
    const bool writing = cmd.how == pattern::pieces_write;
    if (!writing && !open_out()) return failure;
    for (;;) {
        const int64_t piece = std::min<int64_t>(rest, buffer_size);
        int16_t passed = 0;
        int16_t r = 0;
        if (writing) {
            if (!read_data(piece)) return failure;
            passed = int16_t(piece);
            r = paged ? cmd.call.page_in(h, int16_t(page), int16_t(offset), passed, buf)
                      : cmd.call.range_in(h, int16_t(at), passed, buf);
            if (r != 0) return r;
            rest -= buffer_size;
            if (rest <= 0) return 0;
        } else {
            if (!fits_out(piece, buffer_size, passed)) return drop_out(failure);
            r = paged ? cmd.call.page_out(h, int16_t(page), int16_t(offset), passed, buf)
                      : cmd.call.range_out(h, int16_t(at), passed, buf);
            if (r != 0) return drop_out(r);
            if (!write_out(buf, passed)) return drop_out(failure);
            rest -= piece;
            if (rest <= 0 || piece < buffer_size) return finish_out();
        }
        at += buffer_size;
        if (paged) {
            page = at / 264;
            offset = at % 264;
        }
    }
}

// The 93C46A counts 16-bit words: a write takes two data bytes a word.
int16_t call_context::words() {
    if (cmd.how == pattern::words_write) {
        const int64_t n = resolve_count(c.arg1, len / 2, c.arg2, cmd.capacity);
        if (n < 0) return refuse("the count " + std::to_string(n) + " is negative");
        if (!read_data(2 * n)) return failure;
        return cmd.call.range_in(h, int16_t(c.arg1), int16_t(n), buf);
    }
    if (!open_out()) return failure;
    const int64_t n = resolve_count(c.arg1, len, c.arg2, cmd.capacity);
    int16_t passed = 0;
    if (!fits_out(n, buffer_size / 2, passed)) return drop_out(failure);
    const int16_t r = cmd.call.range_out(h, int16_t(c.arg1), passed, buf);
    if (r != 0) return drop_out(r);
    if (!write_out(buf, 2 * int64_t(passed))) return drop_out(failure);
    return finish_out();
}

// The export does not say how long the answer to reset is: the buffer is
// filled with 0xEE and the answer ends where three 0xEE bytes in a row begin.
// The whole buffer is filled, not only its first 48 bytes, so that an answer
// longer than that is still written whole.
int16_t call_context::reset() {
    if (!open_out()) return failure;
    std::memset(buf, 0xEE, sizeof buf);
    const int16_t r = cmd.call.fetch_bytes(h, buf);
    if (r != 0) return drop_out(r);
    int64_t n = 0;
    while (n + 2 < buffer_size && !(buf[n] == 0xEE && buf[n + 1] == 0xEE && buf[n + 2] == 0xEE)) ++n;
    if (n + 2 >= buffer_size) n = buffer_size;
    if (!write_out(buf, n)) return drop_out(failure);
    return finish_out();
}

// One block out; the answer block in T=1 layout (NAD, PCB, LEN, INF, LRC)
// goes to out_file. The block and the answer share the buffer (the export
// reads the block before it writes the answer over it).
int16_t call_context::exchange() {
    if (!open_out()) return failure;
    const int64_t n = resolve_count(0, len, c.arg1, 256);
    if (!read_data(n)) return drop_out(failure);
    const int16_t r = cmd.call.exchange(h, int16_t(n), buf, buf);
    if (r != 0) return drop_out(r);
    // The response holds NAD, PCB, L and L bytes, but no check byte: the
    // block's LRC is computed over them, so that no stale buffer byte goes out.
    const size_t end = 3 + size_t(buf[2]);
    uint8_t lrc = 0;
    for (size_t i = 0; i < end; ++i) lrc ^= buf[i];
    buf[end] = lrc;
    if (!write_out(buf, int64_t(end) + 1)) return drop_out(failure);
    return finish_out();
}

int16_t call_context::run() {
    switch (cmd.how) {
    case pattern::write:
    case pattern::read:
    case pattern::erase:
        return range();
    case pattern::code:
        return code();
    case pattern::fetch:
        return fetch();
    case pattern::plain:
        return plain();
    case pattern::pieces_write:
    case pattern::pieces_read:
        return pieces();
    case pattern::words_write:
    case pattern::words_read:
        return words();
    case pattern::reset:
        return reset();
    case pattern::exchange:
        return exchange();
    }
    return failure;
}

}  // namespace

int16_t dispatch_script_call(int32_t handle, const script_call& call, int32_t data_len, std::FILE* data,
                             std::string* why) {
    const command* cmd = find_command(call.name);
    if (!cmd) {
        if (why) *why = std::string("no command is called ") + call.name;
        return failure;
    }
    return dispatch_command(*cmd, handle, call, data_len, data, why);
}

int16_t dispatch_command(const command& cmd, int32_t handle, const script_call& call, int32_t data_len, std::FILE* data,
                         std::string* why) {
    // A command whose export this library does not have yet fails like an
    // unknown one.
    if (!cmd.present) {
        if (why) *why = std::string("this library has no export for ") + call.name;
        return failure;
    }
    call_context context(handle, call, data_len, data, cmd, why);
    return context.run();
}

}  // namespace cardrw::script
