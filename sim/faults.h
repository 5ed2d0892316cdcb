// Faults the virtual reader injects on request, aimed at a command byte, at
// the n-th frame it receives, or both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cardrw::sim {

enum class fault_kind {
    silent,       // no answer at all
    late,         // the first byte comes value ms later
    wrong_start,  // the reply starts with value instead of 0x55
    wrong_bcc,    // the reply's block check is wrong
    status,       // the reply carries status value; the command is not carried out
    cut,          // only the first value bytes of the reply are sent
    garbage,      // bytes are sent before the reply
    long_length,  // the length field says value more bytes than are sent
    drop_write,   // the command is acknowledged but not carried out
    alter_read,   // the reply's data bytes are changed (XOR value, 0xFF by default)
};

struct fault {
    fault_kind kind = fault_kind::silent;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;      // garbage bytes
    std::optional<uint8_t> command;  // only frames with this command byte
    uint32_t frame = 0;              // only the n-th frame received (1-based); 0 = any
    uint32_t times = 1;              // how many frames it hits; 0 = every one
};

// Parses "KIND[=VALUE][@cmd=HH][@frame=N][*TIMES|*always]", for instance
// "silent@cmd=b9*3", "status=0x85@frame=2", "garbage=0102", "late=2500".
std::optional<fault> parse_fault(const std::string& spec, std::string& error);

// The spec's form and the kinds' names, for the tools' help.
inline constexpr const char* fault_syntax = "KIND[=VALUE][@cmd=HH][@frame=N][*TIMES|*always]";
inline constexpr const char* fault_kinds = "silent late start bcc status cut garbage length drop-write alter-read";

// Hex digits, two a byte and no separators, appended to out: "0102FF".
bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>& out);

}  // namespace cardrw::sim
