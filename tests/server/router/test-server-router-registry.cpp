// The router's model registry over generated sources: a hub cache tree, a models folder and
// preset files; merging, aliases, start-up lists, stop time-outs, deduplication and reloads.
#include "common-log-file.h"
#include "hub-cache-script.h"
#include "router-test-kit.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// The registry reads its sources while it is constructed, so a test prepares the cache, the folder
// and params first and then calls make().
class RouterRegistry : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);   // nothing may reach the network
        // The cache is shared by the tests; a leftover file would register a model and break the
        // one that expects an empty registry.
        for (const auto & e : fs::directory_iterator(kit.cache())) {
            fs::remove_all(e.path());
        }
    }

    // Returns the path for params.models_preset. Reload tests write to that same path again to
    // edit the source of a live registry.
    std::string preset_file(const std::string & text) {
        const fs::path p = kit.fresh("presets") / "models.ini";
        router_kit::write_text(p, text);
        return p.string();
    }
    // Writes one model file per name. The registry drops the extension, so local-a.nabf is
    // registered as "local-a".
    std::string models_dir(const std::vector<std::string> & names) {
        const fs::path dir = kit.fresh("models");
        for (const auto & n : names) {
            router_kit::write_model(dir / (n + ".nabf"));
        }
        return dir.string();
    }
    // A conflict in the sources throws from here, since loading them is part of the construction.
    std::unique_ptr<server_models> make() { return tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN); }

    // Options are looked up by their TARN_ARG_ key and not by the spelling in the preset file:
    // n-predict is read as TARN_ARG_N_PREDICT.
    static std::string value(const server_model_meta & m, const char * key) {
        std::string v;
        m.preset.get_value(key, v);
        return v;
    }
};

TEST_F(RouterRegistry, NoSourcesGiveAnEmptyRegistryAndSayNoModelsWereFound) {
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    auto m = make();
    EXPECT_TRUE(m->get_all_meta().empty());
    EXPECT_EQ(log.count("Available models (0):"), 1u);
    EXPECT_EQ(log.count("no models found on the system"), 1u);
    // The list is present but empty, which is not the same as having no list.
    ASSERT_TRUE(m->startup_models.has_value());
    EXPECT_TRUE(m->startup_models->empty());
}

// The same name may come from several sources. Options are merged, and the source shown is that of
// the last one to define the model.
TEST_F(RouterRegistry, SourcesMergeAndTheLastWriterSetsTheSource) {
    tarn_test::hub_cache_script cache(kit.cache());
    cache.link("u/m", "m-Q4_K_M.nabf", std::string(40, 'a'));
    cache.link("u/other", "o-Q8_0.nabf", std::string(40, 'b'));
    params.models_dir = models_dir({"local-a", "u_shadow"});
    // Two sections add to models known from the cache and from the folder, and the third defines a
    // model of its own. The [*] section applies to all of them.
    params.models_preset = preset_file("[*]\nctx-size = 321\n\n"
                                       "[u/m:Q4_K_M]\nn-predict = 7\n\n"
                                       "[local-a]\nn-predict = 9\n\n"
                                       "[custom-only]\nmodel = /nowhere.nabf\n");
    auto m = make();
    const server_model_meta cached = tarn_test::router_meta(*m, "u/m:Q4_K_M");
    EXPECT_STREQ(source_to_string(cached.source), "preset");
    EXPECT_EQ(value(cached, "TARN_ARG_HF_REPO"), "u/m:Q4_K_M");   // the cache preset's options stay
    EXPECT_EQ(value(cached, "TARN_ARG_N_PREDICT"), "7");
    EXPECT_EQ(value(cached, "TARN_ARG_CTX_SIZE"), "321");   // the global section under every preset

    struct row {
        const char * name;
        const char * source;
    };
    // Only u/other:Q8_0 and u_shadow are untouched by a named section and keep their first source.
    // The file of custom-only need not exist, because registering a model does not open it.
    for (const row & r : {row{"u/other:Q8_0", "cache"}, row{"local-a", "preset"}, row{"u_shadow", "models_dir"},
                          row{"custom-only", "preset"}}) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(m->has_model(r.name));
        const server_model_meta meta = tarn_test::router_meta(*m, r.name);
        EXPECT_STREQ(source_to_string(meta.source), r.source);
        EXPECT_EQ(meta.status, SERVER_MODEL_STATUS_UNLOADED);
        // Defaults of a model that has not run: a stop time-out of 10 seconds and no port yet.
        EXPECT_EQ(meta.stop_timeout, 10);
        EXPECT_EQ(meta.port, 0);
        EXPECT_EQ(meta.model_info.dump(), R"({"input_modalities":["text"],"output_modalities":["text"]})");
        // The registry fills in these two options itself: the loopback address, and the model's
        // own name as its alias.
        EXPECT_EQ(value(meta, "TARN_ARG_HOST"), "127.0.0.1");
        EXPECT_EQ(value(meta, "TARN_ARG_ALIAS"), r.name);
    }
    EXPECT_EQ(value(tarn_test::router_meta(*m, "local-a"), "TARN_ARG_N_PREDICT"), "9");
}

TEST_F(RouterRegistry, AliasAndTagListsAreTrimmedDeduplicatedAndWithoutEmptyPieces) {
    // The alias text splits into "b", an empty piece, "a", "b" and "a", which leaves {a, b}. The
    // tags split into "t2", "t1", an empty piece and "t2", which leaves {t1, t2}.
    params.models_preset = preset_file("[p]\nmodel = /x.nabf\nalias =  b , ,a,b ,a\ntags = t2, t1,,t2\n");
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    auto m = make();
    const server_model_meta meta = tarn_test::router_meta(*m, "p");
    EXPECT_EQ(meta.aliases, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(meta.tags, (std::set<std::string>{"t1", "t2"}));
    EXPECT_TRUE(m->has_model("a"));
    // A lookup by alias gives the record under its real name.
    EXPECT_EQ(tarn_test::router_meta(*m, "b").name, "p");
    // The source is padded on the left to ten characters, the length of "models_dir". Aliases and
    // tags are printed in sorted order.
    EXPECT_EQ(log.count("[    preset] p (aliases: a, b) [tags: t1, t2]"), 1u);
}

TEST_F(RouterRegistry, ConflictingNamesAndAliasesFailConstructionWithTheirMessage) {
    struct row {
        const char * ini;
        const char * message;
    };
    // One row for each way to clash: alias with alias, a model name with another model's alias,
    // and an alias with another model's name.
    const row rows[] = {
        {"[p1]\nmodel = /x\nalias = same\n\n[p2]\nmodel = /y\nalias = same\n",
         "alias 'same' for model 'p2' conflicts with alias of model 'p1'"},
        {"[a1]\nmodel = /x\nalias = zz\n\n[zz]\nmodel = /y\n", "model name 'zz' conflicts with alias of model 'a1'"},
        {"[m1]\nmodel = /x\n\n[m2]\nmodel = /y\nalias = m1\n",
         "alias 'm1' for model 'm2' conflicts with existing model name"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        params.models_preset = preset_file(r.ini);
        // Caught by hand so that the exact message can be compared. The explicit failure covers a
        // construction that does not throw.
        try {
            make();
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

TEST_F(RouterRegistry, StartUpListAgainstModelsMax) {
    const std::string ini = "[a]\nmodel = /a\nload-on-startup = 1\n\n[b]\nmodel = /b\nload-on-startup = true\n\n"
                            "[c]\nmodel = /c\nload-on-startup = on\n\n[d]\nmodel = /d\nload-on-startup = 0\n";
    params.models_preset = preset_file(ini);
    // Zero means no limit, so all three start-up models are accepted.
    params.models_max = 0;
    {
        auto m = make();
        ASSERT_TRUE(m->startup_models.has_value());
        // The values 1, true and on all count as set, while 0 leaves d out.
        EXPECT_EQ(*m->startup_models, (std::vector<std::string>{"a", "b", "c"}));
    }
    // Three start-up models against a limit of two: the construction fails instead of loading only
    // some of them.
    params.models_max = 2;
    try {
        make();
        ADD_FAILURE() << "construction succeeded";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "number of models to load on startup (3) exceeds models_max (2)");
    }
}

TEST_F(RouterRegistry, StopTimeoutIsReadAsADecimalPrefixOrFallsBackWithAWarning) {
    struct row {
        const char * value;
        int expected;
        bool warns;
    };
    // Reading stops at the first character that is not a digit, so "15s" gives 15, and a sign is
    // accepted, so -3 is kept without a warning. "abc" has no digits and 99999999999 is above the
    // largest 32-bit int, 2147483647; both fall back to 10.
    const row rows[] = {
        {"25", 25, false}, {"15s", 15, false}, {"  -3", -3, false}, {"abc", 10, true}, {"99999999999", 10, true}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.value);
        params.models_preset = preset_file(std::string("[p]\nmodel = /p\nstop-timeout = ") + r.value + "\n");
        // Opened before make(), because the warning is written during the construction.
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        auto m = make();
        EXPECT_EQ(tarn_test::router_meta(*m, "p").stop_timeout, r.expected);
        EXPECT_EQ(log.count(std::string("invalid stop-timeout value '") + r.value +
                            "' for model 'p', using default 10 seconds"),
                  r.warns ? 1u : 0u);
    }
}

TEST_F(RouterRegistry, PresetThatResolvesToACachedFileHidesTheCacheModel) {
    tarn_test::hub_cache_script cache(kit.cache());
    cache.link("u/m", "m-Q4_K_M.nabf", std::string(40, 'a'));
    cache.link("u/n", "n-Q4_K_M.nabf", std::string(40, 'c'));
    // The repository and quantisation of [mine] resolve to the first linked file. The second, u/n,
    // is the control that must stay visible.
    params.models_preset = preset_file("[mine]\nhf-repo = u/m:Q4_K_M\ndedup-cache-models = 1\n");
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    auto m = make();
    // The hidden model keeps its record, which is why its meta can still be read.
    EXPECT_TRUE(tarn_test::router_meta(*m, "u/m:Q4_K_M").hidden);
    EXPECT_FALSE(tarn_test::router_meta(*m, "u/n:Q4_K_M").hidden);
    EXPECT_FALSE(tarn_test::router_meta(*m, "mine").hidden);
    EXPECT_EQ(log.count("hiding cache model name=u/m:Q4_K_M (deduplicated by a preset)"), 1u);
}

// One reload covers three changes: p is edited while it runs, q disappears and r is new.
TEST_F(RouterRegistry, ReloadRestartsAnEditedRunningModelAndRegistersItsNewOptions) {
    kit.clear_child("p");
    params.models_preset = preset_file("[p]\nmodel = /p\nn-predict = 1\n\n[q]\nmodel = /q\n");
    auto m = make();
    m->load("p");
    // The reload has to meet a running child, so the test waits until p is loaded.
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] { return tarn_test::router_meta(*m, "p").status == SERVER_MODEL_STATUS_LOADED; }));

    router_kit::write_text(params.models_preset, "[p]\nmodel = /p\nn-predict = 2\n\n[r]\nmodel = /r\n");
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    // Returns only after the child of the edited model has stopped, so the checks below need no
    // waiting.
    m->load_models();
    const server_model_meta p = tarn_test::router_meta(*m, "p");
    // The edited model is stopped and not started again. Its new options are in the record for the
    // next load.
    EXPECT_EQ(p.status, SERVER_MODEL_STATUS_UNLOADED);
    // Exit code 0 together with the received exit command shows that the child ended by itself
    // when asked.
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_TRUE(kit.got_exit("p"));
    EXPECT_EQ(value(p, "TARN_ARG_N_PREDICT"), "2");
    EXPECT_FALSE(m->has_model("q"));
    EXPECT_TRUE(m->has_model("r"));
    EXPECT_EQ(log.count("(reload) unloading model name=p (source updated or removed)"), 1u);
    // q was not running, so it is only removed and has no unloading line.
    EXPECT_EQ(log.count("(reload) removing model name=q (no longer in source)"), 1u);
}

TEST_F(RouterRegistry, FailedReloadDoesNotBlockLaterLoads) {
    kit.clear_child("p");
    params.models_preset = preset_file("[p]\nmodel = /p\n");
    auto m = make();
    // the new model's alias names an existing model: the reload fails part-way
    router_kit::write_text(params.models_preset, "[p]\nmodel = /p\n\n[z]\nmodel = /z\nalias = p\n");
    // The alias of a model that is new in this reload is checked as strictly as at construction,
    // so the clash throws.
    EXPECT_THROW(m->load_models(), std::runtime_error);
    EXPECT_FALSE(m->reloading);
    m->load("p");   // would wait for ever if the failed reload had left the flag set
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] { return tarn_test::router_meta(*m, "p").status == SERVER_MODEL_STATUS_LOADED; }));
    m->unload_all();
    // Read without waiting, because unload_all() returns once the child is gone.
    EXPECT_EQ(tarn_test::router_meta(*m, "p").status, SERVER_MODEL_STATUS_UNLOADED);
}

// For a model that is already registered, a clashing alias is skipped with a warning and the
// reload goes on. The same clash at construction would throw.
TEST_F(RouterRegistry, ReloadKeepsAliasesThatWouldConflictOut) {
    params.models_preset = preset_file("[a]\nmodel = /a\n\n[b]\nmodel = /b\n");
    auto m = make();
    router_kit::write_text(params.models_preset, "[a]\nmodel = /a\nalias = b, x\n\n[b]\nmodel = /b\n");
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->load_models();
    // Of "b, x" only x stays, because b is the name of another model.
    EXPECT_EQ(tarn_test::router_meta(*m, "a").aliases, (std::set<std::string>{"x"}));
    EXPECT_EQ(log.count("(reload) alias 'b' for model 'a' conflicts with model 'b', skipping"), 1u);
}

}   // namespace

namespace {

TEST(RouterRoutesObject, UiConfigIsParsedOrFailsTheConstruction) {
    setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
    tarn_test::router_kit::get();
    // A writable array is needed, since argv holds pointers to non-const characters. The list ends
    // with a null pointer, which the count of 1 passed below leaves out.
    char arg0[] = "tarn-server";
    char * argv[] = {arg0, nullptr};
    common_params params;
    {
        // The block destroys this object before the next one is built from the changed params.
        server_models_routes r(params, 1, argv);
        // With no UI config set, the settings are null and not an empty object.
        EXPECT_TRUE(r.ui_settings.is_null());
        EXPECT_FALSE(r.stopping.load());
    }
    params.ui_config = R"({"theme":"dark"})";
    {
        server_models_routes r(params, 1, argv);
        EXPECT_EQ(r.ui_settings.dump(), R"({"theme":"dark"})");
    }
    params.ui_config = "{not json";
    tarn_test::common_log_file log(LOG_LEVEL_ERROR);
    // Any exception type is accepted; what is fixed is the log line written before the
    // construction gives up.
    EXPECT_ANY_THROW(server_models_routes(params, 1, argv));
    EXPECT_EQ(log.count("server_models_routes: failed to parse UI config: "), 1u);
}

}   // namespace
