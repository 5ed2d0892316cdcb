// A fresh directory as the current one, for tests of code that works on
// fixed file names in the current directory; removed with what it holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace cardrw::test {

// Changes the current directory of the whole process, so relative names used by the code under
// test land here too. Nested objects must end in reverse order, as scopes do, for each to return
// to the right place.
class scratch_dir {
public:
    scratch_dir() : previous_(std::filesystem::current_path()) {
        std::random_device rd;
        // Two random numbers make a clash with another test process unlikely.
        path_ = std::filesystem::temp_directory_path() / ("cardrw-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~scratch_dir() {
        std::error_code ec;
        // Leaves the directory before removing it, as some systems refuse to remove a current
        // directory. The error codes keep the destructor from throwing.
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary).write(text.data(), std::streamsize(text.size()));
    }
    static void write(const std::string& name, const std::vector<uint8_t>& b) {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static std::vector<uint8_t> read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        // A file that cannot be opened reads as empty; use exists() to tell the two apart.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static bool exists(const std::string& name) {
        // Looks at the name itself without following it, so a dangling symbolic link counts as
        // existing.
        return std::filesystem::exists(std::filesystem::symlink_status(name));
    }
    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(path_)) n.push_back(e.path().filename().string());
        // The iterator's order is unspecified; sorting makes the list comparable.
        std::sort(n.begin(), n.end());
        return n;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace cardrw::test
