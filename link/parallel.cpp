// The parallel-port transport. The reader on the parallel port is not
// supported yet: every exchange on a parallel-port handle fails.
#include "link/parallel.h"

namespace cardrw::link {

namespace {

class parallel_transport final : public transport {
public:
    result send_frame(int16_t, const uint8_t*) override { return err_port; }
    result receive_reply(uint8_t*, size_t, bool) override { return err_port; }
    result receive_long_reply(uint8_t*, size_t) override { return err_port; }
    result receive_block_reply(uint8_t*, size_t) override { return err_port; }
};

}  // namespace

std::unique_ptr<transport> make_parallel_transport(lpt_mode) { return std::make_unique<parallel_transport>(); }

}  // namespace cardrw::link
