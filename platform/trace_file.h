// The file that CARDRW_TRACE names for the built-in trace writer.
#pragma once

#include <cstdio>
#include <string>

namespace cardrw::platform {

// Opens path for appending without ever waiting: a regular file (created
// when missing), a terminal, or a FIFO that a reader holds open. Anything
// else (a FIFO without a reader, a directory, another device) is refused
// without writing to it: nullptr, and why says what was found.
std::FILE* open_trace_file(const char* path, std::string& why);

}  // namespace cardrw::platform
