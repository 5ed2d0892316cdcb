// The command-line tool's pieces: a table of commands that each tools/cmd_*.cpp
// fills, and helpers for arguments and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::tool {

struct context {
    int16_t port = 0;            // the port number the reader is on
    int32_t baud = 9600;         // --baud
    int32_t handle = 0;          // the open reader (commands that need one)
    std::string card;            // --card, when given
    std::vector<std::string> args;  // the command's own arguments
};

// A command returns the process exit status (0 for success).
using command_fn = int (*)(context&);

struct command_registrar {
    command_registrar(const char* name, const char* usage, command_fn run, bool needs_reader = true);
};

struct command_entry {
    const char* name;
    const char* usage;
    command_fn run;
    bool needs_reader;
};
const std::vector<command_entry>& commands();

// The library's text for a result code: its err_ name and meaning (cardrw_strerror).
std::string describe(int code);
// Prints "what: code (name)" to stderr and returns the exit status 1 when
// code is not 0; returns 0 otherwise.
int report(const char* what, int code);

bool parse_int(const std::string& text, long& value);
bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes);
void hex_dump(const uint8_t* data, size_t n, uint32_t base_address);
int usage_error(const char* message);

}  // namespace cardrw::tool
