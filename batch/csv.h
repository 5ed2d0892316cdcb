// The data file of a batch: CSV as RFC 4180 writes it. The first line names
// the fields; every further line is one row, one card's data. A field's
// value may be quoted ("..."), and then holds commas, line breaks and
// doubled quotes; an unquoted value holds none of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cardrw::batch {

struct csv_row {
    size_t line = 0;  // the line of the file the row begins on, from 1
    std::vector<std::string> values;
};

struct csv_table {
    std::vector<std::string> fields;  // the header's names, in order
    std::vector<csv_row> rows;

    // The index of a field, or -1.
    int field(std::string_view name) const;
};

// Limits: anything past them is refused, not cut.
constexpr size_t max_fields = 256;
constexpr size_t max_value = 4096;  // bytes of one value
constexpr size_t max_rows = 10'000'000;

// A field name: a letter or '_', then letters, digits and '_', at most 64.
bool valid_field_name(std::string_view name);

// Parses text. False with error set to "line N: what is wrong" (never a
// value itself: a value may be a secret). A header without a row is a table
// of no rows; blank lines (outside quotes) are skipped.
bool parse_csv(std::string_view text, csv_table& table, std::string& error);

}  // namespace cardrw::batch
