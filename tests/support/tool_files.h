// Tests of the command-line tool as a child process: the runner, a text
// search, and a fixture with a temporary directory of its own for the files
// the tool reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace cardrw::test {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#ifdef CARDRW_TOOL_EXE
// The tool with none of the caller's variables that name a reader, a rate or
// a code file, but those options.env sets: the caller's environment must not
// pick the reader for the test.
inline program_result tool(const std::vector<std::string>& args, program_options options = {}) {
    for (const char* name : {"CARDRW_DEVICE", "CARDRW_BAUD", "CARDRW_CODE_FILE"}) {
        bool set = false;
        for (const auto& e : options.env) set = set || e.first == name;
        if (!set) options.unset.push_back(name);
    }
    return run_program(CARDRW_TOOL_EXE, args, options);
}
#endif

// A fresh directory for each test, removed afterwards (the current one is
// left alone, unlike scratch_dir's).
class tool_files_test : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/cardrw-tool-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string slurp(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void spill(const std::string& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }

    std::filesystem::path dir_;
};

}  // namespace cardrw::test
