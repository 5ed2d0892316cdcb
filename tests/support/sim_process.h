// Runs build/cardrw-sim as a child process for tests over a real pty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::test {

class sim_process {
public:
    sim_process() = default;
    // Starts at once; path() is empty when that failed.
    explicit sim_process(const std::vector<std::string>& args) { start(args); }
    ~sim_process() { stop(); }
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    // Starts cardrw-sim with the given arguments and reads the pty path from
    // its first line. False when it did not start or printed no path within
    // 10 s (or when one is running already).
    bool start(const std::vector<std::string>& args = {});
    // The pty path, empty when none is running.
    const std::string& path() const { return path_; }
    // Sends one control line to its standard input ("insert sle4442",
    // "remove") and returns the line it answered, without the newline;
    // empty when no answer came within 10 s.
    std::string control(const std::string& line);
    // Asks cardrw-sim to end (SIGTERM), waits for it and returns its exit
    // status: -1 when it was not running or did not end normally.
    int stop();

private:
    int pid_ = -1;
    int out_ = -1;         // the read end of its standard output
    int in_ = -1;          // the write end of its standard input
    std::string pending_;  // output read past the last line taken
    std::string path_;
};

// Maps a port to a device path for the lifetime of the object.
class port_mapping {
public:
    port_mapping(int16_t port, const std::string& path);
    ~port_mapping();
    port_mapping(const port_mapping&) = delete;
    port_mapping& operator=(const port_mapping&) = delete;

    // Whether the library took the path.
    bool ok() const { return ok_; }

private:
    int16_t port_;
    bool ok_;
};

}  // namespace cardrw::test
