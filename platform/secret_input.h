// Secrets the tool reads for the user: a line typed on the terminal without
// echo, and a file that only its owner can read.
#pragma once

#include <string>

namespace cardrw::platform {

// Reads one line from standard input into line (without its line end). When
// standard input is a terminal, prompt is written to the terminal first and
// the typed characters are not echoed (the echo is restored afterwards, also
// after an interrupt). False at end of input or on a read error.
bool read_secret_line(const char* prompt, std::string& line);

// Reads a file that belongs to the user and that neither its group nor others
// may read or write; false with the reason in error otherwise (a missing
// file, another owner, a mode that lets others in, not a regular file).
bool read_private_file(const std::string& path, std::string& text, std::string& error);

}  // namespace cardrw::platform
