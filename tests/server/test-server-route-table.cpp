// The instance route table over HTTP on 127.0.0.1: every method and path reaches the handler of
// its slot (the handlers replaced by ones that name their slot, as the router replaces them), the
// stream-session routes, and the error wrapper's answers.
#include "api/server-route-table.h"

#include "params/common-params.h"
#include "base/json.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using test_client::reply;

namespace {

using handler_t = server_http_context::handler_t;

// The 28 slots of the route record, in slot order; slot 15 is the realtime WebSocket.
handler_t server_routes::*const SLOTS[] = {
    &server_routes::get_health,
    &server_routes::get_metrics,
    &server_routes::get_slots,
    &server_routes::post_slots,
    &server_routes::get_props,
    &server_routes::post_props,
    &server_routes::post_infill,
    &server_routes::post_completions,
    &server_routes::post_completions_oai,
    &server_routes::post_chat_completions,
    &server_routes::post_chat_input_tokens,
    &server_routes::post_chat_control,
    &server_routes::post_responses_oai,
    &server_routes::post_responses_input_tokens,
    &server_routes::post_transcriptions_oai,
    nullptr,
    &server_routes::post_apply_template,
    &server_routes::get_models,
    &server_routes::post_tokenize,
    &server_routes::post_detokenize,
    &server_routes::post_embeddings,
    &server_routes::post_embeddings_oai,
    &server_routes::post_rerank,
    &server_routes::post_tts,
    &server_routes::post_speech_oai,
    &server_routes::post_decision,
    &server_routes::get_lora_adapters,
    &server_routes::post_lora_adapters,
};

// Answers {"slot": tag, "params": the request's parameters}.
handler_t tagged(const common_json & tag) {
    // The tag is copied into the closure because the handler outlives this call, and callers pass
    // temporaries such as "resume". The same helper takes numbers and strings, since a tag is any
    // JSON value.
    return [tag](const server_http_req & req) {
        auto res = std::make_unique<server_http_res>();
        // The parameters are echoed back so that a test can see what the routing extracted from
        // the path and the query, as the /slots/0?action=save check does.
        res->data = common_json{{"slot", tag}, {"params", common_json(req.params)}}.dump();
        return res;
    };
}

// A started HTTP context with the instance table registered over tagged handlers; `edit` may
// replace some of them first.
struct table_server {
    // Members are destroyed in reverse order: the HTTP context goes first, then the routes, and
    // last this context, which the routes are built from. Keep the declaration order.
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params;
    std::unique_ptr<server_routes> routes;
    server_http_context http;

    // The constructor leaves the server running. Its checks are EXPECT because a gtest ASSERT
    // returns from the function and cannot be used in a constructor, so a failed init is recorded
    // and the steps after it still run.
    explicit table_server(const std::function<void(server_routes &)> & edit = nullptr) {
        params.hosts = {"127.0.0.1"};
        // Port 0 asks the system for a free port, so tests connect to http.port and not to a fixed
        // number.
        params.port = 0;
        params.threads_http = 2;
        params.n_parallel = 1;
        routes = std::make_unique<server_routes>(params, *ctx);
        // The index in SLOTS becomes the tag: index 7 makes post_completions answer {"slot":7}.
        // The null entry at 15 has to be skipped, as there is no member to assign through it.
        for (size_t slot = 0; slot < std::size(SLOTS); slot++) {
            if (SLOTS[slot]) {
                (*routes).*SLOTS[slot] = tagged((int) slot);
            }
        }
        // This handler takes a connection as well as a request, so it does not fit the member
        // pointer type of SLOTS and is set by hand. It names its slot in a text message before
        // closing, which is what the WebSocket test reads.
        routes->realtime = [](const server_http_req &, server_http_context::ws_conn & conn) {
            conn.send_text("slot 15");
            conn.close();
        };
        // The edit comes after the tagging, so its handlers replace the tagged ones, and before
        // register_routes, so the table is built from them. A default nullptr gives an empty
        // function, which tests false here.
        if (edit) {
            edit(*routes);
        }
        EXPECT_TRUE(http.init(params));
        register_routes(http, *routes);
        register_stream_routes(http, tagged("resume"), tagged("lookup"), tagged("evict"));
        // The flag is set before start, so no request can arrive while it is still unset.
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }

    // This body runs before any member is destroyed, so the server is stopped and joined while the
    // routes and their handlers still exist.
    ~table_server() {
        http.stop();
        http.join();
    }
};

// The result is compared with replies as text, so the order code, message, type and the lack of
// spaces matter. The message is inserted without JSON escaping: pass only text that needs none,
// with no quotes or backslashes.
std::string error_body(int code, const std::string & message, const std::string & type) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"(","type":")" + type +
           R"("}})";
}

}   // namespace

TEST(RouteTable, EveryPathReachesItsSlot) {
    table_server s;
    struct path_case {
        const char * method;
        const char * target;
        int slot;
    };
    // Aliases share a number while look-alikes do not: /completion and /completions both give 7,
    // but /v1/completions gives 8. Slot 15 has no row because a plain request does not reach a
    // WebSocket handler.
    const path_case cases[] = {
        {"GET", "/health", 0},
        {"GET", "/v1/health", 0},
        {"GET", "/metrics", 1},   // registered whatever the options: the handler refuses on its own
        {"GET", "/props", 4},
        {"POST", "/props", 5},
        {"GET", "/models", 17},
        {"GET", "/v1/models", 17},
        {"POST", "/completion", 7},
        {"POST", "/completions", 7},
        {"POST", "/v1/completions", 8},
        {"POST", "/chat/completions", 9},
        {"POST", "/v1/chat/completions", 9},
        {"POST", "/v1/chat/completions/control", 11},
        {"POST", "/v1/responses", 12},
        {"POST", "/responses", 12},
        {"POST", "/v1/audio/transcriptions", 14},
        {"POST", "/audio/transcriptions", 14},
        {"POST", "/tts", 23},
        {"POST", "/v1/audio/speech", 24},
        {"POST", "/audio/speech", 24},
        {"POST", "/infill", 6},
        {"POST", "/embedding", 20},
        {"POST", "/embeddings", 20},
        {"POST", "/v1/embeddings", 21},   // the OpenAI form, not the native one
        {"POST", "/rerank", 22},
        {"POST", "/reranking", 22},
        {"POST", "/v1/rerank", 22},
        {"POST", "/v1/reranking", 22},
        {"POST", "/v1/kairos", 25},
        {"POST", "/tokenize", 18},
        {"POST", "/detokenize", 19},
        {"POST", "/apply-template", 16},
        {"POST", "/chat/completions/input_tokens", 10},
        {"POST", "/v1/chat/completions/input_tokens", 10},
        {"POST", "/responses/input_tokens", 13},
        {"POST", "/v1/responses/input_tokens", 13},
        {"GET", "/lora-adapters", 26},
        {"POST", "/lora-adapters", 27},
        {"GET", "/slots", 2},
        {"POST", "/slots/0", 3},
    };
    for (const auto & c : cases) {
        const reply r = test_client::request(s.http.port, c.method, c.target, "{}");
        // A wrong status ends the test here, before the body is parsed as a tagged answer it may
        // not be.
        ASSERT_EQ(r.status, 200) << c.method << " " << c.target;
        EXPECT_EQ(common_json::parse(r.body).at("slot"), c.slot) << c.method << " " << c.target;
    }

    // the slot number arrives as the path parameter
    const reply slot = test_client::request(s.http.port, "POST", "/slots/0?action=save", "{}");
    // Path and query parameters land in the same map, and both arrive as strings: "0", not the
    // number 0.
    EXPECT_EQ(common_json::parse(slot.body).at("params").at("id_slot"), "0");
    EXPECT_EQ(common_json::parse(slot.body).at("params").at("action"), "save");

    struct miss_case {
        const char * method;
        const char * target;
    };
    // Each of these paths is served under another method, and POST /slots also lacks the slot
    // number its route needs. The expected answer is 404 in every case, not 405.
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
    // The handler is called straight from the map, without HTTP. Of the two "/props" routes the
    // GET one answers 4 and the POST one 5, so a 4 shows which was kept.
    const std::string props = tarn_test::drive_response(s.http.handlers.at("/props")(hr.req));
    EXPECT_EQ(common_json::parse(props).at("slot"), 4);
}

TEST(RouteTable, RealtimeIsAWebSocketRoute) {
    table_server s;
    namespace net = test_client::net;
    net::io_context ioc;
    test_client::ws_stream ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.http.port});
    // The handshake sends the HTTP upgrade for this path. Like connect and read, this form throws
    // on failure, which gtest reports as a failed test.
    ws.handshake("127.0.0.1", "/v1/realtime");
    test_client::beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(test_client::beast::buffers_to_string(buf.data()), "slot 15");
}

TEST(RouteTable, StreamSessionRoutes) {
    table_server s;
    struct stream_case {
        const char * method;
        const char * target;
        const char * tag;
    };
    // GET and DELETE share one path, so only the tag shows that the method chose the right
    // handler. The tags follow the argument order of register_stream_routes.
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
    // The path exists for GET and DELETE only.
    EXPECT_EQ(test_client::request(s.http.port, "POST", "/v1/stream").status, 404);
}

TEST(RouteTable, ErrorWrapperAnswers) {
    struct wrap_case {
        const char * name;
        std::function<void()> thrower;
        int status;
        std::string body;
    };
    // An empty body means the message is the JSON library's own wording, so only its type and
    // presence are checked. The thrown 42 carries no text, hence the fixed "unknown error". The
    // byte 0xff cannot occur in UTF-8, so the expected message holds EF BF BD, the replacement
    // character U+FFFD, in its place.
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
        // The return type is spelled out because a lone return nullptr would be deduced as
        // nullptr_t. That return only satisfies the signature, since every thrower in the table
        // throws first.
        const handler_t wrapped = make_error_wrapper([thrower](const server_http_req &) -> server_http_res_ptr {
            thrower();
            return nullptr;
        });
        tarn_test::handler_request hr;
        server_http_res_ptr res = wrapped(hr.req);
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
        // Neither 202 nor a body that is not JSON matches an error answer, so a reply rebuilt by
        // the wrapper would show.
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
    // These two handlers throw unwrapped. The 400 and 500 below can only come about if
    // register_routes puts the wrapper around what it registers.
    table_server s([](server_routes & r) {
        r.post_completions = [](const server_http_req &) -> server_http_res_ptr { throw std::invalid_argument("bad"); };
        r.get_props = [](const server_http_req &) -> server_http_res_ptr { throw 42; };
    });
    const reply bad = test_client::request(s.http.port, "POST", "/completion", "{}");
    EXPECT_EQ(bad.status, 400);
    // The body is written out in full here, so this check does not depend on error_body.
    EXPECT_EQ(bad.body, R"({"error":{"code":400,"message":"bad","type":"invalid_request_error"}})");
    EXPECT_EQ(bad.headers.at("content-type"), "application/json; charset=utf-8");

    const reply unknown = test_client::request(s.http.port, "GET", "/props");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, error_body(500, "unknown error", "server_error"));
}
