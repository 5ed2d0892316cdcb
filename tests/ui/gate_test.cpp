// The console's gate as plain data: which requests pass, and why the others
// are refused; the form decoder; the --listen parser; status-word texts.
#include "ui/gate.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/status_words.h"

namespace cardrw::ui {
namespace {

// Sixty-four digits, so the wrong token of sixty-four zeros below differs from it in content and
// not in length. The cookie constant is the whole header text, name and value, ready to stand in a
// request or among other cookies.
const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string cookie = std::string(cookie_name) + "=" + token;

request_view get(std::string target, std::string cookie_header = cookie) {
    request_view r;
    r.method = "GET";
    r.target = std::move(target);
    r.host = "127.0.0.1:8642";
    r.cookie = std::move(cookie_header);
    r.peer = "127.0.0.1";
    return r;
}

// An empty reason is found in any text, so the rows that expect 200 check the status alone.
struct gate_case {
    const char* name;
    request_view request;
    int status;
    const char* reason;  // a part of the refusal's reason
};

TEST(ConsoleGate, RefusesWhatIsNotOursAndLetsOursThrough) {
    const gate_config gate = make_gate(token, "127.0.0.1", 8642);
    // Takes the request by value, changes that copy and returns it, so that a row of the table
    // stays a single expression.
    auto with = [](request_view r, auto change) {
        change(r);
        return r;
    };
    const gate_case cases[] = {
        {"the cookie", get("/api/readers"), 200, ""},
        {"the token in the query", get("/?token=" + token, ""), 200, ""},
        {"our cookie among others", get("/", "a=1; " + cookie + "; b=2"), 200, ""},
        {"localhost", with(get("/"), [](request_view& r) { r.host = "localhost:8642"; }), 200, ""},
        {"our own Origin",
         with(get("/"),
              [](request_view& r) {
                  // The presence of an Origin is kept apart from its text: a request without one
                  // passes, while the row further down that sets has_origin and leaves origin
                  // empty must get 403.
                  r.has_origin = true;
                  r.origin = "http://127.0.0.1:8642";
              }),
         200, ""},
        {"the v4-mapped loopback peer", with(get("/"), [](request_view& r) { r.peer = "::ffff:127.0.0.1"; }), 200, ""},
        {"no token", get("/", ""), 403, "no token"},
        {"a wrong token in the query", get("/?token=" + std::string(64, '0'), ""), 403, "wrong token"},
        {"a wrong token beside the right cookie", get("/?token=x"), 403, "wrong token"},
        {"the token one digit short", get("/", cookie.substr(0, cookie.size() - 1)), 403, "no token"},
        {"the token under another name", get("/", "other=" + token), 403, "no token"},
        {"no Host", with(get("/"), [](request_view& r) { r.host.clear(); }), 403, "Host"},
        {"a rebinding host", with(get("/"), [](request_view& r) { r.host = "attacker.example:8642"; }), 403, "Host"},
        {"our address on another port", with(get("/"), [](request_view& r) { r.host = "127.0.0.1:8643"; }), 403,
         "Host"},
        {"a foreign Origin",
         with(get("/"),
              [](request_view& r) {
                  r.has_origin = true;
                  r.origin = "http://attacker.example";
              }),
         403, "Origin"},
        {"an empty Origin", with(get("/"), [](request_view& r) { r.has_origin = true; }), 403, "Origin"},
        {"another loopback peer", with(get("/"), [](request_view& r) { r.peer = "127.0.0.2"; }), 403, "serves only"},
        {"a peer elsewhere", with(get("/"), [](request_view& r) { r.peer = "192.168.1.9"; }), 403, "serves only"},
        {"PUT", with(get("/"), [](request_view& r) { r.method = "PUT"; }), 405, "GET and POST"},
        {"a bad escape in the path", get("/a%zz"), 400, "path"},
        {"a zero byte in the path", get("/a%00"), 400, "path"},
        {"a parameter twice", get("/api/map?chip=a&chip=b"), 400, "query"},
        {"a JSON body",
         with(get("/api/read"),
              [](request_view& r) {
                  r.method = "POST";
                  r.content_type = "application/json";
                  r.body = "{}";
              }),
         415, "form"},
        {"a body too large",
         with(get("/api/read"),
              [](request_view& r) {
                  // One byte over the limit, and no content type given: the row wants 413 here,
                  // not the 415 of the JSON row above.
                  r.method = "POST";
                  r.body = std::string(max_body + 1, 'a');
              }),
         413, "large"},
    };
    for (const gate_case& c : cases) {
        const admission a = admit(gate, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.reason;
        EXPECT_NE(a.reason.find(c.reason), std::string::npos) << c.name << ": the reason is '" << a.reason << "'";
    }
}

// A token in the query is used up by the gate: it answers with set_cookie, and the parameters
// handed on hold reader but no token.
TEST(ConsoleGate, TheTokenInTheQuerySetsTheCookieAndIsNotAParameter) {
    const admission a = admit(make_gate(token, "127.0.0.1", 8642), get("/api/map?reader=0&token=" + token, ""));
    ASSERT_EQ(a.status, 200) << a.reason;
    EXPECT_TRUE(a.set_cookie);
    EXPECT_EQ(a.params.count("token"), 0u);
    EXPECT_EQ(a.params.at("reader"), "0");
    EXPECT_FALSE(admit(make_gate(token, "127.0.0.1", 8642), get("/")).set_cookie) << "the cookie alone sets none";
}

// Parameters from the query and from the body end up in one map. The content type has a charset
// after it and must still count as a form. In the data, %20 and + both decode to a space, so
// 5A%205B+00 becomes "5A 5B 00".
TEST(ConsoleGate, PostBodyAndQueryParametersMeet) {
    request_view r = get("/api/write?reader=0");
    r.method = "POST";
    r.content_type = "application/x-www-form-urlencoded; charset=UTF-8";
    r.body = "chip=sle4442&data=5A%205B+00";
    const admission a = admit(make_gate(token, "127.0.0.1", 8642), r);
    ASSERT_EQ(a.status, 200) << a.reason;
    EXPECT_EQ(a.params.at("reader"), "0");
    EXPECT_EQ(a.params.at("data"), "5A 5B 00");
    // The query already holds reader=0. A second reader in the body is refused, so neither value
    // can silently win over the other.
    r.body = "reader=1";
    EXPECT_EQ(admit(make_gate(token, "127.0.0.1", 8642), r).status, 400) << "a parameter in both places";
}

TEST(ConsoleGate, AnAddressOtherThanLoopbackServesEveryPeerUnderItsOwnName) {
    const gate_config gate = make_gate(token, "192.168.1.5", 8642);
    request_view r = get("/");
    r.host = "192.168.1.5:8642";
    r.peer = "192.168.1.9";
    EXPECT_EQ(admit(gate, r).status, 200);
    r.host = "localhost:8642";
    EXPECT_EQ(admit(gate, r).status, 403) << "localhost is no name of that address";
    // The IPv6 address stands in brackets in the Host, where a port follows it, but bare in
    // make_gate and in the peer.
    const gate_config v6 = make_gate(token, "::1", 8642);
    r.host = "[::1]:8642";
    r.peer = "::1";
    EXPECT_EQ(admit(v6, r).status, 200);
}

TEST(ConsoleForm, DecodesEscapesAndRefusesMalformedText) {
    form f;
    // The doubled & leaves an empty piece that is skipped and is no error. "c=" and a bare "d"
    // both give a parameter with an empty value.
    ASSERT_TRUE(decode_form("a=1&b=x+y%21&&c=&d", f));
    EXPECT_EQ(f.at("a"), "1");
    EXPECT_EQ(f.at("b"), "x y!");
    EXPECT_EQ(f.at("c"), "");
    EXPECT_EQ(f.at("d"), "");
    // In order: an escape with no digits, one with a single digit, one with a digit that is not
    // hexadecimal, an empty name, a repeated name, and an escaped zero byte.
    for (const char* bad : {"a=%", "a=%4", "a=%G0", "=1", "a=1&a=2", "a=%00"}) {
        form g;
        EXPECT_FALSE(decode_form(bad, g)) << bad;
    }
    std::string many;
    // The loop runs to i == max_params, which makes one parameter too many, all with different
    // names. The & at the end adds an empty piece, which the first text shows to be harmless, so
    // the count alone is at fault.
    for (size_t i = 0; i <= max_params; ++i) many += "p" + std::to_string(i) + "=1&";
    form g;
    EXPECT_FALSE(decode_form(many, g)) << "more than " << max_params << " parameters";
}

TEST(ConsoleListen, ParsesAddressAndPort) {
    struct row {
        const char* text;
        bool ok;
        const char* address;
        int port;
    };
    // Ports run from 0 to 65535, both ends included. An IPv6 address needs its brackets: without
    // them "::1:80" does not show where the address ends and the port begins.
    const row rows[] = {
        {"127.0.0.1:8642", true, "127.0.0.1", 8642},
        {"[::1]:0", true, "::1", 0},
        {"192.168.1.5:65535", true, "192.168.1.5", 65535},
        {"127.0.0.1", false, "", 0},
        {"::1:80", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {":80", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"[]:80", false, "", 0},
    };
    for (const row& r : rows) {
        // The port starts at -1, a value no accepted row expects, so a parser that returns true
        // without storing a port fails the test.
        std::string address, error;
        int port = -1;
        EXPECT_EQ(parse_listen(r.text, address, port, error), r.ok) << r.text << ": " << error;
        if (r.ok) {
            EXPECT_EQ(address, r.address) << r.text;
            EXPECT_EQ(port, r.port) << r.text;
        } else {
            EXPECT_FALSE(error.empty()) << r.text;
        }
    }
}

// Three of the texts carry a number taken from the second byte: the low digit of C2 gives 2
// attempts, 0x10 gives 16 bytes, and 0x04 gives 4.
TEST(ConsoleStatusWords, AreExplained) {
    EXPECT_EQ(explain_status(0x90, 0x00), "success");
    EXPECT_EQ(explain_status(0x6A, 0x82), "file or application not found");
    EXPECT_EQ(explain_status(0x63, 0xC2), "verification failed: 2 attempts left");
    EXPECT_EQ(explain_status(0x61, 0x10), "16 response bytes still available");
    EXPECT_EQ(explain_status(0x6C, 0x04), "wrong Le: 4 bytes are available");
    EXPECT_EQ(explain_status(0x12, 0x34), "a status word without a standard meaning");
}

}  // namespace
}  // namespace cardrw::ui
