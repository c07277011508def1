// DELETE "/models": the failure table, removal of a cached model that is loaded, loading or
// downloading (its files, its record of unfinished downloads and its partial files, the
// "model_remove" event), partial files another download still lists, an unfinished download
// without a registry record, and removal of one sidecar kind.
#include "hub-cache-script.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "api/server-route-table.h"
#include "router/server-router-downloads.h"
#include "router/server-router-events.h"
#include "router/server-router-listing.h"
#include "router/server-router-routes.h"

#include <gtest/gtest.h>

#include <memory>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// The owner/name and tag under which the router lists the file "m-Q4_K_M.nabf" that SetUp links
// into "u/m". The tag has to match the quantization part of that file name.
const std::string CACHED = "u/m:Q4_K_M";

// All tests share the one kit and its cache directory, so SetUp rebuilds the cache from nothing
// and a test can delete files freely.
class RouterDelete : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    // Null until start() is called, and null again once a test has reset it, which is why TearDown
    // checks it first.
    std::unique_ptr<server_models_routes> routes;
    fs::path model_entry, mmproj_entry;

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);   // nothing may reach the network
        for (const auto & e : fs::directory_iterator(kit.cache())) {
            fs::remove_all(e.path());
        }
        tarn_test::hub_cache_script cache(kit.cache());
        model_entry = cache.link("u/m", "m-Q4_K_M.nabf", std::string(40, 'a'));
        mmproj_entry = cache.link("u/m", "mmproj-m-F16.nabf", std::string(40, 'b'));
        // The preset supplies a model that does not come from the cache. The failure table needs
        // one to reach the "not removable" answer, and its alias to show that an alias is not
        // accepted as a name.
        const fs::path p = kit.fresh("delete") / "models.ini";
        router_kit::write_text(p, "[p]\nmodel = /p.nabf\nalias = p-alias\n");
        params.models_preset = p.string();
        for (const std::string & name : {CACHED, std::string("u/d:Q8_0")}) {
            kit.clear_child(name);
        }
    }
    void TearDown() override {
        if (routes) {
            routes->models.unload_all();
        }
    }

    // Call it after SetUp, which fills the cache and sets the preset path in params. The returned
    // reference is valid only as long as the current routes object.
    server_models & start() {
        routes = tarn_test::router_make_routes(params, ROUTER_CHILD_DOUBLE_BIN);
        return routes->models;
    }

    struct answer {
        int status;
        common_json body;
    };
    // Calls the handler directly, without a socket. The error wrapper turns a failure into a
    // status and a JSON body, so failed and successful requests are checked the same way.
    answer del(const std::map<std::string, std::string> & query) {
        static const std::function<bool()> never = [] { return false; };
        server_http_req req{query, {}, "/models", "", "", {}, never};
        const server_http_res_ptr res = make_error_wrapper(routes->handle_models_delete)(req);
        return {res->status, common_json::parse(res->data)};
    }

    // Writes the file under the blobs of "u/d" whichever model it is later recorded for.
    // partial("own") gives ".../blobs/own.downloadInProgress", and the returned path is what goes
    // into a download record.
    std::string partial(const std::string & name) const {
        const fs::path p =
            tarn_test::hub_cache_script(kit.cache()).repo_dir("u/d") / "blobs" / (name + ".downloadInProgress");
        router_kit::write_text(p, "part");
        return p.string();
    }

    // A model missing from the registry reads as "gone", so polling and comparisons need no
    // separate null case.
    static std::string status_of(server_models & m, const std::string & name) {
        const auto meta = m.get_meta(name);
        return meta ? status_to_string(meta->status) : "gone";
    }

    // Events with another name are consumed and dropped. The ten seconds cover the whole search,
    // not each event; after that the result is a null JSON value, which fails the caller's
    // comparison instead of hanging the test.
    static common_json next_event(server_models_sse_client & c, const std::string & event) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::function<bool()> timed_out = [end] { return std::chrono::steady_clock::now() > end; };
        while (server_task_result_ptr r = c.next(timed_out)) {
            const common_json e = r->to_json();
            if (e["event"] == event) {
                return e;
            }
        }
        return nullptr;
    }
};

TEST_F(RouterDelete, FailuresChangeNothing) {
    server_models & m = start();
    m.load(CACHED);
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return status_of(m, CACHED) == "loaded"; }));
    // This record belongs to a model that no row names, and its text is compared after each
    // request, so even a rewrite of the file would show.
    router_kit::write_text(unfinished_downloads_path(),
                           unfinished_downloads_to_text({{"u/x:Q8_0", {"mtp"}, {{"mtp", "/none"}}}}));
    struct row {
        std::map<std::string, std::string> query;
        int status;
        std::string message;
    };
    // Some rows also fix the order of the checks: an empty model is reported although the sidecar
    // is valid, and an unknown sidecar is reported although the model is in use.
    const std::vector<row> rows = {
        {{}, 400, "model must be a non-empty string"},
        {{{"model", ""}, {"sidecar", "mmproj"}}, 400, "model must be a non-empty string"},
        {{{"model", CACHED}, {"sidecar", "vocoder"}},
         400,
         "unknown sidecar 'vocoder', expected one of mmproj, mtp, dflash, eagle3, dspark"},
        {{{"model", CACHED}, {"sidecar", "mmproj"}}, 400, "model 'u/m:Q4_K_M' is in use, unload it first"},
        {{{"model", "p-alias"}}, 500, "model name=p-alias is not found"},
        {{{"model", "p"}}, 500, "model name=p is not removable (not from cache)"},
        {{{"model", "../../etc"}, {"sidecar", "mmproj"}},
         400,
         "model must be <owner>/<name> with an optional :<tag> of letters, digits, '-', '_' and '.'"},
        {{{"model", "nope/x"}}, 500, "model name=nope/x is not found"},
    };
    const std::string file_before = router_kit::read_text(unfinished_downloads_path());
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        const answer a = del(r.query);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body["error"]["message"], r.message);
        EXPECT_EQ(status_of(m, CACHED), "loaded");
        EXPECT_EQ(status_of(m, "p"), "unloaded");
        EXPECT_TRUE(fs::exists(mmproj_entry));
        EXPECT_EQ(router_kit::read_text(unfinished_downloads_path()), file_before);
    }
}

TEST_F(RouterDelete, RemovingACachedModelStopsItWhateverItIsDoing) {
    struct row {
        const char * what;
        std::string name;
        std::string script;
        std::string wait_status;   // the status to reach before the removal
    };
    // Followed by "hang", this keeps the child in the loading state, so the removal cannot race
    // with the end of the load.
    const std::string loading_line =
        std::string("out ") + ROUTER_CMD_STATE_PREFIX + R"({"state":"loading","payload":{"stage":"x"}})" + "\n";
    // Comes after "wait-exit" in the script: the child reports the failed download only once it
    // has been told to stop.
    const std::string failed_line = std::string("out ") + ROUTER_CMD_STATE_PREFIX +
                                    R"({"state":"downloading","payload":{"result":"download_failed"}})" + "\n";
    const row rows[] = {
        {"loaded: stopped with the exit command", CACHED, "", "loaded"},
        {"loading: killed at once", CACHED, loading_line + "hang\n", "loading"},
        {"downloading: cancelled", "u/d:Q8_0", "wait-exit\n" + failed_line + "exit 0\n", "downloading"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Run by hand for each row because the removal in the row before deleted the model file.
        // For the first row it merely repeats the fixture's own call.
        SetUp();
        server_models & m = start();
        kit.clear_child(r.name);
        if (!r.script.empty()) {
            kit.script(r.name, r.script);
        }
        std::string own, shared;
        if (r.wait_status == "downloading") {
            // Both files are partials of the model being removed, but "shared" is also recorded
            // for "u/e:Q8_0". The first removal must therefore delete "own" only, and the second
            // one "shared".
            own = partial("own");
            shared = partial("shared");
            m.record_unfinished_download({"u/e:Q8_0", {}, {{"", shared}}});
            server_model_load_opts opts;
            opts.kind = 2;
            // SetUp links no file for this model, so the options carry its name and source. The
            // source matters: a model that is not from the cache is refused.
            opts.has_meta = true;
            opts.meta.name = r.name;
            opts.meta.source = SERVER_MODEL_SOURCE_CACHE;
            opts.partials = {{"", own}, {"", shared}};
            m.load(r.name, opts);
        } else {
            m.load(r.name);
        }
        // load() can return before the child reports its state; without this wait a row could
        // remove the model in a different state from the one it names.
        ASSERT_TRUE(tarn_test::router_wait_until([&] { return status_of(m, r.name) == r.wait_status; }));
        {
            // a graceful stop of a child that ignores it would take this long
            std::lock_guard<std::mutex> lock(m.mutex);
            m.models.at(r.name).meta.stop_timeout = 3600;
        }
        // goes before the routes it listens to (reset at the end of each row)
        auto events_owner = std::make_unique<server_models_sse_client>(m.events);
        server_models_sse_client & events = *events_owner;
        const answer a = del({{"model", r.name}});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.dump(), R"({"success":true})");
        // Checked without polling: the model must have left the registry by the time the request
        // is answered.
        EXPECT_EQ(status_of(m, r.name), "gone");
        EXPECT_EQ(next_event(events, "model_remove").dump(),
                  common_json({{"model", r.name}, {"event", "model_remove"}}).dump());
        const common_json listed = models_list_json(m, 0);   // kept: the loop walks into it
        for (const auto & e : listed["data"]) {
            EXPECT_NE(e["id"], r.name);
        }
        if (r.name == CACHED) {
            EXPECT_FALSE(fs::exists(model_entry));   // the tag's files (the projector has a tag of its own)
            // The empty script is the loaded row, where the child must have received the exit
            // command. The loading row has a script and expects none, since that child is killed.
            EXPECT_EQ(kit.got_exit(r.name), r.script.empty());
        } else {
            EXPECT_TRUE(kit.got_exit(r.name));   // the download was told to stop
            EXPECT_FALSE(fs::exists(own));
            EXPECT_TRUE(fs::exists(shared));   // another unfinished download still lists it
            const common_json rec = common_json::parse(router_kit::read_text(unfinished_downloads_path()));
            ASSERT_EQ(rec["downloads"].size(), 1u);
            EXPECT_EQ(rec["downloads"][0]["model"], "u/e:Q8_0");

            // that one has no record: removed through the bookkeeping, its partial file with it
            const answer b = del({{"model", "u/e:Q8_0"}});
            EXPECT_EQ(b.status, 200);
            EXPECT_EQ(b.body.dump(), R"({"success":true})");
            EXPECT_FALSE(fs::exists(shared));
            EXPECT_EQ(router_kit::read_text(unfinished_downloads_path()), R"({"downloads":[]})");
            EXPECT_EQ(next_event(events, "model_remove").dump(),
                      common_json({{"model", "u/e:Q8_0"}, {"event", "model_remove"}}).dump());
            // and once gone, it is unknown
            EXPECT_EQ(del({{"model", "u/e:Q8_0"}}).status, 500);
        }
        events_owner.reset();
        // Ends this router before the next SetUp empties the cache, and leaves TearDown nothing to
        // unload after the last row.
        routes.reset();
    }
}

// The model is never loaded here, because a sidecar of a model in use is refused with 400.
TEST_F(RouterDelete, RemovingOneSidecarKind) {
    server_models & m = start();
    const std::string own = partial("mtp-part");
    const std::string kept = partial("model-part");
    // The empty kind stands for the model's own partial file, which must survive the removal of
    // either sidecar.
    m.record_unfinished_download({CACHED, {"mmproj", "mtp"}, {{"", kept}, {"mtp", own}}});
    struct row {
        const char * sidecar;
        bool success;
    };
    // Asking twice shows that a repeat is no error: status 200 with success false. "mtp" has no
    // finished file, yet its first removal succeeds because of the record and the partial file.
    // "dflash" has neither, so it is false at once.
    for (const row & r :
         {row{"mmproj", true}, row{"mmproj", false}, row{"mtp", true}, row{"mtp", false}, row{"dflash", false}}) {
        SCOPED_TRACE(r.sidecar);
        const answer a = del({{"model", CACHED}, {"sidecar", r.sidecar}});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.dump(), common_json({{"success", r.success}}).dump());
    }
    EXPECT_FALSE(fs::exists(mmproj_entry));
    EXPECT_TRUE(fs::exists(model_entry));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(kept));
    const common_json rec = common_json::parse(router_kit::read_text(unfinished_downloads_path()));
    // Both kinds have left the sidecar list and the "mtp" partial is gone, but the record itself
    // stays because the model's own download is still unfinished.
    EXPECT_EQ(rec.dump(),
              common_json({{"downloads", common_json::array(
                                             {{{"model", CACHED},
                                               {"sidecars", common_json::array()},
                                               {"partials", common_json::array({{{"kind", ""}, {"path", kept}}})}}})}})
                  .dump());
    // Removing sidecars leaves the model registered; "gone" here would mean the whole entry had
    // been dropped.
    EXPECT_EQ(status_of(m, CACHED), "unloaded");
}

}   // namespace
