// The script runner's files: the scratch files (fixed names in the current
// directory that a run creates, reads back and removes) and the files a
// script names (the script itself, its inclusions and its output files).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cardrw::platform {

// Opens the scratch file name as a binary stream for reading and writing,
// never through a symbolic link (or another reparse point) and never a file
// that has a second name.
// create: the name is removed first (a planted link goes, not its target)
// and a new empty file is made; it fails if the name reappears in between.
// Otherwise the existing file is opened as it is; a link or anything but a
// plain file fails.
// Returns nullptr on failure.
std::FILE* open_scratch_file(const char* name, bool create);

// Opens a file a script reads (the script, an included file) in binary:
// only a regular file, of at most limit bytes (0: any size). The open never
// waits (a FIFO fails at once) and a device is never opened. nullptr on
// failure, why says why.
std::FILE* open_script_input(const char* name, uint64_t limit, std::string& why);

// Opens a script's output file with mode, one of the standard modes that
// write (w, a, r+, w+, a+; x after w; the caller adds b): only a regular
// file, never waiting and never opening a device. created tells whether
// this open made the file, so that a failed run removes only a file of its
// own. nullptr on failure, why says why.
std::FILE* open_script_output(const char* name, const char* mode, bool& created, std::string& why);

}  // namespace cardrw::platform
