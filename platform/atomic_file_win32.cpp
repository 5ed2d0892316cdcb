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

// The attributes are those of the link itself, not its target. The INVALID_FILE_ATTRIBUTES test is
// needed because that value has every bit set, so an absent path would otherwise look like a link.
bool is_link(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

read_result read_regular_file(const std::string& path, size_t limit, std::vector<uint8_t>& out, std::string& error) {
    // Cleared before the early returns, so out is empty on those paths too.
    out.clear();
    if (is_link(path)) {
        error = path + " is a symbolic link; give the path of the file itself";
        return read_result::failed;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened at all, so that it reaches the
    // attribute check below and is reported as not a regular file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // An absent parent directory counts as missing too, not just an absent file.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return read_result::missing;
        fail(error, code, "cannot open", path);
        return read_result::failed;
    }
    read_result result = read_result::failed;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(h, &size)) {
        error = path + " is not a regular file";
    } else if (uint64_t(size.QuadPart) > limit) {
        error =
            path + " is too large (" + std::to_string(size.QuadPart) + " bytes, at most " + std::to_string(limit) + ")";
    } else {
        // The spare byte reveals a file that grew after the size check: with limit 10, reading 11
        // bytes means too large.
        out.assign(limit + 1, 0);
        size_t got = 0;
        for (;;) {
            const size_t want = out.size() - got;
            DWORD part = 0;
            // ReadFile counts in a 32-bit DWORD, so a request is capped at 1 GiB. Without the cap,
            // a want of exactly 4 GiB would convert to 0 and the empty read would pass for the end
            // of the file.
            if (!ReadFile(h, out.data() + got, want > 0x40000000u ? 0x40000000u : DWORD(want), &part, nullptr)) {
                fail(error, GetLastError(), "cannot read", path);
                break;
            }
            got += part;
            // A read of zero bytes marks the end of the file; a full buffer means the limit was
            // exceeded.
            if (part == 0 || got == out.size()) {
                if (got > limit) {
                    error = path + " is too large (more than " + std::to_string(limit) + " bytes)";
                } else {
                    out.resize(got);
                    result = read_result::ok;
                }
                break;
            }
        }
    }
    CloseHandle(h);
    // Drops partly read contents, so a caller never sees them after a failure.
    if (result != read_result::ok) out.clear();
    return result;
}

namespace {

// Removes the temporary files of path whose processes have ended.
// Directories and the files of running processes (ours too) stay.
void remove_stale_temporaries(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((path + ".tmp.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const unsigned long pid = temporary_owner(found.cFileName, base);
        if (pid == 0 || pid == GetCurrentProcessId() || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
        bool ended = false;
        if (process) {
            DWORD code = 0;
            ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
            CloseHandle(process);
        } else {
            ended = GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
        }
        if (ended) DeleteFileA((dir + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n, std::string& error) {
    if (is_link(path)) {
        error = path +
                " is a symbolic link; refusing to replace it (the file it "
                "points to is unchanged)";
        return false;
    }
    remove_stale_temporaries(path);
    // CREATE_NEW: a name taken by anything (a link included, which is never
    // followed) is not used.
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD refused = 0;
    for (unsigned i = 0; i < temporary_names && h == INVALID_HANDLE_VALUE; ++i) {
        temp = temporary_name(path, GetCurrentProcessId(), i);
        h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        refused = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h == INVALID_HANDLE_VALUE && refused != ERROR_FILE_EXISTS && refused != ERROR_ALREADY_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return fail(error, refused, "cannot create", temp);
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
