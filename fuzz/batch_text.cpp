// A batch's data file and its script's field references: the CSV parser,
// the reference scanner and the substitution of every row, on any bytes.
// The input is split at its first NUL: the script before it, the data
// file after it.
#include <cstdint>
#include <cstring>
#include <string>

#include "batch/csv.h"
#include "batch/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(p, 0, size);
    const size_t cut = nul ? size_t(static_cast<const char*>(nul) - p) : size;
    const std::string script(p, cut);
    const std::string csv = nul ? std::string(p + cut + 1, size - cut - 1) : std::string();

    using namespace cardrw::batch;
    csv_table table;
    std::string error;
    const bool table_ok = parse_csv(csv, table, error);
    batch_script s;
    if (!parse_batch_script(script, "/scripts", s, error) || !table_ok) return 0;
    if (s.pieces.size() != s.refs.size() + 1) __builtin_trap();
    if (!check_fields(s, table, error)) return 0;
    std::string text;
    for (const auto& row : table.rows) {
        if (row.values.size() != table.fields.size()) __builtin_trap();
        substitute(s, table, row, text, error);
    }
    return 0;
}
