// Runs build/cardrw-sim as a child process for tests over a real pty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::test {

class sim_process {
public:
    // Starts cardrw-sim with the given arguments and reads the pty path from
    // its first line. path() is empty when that failed.
    explicit sim_process(const std::vector<std::string>& args = {});
    ~sim_process();
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    const std::string& path() const { return path_; }

private:
    int pid_ = -1;
    std::string path_;
};

// Maps port 0 to a device path for the lifetime of the object.
class port_mapping {
public:
    port_mapping(int16_t port, const std::string& path);
    ~port_mapping();

private:
    int16_t port_;
};

}  // namespace cardrw::test
