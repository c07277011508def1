// Model events for live clients: one copy per connected client, the event's members, the status
// changes a child's reports and exit produce, and a client that leaves freeing its worker.
#include "common-log-file.h"
#include "raw-http-client.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "api/server-route-table.h"
#include "router/server-router-events.h"
#include "router/server-router-routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Makes next() return null as soon as the queue is empty instead of waiting. Events already queued
// are still delivered first, so a loop with this predicate drains a client without blocking.
const std::function<bool()> stop_now = [] { return true; };

class RouterEvents : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models> m;

    void SetUp() override {
        // A loopback address keeps the tests from asking a real hub for anything. The preset file
        // then supplies the two names the tests load, and it must be written before the models are
        // built from params.
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        const fs::path p = kit.fresh("events") / "models.ini";
        router_kit::write_text(p, "[p]\nmodel = /p.nabf\n\n[f]\nmodel = /f.nabf\n");
        params.models_preset = p.string();
        for (const char * name : {"p", "f"}) {
            kit.clear_child(name);
        }
        m = tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN);
    }
    void TearDown() override { m->unload_all(); }

    // The client's events until one named `event` (that one included).
    static std::vector<common_json> events_until(server_models_sse_client & c, const std::string & event,
                                                 const std::string & status) {
        std::vector<common_json> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::function<bool()> timed_out = [end] { return std::chrono::steady_clock::now() > end; };
        while (server_task_result_ptr r = c.next(timed_out)) {
            out.push_back(r->to_json());
            const common_json & e = out.back();
            // Name and status must both match: while waiting for "loaded", a status_change with
            // "loading" is collected but does not end the loop. The model's name is not compared,
            // so callers must wait for a status that only one model can produce.
            if (e["event"] == event && e.contains("data") && e["data"].value("status", "") == status) {
                break;
            }
        }
        return out;
    }
};

TEST_F(RouterEvents, EveryClientGetsOneCopyAndAnEventWithoutDataHasNoDataMember) {
    server_models_sse_client a(m->events);
    server_models_sse_client b(m->events);
    EXPECT_EQ(b.client_id, a.client_id + 1);
    // A null pointer and a default-constructed JSON value are both JSON null, and neither event
    // may show a "data" member.
    m->notify_sse("models_reload", "*", nullptr);
    m->notify_sse("model_remove", "u/x", common_json());
    m->notify_sse("download_failed", "u/y", common_json{{"stopped", true}});
    // Each client is drained in full before the next one. If the two shared one copy of an event,
    // the second would come up short.
    for (server_models_sse_client * c : {&a, &b}) {
        std::vector<std::string> got;
        while (server_task_result_ptr r = c->next(stop_now)) {
            EXPECT_EQ(r->id, c->client_id);
            got.push_back(r->to_json().dump());
        }
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"model":"*","event":"models_reload"})", R"({"model":"u/x","event":"model_remove"})",
                           R"({"model":"u/y","event":"download_failed","data":{"stopped":true}})"}));
    }
}

TEST_F(RouterEvents, LeftClientsGetNothingAndLaterClientsSeeNoEarlierEvents) {
    // Held by pointer so the test decides when the client leaves, with one event still in its
    // queue.
    auto gone = std::make_unique<server_models_sse_client>(m->events);
    m->notify_sse("models_reload", "*", nullptr);
    {
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        // The id is copied first because reset() destroys the client, and the log line is expected
        // to name it.
        const int32_t id = gone->client_id;
        gone.reset();
        EXPECT_EQ(log.count("SSE client disconnected, removing client_id=" + std::to_string(id)), 1u);
    }
    {
        std::lock_guard<std::mutex> lock(m->events.mutex_results);
        EXPECT_TRUE(m->events.queue_results.empty());   // its queued event went with it
        EXPECT_TRUE(m->events.waiting_task_ids.empty());
    }
    server_models_sse_client later(m->events);
    EXPECT_EQ(later.next(stop_now), nullptr);
}

TEST_F(RouterEvents, ReadyAndExitReportsBecomeStatusChanges) {
    server_models_sse_client c(m->events);
    // default child double: loading, then ready with a memory report
    m->load("p");
    std::vector<common_json> got = events_until(c, "status_change", "loaded");
    ASSERT_FALSE(got.empty());
    const common_json & loaded = got.back();
    EXPECT_EQ(loaded["model"], "p");
    // The expected report goes through the same parse and print functions as the router's, so the
    // comparison does not depend on how they arrange or complete the members.
    const common_json memory = memory_breakdown_to_json(memory_breakdown_from_json(common_json::parse(
        R"({"n_ctx":512,"devices":[{"kind":"host","name":"CPU","model":1,"context":2,"compute":3}]})")));
    EXPECT_EQ(loaded["data"].dump(),
              common_json({{"status", "loaded"}, {"info", {{"model", "m"}}}, {"memory", memory}}).dump());
    // the load announced itself first, and the loading report carried its payload as progress
    EXPECT_EQ(got.front().dump(), R"({"model":"p","event":"model_status","data":{"status":"loading"}})");
    bool saw_progress = false;
    for (const common_json & e : got) {
        if (e["event"] == "status_change" && e["data"]["status"] == "loading") {
            EXPECT_EQ(e["data"].dump(), R"({"status":"loading","progress":{"stage":"mmproj_model"}})");
            saw_progress = true;
        }
    }
    EXPECT_TRUE(saw_progress);

    kit.script("f", "exit 3\n");
    m->load("f");
    // The same client goes on reading, so late events of "p" may come first. They cannot end the
    // wait, since "p" stays loaded; the only "unloaded" is that of "f", whose child exits with 3
    // without ever reporting ready.
    got = events_until(c, "status_change", "unloaded");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().dump(), R"({"model":"f","event":"status_change","data":{"status":"unloaded","exit_code":3}})");
}

TEST_F(RouterEvents, StatusUpdateForAnUnknownNameStillSendsTheEvent) {
    server_models_sse_client c(m->events);
    server_status_update u;
    u.status = SERVER_MODEL_STATUS_SLEEPING;
    m->update_status("nobody", u);
    // update_status queues the event before it returns, so there is no need to wait for it here.
    const server_task_result_ptr r = c.next(stop_now);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->to_json().dump(), R"({"model":"nobody","event":"status_change","data":{"status":"sleeping"}})");
}

TEST_F(RouterEvents, ReadyInfoUpdatesOnlyWellFormedModalityLists) {
    server_models_sse_client c(m->events);
    server_status_update u;
    u.status = SERVER_MODEL_STATUS_LOADED;
    // The input list holds a number among its strings. The number is dropped from model_info,
    // which becomes ["text"], while ready_info and the event carry the report exactly as it came,
    // including the unrelated "x".
    u.info = common_json::parse(
        R"({"architecture":{"input_modalities":["text",1],"output_modalities":["text","audio"]},"x":1})");
    m->update_status("p", u);
    const server_model_meta meta = tarn_test::router_meta(*m, "p");
    EXPECT_EQ(meta.model_info.dump(), R"({"input_modalities":["text"],"output_modalities":["text","audio"]})");
    EXPECT_EQ(meta.ready_info, u.info);
    const server_task_result_ptr r = c.next(stop_now);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->to_json()["data"].dump(), common_json({{"status", "loaded"}, {"info", u.info}}).dump());
    u = server_status_update();   // back to unloaded for the tear-down
    m->update_status("p", u);
}

// Reads from a raw loopback connection (the test can leave in the middle of the stream) until the
// text holds `marker` or 10 seconds pass.
std::string read_until(tarn_test::raw_http_conn & c, const std::string & marker) {
    return c.receive(10000, [&](const std::string & got) { return got.find(marker) != std::string::npos; });
}

TEST(RouterEventsHttp, StreamWritesDataLinesAndALeftClientFreesItsWorker) {
    setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
    router_kit::get();
    common_params params;
    params.hosts = {"127.0.0.1"};
    // Port 0 lets the system choose a free port; the connections below use http.port, which holds
    // the chosen one after init.
    params.port = 0;
    params.threads_http = 2;
    static char arg0[] = "tarn-server";
    char * argv[] = {arg0, nullptr};
    // Declared before the HTTP context and therefore destroyed after it, so the handler registered
    // below never outlives the routes it belongs to.
    server_models_routes routes(params, 1, argv);
    server_http_context http;
    ASSERT_TRUE(http.init(params));
    http.get("/models/sse", make_error_wrapper(routes.handle_models_sse));
    http.is_ready = true;
    ASSERT_TRUE(http.start());

    // The number of waiting ids stands for the number of open streams. Server threads change the
    // set, hence the lock for each look at it.
    const auto clients = [&] {
        std::lock_guard<std::mutex> lock(routes.models.events.mutex_results);
        return routes.models.events.waiting_task_ids.size();
    };
    {
        tarn_test::raw_http_conn c(http.port);
        ASSERT_TRUE(c.send("GET /models/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The event may be sent only after the stream has registered its client, because earlier
        // events are not replayed to later clients.
        ASSERT_TRUE(tarn_test::router_wait_until([&] { return clients() == 1; }));
        routes.models.notify_sse("models_reload", "*", nullptr);
        // The blank line after the HTTP headers is written with carriage returns and does not
        // contain two newlines in a row, so this marker first matches at the end of an event.
        const std::string got = read_until(c, "\n\n");
        EXPECT_NE(got.find("text/event-stream"), std::string::npos);
        EXPECT_NE(got.find("data: {\"model\":\"*\",\"event\":\"models_reload\"}\n\n"), std::string::npos);
        // Only a separate SSE "event:" field would match. The JSON member has a quote between the
        // word and the colon and does not.
        EXPECT_EQ(got.find("event:"), std::string::npos);
        c.close();
        // the stream notices within about a second and the client is dropped
        EXPECT_TRUE(tarn_test::router_wait_until([&] { return clients() == 0; }, 3000));
    }
    // a stopping router ends a stream even while its client stays
    {
        tarn_test::raw_http_conn c(http.port);
        ASSERT_TRUE(c.send("GET /models/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(tarn_test::router_wait_until([&] { return clients() == 1; }));
        // The connection is left open on purpose: this time the flag, and not a closed socket,
        // must end the stream.
        routes.stopping = true;
        EXPECT_TRUE(tarn_test::router_wait_until([&] { return clients() == 0; }, 3000));
    }
    // stop() asks the server to end and join() waits for its threads, so none of them still uses
    // the routes when the locals are destroyed.
    http.stop();
    http.join();
}

}   // namespace
