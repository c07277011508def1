// Cloud prediction compatibility: the "AIP_" settings, the request-format names, and the predict
// route over HTTP on 127.0.0.1, fanning instances out to stand-in route handlers.
#include "api/server-gcp-compat.h"

#include "params/common-params.h"
#include "base/json.h"
#include "api/server-route-table.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

using test_client::reply;

namespace {

// The order matters: aip_env pairs these names by index with its constructor arguments.
const char * const AIP_VARS[] = {"AIP_MODE", "AIP_HEALTH_ROUTE", "AIP_PREDICT_ROUTE", "AIP_HTTP_PORT"};

// Sets the four variables for its lifetime (nullptr: unset) and clears them afterwards.
struct aip_env {
    // Passing nullptr actively removes a variable, so nothing set outside the test leaks in. The
    // environment is shared by the whole process, so two of these must not overlap: the first one
    // destroyed would clear the other's values.
    explicit aip_env(const char * mode, const char * health = nullptr, const char * predict = nullptr,
                     const char * port = nullptr) {
        const char * values[] = {mode, health, predict, port};
        for (size_t i = 0; i < 4; i++) {
            if (values[i]) {
                // An empty string is set as an empty value, which differs from unsetting; the
                // settings test relies on that. The final 1 overwrites an existing value.
                setenv(AIP_VARS[i], values[i], 1);
            } else {
                unsetenv(AIP_VARS[i]);
            }
        }
    }
    // Clears the variables instead of restoring what they held before.
    ~aip_env() {
        for (const char * v : AIP_VARS) {
            unsetenv(v);
        }
    }
};

server_http_res_ptr text_answer(const std::string & data) {
    auto res = std::make_unique<server_http_res>();
    res->data = data;
    return res;
}

// Answers what it received: the path and the body as JSON.
server_http_res_ptr echo(const server_http_req & req) {
    // The body has to be JSON, as parse would otherwise throw. The path is reported as the handler
    // sees it, which includes the prefix.
    return text_answer(common_json{{"path", req.path}, {"body", common_json::parse(req.body)}}.dump());
}

// Holds up to `want` callers until all of them are inside at once; records the most seen together.
struct meeting {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Never goes down, which is why the waiters test it and not `inside`: once the first of three
    // callers leaves, `inside` drops to 2 and a caller waking up later would miss the meeting.
    int most = 0;
    int want = 3;
    void arrive() {
        // The wait below releases this lock while it sleeps; otherwise no second caller could get
        // in.
        std::unique_lock<std::mutex> lock(m);
        inside++;
        most = std::max(most, inside);
        // Sent after `most` is updated, so the third arrival wakes the two waiters and then passes
        // its own wait at once.
        cv.notify_all();
        // bounded so that a serial fan-out fails the test instead of hanging it
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return most >= want; });
        inside--;
    }
};

// An HTTP context on 127.0.0.1 under the prefix "/api" with stand-in routes and the prediction
// routes registered over them.
struct predict_server {
    common_params params;
    server_http_context http;
    meeting meet;

    predict_server() {
        params.hosts = {"127.0.0.1"};
        // Port 0 lets the system choose a free port, so runs do not collide; `http.port` is what
        // requests are sent to afterwards.
        params.port = 0;
        params.threads_http = 2;
        params.n_parallel = 1;
        params.api_prefix = "/api";
        EXPECT_TRUE(http.init(params));
        http.get("/health", [](const server_http_req &) { return text_answer(R"({"status":"ok"})"); });
        http.post("/v1/chat/completions", echo);
        http.post("/completion", echo);
        // Not JSON, so the prediction becomes a plain string; the empty answer of the next route
        // becomes null.
        http.post("/tokenize", [](const server_http_req &) { return text_answer("plain words"); });
        http.post("/detokenize", [](const server_http_req &) { return text_answer(""); });
        // An invalid argument is reported as a 400 error in the prediction, and the runtime error
        // of the next route as a 500.
        http.post("/apply-template", [](const server_http_req &) -> server_http_res_ptr {
            throw std::invalid_argument("bad template input");
        });
        http.post("/infill",
                  [](const server_http_req &) -> server_http_res_ptr { throw std::runtime_error("infill broke"); });
        // Throws an int, which a handler for std::exception does not catch; the prediction then
        // reads "unknown error".
        http.post("/embeddings", [](const server_http_req &) -> server_http_res_ptr { throw 7; });
        http.post("/rerank", [](const server_http_req &) -> server_http_res_ptr { return nullptr; });
        // A response with a `next` callback counts as streaming, which a prediction cannot carry,
        // so the instance gets an error.
        http.post("/slots/:id_slot", [](const server_http_req &) {
            auto res = std::make_unique<server_http_res>();
            res->next = [](std::string &) { return false; };
            return res;
        });
        // Reached under the format name "tokenizeMeet", derived from the path. The handler
        // captures this object's address, so the object must not move while the server runs.
        http.post("/tokenize/meet", [this](const server_http_req & req) {
            meet.arrive();
            return echo(req);
        });
        // Comes after the routes above, because the predict path is checked against those already
        // registered.
        register_gcp_compat(http);
        // No model is loaded here, so the flag is set by hand.
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }
    // Stopping and joining happens before the members are destroyed, so no handler can still be
    // using `meet`, which goes before `http`.
    ~predict_server() {
        http.stop();
        http.join();
    }
    reply predict(const std::string & body) { return test_client::request(http.port, "POST", "/api/predict", body); }
};

// The same object serves as the body of a failed request and as the prediction of a single failed
// instance.
common_json error_of(int code, const std::string & message, const std::string & type) {
    return common_json{{"error", common_json{{"code", code}, {"message", message}, {"type", type}}}};
}

}   // namespace

TEST(GcpCompat, SettingsFromTheEnvironment) {
    struct env_case {
        const char * mode;
        const char * health;
        const char * predict;
        const char * port;
        bool enabled;
        const char * want_health;
        const char * want_predict;
        int want_port;
    };
    // A route without a leading slash gains one, so "healthz" becomes "/healthz". The port accepts
    // leading blanks and a sign and ignores what follows the digits, so " +8081x" gives 8081. It
    // is read even when the mode is off, as the last row's -1 shows.
    const env_case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false, "", "/predict", 8080},
        {"PREDICTION", nullptr, nullptr, nullptr, true, "", "/predict", 8080},
        {"prediction", nullptr, nullptr, nullptr, false, "", "/predict", 8080},   // case-sensitive
        {"", "", "", "", false, "", "/predict", 8080},                            // empty counts as unset
        {"PREDICTION", "healthz", "predict", "9000", true, "/healthz", "/predict", 9000},
        {"PREDICTION", "/v2/ok", "/v2/models/m:predict", " +8081x", true, "/v2/ok", "/v2/models/m:predict", 8081},
        {"PREDICTION ", nullptr, nullptr, "-1", false, "", "/predict", -1},
    };
    for (const auto & c : cases) {
        // Lives for one pass of the loop, so each row starts from its own four values.
        aip_env env(c.mode, c.health, c.predict, c.port);
        const gcp_compat_config cfg = read_gcp_compat_config();
        const std::string label = std::string(c.mode ? c.mode : "(unset)") + " " + (c.port ? c.port : "(unset)");
        EXPECT_EQ(cfg.enabled, c.enabled) << label;
        EXPECT_EQ(cfg.health_route, c.want_health) << label;
        EXPECT_EQ(cfg.predict_route, c.want_predict) << label;
        EXPECT_EQ(cfg.port, c.want_port) << label;
    }

    // the flag alone decides whether a slash is added; the default is returned as given
    setenv("AIP_TEST_ROUTE", "x/y", 1);
    EXPECT_EQ(get_env_route("AIP_TEST_ROUTE", "d", true), "/x/y");
    EXPECT_EQ(get_env_route("AIP_TEST_ROUTE", "d", false), "x/y");
    unsetenv("AIP_TEST_ROUTE");
    EXPECT_EQ(get_env_route("AIP_TEST_ROUTE", "d", true), "d");

    {
        aip_env env("PREDICTION", nullptr, nullptr, "port");
        // There are no digits to convert, so the error reaches the caller instead of the default
        // 8080 being used.
        EXPECT_THROW(read_gcp_compat_config(), std::invalid_argument);
    }
    {
        // Larger than a 32-bit int can hold, which is reported as a different exception from text
        // without digits.
        aip_env env("PREDICTION", nullptr, nullptr, "99999999999");
        EXPECT_THROW(read_gcp_compat_config(), std::out_of_range);
    }
}

TEST(GcpCompat, RequestFormatNames) {
    // The pieces of a path are joined in camel case: responses, input and tokens give
    // "responsesInputTokens". Parameters such as ":id_slot" are left out, and empty pieces add
    // nothing. For "/v1x/a", removing "/v1" leaves "x/a", hence "xA". Two paths can share a name,
    // as the embeddings pair does.
    const std::pair<const char *, const char *> cases[] = {
        {"/v1/chat/completions", "chatCompletions"},
        {"/apply-template", "applyTemplate"},
        {"/responses/input_tokens", "responsesInputTokens"},
        {"/slots/:id_slot", "slots"},
        {"/v1/embeddings", "embeddings"},
        {"/embeddings", "embeddings"},
        {"/v1", "v1"},      // too short to lose its "/v1"
        {"/v1x/a", "xA"},   // the prefix is dropped by characters, not by segment
        {"/a--b", "aB"},
        {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(route_to_request_format(c.first), c.second) << c.first;
    }
}

TEST(GcpCompat, ModeOffAddsNoRoutes) {
    aip_env env(nullptr);
    server_http_context http;
    http.get("/health", [](const server_http_req &) { return text_answer("{}"); });
    register_gcp_compat(http);
    // Only the route added above remains: neither a predict route nor an extra health route
    // appears. The context needs no init, since just its handler table is inspected.
    EXPECT_EQ(http.handlers.size(), 1u);
}

TEST(GcpCompat, RequestLevelErrors) {
    aip_env env("PREDICTION", nullptr, nullptr, "0");   // the prediction port overrides --port
    predict_server s;
    // 129 is one above the limit, and each instance names an existing format, so the count is the
    // only reason to refuse the request.
    const std::string too_many = [] {
        common_json body{{"instances", common_json::array()}};
        for (int i = 0; i < 129; i++) {
            body["instances"].push_back(common_json{{"@requestFormat", "tokenize"}});
        }
        return body.dump();
    }();
    // These faults concern the body as a whole, so the reply itself is a 400 with no predictions,
    // unlike a fault in a single instance.
    const std::pair<std::string, std::string> cases[] = {
        {"[1,2]", "request body must be a JSON object"},
        {R"({"instance":[]})", "request body must include an array field named instances"},
        {R"({"instances":{"a":1}})", "request body must include an array field named instances"},
        {too_many, "instances array exceeds maximum size of 128"},
    };
    for (const auto & c : cases) {
        const reply r = s.predict(c.first);
        ASSERT_EQ(r.status, 400) << c.second;
        EXPECT_EQ(common_json::parse(r.body), error_of(400, c.second, "invalid_request_error"));
    }
    // The message comes from parsing, so only its type is compared.
    const reply bad = s.predict("{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(common_json::parse(bad.body).at("error").at("type"), "invalid_request_error");

    // An empty list is a valid request and gives an empty list of predictions.
    const reply empty = s.predict(R"({"instances":[]})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"predictions":[]})");
}

TEST(GcpCompat, InstancesBecomePredictionsInOrder) {
    // Both routes are given without a slash, yet they are reached as "/api/healthz" and
    // "/api/predict".
    aip_env env("PREDICTION", "healthz", "predict", "0");
    predict_server s;

    // the extra health route answers like "/health"
    const reply health = test_client::request(s.http.port, "GET", "/api/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");

    // Each position here matches the same position in `want`, so a new instance needs its expected
    // value inserted at the same index.
    const common_json instances = common_json::parse(R"([
        {"@requestFormat": "chatCompletions", "stream": true, "messages": [{"role": "user", "content": "hi"}]},
        {"@requestFormat": "/completion", "prompt": "p"},
        {"@requestFormat": "noSuchRoute"},
        {"@requestFormat": "tokenize"},
        {"@requestFormat": "detokenize"},
        5,
        {"prompt": "no format"},
        {"@requestFormat": 3},
        {"@requestFormat": "applyTemplate"},
        {"@requestFormat": "infill"},
        {"@requestFormat": "embeddings"},
        {"@requestFormat": "rerank"},
        {"@requestFormat": "slots"},
        {"@requestFormat": "/predict", "instances": []}
    ])");
    // In the first entry "stream" is forced to false and "@requestFormat" is removed before the
    // handler sees the body. The second shows that a full path works as a format name, and that
    // "stream" is not added where it was absent.
    const common_json want = common_json::array_from_values({
        common_json{{"path", "/api/v1/chat/completions"},
                    {"body", common_json::parse(R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})")}},
        common_json{{"path", "/api/completion"}, {"body", common_json{{"prompt", "p"}}}},
        error_of(400, "no handler registered for @requestFormat: noSuchRoute", "invalid_request_error"),
        common_json("plain words"),
        common_json(),
        error_of(400, "each instance must be a JSON object", "invalid_request_error"),
        error_of(400, "each instance must include a string @requestFormat", "invalid_request_error"),
        error_of(400, "each instance must include a string @requestFormat", "invalid_request_error"),
        error_of(400, "bad template input", "invalid_request_error"),
        error_of(500, "infill broke", "server_error"),
        error_of(500, "unknown error", "server_error"),
        error_of(500, "empty response from internal handler", "server_error"),
        error_of(400, "predict route does not support streaming responses", "invalid_request_error"),
        // the predict route does not reach itself
        error_of(400, "no handler registered for @requestFormat: /predict", "invalid_request_error"),
    });
    const reply r = s.predict(common_json{{"instances", instances}}.dump());
    // The reply is 200 even though ten of the fourteen instances fail; each failure stays in its
    // own place in the list.
    ASSERT_EQ(r.status, 200) << r.body;
    const common_json got = common_json::parse(r.body).at("predictions");
    // Must stop the test on a mismatch, because the loop below indexes both lists up to the
    // expected size.
    ASSERT_EQ(got.size(), want.size()) << r.body;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got.at(i), want.at(i)) << "instance " << i;
    }
}

TEST(GcpCompat, InstancesRunSideBySide) {
    aip_env env("PREDICTION", nullptr, nullptr, "0");
    predict_server s;
    // the three calls can only all finish promptly when they are inside the handler together;
    // 128 instances keep their order
    common_json instances = common_json::array();
    // The first three instances go to the meeting and the other 125 to the echo route. Both send
    // "n" back, which is how the order is checked.
    for (int i = 0; i < 128; i++) {
        instances.push_back(common_json{{"@requestFormat", i < 3 ? "tokenizeMeet" : "completion"}, {"n", i}});
    }
    const reply r = s.predict(common_json{{"instances", instances}}.dump());
    ASSERT_EQ(r.status, 200);
    const common_json got = common_json::parse(r.body).at("predictions");
    ASSERT_EQ(got.size(), 128u);
    for (int i = 0; i < 128; i++) {
        EXPECT_EQ(got.at(i).at("body").at("n"), i);
    }
    // A serial fan-out would leave this at 1, each caller waiting out its 20 seconds. It cannot
    // exceed 3, as only three instances use that route.
    EXPECT_EQ(s.meet.most, 3);
}

TEST(GcpCompatDeathTest, PredictRouteOnAnExistingRouteEndsTheProcess) {
    // Runs the child by starting the test program afresh, which is more reliable than a bare fork
    // when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "completion" gains its slash and so equals the route registered below.
    aip_env env("PREDICTION", nullptr, "completion", "0");
    server_http_context http;
    http.post("/completion", echo);
    // The statement runs in a child process, which must end with status 1 and print the message to
    // standard error; the test process itself goes on.
    EXPECT_EXIT(register_gcp_compat(http), testing::ExitedWithCode(1),
                "AIP_PREDICT_ROUTE=/completion conflicts with an existing tarn-server route");
}

// In prediction mode the HTTP context listens on AIP_HTTP_PORT instead of --port; outside it the
// variable is ignored; a port that is not a number fails the start.
TEST(GcpCompat, PredictionPortOverridesTheServerPort) {
    struct port_case {
        const char * mode;
        const char * port;
        bool ok;
        bool override_port;
    };
    // The first row ends up with port 0 from the variable and the second keeps port 1 from the
    // params. In the third, init returns false, so the conversion error does not escape as an
    // exception.
    const port_case cases[] = {
        {"PREDICTION", "0", true, true},
        {nullptr, "0", true, false},
        {"PREDICTION", "port", false, false},
    };
    for (const auto & c : cases) {
        // Adds the row's mode and port to the failure messages in this pass.
        SCOPED_TRACE(std::string(c.mode ? c.mode : "(unset)") + " " + c.port);
        aip_env env(c.mode, nullptr, nullptr, c.port);
        common_params params;
        params.hosts = {"127.0.0.1"};
        params.port = 1;   // init binds nothing; the port it settles on is what start would use
        params.threads_http = 1;
        server_http_context http;
        const bool ok = http.init(params);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            // Checked only after a successful init, since a failed one settles on no port.
            EXPECT_EQ(http.port, c.override_port ? 0 : 1);
        }
    }
}
