// Scratch files on Windows: the name is opened as itself (a symbolic link or
// junction is not followed), and a reparse point or a file with a second name
// is refused.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/scratch_file.h"

namespace cardrw::platform {

// With create, an old file of that name is deleted first and a missing one is no error. CREATE_NEW
// then fails if the name has come back in between, so a created file is always a new one.
std::FILE* open_scratch_file(const char* name, bool create) {
    if (create && !DeleteFileA(name) && GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    HANDLE h =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    // The checks ask the open handle, not the name, so they hold for the very file that is
    // returned even if the name is changed meanwhile.
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1 ||
        GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    // From here the descriptor owns the handle: a later failure closes fd, and CloseHandle is
    // right only while this call has failed.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
}

namespace {

// Only files on a disk: a directory, a pipe or a device is refused.
std::FILE* disk_file(std::FILE* f, const char* name, std::string& why) {
    // errno is still that of the caller's fopen, which is why the callers pass its result straight
    // in. A refused stream is closed here, so a caller gets either an open disk file or null with
    // why set.
    if (!f) {
        why = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return nullptr;
    }
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK) {
        why = std::string(name) + " is not a regular file";
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// False also covers a name whose attributes cannot be read; the fopen that follows then reports
// the reason.
bool is_directory(const char* name, std::string& why) {
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    why = std::string(name) + " is not a regular file";
    return true;
}

}  // namespace

// A limit of 0 means no limit; with 100, a file of 100 bytes passes and one of 101 is refused.
std::FILE* open_script_input(const char* name, uint64_t limit, std::string& why) {
    if (is_directory(name, why)) return nullptr;
    std::FILE* f = disk_file(std::fopen(name, "rb"), name, why);
    if (f && limit) {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), &size) &&
            uint64_t(size.QuadPart) > limit) {
            why = std::string(name) + " is larger than " + std::to_string(limit) + " bytes";
            std::fclose(f);
            return nullptr;
        }
    }
    return f;
}

std::FILE* open_script_output(const char* name, const char* mode, bool& created, std::string& why) {
    created = false;
    if (is_directory(name, why)) return nullptr;
    // This has to be asked before fopen, which may itself make the file. The script dispatcher
    // removes a failed output only when created is true, so a file that was there before stays.
    const bool existed = GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
    std::FILE* f = disk_file(std::fopen(name, mode), name, why);
    created = f && !existed;
    return f;
}

}  // namespace cardrw::platform
