// Parallel-port branches of the transport. The reader on the parallel port is
// not supported yet: every exchange on a parallel-port handle fails.
#include "link/transport.h"

namespace cardrw::link {

result parallel_send_frame(int32_t, int16_t, const uint8_t*) { return err_port; }
result parallel_receive(int32_t, uint8_t*, size_t, uint32_t) { return err_port; }

}  // namespace cardrw::link
