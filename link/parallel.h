// The reader on a PC parallel port: the port at lpt_base, driven through its
// data, status and control registers with a two-wire handshake.
#pragma once

#include <cstdint>
#include <memory>

#include "link/session.h"

namespace cardrw::link {

// The transport of the parallel-port session for mode.
std::unique_ptr<transport> make_parallel_transport(lpt_mode mode);

}  // namespace cardrw::link
