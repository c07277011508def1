// The instance route table over HTTP on 127.0.0.1: every row reaches the handler it names (the
// handlers replaced by ones that name their first row), the router's route set answering every
// row as its mark says, the stream-session routes, and the error wrapper's answers.
#include "api/server-route-table.h"

#include "params/common-params.h"
#include "base/json.h"
#include "router-test-kit.h"
#include "router/server-router-routes.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using test_client::reply;

namespace {

using handler_t = server_http_context::handler_t;
using ws_handler_t = server_http_context::ws_handler_t;

// Yields the HTTP verb in the spelling the test client sends and the tags use. A WebSocket row
// gets a word that is no HTTP verb, so the callers of `call` branch on such rows first and open a
// socket instead.
const char * method_name(server_route_method m) {
    switch (m) {
        case server_route_method::get: return "GET";
        case server_route_method::post: return "POST";
        case server_route_method::websocket: return "WEBSOCKET";
    }
    // Reached when the value matches none of the enumerators listed in the switch.
    return "?";
}

// "POST /v1/embeddings", say.
std::string row_name(const server_route & row) { return std::string(method_name(row.method)) + " " + row.path; }

// The name of the first row that names the same handler: what that handler answers in these tests.
std::string handler_tag(const server_route & row) {
    // Walks the table from the top, so rows that share a handler resolve to the earliest one: the
    // row for "/v1/health" yields "GET /health". That makes equal tags mean the same member of the
    // route record.
    for (const server_route & r : server_route_table()) {
        // The null checks matter because a row fills one of the two member pointers. Without them
        // a WebSocket row, whose `handler` is null, would match another row with a null `handler`,
        // and two HTTP rows would match on their null `socket`.
        if ((row.handler != nullptr && r.handler == row.handler) || (row.socket != nullptr && r.socket == row.socket)) {
            return row_name(r);
        }
    }
    return "";
}

// The row's path with each parameter segment (":id_slot") filled with "0".
std::string target_of(const server_route & row) {
    // Works segment by segment, with the leading slash kept as part of the segment. For
    // "/slots/:id_slot" the first round copies "/slots", the second sees "/:id_slot" and appends
    // "/0", giving "/slots/0".
    std::string out;
    std::string path = row.path;
    size_t at = 0;
    while (at < path.size()) {
        // The search starts one past `at`, because `at` itself stands on the slash that opens the
        // current segment and would be found again, leaving the loop stuck.
        const size_t slash = path.find('/', at + 1);
        const std::string segment = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Index 1 is the character after the slash. The size check covers a bare "/" segment,
        // which has no such character and is copied as it is.
        out += segment.size() > 1 && segment[1] == ':' ? "/0" : segment;
        at = slash == std::string::npos ? path.size() : slash;
    }
    return out;
}

// Answers {"slot": tag, "params": the request's parameters}.
handler_t tagged(const common_json & tag) {
    // The tag is captured by value because the handler outlives the string it was made from. The
    // status is left at its default, which the tests expect to arrive as 200.
    return [tag](const server_http_req & req) {
        auto res = std::make_unique<server_http_res>();
        res->data = common_json{{"slot", tag}, {"params", common_json(req.params)}}.dump();
        return res;
    };
}

// Sends the tag and closes.
ws_handler_t tagged_socket(const std::string & tag) {
    // The tag goes out before the close, so a client that reads one message gets it and then finds
    // the connection ending.
    return [tag](const server_http_req &, server_http_context::ws_conn & conn) {
        conn.send_text(tag);
        conn.close();
    };
}

// Every handler of the route record tagged by its first row.
void tag_every_handler(server_routes & routes) {
    // A handler named by several rows is assigned once per row, with the same tag each time, since
    // `handler_tag` resolves to the first of them. The order of the loop therefore does not affect
    // the result.
    for (const server_route & row : server_route_table()) {
        if (row.socket != nullptr) {
            // The table stores pointers to members of the route record, so `.*` picks the member
            // of this particular object. The parentheses are needed for the assignment to read
            // clearly as one on the selected callable.
            routes.*(row.socket) = tagged_socket(handler_tag(row));
        } else {
            routes.*(row.handler) = tagged(handler_tag(row));
        }
    }
}

// Meant for rows with an HTTP method; a GET row also carries the "{}" body, which the tagged
// handlers ignore.
reply call(int port, const server_route & row, const std::string & body = "{}") {
    return test_client::request(port, method_name(row.method), target_of(row), body);
}

// The first text message of a WebSocket at the path.
std::string socket_text(int port, const char * path) {
    namespace net = test_client::net;
    net::io_context ioc;
    test_client::ws_stream ws(ioc);
    // The cast is needed inside the braces, where a narrowing conversion from int to the port type
    // would not compile.
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
    ws.handshake("127.0.0.1", path);
    test_client::beast::flat_buffer buf;
    // Blocks until one whole message has arrived, so a handler that closes without sending makes
    // this throw and the test fail instead of returning an empty tag.
    ws.read(buf);
    return test_client::beast::buffers_to_string(buf.data());
}

// Port 0 lets the system choose a free port, so that tests can run side by side. The tests read
// the port really bound from `http.port` after the start, not from these parameters.
common_params loopback_params() {
    common_params params;
    params.hosts = {"127.0.0.1"};
    params.port = 0;
    params.threads_http = 2;
    params.n_parallel = 1;
    return params;
}

// A started HTTP context with the instance table registered over tagged handlers; `edit` may
// replace some of them first.
struct table_server {
    // Declaration order matters here: members are destroyed in reverse, so the HTTP context goes
    // first, then the route record, and the server context that the record refers to goes last.
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params = loopback_params();
    std::unique_ptr<server_routes> routes;
    server_http_context http;

    explicit table_server(const std::function<void(server_routes &)> & edit = nullptr) {
        routes = std::make_unique<server_routes>(params, *ctx);
        // Tagging comes before the edit, since it assigns every callable the table names and would
        // overwrite a replacement made earlier.
        tag_every_handler(*routes);
        if (edit) {
            edit(*routes);
        }
        // Non-fatal checks are used because gtest's ASSERT macros cannot be used in a constructor.
        // A failed step is reported and construction goes on.
        EXPECT_TRUE(http.init(params));
        register_routes(http, *routes);
        register_stream_routes(http, tagged("resume"), tagged("lookup"), tagged("evict"));
        // Set before the start, so that no request can arrive while the flag is still false.
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }

    ~table_server() {
        // The server threads must be finished before the members go, because a request still
        // running would call into a route record already destroyed. `join` follows `stop`, which
        // is what lets the threads end.
        http.stop();
        http.join();
    }
};

// The router's route set over tagged instance handlers and tagged router handlers; its children
// are never started. The slot-action gate reads `gate`.
struct router_route_server {
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params = loopback_params();
    // Kept apart from `params` so that a test can change the host list the gate looks at while the
    // server runs, without touching the settings the HTTP context was started with.
    common_params gate = loopback_params();
    std::unique_ptr<server_routes> routes;
    std::unique_ptr<server_models_routes> router;
    server_http_context http;

    router_route_server() {
        tarn_test::router_kit::get();                        // an empty hub cache of its own
        // The last argument 1 overwrites a value inherited from the environment. It is set before
        // the router's routes are made, so that their construction already sees it.
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);   // nothing may reach the network
        router = tarn_test::router_make_routes(params, "/nonexistent/child");
        // One proxy tag per method, so an answer tells both that the row was forwarded and through
        // which of the three callables it went.
        router->proxy_get = tagged("proxy GET");
        router->proxy_post = tagged("proxy POST");
        router->proxy_websocket = tagged_socket("proxy WEBSOCKET");
        router->handle_router_props = tagged("router props");
        router->handle_models_list = tagged("model list");
        router->start_download = tagged("download");
        router->handle_models_load = tagged("load");
        router->handle_models_unload = tagged("unload");
        router->handle_models_sse = tagged("model events");
        router->handle_models_delete = tagged("delete");
        router->stream_resume = tagged("resume");
        router->streams_lookup = tagged("lookup");
        router->stream_stop = tagged("evict");
        routes = std::make_unique<server_routes>(params, *ctx);
        tag_every_handler(*routes);
        EXPECT_TRUE(http.init(params));
        router_register_routes(http, *routes, *router, gate);
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }

    ~router_route_server() {
        http.stop();
        http.join();
        // Runs after the HTTP threads have ended, so no request can ask for a model while the set
        // is being emptied.
        router->models.unload_all();
    }

    // What the row answers: the tag of the handler that served it.
    std::string answer(const server_route & row) {
        if (row.method == server_route_method::websocket) {
            return socket_text(http.port, row.path);
        }
        const reply r = call(http.port, row);
        if (r.status != 200) {
            // A failed request is turned into text such as "status 404" instead of being parsed,
            // so the caller's comparison shows the status next to the expected tag.
            return "status " + std::to_string(r.status);
        }
        return common_json::parse(r.body).at("slot").get<std::string>();
    }
};

// Builds the exact bytes, with the keys in the order code, message, type, because callers compare
// whole bodies. `error_body(500, "boom", "server_error")` gives
// {"error":{"code":500,"message":"boom","type":"server_error"}}. The message is inserted without
// escaping, so it must hold no quotes or backslashes.
std::string error_body(int code, const std::string & message, const std::string & type) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"(","type":")" + type +
           R"("}})";
}

}   // namespace

TEST(RouteTable, EveryRowReachesItsHandler) {
    table_server s;
    for (const server_route & row : server_route_table()) {
        SCOPED_TRACE(row_name(row));
        if (row.method == server_route_method::websocket) {
            // Socket rows are sent to `row.path` unchanged, without the parameter filling that
            // `call` applies to HTTP rows.
            EXPECT_EQ(socket_text(s.http.port, row.path), handler_tag(row));
            continue;
        }
        const reply r = call(s.http.port, row);
        // Fatal, because the body of a failed request need not hold a "slot" key and reading it
        // would hide the real status.
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(common_json::parse(r.body).at("slot"), handler_tag(row));
    }

    // the slot number arrives as the path parameter
    const reply slot = test_client::request(s.http.port, "POST", "/slots/0?action=save", "{}");
    EXPECT_EQ(common_json::parse(slot.body).at("params").at("id_slot"), "0");
    // Query values land in the same parameter map as path values, so a handler reads "action" and
    // "id_slot" in the same way.
    EXPECT_EQ(common_json::parse(slot.body).at("params").at("action"), "save");

    struct miss_case {
        const char * method;
        const char * target;
    };
    // A known path with a method it is not registered for answers 404 just like an unknown path.
    // "POST /slots" misses because the POST route wants an id segment after it.
    const miss_case misses[] = {
        {"POST", "/slots"}, {"GET", "/completion"}, {"DELETE", "/health"}, {"POST", "/health"}, {"GET", "/v1/rerank"},
    };
    for (const auto & m : misses) {
        EXPECT_EQ(test_client::request(s.http.port, m.method, m.target, "{}").status, 404)
            << m.method << " " << m.target;
    }

    // one handler per path, the first registered: 40 routes less the second "/props" and
    // "/lora-adapters", plus the two stream paths; the WebSocket is not among them
    EXPECT_EQ(s.http.handlers.size(), 40u);
    EXPECT_EQ(s.http.handlers.count("/v1/realtime"), 0u);
    tarn_test::handler_request hr;
    // Calls the stored handler directly, without HTTP, to show which of the two "/props" handlers
    // the map kept: the GET one, whose row comes first.
    const std::string props = tarn_test::drive_response(s.http.handlers.at("/props")(hr.req));
    EXPECT_EQ(common_json::parse(props).at("slot"), "GET /props");
}

TEST(RouteTable, PathsShareHandlersAsTheirFormsDo) {
    table_server s;
    // Gives the tag that answered, or "missing" for a status other than 200, so that two paths can
    // be compared by the handler behind them.
    const auto reached = [&](const char * method, const char * target) {
        const reply r = test_client::request(s.http.port, method, target, "{}");
        return r.status == 200 ? common_json::parse(r.body).at("slot").get<std::string>() : std::string("missing");
    };
    struct pair_case {
        const char * name;
        const char * method;
        const char * a;
        const char * b;
        bool same;
    };
    const pair_case cases[] = {
        {"health under both prefixes", "GET", "/health", "/v1/health", true},
        {"models under both prefixes", "GET", "/models", "/v1/models", true},
        {"native completion aliases", "POST", "/completion", "/completions", true},
        {"native and OpenAI completions", "POST", "/completions", "/v1/completions", false},
        {"native and OpenAI embeddings", "POST", "/embeddings", "/v1/embeddings", false},
        {"the four rerank paths", "POST", "/rerank", "/v1/reranking", true},
        {"speech: native and OpenAI", "POST", "/tts", "/v1/audio/speech", false},
        {"chat and its token count", "POST", "/v1/chat/completions", "/v1/chat/completions/input_tokens", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = reached(c.method, c.a);
        const std::string b = reached(c.method, c.b);
        // Two unregistered paths would both give "missing" and so pass as sharing a handler; these
        // checks rule that out before the comparison.
        ASSERT_NE(a, "missing");
        ASSERT_NE(b, "missing");
        EXPECT_EQ(a == b, c.same) << a << " / " << b;
    }
    // one path, two methods, two handlers
    const reply get = test_client::request(s.http.port, "GET", "/props");
    const reply post = test_client::request(s.http.port, "POST", "/props", "{}");
    // The HTTP server tells the methods apart even though the path map holds one handler for
    // "/props".
    EXPECT_NE(common_json::parse(get.body).at("slot"), common_json::parse(post.body).at("slot"));
}

TEST(RouteTable, RealtimeIsAWebSocketRoute) {
    table_server s;
    std::vector<std::string> sockets;
    for (const server_route & row : server_route_table()) {
        if (row.method == server_route_method::websocket) {
            sockets.push_back(row.path);
        }
    }
    // Compares the whole list, so a second WebSocket row added to the table fails here and has to
    // be entered on purpose.
    EXPECT_EQ(sockets, std::vector<std::string>{"/v1/realtime"});
    EXPECT_EQ(socket_text(s.http.port, "/v1/realtime"), "WEBSOCKET /v1/realtime");
}

TEST(RouteTable, RowsSharingAHandlerShareTheirRouterMark) {
    for (const server_route & row : server_route_table()) {
        for (const server_route & other : server_route_table()) {
            // Equal tags mean a shared handler. The marks are cast to int so that gtest can print
            // them when they differ.
            if (handler_tag(row) == handler_tag(other)) {
                EXPECT_EQ((int) row.in_router, (int) other.in_router) << row_name(row) << " / " << row_name(other);
            }
        }
    }
}

TEST(RouterRouteSet, EveryRowIsAnsweredAsItsMarkSays) {
    router_route_server s;
    std::set<std::string> not_forwarded;
    for (const server_route & row : server_route_table()) {
        SCOPED_TRACE(row_name(row));
        // Stays empty if a row carries a mark without a case below, and the comparison with the
        // answer then fails.
        std::string want;
        switch (row.in_router) {
            // The tag names the first row of the handler, so "GET /v1/health" is expected to
            // answer "GET /health".
            case server_route_in_router::own: want = handler_tag(row); break;
            case server_route_in_router::proxy: want = std::string("proxy ") + method_name(row.method); break;
            case server_route_in_router::router_props: want = "router props"; break;
            case server_route_in_router::model_list: want = "model list"; break;
            case server_route_in_router::slot_actions: want = "proxy POST"; break;   // the gate is open on loopback
        }
        const std::string got = s.answer(row);
        EXPECT_EQ(got, want);
        // `rfind` with position 0 is a prefix test. The set is filled from the real answers, not
        // from the marks, so the comparison after the loop also catches a row whose mark was
        // changed in the table. "POST /props" is absent from the expected set and so has to be
        // forwarded.
        if (got.rfind("proxy ", 0) != 0) {
            not_forwarded.insert(row_name(row));
        }
    }
    // the router answers these itself: its own health, properties and model list
    const std::set<std::string> own = {"GET /health", "GET /v1/health", "GET /props", "GET /models", "GET /v1/models"};
    EXPECT_EQ(not_forwarded, own);

    // the model management and stream-session routes around the table
    struct extra_case {
        const char * method;
        const char * target;
        const char * tag;
    };
    const extra_case extras[] = {
        {"POST", "/models", "download"},          {"POST", "/models/load", "load"},
        {"POST", "/models/unload", "unload"},     {"GET", "/models/sse", "model events"},
        {"DELETE", "/models", "delete"},          {"GET", "/v1/stream?conv_id=c1", "resume"},
        {"POST", "/v1/streams/lookup", "lookup"}, {"DELETE", "/v1/stream?conv_id=c1", "evict"},
    };
    for (const auto & c : extras) {
        const reply r = test_client::request(s.http.port, c.method, c.target, "{}");
        ASSERT_EQ(r.status, 200) << c.method << " " << c.target;
        // "/models" serves three methods here: the table's GET, and the POST and DELETE registered
        // beside it, which must reach "download" and "delete" without shadowing one another.
        EXPECT_EQ(common_json::parse(r.body).at("slot"), c.tag) << c.method << " " << c.target;
    }
}

TEST(RouterRouteSet, SlotActionsPassTheGateBeforeTheyAreForwarded) {
    router_route_server s;
    // Baseline with the gate on its loopback host, so that the later refusal can be put down to
    // the host change alone.
    EXPECT_EQ(test_client::request(s.http.port, "POST", "/slots/0?action=save", "{}").status, 200);
    // Takes effect on a server already running, which shows that the gate reads these parameters
    // at each request and not once at registration.
    s.gate.hosts = {"0.0.0.0"};   // exposed without an API key: the router refuses slot actions itself
    const reply refused = test_client::request(s.http.port, "POST", "/slots/0?action=save", "{}");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(common_json::parse(refused.body).at("error").at("message"), slot_actions_refused_message);
    // other forwarded routes do not pass the gate
    EXPECT_EQ(common_json::parse(test_client::request(s.http.port, "POST", "/completion", "{}").body).at("slot"),
              "proxy POST");
}

TEST(RouteTable, StreamSessionRoutes) {
    table_server s;
    struct stream_case {
        const char * method;
        const char * target;
        const char * tag;
    };
    const stream_case cases[] = {
        {"GET", "/v1/stream?conv_id=c1", "resume"},
        {"POST", "/v1/streams/lookup", "lookup"},
        {"DELETE", "/v1/stream?conv_id=c1", "evict"},
    };
    for (const auto & c : cases) {
        const reply r = test_client::request(s.http.port, c.method, c.target, R"({"conversation_ids":["c1"]})");
        ASSERT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(common_json::parse(r.body).at("slot"), c.tag) << c.target;
    }
    // The path exists for GET and DELETE, so this pins that an unregistered method on it is a
    // miss.
    EXPECT_EQ(test_client::request(s.http.port, "POST", "/v1/stream").status, 404);
}

TEST(RouteTable, ErrorWrapperAnswers) {
    struct wrap_case {
        const char * name;
        std::function<void()> thrower;
        int status;
        // Left empty where the message text comes from the JSON library; the loop then checks the
        // type and that a message is present.
        std::string body;
    };
    // The cases pin how the wrapper sorts what is thrown: invalid arguments and JSON errors give
    // 400 with the exception's text, another standard exception gives 500 with its text, and a
    // value such as 42 gives 500 with a fixed message. In the last case the invalid byte must come
    // back replaced, as it could not stand in a JSON string.
    const wrap_case cases[] = {
        {"invalid argument", [] { throw std::invalid_argument("bad"); }, 400,
         error_body(400, "bad", "invalid_request_error")},
        {"JSON access", [] { (void) common_json::object().at("missing"); }, 400, ""},
        {"other standard exception", [] { throw std::runtime_error("boom"); }, 500,
         error_body(500, "boom", "server_error")},
        {"not a standard exception", [] { throw 42; }, 500, error_body(500, "unknown error", "server_error")},
        {"invalid UTF-8 in the message", [] { throw std::invalid_argument("bad \xff"); }, 400,
         error_body(400, "bad \xef\xbf\xbd", "invalid_request_error")},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto thrower = c.thrower;
        // The return type is spelled out because `return nullptr` alone would make the lambda
        // return the null pointer type. That line is not reached in these cases, since the thrower
        // throws first.
        const handler_t wrapped = make_error_wrapper([thrower](const server_http_req &) -> server_http_res_ptr {
            thrower();
            return nullptr;
        });
        tarn_test::handler_request hr;
        server_http_res_ptr res = wrapped(hr.req);
        // Fatal, as the lines below dereference the response.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->content_type, "application/json; charset=utf-8");
        if (!c.body.empty()) {
            EXPECT_EQ(res->data, c.body);
        } else {
            const common_json err = common_json::parse(res->data).at("error");
            EXPECT_EQ(err.at("type"), "invalid_request_error");
            EXPECT_FALSE(err.at("message").get<std::string>().empty());
        }
    }

    // a normal answer passes through untouched
    const handler_t ok = make_error_wrapper([](const server_http_req &) {
        auto res = std::make_unique<server_http_res>();
        // 202 differs from the default status, so a wrapper that reset the status would show up
        // here.
        res->status = 202;
        res->data = "as is";
        return res;
    });
    tarn_test::handler_request hr;
    const server_http_res_ptr res = ok(hr.req);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->data, "as is");
}

TEST(RouteTable, RegisteredHandlersRunUnderTheWrapper) {
    // Uses the edit hook to swap two tagged handlers for throwing ones before registration. The
    // exceptions must come back as ordinary HTTP answers, which shows that the registration adds
    // the wrapper and that handlers need not do it themselves.
    table_server s([](server_routes & r) {
        r.post_completions = [](const server_http_req &) -> server_http_res_ptr { throw std::invalid_argument("bad"); };
        r.get_props = [](const server_http_req &) -> server_http_res_ptr { throw 42; };
    });
    const reply bad = test_client::request(s.http.port, "POST", "/completion", "{}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":{"code":400,"message":"bad","type":"invalid_request_error"}})");
    // Checked over HTTP as well, so that the content type set by the wrapper is seen to reach the
    // client.
    EXPECT_EQ(bad.headers.at("content-type"), "application/json; charset=utf-8");

    const reply unknown = test_client::request(s.http.port, "GET", "/props");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, error_body(500, "unknown error", "server_error"));
}
