// A process that ends while other threads are inside the library: returning
// from main, exit() from another thread and exit() from inside an export (a
// trace callback) must not tear down what those threads still use. The probe program runs against the virtual reader on a
// pty; in the AddressSanitizer build any use of freed state fails it.
#include <gtest/gtest.h>

#include <string>

#include "sim/pty_server.h"
#include "support/program_run.h"

namespace cardrw::test {
namespace {

constexpr int runs = 50;

TEST(ProcessExit, EndingWhileThreadsAreInsideExportsIsClean) {
    int opened = 0;
    for (int run = 0; run < runs; ++run) {
        // A reader of its own each time: one that an ended run left inside a
        // frame would answer the next run's first frame with an error.
        sim::reader reader;
        sim::pty_server server{reader};
        ASSERT_TRUE(server.open());
        server.start();
        const char* how = run % 3 == 0 ? "return" : run % 3 == 1 ? "exit" : "inside";
        const program_result r = run_program(CARDRW_EXIT_PROBE_EXE, {server.path(), how});
        EXPECT_EQ(r.status, 0) << "run " << run << " (" << how << "): the process did not end cleanly\n" << r.err;
        EXPECT_EQ(r.err, "") << "run " << run << " (" << how << "): it reported errors on the way out";
        if (r.out.rfind("open=ok", 0) == 0) ++opened;
    }
    // Without an open handle the threads would never reach a port.
    EXPECT_GE(opened, runs / 2) << "the probe could open the reader in only " << opened << " runs";
}

}  // namespace
}  // namespace cardrw::test
