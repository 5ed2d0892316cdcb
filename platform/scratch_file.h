// Scratch files of the script runner: fixed names in the current directory
// that a run creates, reads back and removes.
#pragma once

#include <cstdio>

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

}  // namespace cardrw::platform
