// Scratch files on POSIX: O_NOFOLLOW refuses a symbolic link at the name,
// O_EXCL a name that reappears after the removal, and fstat a hard link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// A file that exists and is not a regular one is refused before it is
// opened: opening a FIFO, a terminal or a device has effects of its own.
bool not_regular(const char* name, std::string& why) {
    struct stat st {};
    if (::stat(name, &st) != 0 || S_ISREG(st.st_mode)) return false;
    why = std::string(name) + " is not a regular file";
    return true;
}

// The opened descriptor as a stream, once it is known to be a regular file
// (it may have been swapped since the check), back in blocking mode.
std::FILE* regular_stream(int fd, const char* name, const char* mode, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string(name) + " is not a regular file";
        ::close(fd);
        return nullptr;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    std::FILE* f = fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 ? ::fdopen(fd, mode) : nullptr;
    if (!f) {
        why = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ::close(fd);
    }
    return f;
}

}  // namespace

std::FILE* open_script_input(const char* name, uint64_t limit, std::string& why) {
    if (not_regular(name, why)) return nullptr;
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (limit && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) > limit) {
        why = std::string(name) + " is larger than " + std::to_string(limit) + " bytes";
        ::close(fd);
        return nullptr;
    }
    return regular_stream(fd, name, "rb", why);
}

std::FILE* open_script_output(const char* name, const char* mode, bool& created, std::string& why) {
    created = false;
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = (plus ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool may_create = true;
    if (mode[0] == 'w') flags |= O_TRUNC;
    if (mode[0] == 'a') flags |= O_APPEND;
    if (mode[0] == 'r') may_create = false;
    const bool exclusive = std::strchr(mode, 'x') != nullptr;
    if (not_regular(name, why)) return nullptr;
    int fd = -1;
    if (may_create) {
        // Made here, or there already: which of the two is known for sure.
        fd = ::open(name, flags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
    }
    if (fd < 0 && (!may_create || (errno == EEXIST && !exclusive))) fd = ::open(name, flags);
    if (fd < 0) {
        why = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return nullptr;
    }
    std::FILE* f = regular_stream(fd, name, mode, why);
    if (!f && created) ::unlink(name);
    if (!f) created = false;
    return f;
}

}  // namespace cardrw::platform
