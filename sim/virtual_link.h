// Puts a virtual reader behind a device of the virtual serial backend, so
// that the library talks to it in-process on the virtual clock.
#pragma once

#include "platform/virtual_serial.h"
#include "sim/reader.h"

namespace cardrw::sim {

class virtual_link final : public platform::virtual_peer {
public:
    explicit virtual_link(reader& r) : reader_(r) {}
    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override;

    // The reader's working time before it answers a frame.
    static constexpr uint64_t turnaround_us = 1000;

private:
    reader& reader_;
    framer framer_;
};

}  // namespace cardrw::sim
