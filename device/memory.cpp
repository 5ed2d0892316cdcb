// The reader's memory: 384 bytes of user memory, the serial number, the
// device security code with its mode byte, and the value counter.
#include "device/memory.h"

#include <cstring>

#include "cardrw.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/trace.h"

namespace cardrw::device {

// The most data bytes one frame of reader memory carries.
constexpr uint16_t piece_size = 144;
// A full piece has to fit the small frame buffers both ways: the first check covers a frame with
// its overhead, the second a header, the data and one byte behind it. Raising piece_size must keep
// both true.
static_assert(link::frame_overhead + piece_size <= link::small_buffer);
static_assert(link::header_size + piece_size + 1 <= link::small_buffer);

// A reply with fewer data bytes than asked for fails with err_read, so that
// bytes the reader never sent are not taken as data.
result read_memory(int32_t handle, uint32_t address, uint16_t count, uint8_t* out) {
    return link::read_frame(handle, link::reader_target, cmd_read_memory, address, count, out, count);
}

// Takes n as it is, without splitting, so callers keep it to one frame: swr_eeprom cuts its data
// into pieces and the other writers here send at most 16 bytes.
result write_to_reader(int32_t handle, uint8_t command, uint32_t address, const uint8_t* data, size_t n) {
    return link::write_frame(handle, link::reader_target, command, address, data, n);
}

// The counter goes out least significant byte first.
result val_write(int32_t handle, int32_t value) {
    // Taken as unsigned so that the shifts work on the plain bit pattern of a negative value too.
    // 0x01020304 goes out as 04 03 02 01, and -1 as four FF bytes.
    const uint32_t v = uint32_t(value);
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write_to_reader(handle, cmd_write_memory, counter_address, b, sizeof b);
}

}  // namespace cardrw::device

namespace {

using namespace cardrw;
using namespace cardrw::device;

// The fixed-size fields: the serial number and the device security code.
struct fixed_field {
    uint32_t address;
    int16_t size;
};
constexpr fixed_field serial_number{serial_address, 16};
constexpr fixed_field security_code{code_address, 3};
// Sizes the read-back buffer in write_verified; a longer fixed field needs this raised as well.
constexpr uint16_t largest_field = 16;

// Address and length checks of the user-memory transfers.
result check_user_range(int16_t address, int16_t length) {
    // Valid addresses are 0 to 383, and the range must end within user memory, which keeps these
    // transfers off the configuration, code and counter bytes behind it. Address 383 with length 1
    // passes; with length 2 it gives err_length. The sum is formed as int, so it cannot overflow.
    if (address < 0 || address >= int16_t(user_memory_size)) return err_address;
    if (length < 1 || address + length > int16_t(user_memory_size)) return err_length;
    return err_ok;
}

// Writes n bytes (at most largest_field), reads them back and compares.
result write_verified(int32_t handle, uint32_t address, const uint8_t* data, uint16_t n) {
    // Checked before anything is sent, since n bytes are read back into check below.
    if (n > largest_field) return err_length;
    if (result r = write_to_reader(handle, cmd_write_memory, address, data, n)) return r;
    uint8_t check[largest_field];
    if (result r = read_memory(handle, address, n, check)) return r;
    // A mismatch gives err_write, but the write has already been sent by then: an error from here
    // does not mean that the old contents are still in place.
    return std::memcmp(check, data, n) == 0 ? result(err_ok) : result(err_write);
}

result field_read(int32_t handle, fixed_field f, int16_t length, uint8_t* out) {
    // The length must match the field exactly; a shorter one is refused, not served in part,
    // before the reader is contacted.
    if (length != f.size) return err_length;
    return read_memory(handle, f.address, uint16_t(f.size), out);
}

result field_write(int32_t handle, fixed_field f, int16_t length, const uint8_t* data) {
    if (length != f.size) return err_length;
    return write_verified(handle, f.address, data, uint16_t(f.size));
}

result counter_read(int32_t handle, int32_t& value) {
    uint8_t b[4];
    if (result r = read_memory(handle, counter_address, 4, b)) return r;
    // Each byte is widened to 32 bits unsigned before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit. The order mirrors val_write, so four FF
    // bytes give -1.
    value = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return err_ok;
}

// Writes the counter, reads it back and compares.
result counter_store(int32_t handle, int32_t value) {
    // val_write reports only on the exchange itself; the read-back is what shows that the counter
    // holds the value.
    if (result r = val_write(handle, value)) return r;
    int32_t check = 0;
    if (result r = counter_read(handle, check)) return r;
    return check == value ? result(err_ok) : result(err_write);
}

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL srd_eeprom(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    if (result r = check_user_range(address, length)) return r;
    // Full pieces first, then the rest: a length of 300 is read as 144, 144 and 12 bytes. If a
    // later piece fails, the buffer already holds the earlier ones.
    for (int16_t done = 0; done < length; done = int16_t(done + piece_size)) {
        const uint16_t count = uint16_t(length - done < piece_size ? length - done : piece_size);
        if (result r = read_memory(handle, uint32_t(address + done), count, buffer + done)) return r;
    }
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_eeprom(int32_t handle, int16_t address, int16_t length,
                                                      const uint8_t* data) {
    CARDRW_OPERATION;
    if (result r = check_user_range(address, length)) return r;
    // Split as in srd_eeprom, but without a read-back. The pieces are separate writes, so a
    // failure part way leaves the earlier ones sent and nothing restores the old data.
    for (int16_t done = 0; done < length; done = int16_t(done + piece_size)) {
        const size_t count = size_t(length - done < piece_size ? length - done : piece_size);
        if (result r = write_to_reader(handle, cmd_write_memory, uint32_t(address + done), data + done, count))
            return r;
    }
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL srd_snr(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, serial_number, length, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_snr(int32_t handle, int16_t length, const uint8_t* data) {
    CARDRW_OPERATION;
    return field_write(handle, serial_number, length, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL srd_dvsc(int32_t handle, int16_t length, uint8_t* code) {
    CARDRW_OPERATION;
    return field_read(handle, security_code, length, code);
}

extern "C" CARDRW_API int16_t CARDRW_CALL swr_dvsc(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, security_code, length, code);
}

extern "C" CARDRW_API int16_t CARDRW_CALL cmp_dvsc(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    if (length != security_code.size) return err_length;
    // The code goes out under the compare command and the outcome of that exchange is the result;
    // the stored code is not read back to the host here.
    return write_to_reader(handle, cmd_compare, security_code.address, code, uint16_t(security_code.size));
}

extern "C" CARDRW_API int16_t CARDRW_CALL setsc_md(int32_t handle, int16_t mode) {
    CARDRW_OPERATION;
    // Any nonzero mode is stored as 0xFF, so 1 and -1 have the same effect.
    const uint8_t b = mode != 0 ? 0xFF : 0x00;
    return write_verified(handle, mode_address, &b, 1);
}

extern "C" CARDRW_API int16_t CARDRW_CALL val_read(int32_t handle, int32_t* value) {
    CARDRW_OPERATION;
    // Read into a local so that *value changes only on success.
    int32_t v = 0;
    if (result r = counter_read(handle, v)) return r;
    *value = v;
    return err_ok;
}

extern "C" CARDRW_API int16_t CARDRW_CALL val_set(int32_t handle, int32_t value) {
    CARDRW_OPERATION;
    return counter_store(handle, value);
}

// The host does the sum: it reads the counter, adds, then stores the total through counter_store,
// which reads it back. At 2147483647 an amount of 1 stores -2147483648.
extern "C" CARDRW_API int16_t CARDRW_CALL val_inc(int32_t handle, int32_t amount) {
    CARDRW_OPERATION;
    int32_t current = 0;
    if (result r = counter_read(handle, current)) return r;
    // The counter has no upper limit: the sum wraps in 32 bits.
    return counter_store(handle, int32_t(uint32_t(current) + uint32_t(amount)));
}

extern "C" CARDRW_API int16_t CARDRW_CALL val_dec(int32_t handle, int32_t amount) {
    CARDRW_OPERATION;
    int32_t current = 0;
    if (result r = counter_read(handle, current)) return r;
    // Subtracted as unsigned because signed overflow is undefined, then judged by its sign before
    // anything is written. From 5, an amount of 7 gives -2 and err_value_short with the counter
    // untouched, while an amount of 5 stores 0.
    const int32_t next = int32_t(uint32_t(current) - uint32_t(amount));
    if (next < 0) return err_value_short;
    return counter_store(handle, next);
}
