// exp_dis: runs a script's blocks in order until one fails.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cardrw.h"
#include "link/trace.h"
#include "platform/scratch_file.h"
#include "script/script.h"

namespace cardrw::script {
namespace {

// Block indexes are 16-bit.
constexpr int32_t max_blocks = 32767;

// The script as read block by block, with the line each byte stands on.
class script_text {
public:
    explicit script_text(std::FILE* f) : f_(f) {}
    ~script_text() { std::fclose(f_); }
    script_text(const script_text&) = delete;
    script_text& operator=(const script_text&) = delete;

    // A UTF-8 byte-order mark at the start (an editor's) is no text of the
    // script.
    bool rewind() {
        line_ = 1;
        read_ = 0;
        if (std::fseek(f_, 0, SEEK_SET) != 0) return false;
        unsigned char mark[3] = {};
        if (std::fread(mark, 1, 3, f_) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) return true;
        return std::fseek(f_, 0, SEEK_SET) == 0;
    }
    // The next byte; EOF at the end, and past max_script bytes (a file that
    // grows while it is read ends there too).
    int get() {
        if (read_ == max_script) return EOF;
        const int c = std::getc(f_);
        if (c == EOF) return EOF;
        ++read_;
        if (c == '\n') ++line_;
        return c;
    }
    bool failed() const { return std::ferror(f_) != 0; }
    int32_t line() const { return line_; }

private:
    std::FILE* f_;
    int32_t line_ = 1;
    int64_t read_ = 0;
};

// The blocks of the script: a '{' opens one, the next '}' closes it. -1 when
// the script ends inside a block or holds more blocks than an index can name.
int32_t count_blocks(script_text& script, run_report& report) {
    int32_t count = 0;
    bool inside = false;
    int32_t opened_at = 0;
    for (int c; (c = script.get()) != EOF;) {
        if (c == '{' && !inside) {
            inside = true;
            opened_at = script.line();
        }
        if (c == '}' && inside) {
            inside = false;
            if (++count > max_blocks) {
                report.line = script.line();
                report.why = "the script holds more than 32767 blocks";
                return -1;
            }
        }
    }
    if (script.failed()) {
        report.why = "the script cannot be read";
        return -1;
    }
    if (inside) {
        report.line = opened_at;
        report.why = "the script ends inside a block (a '{' without its '}')";
        return -1;
    }
    return count;
}

// Copies the script's text up to and including the next '}' to "ins.ins",
// and into text; first_line: the line of the text's first byte, call_line:
// that of its first byte that is no separator (where the call starts).
bool extract_block(script_text& script, std::string& text, int32_t& first_line, int32_t& call_line) {
    text.clear();
    first_line = call_line = script.line();
    std::FILE* block = platform::open_scratch_file(block_file, true);
    if (!block) return false;
    bool ok = false;
    bool started = false;
    for (int c; (c = script.get()) != EOF;) {
        if (!started && !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';')) {
            started = true;
            call_line = script.line();
        }
        text.push_back(char(c));
        if (std::putc(c, block) == EOF) break;
        if (c == '}') {
            ok = true;
            break;
        }
    }
    if (std::fclose(block) != 0) ok = false;
    if (!ok) std::remove(block_file);
    return ok;
}

// The script's line of the byte at offset of a block's text.
int32_t line_at(const std::string& text, int32_t first_line, long offset) {
    if (offset < 0) return first_line;
    const size_t end = std::min(text.size(), size_t(offset));
    int32_t line = first_line;
    for (size_t i = 0; i < end; ++i)
        if (text[i] == '\n') ++line;
    return line;
}

// data_len of "data.tmp": its size, or -1 for the no-data marker.
bool measure(std::FILE* data, int32_t& data_len) {
    char first[no_data_marker_size];
    int64_t n = 0;
    for (int c; (c = std::getc(data)) != EOF; ++n) {
        if (n < no_data_marker_size) first[n] = char(c);
        if (n >= max_data) return false;
    }
    if (std::ferror(data)) return false;
    const bool marker = n == no_data_marker_size && std::memcmp(first, no_data_marker, no_data_marker_size) == 0;
    data_len = marker ? no_data : int32_t(n);
    return std::fseek(data, 0, SEEK_SET) == 0;
}

// The command name as the call gives it, for messages: up to '(' without
// blanks, at most 40 characters.
std::string call_name(const std::string& text) {
    std::string name;
    for (char c : text) {
        if (c == '(' || c == '{') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';') continue;
        if (name.size() == 40) return name + "...";
        name.push_back(c);
    }
    return name;
}

}  // namespace

int16_t run_script(int32_t handle, const char* path, int16_t& failed_block, run_report& report) {
    report = {};
    // Only a regular file, of a data section's size at most: a FIFO or a
    // device would never end. It is only read: it need not be writable.
    std::string why;
    std::FILE* f = platform::open_script_input(path, uint64_t(max_script), why);
    if (!f) {
        report.why = why;
        return failure;
    }
    script_text script(f);
    if (!script.rewind()) {
        report.why = "the script cannot be read";
        return failure;
    }
    const int32_t count = count_blocks(script, report);
    if (count < 0) return failure;
    if (!script.rewind()) {
        report.why = "the script cannot be read";
        return failure;
    }
    script_call call{};
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
        report.block = i;
        int32_t first_line = 0;
        if (!extract_block(script, text, first_line, report.line)) {
            report.why = std::string("cannot copy the block to ") + block_file;
            return failure;
        }
        report.name = call_name(text);
        fault data_fault, call_fault;
        if (write_block_data(&data_fault) != 0) {
            report.line = line_at(text, first_line, data_fault.offset);
            report.why = data_fault.why.empty() ? "the data section cannot be read" : data_fault.why;
            std::remove(block_file);
            return failure;
        }
        if (parse_script_call(call, &call_fault) != 0) {
            // After a failed parse "data.tmp" stays; the data writer removes its own.
            report.line = line_at(text, first_line, call_fault.offset);
            report.why = call_fault.why.empty() ? "the call cannot be read" : call_fault.why;
            std::remove(block_file);
            return failure;
        }
        std::remove(block_file);
        report.name = call.name;
        std::FILE* data = platform::open_scratch_file(data_file, false);
        if (!data) {
            report.why = std::string("cannot open ") + data_file;
            return failure;
        }
        int32_t data_len = 0;
        if (!measure(data, data_len)) {
            std::fclose(data);
            std::remove(data_file);
            report.why = std::string("cannot read back ") + data_file;
            return failure;
        }
        std::string dispatch_why;
        const int16_t r = dispatch_script_call(handle, call, data_len, data, &dispatch_why);
        std::fclose(data);
        std::remove(data_file);
        if (r != 0) {
            failed_block = int16_t(i);
            // The dispatcher's own failures are the runner's, with their reason.
            report.why = r == failure ? (dispatch_why.empty() ? "the runner failed" : dispatch_why) : "";
            return r;
        }
    }
    report.block = -1;
    report.line = 0;
    return 0;
}

}  // namespace cardrw::script

extern "C" CARDRW_API int16_t CARDRW_CALL exp_dis(int32_t handle, const char* script_path, int16_t* failed_block) {
    CARDRW_OPERATION;
    int16_t ignored = 0;
    int16_t& failed = failed_block ? *failed_block : ignored;
    failed = 0;
    if (!script_path) return cardrw::script::failure;
    cardrw::script::run_report report;
    return cardrw::script::run_script(handle, script_path, failed, report);
}
