// Runs a program as a child process with its arguments as given (no shell),
// feeding its standard input through a pipe and collecting its standard
// output and standard error apart; optionally as another user, with changed
// environment variables, or with standard error on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::test {

struct program_options {
    std::string input;                                     // written to its standard input
    std::vector<std::pair<std::string, std::string>> env;  // variables to set
    std::vector<std::string> unset;                        // variables to remove
    int uid = -1;                                          // run as this user and group (needs root)
    bool errors_on_terminal = false;                       // standard error on a pseudo-terminal
    int time_limit_ms = 0;                                 // killed (SIGKILL) when it runs longer; 0: no limit
};

struct program_result {
    int status = -1;         // the exit status, -1 when it did not exit normally
    bool timed_out = false;  // killed at options.time_limit_ms
    std::string out;
    std::string err;
};

program_result run_program(const std::string& path, const std::vector<std::string>& args,
                           const program_options& options = {});

}  // namespace cardrw::test
