// The private working directory of a reader's thread. The script runner's
// scratch files have fixed names in the current directory; each reader's
// thread gets a current directory of its own (the thread stops sharing the
// process's, Linux's unshare(CLONE_FS)), in a fresh directory that only the
// user can enter, on the runtime directory (memory) where there is one.
#pragma once

#include <string>

namespace cardrw::batch {

class private_directory {
public:
    private_directory() = default;
    ~private_directory();
    private_directory(const private_directory&) = delete;
    private_directory& operator=(const private_directory&) = delete;

    // Makes the directory and moves the calling thread into it. False with
    // error set.
    bool enter(std::string& error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Removes the directories left by batch processes that no longer run (a
// kill -9 leaves the runner's scratch files of one block).
void remove_stale_directories();

}  // namespace cardrw::batch
