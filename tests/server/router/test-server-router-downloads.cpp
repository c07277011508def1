// Downloads through the router against a hub the test serves on loopback: the request's faults,
// the record of unfinished downloads written at the start and cleared on success, the download
// child's progress and result as registry state and events, cancellation, a child that dies
// without a result, and the reading of the record at start-up.
#include "common-log-file.h"
#include "hub/hub-plan.h"
#include "http-fixture.h"
#include "router-process.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "api/server-route-table.h"
#include "router/server-router-downloads.h"
#include "router/server-router-events.h"
#include "router/server-router-routes.h"
#include "server-test-client.h"
#include "hub/sha256.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

const std::string COMMIT = "2222222222222222222222222222222222222222";

// Builds one directive for the child double's script: the state prefix followed by a "downloading"
// report around the payload. dump() without an indent keeps the JSON on a single line, and the
// closing newline lets several calls be joined with plain directives into one script.
std::string state_line(const common_json & payload) {
    return std::string("out ") + ROUTER_CMD_STATE_PREFIX +
           common_json{{"state", "downloading"}, {"payload", payload}}.dump() + "\n";
}

class RouterDownloads : public ::testing::Test {
protected:
    // The same kit object serves every test, so the cache and the scripts of the child double
    // outlive a single test; SetUp has to clear them.
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models_routes> routes;

    // The function-local static is built on first use and lives until the process ends. All tests
    // therefore share one hub address, and routes added by one test are still registered when the
    // next one runs.
    static tarn_test::http_fixture & hub() {
        static tarn_test::http_fixture fx;
        return fx;
    }

    // The repository's listing at COMMIT; the files themselves are never fetched (the download
    // child is the double).
    static void serve_repo(const std::string & repo, const std::vector<std::string> & files) {
        // The planner finds the files in two steps: the branch "main" gives COMMIT, and the tree
        // route below carries that commit in its path. Both routes must name the same commit or
        // the listing is not found.
        hub().route("/api/models/" + repo + "/refs",
                    {{"json", {{"branches", common_json::array({{{"name", "main"}, {"targetCommit", COMMIT}}})}}}});
        common_json tree = common_json::array();
        for (const std::string & f : files) {
            // The digest is taken from the file's name, since there is no content here. Each name
            // still gets its own well-formed and repeatable oid.
            tree.push_back({{"type", "file"}, {"path", f}, {"lfs", {{"oid", sha256_hex(f.data(), f.size())}}}});
        }
        hub().route("/api/models/" + repo + "/tree/" + COMMIT, {{"json", tree}});
    }

    void SetUp() override {
        // The endpoint has to be set before a test plans or posts a download. The proxy variables
        // are removed next, so that requests to the loopback hub are not sent through a proxy of
        // the machine running the tests.
        setenv("MODEL_ENDPOINT", hub().url("").c_str(), 1);
        for (const char * v : {"HTTP_PROXY", "http_proxy"}) {
            unsetenv(v);
        }
        // Partial files left by an earlier test would change what the next one finds, so the
        // entries of the cache are deleted while the directory itself stays.
        for (const auto & e : fs::directory_iterator(kit.cache())) {
            fs::remove_all(e.path());
        }
        serve_repo("o/m", {"m-Q4_K_M.nabf", "mmproj-m-F16.nabf", "mtp-m-Q4_K_M.nabf"});
        serve_repo("o/empty", {"README.md"});
        kit.clear_child("o/m:Q4_K_M");
    }
    void TearDown() override {
        // Tests that start the router as a program, or build only the models, never call start()
        // and leave routes null. For the others the children are stopped here, while the routes
        // that own the registry still exist.
        if (routes) {
            routes->models.unload_all();
        }
    }

    // The reference points into routes, so it is valid only until the fixture is destroyed or
    // start() is called again. Tests that need a record on disk must write it before this call.
    server_models & start() {
        routes = tarn_test::router_make_routes(params, ROUTER_CHILD_DOUBLE_BIN);
        return routes->models;
    }

    struct answer {
        int status;
        common_json body;
    };
    // Calls the handler directly on the test's thread, with no socket between. The error wrapper
    // is part of the path because it turns what the handler throws into a status and a JSON body;
    // the body is parsed strictly, so an answer that is not JSON fails the test.
    answer post(const std::string & body) {
        static const std::function<bool()> never = [] { return false; };
        server_http_req req{{}, {}, "/models", "", body, {}, never};
        const server_http_res_ptr res = make_error_wrapper(routes->start_download)(req);
        return {res->status, common_json::parse(res->data)};
    }

    static common_json file_json() { return common_json::parse(router_kit::read_text(unfinished_downloads_path())); }

    // The partial files the hub's plan lists for the model with these sidecars.
    static std::vector<std::pair<std::string, std::string>> planned(const std::string & model,
                                                                    const std::vector<std::string> & kinds) {
        common_download_opts opts;
        for (const std::string & k : kinds) {
            common_hub_file_kind_select(opts, k);
        }
        common_model_source src;
        src.hf_repo = model;
        // Asks the same planner for the paths instead of spelling them out, which needs the hub
        // routes from SetUp. Each pair is kind and path; the tests rely on the model file being at
        // index 0 and the single requested sidecar at index 1.
        return common_download_in_progress_paths(common_download_get_hf_plan(src, opts));
    }

    // Events of the client until one named `last` (included) or ten seconds.
    static std::vector<common_json> events_until(server_models_sse_client & c, const std::string & last) {
        std::vector<common_json> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::function<bool()> timed_out = [end] { return std::chrono::steady_clock::now() > end; };
        // next() takes events off this client's queue, so a second call continues where the first
        // one stopped. On a timeout it returns null and the loop ends with what was collected;
        // callers must check the last element, or that there is one, to tell success from a
        // timeout.
        while (server_task_result_ptr r = c.next(timed_out)) {
            out.push_back(r->to_json());
            if (out.back()["event"] == last) {
                break;
            }
        }
        return out;
    }
};

TEST_F(RouterDownloads, RequestFaultsLaunchNothing) {
    start();
    struct row {
        const char * body;
        int status;
        const char * message;   // null: only the status is checked
    };
    // The rows hold plain char pointers, so this string has to live as long as the table that
    // takes its c_str().
    const std::string sidecar_error = "unknown sidecar 'vocoder', expected one of mmproj, mtp, dflash, eagle3, dspark";
    const row rows[] = {
        {"not json", 400, nullptr},
        {"{}", 400, "model must be a non-empty string"},
        {R"({"model":""})", 400, "model must be a non-empty string"},
        {R"({"model":42})", 400, "model must be a non-empty string"},
        {R"({"model":"o/m:Q4_K_M","sidecars":["mmproj","vocoder"]})", 400, sidecar_error.c_str()},
        {R"({"model":"o/empty"})", 400, "model 'o/empty' resolves no file to download"},
        // names that would lead out of the cache or into the child's environment
        {R"({"model":"../m"})", 400, nullptr},
        {R"({"model":"o/.."})", 400, nullptr},
        {R"({"model":"o/m:../../x"})", 400, nullptr},
        {R"({"model":"o/m/x"})", 400, nullptr},
        {R"({"model":"o/m\nTARN_API_KEY=x"})", 400, nullptr},
        {R"({"model":"m"})", 400, nullptr},
    };
    // All rows go to the same router, and the registry and the record file are checked after each
    // one. A request that left a trace behind is thus reported under its own body and not under a
    // later row's.
    for (const row & r : rows) {
        SCOPED_TRACE(r.body);
        const answer a = post(r.body);
        EXPECT_EQ(a.status, r.status);
        if (r.message != nullptr) {
            EXPECT_EQ(a.body["error"]["message"], r.message);
        }
        EXPECT_TRUE(routes->models.get_all_meta().empty());
        EXPECT_FALSE(fs::exists(unfinished_downloads_path()));
    }
}

TEST_F(RouterDownloads, RecordWrittenAtStartProgressPerUrlAndClearedOnSuccess) {
    server_models & m = start();
    const std::string name = "o/m:Q4_K_M";
    // Progress is kept per URL and the latest report wins: "a" goes from 10 to 50 of 100 while "b"
    // stays at 1 of 2. The child then blocks on the file dl-go, which holds the model in the
    // downloading state until the test has looked at it.
    kit.script(name, state_line({{"url", "http://h/a"}, {"downloaded", 10}, {"total", 100}}) +
                         state_line({{"url", "http://h/b"}, {"downloaded", 1}, {"total", 2}}) +
                         state_line({{"url", "http://h/a"}, {"downloaded", 50}, {"total", 100}}) +
                         state_line({{"url", ""}, {"downloaded", 7}}) +   // no URL: ignored
                         "wait-file dl-go\n" + state_line({{"result", "download_finished"}}) + "wait-exit\nexit 0\n");
    std::error_code ec;
    // A dl-go file left by an earlier run would let the child go straight on to its result, and
    // the checks of the downloading state would race with it. The error code overload is used
    // because the file is normally absent.
    fs::remove(kit.children() / "dl-go", ec);
    // Connected before the request, because a client receives only the events sent after it
    // joined.
    server_models_sse_client events(m.events);

    const answer a = post(R"({"model":"o/m:Q4_K_M"})");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body.dump(), R"({"success":true})");

    // recorded before the child runs: the default sidecar is the projector alone
    common_json expected_partials = common_json::array();
    for (const auto & p : planned(name, {"mmproj"})) {
        expected_partials.push_back({{"kind", p.first}, {"path", p.second}});
    }
    ASSERT_EQ(expected_partials.size(), 2u);
    EXPECT_EQ(expected_partials[1]["kind"], "mmproj");
    const common_json rec = file_json();
    EXPECT_EQ(rec.dump(),
              common_json(
                  {{"downloads", common_json::array(
                                     {{{"model", name}, {"sidecars", {"mmproj"}}, {"partials", expected_partials}}})}})
                  .dump());
    EXPECT_EQ(router_kit::read_text(unfinished_downloads_path()).find('\n'), std::string::npos);   // compact

    // One event shows only that the first report arrived. The wait that follows polls the registry
    // for the third report (50 done), so the exact comparison of the progress map does not run too
    // early. contains() comes first because indexing a const object with an absent key is not
    // allowed.
    std::vector<common_json> got = events_until(events, "download_progress");
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        const common_json info = tarn_test::router_meta(m, name).ready_info;
        return info.contains("progress") && info["progress"]["http://h/a"]["done"] == 50;
    }));
    const server_model_meta meta = tarn_test::router_meta(m, name);
    EXPECT_EQ(meta.status, SERVER_MODEL_STATUS_DOWNLOADING);
    EXPECT_EQ(meta.ready_info["progress"].dump(),
              R"({"http://h/a":{"done":50,"total":100},"http://h/b":{"done":1,"total":2}})");

    // Releases the child, which now reports its result and waits for the router's exit command.
    router_kit::write_text(kit.children() / "dl-go", "go");
    got = events_until(events, "download_finished");
    ASSERT_FALSE(got.empty());
    size_t progress_events = 0;
    for (const common_json & e : got) {
        progress_events += e["event"] == "download_progress";
    }
    EXPECT_EQ(progress_events, 2u);   // the first was taken above; the URL-less line made none
    EXPECT_EQ(got.back().dump(), R"({"model":"o/m:Q4_K_M","event":"download_finished"})");
    // The record is read only after the child has seen the exit command. Success leaves an empty
    // array in the file; the file itself is not removed.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return kit.got_exit(name); }));
    EXPECT_EQ(file_json().dump(), R"({"downloads":[]})");
}

TEST_F(RouterDownloads, FailureCancellationAndALostChildKeepTheRecord) {
    struct row {
        const char * what;
        std::string script;
        int action;          // 0 none, 1 unload (cancel), 2 kill the child
        const char * data;   // the "download_failed" event's data, null: no member
    };
    const std::string failed = state_line({{"result", "download_failed"}});
    // The three rows differ in who ends the download. In the first the child reports the failure
    // unasked; in the second it does so only after the exit command sent by unload, and the event
    // says it was stopped; in the third it reports nothing, so the router must derive the failure
    // from the child's death.
    const row rows[] = {
        {"failed", failed + "wait-exit\nexit 0\n", 0, nullptr},
        {"cancelled", "wait-exit\n" + failed + "exit 0\n", 1, R"({"stopped":true})"},
        {"child killed without a result", "hang\n", 2, nullptr},
    };
    server_models & m = start();
    const std::string name = "o/m:Q4_K_M";
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        kit.clear_child(name);
        kit.script(name, r.script);
        server_models_sse_client events(m.events);
        ASSERT_EQ(post(R"({"model":"o/m:Q4_K_M","sidecars":["mtp"]})").status, 200);
        // Unloading or killing makes sense only once the child runs, so the test waits for its
        // start. The count is 1 in every row because clear_child resets it first.
        ASSERT_TRUE(tarn_test::router_wait_until([&] { return kit.starts(name) == 1; }));
        if (r.action == 1) {
            m.unload(name);
        } else if (r.action == 2) {
            // The registry's mutex protects the lookup in the map and the process's own mutex
            // protects the handle being terminated. They are taken in that order, registry first.
            std::lock_guard<std::mutex> lock(m.mutex);
            std::lock_guard<std::mutex> plock(m.models.at(name).process->mtx);
            subprocess_terminate(m.models.at(name).process->proc);
        }
        std::vector<common_json> got = events_until(events, "download_failed");
        ASSERT_FALSE(got.empty());
        common_json expected = {{"model", name}, {"event", "download_failed"}};
        if (r.data != nullptr) {
            expected["data"] = common_json::parse(r.data);
        }
        EXPECT_EQ(got.back().dump(), expected.dump());
        // "downloaded" until the next read of the registry rebuilds it from the cache
        ASSERT_TRUE(tarn_test::router_wait_until([&] {
            // Looks at the map directly under the lock, since a regular read of the registry would
            // rebuild it and drop the state waited for. Either outcome is accepted: the entry is
            // already gone, or it is "downloaded" with a reload pending.
            std::lock_guard<std::mutex> lock(m.mutex);
            const auto it = m.models.find(name);
            return it == m.models.end() ||
                   (it->second.meta.status == SERVER_MODEL_STATUS_DOWNLOADED && m.reload_pending);
        }));
        const common_json rec = file_json();
        // The size stays 1 through all three rows, which shows that a repeated download of a model
        // replaces its entry and does not add a second one.
        ASSERT_EQ(rec["downloads"].size(), 1u);
        EXPECT_EQ(rec["downloads"][0]["model"], name);
        EXPECT_EQ(rec["downloads"][0]["sidecars"].dump(), R"(["mtp"])");
        // the next download of the model replaces the record
        {
            // Removes the finished entry so that the next row posts the same name against a
            // registry that does not hold it.
            std::lock_guard<std::mutex> lock(m.mutex);
            m.models.erase(name);
        }
    }
    // nothing is left downloading, so stopping everything returns
    m.unload_all();
}

TEST_F(RouterDownloads, ANewDownloadReplacesTheRecordAndDeletesPartialsItNoLongerLists) {
    const std::string name = "o/m:Q4_K_M";
    const auto plan = planned(name, {"mmproj"});
    ASSERT_EQ(plan.size(), 2u);
    const std::string kept = plan[0].second;
    // Index 0 would be the model file, which both plans share; index 1 is the mtp sidecar, which
    // belongs only to the old download.
    const std::string dropped = planned(name, {"mtp"})[1].second;   // the mtp file, not planned again
    const fs::path outside = kit.fresh("outside") / "x.nabf.downloadInProgress";
    for (const std::string & p : {kept, dropped, outside.string()}) {
        router_kit::write_text(p, "part");
    }
    // The old entry covers three cases: a path the new plan lists again, a path in the cache it no
    // longer lists, and a path outside the cache that has the usual suffix. Only the second may be
    // deleted.
    unfinished_download old{name, {"mtp"}, {{"", kept}, {"mtp", dropped}, {"", outside.string()}}};
    unfinished_download other{"o/other:Q8_0", {}, {{"", "/x/y.downloadInProgress"}}};
    // Written before start(), because the record is read when the models are built. The unrelated
    // entry comes first so that the order can be checked afterwards.
    router_kit::write_text(unfinished_downloads_path(), unfinished_downloads_to_text({other, old}));

    server_models & m = start();
    // The child reports no result and only waits for the exit command, so the new entry is still
    // in the record when it is read below.
    kit.script(name, "wait-exit\nexit 0\n");
    ASSERT_EQ(post(R"({"model":"o/m:Q4_K_M"})").status, 200);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(outside));   // never outside the hub cache
    const common_json rec = file_json();
    ASSERT_EQ(rec["downloads"].size(), 2u);
    EXPECT_EQ(rec["downloads"][0]["model"], "o/other:Q8_0");   // order of first recording
    EXPECT_EQ(rec["downloads"][1]["model"], name);
    EXPECT_EQ(rec["downloads"][1]["sidecars"].dump(), R"(["mmproj"])");
    EXPECT_EQ(rec["downloads"][1]["partials"].size(), 2u);
    (void) m;
}

TEST_F(RouterDownloads, AKilledDownloadChildDoesNotHoldUpTheRouterOnInterrupt) {
    // the files never come: the download child waits until it is killed
    for (const char * f : {"m-Q4_K_M.nabf", "mmproj-m-F16.nabf", "mtp-m-Q4_K_M.nabf"}) {
        hub().route("/o/m/resolve/" + COMMIT + "/" + f, {{"stall", 30}});
    }
    const int port = server_pick_free_port();
    ASSERT_GT(port, 0);
    tarn_test::router_process router({TARN_SERVER_BIN, "--host", "127.0.0.1", "--port", std::to_string(port)},
                                     hub().url(""));
    // Until the program listens, the request throws on the refused connection; this counts as "not
    // yet" and is tried again for up to 30 seconds.
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] {
            try {
                return test_client::request(port, "GET", "/health").status == 200;
            } catch (const std::exception &) {
                return false;
            }
        },
        30000))
        << router.text();
    const auto started = test_client::request(port, "POST", "/models", R"({"model":"o/m:Q4_K_M"})");
    ASSERT_EQ(started.status, 200) << started.body;
    std::vector<int> kids;
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        kids = tarn_test::children_of(router.proc.process);
        return kids.size() == 1;
    }));
    // SIGKILL cannot be caught, so the child has no chance to report a result or clean up. The
    // router must notice the loss by itself before it is interrupted.
    ASSERT_EQ(kill(kids[0], SIGKILL), 0);
    // seen as a failed download: the listing no longer says "downloading"
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        return test_client::request(port, "GET", "/models").body.find("\"downloading\"") == std::string::npos;
    }));
    ASSERT_EQ(kill(router.proc.process, SIGINT), 0);
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return !subprocess_alive(router.proc); }, 20000)) << router.text();
    EXPECT_EQ(router.wait(), 0) << router.text();
    // The router ran as a separate process, so this reads what it really left on disk after its
    // exit.
    const common_json rec = file_json();   // the download stays unfinished
    ASSERT_EQ(rec["downloads"].size(), 1u);
    EXPECT_EQ(rec["downloads"][0]["model"], "o/m:Q4_K_M");
}

TEST_F(RouterDownloads, ReadingTheRecordAtStartUp) {
    struct row {
        const char * what;
        const char * text;   // null: no file
        size_t entries;
        bool warns;
    };
    // An absent file and valid JSON without a "downloads" array both mean nothing to resume and
    // stay silent. An empty or cut-off text does not parse and gives the warning. In the last row
    // the middle entry has no model and is skipped, which leaves two of three.
    const row rows[] = {
        {"missing file", nullptr, 0, false},
        {"empty file", "", 0, true},
        {"not JSON", "{\"downloads\":[", 0, true},
        {"no downloads array", R"({"other":1})", 0, false},
        {"entries, one without a model",
         R"({"downloads":[{"model":"a/b","partials":[{"path":"/p"}]},{"sidecars":["mtp"]},{"model":"c/d","sidecars":["mtp"]}]})",
         2, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        fs::remove(unfinished_downloads_path(), ec);
        if (r.text != nullptr) {
            router_kit::write_text(unfinished_downloads_path(), r.text);
        }
        // The capture must begin before the models are built, because the record is read, and a
        // warning logged, during that call.
        tarn_test::common_log_file log(2);
        auto m = tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN);
        EXPECT_EQ(m->unfinished_downloads.size(), r.entries);
        EXPECT_EQ(log.text().find("failed to read unfinished downloads") != std::string::npos, r.warns) << log.text();
        if (r.text != nullptr) {
            EXPECT_EQ(router_kit::read_text(unfinished_downloads_path()), r.text);   // not rewritten
        }
        // Only the last row expects two entries. Its first partial has no "kind", which is read as
        // an empty string, the same value the model's own file carries.
        if (r.entries == 2) {
            EXPECT_EQ(m->unfinished_downloads[0].model, "a/b");
            ASSERT_EQ(m->unfinished_downloads[0].partials.size(), 1u);
            EXPECT_EQ(m->unfinished_downloads[0].partials[0].kind, "");
            EXPECT_EQ(m->unfinished_downloads[0].partials[0].path, "/p");
            EXPECT_EQ(m->unfinished_downloads[1].sidecars, std::vector<std::string>{"mtp"});
        }
    }
}

}   // namespace
