#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/atomic_file.h"

namespace cardrw::platform {

namespace {

bool fail(std::string& error, const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error) {
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "cannot create " + temp);
    // Gives up on the temporary file; path keeps its old contents.
    auto abandon = [&](const char* what) {
        fail(error, std::string(what) + " " + temp);
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    for (size_t done = 0; done < n;) {
        ssize_t r = ::write(fd, data + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return abandon("cannot write");
        done += size_t(r);
    }
    if (::fsync(fd) != 0) return abandon("cannot flush");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon("cannot close");
    if (std::rename(temp.c_str(), path.c_str()) != 0) return abandon("cannot rename");
    // The rename itself is durable only once the directory is flushed.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

}  // namespace cardrw::platform
