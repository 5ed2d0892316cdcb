// The browser console's gate on arbitrary requests: the input's lines are
// the method, the target, the Host, the Origin ("-" for none), the Cookie,
// the peer, the Content-Type, then the body. A request is let through only
// with the token (query or cookie), one of our host names, no foreign
// Origin and a peer we serve; its parameters never hold the token. The
// form decoder, the --listen parser and the status-word texts take any
// bytes as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/gate.h"
#include "ui/status_words.h"

namespace {

const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bool next_line(const std::string& text, size_t& at, std::string& line) {
    if (at > text.size()) return false;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    using namespace cardrw::ui;
    const std::string text(reinterpret_cast<const char*>(data), n);

    form f;
    if (decode_form(text, f) && f.size() > max_params) __builtin_trap();
    if (n >= 2 && explain_status(data[0], data[1]).empty()) __builtin_trap();
    std::string address, error;
    int port = -1;
    if (parse_listen(text, address, port, error) ? address.empty() || port < 0 || port > 65535 : error.empty())
        __builtin_trap();

    static const gate_config gate = make_gate(token, "127.0.0.1", 8642);
    request_view rq;
    size_t at = 0;
    std::string origin;
    if (!next_line(text, at, rq.method) || !next_line(text, at, rq.target) || !next_line(text, at, rq.host) ||
        !next_line(text, at, origin) || !next_line(text, at, rq.cookie) || !next_line(text, at, rq.peer) ||
        !next_line(text, at, rq.content_type))
        return 0;
    rq.has_origin = origin != "-";
    if (rq.has_origin) rq.origin = origin;
    if (at < text.size()) rq.body = text.substr(at);

    const admission a = admit(gate, rq);
    if (a.status == 200) {
        const bool token_anywhere = text.find(token) != std::string::npos;
        if (!token_anywhere && !a.set_cookie) __builtin_trap();  // let through without the token
        if (a.params.count("token")) __builtin_trap();
        if (rq.peer != "127.0.0.1" && rq.peer != "::ffff:127.0.0.1") __builtin_trap();
        if (rq.method != "GET" && rq.method != "POST") __builtin_trap();
        if (a.path.empty() || a.path[0] != '/') __builtin_trap();
    } else if (a.reason.empty() || a.set_cookie) {
        __builtin_trap();
    }
    return 0;
}
