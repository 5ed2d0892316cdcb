// The serial devices of a Linux machine, from names alone: the stable links
// udev keeps in /dev/serial/by-id/, then the USB adapters (ttyUSB*, ttyACM*)
// and the ttyS* ports whose driver found a UART. Nothing is opened: opening a
// tty can raise its modem lines, and a port held elsewhere must not change.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace cardrw::platform {

namespace {

namespace fs = std::filesystem;

// "ttyUSB" + digits: the number, or -1 for any other name.
long long number_after(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long long n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 1'000'000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The kernel's UART type of a ttyS port: 0 (PORT_UNKNOWN) where the driver
// found no UART at the port's address, which is most of the ttyS* nodes.
bool real_uart(const fs::path& sys_tty, const std::string& name) {
    std::ifstream type(sys_tty / name / "type");
    std::string text;
    if (!type || !std::getline(type, text) || text.empty() || text.size() > 10) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value != 0;
}

// The device nodes in dev named prefix + number, in numeric order.
std::vector<fs::path> numbered(const fs::path& dev, const std::string& prefix) {
    std::vector<std::pair<long long, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long long n = number_after(name, prefix);
        if (n >= 0) found.emplace_back(n, it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

}  // namespace

std::vector<port_entry> list_serial_ports() {
    const char* root_env = std::getenv("CARDRW_DEVICE_ROOT");
    const fs::path root = root_env && *root_env ? fs::path(root_env) : fs::path("/");
    const fs::path dev = root / "dev";
    std::vector<port_entry> out;
    std::set<fs::path> named;  // devices a stable link already names
    std::error_code ec;

    std::vector<fs::path> links;
    for (fs::directory_iterator it(dev / "serial" / "by-id", ec), end; !ec && it != end; it.increment(ec))
        links.push_back(it->path());
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        std::error_code link_ec;
        // A link whose device is gone (udev had not yet removed it) names nothing.
        const fs::path target = fs::canonical(link, link_ec);
        if (link_ec) continue;
        named.insert(target);
        out.push_back({link.string(), target.string()});
    }
    std::vector<fs::path> devices = numbered(dev, "ttyUSB");
    for (const fs::path& p : numbered(dev, "ttyACM")) devices.push_back(p);
    const fs::path sys_tty = root / "sys" / "class" / "tty";
    for (const fs::path& p : numbered(dev, "ttyS"))
        if (real_uart(sys_tty, p.filename().string())) devices.push_back(p);
    for (const fs::path& p : devices) {
        std::error_code real_ec;
        const fs::path real = fs::canonical(p, real_ec);
        if (!real_ec && named.count(real)) continue;
        out.push_back({p.string(), {}});
    }
    return out;
}

}  // namespace cardrw::platform
