// A router on loopback whose children answer HTTP: requests reach the child of the model they
// name (alias or name), an unloaded model is loaded on demand, the name check's answers, a
// conversation superseded while its model loads, a child that fails during its load, the active
// request count while an answer streams, and the wait for a model on its own.
#include "common-log-file.h"
#include "router-http-fixture.h"
#include "router/server-router-proxy.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <future>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// SetUp only prepares the preset file and the children. Each test then sets its params and child
// scripts and calls start() last, as the server is built from them.
class RouterRouting : public tarn_test::router_http_test {
protected:
    void SetUp() override {
        prepare("routing",
                "[m]\nmodel = /m.nabf\nalias = ma\n\n[slow]\nmodel = /s.nabf\n\n"
                "[bad]\nmodel = /b.nabf\n\n[other]\nmodel = /o.nabf\nalias = ma2\n",
                4, {"m", "slow", "bad", "other"});
    }

    // The router's routes over the child double, served on a free port.
    void start() {
        // Adds /metrics to the served routes as a forwarded GET. The wrapper turns an exception
        // from the forwarding into an HTTP error answer.
        serve_routes(ROUTER_HTTP_CHILD_BIN, [](server_http_context & h, server_models_routes & r) {
            h.get("/metrics", make_error_wrapper(r.proxy_get));
        });
    }

    // Usable only after start(), which creates the routes object.
    server_models & models() { return routes->models; }
    server_model_meta meta(const std::string & name) { return tarn_test::router_meta(models(), name); }
    // Gives -1 for an unknown name, so a missing model is not taken for one with no requests.
    int active_requests(const std::string & name) {
        std::lock_guard<std::mutex> lock(models().mutex);
        auto it = models().models.find(name);
        return it == models().models.end() ? -1 : it->second.active_requests;
    }
    // Gives 0 when no request owns the conversation, which lets the tests wait for a value other
    // than 0. The conversation map has its own mutex, apart from that of the models.
    int64_t conv_seq(const std::string & id) {
        std::lock_guard<std::mutex> lock(models().conv_map.mutex);
        auto it = models().conv_map.owners.find(id);
        return it == models().conv_map.owners.end() ? 0 : it->second.seq;
    }

    // Sends a real HTTP request and blocks until the whole answer is there, so tests that act in
    // the meantime run it in another thread. The query must bring its own "?".
    test_client::reply post(const std::string & body, const std::string & query = "",
                            const std::map<std::string, std::string> & headers = {}) {
        return test_client::request(http->port, "POST", "/v1/chat/completions" + query, body, headers);
    }
};

}   // namespace

// One request covers the whole way: alias lookup, load on demand, waiting for the child and
// forwarding with the child's token. The answer names "m", not the alias that was sent.
TEST_F(RouterRouting, AliasPostForAnUnloadedModelLoadsItAndReachesItsChild) {
    start();
    const int64_t before = server_time_ms();
    const test_client::reply r = post(R"({"model":"ma","messages":[]})");
    ASSERT_EQ(r.status, 200) << r.body;   // the child answers 401 without its token
    const common_json j = common_json::parse(r.body);
    EXPECT_EQ(j.at("model"), "m");
    EXPECT_EQ(j.at("method"), "POST");
    EXPECT_EQ(j.at("target"), "/v1/chat/completions");
    EXPECT_EQ(meta("m").status, SERVER_MODEL_STATUS_LOADED);
    // Being used for a completion updates the time stamp; the start time was taken before the
    // request, so equal values are fine.
    EXPECT_GE(meta("m").last_used, before);
    EXPECT_EQ(meta("other").status, SERVER_MODEL_STATUS_UNLOADED);
}

TEST_F(RouterRouting, NameCheckAnswers) {
    // Autoload is on, so the "not loaded" answers below can only come from the query parameter.
    params.models_autoload = true;
    start();
    // A name that is missing or is not a string gives the same message. The values "yes" and
    // "TRUE" do not switch autoload on: they act like "false" and override the setting.
    const struct {
        const char * body;
        const char * query;
        int status;
        const char * message;
    } cases[] = {
        {R"({"messages":[]})", "", 400, "model name is missing from the request"},
        {R"({"model":7})", "", 400, "model name is missing from the request"},
        {R"({"model":"nobody"})", "", 400, "model 'nobody' not found"},
        {R"({"model":"m"})", "?autoload=false", 400, "model is not loaded"},
        {R"({"model":"ma"})", "?autoload=yes", 400, "model is not loaded"},
        {R"({"model":"m"})", "?autoload=TRUE", 400, "model is not loaded"},
    };
    for (const auto & c : cases) {
        const test_client::reply r = post(c.body, c.query);
        EXPECT_EQ(r.status, c.status) << c.body << c.query;
        EXPECT_EQ(error_message(r), c.message) << c.body << c.query;
        EXPECT_EQ(common_json::parse(r.body).at("error").at("type"), "invalid_request_error");
    }
    // A body that is not JSON is also the client's error and gets 400, not 500.
    EXPECT_EQ(post("{not json").status, 400);
    EXPECT_EQ(meta("m").status, SERVER_MODEL_STATUS_UNLOADED);   // nothing was loaded
}

TEST_F(RouterRouting, AutoloadOffBySettingIsOverriddenByTheParameter) {
    params.models_autoload = false;
    start();
    EXPECT_EQ(error_message(post(R"({"model":"m"})")), "model is not loaded");
    // The parameter wins over the setting for this one request. The next post works without it
    // because the model is running by then.
    EXPECT_EQ(post(R"({"model":"m"})", "?autoload=1").status, 200);
    EXPECT_EQ(post(R"({"model":"m"})").status, 200);   // running now
}

TEST_F(RouterRouting, SecondPostOfAConversationSupersedesTheFirstWhileTheModelLoads) {
    // The child reports that it is loading and then waits for the file go-slow, so the test
    // decides when the load ends.
    kit.script("slow", "serve\nloading\nwait-file go-slow\nready\nwait-exit\n");
    start();
    const std::map<std::string, std::string> conv = {{"X-Conversation-Id", "c1"}};
    auto first = std::async(std::launch::async, [&] { return post(R"({"model":"slow"})", "", conv); });
    // The first post must own the conversation before the second is sent, otherwise the two could
    // register in either order.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return conv_seq("c1") != 0; }));
    const int64_t first_seq = conv_seq("c1");
    auto second = std::async(std::launch::async, [&] { return post(R"({"model":"slow"})", "", conv); });
    // A higher number shows that the second post has taken over the conversation. Both are now
    // waiting for the same load.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return conv_seq("c1") > first_seq; }));
    EXPECT_EQ(meta("slow").status, SERVER_MODEL_STATUS_LOADING);
    router_kit::write_text(kit.children() / "go-slow", "go");

    const test_client::reply a = first.get();
    const test_client::reply b = second.get();
    // Ownership is checked again after the wait. The first post no longer holds the latest number
    // and is cancelled, while the second is forwarded.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(error_message(a), "request cancelled by a stop while the model was loading");
    EXPECT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(common_json::parse(b.body).at("model"), "slow");
}

TEST_F(RouterRouting, StoppedConversationIsCancelledWhenItsModelHasLoaded) {
    kit.script("slow", "serve\nloading\nwait-file go-slow\nready\nwait-exit\n");
    start();
    auto waiting = std::async(std::launch::async, [&] {
        // The header is written in lower case here and in mixed case in the test before; both must
        // be recognised.
        return post(R"({"model":"slow"})", "", {{"x-conversation-id", "c2"}});
    });
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return conv_seq("c2") != 0; }));
    {
        // what the stop route does for the conversation
        std::lock_guard<std::mutex> lock(models().conv_map.mutex);
        // With the entry gone, the waiting request finds no owner after the load and is cancelled,
        // although no newer request has replaced it.
        models().conv_map.owners.erase("c2");
    }
    router_kit::write_text(kit.children() / "go-slow", "go");
    const test_client::reply r = waiting.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), "request cancelled by a stop while the model was loading");
}

TEST_F(RouterRouting, ChildFailingDuringItsLoadAnswersFiveHundred) {
    // The child announces its load and then exits with code 3 without becoming ready, so the
    // waiting request has to notice the end of the process.
    kit.script("bad", "loading\nsleep 100\nexit 3\n");
    start();
    const test_client::reply r = post(R"({"model":"bad"})");
    // A failed load is an error of the server, so it answers 500 with "server_error", unlike the
    // 400 of the name checks.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_message(r), "model name=bad failed to load");
    EXPECT_EQ(common_json::parse(r.body).at("error").at("type"), "server_error");
    EXPECT_EQ(meta("bad").status, SERVER_MODEL_STATUS_UNLOADED);
}

TEST_F(RouterRouting, ActiveRequestsCountsAStreamingAnswerUntilItEnds) {
    start();
    models().load("m");
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return meta("m").status == SERVER_MODEL_STATUS_LOADED; }));
    EXPECT_EQ(active_requests("m"), 0);
    // Eight events with a delay of 60 ms keep the answer open for about half a second, long enough
    // to see the count at 1.
    auto streamed =
        std::async(std::launch::async, [&] { return post(R"({"model":"m","stream":true,"events":8,"delay_ms":60})"); });
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return active_requests("m") == 1; }));
    const test_client::reply r = streamed.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "text/event-stream");
    std::string want;
    for (int i = 0; i < 8; ++i) {
        want += "data: {\"model\":\"m\",\"i\":" + std::to_string(i) + "}\n\n";
    }
    // Comparing the whole body shows that the events pass through the router in order, with
    // nothing lost or added.
    EXPECT_EQ(r.body, want);
    // Polled, because the client can have the full answer a moment before the router lowers the
    // count.
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return active_requests("m") == 0; }));
}

TEST_F(RouterRouting, MetricsByAliasReachTheModelAndLeaveLastUsed) {
    start();
    models().load("m");
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return meta("m").status == SERVER_MODEL_STATUS_LOADED; }));
    const int64_t last_used = meta("m").last_used;
    // The time stamp counts in milliseconds, so a short pause makes sure that an update would show
    // as a different value.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const test_client::reply r = test_client::request(http->port, "GET", "/metrics?model=ma");
    ASSERT_EQ(r.status, 200) << r.body;
    const common_json j = common_json::parse(r.body);
    EXPECT_EQ(j.at("model"), "m");
    // The query reaches the child as it was sent, with the alias still in it.
    EXPECT_EQ(j.at("target"), "/metrics?model=ma");
    // Reading metrics does not count as use, so polling them leaves the model's last use
    // unchanged.
    EXPECT_EQ(meta("m").last_used, last_used);
    EXPECT_EQ(test_client::request(http->port, "GET", "/metrics").status, 400);
}

TEST_F(RouterRouting, ForwardingAModelThatIsNotThereOrNotRunningThrows) {
    start();
    static const std::function<bool()> never = [] { return false; };
    server_http_req req{{}, {}, "/v1/chat/completions", "", "{}", {}, never};
    // The text is checked inside the statement and the exception thrown again, so that the outer
    // check can confirm its type.
    EXPECT_THROW(
        {
            try {
                proxy_request(*routes, req, "POST", "gone", true, false);
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "model name=gone is not found");
                throw;
            }
        },
        std::runtime_error);
    // A known model that is not running gives std::invalid_argument, which is not a
    // std::runtime_error, so callers can tell it from an unknown name.
    EXPECT_THROW(
        {
            try {
                proxy_request(*routes, req, "POST", "m", true, false);
            } catch (const std::invalid_argument & e) {
                EXPECT_STREQ(e.what(), "model name=m is not running");
                throw;
            }
        },
        std::invalid_argument);
    // Neither failed call may leave a request counted as active.
    EXPECT_EQ(active_requests("m"), 0);
}

TEST_F(RouterRouting, WaitForAModel) {
    kit.script("slow", "serve\nloading\nwait-file go-slow\nready\nwait-exit\n");
    start();
    // a departed client ends the wait
    try {
        // The callback reports at once that the client has left. The child cannot be ready yet, as
        // go-slow has not been written, so the wait can only end by cancellation.
        ensure_model_ready(models(), "slow", [] { return true; });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "request cancelled while waiting for model name=slow");
    }
    EXPECT_THROW(ensure_model_ready(models(), "nobody", nullptr), std::runtime_error);

    // a loaded model: at once, nothing logged
    router_kit::write_text(kit.children() / "go-slow", "go");
    // True means that the call had to wait for the model; a null callback means that nothing can
    // cancel it.
    EXPECT_TRUE(ensure_model_ready(models(), "slow", nullptr));
    ASSERT_EQ(meta("slow").status, SERVER_MODEL_STATUS_LOADED);
    // Opened after the first wait, so only the call on the loaded model can add lines.
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    EXPECT_FALSE(ensure_model_ready(models(), "slow", nullptr));
    EXPECT_EQ(log.count("waiting until"), 0u);
}

TEST_F(RouterRouting, ModelBeingStoppedIsLoadedAnewOnceTheStopHasCompleted) {
    start();
    models().load("m");
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return meta("m").status == SERVER_MODEL_STATUS_LOADED; }));
    // Returns while the child may still be running, so the next call can meet a model that is on
    // its way down.
    models().unload("m");   // graceful: the child exits on the exit command
    // It must not take the stopping child for a ready one: it waits for the stop, loads the model
    // again and so returns true.
    EXPECT_TRUE(ensure_model_ready(models(), "m", nullptr));
    EXPECT_EQ(meta("m").status, SERVER_MODEL_STATUS_LOADED);
    EXPECT_EQ(post(R"({"model":"m"})").status, 200);
}

TEST(RouterAnswers, ErrorCodeBecomesTheStatus) {
    // One response is used for all the calls, so each helper must overwrite the status and body
    // left by the one before. The last call has to turn 404 back into 200.
    server_http_res res;
    // An error without a code falls back to 500.
    respond_error(res, common_json{{"message", "x"}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.data, R"({"error":{"message":"x"}})");
    respond_error(res, server_error_json("gone", ERROR_TYPE_NOT_FOUND));
    EXPECT_EQ(res.status, 404);
    respond_ok(res, common_json{{"success", true}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.data, R"({"success":true})");
}
