// SLE4428 and SLE4418 cards: 1024 bytes, each with its own protect bit. The
// SLE4428 keeps a 2-byte code at 1022 and 1023 and its error counter at
// 1021, so the library lets the caller write only up to 1020 there. The two
// chips differ only in the target code and that top address.
#include "cardrw.h"
#include "cards/id_codes.h"
#include "cards/pattern.h"
#include "link/trace.h"

using namespace cardrw;
using namespace cardrw::cards;

namespace {

// All five operations of a chip share one target code and differ in command byte and range. Only
// read spans the 1024 bytes of the card; the other four, read_protect included, stop at the top
// writable address.
struct protect_bit_family {
    card_op read;            // 0x61: the whole card
    card_op write;           // 0x60: up to the top writable address
    card_op write_protect;   // 0x6D: write and set the protect bits
    card_op protect;         // 0x6F: set the protect bits of bytes holding the data
    card_op read_protect;    // 0x6E: two reply bytes per card byte, pieces of 72
};

// In a card_op, last is the highest start address accepted and end is the first address past the
// range. With top 1020, end is 1021: two bytes from 1019 fit, while three would reach 1022 and be
// refused.
constexpr protect_bit_family family(uint8_t target, int16_t top) {
    const card_op write{.target = target, .command = 0x60, .last = top, .end = top + 1};
    // Copied from write, so it keeps the target and the range and only the command changes.
    card_op read_protect = write.with_command(0x6E);
    // Each card byte comes back as two, so the piece is halved to keep the reply at the standard
    // size: 72 card bytes fill 144 reply bytes.
    read_protect.piece = standard_piece / 2;
    read_protect.unit_bytes = 2;
    // Bounded by the card and not by top, so on the SLE4428 the counter and the code at 1021 to
    // 1023 lie inside the read range although write refuses them.
    return {.read = {.target = target, .command = 0x61, .last = 1023, .end = 1024},
            .write = write,
            .write_protect = write.with_command(0x6D),
            .protect = write.with_command(0x6F),
            .read_protect = read_protect};
}

constexpr protect_bit_family sle4428 = family(0x77, 1020);
constexpr protect_bit_family sle4418 = family(0x76, 1023);

constexpr card_field present_psc{.target = 0x77, .command = 0x64, .size = 2};
// Plain write command 0x60 with a fixed address. It has to be a field of its own because
// sle4428.write ends at 1020 and cannot reach the code.
constexpr card_field write_psc{.target = 0x77, .command = 0x60, .address = 1022, .size = 2};
constexpr card_field read_psc{.target = 0x77, .command = 0x61, .address = 1022, .size = 2};
constexpr card_counter error_counter{{.target = 0x77, .command = 0x67, .size = 1}};

constexpr id_pattern sle4428_ids[] = {"92 23 10 91"};
// The read size, the width and the pattern all describe the same four bytes, so they have to
// change together.
constexpr card_id sle4428_id{.read = {.target = 0x77, .command = 0x61, .size = 4},
                             .built_in = sle4428_ids,
                             .slot = id_slot_4428,
                             .width = 4};

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL srd_4428(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, sle4428.read, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL srd_4418(int32_t handle, int16_t address, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, sle4418.read, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4428(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4428.write, address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL swr_4418(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4418.write, address, length, data);
}
// The buffer needs two bytes for each card byte asked for: length 100 fills 200 bytes. The start
// address obeys the write limit, so 1021 is refused here although srd_4428 takes it.
extern "C" CARDRW_API int16_t CARDRW_CALL rdwpb_4428(int32_t handle, int16_t address, int16_t length,
                                                     uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, sle4428.read_protect, address, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rdwpb_4418(int32_t handle, int16_t address, int16_t length,
                                                     uint8_t* buffer) {
    CARDRW_OPERATION;
    return card_read(handle, sle4418.read_protect, address, length, buffer);
}
// Stores the data and locks it with the same command. A protect bit cannot be cleared again, so a
// wrong byte written this way stays.
extern "C" CARDRW_API int16_t CARDRW_CALL wrwpb_4428(int32_t handle, int16_t address, int16_t length,
                                                     const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4428.write_protect, address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL wrwpb_4418(int32_t handle, int16_t address, int16_t length,
                                                     const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4418.write_protect, address, length, data);
}
// The data is there to be matched, not stored: a byte gets its protect bit only if it already
// holds the given value. The result is that of card_write alone, with no read-back as in pwr_4442;
// rdwpb_4428 shows the bits.
extern "C" CARDRW_API int16_t CARDRW_CALL pwr_4428(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4428.protect, address, length, data);
}
extern "C" CARDRW_API int16_t CARDRW_CALL pwr_4418(int32_t handle, int16_t address, int16_t length,
                                                   const uint8_t* data) {
    CARDRW_OPERATION;
    return card_write(handle, sle4418.protect, address, length, data);
}

extern "C" CARDRW_API int16_t CARDRW_CALL csc_4428(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, present_psc, length, code);
}
// Replaces the code kept on the card, whereas csc_4428 presents a code for the card to check.
extern "C" CARDRW_API int16_t CARDRW_CALL wsc_4428(int32_t handle, int16_t length, const uint8_t* code) {
    CARDRW_OPERATION;
    return field_write(handle, write_psc, length, code);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsc_4428(int32_t handle, int16_t length, uint8_t* buffer) {
    CARDRW_OPERATION;
    return field_read(handle, read_psc, length, buffer);
}
extern "C" CARDRW_API int16_t CARDRW_CALL rsct_4428(int32_t handle, int16_t* counter) {
    CARDRW_OPERATION;
    return counter_read(handle, error_counter, counter);
}
extern "C" CARDRW_API int16_t CARDRW_CALL chk_4428(int32_t handle) {
    CARDRW_OPERATION;
    return identify(handle, sle4428_id);
}

// The SLE4418 has no identification bytes: its check accepts any card
// without a frame.
extern "C" CARDRW_API int16_t CARDRW_CALL chk_4418(int32_t) {
    CARDRW_OPERATION;
    return err_ok;
}
// Forwards to chk_4418, so it returns err_ok for whatever handle it gets and says nothing about
// the card present.
extern "C" CARDRW_API int16_t CARDRW_CALL auto_chk(int32_t handle) {
    CARDRW_OPERATION;
    return chk_4418(handle);
}
