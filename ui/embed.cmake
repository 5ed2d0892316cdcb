# Writes the page's files into a C++ source as byte arrays, with find_asset.
# cmake -DOUTPUT=assets.cpp -DFILES="a;b" -P embed.cmake
set(body "")
set(table "")
set(i 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", file_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Written by ui/embed.cmake from ui/assets/: do not edit.
#include \"ui/assets.h\"

namespace cardrw::ui {
namespace {
${body}
const asset assets[] = {
${table}};
}  // namespace

const asset* find_asset(const std::string& path) {
    for (const asset& a : assets)
        if (path == a.path) return &a;
    return nullptr;
}

}  // namespace cardrw::ui
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
