// The trace file on Windows: a file opened for appending. A named pipe
// without a server fails to open at once; a directory cannot be opened.
#include <cerrno>
#include <cstring>

#include "platform/trace_file.h"

namespace cardrw::platform {

std::FILE* open_trace_file(const char* path, std::string& why) {
    std::FILE* out = std::fopen(path, "a");
    if (!out) why = std::strerror(errno);
    return out;
}

}  // namespace cardrw::platform
