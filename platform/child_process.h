// Running another program with its output on a pipe: for tests that serve
// the virtual reader from cardrw-sim.
#pragma once

#include <string>
#include <vector>

namespace cardrw::platform {

class child_process {
public:
    child_process() = default;
    ~child_process() { stop(); }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts argv[0] with the arguments after it; its standard output goes
    // to a pipe that read_line reads.
    bool start(const std::vector<std::string>& argv);
    // One line of the program's output without its newline; false when none
    // came within timeout_ms or the output ended.
    bool read_line(std::string& line, int timeout_ms);
    // Asks the program to end (SIGTERM), waits for it and returns its exit
    // status (-1 when it was not running or did not end normally).
    int stop();

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace cardrw::platform
