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
// failure error says why (with the system's reason) and path is untouched.
//
// The temporary file is created exclusively, never through a link: a file
// or link already at its name is left alone and the next name is tried,
// and when every name is taken the save fails. Temporary files that ended
// processes left behind (killed between create and rename) are removed
// first.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error);

// The temporary names a save of path by process pid may use, in the order
// tried: "PATH.tmp.PID.N" for N = 0 .. temporary_names - 1.
constexpr unsigned temporary_names = 8;
inline std::string temporary_name(const std::string& path, unsigned long pid, unsigned n) {
    return path + ".tmp." + std::to_string(pid) + "." + std::to_string(n);
}

// The process whose temporary file name is, for a file called base: name is
// "BASE.tmp.PID" or "BASE.tmp.PID.N" (digits only). 0 when it is not one.
inline unsigned long temporary_owner(const std::string& name, const std::string& base) {
    const std::string prefix = base + ".tmp.";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    uint64_t pid = 0;
    size_t i = prefix.size();
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        pid = pid * 10 + unsigned(name[i] - '0');
        if (pid > 0xFFFFFFFFu) return 0;
    }
    if (i == prefix.size()) return 0;
    if (i < name.size()) {
        if (name[i] != '.' || i + 1 == name.size()) return 0;
        for (size_t j = i + 1; j < name.size(); ++j)
            if (name[j] < '0' || name[j] > '9') return 0;
    }
    return static_cast<unsigned long>(pid);
}

}  // namespace cardrw::platform
