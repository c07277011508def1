// Stopping children (graceful exit, deadline kill, loading children, repeated requests) and the
// load and unload routes' answers.
#include "common-log-file.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "router/server-router-routes.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Starts scripted child processes through server_models and checks how they end, by status, exit
// code, log lines and whether the exit command arrived. A script built on READY brings a model to
// loaded, and one built on LOADING leaves it loading. Loading and unloading go on in the
// background, so tests poll with status_is() or router_wait_until() before they judge a result.
// The route handlers are called directly through call(), with no HTTP server between.
const std::string READY = std::string(ROUTER_CMD_STATE_PREFIX) + R"({"state":"ready","payload":{"model":"m"}})";
const std::string LOADING = std::string(ROUTER_CMD_STATE_PREFIX) + R"({"state":"loading","payload":{"value":0}})";

// Two presets serve the tests: p, which also answers to the alias pa, and fast, whose stop-timeout
// of 0 leaves no time for a graceful exit.
class RouterUnload : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models> m;

    void SetUp() override {
        // Set before the models are made; being a loopback address, it keeps anything that uses
        // the endpoint on this machine.
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        const fs::path p = kit.fresh("presets") / "models.ini";
        router_kit::write_text(p, "[p]\nmodel = /p.nabf\nalias = pa\n\n[fast]\nmodel = /f.nabf\nstop-timeout = 0\n");
        params.models_preset = p.string();
        // The kit is shared between tests, so records of an earlier child would spoil got_exit()
        // and starts().
        for (const char * name : {"p", "fast"}) {
            kit.clear_child(name);
        }
        std::error_code ec;
        // A leftover go0 would let the child in the pending-stop test exit at once. The error_code
        // form keeps an absent file from throwing.
        fs::remove(kit.children() / "go0", ec);
        m = tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN);
    }
    // unload_all() returns once the children have ended, so none is still running when m is
    // destroyed.
    void TearDown() override { m->unload_all(); }

    server_model_meta meta(const std::string & name) { return tarn_test::router_meta(*m, name); }
    // Gives false if the status is not reached in the waiting time, so callers wrap it in
    // ASSERT_TRUE.
    bool status_is(const std::string & name, int32_t status) {
        return tarn_test::router_wait_until([&] { return meta(name).status == status; });
    }

    struct answer {
        int status;
        std::string body;
    };
    answer call(server_http_res_ptr (*handler)(server_models &, const server_http_req &), const std::string & body) {
        // Static, so that it outlives the requests built from it.
        static const std::function<bool()> never = [] { return false; };
        server_http_req req{{}, {}, "/models/load", "", body, {}, never};
        const server_http_res_ptr res = handler(*m, req);
        return {res->status, res->data};
    }
};

TEST_F(RouterUnload, LoadedChildGetsTheExitCommandAndExitsWithZero) {
    kit.script("p", "out " + READY + "\nwait-exit\nexit 0\n");
    m->load("p");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_LOADED));
    // Opened after the load, so the count below covers only what the unload logs.
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    m->unload("p");
    EXPECT_EQ(meta("p").status, SERVER_MODEL_STATUS_LOADED);   // until the child has exited
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_UNLOADED));
    EXPECT_TRUE(kit.got_exit("p"));
    EXPECT_EQ(meta("p").exit_code, 0);
    EXPECT_EQ(log.count("stopping model instance name=p"), 1u);
    std::lock_guard<std::mutex> lock(m->mutex);
    // The name has to leave the set once the child is gone, or the model would still count as
    // being stopped.
    EXPECT_TRUE(m->stopping.empty());
}

TEST_F(RouterUnload, ZeroStopTimeoutWritesTheCommandThenKillsInTheNextPass) {
    // The child notes the exit command but then hangs, so only a kill can end it.
    kit.script("fast", "spy-exit\nout " + READY + "\nhang\n");
    m->load("fast");
    ASSERT_TRUE(status_is("fast", SERVER_MODEL_STATUS_LOADED));
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->unload("fast");
    ASSERT_TRUE(status_is("fast", SERVER_MODEL_STATUS_UNLOADED));
    // The child writes its note in its own time, so the file may appear later than the status
    // change.
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return kit.got_exit("fast"); }));
    // A killed child shows 99, while one that obeys the command shows the 0 of its script; the
    // other tests tell the two apart the same way.
    EXPECT_EQ(meta("fast").exit_code, 99);
    EXPECT_EQ(log.count("force-killing child process for name=fast after timeout"), 1u);
}

TEST_F(RouterUnload, LoadingChildIsKilledWithoutTheExitCommand) {
    // This child never reports ready, yet it would exit with 0 if it were given the command. Exit
    // code 99 together with no recorded command therefore shows a direct kill.
    kit.script("p", "out " + LOADING + "\nwait-exit\nexit 0\n");
    m->load("p");
    // Progress is set once the router has read the child's loading line, so the child is known to
    // be up and talking before it is stopped.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return !meta("p").load_progress.is_null(); }));
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->unload("p");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_UNLOADED));
    EXPECT_EQ(meta("p").exit_code, 99);
    EXPECT_FALSE(kit.got_exit("p"));
    EXPECT_EQ(log.count("model name=p is still loading, force-killing"), 1u);
}

TEST_F(RouterUnload, SecondUnloadWhilePendingSucceedsAndQueuesNothingNew) {
    // After taking the exit command the child waits for go0, which holds the stop open while the
    // second request is made.
    kit.script("p", "out " + READY + "\nwait-exit\nwait-file go0\nexit 0\n");
    m->load("p");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_LOADED));
    const answer first = call(router_handle_models_unload, R"({"model":"pa"})");   // by alias
    // Once the child has the command, the first stop has been taken off the watcher's queue. The
    // empty queue checked below then says something about the second call alone.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return kit.got_exit("p"); }));
    const answer second = call(router_handle_models_unload, R"({"model":"p"})");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"success":true})");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"success":true})");
    {
        // The queue and the stopping set have separate mutexes; the two blocks keep the test from
        // holding both at once.
        std::lock_guard<std::mutex> lock(m->watcher->mtx);
        EXPECT_TRUE(m->watcher->queue.empty());
    }
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // Still exactly one entry: the second call neither dropped the pending stop nor added the
        // alias as another name.
        EXPECT_EQ(m->stopping, (std::set<std::string>{"p"}));
    }
    router_kit::write_text(kit.children() / "go0", "go");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_UNLOADED));
    EXPECT_EQ(meta("p").exit_code, 0);
}

TEST_F(RouterUnload, RouteAnswers) {
    kit.script("p", "out " + READY + "\nwait-exit\nexit 0\n");
    struct row {
        const char * what;
        bool load;   // else unload
        const char * body;
        int status;
        const char * type;
        const char * message;
    };
    // An unknown model is 404 when loading but 400 when unloading, with the same message. A body
    // without a model is treated like an unknown one.
    const row before_load[] = {
        {"unknown to load", true, R"({"model":"nope"})", 404, "not_found_error", "model is not found"},
        {"unknown to unload", false, R"({"model":"nope"})", 400, "invalid_request_error", "model is not found"},
        {"no model to load", true, R"({})", 404, "not_found_error", "model is not found"},
        {"no model to unload", false, R"({"other":1})", 400, "invalid_request_error", "model is not found"},
        {"not running", false, R"({"model":"p"})", 400, "invalid_request_error", "model is not running"},
    };
    // The code inside the error body must equal the HTTP status, so both are compared with the
    // same column.
    auto check = [&](const row & r) {
        SCOPED_TRACE(r.what);
        const answer a = call(r.load ? router_handle_models_load : router_handle_models_unload, r.body);
        EXPECT_EQ(a.status, r.status);
        const common_json body = common_json::parse(a.body);
        EXPECT_EQ(body["error"]["code"], r.status);
        EXPECT_EQ(body["error"]["type"], r.type);
        EXPECT_EQ(body["error"]["message"], r.message);
    };
    for (const row & r : before_load) {
        check(r);
    }
    const answer loaded = call(router_handle_models_load, R"({"model":"pa"})");   // by alias
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body, R"({"success":true})");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_LOADED));
    check({"running", true, R"({"model":"p"})", 400, "invalid_request_error", "model is already running"});

    // a body that is not JSON reaches the error wrapper as a JSON error (400 there)
    static const std::function<bool()> never = [] { return false; };
    server_http_req bad{{}, {}, "/models/load", "", "{oops", {}, never};
    EXPECT_THROW(router_handle_models_load(*m, bad), common_json_error);
}

TEST_F(RouterUnload, LoadOfAModelThatIsNotReadyIsRefusedAndStartsNothing) {
    // The statuses are set by hand, since no child ever gets the model into them here.
    for (int32_t status :
         {SERVER_MODEL_STATUS_DOWNLOADING, SERVER_MODEL_STATUS_INCOMPLETE, SERVER_MODEL_STATUS_DOWNLOADED}) {
        SCOPED_TRACE(status_to_string(status));
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            m->models.at("p").meta.status = status;
        }
        const answer a = call(router_handle_models_load, R"({"model":"p"})");
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(common_json::parse(a.body)["error"]["message"], "model is not ready");
    }
    // Checked after all three refusals, so that a child started in spite of a 400 would show.
    EXPECT_EQ(kit.starts("p"), 0u);
    std::lock_guard<std::mutex> lock(m->mutex);
    // Restored so that unload_all() in TearDown finds an ordinary unloaded model. The lock ends
    // with the test body, before TearDown runs.
    m->models.at("p").meta.status = SERVER_MODEL_STATUS_UNLOADED;
}

TEST_F(RouterUnload, UnloadAllStopsEveryChildAndReturnsAtOnceWithNone) {
    const auto t0 = std::chrono::steady_clock::now();
    m->unload_all();
    // microseconds with nothing to stop; a wait for a stop that never comes would hang
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    kit.script("p", "out " + READY + "\nwait-exit\nexit 0\n");
    // Kept in loading, so one call has to handle both ways of stopping: p is asked and ends with
    // 0, fast is killed and ends with 99.
    kit.script("fast", "out " + LOADING + "\nwait-exit\nexit 0\n");
    m->load("p");
    m->load("fast");
    ASSERT_TRUE(status_is("p", SERVER_MODEL_STATUS_LOADED));
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return !meta("fast").load_progress.is_null(); }));
    m->unload_all();
    // Read without polling, because unload_all() itself has to wait until both children are gone.
    EXPECT_EQ(meta("p").status, SERVER_MODEL_STATUS_UNLOADED);
    EXPECT_EQ(meta("p").exit_code, 0);
    EXPECT_EQ(meta("fast").status, SERVER_MODEL_STATUS_UNLOADED);
    EXPECT_EQ(meta("fast").exit_code, 99);
}

}   // namespace
