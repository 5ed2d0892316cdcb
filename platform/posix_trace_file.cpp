// The trace file on POSIX: O_NONBLOCK makes opening a FIFO without a reader
// fail at once (ENXIO) instead of waiting for one; the kind of file is
// checked before the open (a device that is no terminal is never opened)
// and again on the descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace_file.h"

namespace cardrw::platform {

namespace {

// What a file of this mode is, when it is not one the trace may go to.
const char* refused_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode) || S_ISFIFO(mode) || S_ISCHR(mode)) return nullptr;
    return "not a regular file";
}

}  // namespace

std::FILE* open_trace_file(const char* path, std::string& why) {
    struct stat st {};
    if (::stat(path, &st) == 0) {
        if (const char* kind = refused_kind(st.st_mode)) {
            why = std::string("it is ") + kind;
            return nullptr;
        }
    }
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = errno == ENXIO ? "it is a FIFO that no program reads" : std::strerror(errno);
        return nullptr;
    }
    const char* kind = ::fstat(fd, &st) != 0 ? "not to be examined" : refused_kind(st.st_mode);
    if (!kind && S_ISCHR(st.st_mode) && !::isatty(fd)) kind = "a device that is not a terminal";
    if (kind) {
        why = std::string("it is ") + kind;
        ::close(fd);
        return nullptr;
    }
    // Once open, lines are written as to any file: a reader of a FIFO or a
    // terminal paces the program, as a shell pipe would.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* out = ::fdopen(fd, "a");
    if (!out) {
        why = std::strerror(errno);
        ::close(fd);
    }
    return out;
}

}  // namespace cardrw::platform
