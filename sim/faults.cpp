/*
 * Turns a fault's text into a fault by cutting parts off the right end: first the repetition, then
 * the aims, until the kind and its optional value remain. For silent@cmd=b9*3 this gives times 3,
 * then command 0xB9, then the kind silent. The first part that does not parse ends the work with a
 * message in error and no fault.
 */
#include "sim/faults.h"

#include <cstdlib>

namespace cardrw::sim {

namespace {

struct kind_name {
    const char* name;
    fault_kind kind;
};
constexpr kind_name kinds[] = {
    {"silent", fault_kind::silent},         {"late", fault_kind::late},
    {"start", fault_kind::wrong_start},     {"bcc", fault_kind::wrong_bcc},
    {"status", fault_kind::status},         {"cut", fault_kind::cut},
    {"garbage", fault_kind::garbage},       {"length", fault_kind::long_length},
    {"drop-write", fault_kind::drop_write}, {"alter-read", fault_kind::alter_read},
};

bool parse_number(const std::string& s, uint32_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 goes by the prefix: 0x85 is 133, 010 is octal 8 and 10 is ten.
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (*end || v > 0xFFFFFFFFul) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

// Bytes parsed before a bad pair stay in out when this returns false, so a caller must not use out
// then.
bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.empty() || s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        std::string pair = s.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

std::optional<fault> parse_fault(const std::string& spec, std::string& error) {
    fault f;
    std::string rest = spec;
    // Repetition: *N or *always.
    if (auto star = rest.rfind('*'); star != std::string::npos) {
        std::string t = rest.substr(star + 1);
        rest.erase(star);
        if (t == "always") {
            // Zero stands for no limit, which is why a typed count of 0 is refused below.
            f.times = 0;
        } else if (!parse_number(t, f.times) || f.times == 0) {
            error = "bad repetition '" + t + "'";
            return std::nullopt;
        }
    }
    // Aims: @cmd=HH and @frame=N.
    for (size_t at; (at = rest.rfind('@')) != std::string::npos;) {
        // The rightmost aim is taken first, so the two kinds may come in either order, and of two
        // aims of the same kind the left one wins.
        std::string aim = rest.substr(at + 1);
        rest.erase(at);
        uint32_t v = 0;
        if (aim.rfind("cmd=", 0) == 0 && parse_number("0x" + aim.substr(4), v) && v <= 0xFF) {
            f.command = uint8_t(v);
        } else if (aim.rfind("frame=", 0) == 0 && parse_number(aim.substr(6), v) && v > 0) {
            f.frame = v;
        } else {
            error = "bad aim '" + aim + "' (use @cmd=HH or @frame=N)";
            return std::nullopt;
        }
    }
    std::string name = rest, value;
    if (auto eq = rest.find('='); eq != std::string::npos) {
        name = rest.substr(0, eq);
        value = rest.substr(eq + 1);
    }
    bool known = false;
    for (auto& k : kinds)
        if (name == k.name) {
            f.kind = k.kind;
            known = true;
        }
    if (!known) {
        error = "unknown fault '" + name + "'";
        return std::nullopt;
    }
    // An empty value counts as none: late= ends in the error below, while garbage= is accepted
    // with no bytes.
    if (!value.empty()) {
        bool ok = f.kind == fault_kind::garbage ? parse_hex_bytes(value, f.bytes) : parse_number(value, f.value);
        if (!ok) {
            error = "bad value '" + value + "' for " + name;
            return std::nullopt;
        }
    } else if (f.kind == fault_kind::late || f.kind == fault_kind::status || f.kind == fault_kind::cut) {
        error = name + " needs a value (" + name + "=N)";
        return std::nullopt;
    }
    return f;
}

}  // namespace cardrw::sim
