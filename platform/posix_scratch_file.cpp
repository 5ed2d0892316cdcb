// Scratch files on POSIX: O_NOFOLLOW refuses a symbolic link at the name,
// O_EXCL a name that reappears after the removal, and fstat a hard link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scratch_file.h"

namespace cardrw::platform {

std::FILE* open_scratch_file(const char* name, bool create) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    if (create) {
        if (::unlink(name) != 0 && errno != ENOENT) return nullptr;
        flags |= O_CREAT | O_EXCL;
    } else {
        // A FIFO planted at the name would block the open.
        flags |= O_NONBLOCK;
    }
    const int fd = ::open(name, flags, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    if (!create) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) ::close(fd);
    return f;
}

}  // namespace cardrw::platform
