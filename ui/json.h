// Just enough JSON for the console's answers: values written in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cardrw::ui {

inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F || c >= 0x80) {
                // Bytes outside ASCII are shown escaped: the tool's texts are
                // ASCII, a reader's version text may not be.
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

inline std::string json_bool(bool b) { return b ? "true" : "false"; }

// "name":value pairs, comma-separated as they are added.
class json_object {
public:
    json_object& raw(const char* name, const std::string& value) {
        text_ += (text_.empty() ? "" : ",") + json_string(name) + ":" + value;
        return *this;
    }
    json_object& str(const char* name, const std::string& value) { return raw(name, json_string(value)); }
    json_object& num(const char* name, long long value) { return raw(name, std::to_string(value)); }
    json_object& flag(const char* name, bool value) { return raw(name, json_bool(value)); }
    std::string text() const { return "{" + text_ + "}"; }

private:
    std::string text_;
};

}  // namespace cardrw::ui
