// Starting children: their argument list and environment as the child double records them, the
// download variables, the refusals (which leave the registry as it was) and loads that start
// nothing.
#include "common-log-file.h"
#include "router-test-kit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Builds a router registry over a preset file, lets it start a child double, and compares what the
// double recorded about its own arguments and environment with the registry's record. A test first
// sets params and environment variables, then calls make(), which passes params to the registry,
// then load(), and reads the double's records once loaded() or another wait has seen it run.
// Records and scripts are kept per model name, so a test clears a name before starting it. Where a
// test reads or changes m->models directly, it holds m->mutex.
class ChildLaunch : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models> m;

    // MODEL_ENDPOINT points at the local host, so a lookup through it does not leave the machine.
    // TARN_APP_CMD is removed because a value from the calling shell would shift the argument
    // positions that the tests check. Port 4321 is the number that later has to appear in the
    // child's TARN_SERVER_ROUTER_PORT.
    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        unsetenv("TARN_APP_CMD");
        params.port = 4321;
    }
    // The pointer is null when a test has already reset its registry, as the tests that build one
    // for each table row do.
    void TearDown() override {
        if (m) {
            m->unload_all();
        }
    }

    // The preset goes into a fresh directory and the program name is put before the given options,
    // as a real command line has it. Changes to params or to the environment that the registry
    // should see while it is built have to come before this call.
    void make(const std::string & ini, std::vector<std::string> args = {}) {
        const fs::path p = kit.fresh("presets") / "models.ini";
        router_kit::write_text(p, ini);
        params.models_preset = p.string();
        args.insert(args.begin(), "tarn-server");
        std::vector<char *> argv;
        // The pointers lead into the strings of args, the function's own copy, so args must not
        // grow or shrink once this loop has run.
        for (auto & a : args) {
            argv.push_back(a.data());
        }
        m = std::make_unique<server_models>(params, (int) argv.size(), argv.data());
        // Set after construction and before the first load, so that children are started from the
        // double's binary.
        m->program_path = ROUTER_CHILD_DOUBLE_BIN;
    }

    bool loaded(const std::string & name) {
        return tarn_test::router_wait_until(
            [&] { return tarn_test::router_meta(*m, name).status == SERVER_MODEL_STATUS_LOADED; });
    }

    // name, status and port of every record
    std::vector<std::string> snapshot() {
        std::vector<std::string> out;
        for (const auto & meta : m->get_all_meta()) {
            // The number of arguments is the fourth part of each entry. A refused load that had
            // already rewritten a model's command line would show here even with name, status and
            // port unchanged.
            out.push_back(meta.name + "/" + status_to_string(meta.status) + "/" + std::to_string(meta.port) + "/" +
                          std::to_string(meta.args.size()));
        }
        return out;
    }

    // A missing string gives v.size(), so comparing the result with the size is the test for
    // presence. With duplicates the first position counts.
    static size_t index_of(const std::vector<std::string> & v, const std::string & s) {
        return (size_t) (std::find(v.begin(), v.end(), s) - v.begin());
    }
};

TEST_F(ChildLaunch, ArgumentsStartWithTheProgramThenTheCommandWordThenTheOptions) {
    struct row {
        const char * app_cmd;   // null: unset
        bool inserted;
    };
    // An empty TARN_APP_CMD has to act like an unset one: in both cases the options begin at index
    // 1. With "serve" the word itself takes index 1 and the options begin at index 2.
    for (const row & r : {row{nullptr, false}, row{"", false}, row{"serve", true}}) {
        SCOPED_TRACE(r.app_cmd ? r.app_cmd : "(unset)");
        if (r.app_cmd) {
            setenv("TARN_APP_CMD", r.app_cmd, 1);
        } else {
            unsetenv("TARN_APP_CMD");
        }
        kit.clear_child("p");
        make("[p]\nmodel = /p.nabf\nctx-size = 64\n");
        m->load("p");
        ASSERT_TRUE(loaded("p"));
        const std::vector<std::string> argv = kit.record("p", "arg");
        // Three entries are the least that the checks below need, since the row with the command
        // word reads argv[2].
        ASSERT_GE(argv.size(), 3u);
        EXPECT_EQ(argv[0], ROUTER_CHILD_DOUBLE_BIN);
        const size_t first_option = r.inserted ? 2 : 1;
        if (r.inserted) {
            EXPECT_EQ(argv[1], "serve");
        }
        EXPECT_EQ(argv[first_option].compare(0, 1, "-"), 0) << argv[first_option];
        const server_model_meta meta = tarn_test::router_meta(*m, "p");
        EXPECT_EQ(meta.args, argv);   // the record keeps what was started
        EXPECT_EQ(argv[index_of(argv, "--host") + 1], "127.0.0.1");
        // The expected number comes from the registry, not from params.port, which is the router's
        // own port.
        EXPECT_EQ(argv[index_of(argv, "--port") + 1], std::to_string(meta.port));
        EXPECT_GT(meta.port, 0);
        EXPECT_EQ(argv[index_of(argv, "--alias") + 1], "p");
        EXPECT_EQ(argv[index_of(argv, "--model") + 1], "/p.nabf");
        // Each row gets a registry of its own, and the child of this one has to be gone before the
        // next row clears and reuses the name "p".
        m->unload_all();
        m.reset();
    }
    unsetenv("TARN_APP_CMD");
}

TEST_F(ChildLaunch, RouterOnlyOptionsNeverReachTheChild) {
    static const char * const router_only[] = {
        "TARN_ARG_SSL_KEY_FILE",
        "TARN_ARG_SSL_CERT_FILE",
        "TARN_API_KEY",
        "TARN_ARG_API_KEY_FILE",
        "TARN_ARG_MODELS_DIR",
        "TARN_ARG_MODELS_MAX",
        "TARN_ARG_MODELS_MEMORY_MARGIN",
        "TARN_ARG_MODELS_PRESET",
        "TARN_ARG_MODELS_AUTOLOAD",
        "TARN_ARG_CONNECT",
        "TARN_ARG_CONNECT_CODE",
        "TARN_ARG_MCP_SERVERS_CONFIG",
        "TARN_ARG_MCP_SERVERS_JSON",
    };
    // The options are given twice over, here through the preset and below partly on the router's
    // command line, because either way could carry them to a child. The limit on models gets "3"
    // as it takes a number; the other keys share one dummy text.
    std::string ini = "[p]\nmodel = /p.nabf\n";
    for (const char * key : router_only) {
        ini += std::string(key) + " = " + (std::string(key) == "TARN_ARG_MODELS_MAX" ? "3" : "/x") + "\n";
    }
    kit.clear_child("p");
    make(ini, {"--models-max", "3", "--api-key", "router-key", "--ssl-key-file", "/k", "--ctx-size", "77"});
    m->load("p");
    ASSERT_TRUE(loaded("p"));
    const std::vector<std::string> argv = kit.record("p", "arg");
    // The option table turns each variable name into the spellings of its option, so the check
    // covers all the names listed there and not just one. A key that the table does not know makes
    // at() throw, so a renamed option fails the test instead of passing unnoticed.
    common_preset_context ctx(COMMON_PROGRAM_SERVER);
    for (const char * key : router_only) {
        SCOPED_TRACE(key);
        for (const auto & name : ctx.key_map.at(key).all_names()) {
            EXPECT_EQ(std::count(argv.begin(), argv.end(), name), 0) << name;
        }
    }
    EXPECT_EQ(argv[index_of(argv, "--ctx-size") + 1], "77");   // other router options do go on
    // Looks for the value as well as the option name, since the key could also travel inside a
    // longer argument.
    for (const auto & a : argv) {
        EXPECT_EQ(a.find("router-key"), std::string::npos);
    }
}

TEST_F(ChildLaunch, EnvironmentIsTheRoutersWithTheChildEntriesAppended) {
    setenv("TARN_SERVER_ROUTER_PORT", "1111", 1);   // inherited: stays, before the appended one
    setenv("TARN_API_KEY", "router-secret", 1);
    setenv("ROUTER_TEST_MARK", "kept", 1);
    kit.clear_child("p");
    make("[p]\nmodel = /p.nabf\n", {"--hf-token", "hub-secret"});
    // Both variables are gone again before load(), yet the child must still see the inherited
    // port. That proves the environment is captured while the registry is built, and that a
    // missing API key is the result of filtering and not of this call.
    unsetenv("TARN_SERVER_ROUTER_PORT");
    unsetenv("TARN_API_KEY");
    m->load("p");
    ASSERT_TRUE(loaded("p"));
    const std::vector<std::string> env = kit.record("p", "env");
    const std::vector<std::string> argv = kit.record("p", "arg");
    const size_t inherited = index_of(env, "TARN_SERVER_ROUTER_PORT=1111");
    const size_t appended = index_of(env, "TARN_SERVER_ROUTER_PORT=4321");
    ASSERT_LT(inherited, env.size());
    ASSERT_LT(appended, env.size());
    // The order is part of the contract: both entries stay in the list, and the router's own port
    // 4321 comes after the inherited 1111.
    EXPECT_LT(inherited, appended);
    EXPECT_LT(index_of(env, "ROUTER_TEST_MARK=kept"), env.size());
    // the router's key stays with the router; the hub token travels in the environment only
    for (const auto & e : env) {
        EXPECT_NE(e.compare(0, 13, "TARN_API_KEY="), 0) << e;
    }
    // The token was given as the option --hf-token but must arrive as a variable, which keeps it
    // out of the argument list checked next.
    EXPECT_LT(index_of(env, "HF_TOKEN=hub-secret"), env.size());
    for (const auto & a : argv) {
        EXPECT_EQ(a.find("hub-secret"), std::string::npos) << a;
    }
    // a token of its own that no command line shows
    const auto token = std::find_if(env.begin(), env.end(), [](const std::string & e) {
        return e.compare(0, 24, "TARN_SERVER_CHILD_TOKEN=") == 0;
    });
    ASSERT_NE(token, env.end());
    // The name with its equals sign takes 24 characters and the token 64, so the whole entry is 88
    // long.
    EXPECT_EQ(token->size(), 24u + 64u);
    // Needed because the map is read directly. The guard ends with the test body, before
    // TearDown() unloads the models.
    std::lock_guard<std::mutex> lock(m->mutex);
    EXPECT_EQ(m->models.at("p").token, token->substr(24));   // kept for the router's calls
}

// A child shows its slot list's debug form to the router's token, that is to every caller of the
// router: it gets the debug switch only where the router itself would show that form.
TEST_F(ChildLaunch, SlotDebugSwitchOnlyWhereTheRouterWouldShowTheDebugForm) {
    struct row {
        const char * name;
        std::vector<std::string> hosts;
        bool connect;
        bool api_key;
        bool handed_on;
    };
    const std::vector<row> rows = {
        {"loopback", {"127.0.0.1"}, false, false, true},
        {"every address", {"0.0.0.0"}, false, false, false},
        {"the tunnel on loopback", {"127.0.0.1"}, true, false, false},
        {"every address with a key", {"0.0.0.0"}, false, true, true},
        {"the tunnel with a key", {"127.0.0.1"}, true, true, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // params outlives a row, so all three fields are assigned each time; otherwise the key of
        // one row would still hold in the next.
        params.hosts = r.hosts;
        params.connect = r.connect;
        params.api_keys = r.api_key ? std::vector<std::string>{"router-key"} : std::vector<std::string>{};
        setenv("TARN_SERVER_SLOTS_DEBUG", "1", 1);
        kit.clear_child("p");
        make("[p]\nmodel = /p.nabf\n");
        // Removed before load(), so a child can only get the switch from the environment captured
        // in make().
        unsetenv("TARN_SERVER_SLOTS_DEBUG");
        m->load("p");
        ASSERT_TRUE(loaded("p"));
        const std::vector<std::string> env = kit.record("p", "env");
        EXPECT_EQ(index_of(env, "TARN_SERVER_SLOTS_DEBUG=1") < env.size(), r.handed_on);
        m->unload_all();
        m.reset();
    }
}

TEST_F(ChildLaunch, DownloadChildrenGetTheirRoleRepositoryAndFileKinds) {
    struct row {
        std::vector<std::string> kinds;
        const char * mmproj_auto;
        const char * spec_type;
    };
    // The draft types come out in a fixed order and not in that of the list: "eagle3", "mtp" gives
    // "draft-mtp,draft-eagle3". The kind "mmproj" only turns its own variable to "1" and adds no
    // draft type, and an empty list gives "none".
    const row rows[] = {
        {{"eagle3", "mtp"}, "0", "draft-mtp,draft-eagle3"},
        {{}, "0", "none"},
        {{"mmproj", "dspark"}, "1", "draft-dspark"},
    };
    // These values must be in place when make() captures the environment, so that the test can
    // tell a replaced entry from an appended one.
    setenv("TARN_ARG_MMPROJ_AUTO", "inherited", 1);
    setenv("TARN_ARG_SPEC_TYPE", "inherited", 1);
    setenv("TARN_ARG_HF_REPO", "inherited/repo", 1);
    make("");
    unsetenv("TARN_ARG_MMPROJ_AUTO");
    unsetenv("TARN_ARG_SPEC_TYPE");
    unsetenv("TARN_ARG_HF_REPO");
    int n = 0;
    for (const row & r : rows) {
        // A new name for each row, such as "u/new0:Q4_K_M", keeps the records apart and avoids the
        // refusal of a model that already exists.
        const std::string name = "u/new" + std::to_string(n++) + ":Q4_K_M";
        SCOPED_TRACE(name);
        kit.clear_child(name);
        kit.script(name, "exit 0\n");
        server_model_load_opts opts;
        opts.kind = 2;
        // The preset is empty and the registry has no record of this name, so the load brings its
        // own.
        opts.has_meta = true;
        opts.meta.name = name;
        opts.meta.source = SERVER_MODEL_SOURCE_CACHE;
        opts.file_kinds = r.kinds;
        m->load(name, opts);
        // The child exits at once, so the downloading status may be over before a poll sees it.
        // The count of starts is what proves that a child ran.
        ASSERT_TRUE(tarn_test::router_wait_until([&] { return kit.starts(name) == 1; }));
        ASSERT_TRUE(tarn_test::router_wait_until(
            [&] { return tarn_test::router_meta(*m, name).status != SERVER_MODEL_STATUS_DOWNLOADING; }));
        const std::vector<std::string> env = kit.record(name, "env");
        // Counts entries by variable name whatever their value, so an inherited entry left beside
        // the new one would give 2.
        auto count_prefix = [&](const std::string & p) {
            return std::count_if(env.begin(), env.end(),
                                 [&](const std::string & e) { return e.compare(0, p.size(), p) == 0; });
        };
        EXPECT_LT(index_of(env, "TARN_SERVER_CHILD_ROLE=download"), env.size());
        // appended after the inherited entry, which stays
        EXPECT_LT(index_of(env, "TARN_ARG_HF_REPO=inherited/repo"), index_of(env, "TARN_ARG_HF_REPO=" + name));
        // The comparison above also holds when the appended entry is missing, because index_of()
        // then gives the size. This line rules that out.
        EXPECT_LT(index_of(env, "TARN_ARG_HF_REPO=" + name), env.size());
        // replaced
        EXPECT_EQ(count_prefix("TARN_ARG_MMPROJ_AUTO="), 1);
        EXPECT_EQ(count_prefix("TARN_ARG_SPEC_TYPE="), 1);
        EXPECT_LT(index_of(env, std::string("TARN_ARG_MMPROJ_AUTO=") + r.mmproj_auto), env.size());
        EXPECT_LT(index_of(env, std::string("TARN_ARG_SPEC_TYPE=") + r.spec_type), env.size());
    }
}

TEST_F(ChildLaunch, RefusalsLeaveTheRegistryUnchanged) {
    kit.clear_child("run");
    kit.clear_child("dl-a");
    // The script waits for the exit command, which keeps "dl-a" downloading while the refusals are
    // tried.
    kit.script("dl-a", "wait-exit\nexit 0\n");
    params.models_max = 1;   // the download does not count
    make(
        "[local]\nmodel = /l.nabf\n\n[run]\nmodel = /r.nabf\n\n[other]\nmodel = /o.nabf\n\n[third]\nmodel = /t.nabf\n");
    m->load("run");
    ASSERT_TRUE(loaded("run"));
    server_model_load_opts dl;
    dl.kind = 2;
    dl.has_meta = true;
    dl.meta.name = "dl-a";
    // Two files, of which only the shared one is asked for again by "dl-b", so one common path has
    // to be enough for a refusal.
    dl.partials = {{"", "/cache/shared.nabf"}, {"", "/cache/a-only.nabf"}};
    m->load("dl-a", dl);
    {
        // a request in flight keeps "run" from being evicted to make room for "other"
        std::lock_guard<std::mutex> lock(m->mutex);
        m->models.at("run").active_requests = 1;
    }

    struct row {
        const char * what;
        std::function<void()> call;
        bool invalid_argument;
        std::string message;
    };
    auto download = [&](const std::string & name, std::vector<std::string> files) {
        server_model_load_opts o;
        o.kind = 2;
        o.has_meta = true;
        o.meta.name = name;
        for (const std::string & f : files) {
            o.partials.push_back({"", f});
        }
        m->load(name, o);
    };
    // The rows run against one registry and rely on each refusal leaving it as it was. "run" is
    // both a preset entry and a live model, and the message about running has to win over the one
    // about existing.
    const std::vector<row> rows = {
        {"unknown", [&] { m->load("nope"); }, false, "model name=nope is not found"},
        {"already downloading", [&] { download("dl-a", {}); }, true, "model 'dl-a' is already downloading"},
        {"running", [&] { download("run", {}); }, true, "model 'run' is running, unload it first"},
        {"exists", [&] { download("local", {}); }, true, "model 'local' already exists"},
        {"shared file", [&] { download("dl-b", {"/cache/shared.nabf"}); }, true,
         "model 'dl-b' shares files with the download of 'dl-a' on its way, retry once it is done"},
        {"model limit", [&] { m->load("other"); }, false, "model limit reached, try again later"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> before = snapshot();
        // The two exception types are unrelated below std::exception, so each handler checks that
        // the row expected its type. A call that returns normally is reported as a failure.
        try {
            r.call();
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument & e) {
            EXPECT_TRUE(r.invalid_argument);
            EXPECT_EQ(e.what(), r.message);
        } catch (const std::runtime_error & e) {
            EXPECT_FALSE(r.invalid_argument);
            EXPECT_EQ(e.what(), r.message);
        }
        EXPECT_EQ(snapshot(), before);
    }

    // a program that cannot be started: the model stays unloaded with its old record
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // The request was made up by the test and nothing would ever finish it, so the count is
        // put back by hand before the unload.
        m->models.at("run").active_requests = 0;
    }
    m->unload("dl-a");
    m->unload("run");
    // The limit is one model. Were "run" still active, loading "third" would be refused for the
    // limit and never reach the start of the program.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return !tarn_test::router_meta(*m, "run").is_active(); }));
    m->program_path = "/nonexistent/tarn-server";
    const std::vector<std::string> before = snapshot();
    try {
        m->load("third");
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "failed to spawn server instance");
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ChildLaunch, ModelsThatAreNotUnloadedStartNothing) {
    kit.clear_child("p");
    make("[p]\nmodel = /p.nabf\n");
    for (int32_t status :
         {SERVER_MODEL_STATUS_DOWNLOADING, SERVER_MODEL_STATUS_INCOMPLETE, SERVER_MODEL_STATUS_DOWNLOADED,
          SERVER_MODEL_STATUS_LOADING, SERVER_MODEL_STATUS_LOADED, SERVER_MODEL_STATUS_SLEEPING}) {
        SCOPED_TRACE(status_to_string(status));
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            // Forced by hand, with no process behind it, so that load() meets each status without
            // a child having to reach it.
            m->models.at("p").meta.status = status;
        }
        // A new log for every status keeps the expected count at 1.
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        EXPECT_NO_THROW(m->load("p"));
        EXPECT_EQ(log.count("model p is not ready"), 1u);
        EXPECT_EQ(tarn_test::router_meta(*m, "p").status, status);
    }
    EXPECT_EQ(kit.starts("p"), 0u);
    std::lock_guard<std::mutex> lock(m->mutex);
    // The loop leaves "p" marked as sleeping although no child exists. The true status is put back
    // before TearDown() unloads everything.
    m->models.at("p").meta.status = SERVER_MODEL_STATUS_UNLOADED;
}

TEST_F(ChildLaunch, ModelThatCannotBeResolvedKeepsTheTextOnlyDescription) {
    // No load follows: the description must already be there once the registry is built, even
    // though the model file does not exist.
    make("[gone]\nmodel = /nowhere/missing.nabf\n");
    const server_model_meta meta = tarn_test::router_meta(*m, "gone");
    EXPECT_EQ(meta.model_info.dump(), R"({"input_modalities":["text"],"output_modalities":["text"]})");
    EXPECT_EQ(meta.context_length, 0u);
}

}   // namespace
