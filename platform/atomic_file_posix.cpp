#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/atomic_file.h"

namespace cardrw::platform {

namespace {

// Relies on errno still being that of the failed call. The constant false lets a bool caller
// return the result directly.
bool fail(std::string& error, const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

read_result read_regular_file(const std::string& path, size_t limit, std::vector<uint8_t>& out, std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a
    // symbolic link is refused, not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only an absent path counts as missing, and error is left alone; a permission problem,
        // for instance, is failed.
        if (errno == ENOENT) return read_result::missing;
        if (errno == ELOOP) {
            error = path + " is a symbolic link; give the path of the file itself";
            return read_result::failed;
        }
        fail(error, "cannot open " + path);
        return read_result::failed;
    }
    struct stat st {};
    // Starts as failed, so a refusing branch need only set error and fall through to the shared
    // close.
    read_result result = read_result::failed;
    if (::fstat(fd, &st) != 0) {
        fail(error, "cannot examine " + path);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
    } else if (uint64_t(st.st_size) > limit) {
        error =
            path + " is too large (" + std::to_string(st.st_size) + " bytes, at most " + std::to_string(limit) + ")";
    } else {
        // Read one byte more than the limit, so a file that grew after the
        // size check is still told from one that fits.
        out.assign(limit + 1, 0);
        size_t got = 0;
        // With limit 10 the buffer holds 11 bytes: a 10-byte file ends with r == 0 and got == 10
        // and is accepted, while an 11th byte fills the buffer and is refused.
        for (;;) {
            const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                fail(error, "cannot read " + path);
                break;
            }
            got += size_t(r);
            if (r == 0 || got == out.size()) {
                if (got > limit) {
                    error = path + " is too large (more than " + std::to_string(limit) + " bytes)";
                } else {
                    out.resize(got);
                    result = read_result::ok;
                }
                break;
            }
        }
    }
    ::close(fd);
    if (result != read_result::ok) out.clear();
    return result;
}

namespace {

// The directory of path and the file's name in it.
void split_path(const std::string& path, std::string& dir, std::string& base) {
    const size_t slash = path.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the temporary files of base in dir whose processes have ended.
// Directories and the files of running processes (ours too) stay.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* e = ::readdir(listing)) {
        const unsigned long pid = temporary_owner(e->d_name, base);
        if (pid == 0 || pid == static_cast<unsigned long>(getpid())) continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir_fd, e->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        error = path +
                " is a symbolic link; refusing to replace it (the file it "
                "points to is unchanged)";
        return false;
    }
    std::string dir, base;
    split_path(path, dir, base);
    remove_stale_temporaries(dir, base);
    // O_EXCL: a name taken by anything (a link included, which is never
    // followed) is not used.
    std::string temp;
    int fd = -1;
    for (unsigned i = 0; i < temporary_names && fd < 0; ++i) {
        temp = temporary_name(path, static_cast<unsigned long>(getpid()), i);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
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
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

}  // namespace cardrw::platform
