// Files of the virtual reader's state: read only when they are plain files of
// a bounded size, and replaced so that a crash leaves either the old or the
// new contents, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cardrw::platform {

enum class read_result { ok, missing, failed };

// Reads path whole into out when it is a regular file (not a symbolic link,
// a FIFO, a device or a directory) of at most limit bytes. The open never
// blocks (a FIFO without a writer is refused at once) and a larger file is
// refused before its contents are read. missing: no file at path; failed:
// error says why.
read_result read_regular_file(const std::string& path, size_t limit, std::vector<uint8_t>& out, std::string& error);

// Writes data to a temporary file beside path, flushes it to the disk,
// renames it over path and flushes the directory. A symbolic link at path is
// refused rather than replaced by a file (its target stays as it is). On
// failure error says why and path is untouched.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error);

}  // namespace cardrw::platform
