// Builds a manual page (man(7) markup) from the same texts that a tool's
// --help prints, so that the two cannot drift apart.
#pragma once

#include <string>

namespace cardrw::tool {

class manual {
public:
    manual(const std::string& title, const std::string& version, const std::string& name, const std::string& what) {
        text_ = ".TH " + title + " 1 \"\" \"" + escape(name + " " + version) + "\" \"User Commands\"\n";
        section("NAME");
        text_ += escape(name) + " \\- " + escape(what) + "\n";
    }

    void section(const std::string& name) { text_ += ".SH " + name + "\n"; }
    void synopsis(const std::string& line) {
        section("SYNOPSIS");
        text_ += ".nf\n" + escape(line) + "\n.fi\n";
    }
    void paragraph(const std::string& text) { text_ += ".PP\n" + escape(text) + "\n"; }
    void item(const std::string& label, const std::string& about) {
        text_ += ".TP\n.B " + escape(label) + "\n" + escape(about) + "\n";
    }
    const std::string& text() const { return text_; }

    // Text as roff takes it: backslashes and hyphens escaped, and no line
    // that starts with a control character.
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '\\')
                out += "\\e";
            else if (c == '-')
                out += "\\-";
            else if (c == '\n')
                out += "\n.br\n";
            else
                out += c;
        }
        if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
        return out;
    }

private:
    std::string text_;
};

}  // namespace cardrw::tool
