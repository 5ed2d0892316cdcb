/*
 * Decides whether a request may go on to the console, and decodes its path and parameters on the
 * way. make_gate derives the accepted Host values and peers from the listening address once; admit
 * then checks each request against them and returns either a refusal with an HTTP status or the
 * decoded request. The checks run from origin to form to token, and the first that fails decides
 * the answer. Nothing here keeps state between calls.
 */
#include "ui/gate.h"

#include <algorithm>
#include <cctype>

namespace cardrw::ui {

namespace {

int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Percent escapes, and '+' for a blank where plus_is_space; false for a bad
// escape or a zero byte.
bool percent_decode(const std::string& in, std::string& out, bool plus_is_space) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the text, so a trailing "%4" is refused. "%41" gives 4 *
            // 16 + 1 = 65, the letter A.
            if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0) return false;
            c = char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        // Tested after decoding, so that "%00" is caught as well as a raw zero byte.
        if (c == 0) return false;
        out += c;
    }
    return true;
}

std::string lower(std::string s) {
    // tolower is defined only for unsigned char values and EOF; a negative char passed directly
    // would be undefined behaviour.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool known_host(const gate_config& gate, const std::string& host) {
    // The port is part of the comparison: "LOCALHOST:8642" matches "localhost:8642", a bare
    // "localhost" does not.
    const std::string h = lower(host);
    return std::any_of(gate.hosts.begin(), gate.hosts.end(), [&](const std::string& k) { return lower(k) == h; });
}

// The values of our cookie in a Cookie header.
std::vector<std::string> cookie_values(const std::string& header) {
    std::vector<std::string> values;
    size_t i = 0;
    while (i <= header.size()) {
        size_t end = header.find(';', i);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(i, end - i);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        while (!pair.empty() && pair.back() == ' ') pair.pop_back();
        const size_t eq = pair.find('=');
        // Only the first '=' separates, so later ones stay in the value. A repeated cookie yields
        // several values, and admit tries each.
        if (eq != std::string::npos && pair.compare(0, eq, cookie_name) == 0 && eq == std::string(cookie_name).size())
            values.push_back(pair.substr(eq + 1));
        i = end + 1;
    }
    return values;
}

admission refuse(int status, std::string reason) {
    admission a;
    a.status = status;
    a.reason = std::move(reason);
    return a;
}

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered instead of returning at the first, which would let the time taken
    // show how many leading characters were right.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_loopback(const std::string& address) {
    return address == "::1" || address.rfind("127.", 0) == 0 || address == "localhost" ||
           address.rfind("::ffff:127.", 0) == 0;
}

gate_config make_gate(const std::string& token, const std::string& address, int port) {
    gate_config g;
    g.token = token;
    const std::string p = ":" + std::to_string(port);
    // A colon marks an IPv6 address, which a Host header carries in brackets: "::1" with port 8642
    // becomes "[::1]:8642".
    const bool v6 = address.find(':') != std::string::npos;
    g.hosts.push_back((v6 ? "[" + address + "]" : address) + p);
    g.loopback_only = is_loopback(address);
    if (g.loopback_only) {
        g.hosts.push_back("localhost" + p);
        // The peer is the address listened on: another loopback address
        // (127.0.0.2) is another address.
        g.peers.push_back(address == "localhost" ? "127.0.0.1" : address);
        if (address == "localhost") g.peers.push_back("::1");
        // A socket that takes both IPv4 and IPv6 reports an IPv4 peer in this mapped form.
        if (!v6) g.peers.push_back("::ffff:" + (address == "localhost" ? std::string("127.0.0.1") : address));
    }
    return g;
}

bool decode_form(const std::string& text, form& out) {
    // Pairs are added to what out already holds, and those read before a bad one remain in it on
    // failure.
    if (text.empty()) return true;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('&', i);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(i, end - i);
        // Advanced before the empty pair is skipped, or "a=1&&b=2" would loop forever.
        i = end + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name, value;
        // Without '=' the whole pair is the name and its value stays empty.
        if (!percent_decode(pair.substr(0, eq), name, true)) return false;
        if (eq != std::string::npos && !percent_decode(pair.substr(eq + 1), value, true)) return false;
        if (name.empty() || out.count(name) || out.size() >= max_params) return false;
        out.emplace(std::move(name), std::move(value));
    }
    return true;
}

bool parse_listen(const std::string& text, std::string& address, int& port, std::string& error) {
    // The last colon separates the port, so "[::1]:8642" splits into "[::1]" and "8642".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "--listen takes ADDRESS:PORT, for instance 127.0.0.1:8642";
        return false;
    }
    address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string::npos || address.find('[') != std::string::npos) {
        error = "--listen: an IPv6 address goes in brackets, [::1]:8642";
        return false;
    }
    const std::string p = text.substr(colon + 1);
    port = 0;
    // Five digits reach at most 99999, which keeps the sum below from overflowing an int; the
    // range is checked afterwards.
    if (p.empty() || p.size() > 5) {
        error = "--listen: the port is a number from 0 to 65535";
        return false;
    }
    for (char c : p) {
        if (c < '0' || c > '9') {
            error = "--listen: the port is a number from 0 to 65535";
            return false;
        }
        port = port * 10 + (c - '0');
    }
    if (port > 65535 || address.empty()) {
        error = port > 65535 ? "--listen: the port is a number from 0 to 65535" : "--listen needs an address";
        return false;
    }
    return true;
}

admission admit(const gate_config& gate, const request_view& rq) {
    // Where the request comes from and which name it used, before anything
    // else: a rebinding page or a stranger learns nothing, not even whether
    // its token was right.
    if (gate.loopback_only && std::find(gate.peers.begin(), gate.peers.end(), rq.peer) == gate.peers.end())
        return refuse(403, "this console serves only " + (gate.peers.empty() ? std::string("nobody") : gate.peers[0]));
    if (rq.host.empty() || !known_host(gate, rq.host)) return refuse(403, "a foreign Host header");
    if (rq.has_origin) {
        bool ours = false;
        for (auto& h : gate.hosts)
            if (lower(rq.origin) == "http://" + lower(h)) ours = true;
        if (!ours) return refuse(403, "a foreign Origin");
    }
    if (rq.method != "GET" && rq.method != "POST") return refuse(405, "only GET and POST are served");
    if (rq.body.size() > max_body) return refuse(413, "the request is too large");

    admission a;
    // Split before decoding, so an escaped "%3F" stays part of the path.
    const size_t q = rq.target.find('?');
    if (!percent_decode(rq.target.substr(0, q), a.path, false) || a.path.empty() || a.path[0] != '/')
        return refuse(400, "a malformed path");
    if (q != std::string::npos && !decode_form(rq.target.substr(q + 1), a.params))
        return refuse(400, "malformed query parameters");
    if (rq.method == "POST" && !rq.body.empty()) {
        // Matched as a prefix, since a charset may follow the type.
        if (lower(rq.content_type).rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse(415, "the console takes form-encoded parameters");
        // Decoded apart from the query, so max_params applies to each, and the merge refuses a
        // name found in both.
        form body;
        if (!decode_form(rq.body, body)) return refuse(400, "malformed form parameters");
        for (auto& [k, v] : body)
            if (!a.params.emplace(k, v).second) return refuse(400, "a parameter given twice");
    }

    // A token among the parameters decides alone: a wrong one is refused even if the cookie is
    // right. It is erased so that it is not handed on with the other parameters.
    if (auto t = a.params.find("token"); t != a.params.end()) {
        const bool right = same_secret(t->second, gate.token);
        a.params.erase(t);
        if (!right) return refuse(403, "a wrong token");
        a.set_cookie = true;
        return a;
    }
    for (const std::string& v : cookie_values(rq.cookie))
        if (same_secret(v, gate.token)) return a;
    return refuse(403, "no token: open the address the console printed");
}

}  // namespace cardrw::ui
