// Puts a virtual reader behind a port of the virtual backend's parallel
// ports: the reader's side of the two-wire handshake, driven by the host's
// register accesses on the virtual clock.
//
// The reader takes a byte when the host strobes it (control 0x0F, its line
// then low until the strobe ends) and is ready again (line high) when the
// host lowers the strobe; after a frame's last byte it keeps the line low
// while it works. Its reply goes out in the mode its configuration byte
// names: byte mode when the high nibble is 0xF and the reader can, else
// nibble mode. Asked for the next part in that mode (control 0x26 or 0x27)
// and once the reply is ready, it puts the half-byte on status bits 3 to 6
// (or the byte on the data lines) and raises the line; when the host lowers
// its strobe (0x24 or 0x25), it lowers the line. A request in the other mode
// goes unanswered. A new frame (the host turning the data lines back to
// output) drops what is left of a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/virtual_serial.h"
#include "sim/reader.h"

namespace cardrw::sim {

class lpt_link final : public platform::virtual_lpt_peer {
public:
    explicit lpt_link(reader& r);

    // The reader can answer in byte mode at all.
    bool byte_capable = true;
    // Faults: the handshake line stays at this level whatever happens.
    std::optional<bool> stuck_line;
    // The line bounces (low, high, low, ...) on this many status reads
    // before it settles high with the first byte of each reply.
    uint32_t bounce_reads = 0;
    // Where the replies to frames come from: the reader unless set.
    std::function<wire_reply(const std::vector<uint8_t>& frame)> answer;

    // The reader's working time before its reply is ready.
    static constexpr uint64_t turnaround_us = 1000;

    void host_control(uint8_t value, uint64_t time_us) override;
    void host_data(uint8_t value, uint64_t) override { data_ = value; }
    uint8_t status(uint64_t time_us) override;
    uint8_t data_lines(uint64_t time_us) override;

private:
    bool byte_mode() const;
    void start_reply(uint64_t time_us);

    reader& reader_;
    framer framer_;
    uint8_t control_ = 0;
    uint8_t data_ = 0xFF;
    bool line_ = false;
    bool latched_ = false;
    bool replying_ = false;
    bool reply_in_bytes_ = false;
    bool presenting_ = false;
    std::vector<uint8_t> reply_;
    size_t next_ = 0;
    int half_ = 0;
    uint64_t ready_us_ = 0;
    uint32_t bounces_left_ = 0;
};

}  // namespace cardrw::sim
