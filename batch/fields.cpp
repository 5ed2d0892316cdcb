#include "batch/fields.h"

namespace cardrw::batch {

namespace {

constexpr size_t max_inclusion = 199;  // characters of an inclusion's file name

std::string line_error(size_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

bool decode_hex(std::string_view text, std::vector<uint8_t>& bytes) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    bytes.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == ':' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool parse_batch_script(std::string_view text, const std::string& directory, batch_script& script, std::string& error) {
    script = {};
    std::string piece;
    size_t line = 1;
    enum class where { call, data, string, literal_first, literal_rest } at = where::call;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // The runner cuts every block at its first '}', wherever it stands.
        if (c == '}') {
            at = where::call;
            piece += c;
            ++i;
            continue;
        }
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '(' && at != where::string &&
            at != where::literal_first && at != where::literal_rest) {
            if (at == where::call) {
                error = line_error(line, "a field reference outside a data section (only data sections take them)");
                return false;
            }
            const size_t close = text.find_first_of(")}", i + 2);
            if (close == std::string_view::npos || text[close] == '}') {
                error = line_error(line, "a field reference '$(' without its ')'");
                return false;
            }
            std::string_view inner = text.substr(i + 2, close - i - 2);
            field_reference ref;
            ref.line = line;
            if (const size_t colon = inner.find(':'); colon != std::string_view::npos) {
                if (inner.substr(colon + 1) != "hex") {
                    error = line_error(line, "a field reference takes only ':hex' after the name");
                    return false;
                }
                ref.hex = true;
                inner = inner.substr(0, colon);
            }
            if (!valid_field_name(inner)) {
                error = line_error(line, "'$(" + std::string(inner.substr(0, 64)) +
                                             ")' does not name a field (a letter or _, then letters, digits and _)");
                return false;
            }
            if (close + 1 < text.size() && text[close + 1] == '*') {
                error = line_error(line, "'*' after a field reference: to repeat it, put it in a group: ($(" +
                                             std::string(inner) + "))*N");
                return false;
            }
            ref.field = std::string(inner);
            script.pieces.push_back(std::move(piece));
            piece.clear();
            script.refs.push_back(std::move(ref));
            i = close + 1;
            continue;
        }
        if (c == '\n') ++line;
        switch (at) {
        case where::call:
            if (c == '{') at = where::data;
            break;
        case where::data:
            if (c == '"') at = where::string;
            if (c == '\'') at = where::literal_first;
            if (c == '<') {
                // A file inclusion: the name up to '>', blanks dropped.
                const size_t end = text.find_first_of(">}", i + 1);
                if (end == std::string_view::npos || text[end] == '}') break;  // the runner refuses it
                std::string name;
                for (size_t k = i + 1; k < end; ++k) {
                    if (text[k] == '\n') ++line;
                    if (text[k] != ' ') name += text[k];
                }
                if (name.find("$(") != std::string::npos) {
                    error = line_error(line, "a field reference inside a file inclusion's name");
                    return false;
                }
                if (!name.empty() && name[0] != '/') name = directory + "/" + name;
                if (name.size() > max_inclusion) {
                    error = line_error(line, "the included file's path is longer than " +
                                                 std::to_string(max_inclusion) + " characters");
                    return false;
                }
                piece += "<" + name + ">";
                i = end + 1;
                continue;
            }
            break;
        case where::string:
            if (c == '"') at = where::data;
            break;
        case where::literal_first:
            at = where::literal_rest;
            break;
        case where::literal_rest:
            if (c == '\'') at = where::data;
            break;
        }
        piece += c;
        ++i;
    }
    script.pieces.push_back(std::move(piece));
    return true;
}

bool check_fields(const batch_script& script, const csv_table& table, std::string& error) {
    for (const auto& ref : script.refs)
        if (table.field(ref.field) < 0) {
            error = "script line " + std::to_string(ref.line) + ": the field '" + ref.field +
                    "' is not in the data file (its header names: ";
            for (size_t i = 0; i < table.fields.size(); ++i) error += (i ? ", " : "") + table.fields[i];
            error += ")";
            return false;
        }
    return true;
}

bool substitute(const batch_script& script, const csv_table& table, const csv_row& row, std::string& text,
                std::string& error) {
    static constexpr char digits[] = "0123456789ABCDEF";
    text.clear();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < script.refs.size(); ++i) {
        text += script.pieces[i];
        const field_reference& ref = script.refs[i];
        const int f = table.field(ref.field);
        if (f < 0 || size_t(f) >= row.values.size()) {
            error = "the field '" + ref.field + "' is not in the data file";
            return false;
        }
        const std::string& value = row.values[size_t(f)];
        if (ref.hex) {
            if (!decode_hex(value, bytes)) {
                error = "data line " + std::to_string(row.line) + ", field '" + ref.field +
                        "': not hex digits in pairs (the script takes it as $(" + ref.field + ":hex))";
                return false;
            }
        } else {
            bytes.assign(value.begin(), value.end());
        }
        // Each byte as a number of its own, with blanks around so that it
        // ends whatever stands before it and starts nothing after it.
        text += ' ';
        for (uint8_t b : bytes) {
            text += "0x";
            text += digits[b >> 4];
            text += digits[b & 15];
            text += ' ';
        }
    }
    text += script.pieces.back();
    return true;
}

}  // namespace cardrw::batch
