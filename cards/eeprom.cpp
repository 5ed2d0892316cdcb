/*
 * Reads or writes one unit of an EEPROM chip, and tests for the chip by changing a unit, reading
 * it back and restoring it; the probes reduce every transfer error to false.
 */
#include "cards/eeprom.h"

namespace cardrw::cards {

bool probe_read(int32_t handle, const eeprom_chip& x, uint32_t address, uint8_t* out) {
    // The count is one unit, but out must hold x.unit bytes, two for a word-addressed chip.
    return read_frame(handle, x.read.target, x.read.command, x.read.base + address, 1, out, x.unit, 0, x.read.how) ==
           err_ok;
}

bool probe_write(int32_t handle, const eeprom_chip& x, uint32_t address, const uint8_t* data) {
    return write_frame(handle, x.write.target, x.write.command, x.write.base + address, data, x.unit, x.write.how) ==
           err_ok;
}

result cell_test(int32_t handle, const eeprom_chip& x, uint32_t address, bool compare) {
    uint8_t saved[2] = {}, probe[2] = {}, back[2] = {};
    if (!probe_read(handle, x, address, saved)) return err_card_type;
    // Plus one always differs from the stored byte; 0xFF wraps to 0x00.
    for (size_t i = 0; i < x.unit; ++i) probe[i] = uint8_t(saved[i] + 1);
    // A failed write skips the read-back but still reaches the undo, since the cell may have
    // changed.
    const bool held = probe_write(handle, x, address, probe) && probe_read(handle, x, address, back) &&
                      (!compare || back[0] == probe[0]);
    if (!held) {
        probe_write(handle, x, address, saved);  // undo; the verdict stands whatever it returns
        return err_card_type;
    }
    return verdict(probe_write(handle, x, address, saved));
}

}  // namespace cardrw::cards
