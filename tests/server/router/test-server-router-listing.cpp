// The router's model list and its own properties against golden bodies: member order, hidden
// and failed models, instance members, sidecars from the cache and from downloads, interrupted
// downloads, the memory member, and the router's props with and without a model name.
#include "common-log-file.h"
#include "hub-cache-script.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "router/server-router-listing.h"
#include "router/server-router-routes.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Ready line for a scripted child, with a payload that clashes on purpose. "id" and "source" are
// members the router writes itself, so its own values must win and only "owner" may show up in the
// listing.
const std::string READY_WITH_EXTRAS =
    std::string(ROUTER_CMD_STATE_PREFIX) + R"({"state":"ready","payload":{"owner":"me","id":"clash","source":"x"}})";

// Tests change params or the scripts first and then call start(), because the routes are built
// from params at that moment. SetUp leaves one cached model with an mmproj file next to it, and a
// preset file with three sections.
class RouterListing : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models_routes> routes;

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);   // nothing may reach the network
        // Empties the cache folder but keeps the folder itself. What an earlier test linked there
        // would otherwise add entries to the exact bodies compared below.
        for (const auto & e : fs::directory_iterator(kit.cache())) {
            fs::remove_all(e.path());
        }
        tarn_test::hub_cache_script cache(kit.cache());
        // The file m-Q4_K_M.nabf under u/m becomes the cache model u/m:Q4_K_M. The mmproj file
        // does not become a model; it is reported as a sidecar kind.
        cache.link("u/m", "m-Q4_K_M.nabf", std::string(40, 'a'));
        cache.link("u/m", "mmproj-m-F16.nabf", std::string(40, 'b'));
        const fs::path p = kit.fresh("listing") / "models.ini";
        // Section [mine] resolves to the cached file and asks for deduplication, which hides
        // u/m:Q4_K_M from the list. Sections [p] and [f] name plain paths, so they have no
        // repository and no sidecars.
        router_kit::write_text(p, "[mine]\nhf-repo = u/m:Q4_K_M\ndedup-cache-models = 1\nalias = mine-a\n"
                                  "tags = t1\nhf-token = sekrit-token\n\n"
                                  "[p]\nmodel = /p.nabf\n\n[f]\nmodel = /f.nabf\n");
        params.models_preset = p.string();
        for (const char * name : {"p", "f", "mine"}) {
            kit.clear_child(name);
        }
    }
    // The routes are null when a test never called start() or has reset them. Otherwise the
    // children are stopped while the object that manages them still exists.
    void TearDown() override {
        if (routes) {
            routes->models.unload_all();
        }
    }

    // Replaces any earlier routes object. The returned reference points into it, so it ends with
    // the next start() or routes.reset().
    server_models & start() {
        routes = tarn_test::router_make_routes(params, ROUTER_CHILD_DOUBLE_BIN);
        return routes->models;
    }

    struct answer {
        int status;
        std::string type;
        common_json body;
    };
    // Calls the handler directly, without a server or its error wrapper, so an exception thrown by
    // the handler reaches the test. The body is parsed before the response is released, so the
    // answer owns its data.
    answer get(const server_models_routes::handler_t & handler, const std::map<std::string, std::string> & query) {
        // Static, so the callback outlives every request built here. It reports that the client is
        // still connected.
        static const std::function<bool()> never = [] { return false; };
        server_http_req req{query, {}, "/models", "", "", {}, never};
        const server_http_res_ptr res = handler(req);
        return {res->status, res->content_type, common_json::parse(res->data)};
    }

    // The body with the values that change from run to run (times, command lines) blanked.
    static std::string normalized(common_json body) {
        for (auto & e : body["data"]) {
            // The type is checked before the value is blanked; otherwise the golden comparison
            // could not notice a time that was not an integer.
            EXPECT_TRUE(e["created"].is_number_integer());
            e["created"] = 0;
            e["status"]["args"] = common_json::array();
        }
        return body.dump();
    }

    // Writes the status straight into the registry, with no child involved, to reach states that
    // are hard to hold in a real run. It takes the registry mutex itself, so the caller must not
    // hold it. An unknown name throws from at().
    void set_status(const std::string & name, int32_t status) {
        std::lock_guard<std::mutex> lock(routes->models.mutex);
        routes->models.models.at(name).meta.status = status;
    }
};

// Brings four kinds of entry into one body: a loaded model, a failed one, one that never ran and
// an interrupted download. The hidden cache model must be missing from it.
TEST_F(RouterListing, ListMatchesTheGoldenBody) {
    server_models & m = start();
    // After its ready line the child stays up until it is told to exit, so p is still loaded when
    // the list is read.
    kit.script("p", "out " + READY_WITH_EXTRAS + "\nwait-exit\nexit 0\n");
    // Exits without ever becoming ready, which gives f "exit_code":3 and "failed":true although
    // its status value is plain "unloaded".
    kit.script("f", "exit 3\n");
    m.load("p");
    m.load("f");
    // Both outcomes arrive asynchronously from the children, so the list is read only once p is
    // loaded and f has failed.
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        return tarn_test::router_meta(m, "p").status == SERVER_MODEL_STATUS_LOADED &&
               tarn_test::router_meta(m, "f").has_failed();
    }));
    {
        // The unfinished downloads have a mutex of their own, apart from the one that guards the
        // models.
        std::lock_guard<std::mutex> lock(m.downloads_mutex);
        // No registered model has this name, so it gets an entry of its own with the value
        // "incomplete", the source "cache" and the sidecar kinds of the download.
        m.unfinished_downloads.push_back(
            {"u/gone:Q8_0", {"mmproj", "mtp"}, {{"", "/c/gone-Q8_0.nabf.downloadInProgress"}}});
        // a download of a registered model is shown once, as its record
        m.unfinished_downloads.push_back({"mine",
                                          {"mmproj", "mtp"},
                                          {{"", "/c/m-Q4_K_M.nabf.downloadInProgress"},
                                           {"mmproj", "/c/mmproj-m-F16.nabf.downloadInProgress"},
                                           {"mtp", "/c/mtp-m.nabf.downloadInProgress"},
                                           {"mtp", "/c/mtp-m2.nabf.downloadInProgress"}}});
    }

    for (const char * path : {"/models", "/v1/models"}) {
        SCOPED_TRACE(path);
        const answer a = get(routes->handle_models_list, {});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.type, "application/json; charset=utf-8");
        // one request time for every entry
        for (const auto & e : a.body["data"]) {
            EXPECT_EQ(e["created"], a.body["data"][0]["created"]);
        }
        // the preset's credential is masked and never on a command line
        EXPECT_EQ(a.body.dump().find("sekrit-token"), std::string::npos);
        // In the entry of "mine" the cached mmproj makes "sidecars" ["mmproj"]. The download has
        // unfinished files for mmproj and twice for mtp; mmproj is dropped because it is cached,
        // and the two mtp files give one kind, so "incomplete_sidecars" is ["mtp"]. Aliases and
        // tags have members of their own and are left out of the preset text.
        EXPECT_EQ(
            normalized(a.body),
            R"({"data":[)"
            R"({"id":"f","aliases":[],"tags":[],"object":"model","owned_by":"tarnkit","created":0,)"
            R"("status":{"value":"unloaded","args":[],"preset":"[f]\nlog-colors = off\nmodel = /f.nabf\n\n","exit_code":3,"failed":true},)"
            R"("architecture":{"input_modalities":["text"],"output_modalities":["text"]},"source":"preset","can_remove":false},)"
            R"({"id":"mine","aliases":["mine-a"],"tags":["t1"],"object":"model","owned_by":"tarnkit","created":0,)"
            R"("status":{"value":"unloaded","args":[],"preset":"[mine]\nlog-colors = off\nhf-repo = u/m:Q4_K_M\nhf-token = ****\ndedup-cache-models = 1\n\n"},)"
            R"("architecture":{"input_modalities":["text"],"output_modalities":["text"]},"source":"preset","can_remove":false,)"
            R"("sidecars":["mmproj"],"incomplete_sidecars":["mtp"]},)"
            R"({"id":"p","aliases":[],"tags":[],"object":"model","owned_by":"tarnkit","created":0,)"
            R"("status":{"value":"loaded","args":[],"preset":"[p]\nlog-colors = off\nmodel = /p.nabf\n\n"},)"
            R"("architecture":{"input_modalities":["text"],"output_modalities":["text"]},"source":"preset","can_remove":false,)"
            R"("owner":"me"},)"
            R"({"id":"u/gone:Q8_0","aliases":[],"tags":[],"object":"model","owned_by":"tarnkit","created":0,)"
            R"("status":{"value":"incomplete","args":[]},)"
            R"("architecture":{"input_modalities":["text"],"output_modalities":["text"]},"source":"cache","can_remove":true,)"
            R"("sidecars":["mmproj","mtp"]}],"object":"list"})");
    }
    // the hidden cache model is still there to be loaded and removed by its name
    EXPECT_TRUE(m.has_model("u/m:Q4_K_M"));
    // Hidden is only a mark on the record: lookups by name still find the model.
    EXPECT_TRUE(tarn_test::router_meta(m, "u/m:Q4_K_M").hidden);
}

// Runs one model through three states to show which source its sidecar list comes from.
TEST_F(RouterListing, SidecarsFollowTheDownloadAndThenTheCache) {
    server_models & m = start();
    {
        // The download asks for mtp and dflash while the cache holds mmproj, so the printed list
        // tells which of the two was used. The one unfinished file is of the kind already cached.
        std::lock_guard<std::mutex> lock(m.downloads_mutex);
        m.unfinished_downloads.push_back(
            {"mine", {"mtp", "dflash"}, {{"mmproj", "/c/mmproj-x.nabf.downloadInProgress"}}});
    }
    struct row {
        const char * what;
        int32_t status;
        bool has_download;
        const char * sidecars;     // null: no member
        const char * incomplete;   // null: no member
    };
    // While downloading, the list is the download's ["mtp","dflash"]. In the second row the same
    // download is still recorded, but the cache decides: ["mmproj"], and the unfinished mmproj
    // file is not reported because that kind is cached.
    for (const row & r : {
             row{"downloading: the download's list", SERVER_MODEL_STATUS_DOWNLOADING, true, R"(["mtp","dflash"])",
                 nullptr},
             row{"after it: the cache's list, cached kinds not incomplete", SERVER_MODEL_STATUS_DOWNLOADED, true,
                 R"(["mmproj"])", nullptr},
             row{"no download: the cache's list", SERVER_MODEL_STATUS_UNLOADED, false, R"(["mmproj"])", nullptr},
         }) {
        SCOPED_TRACE(r.what);
        // Clearing is not undone, so a row without a download has to come after the rows that need
        // it.
        if (!r.has_download) {
            std::lock_guard<std::mutex> lock(m.downloads_mutex);
            m.unfinished_downloads.clear();
        }
        set_status("mine", r.status);
        const common_json body = get(routes->handle_models_list, {}).body;
        // Stays a non-object when no entry has the id "mine", which the assertion after the loop
        // turns into a failure.
        common_json entry;
        for (const auto & e : body["data"]) {
            if (e["id"] == "mine") {
                entry = e;
            }
        }
        ASSERT_TRUE(entry.is_object());
        // The word "absent" stands for a missing member, so an empty list "[]" would not pass for
        // one.
        EXPECT_EQ(entry.contains("sidecars") ? entry["sidecars"].dump() : "absent", r.sidecars ? r.sidecars : "absent");
        EXPECT_EQ(entry.contains("incomplete_sidecars") ? entry["incomplete_sidecars"].dump() : "absent",
                  r.incomplete ? r.incomplete : "absent");
        // a preset model without a repository has no sidecar members at all
        for (const auto & e : body["data"]) {
            if (e["id"] == "p") {
                EXPECT_FALSE(e.contains("sidecars"));
                EXPECT_FALSE(e.contains("incomplete_sidecars"));
            }
        }
    }
    // Puts the status back to one without a child, so the teardown does not depend on which row
    // ran last.
    set_status("mine", SERVER_MODEL_STATUS_UNLOADED);
}

// Both members are optional: "memory" depends on the router's margin setting, "context_length" on
// the single model's record.
TEST_F(RouterListing, MemoryAndContextLengthOnlyWhenSet) {
    for (const int32_t margin : {0, 64}) {
        SCOPED_TRACE(margin);
        // Has to be set before start(), as the routes are built from these params.
        params.models_memory_margin = margin;
        server_models & m = start();
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            // Set by hand because p is never loaded here. It is the only model with a value, so
            // the member must appear for p alone.
            m.models.at("p").meta.context_length = 4096;
        }
        const common_json body = get(routes->handle_models_list, {}).body;
        for (const auto & e : body["data"]) {
            const server_model_meta meta = tarn_test::router_meta(m, e["id"].get<std::string>());
            EXPECT_EQ(e.contains("memory"), margin > 0);
            if (margin > 0) {
                EXPECT_EQ(e["memory"], model_memory_to_json(meta.memory));
            }
            EXPECT_EQ(e.contains("context_length"), e["id"] == "p");
        }
        for (const auto & e : body["data"]) {
            if (e["id"] == "p") {
                // placed after "can_remove", before the memory member
                std::vector<std::string> keys;
                // Iteration gives the members in the order they are written out. Ten fixed members
                // from "id" to "can_remove" take the indexes 0 to 9, which puts the context length
                // at 10.
                for (auto it = e.begin(); it != e.end(); ++it) {
                    keys.push_back(it.key());
                }
                // An assertion rather than an expectation, since the indexes 9 and 10 read below
                // must exist.
                ASSERT_GE(keys.size(), 11u);
                EXPECT_EQ(keys[9], "can_remove");
                EXPECT_EQ(keys[10], "context_length");
                EXPECT_EQ(e["context_length"], 4096);
            }
        }
        // Children are stopped before their manager is destroyed. The next margin then starts from
        // a new object, and after the last one the teardown finds null.
        routes->models.unload_all();
        routes.reset();
    }
}

TEST_F(RouterListing, ReloadParameterRereadsTheSourcesAndAFailedReloadFails) {
    start();
    // Same path, new content: f and mine disappear and q is new. The running router does not know
    // this until a reload.
    router_kit::write_text(params.models_preset, "[p]\nmodel = /p.nabf\n\n[q]\nmodel = /q.nabf\n");
    const auto has = [](const common_json & body, const std::string & id) {
        for (const auto & e : body["data"]) {
            if (e["id"] == id) {
                return true;
            }
        }
        return false;
    };
    // This request leaves the registry as it was built, so q is not listed yet.
    EXPECT_FALSE(has(get(routes->handle_models_list, {{"reload", ""}}).body, "q"));
    // Here the sources are read again before the list is made, so one answer already shows q added
    // and f removed.
    const common_json body = get(routes->handle_models_list, {{"reload", "1"}}).body;
    EXPECT_TRUE(has(body, "q"));
    EXPECT_FALSE(has(body, "f"));
    // a reload that fails makes the listing fail (the error wrapper answers 500)
    router_kit::write_text(params.models_preset, "[p]\nmodel = /p.nabf\n\n[z]\nmodel = /z.nabf\nalias = p\n");
    tarn_test::common_log_file log(LOG_LEVEL_ERROR);
    // The alias of the new model z is the name of the existing model p. The exception leaves the
    // handler, which get() calls without a wrapper.
    EXPECT_THROW(get(routes->handle_models_list, {{"reload", "1"}}), std::runtime_error);
}

// Without a named model the route describes the router itself; with one it must answer exactly as
// the forwarding route does.
TEST_F(RouterListing, PropsAnswerTheRouterOrForwardToTheNamedModel) {
    // The settings are given recognisable values, so that the golden body proves they come from
    // params.
    params.models_max = 3;
    params.models_autoload = false;
    params.ui_mcp_proxy = true;
    params.ui_config = R"({"theme":"dark"})";
    params.connect_code = "share-code-123";
    start();
    for (const auto & query :
         {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"model", ""}}}) {
        const answer a = get(routes->handle_router_props, query);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.type, "application/json; charset=utf-8");
        common_json body = a.body;
        EXPECT_TRUE(body["build_info"].is_string());
        // The build text differs between builds, so only its type is checked and a fixed value
        // takes its place.
        body["build_info"] = "B";
        // the share code is a credential: never in the answer
        EXPECT_EQ(body.dump(), R"({"role":"router","max_instances":3,"models_autoload":false,)"
                               R"("model_alias":"tarn-server","model_path":"none",)"
                               R"("default_generation_settings":{"params":null,"n_ctx":0},)"
                               R"("ui_settings":{"theme":"dark"},"build_info":"B","cors_proxy_enabled":true})");
    }
    // a named model: the forwarding route's answer, here its error for an unknown name
    static const std::function<bool()> never = [] { return false; };
    server_http_req req{{{"model", "nope"}}, {}, "/props", "model=nope", "", {}, never};
    // The same request goes through both routes, and status and body must agree. The check that
    // the status is not 200 makes sure that a real error is being compared.
    const server_http_res_ptr forwarded = routes->proxy_get(req);
    const server_http_res_ptr got = routes->handle_router_props(req);
    EXPECT_NE(got->status, 200);
    EXPECT_EQ(got->status, forwarded->status);
    EXPECT_EQ(got->data, forwarded->data);
}

TEST(RouterListingHelpers, HubRepoOfARecord) {
    tarn_test::router_kit::get();
    common_preset_context ctx(COMMON_PROGRAM_SERVER);
    struct row {
        int32_t source;
        const char * repo;   // preset value, "" for none
        const char * expected;
    };
    // A repository set in the preset is returned as it is. Without one, a cache model falls back
    // to its own name, here "n", while preset and folder models give an empty result.
    for (const row & r :
         {row{SERVER_MODEL_SOURCE_PRESET, "u/r:Q8_0", "u/r:Q8_0"}, row{SERVER_MODEL_SOURCE_CACHE, "", "n"},
          row{SERVER_MODEL_SOURCE_MODELS_DIR, "", ""}, row{SERVER_MODEL_SOURCE_PRESET, "", ""}}) {
        server_model_meta meta;
        meta.name = "n";
        meta.source = r.source;
        // With no value the option is not set at all, which is a different case from setting it to
        // an empty text.
        if (*r.repo != '\0') {
            meta.preset.set_option(ctx, "TARN_ARG_HF_REPO", r.repo);
        }
        EXPECT_EQ(model_hub_repo(meta), r.expected);
    }
}

}   // namespace
