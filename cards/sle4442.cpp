// SLE4442 cards: 256 bytes of main memory, a protection memory for the first
// 32 bytes and a 3-byte security code with its error counter. The SLE4432
// and the 2042 share the target code and these functions.
#include <cstring>

#include "cardrw.h"
#include "cards/id_codes.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

// Every operation and field below uses this one code, which is why the SLE4432 and 2042 exports
// can simply forward to the 4442 ones.
constexpr uint8_t target = 0x79;

constexpr card_op main_read{.target = target, .command = 0x61, .last = 255, .end = 256};
// A write accepts the start address 256, which then fails the length check.
constexpr card_op main_write{.target = target, .command = 0x60, .last = 256, .end = 256};
// Limited to the first 32 addresses, the ones that have a protection bit. The array sizes in
// pwr_4442 depend on this end.
constexpr card_op protect{.target = target, .command = 0x75, .last = 31, .end = 32};

// Four bytes hold the 32 protection bits, one for each address from 0 to 31.
constexpr card_field protection_memory{.target = target, .command = 0x74, .size = 4};
constexpr card_field present_psc{.target = target, .command = 0x64, .size = 3};
constexpr card_field write_psc{.target = target, .command = 0x66, .size = 3};
// Security memory is the error counter, then the code: the code is bytes 1 to 3.
constexpr card_field read_psc{.target = target, .command = 0x65, .size = 3, .count = 4, .skip = 1};
// Fetches the four bytes of security memory as read_psc does, but without a skip, so the one byte
// kept is the first, the counter.
constexpr card_counter error_counter{{.target = target, .command = 0x67, .size = 1, .count = 4}};

constexpr id_pattern sle4442_ids[] = {"81 15", "88 15", "A0 15"};
// Compares only the two bytes at addresses 6 and 7. The 2042 pattern has 82 15 there, which is not
// among these built-in pairs, so they do not accept a 2042.
constexpr card_id sle4442_id{
    .read = {.target = target, .command = 0x61, .address = 6, .size = 2}, .built_in = sle4442_ids,
    .slot = id_slot_4442};
// Bytes 4 and 5 are not compared.
constexpr id_pattern ids_2042[] = {"A2 13 10 91 .. .. 82 15"};
constexpr card_id id_2042{.read = {.target = target, .command = 0x61, .address = 0, .size = 8},
                          .built_in = ids_2042};

// The bit of address a in the protection memory: 1 = still writable.
bool writable(const uint8_t* bits, int a) { return (bits[a / 8] >> (7 - a % 8)) & 1; }

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL srd_4442(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, main_read, address, length, buffer);
}

// Start 256 with length 1 passes the address check and fails on length, since 257 is past the end;
// start 257 already fails the address check.
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4442(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, main_write, address, length, data);
}

// The caller gets the raw bits, lowest address in the top bit and 1 for writable: a first byte of
// 0x3F means that addresses 0 and 1 are protected and 2 to 7 are not.
extern "C" CARDRW_API int16_t CARDRW_CALL prd_4442(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, protection_memory, length, buffer);
}

// Protects the range, then proves it: every bit of the range must read as
// protected and main memory must hold the caller's bytes.
extern "C" CARDRW_API int16_t CARDRW_CALL pwr_4442(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    // This call's range check also guards the code below: it keeps address + length within 32, so
    // the bit lookups stay inside bits and the data read fits back.
    if (result r = card_write(handle, protect, address, length, data)) return r;
    uint8_t bits[4];
    // From here on the protect command has been sent, so err_read means that the outcome could not
    // be confirmed, not that nothing changed.
    if (field_read(handle, protection_memory, 4, bits)) return err_read;
    // Address 10, for example, is tested in bits[1] after a shift by 5. One bit still at 1 fails
    // the whole call.
    for (int a = address; a < address + length; ++a)
        if (writable(bits, a)) return err_write;
    uint8_t back[32];
    if (card_read(handle, main_read, address, length, back)) return err_read;
    // A byte that was protected earlier with another value passes the bit test above; only this
    // comparison catches it.
    return std::memcmp(back, data, size_t(length)) ? result(err_write) : result(err_ok);
}

extern "C" CARDRW_API int16_t CARDRW_CALL csc_4442(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_psc, length, code);
}

// The code lies outside main memory and has its own write command, 0x66, so swr_4442 cannot change
// it.
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_4442(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, write_psc, length, code);
}

// The card sends four bytes and the first, the counter, is dropped, so the buffer starts with the
// first code byte.
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_4442(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_psc, length, buffer);
}

extern "C" CARDRW_API int16_t CARDRW_CALL rsct_4442(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, error_counter, counter);
}

extern "C" CARDRW_API int16_t CARDRW_CALL chk_4442(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, sle4442_id);
}
// Matches eight bytes from address 0, six of them compared, so it is stricter than chk_4442 and
// does not forward to it.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_2042(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, id_2042);
}

// The SLE4432 and 2042 names.
extern "C" CARDRW_API int16_t CARDRW_CALL srd_4432(int32_t h, int16_t a, int16_t n, uint8_t* b) {
    CARDRW_OPERATION;
    return srd_4442(h, a, n, b);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_2042(int32_t h, int16_t a, int16_t n, uint8_t* b) {
    CARDRW_OPERATION;
    return srd_4442(h, a, n, b);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4432(int32_t h, int16_t a, int16_t n, const uint8_t* d) {
    CARDRW_OPERATION;
    return swr_4442(h, a, n, d);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_2042(int32_t h, int16_t a, int16_t n, const uint8_t* d) {
    CARDRW_OPERATION;
    return swr_4442(h, a, n, d);
}
extern "C" CARDRW_API int16_t CARDRW_CALL prd_4432(int32_t h, int16_t n, uint8_t* b) {
    CARDRW_OPERATION;
    return prd_4442(h, n, b);
}
extern "C" CARDRW_API int16_t CARDRW_CALL prd_2042(int32_t h, int16_t n, uint8_t* b) {
    CARDRW_OPERATION;
    return prd_4442(h, n, b);
}
// Forwarding brings the read-back of pwr_4442 along, with the same err_read and err_write results.
extern "C" CARDRW_API int16_t CARDRW_CALL pwr_4432(int32_t h, int16_t a, int16_t n, const uint8_t* d) {
    CARDRW_OPERATION;
    return pwr_4442(h, a, n, d);
}
extern "C" CARDRW_API int16_t CARDRW_CALL pwr_2042(int32_t h, int16_t a, int16_t n, const uint8_t* d) {
    CARDRW_OPERATION;
    return pwr_4442(h, a, n, d);
}
// The code and counter functions have 2042 names only, since the SLE4432 is the variant without a
// security code.
extern "C" CARDRW_API int16_t CARDRW_CALL csc_2042(int32_t h, int16_t n, const uint8_t* c) {
    CARDRW_OPERATION;
    return csc_4442(h, n, c);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_2042(int32_t h, int16_t n, const uint8_t* c) {
    CARDRW_OPERATION;
    return wsc_4442(h, n, c);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_2042(int32_t h, int16_t n, uint8_t* b) {
    CARDRW_OPERATION;
    return rsc_4442(h, n, b);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_2042(int32_t h, int16_t* c) {
    CARDRW_OPERATION;
    return rsct_4442(h, c);
}
// Uses the SLE4442 patterns, so success does not tell an SLE4432 from an SLE4442.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_4432(int32_t h) {
    CARDRW_OPERATION;
    return chk_4442(h);
}
