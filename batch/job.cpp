#include "batch/job.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "batch/digest.h"

namespace cardrw::batch {

namespace {

bool read_file(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

bool load_job(const std::string& script_path, const std::string& data_path, job& j, std::string& error) {
    j = {};
    j.script_path = absolute_path(script_path);
    j.data_path = absolute_path(data_path);
    std::string script_text, data_text;
    if (!read_file(j.script_path, script_text, error) || !read_file(j.data_path, data_text, error)) return false;
    j.script_sha256 = sha256_hex(script_text);
    j.data_sha256 = sha256_hex(data_text);
    if (!parse_batch_script(script_text, directory_of(j.script_path), j.script, error)) {
        error = script_path + " " + error;
        return false;
    }
    if (j.script.refs.empty()) {
        error = script_path + ": no field reference: a batch script takes each card's data as $(field)";
        return false;
    }
    if (!parse_csv(data_text, j.table, error)) {
        error = data_path + " " + error;
        return false;
    }
    if (!check_fields(j.script, j.table, error)) {
        error = script_path + " " + error;
        return false;
    }
    if (j.table.rows.empty()) {
        error = data_path + ": no rows after the header";
        return false;
    }
    std::string text;
    for (const auto& row : j.table.rows)
        if (!substitute(j.script, j.table, row, text, error)) {
            error = data_path + ": " + error;
            return false;
        }
    return true;
}

std::string row_hash(const std::string& salt, const csv_row& row) {
    sha256 h;
    h.add_piece(salt);
    for (const auto& v : row.values) h.add_piece(v);
    return h.hex();
}

std::vector<row_entry> row_entries(const job& j, const std::string& salt) {
    std::vector<row_entry> out;
    out.reserve(j.table.rows.size());
    for (size_t i = 0; i < j.table.rows.size(); ++i) {
        row_entry e;
        e.number = int64_t(i + 1);
        e.line = int64_t(j.table.rows[i].line);
        e.sha256 = row_hash(salt, j.table.rows[i]);
        out.push_back(std::move(e));
    }
    return out;
}

bool same_job(const job& j, const batch_record& b, const std::vector<row_entry>& recorded, std::string& error) {
    if (j.script_sha256 != b.script_sha256) {
        error = j.script_path + " is not the script batch '" + b.name + "' was started with (" + b.script_path +
                ", sha256 " + b.script_sha256.substr(0, 16) + "...)";
        return false;
    }
    std::string fields;
    for (size_t i = 0; i < j.table.fields.size(); ++i) fields += (i ? "," : "") + j.table.fields[i];
    if (fields != b.fields) {
        error = j.data_path + " line " + std::to_string(1) + ": the header names the fields " + fields +
                " where batch '" + b.name + "' has " + b.fields;
        return false;
    }
    const size_t n = std::min(recorded.size(), j.table.rows.size());
    for (size_t i = 0; i < n; ++i) {
        if (row_hash(b.salt, j.table.rows[i]) != recorded[i].sha256) {
            error = j.data_path + " line " + std::to_string(j.table.rows[i].line) + ": row " + std::to_string(i + 1) +
                    " is not the row batch '" + b.name + "' recorded (the data file changed)";
            return false;
        }
    }
    if (recorded.size() != j.table.rows.size()) {
        const size_t line = n < j.table.rows.size() ? j.table.rows[n].line
                            : j.table.rows.empty()  ? 1
                                                    : j.table.rows.back().line;
        error = j.data_path + " line " + std::to_string(line) + ": the file has " +
                std::to_string(j.table.rows.size()) + " rows where batch '" + b.name + "' recorded " +
                std::to_string(recorded.size()) + " (the data file changed)";
        return false;
    }
    return true;
}

}  // namespace cardrw::batch
