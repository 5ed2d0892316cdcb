// exp_dis: runs a script's blocks in order until one fails.
#include <cstdio>
#include <cstring>

#include "cardrw.h"
#include "link/trace.h"
#include "platform/scratch_file.h"
#include "script/script.h"

namespace cardrw::script {
namespace {

// Block indexes are 16-bit.
constexpr int32_t max_blocks = 32767;

// The blocks of the script: a '{' opens one, the next '}' closes it. -1 when
// the script ends inside a block or holds more blocks than an index can name.
int32_t count_blocks(std::FILE* script) {
    int32_t count = 0;
    bool inside = false;
    for (int c; (c = std::getc(script)) != EOF;) {
        if (c == '{') inside = true;
        if (c == '}' && inside) {
            inside = false;
            if (++count > max_blocks) return -1;
        }
    }
    if (std::ferror(script) || inside) return -1;
    return count;
}

// Copies the script's text up to and including the next '}' to "ins.ins".
bool extract_block(std::FILE* script) {
    std::FILE* block = platform::open_scratch_file(block_file, true);
    if (!block) return false;
    bool ok = false;
    for (int c; (c = std::getc(script)) != EOF;) {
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

int16_t run(int32_t handle, const char* path, int16_t& failed_block) {
    // The script is only read: it need not be writable.
    std::FILE* script = std::fopen(path, "rb");
    if (!script) return failure;
    const int32_t count = count_blocks(script);
    if (count < 0 || std::fseek(script, 0, SEEK_SET) != 0) {
        std::fclose(script);
        return failure;
    }
    script_call call{};
    for (int32_t i = 0; i < count; ++i) {
        if (!extract_block(script)) {
            std::fclose(script);
            return failure;
        }
        if (write_block_data() != 0 || parse_script_call(call) != 0) {
            // After a failed parse "data.tmp" stays; the data writer removes its own.
            std::fclose(script);
            std::remove(block_file);
            return failure;
        }
        std::remove(block_file);
        std::FILE* data = platform::open_scratch_file(data_file, false);
        if (!data) {
            std::fclose(script);
            return failure;
        }
        int32_t data_len = 0;
        if (!measure(data, data_len)) {
            std::fclose(data);
            std::fclose(script);
            std::remove(data_file);
            return failure;
        }
        const int16_t r = dispatch_script_call(handle, call, data_len, data);
        std::fclose(data);
        std::remove(data_file);
        if (r != 0) {
            std::fclose(script);
            failed_block = int16_t(i);
            return r;
        }
    }
    std::fclose(script);
    return 0;
}

}  // namespace
}  // namespace cardrw::script

extern "C" CARDRW_API int16_t CARDRW_CALL exp_dis(int32_t handle, const char* script_path, int16_t* failed_block) {
    CARDRW_OPERATION;
    int16_t ignored = 0;
    int16_t& failed = failed_block ? *failed_block : ignored;
    failed = 0;
    if (!script_path) return cardrw::script::failure;
    return cardrw::script::run(handle, script_path, failed);
}
