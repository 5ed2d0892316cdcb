// The script runner: a script is a text of library calls, one block each,
//     name(dev, arguments) { data section }
// exp_dis runs the blocks in order. For each block it copies the block's text
// to "ins.ins", write_block_data turns the data section into "data.tmp",
// parse_script_call fills the script_call record, and dispatch_script_call
// calls the export the name selects and writes what it read to out_file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cardrw::script {

// The runner's own failures (err_script).
constexpr int16_t failure = 254;

// The scratch files, in the current directory.
constexpr const char* block_file = "ins.ins";
constexpr const char* data_file = "data.tmp";
constexpr const char* group_file = "data.tmq";

// What "data.tmp" holds for a data section without a byte. A data file of
// exactly these ten bytes is read back as no data (data_len -1).
constexpr char no_data_marker[] = "@@@@@@@@@@";
constexpr int no_data_marker_size = 10;
constexpr int32_t no_data = -1;

// Limits. Anything beyond one of them fails the block with 254: nothing is
// cut short.
constexpr int max_argument = 200;         // characters of one call argument, blanks removed
constexpr int max_token = 199;            // characters of a number, file name, offset or length
constexpr int64_t max_data = 1 << 20;     // bytes of one data section, repeats included
constexpr int64_t max_script = max_data;  // bytes of a script file

// One record serves a whole run: a block that does not set a field leaves
// the value of an earlier block.
struct script_call {
    char name[20];  // command name, lower case
    int32_t arg1;
    int32_t arg2;
    int32_t arg3;
    char out_file[20];  // the file read commands write to
    char out_mode[12];  // the mode out_file is opened with
};

// Why a block failed in the runner, for messages: what was wrong and where
// reading stopped in the block's text ("ins.ins"), -1 when nowhere.
struct fault {
    std::string why;
    long offset = -1;
};

// Reads "ins.ins" and writes the data section's bytes (or the no-data
// marker) to "data.tmp". 0 or 254; on failure "data.tmp" and "data.tmq" are
// removed, and the fault says why when one is given.
int16_t write_block_data(fault* why = nullptr);

// Reads "ins.ins" and fills call. 0 or 254 (the fault says why, when given).
int16_t parse_script_call(script_call& call, fault* why = nullptr);

// The number of units a command moves (see script/dispatch.cpp). Computed in
// 64 bits so that no 32-bit argument can overflow it.
int64_t resolve_count(int32_t address, int32_t data_len, int32_t count, int32_t capacity);

// Calls the export that call.name selects. data is "data.tmp", open and at
// its start; data_len is its length, or -1 for no data. Returns the export's
// result, 0 after a read whose bytes were all written, or 254.
int16_t dispatch_script_call(int32_t handle, const script_call& call, int32_t data_len, std::FILE* data,
                             std::string* why = nullptr);

// Where and why a run stopped: the block (0-based, -1 before any block),
// the script's line (1-based; 0 when none) of the block's call or of the
// place in its data section where reading stopped, the block's command
// name, and, for the runner's own failures, what failed.
struct run_report {
    int32_t block = -1;
    int32_t line = 0;
    std::string name;
    std::string why;  // empty when the block's call itself failed
};

// exp_dis with its report.
int16_t run_script(int32_t handle, const char* path, int16_t& failed_block, run_report& report);

}  // namespace cardrw::script
