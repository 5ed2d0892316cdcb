// Replacing a file on Windows: the new contents go to a temporary file beside
// it, are flushed, and the temporary file is moved over the old one in one
// step that is itself written through to the disk.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/atomic_file.h"

namespace cardrw::platform {

namespace {

// code is the caller's GetLastError(), read before any string is built (an
// allocation may change it).
bool fail(std::string& error, DWORD code, const char* what, const std::string& path) {
    error = std::string(what) + " " + path + ": system error " + std::to_string(code);
    return false;
}

}  // namespace

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error) {
    const std::string temp = path + ".tmp." + std::to_string(GetCurrentProcessId());
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError(), "cannot create", temp);
    // Gives up on the temporary file; path keeps its old contents.
    auto abandon = [&](const char* what) {
        const DWORD code = GetLastError();
        fail(error, code, what, temp);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileA(temp.c_str());
        return false;
    };
    for (size_t done = 0; done < n;) {
        const DWORD part = n - done > 0x40000000u ? 0x40000000u : DWORD(n - done);
        DWORD put = 0;
        if (!WriteFile(h, data + done, part, &put, nullptr) || put == 0) return abandon("cannot write");
        done += put;
    }
    if (!FlushFileBuffers(h)) return abandon("cannot flush");
    const BOOL closed = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!closed) return abandon("cannot close");
    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return abandon("cannot rename");
    return true;
}

}  // namespace cardrw::platform
