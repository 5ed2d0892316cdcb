// Field references: where a batch script takes a row's values.
//
// In a data section, outside strings, character literals and file names,
//     $(name)      the value's bytes as the data file holds them (text)
//     $(name:hex)  the value read as hex digits (pairs, blanks or ':' between)
// stand for those bytes, as if written out as numbers. The plain script
// language has no such element: there '(' opens a group and its ')' must be
// followed by '*', so a reference is refused where '*' follows it, and no
// script that runs without a batch changes meaning. A reference anywhere
// else in a block (the call's arguments) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/csv.h"

namespace cardrw::batch {

struct field_reference {
    std::string field;
    bool hex = false;
    size_t line = 0;  // the script's line, from 1
};

// A batch script, cut into the text between references. Relative file
// inclusions (<name>) are made absolute from the script's directory: the
// script runs in a private directory per reader.
struct batch_script {
    std::vector<std::string> pieces;  // pieces.size() == refs.size() + 1
    std::vector<field_reference> refs;
};

// Reads the references of text. directory: where relative inclusions are
// found (an absolute path). False with error "line N: ...".
bool parse_batch_script(std::string_view text, const std::string& directory, batch_script& script, std::string& error);

// Every reference names a field of the table. False with error naming the
// script line and the field.
bool check_fields(const batch_script& script, const csv_table& table, std::string& error);

// The script with row's values in place of the references. False with error
// naming the data file's line and the field (never the value) when a hex
// value is not hex.
bool substitute(const batch_script& script, const csv_table& table, const csv_row& row, std::string& text,
                std::string& error);

// Hex digits, in pairs, with blanks or ':' between bytes allowed.
bool decode_hex(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace cardrw::batch
