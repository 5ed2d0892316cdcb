// A batch's job: its script with field references, its data file, and what
// the record keeps of both. Everything here is checked before a card is
// touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/csv.h"
#include "batch/fields.h"
#include "batch/store.h"

namespace cardrw::batch {

struct job {
    std::string script_path, script_sha256;  // absolute
    std::string data_path, data_sha256;      // absolute
    csv_table table;
    batch_script script;
};

// Reads and checks the script and the data file: the CSV's syntax, every
// referenced field present, every row's values fit for its references.
// False with error naming the file, line and field.
bool load_job(const std::string& script_path, const std::string& data_path, job& j, std::string& error);

// The salted hash of a row's values.
std::string row_hash(const std::string& salt, const csv_row& row);

// The rows as the record keeps them (numbers from 1, lines, hashes).
std::vector<row_entry> row_entries(const job& j, const std::string& salt);

// Whether the recorded batch is this job: the same script and data (the
// first row that differs is named). False with error.
bool same_job(const job& j, const batch_record& b, const std::vector<row_entry>& recorded, std::string& error);

// An absolute form of path (from the current directory).
std::string absolute_path(const std::string& path);

}  // namespace cardrw::batch
