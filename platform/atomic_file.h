// Replacing a file so that a crash leaves either the old or the new
// contents, never a mix: for the virtual reader's state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cardrw::platform {

// Writes data to a temporary file beside path, flushes it to the disk,
// renames it over path and flushes the directory. On failure error says why
// and path is untouched.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error);

}  // namespace cardrw::platform
