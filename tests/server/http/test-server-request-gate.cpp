// The request gate on a running HTTP context on 127.0.0.1, one case per server set-up and
// request, and its address, Host and key tests called directly.
#include "http/server-request-gate.h"

#include "params/common-params.h"
#include "base/json.h"
#include "http/server-http.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using test_client::reply;

// Server options that a case varies. The defaults describe a ready server without keys that
// accepts any origin, so a case sets only what it is about, directly or through the helpers below,
// and gate_server copies the values into common_params.
struct gate_setup {
    std::string cors_origins = "*";
    // With cors_origins "*", true makes the server echo the request's Origin, or send an empty
    // header value when there is none. False makes it send a literal "*".
    bool cors_credentials = true;
    // An empty list turns the key test off, so the cases that don't set keys never have to send
    // one.
    std::vector<std::string> api_keys;
    bool router_child = false;
    // While false, the requests in the table get a 503 unless they are a preflight, are refused
    // for their origin first, or ask for the exact path "/".
    bool ready = true;
    // The paths exempt from the key and loading tests are compared with the prefix still on them:
    // "/health" needs no key, but with the prefix "/api" the path "/api/health" does, and "/api/"
    // waits for loading although "/" does not.
    std::string api_prefix;
};

// Used both by the route handler and for the expected value, so equal bodies show that the handler
// ran and saw the path the client asked for, prefix included. "/props" gives {"route":"/props"}.
std::string answer_body(const std::string & path) {
    common_json j = common_json::object();
    j["route"] = path;
    return j.dump();
}

// Returns "" both for a header that was not sent and for one sent empty. Where that difference
// matters, as for want_headers, search r.headers directly instead.
std::string header_of(const reply & r, const std::string & name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

// A context with the routes "/", "/health", "/v1/health", "/props" and "/completion", each
// answering {"route": path}, started on a free port.
struct gate_server {
    // Public because the test reads ctx.port, which differs from server to server.
    server_http_context ctx;

    // The order matters: init takes the options, the routes are added next, and start comes last,
    // so no request can arrive before its route exists and the ready flag is set.
    explicit gate_server(const gate_setup & s) {
        common_params p;
        p.hosts = {"127.0.0.1"};
        // Port 0 asks the system for a free port, so test runs don't collide on a fixed number.
        // The real number is read from ctx.port after start.
        p.port = 0;
        p.threads_http = 2;
        p.n_parallel = 1;
        p.cors_origins = s.cors_origins;
        p.cors_credentials = s.cors_credentials;
        p.api_keys = s.api_keys;
        p.api_prefix = s.api_prefix;
        // The router-child mode comes from the environment, not from common_params. The variable
        // belongs to the whole process, so it is set just for the init call and removed straight
        // after, otherwise each later server in this test program would also refuse browser
        // requests.
        if (s.router_child) {
            ::setenv("TARN_SERVER_ROUTER_PORT", "1", 1);
        }
        const bool ok = ctx.init(p);
        ::unsetenv("TARN_SERVER_ROUTER_PORT");
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // can't be used in a constructor.
        EXPECT_TRUE(ok);
        // The paths are given without the prefix. The cases with "/api" request "/api/health" and
        // expect this same handler, so the context itself has to put api_prefix in front.
        for (const char * path : {"/", "/health", "/v1/health", "/props"}) {
            ctx.get(path, answer);
        }
        ctx.post("/completion", answer);
        // Set by hand since no model is loaded here. It has to happen before start, or an early
        // request could meet the wrong state.
        ctx.is_ready = s.ready;
        EXPECT_TRUE(ctx.start());
    }

    // Runs at the end of each loop pass, so one case's server is gone before the next is built.
    // stop must precede join, which waits for the server to end.
    ~gate_server() {
        ctx.stop();
        ctx.join();
    }

    // Static and without shared state, so one function can serve every route and can run on both
    // HTTP threads at once. It sets no status; the ROUTED cases expect 200 from the defaults.
    static server_http_res_ptr answer(const server_http_req & req) {
        auto res = std::make_unique<server_http_res>();
        res->data = answer_body(req.path);
        return res;
    }
};

// Builds the exact text the gate must send, key order and lack of spaces included: "Loading
// model", "unavailable_error" and 503 give {"error":{"message":"Loading
// model","type":"unavailable_error","code":503}}. Nothing is escaped, so a message with a quote or
// backslash would not give valid JSON.
std::string gate_error_body(const std::string & message, const std::string & type, int code) {
    return R"({"error":{"message":")" + message + R"(","type":")" + type + R"(","code":)" + std::to_string(code) + "}}";
}

std::string replace_port(std::string text, int port) {
    const std::string mark = "{port}";
    // Each search starts again from the beginning. This ends because the inserted digits can never
    // form a new mark.
    for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark)) {
        text.replace(p, mark.size(), std::to_string(port));
    }
    return text;
}

// A marker for want_headers, needed because "" there already means that the header is sent with an
// empty value. It is compared by content, so it must not equal a real header value.
const char * const ABSENT = "<absent>";

// Each value stands for a status and a body that the switch in the test checks. CHILD and
// CROSS_ORIGIN are both 403 and differ only in their message, so the body check is what tells them
// apart.
enum answer_kind {
    ROUTED,         // the route answered
    PREFLIGHT,      // empty "text/html" body
    CHILD,          // 403 browser request on a router child
    CROSS_ORIGIN,   // 403 cross-origin
    LOADING,        // 503
    BAD_KEY,        // 401
};

// One server, one request and its expected answer. Rows are filled by position, so a field added
// or moved here shifts the meaning of the rows below. An empty want_headers checks no extra
// header.
struct gate_case {
    const char * name;
    gate_setup setup;
    const char * method;
    const char * path;
    std::map<std::string, std::string> headers;   // "{port}" is replaced by the server's port
    answer_kind want;
    std::map<std::string, std::string> want_headers;   // lower-case names; ABSENT: not sent
};

// Credentials are off by default here, unlike in gate_setup. That is why with_origins("*") expects
// a literal "*" while gate_setup() expects the request's origin back.
gate_setup with_origins(const std::string & origins, bool credentials = false) {
    gate_setup s;
    s.cors_origins = origins;
    s.cors_credentials = credentials;
    return s;
}

// The key that most cases present is the second one, so a check that stopped at the first key
// would fail them. One case presents the first key to cover the other side.
gate_setup with_keys(const std::string & prefix = "") {
    gate_setup s;
    s.api_keys = {"other-key", "s3cret"};
    s.api_prefix = prefix;
    return s;
}

// Leaves cors_credentials at true, which the preflight case relies on when it expects the origin
// echoed and credentials allowed before loading has finished.
gate_setup not_ready(const std::string & origins = "*", const std::string & prefix = "") {
    gate_setup s;
    s.cors_origins = origins;
    s.ready = false;
    s.api_prefix = prefix;
    return s;
}

gate_setup router_child() {
    gate_setup s;
    s.router_child = true;
    return s;
}

}   // namespace

// Besides the single rules, the rows fix the order of the tests. The router-child refusal comes
// before the preflight answer, a preflight is answered before the origin, loading and key tests,
// and a foreign origin gets its 403 even while the model is loading. Moving a test inside the gate
// should show up here as a different answer kind.
TEST(RequestGate, EdgeCasesOverHttp) {
    const std::string two = "http://a.example:8080, https://b.example";
    // A Sec-Fetch-Site of "cross-site" is let through only for a navigation to "/", so a link to
    // the UI works from another site, while the same navigation to "/props" is refused. Among the
    // key rows, a non-empty Authorization decides alone: a wrong one is refused even beside a
    // correct X-Api-Key, and an empty one falls back to X-Api-Key.
    const gate_case cases[] = {
        // CORS origin header
        {"star with credentials reflects the origin",
         gate_setup(),
         "GET",
         "/props",
         {{"Origin", "http://a.example"}},
         ROUTED,
         {{"access-control-allow-origin", "http://a.example"}}},
        {"star with credentials and no origin: empty header",
         gate_setup(),
         "GET",
         "/props",
         {},
         ROUTED,
         {{"access-control-allow-origin", ""}}},
        {"star without credentials",
         with_origins("*"),
         "GET",
         "/props",
         {{"Origin", "http://a.example"}},
         ROUTED,
         {{"access-control-allow-origin", "*"}}},
        {"a list is sent whole",
         with_origins(two),
         "GET",
         "/props",
         {{"Origin", "https://b.example"}},
         ROUTED,
         {{"access-control-allow-origin", two}}},
        {"an origin not on the list",
         with_origins(two),
         "GET",
         "/props",
         {{"Origin", "https://c.example"}},
         CROSS_ORIGIN,
         {{"access-control-allow-origin", two}}},
        {"localhost sends no origin header",
         with_origins("localhost"),
         "GET",
         "/props",
         {},
         ROUTED,
         {{"access-control-allow-origin", ABSENT}}},
        // preflight
        {"preflight with a wrong key",
         with_keys(),
         "OPTIONS",
         "/completion",
         {{"Authorization", "Bearer wrong"}},
         PREFLIGHT,
         {{"access-control-allow-credentials", "true"},
          {"access-control-allow-methods", "GET, POST, DELETE, OPTIONS"},
          {"access-control-allow-headers", "*"}}},
        {"preflight before loading",
         not_ready("*"),
         "OPTIONS",
         "/health",
         {{"Origin", "http://x.example"}},
         PREFLIGHT,
         {{"access-control-allow-credentials", "true"}, {"access-control-allow-origin", "http://x.example"}}},
        {"preflight from a refused origin",
         with_origins("localhost"),
         "OPTIONS",
         "/props",
         {{"Origin", "http://evil.example"}},
         PREFLIGHT,
         {{"access-control-allow-credentials", "false"}, {"access-control-allow-origin", ABSENT}}},
        // router child
        {"router child: Sec-Fetch-Mode",
         router_child(),
         "GET",
         "/health",
         {{"Sec-Fetch-Mode", "cors"}},
         CHILD,
         {{"access-control-allow-origin", ABSENT}}},
        {"router child: OPTIONS too", router_child(), "OPTIONS", "/health", {{"Sec-Fetch-Mode", "cors"}}, CHILD, {}},
        {"router child: empty Origin is present", router_child(), "GET", "/health", {{"Origin", ""}}, CHILD, {}},
        {"router child: plain client", router_child(), "GET", "/health", {}, ROUTED, {}},
        // localhost: same origin and Host
        {"localhost: another site's fetch",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:{port}"}},
         CROSS_ORIGIN,
         {}},
        {"localhost: the UI of the same host",
         with_origins("localhost"),
         "POST",
         "/completion",
         {{"Origin", "http://127.0.0.1:{port}"}, {"Host", "127.0.0.1:{port}"}},
         ROUTED,
         {}},
        {"localhost: Host of another machine",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Host", "evil.example:{port}"}},
         CROSS_ORIGIN,
         {}},
        {"localhost: Host localhost",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Host", "localhost:{port}"}},
         ROUTED,
         {}},
        {"localhost: Host LOCALHOST",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Host", "LOCALHOST:{port}"}},
         ROUTED,
         {}},
        {"localhost: Host 127.0.0.1",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Host", "127.0.0.1:{port}"}},
         ROUTED,
         {}},
        {"localhost: Host [::1]", with_origins("localhost"), "GET", "/props", {{"Host", "[::1]:{port}"}}, ROUTED, {}},
        // the Host test compares the whole Host value, port included, with what follows "://"
        {"list: Host named by an origin",
         with_origins("https://b.example, http://my.example:8080"),
         "GET",
         "/props",
         {{"Host", "My.Example:8080"}},
         ROUTED,
         {}},
        {"list: Host named by no origin",
         with_origins("http://my.example:8080"),
         "GET",
         "/props",
         {{"Host", "my.example:8081"}},
         CROSS_ORIGIN,
         {}},
        // no Origin: fetch metadata
        {"cross-site navigation to the UI root",
         with_origins("localhost"),
         "GET",
         "/",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
         ROUTED,
         {}},
        {"cross-site navigation elsewhere",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
         CROSS_ORIGIN,
         {}},
        {"same-site fetch of the UI root",
         with_origins("localhost"),
         "GET",
         "/",
         {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}},
         CROSS_ORIGIN,
         {}},
        {"same-origin fetch",
         with_origins("localhost"),
         "GET",
         "/props",
         {{"Sec-Fetch-Site", "same-origin"}},
         ROUTED,
         {}},
        // loading
        {"loading: UI root passes", not_ready(), "GET", "/", {}, ROUTED, {}},
        {"loading: health waits", not_ready(), "GET", "/health", {}, LOADING, {}},
        {"loading: completion waits", not_ready(), "POST", "/completion", {}, LOADING, {}},
        {"loading: the origin test comes first",
         not_ready("localhost"),
         "GET",
         "/props",
         {{"Origin", "http://evil.example"}},
         CROSS_ORIGIN,
         {}},
        {"loading: prefixed health waits", not_ready("*", "/api"), "GET", "/api/health", {}, LOADING, {}},
        {"loading: prefixed UI root waits", not_ready("*", "/api"), "GET", "/api/", {}, LOADING, {}},
        // keys
        {"keys: health needs none", with_keys(), "GET", "/health", {}, ROUTED, {}},
        {"keys: v1 health needs none", with_keys(), "GET", "/v1/health", {}, ROUTED, {}},
        {"keys: UI root needs none", with_keys(), "GET", "/", {}, ROUTED, {}},
        {"keys: none given", with_keys(), "GET", "/props", {}, BAD_KEY, {}},
        {"keys: Bearer", with_keys(), "GET", "/props", {{"Authorization", "Bearer s3cret"}}, ROUTED, {}},
        {"keys: the first key too", with_keys(), "GET", "/props", {{"Authorization", "Bearer other-key"}}, ROUTED, {}},
        {"keys: X-Api-Key", with_keys(), "POST", "/completion", {{"X-Api-Key", "s3cret"}}, ROUTED, {}},
        {"keys: lower-case bearer", with_keys(), "GET", "/props", {{"Authorization", "bearer s3cret"}}, BAD_KEY, {}},
        {"keys: bare key in Authorization", with_keys(), "GET", "/props", {{"Authorization", "s3cret"}}, ROUTED, {}},
        {"keys: a prefix of the key", with_keys(), "GET", "/props", {{"Authorization", "Bearer s3cre"}}, BAD_KEY, {}},
        {"keys: empty Authorization falls back",
         with_keys(),
         "GET",
         "/props",
         {{"Authorization", ""}, {"X-Api-Key", "s3cret"}},
         ROUTED,
         {}},
        {"keys: Authorization wins over X-Api-Key",
         with_keys(),
         "GET",
         "/props",
         {{"Authorization", "Bearer wrong"}, {"X-Api-Key", "s3cret"}},
         BAD_KEY,
         {}},
        {"keys: prefixed health needs one", with_keys("/api"), "GET", "/api/health", {}, BAD_KEY, {}},
        {"keys: prefixed health with the key",
         with_keys("/api"),
         "GET",
         "/api/health",
         {{"X-Api-Key", "s3cret"}},
         ROUTED,
         {}},
    };

    for (const auto & c : cases) {
        // Adds the row's name to each failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        // A new server per row, because options, prefix and router-child mode are fixed when the
        // context is built.
        gate_server srv(c.setup);
        const int port = srv.ctx.port;
        std::map<std::string, std::string> headers;
        for (const auto & h : c.headers) {
            // Writes to a copy because the table is const and the port changes with each server.
            headers[h.first] = replace_port(h.second, port);
        }
        const reply r = test_client::request(port, c.method, c.path, "", headers);
        switch (c.want) {
            case ROUTED:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, answer_body(c.path));
                break;
            case PREFLIGHT:
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "");
                // The type is checked along with the empty body, since a route or a refusal could
                // not produce this combination here.
                EXPECT_EQ(header_of(r, "content-type"), "text/html");
                break;
            case CHILD:
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body,
                          gate_error_body("Browser requests must go through the router", "permission_error", 403));
                break;
            case CROSS_ORIGIN:
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body, gate_error_body("Cross-origin request not allowed (see --cors-origins)",
                                                  "permission_error", 403));
                break;
            case LOADING:
                EXPECT_EQ(r.status, 503);
                EXPECT_EQ(r.body, gate_error_body("Loading model", "unavailable_error", 503));
                break;
            case BAD_KEY:
                EXPECT_EQ(r.status, 401);
                EXPECT_EQ(r.body, gate_error_body("Invalid API Key", "authentication_error", 401));
                break;
        }
        // The four refusals carry a JSON body and must say so. A preflight has its own type,
        // checked above, and the type of a routed answer belongs to the route, not the gate.
        if (c.want != ROUTED && c.want != PREFLIGHT) {
            EXPECT_EQ(header_of(r, "content-type"), "application/json; charset=utf-8");
        }
        for (const auto & h : c.want_headers) {
            // Looks in the map itself because header_of would make a missing header and an empty
            // one look the same.
            const auto it = r.headers.find(h.first);
            if (h.second == ABSENT) {
                EXPECT_EQ(it, r.headers.end()) << h.first;
            } else {
                // Fatal, because the next line would read through an end iterator. It leaves the
                // whole test, so the remaining rows don't run.
                ASSERT_NE(it, r.headers.end()) << h.first;
                EXPECT_EQ(it->second, h.second) << h.first;
            }
        }
    }
}

namespace {

// A GET "/props" arriving on a listener with the given local address.
http_lib::request make_request(const std::string & local_addr, const http_lib::header_list & headers) {
    // Built by hand so that a listener address can be tested without binding to it. remote_addr
    // and target keep their defaults, which is enough for the host and key functions called with
    // it.
    http_lib::request r;
    r.method = "GET";
    r.path = "/props";
    r.local_addr = local_addr;
    r.headers = headers;
    return r;
}

}   // namespace

// The match is on the spelling: "::1" counts but its long form does not, and brackets are accepted
// around IPv6 text only. Case counts too, so "LOCALHOST" is false here although a Host header of
// LOCALHOST is accepted above; folding is up to the caller. The last row is 2^32 + 127, which
// would become 127 if the octet wrapped in 32 bits.
TEST(RequestGate, LoopbackAddressTable) {
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1", true},          {"127.255.255.255", true},
        {"127.1.2.3", true},          {"::1", true},
        {"::ffff:127.0.0.1", true},   {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false},         {"10.0.0.1", false},
        {"127.0.0.256", false},       {"127.0.0", false},
        {"127.0.0.1.5", false},       {"127.0.0.1 ", false},
        {"127.0.0.1x", false},        {"", false},
        {"localhost", true},          {"::", false},
        {"LOCALHOST", false},         {"localhost.example", false},
        {"127.x.example", false},     {"[::1]", true},
        {"[::ffff:127.0.0.1]", true}, {"[localhost]", false},
        {"[127.0.0.1", false},        {"::1]", false},
        {"0:0:0:0:0:0:0:1", false},   {"127..0.1", false},
        {"4294967423.0.0.1", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(is_loopback_address(c.first), c.second) << c.first;
    }
    // The narrower test takes dotted IPv4 only. The mapped form, which is_loopback_address
    // accepts, must be false here, so the two functions are not interchangeable.
    EXPECT_TRUE(is_ipv4_loopback("127.0.0.1"));
    EXPECT_FALSE(is_ipv4_loopback("::ffff:127.0.0.1"));
}

TEST(RequestGate, HostTestByListenerAddress) {
    struct host_case {
        const char * local;
        const char * host;
        const char * origins;
        bool allowed;
    };
    const host_case cases[] = {
        {"192.0.2.7", "evil.example", "localhost", true},   // a non-loopback listener takes any Host
        {"", "evil.example", "localhost", true},            // a UNIX socket too
        {"127.0.0.1", "evil.example", "localhost", false},
        {"::ffff:127.0.0.1", "evil.example:80", "localhost", false},
        {"::1", "[::1]:8080", "localhost", true},
        {"127.0.0.1", "0.0.0.0:8080", "localhost", true},
        {"127.0.0.1", "[::]:8080", "localhost", true},
        {"127.0.0.1", "127.9.9.9", "localhost", true},
        {"127.0.0.1", "[::1", "localhost", false},   // no "]": an empty host name
        {"127.0.0.1", "", "localhost", false},
        {"127.0.0.1", "app.example:443", " https://app.example:443 ,http://x", true},
        {"127.0.0.1", "app.example", "https://app.example:443", false},
        {"127.0.0.1", "app.example:443", "app.example:443", false},   // pieces without a scheme are skipped
    };
    for (const auto & c : cases) {
        // An empty host here still adds a Host header with an empty value. The case of no header
        // at all is covered by the HostBoundRoutes table.
        const auto req = make_request(c.local, {{"Host", c.host}});
        EXPECT_EQ(is_host_allowed(c.origins, req), c.allowed) << c.local << " " << c.host << " " << c.origins;
    }
}

// On success the response must stay untouched, because the request still has to go on to its
// route. On refusal check_api_key fills in the complete 401 answer itself.
TEST(RequestGate, KeyCheckWritesTheAnswerOnlyWhenRefusing) {
    const std::vector<std::string> keys = {"k1", "a-much-longer-second-key"};
    http_lib::response ok;
    // The keys differ in length, 2 and 24 characters, and the matching one is last, so neither
    // position nor length may decide the result.
    EXPECT_TRUE(check_api_key(keys, make_request("127.0.0.1", {{"X-Api-Key", "a-much-longer-second-key"}}), ok));
    // A new response has status -1, so this value together with the empty body shows that nothing
    // was written.
    EXPECT_EQ(ok.status, -1);
    EXPECT_TRUE(ok.body.empty());

    http_lib::response none;
    // With no keys configured the check passes even for a request that presents none.
    EXPECT_TRUE(check_api_key({}, make_request("127.0.0.1", {}), none));

    http_lib::response refused;
    // Once "Bearer " is removed the presented key is empty, and it must not match either
    // configured key.
    EXPECT_FALSE(check_api_key(keys, make_request("127.0.0.1", {{"Authorization", "Bearer "}}), refused));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.content_type, "application/json; charset=utf-8");

    // an empty configured key is matched by an empty presented one, as a plain comparison would
    http_lib::response empty;
    EXPECT_TRUE(check_api_key({""}, make_request("127.0.0.1", {{"Authorization", "Bearer "}}), empty));
}

namespace {

// The outcomes of a direct request_gate call. WRONG_HOST and FOREIGN_PAGE are both 403 and are
// told apart by the option their message names.
enum host_rule_answer {
    PASSES,         // the gate lets routing go on
    WRONG_HOST,     // 403: the Host does not name this server
    FOREIGN_PAGE,   // 403: cross-origin
    PREFLIGHT_OK,   // the preflight answer
};

// The fields after want have defaults for a server on loopback with a loopback client, so a row
// spells them out only when addresses, names or prefix matter. They are positional: to set prefix,
// a row must give all the fields before it.
struct host_rule_row {
    const char * name;
    const char * cors_origins;
    const char * method;
    const char * path;
    const char * host;     // nullptr: no Host header
    const char * origin;   // nullptr: no Origin header
    host_rule_answer want;
    // The server's end of the connection, which counts as one of its own names. An empty string
    // stands for a UNIX socket.
    const char * local = "127.0.0.1";
    const char * remote = "127.0.0.1";
    std::vector<std::string> hosts = {"127.0.0.1"};
    // The --allowed-hosts entries. Blanks and case are ignored, so " Tarn.Lan " matches
    // "tarn.lan:8080". An entry without a port fits any port, but "tarn.lan:9000" fits only 9000.
    std::vector<std::string> allowed = {};
    const char * prefix = "";
};

}   // namespace

// The Host rule of the routes that act beyond the model, over (Host, Origin, --cors-origins, route),
// through the gate itself so that the listener's and the peer's addresses can be any.
TEST(RequestGate, HostBoundRoutesNeedAHostNamingThisServer) {
    // In DNS rebinding, a page's own name is made to resolve to this server. The browser then
    // sends matching Host and Origin values, so a same-origin comparison passes and only the check
    // against the server's names can refuse the request.
    const char * const rebind_host = "evil.example:8080";
    const char * const rebind_origin = "http://evil.example:8080";
    // The method is part of what makes a route bound: POST and DELETE on "/models" need a proper
    // Host while GET does not, and POST "/slots/0" does while GET "/slots" does not. "/tools" and
    // "/cors-proxy" are bound for GET as well. Names below localhost, such as x.localhost, don't
    // count as this server.
    const host_rule_row rows[] = {
        // a page on a rebinding name: its Origin equals its Host, under every CORS setting
        {"rebinding page, tools, *", "*", "POST", "/tools", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, tools, localhost", "localhost", "POST", "/tools", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, tools, its origin listed", rebind_origin, "POST", "/tools", rebind_host, rebind_origin,
         WRONG_HOST},
        {"rebinding page, tool list", "*", "GET", "/tools", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, proxy GET", "*", "GET", "/cors-proxy", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, proxy POST", "*", "POST", "/cors-proxy", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, slot save", "*", "POST", "/slots/0", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, model download", "*", "POST", "/models", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, model load", "*", "POST", "/models/load", rebind_host, rebind_origin, WRONG_HOST},
        {"rebinding page, model removal", "*", "DELETE", "/models", rebind_host, rebind_origin, WRONG_HOST},
        {"no origin, a client naming another host", "*", "POST", "/tools", rebind_host, nullptr, WRONG_HOST},
        {"prefixed tools",
         "*",
         "POST",
         "/api/tools",
         rebind_host,
         rebind_origin,
         WRONG_HOST,
         "127.0.0.1",
         "127.0.0.1",
         {"127.0.0.1"},
         {},
         "/api"},
        // routes that only answer from the model keep the CORS rules alone
        {"props under *", "*", "GET", "/props", rebind_host, rebind_origin, PASSES},
        {"slot list under *", "*", "GET", "/slots", rebind_host, rebind_origin, PASSES},
        {"model list under *", "*", "GET", "/models", rebind_host, rebind_origin, PASSES},
        // this server's own names
        {"own UI", "*", "POST", "/tools", "127.0.0.1:8080", "http://127.0.0.1:8080", PASSES},
        {"localhost", "localhost", "POST", "/tools", "localhost:8080", nullptr, PASSES},
        {"LOCALHOST", "*", "POST", "/tools", "LOCALHOST:8080", nullptr, PASSES},
        {"IPv6 loopback", "*", "POST", "/tools", "[::1]:8080", nullptr, PASSES},
        {"another loopback address", "*", "POST", "/slots/1", "127.0.0.2", nullptr, PASSES},
        {"a name under localhost", "*", "POST", "/tools", "x.localhost:8080", "http://x.localhost:8080", WRONG_HOST},
        {"a name under localhost from another machine",
         "*",
         "POST",
         "/tools",
         "x.localhost",
         nullptr,
         WRONG_HOST,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"}},
        {"a name under localhost, CORS localhost, props", "localhost", "GET", "/props", "x.localhost:8080", nullptr,
         FOREIGN_PAGE},
        {"the connection's own address",
         "*",
         "POST",
         "/tools",
         "192.0.2.1:8080",
         nullptr,
         PASSES,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"}},
        {"the connection's own address, mapped",
         "*",
         "POST",
         "/tools",
         "192.0.2.1:8080",
         nullptr,
         PASSES,
         "::ffff:192.0.2.1",
         "::ffff:192.0.2.9",
         {"::"}},
        {"a --host entry",
         "*",
         "POST",
         "/tools",
         "0.0.0.0:8080",
         nullptr,
         PASSES,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"}},
        {"a --host name",
         "*",
         "POST",
         "/tools",
         "Tarn.Lan:8080",
         nullptr,
         PASSES,
         "192.0.2.1",
         "192.0.2.9",
         {"tarn.lan"}},
        {"a machine name not listed",
         "*",
         "POST",
         "/tools",
         "tarn.lan:8080",
         nullptr,
         WRONG_HOST,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"}},
        {"an --allowed-hosts name",
         "*",
         "POST",
         "/tools",
         "tarn.lan:8080",
         nullptr,
         PASSES,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"},
         {"other.lan", " Tarn.Lan "}},
        {"an --allowed-hosts name with its port",
         "*",
         "POST",
         "/tools",
         "tarn.lan:9000",
         nullptr,
         PASSES,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"},
         {"tarn.lan:9000"}},
        {"an --allowed-hosts name with another port",
         "*",
         "POST",
         "/tools",
         "tarn.lan:8080",
         nullptr,
         WRONG_HOST,
         "192.0.2.1",
         "192.0.2.9",
         {"0.0.0.0"},
         {"tarn.lan:9000"}},
        {"no Host header", "*", "POST", "/tools", nullptr, nullptr, WRONG_HOST},
        {"a UNIX socket", "*", "POST", "/tools", rebind_host, nullptr, PASSES, "", "", {"/tmp/tarn.sock"}},
        // same-origin and the origin lists only come after the Host rule
        {"own Host, a foreign page", "*", "POST", "/tools", "127.0.0.1:8080", "http://evil.example", FOREIGN_PAGE},
        {"own Host, a foreign page, localhost", "localhost", "POST", "/cors-proxy", "localhost:8080",
         "http://evil.example", FOREIGN_PAGE},
        {"preflight first", "*", "OPTIONS", "/tools", rebind_host, rebind_origin, PREFLIGHT_OK},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // Only the origin and host settings are filled in; the rest of the configuration keeps its
        // defaults.
        request_gate_config cfg;
        cfg.cors_origins = r.cors_origins;
        cfg.hosts = r.hosts;
        cfg.allowed_hosts = r.allowed;
        // Never initialised or started, so no socket is opened. The gate gets its ready flag and
        // prefix from this object.
        server_http_context ctx;
        // Without this, rows that want PASSES would get the 503 for loading instead.
        ctx.is_ready = true;
        ctx.path_prefix = r.prefix;
        http_lib::request req;
        req.method = r.method;
        req.path = r.path;
        req.target = r.path;
        req.local_addr = r.local;
        req.remote_addr = r.remote;
        // Adds the header only when the row has one, because a missing Host is a case of its own
        // and must be refused on a bound route.
        if (r.host != nullptr) {
            req.headers.emplace_back("Host", r.host);
        }
        if (r.origin != nullptr) {
            req.headers.emplace_back("Origin", r.origin);
        }
        // Checks the two helper functions apart from the gate: a request fails the Host rule
        // exactly when its route is bound and its Host is not a name of this server. GET "/props"
        // with evil.example passes since the route is not bound. Preflights are left out because
        // the gate answers them before this rule applies.
        if (r.want != PREFLIGHT_OK) {
            EXPECT_EQ(host_names_this_server(cfg, req) || !is_host_bound_route(r.method, r.path, r.prefix),
                      r.want != WRONG_HOST);
        }
        http_lib::response res;
        // unhandled tells the server to go on to the route; handled means res already holds the
        // final answer.
        const http_lib::handler_result got = request_gate(cfg, ctx, req, res);
        switch (r.want) {
            // Prints the body on failure, which shows which refusal was given by mistake.
            case PASSES: EXPECT_EQ(got, http_lib::handler_result::unhandled) << res.body; break;
            case WRONG_HOST:
                EXPECT_EQ(got, http_lib::handler_result::handled);
                EXPECT_EQ(res.status, 403);
                EXPECT_EQ(res.body, gate_error_body("Host header does not name this server (see --allowed-hosts)",
                                                    "permission_error", 403));
                EXPECT_EQ(res.content_type, "application/json; charset=utf-8");
                break;
            case FOREIGN_PAGE:
                EXPECT_EQ(got, http_lib::handler_result::handled);
                EXPECT_EQ(res.status, 403);
                EXPECT_EQ(res.body, gate_error_body("Cross-origin request not allowed (see --cors-origins)",
                                                    "permission_error", 403));
                break;
            case PREFLIGHT_OK:
                EXPECT_EQ(got, http_lib::handler_result::handled);
                // The gate leaves the status at its initial -1. Over HTTP the same preflight
                // arrives as 200, as the first test checks, so the server fills it in when
                // sending.
                EXPECT_EQ(res.status, -1);
                EXPECT_EQ(res.body, "");
                break;
        }
    }
}
