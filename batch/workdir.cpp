#include "batch/workdir.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cardrw::batch {

namespace {

constexpr const char* prefix = "cardrw-batch-";

std::string base_directory() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        struct stat st {};
        if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode) && ::access(v, W_OK) == 0) return v;
    }
    return "/tmp";
}

void remove_tree(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            ::unlink((dir + "/" + n).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

}  // namespace

private_directory::~private_directory() {
    if (path_.empty()) return;
    // Leave it first: the thread may go on.
    if (::chdir("/") != 0) {
    }
    remove_tree(path_);
}

bool private_directory::enter(std::string& error) {
    if (::unshare(CLONE_FS) != 0) {
        error = std::string("cannot give the reader's thread a directory of its own: ") + std::strerror(errno);
        return false;
    }
    std::string templ = base_directory() + "/" + prefix + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        error = "cannot make a private directory in " + base_directory() + ": " + std::strerror(errno);
        return false;
    }
    path_ = buf.data();
    if (::chdir(path_.c_str()) != 0) {
        error = "cannot enter " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void remove_stale_directories() {
    const std::string base = base_directory();
    DIR* d = ::opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(n.c_str() + std::strlen(prefix), nullptr, 10);
        if (pid <= 0) continue;
        struct stat st {};
        const std::string path = base + "/" + n;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) stale.push_back(path);
    }
    ::closedir(d);
    for (const auto& s : stale) remove_tree(s);
}

}  // namespace cardrw::batch
