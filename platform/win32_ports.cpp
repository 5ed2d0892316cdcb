// The serial devices of a Windows machine: the COM ports the system lists in
// its SERIALCOMM device map (the value names are the drivers' device names,
// their data the COM names). Nothing is opened.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace cardrw::platform {

namespace {

std::string narrow(const wchar_t* text, size_t n) {
    std::string out;
    if (n == 0) return out;
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return out;
    out.resize(size_t(size));
    WideCharToMultiByte(CP_UTF8, 0, text, int(n), out.data(), size, nullptr, nullptr);
    return out;
}

// "COM12" -> 12; other names after every COM port.
long long com_number(const std::string& name) {
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return 1LL << 40;
    long long n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 1'000'000) return 1LL << 40;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

}  // namespace

std::vector<port_entry> list_serial_ports() {
    std::vector<port_entry> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return out;  // no serial port at all: the key exists only when one does
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[256];
        DWORD name_size = DWORD(std::size(name));
        DWORD data_size = DWORD(sizeof data);
        DWORD type = 0;
        const LONG r =
            RegEnumValueW(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;  // too long, or not a name
        size_t chars = data_size / sizeof(wchar_t);
        while (chars > 0 && data[chars - 1] == L'\0') --chars;
        if (chars == 0) continue;
        out.push_back({narrow(data, chars), narrow(name, name_size)});
    }
    RegCloseKey(key);
    std::stable_sort(out.begin(), out.end(), [](const port_entry& a, const port_entry& b) {
        const long long na = com_number(a.name), nb = com_number(b.name);
        return na != nb ? na < nb : a.name < b.name;
    });
    return out;
}

}  // namespace cardrw::platform
