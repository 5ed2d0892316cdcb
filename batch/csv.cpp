#include "batch/csv.h"

#include <unordered_set>

namespace cardrw::batch {

int csv_table::field(std::string_view name) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == name) return int(i);
    return -1;
}

bool valid_field_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

namespace {

// Reads one record from pos: its values, and the line it started on. A
// record ends at an unquoted line feed (a carriage return before it is
// dropped) or at the end of the text.
class reader {
public:
    explicit reader(std::string_view text) : text_(text) {}

    bool done() const { return pos_ >= text_.size(); }
    size_t line() const { return line_; }

    // False with error set; values receives the record.
    bool record(std::vector<std::string>& values, std::string& error) {
        values.clear();
        std::string value;
        for (;;) {
            if (!one_value(value, error)) return false;
            values.push_back(std::move(value));
            value.clear();
            if (values.size() > max_fields) return fail(error, "more than " + std::to_string(max_fields) + " fields");
            if (done()) return true;
            const char c = text_[pos_++];
            if (c == ',') continue;
            if (c == '\n') {
                ++line_;
                return true;
            }
            // one_value stops only at ',', '\n', "\r\n" or the end.
            return fail(error, "unexpected character after a value");
        }
    }

    // Skips a line that holds nothing (a blank line between rows).
    bool skip_blank() {
        size_t p = pos_;
        if (p < text_.size() && text_[p] == '\r') ++p;
        if (p < text_.size() && text_[p] == '\n') {
            pos_ = p + 1;
            ++line_;
            return true;
        }
        if (p == text_.size() && p != pos_) {
            pos_ = p;
            return true;
        }
        return false;
    }

private:
    bool fail(std::string& error, const std::string& what) {
        error = "line " + std::to_string(line_) + ": " + what;
        return false;
    }

    bool one_value(std::string& value, std::string& error) {
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            const size_t opened = line_;
            for (;;) {
                if (done()) {
                    line_ = opened;
                    return fail(error, "a quoted value is not closed");
                }
                const char c = text_[pos_++];
                if (c == '"') {
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        value += '"';
                        ++pos_;
                        continue;
                    }
                    break;
                }
                if (c == '\n') ++line_;
                if (c == '\0') return fail(error, "a NUL byte in a value");
                value += c;
                if (value.size() > max_value)
                    return fail(error, "a value longer than " + std::to_string(max_value) + " bytes");
            }
            if (pos_ + 1 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n') ++pos_;
            if (!done() && text_[pos_] != ',' && text_[pos_] != '\n')
                return fail(error, "text after a quoted value's closing quote");
            return true;
        }
        while (!done()) {
            const char c = text_[pos_];
            if (c == ',' || c == '\n') break;
            if (c == '\r') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
                    ++pos_;
                    break;
                }
                return fail(error, "a carriage return inside an unquoted value");
            }
            if (c == '"') return fail(error, "a quote inside an unquoted value (quote the whole value)");
            if (c == '\0') return fail(error, "a NUL byte in a value");
            value += c;
            if (value.size() > max_value)
                return fail(error, "a value longer than " + std::to_string(max_value) + " bytes");
            ++pos_;
        }
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1;
};

}  // namespace

bool parse_csv(std::string_view text, csv_table& table, std::string& error) {
    table = {};
    // A UTF-8 byte order mark before the header is not part of its first name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    reader r(text);
    while (!r.done() && r.skip_blank()) {
    }
    if (r.done()) {
        error = "line 1: no header line naming the fields";
        return false;
    }
    const size_t header_line = r.line();
    if (!r.record(table.fields, error)) return false;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < table.fields.size(); ++i) {
        const std::string& name = table.fields[i];
        const std::string where = "line " + std::to_string(header_line) + ", field " + std::to_string(i + 1);
        if (!valid_field_name(name)) {
            error = where + ": '" + name.substr(0, 64) +
                    "' is not a field name (a letter or _, then letters, digits and _, at most 64)";
            return false;
        }
        if (!seen.insert(name).second) {
            error = where + ": the field name '" + name + "' is given twice";
            return false;
        }
    }
    std::vector<std::string> values;
    for (;;) {
        while (!r.done() && r.skip_blank()) {
        }
        if (r.done()) break;
        const size_t line = r.line();
        if (!r.record(values, error)) return false;
        if (values.size() != table.fields.size()) {
            error = "line " + std::to_string(line) + ": " + std::to_string(values.size()) +
                    " values where the header names " + std::to_string(table.fields.size()) + " fields";
            return false;
        }
        if (table.rows.size() >= max_rows) {
            error = "line " + std::to_string(line) + ": more than " + std::to_string(max_rows) + " rows";
            return false;
        }
        table.rows.push_back({line, values});
    }
    return true;
}

}  // namespace cardrw::batch
