/*
 * Reads a secret line from standard input, with the echo off while a console is attached, and
 * refuses to take one from a file.
 */
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/secret_input.h"

namespace cardrw::platform {

bool read_secret_line(const char* prompt, std::string& line) {
    line.clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails on a pipe or a file, so redirected input gets no prompt and no mode
    // change.
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (console) {
        SetConsoleMode(in, mode & ~DWORD(ENABLE_ECHO_INPUT));
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    bool got_line = false;
    // An empty line still counts as a line; only an end of input before any character returns
    // false.
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        got_line = true;
        if (c == '\n') break;
        line += char(c);
    }
    if (console) {
        SetConsoleMode(in, mode);
        std::fputc('\n', stderr);
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return got_line;
}

bool read_private_file(const std::string&, std::string& text, std::string& error) {
    // Who may read a file is an access list here, which this check does not read.
    text.clear();
    error = "its access cannot be checked on Windows: give the code with --code - instead";
    return false;
}

}  // namespace cardrw::platform
