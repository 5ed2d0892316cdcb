// Who may use the console: every request names the session's token (in the
// query once, then in its cookie), reaches us under one of our own host
// names (no DNS rebinding), comes from no other site (Origin), and from an
// address we serve. Also the page's form parameters, decoded. Plain data in
// and out, no sockets: the HTTP layer hands each request here first.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cardrw::ui {

// The listening address as it was named, and what follows from it.
struct gate_config {
    std::string token;               // 64 hex digits
    std::vector<std::string> hosts;  // accepted Host values ("127.0.0.1:8642", "localhost:8642", ...)
    bool loopback_only = true;       // serve loopback peers only (the address listened on is loopback)
    std::vector<std::string> peers;  // the peer addresses served when loopback_only ("127.0.0.1", "::1")
};

// What the gate looks at in a request.
struct request_view {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
    std::string host;    // the Host header ("" when absent)
    bool has_origin = false;
    std::string origin;
    std::string cookie;  // the Cookie header, all of it
    std::string peer;    // the peer's address
    std::string content_type;
    std::string body;
};

using form = std::map<std::string, std::string>;

struct admission {
    int status = 200;         // 200: go on; else refuse with this status
    std::string reason;       // why, for the refusal's body
    bool set_cookie = false;  // the token came in the query: set the cookie and send the page without it
    std::string path;         // the target's path, decoded
    form params;              // query and (urlencoded POST) body parameters
};

// The cookie that carries the token after the first request.
constexpr const char* cookie_name = "cardrw_ui";
// The largest body and parameter count the console takes.
constexpr size_t max_body = 64 * 1024;
constexpr size_t max_params = 32;

// The Host values a listening address is reached by: address:port, and for
// loopback addresses localhost:port as well.
gate_config make_gate(const std::string& token, const std::string& address, int port);
admission admit(const gate_config& gate, const request_view& request);

// application/x-www-form-urlencoded text into name/value pairs: false for a
// bad escape, a repeated or empty name, or too many pairs.
bool decode_form(const std::string& text, form& out);
// ADDRESS:PORT, [IPV6]:PORT; port 0 asks for a free one. False with a reason.
bool parse_listen(const std::string& text, std::string& address, int& port, std::string& error);
// Equal strings, in a time that depends on the length alone.
bool same_secret(const std::string& a, const std::string& b);
bool is_loopback(const std::string& address);

}  // namespace cardrw::ui
