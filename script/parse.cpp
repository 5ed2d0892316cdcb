// The two parsers of one block: the data section into "data.tmp" and the call
// into the script_call record. Both read the block's text from "ins.ins".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/scratch_file.h"
#include "script/script.h"

namespace cardrw::script {
namespace {

// Lies outside what getc returns: a byte from 0 to 255, or EOF, which is -1 in the common C
// libraries.
constexpr int none = -2;  // no character pushed back

// The cast keeps bytes from 0x80 up positive where char is signed, so 0xE9 counts as 233 and not
// as -23.
int code_of(char c) { return static_cast<uint8_t>(c); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digit value of a data-section hex byte: no character is refused.
int loose_digit(int c) {
    // 'a' is 97 and gives 10. Letters past 'f' go on counting, so 'g' gives 16, and the caller
    // keeps only the low byte of the sum.
    if (c >= 'a') return c - 87;
    if (c >= 'A' && c <= 'Z') return c - 55;
    return c - 48;
}

// value * 10 + (c - '0') over every character, in 32-bit arithmetic.
uint32_t loose_decimal(const char* text, int n) {
    uint32_t v = 0;
    // Characters that are no digits take part too: "12a" gives 12 * 10 + 49 = 169. Unsigned
    // arithmetic makes an overflow wrap instead of being undefined.
    for (int i = 0; i < n; ++i) v = v * 10 + uint32_t(code_of(text[i]) - '0');
    return v;
}

// A fixed-size token; anything longer than max_token fails the block.
struct token {
    // The extra place leaves room for the terminator that include() sets; the other users go by
    // size and never terminate the text.
    char text[max_token + 1];
    int size = 0;
    bool add(int c) {
        if (size == max_token) return false;
        text[size++] = char(c);
        return true;
    }
};

class data_writer {
public:
    explicit data_writer(fault* why) : fault_(why) {}
    int16_t run();

private:
    // Notes why the block fails (the first reason found stands); false.
    bool refuse(const std::string& why) {
        if (fault_ && fault_->why.empty()) fault_->why = why;
        return false;
    }
    bool fail_cleanup();
    int next() {
        if (pending_ != none) {
            const int c = pending_;
            pending_ = none;
            return c;
        }
        return std::getc(in_);
    }
    bool append(const void* bytes, size_t n);
    bool append_byte(uint8_t b) { return append(&b, 1); }
    bool string();
    bool literal();
    bool number(int first);
    bool repeat(bool& end);
    bool include(bool& end);
    bool expand(uint64_t times);

    fault* const fault_;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::FILE* group_ = nullptr;
    int pending_ = none;
    int64_t count_ = 0;  // bytes appended to "data.tmp"
    int64_t mark_ = 0;   // where the latest '(' stood; 0 before any
};

bool data_writer::append(const void* bytes, size_t n) {
    if (count_ + int64_t(n) > max_data) return refuse("the data section is larger than 1 MiB");
    if (n && std::fwrite(bytes, 1, n, out_) != n) return refuse(std::string("cannot write ") + data_file);
    count_ += int64_t(n);
    return true;
}

bool data_writer::string() {
    for (;;) {
        const int c = std::getc(in_);
        if (c == EOF) return refuse("the block ends inside a string");
        if (c == '"') return true;
        if (!append_byte(uint8_t(c))) return false;
    }
}

// The first byte after the quote counts, whatever it is; so '' is one quote.
bool data_writer::literal() {
    int c = std::getc(in_);
    if (c == EOF) return refuse("the block ends inside a character literal");
    if (!append_byte(uint8_t(c))) return false;
    if (c == '\'') return true;
    while ((c = std::getc(in_)) != '\'')
        if (c == EOF) return refuse("the block ends inside a character literal");
    return true;
}

bool data_writer::number(int first) {
    token t;
    t.add(first);
    int c;
    for (;;) {
        c = next();
        if (c == EOF) return refuse("the block ends inside a number");
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '}' || c == ',') break;
        if (!t.add(c)) return refuse("a number longer than 199 characters");
    }
    pending_ = c;  // the character that ended the number is handled next
    uint8_t value = 0;
    if (t.size >= 2 && (t.text[1] == 'x' || t.text[1] == 'X')) {
        if (t.size == 3) value = uint8_t(loose_digit(uint8_t(t.text[2])));
        if (t.size >= 4) value = uint8_t(16 * loose_digit(uint8_t(t.text[2])) + loose_digit(uint8_t(t.text[3])));
    } else {
        value = uint8_t(loose_decimal(t.text, t.size));
    }
    return append_byte(value);
}

// Appends the bytes since the mark times - 1 more times, through "data.tmq".
// Any 32-bit count is taken; the whole section stays within 1 MiB.
bool data_writer::expand(uint64_t times) {
    const int64_t group = count_ - mark_;
    if (times <= 1 || group == 0) return true;
    if (count_ + group * int64_t(times - 1) > max_data)
        return refuse("the repeat makes the data section larger than 1 MiB");
    group_ = platform::open_scratch_file(group_file, true);
    if (!group_) return refuse(std::string("cannot create ") + group_file);
    uint8_t chunk[512];
    if (std::fseek(out_, long(mark_), SEEK_SET) != 0) return false;
    for (int64_t left = group; left > 0;) {
        const size_t n = size_t(left < int64_t(sizeof chunk) ? left : int64_t(sizeof chunk));
        if (std::fread(chunk, 1, n, out_) != n || std::fwrite(chunk, 1, n, group_) != n) return false;
        left -= int64_t(n);
    }
    if (std::fseek(out_, 0, SEEK_END) != 0) return false;
    for (uint64_t i = 1; i < times; ++i) {
        if (std::fseek(group_, 0, SEEK_SET) != 0) return false;
        for (int64_t left = group; left > 0;) {
            const size_t n = size_t(left < int64_t(sizeof chunk) ? left : int64_t(sizeof chunk));
            if (std::fread(chunk, 1, n, group_) != n || !append(chunk, n)) return false;
            left -= int64_t(n);
        }
    }
    const bool closed = std::fclose(group_) == 0;
    group_ = nullptr;
    return std::remove(group_file) == 0 && closed;
}

// What ends a repeat count: a separator, '}', or any blank (a carriage
// return too, so that a script saved with CR LF line ends counts the same).
bool ends_count(int c) {
    return c == ',' || c == ';' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
}

// After ')': '*', blanks, then the repeat count: decimal digits, or "0x" and
// hex digits, at most 32 bits. Any other character in it fails the block.
bool data_writer::repeat(bool& end) {
    int c = next();
    if (c != '*') return refuse("')' is not followed by '*'");
    while ((c = next()) == ' ') {
    }
    token t;
    while (!ends_count(c)) {
        if (c == EOF) return refuse("the block ends inside a repeat count");
        if (!t.add(c)) return refuse("a repeat count longer than 199 characters");
        c = next();
    }
    end = c == '}';
    const std::string text(t.text, size_t(t.size));
    const bool hex = t.size >= 2 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X');
    uint64_t times = 0;
    for (int i = hex ? 2 : 0; i < t.size; ++i) {
        const int d = hex ? hex_digit(uint8_t(t.text[i])) : is_digit(uint8_t(t.text[i])) ? t.text[i] - '0' : -1;
        if (d < 0) return refuse("the repeat count '" + text + "' is not a number");
        times = times * (hex ? 16 : 10) + uint64_t(d);
        if (times > 0xFFFFFFFFu) return refuse("the repeat count " + text + " does not fit in 32 bits");
    }
    if (hex && t.size == 2) return refuse("the repeat count '" + text + "' is not a number");
    return expand(times);
}

// '<' name '>' [ '[' offset ']' [ '[' length ']' ] ].
bool data_writer::include(bool& end) {
    token name;
    for (int c; (c = next()) != '>';) {
        if (c == EOF || c == '\0') return refuse("the block ends inside an included file's name");
        if (c != ' ' && !name.add(c)) return refuse("an included file's name longer than 199 characters");
    }
    name.text[name.size] = '\0';
    int32_t offset = 0, length = 0;
    int c;
    while ((c = next()) == ' ') {
    }
    int ender = c;
    auto bracket = [&](int32_t& value) {
        token t;
        for (int d; (d = next()) != ']';) {
            if (d == EOF) return refuse("the block ends inside an inclusion's offset or length");
            if (!t.add(d)) return refuse("an inclusion's offset or length longer than 199 characters");
        }
        value = int32_t(loose_decimal(t.text, t.size));
        return true;
    };
    if (c == '[') {
        if (!bracket(offset)) return false;  // the reason is noted
        while ((c = next()) == ' ') {
        }
        ender = c;
        if (c == '[') {
            if (!bracket(length)) return false;
            ender = none;
        }
    }
    if (length < 0) return refuse(std::string("a negative length for ") + name.text);
    // A regular file only: a FIFO or a device would never end.
    std::string why;
    std::FILE* f = platform::open_script_input(name.text, 0, why);
    if (!f) return refuse("an inclusion: " + why);
    bool ok = std::fseek(f, long(offset), SEEK_SET) == 0;
    uint8_t chunk[512];
    if (length == 0) {
        size_t n;
        while (ok && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) ok = append(chunk, n);
        ok = ok && !std::ferror(f);
    } else {
        for (int32_t left = length; ok && left > 0;) {
            const size_t want = size_t(left < int32_t(sizeof chunk) ? left : int32_t(sizeof chunk));
            ok = std::fread(chunk, 1, want, f) == want && append(chunk, want);
            left -= int32_t(want);
        }
    }
    std::fclose(f);
    // (After a section grown past 1 MiB that reason stands.)
    if (!ok) return refuse(std::string(name.text) + " cannot be read as far as the inclusion asks");
    // The character that ended the look-ahead: '}' and ')' act, any other is dropped.
    if (ender == '}' || ender == EOF) end = true;
    if (ender == ')') pending_ = ender;
    return true;
}

bool data_writer::fail_cleanup() {
    // Where reading stopped: the last character read.
    if (fault_) fault_->offset = std::ftell(in_) - 1;
    if (group_) {
        std::fclose(group_);
        group_ = nullptr;
        std::remove(group_file);
    }
    std::fclose(in_);
    std::fclose(out_);
    std::remove(data_file);
    return false;
}

int16_t data_writer::run() {
    in_ = platform::open_scratch_file(block_file, false);
    if (!in_) return refuse(std::string("cannot open ") + block_file), failure;
    out_ = platform::open_scratch_file(data_file, true);
    if (!out_) {
        std::fclose(in_);
        return refuse(std::string("cannot create ") + data_file), failure;
    }
    int c;
    while ((c = std::getc(in_)) != '{')
        if (c == EOF) return refuse("the block has no '{'"), fail_cleanup(), failure;
    bool end = false;
    while (!end) {
        c = next();
        if (c == EOF || c == '}' || c == 0xFF) break;
        bool ok = true;
        if (c == '"') {
            ok = string();
        } else if (c == '\'') {
            ok = literal();
        } else if (is_digit(c)) {
            ok = number(c);
        } else if (c == '(') {
            mark_ = count_;
        } else if (c == ')') {
            ok = repeat(end);
        } else if (c == '<') {
            ok = include(end);
        }
        // Anything else (blanks, letters, '-', ';', ...) starts nothing and is skipped.
        if (!ok) return fail_cleanup(), failure;
    }
    if (count_ == 0 && !append(no_data_marker, no_data_marker_size)) return fail_cleanup(), failure;
    std::fclose(in_);
    if (std::fclose(out_) != 0) {
        std::remove(data_file);
        return refuse(std::string("cannot write ") + data_file), failure;
    }
    return 0;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of a numeric call argument.
bool argument_value(const char* a, int n, int32_t& value) {
    if (n == 0) {
        value = 0;
    } else if (a[0] == '-') {
        // Whatever follows the minus is ignored: "-5" gives -1 as well.
        value = -1;
    } else if (n == 1) {
        value = code_of(a[0]) - '0';
    } else if (n == 2) {
        value = (code_of(a[0]) - '0') * 10 + (code_of(a[1]) - '0');
    } else if (a[1] == 'x' || a[1] == 'X') {
        uint32_t v = 0;
        for (int i = 2; i < n; ++i) {
            const int d = hex_digit(uint8_t(a[i]));
            if (d < 0) return false;
            // "0x1F" gives 1 * 16 + 15 = 31. Beyond eight digits only the low 32 bits remain, and
            // 0xFFFFFFFF becomes -1.
            v = v * 16 + uint32_t(d);
        }
        value = int32_t(v);
    } else {
        value = int32_t(loose_decimal(a, n));
    }
    return true;
}

// A quoted argument: "file" or "file/mode"; the closing quote must be there.
bool quoted_argument(const char* a, int n, script_call& call) {
    // Starts behind the opening quote. The texts are gathered in local arrays, so a refused
    // argument leaves the record's file and mode unchanged.
    int i = 1;
    char file[sizeof call.out_file];
    char mode[sizeof call.out_mode] = "w";
    int f = 0;
    for (; i < n && a[i] != '/' && a[i] != '"'; ++i) {
        if (f == int(sizeof file) - 1) return false;
        file[f++] = a[i];
    }
    // Reached without a closing quote, also when the name holds a ',' or ')', because parse_call()
    // ends the argument there.
    if (i == n) return false;
    file[f] = '\0';
    if (a[i] == '/') {
        int m = 0;
        for (++i; i < n && a[i] != '"'; ++i) {
            if (m == int(sizeof mode) - 1) return false;
            mode[m++] = a[i];
        }
        if (i == n) return false;
        mode[m] = '\0';
    }
    std::memcpy(call.out_file, file, sizeof file);
    std::memcpy(call.out_mode, mode, sizeof mode);
    return true;
}

int16_t parse_call(std::FILE* in, script_call& call, fault* why) {
    auto refuse = [&](const char* reason) {
        if (why && why->why.empty()) {
            why->why = reason;
            why->offset = std::ftell(in) - 1;  // the last character read
        }
        return failure;
    };
    int c;
    while ((c = std::getc(in)) == ' ' || c == '\t' || c == '\n' || c == ';') {
    }
    char name[sizeof call.name];
    int n = 0;
    for (; c != '('; c = std::getc(in)) {
        if (c == EOF) return refuse("the call has no '('");
        if (is_blank(c) || c == ',' || c == ';') continue;
        if (n == int(sizeof name) - 1) return refuse("a command name longer than 19 characters");
        name[n++] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    name[n] = '\0';
    std::memcpy(call.name, name, sizeof name);
    call.arg1 = call.arg2 = call.arg3 = 0;
    // The device argument is never read: the handle comes from the caller.
    while ((c = std::getc(in)) != ',') {
        if (c == EOF) return refuse("the call's arguments have no ')'");
        if (c == ')') return 0;
    }
    int32_t* const slots[3] = {&call.arg1, &call.arg2, &call.arg3};
    auto store = [&](int slot, int32_t value) {
        if (slot < 3)
            *slots[slot] = value;
        else
            call.out_file[0] = '\0';  // a fourth number leaves no file name
    };
    for (int slot = 0; slot < 4; ++slot) {
        char a[max_argument];
        int len = 0;
        while ((c = std::getc(in)) != ',' && c != ')') {
            if (c == EOF) return refuse("the call's arguments have no ')'");
            if (is_blank(c)) continue;
            if (len == max_argument) return refuse("an argument longer than 200 characters");
            a[len++] = char(c);
        }
        if (len > 0 && a[0] == '*') {
            std::memcpy(call.out_file, "*", 2);
            return 0;
        }
        if (len > 0 && a[0] == '"')
            return quoted_argument(a, len, call)
                       ? 0
                       : refuse("a quoted argument without its closing quote, or longer than its field");
        int32_t value = 0;
        if (!argument_value(a, len, value)) return refuse("an argument with a bad hexadecimal digit");
        store(slot, value);
        if (c == ')') {
            if (len >= 2 && a[0] != '-') return 0;
            // A short last number: the remaining slots read as empty arguments.
            for (int s = slot + 1; s < 4; ++s) store(s, 0);
            return 0;
        }
    }
    return 0;
}

}  // namespace

int16_t write_block_data(fault* why) { return data_writer(why).run(); }

int16_t parse_script_call(script_call& call, fault* why) {
    std::FILE* in = platform::open_scratch_file(block_file, false);
    if (!in) {
        if (why) why->why = std::string("cannot open ") + block_file;
        return failure;
    }
    const int16_t r = parse_call(in, call, why);
    std::fclose(in);
    return r;
}

}  // namespace cardrw::script
