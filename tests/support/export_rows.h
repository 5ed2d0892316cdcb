// Every export that talks to the reader, called with working arguments: the
// table the fault matrix runs against every fault and the reply fuzzer
// drives with arbitrary replies. A row's call takes an open handle and an
// output area of at least the row's out bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cardrw.h"

namespace cardrw::test {

// The time one frame may take under a fault: sending it, the longest
// first-byte wait (8000 ms for the long receive on either transport), a byte
// time-out, up to 300 reply bytes, with room.
constexpr uint64_t row_frame_ms = 9000;

struct export_row {
    const char* name;
    const char* card;  // the virtual card in the slot (the reader's own operations: an SLE4442)
    size_t out;        // bytes the call may write
    std::function<int16_t(int32_t, uint8_t*)> run;
    // Frames a call may send once its first frame has failed: its own
    // repeats of that frame (status queries try three times), or the steps
    // that follow a failed step by design (a detection writes a saved byte
    // back, a code presentation reads its counter first).
    size_t failed_frames = 1;
    uint32_t extra_ms = 0;  // fixed waits beside the exchanges
    // The rate search and the automatic set-up probe the reader at several
    // rates: frames at another rate than the reader's are not counted, so
    // the call is held to limit_ms as a whole; and a probe takes any reply
    // that get_status0 accepts, which may be a late reply to the probe
    // before it (the line carries no sequence numbers).
    bool search = false;
    uint32_t limit_ms = 0;
    // The result without a fault: 0, or the card's refusal where the call
    // cannot succeed with made-up arguments (an authentication).
    int16_t clean = 0;
    // Frames a call may send when the card is pulled after its first frame;
    // 0: no more than without a fault. A block exchange after a reset sends
    // its failed frame again (three attempts).
    size_t pulled_frames = 0;
    // The call opens a serial device by its path, whatever line the matrix
    // opened the reader on: it has no row on the parallel port.
    bool serial_only = false;
};

const std::vector<export_row>& export_rows();

// Where the opening rows (ic_init, chk_baud, auto_init) open the reader:
// serial port 0 at 9600 Bd unless set, or a parallel port's base and mode.
struct row_port {
    int16_t port = 0;
    int32_t rate = 9600;
};
row_port& row_opening();

}  // namespace cardrw::test
