// The HTTP layer: cpp-httplib's server, every request through the gate, the
// event stream, and the address the console prints.
#include <httplib.h>

#include <cstdio>
#include <random>

#include "ui/console.h"
#include "ui/gate.h"
#include "ui/session.h"

namespace cardrw::ui {

namespace {

// The session's token: 32 bytes of the operating system's random source.
bool make_token(std::string& token) {
    for (const char* source : {"getentropy", "/dev/urandom"}) {
        try {
            std::random_device random(source);
            static const char digits[] = "0123456789abcdef";
            token.clear();
            for (int i = 0; i < 8; ++i) {
                const unsigned v = random();
                for (int k = 0; k < 8; ++k) token += digits[(v >> (4 * k)) & 0xF];
            }
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

constexpr int keep_alive_ms = 5000;

void send(httplib::Response& res, const reply& r) {
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.type);
}

}  // namespace

int serve(const console_options& options) {
    std::string token;
    if (!make_token(token)) {
        std::fprintf(tool::err(), "cardrw: ui: the system gave no random numbers for the session's token\n");
        return 1;
    }
    httplib::Server server;
    // Every event stream holds a worker: room for a few pages and their calls.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(max_body);
    const int port = options.port == 0 ? server.bind_to_any_port(options.address)
                                       : (server.bind_to_port(options.address, options.port) ? options.port : -1);
    if (port <= 0) {
        std::fprintf(tool::err(), "cardrw: ui: cannot listen on %s:%d (in use, or not an address of this machine)\n",
                     options.address.c_str(), options.port);
        return 1;
    }
    const gate_config gate = make_gate(token, options.address, port);
    session s(options);

    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
        request_view view;
        view.method = req.method;
        view.target = req.target;
        view.host = req.get_header_value("Host");
        view.has_origin = req.has_header("Origin");
        view.origin = req.get_header_value("Origin");
        view.cookie = req.get_header_value("Cookie");
        view.peer = req.remote_addr;
        view.content_type = req.get_header_value("Content-Type");
        view.body = req.body;
        const admission a = admit(gate, view);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'");
        res.set_header("Referrer-Policy", "no-referrer");
        if (a.status != 200) {
            res.status = a.status;
            res.set_content("refused: " + a.reason + "\n", "text/plain");
            return;
        }
        if (a.set_cookie) {
            res.set_header("Set-Cookie",
                           std::string(cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            if (req.method == "GET" && a.path == "/") {
                // The page again without the token in its address (history, bookmarks).
                res.status = 303;
                res.set_header("Location", "/");
                return;
            }
        }
        if (req.method == "GET" && a.path == "/api/events") {
            res.set_header("X-Accel-Buffering", "no");
            const uint64_t from = s.hub().last();
            res.set_chunked_content_provider(
                "text/event-stream", [&s, seen = from, first = true](size_t, httplib::DataSink& sink) mutable {
                    if (first) {
                        first = false;
                        const std::string hello = "retry: 500\nevent: hello\ndata: {}\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    const auto events = s.hub().wait(seen, keep_alive_ms);
                    if (s.hub().stopped() || !sink.is_writable()) return false;
                    if (events.empty()) return sink.write(": still here\n\n", 14);
                    for (const auto& e : events) {
                        const std::string text =
                            "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
                        if (!sink.write(text.data(), text.size())) return false;
                        seen = e.id;
                    }
                    return true;
                });
            return;
        }
        send(res, s.handle(req.method, a));
    };
    for (const char* pattern : {".*"}) {
        server.Get(pattern, handler);
        server.Post(pattern, handler);
        server.Put(pattern, handler);
        server.Delete(pattern, handler);
        server.Patch(pattern, handler);
        server.Options(pattern, handler);
    }
    s.start([&server] { server.stop(); });
    const bool v6 = options.address.find(':') != std::string::npos;
    std::fprintf(tool::out(), "cardrw ui: open http://%s%s%s:%d/?token=%s\n", v6 ? "[" : "", options.address.c_str(),
                 v6 ? "]" : "", port, token.c_str());
    std::fflush(tool::out());
    const bool ok = server.listen_after_bind();
    s.stop();
    return ok ? 0 : 1;
}

}  // namespace cardrw::ui
