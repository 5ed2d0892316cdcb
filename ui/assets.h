// The page's own files, built into the program (ui/embed.cmake writes them
// into a source file at build time).
#pragma once

#include <cstddef>
#include <string>

namespace cardrw::ui {

struct asset {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

const asset* find_asset(const std::string& path);

}  // namespace cardrw::ui
