// The models named in the parameters brought to local files: hub repositories end to end against
// the loopback fixture, URL sources, token scope, draft precedence and types from a draft file.
#include "common-log-file.h"
#include "http-fixture.h"
#include "hub/model-sources.h"
#include "nabf-writer.h"
#include "hub/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

namespace fs = std::filesystem;

namespace {

// Serves both as the target of branch "main" in the refs answer and as the snapshot folder name,
// so expected paths can be computed without asking the code under test.
const std::string COMMIT = "1111111111111111111111111111111111111111";
// The "hf_" prefix matters: TokenReachesOnlyTheHub sends the same text with another prefix to the
// same address and expects it to be dropped.
const std::string TOKEN = "hf_abcdefghijklmnopqrstuvwxyz0123456789";

// The same seed gives the same bytes on every run. Callers use a different seed for each file, so
// swapped or mixed-up contents show in a comparison, and the SHA-256 names differ as well.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char & c : s) {
        c = (char) (rng() & 0xff);
    }
    return s;
}

// The tests of this suite share one HTTP fixture and one cache directory. Downloads therefore
// outlive the test that made them, which is why each test that counts requests serves a repository
// name of its own.
class ModelSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fixture has to exist first, because both environment variables are built from its
        // directory and its address.
        fx = new tarn_test::http_fixture();
        cache = fx->dir() + "/cache";
        ::setenv("TARN_CACHE", cache.c_str(), 1);
        ::setenv("MODEL_ENDPOINT", fx->url("").c_str(), 1);
        // A proxy set in the environment could catch the requests meant for the loopback fixture.
        for (const char * v : {"HTTP_PROXY", "http_proxy"}) {
            ::unsetenv(v);
        }
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    // The log would otherwise hold requests from earlier tests, and the counts below are exact.
    void SetUp() override { fx->clear_log(); }

    // Serves a repository at COMMIT with the given files (path -> bytes), each named by its
    // content's SHA-256; `missing` files are listed but answer 404.
    static void serve_repo(const std::string & repo, const std::vector<std::pair<std::string, std::string>> & files,
                           const std::vector<std::string> & missing = {}) {
        // Resolving a repository takes two answers: this one maps branch "main" to COMMIT, and the
        // tree route registered at the end lists the files of that commit.
        fx->route("/api/models/" + repo + "/refs",
                  {{"json", {{"branches", common_json::array({{{"name", "main"}, {"targetCommit", COMMIT}}})}}}});
        common_json tree = common_json::array();
        for (const auto & f : files) {
            // The oid is computed from the very bytes the route will send, so listing and content
            // agree. Files in `missing` are listed the same way, and their failure shows up only
            // at the download.
            tree.push_back({{"type", "file"},
                            {"path", f.first},
                            {"lfs", {{"oid", sha256_hex(f.second.data(), f.second.size())}}}});
            const std::string route = "/" + repo + "/resolve/" + COMMIT + "/" + f.first;
            if (std::find(missing.begin(), missing.end(), f.first) != missing.end()) {
                fx->route(route, {{"status", 404}, {"body", "missing"}});
            } else {
                fx->file("hub/" + repo + "/" + f.first, f.second);
                fx->route(route, {{"file", "hub/" + repo + "/" + f.first}});
            }
        }
        // Registered after the loop because the route takes the finished listing.
        fx->route("/api/models/" + repo + "/tree/" + COMMIT, {{"json", tree}});
    }

    // Counts GET requests for file contents only. Requests for refs and tree go to /api/models/
    // and are not included, so 0 here does not mean that the hub was not contacted.
    static size_t file_gets(const std::string & repo) {
        return fx->requests("http", "GET", "/" + repo + "/resolve/").size();
    }

    // Rebuilds the final path of a cached file: for "o/m" it is
    // <cache>/models--o--m/snapshots/<COMMIT>/<path>.
    static std::string snapshot(const std::string & repo, const std::string & path) {
        return (fs::path(cache) /
                ("models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1)) / "snapshots" /
                COMMIT / path)
            .string();
    }

    // The order is fixed: the first call turns the references into plans, and the second downloads
    // what the plans name and then writes the local paths back into `params`.
    static void fetch_and_download(common_params & params) {
        common_model_plans plans = common_params_fetch_model_meta(params, COMMON_PROGRAM_SERVER);
        common_params_download_models(plans, params, nullptr);
    }

    static tarn_test::http_fixture * fx;
    static std::string cache;
};

tarn_test::http_fixture * ModelSources::fx = nullptr;
std::string ModelSources::cache;

// Three runs against one cache: a full download, an online run that finds everything in place, and
// an offline run that must give the same paths.
TEST_F(ModelSources, HubRepositoryEndToEnd) {
    // The five files that should be fetched come first and README.md last, so the content check
    // can walk the first five entries. Part 2 is listed before part 1 to show that the model path
    // does not depend on listing order.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Q4_K_M/m-Q4_K_M-00002-of-00003.nabf", random_bytes(40000, 1)},
        {"Q4_K_M/m-Q4_K_M-00001-of-00003.nabf", random_bytes(30000, 2)},
        {"Q4_K_M/m-Q4_K_M-00003-of-00003.nabf", random_bytes(20000, 3)},
        {"mmproj-F16.nabf", random_bytes(5000, 4)},
        {"mtp-m-Q4_K_M.nabf", random_bytes(6000, 5)},
        {"README.md", "read me"},
    };
    serve_repo("o/m", files);

    common_params params;
    params.model.hf_repo = "o/m:Q4_K_M";
    // Asking for the MTP type is what brings in the "mtp-" sidecar. The projector is fetched
    // without being requested in these parameters.
    params.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    fetch_and_download(params);
    const std::string part1 = snapshot("o/m", "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf");
    // For a split model the parameter receives the path of part 1, although all three parts are
    // downloaded.
    EXPECT_EQ(params.model.path, part1);
    EXPECT_EQ(params.mmproj.path, snapshot("o/m", "mmproj-F16.nabf"));
    EXPECT_EQ(params.speculative.draft.model.path, snapshot("o/m", "mtp-m-Q4_K_M.nabf"));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tarn_test::read_text_file(snapshot("o/m", files[i].first)), files[i].second) << files[i].first;
    }
    // Three parts, the projector and the MTP sidecar make 5. README.md is neither, so it is not
    // fetched.
    EXPECT_EQ(file_gets("o/m"), 5u);
    EXPECT_FALSE(fs::exists(snapshot("o/m", "README.md")));

    // a second run finds every file in place
    fx->clear_log();
    // Fresh parameters are needed because the first run wrote local paths into the old ones.
    common_params again;
    again.model.hf_repo = "o/m:Q4_K_M";
    again.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    fetch_and_download(again);
    EXPECT_EQ(file_gets("o/m"), 0u);
    EXPECT_EQ(again.model.path, part1);

    // offline with nothing answering: the same paths from the cache
    ::setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
    // The fixture is still running, so an empty log at the end proves that the offline run did not
    // contact it. The changed endpoint also keeps the run from leaning on a live hub.
    fx->clear_log();
    common_params offline;
    offline.offline = true;
    offline.model.hf_repo = "o/m:Q4_K_M";
    offline.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    // The endpoint is put back straight after the call, before any check, because the variable
    // belongs to the whole process and later tests need the fixture.
    fetch_and_download(offline);
    ::setenv("MODEL_ENDPOINT", fx->url("").c_str(), 1);
    EXPECT_EQ(offline.model.path, params.model.path);
    EXPECT_EQ(offline.mmproj.path, params.mmproj.path);
    EXPECT_EQ(offline.speculative.draft.model.path, params.speculative.draft.model.path);
    EXPECT_TRUE(fx->requests().empty());
}

TEST_F(ModelSources, FailedFileRewritesNoPath) {
    // The part that fails is the middle one, so the third shows whether the remaining work is
    // still carried out.
    serve_repo("o/bad",
               {{"m-Q4_K_M-00001-of-00003.nabf", random_bytes(100, 6)},
                {"m-Q4_K_M-00002-of-00003.nabf", random_bytes(100, 7)},
                {"m-Q4_K_M-00003-of-00003.nabf", random_bytes(100, 8)}},
               {"m-Q4_K_M-00002-of-00003.nabf"});
    common_params params;
    params.model.hf_repo = "o/bad";
    // A path set beforehand reveals any rewrite: it may change only after the whole batch has
    // succeeded.
    params.model.path = "given.nabf";
    try {
        fetch_and_download(params);
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        // The message carries the full URL of the failed part and the HTTP status, and is compared
        // exactly.
        EXPECT_EQ(std::string(e.what()), "Download '" +
                                             fx->url("/o/bad/resolve/" + COMMIT + "/m-Q4_K_M-00002-of-00003.nabf") +
                                             "' failed with status code: 404");
    }
    EXPECT_EQ(params.model.path, "given.nabf");
    // every task ended before the failure left: the third part is complete
    EXPECT_EQ(fx->requests("http", "GET", "/o/bad/resolve/" + COMMIT + "/m-Q4_K_M-00003-of-00003.nabf").size(), 1u);
}

// Both references lead to the same blob, so the two tasks must be merged into one GET while both
// parameters still receive the path.
TEST_F(ModelSources, SameFileForMainAndDraftDownloadsOnce) {
    const std::string bytes = random_bytes(3000, 9);
    serve_repo("o/single", {{"m-Q4_K_M.nabf", bytes}});
    common_params params;
    params.model.hf_repo = "o/single";
    params.speculative.draft.model.hf_repo = "o/single";
    fetch_and_download(params);
    EXPECT_EQ(file_gets("o/single"), 1u);
    EXPECT_EQ(params.model.path, snapshot("o/single", "m-Q4_K_M.nabf"));
    EXPECT_EQ(params.speculative.draft.model.path, params.model.path);
}

TEST_F(ModelSources, SplitUrlSources) {
    // Different seeds make the three parts distinct, so a part stored under the wrong number fails
    // the comparison.
    const std::vector<std::string> parts = {random_bytes(1000, 10), random_bytes(1000, 11), random_bytes(1000, 12)};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "model-0000" + std::to_string(i + 1) + "-of-00003.nabf";
        fx->file("u/" + name, parts[i]);
        fx->route("/u/" + name, {{"file", "u/" + name}});
    }
    common_params params;
    // The URL names part 2 on purpose. It is expanded to all three parts, and the resulting model
    // path is that of part 1.
    params.model.url = fx->url("/u/model-00002-of-00003.nabf");
    // An empty plan set means that no hub files are involved; the URL in the parameters is enough
    // to create the tasks.
    common_model_plans plans;
    common_params_download_models(plans, params, nullptr);
    // URL downloads lie directly in the cache directory under their own file name, not in the
    // models--/snapshots layout used for hub repositories.
    EXPECT_EQ(params.model.path, (fs::path(cache) / "model-00001-of-00003.nabf").string());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tarn_test::read_text_file(cache + "/model-0000" + std::to_string(i + 1) + "-of-00003.nabf"),
                  parts[i]);
    }

    const std::string models = fx->dir() + "/models";
    fs::create_directories(models);
    common_params given;
    given.model.url = params.model.url;
    // For a split URL only the directory of the given path is used. The parts keep the names from
    // the URL, so "m.nabf" is replaced by "model-00001-of-00003.nabf" in the same folder.
    given.model.path = models + "/m.nabf";
    common_params_download_models(plans, given, nullptr);
    EXPECT_EQ(given.model.path, models + "/model-00001-of-00003.nabf");
    EXPECT_EQ(tarn_test::read_text_file(models + "/model-00003-of-00003.nabf"), parts[2]);

    common_model_source relative;
    relative.url = params.model.url;
    // A path without a directory puts the parts in the current one, written as "./". Tasks come in
    // part order, so index 1 is part 2.
    relative.path = "m.nabf";
    const auto tasks = common_model_url_tasks(relative, {});
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].path, "./model-00002-of-00003.nabf");
}

TEST_F(ModelSources, UrlCacheNames) {
    // Query and fragment are cut off before the last path segment is taken. Otherwise the slashes
    // in "?x=1/y" and "#frag/z" would make "z" the file name instead of "b.nabf".
    EXPECT_EQ(common_url_cache_path("http://h/a/b.nabf?x=1/y#frag/z"), (fs::path(cache) / "b.nabf").string());
    common_model_source q;
    q.url = "http://h/a/m-00001-of-00002.nabf?dl=1";
    // The query hides the split suffix, so the URL counts as one file and is not expanded to two.
    EXPECT_EQ(common_model_url_tasks(q, {}).size(), 1u);
    // The last segment becomes a file name in the cache, so these are refused: an empty name,
    // "..", ".", a backslash, a colon and a control character such as a tab.
    for (const std::string & bad :
         std::vector<std::string>{"http://h/a/", "http://h/a/..", "http://h/a/.", "http://h/a\\b", "http://h/x:y",
                                  std::string("http://h/a\tb")}) {
        EXPECT_THROW(common_url_cache_path(bad), std::invalid_argument) << bad;
    }
}

TEST_F(ModelSources, TokenReachesOnlyTheHub) {
    common_download_opts opts;
    struct row {
        std::string url;
        std::string token;
        bool kept;
    };
    // The token stays only when the URL belongs to the configured endpoint and the token has the
    // hub's form. The second row changes the listener, and the third keeps host and port but
    // changes the scheme to https. The fourth has the right address but the wrong prefix, and the
    // last cannot be parsed as a URL.
    const std::vector<row> rows = {
        {fx->url("/o/m/resolve/x/m.nabf"), TOKEN, true},
        {fx->url("/o/m/resolve/x/m.nabf", "alt"), TOKEN, false},
        {"https://127.0.0.1:" + std::to_string(fx->port("http")) + "/m.nabf", TOKEN, false},
        {fx->url("/m.nabf"), "xx_abcdefghijklmnopqrstuvwxyz0123456789", false},
        {"not a url", TOKEN, false},
    };
    for (const row & r : rows) {
        opts.bearer_token = r.token;
        opts.offline = true;
        const common_download_opts out = common_download_opts_for_url(opts, r.url);
        EXPECT_EQ(out.bearer_token, r.kept ? r.token : "") << r.url;
        // Only the token is dropped; other options such as `offline` must come through unchanged.
        EXPECT_TRUE(out.offline);
    }

    // end to end: the URL on the other listener carries no token
    fx->file("tok.nabf", "abc");
    fx->route("/tok.nabf", {{"file", "tok.nabf"}});
    common_params params;
    // The endpoint still points to the "http" listener while the model URL points to "alt", so the
    // token is configured but does not belong to this request.
    params.hf_token = TOKEN;
    params.model.url = fx->url("/tok.nabf", "alt");
    common_model_plans plans = common_params_fetch_model_meta(params, COMMON_PROGRAM_SERVER);
    common_params_download_models(plans, params, nullptr);
    for (const auto & r : fx->requests("alt", "")) {
        EXPECT_FALSE(r["headers"].contains("authorization"));
    }
}

// Plans made by hand from existing files; offline, so only the actions after the batch run.
class DraftPrecedence : public ::testing::Test {
protected:
    // Every test gets a new directory, so files written by one test cannot affect another.
    void SetUp() override {
        char tmpl[] = "/tmp/model-sources-XXXXXX";
        dir = mkdtemp(tmpl);
        ::setenv("TARN_CACHE", (dir + "/cache").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The download path and the final path are the same, as for a file that needs no separate
    // blob. The file contains just its own name, so it has no model metadata from which a
    // speculative type could be detected.
    common_hub_file file(const std::string & name) {
        common_hub_file f;
        f.path = name;
        f.repo = "o/m";
        f.final_path = f.local_path = dir + "/" + name;
        tarn_test::write_text_file(f.final_path, name);
        return f;
    }
    // A single-file model is also the one entry of `files`, the same shape as a real plan for an
    // unsplit model.
    common_download_plan plan_with_model(const std::string & name) {
        common_download_plan p;
        p.model = file(name);
        p.files = {p.model};
        return p;
    }

    std::string dir;
};

TEST_F(DraftPrecedence, Table) {
    // `setup` fills parameters and plans as if planning were already done. `model` and `draft` are
    // file names inside `dir`, and an empty one means that the path must stay empty.
    struct row {
        const char * name;
        std::function<void(common_params &, common_model_plans &)> setup;
        std::string model;
        std::string draft;
        std::vector<common_speculative_type> types;
    };
    using T = common_speculative_type;
    const std::vector<row> rows = {
        {"draft sidecars: mtp first, the draft model is not taken",
         [&](common_params & p, common_model_plans & pl) {
             p.speculative.draft.model.hf_repo = "o/d";
             pl.draft = plan_with_model("d.nabf");
             // eagle3 is filled in before mtp, so the expected result shows a fixed priority and
             // not the order of assignment.
             pl.draft.eagle3 = file("eagle3-d.nabf");
             pl.draft.mtp = file("mtp-d.nabf");
         },
         "",
         "mtp-d.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_MTP}},
        {"explicit draft file: no sidecar",
         [&](common_params & p, common_model_plans & pl) {
             p.speculative.draft.model.hf_repo = "o/d";
             // Naming a file asks for exactly that file: the sidecar in the same plan is ignored,
             // and the type stays NONE.
             p.speculative.draft.model.hf_file = "d.nabf";
             pl.draft = plan_with_model("d.nabf");
             pl.draft.mtp = file("mtp-d.nabf");
         },
         "",
         "d.nabf",
         {COMMON_SPECULATIVE_TYPE_NONE}},
        {"main sidecar fills an empty draft",
         [&](common_params & p, common_model_plans & pl) {
             // The type is requested up front and no draft source is given, so the main
             // repository's matching sidecar becomes the draft.
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
             pl.model = plan_with_model("m.nabf");
             pl.model.dflash = file("dflash-m.nabf");
         },
         "m.nabf",
         "dflash-m.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH}},
        {"draft URL wins over the main sidecar",
         [&](common_params & p, common_model_plans & pl) {
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
             // A draft URL is a source of its own, so the sidecar found beside the main model must
             // not overwrite its path.
             p.speculative.draft.model.url = "http://h/x/draft.nabf";
             p.speculative.draft.model.path = dir + "/draft.nabf";
             pl.model = plan_with_model("m.nabf");
             pl.model.dflash = file("dflash-m.nabf");
         },
         "m.nabf",
         "draft.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH}},
        {"draft repository model wins over the main sidecar",
         [&](common_params & p, common_model_plans & pl) {
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
             // The draft plan has a model but no sidecar, so its model is taken, and it still
             // ranks above the sidecar from the main repository.
             p.speculative.draft.model.hf_repo = "o/d";
             pl.draft = plan_with_model("d.nabf");
             pl.model = plan_with_model("m.nabf");
             pl.model.dflash = file("dflash-m.nabf");
         },
         "m.nabf",
         "d.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH}},
        {"hub file wins over the URL's first part",
         [&](common_params & p, common_model_plans & pl) {
             // Both a URL and a hub plan supply the main model here; the hub file is the one that
             // ends up in the path.
             p.model.url = "http://h/x/u.nabf";
             pl.model = plan_with_model("m.nabf");
         },
         "m.nabf",
         "",
         {COMMON_SPECULATIVE_TYPE_NONE}},
        {"dspark before dflash and eagle3",
         [&](common_params & p, common_model_plans & pl) {
             // This draft plan has sidecars but no model file. Together with the first row it
             // shows mtp ahead of eagle3, and dspark ahead of both dflash and eagle3.
             p.speculative.draft.model.hf_repo = "o/d";
             pl.draft.eagle3 = file("eagle3-d.nabf");
             pl.draft.dflash = file("dflash-d.nabf");
             pl.draft.dspark = file("dspark-d.nabf");
         },
         "",
         "dspark-d.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK}},
        {"eagle3 alone",
         [&](common_params & p, common_model_plans & pl) {
             p.speculative.draft.model.hf_repo = "o/d";
             pl.draft.eagle3 = file("eagle3-d.nabf");
         },
         "",
         "eagle3-d.nabf",
         {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3}},
    };
    for (const row & r : rows) {
        // Parameters and plans are new for each row, because the call rewrites paths and types.
        common_params p;
        p.offline = true;
        common_model_plans plans;
        r.setup(p, plans);
        common_params_download_models(plans, p, nullptr);
        EXPECT_EQ(p.model.path, r.model.empty() ? "" : dir + "/" + r.model) << r.name;
        EXPECT_EQ(p.speculative.draft.model.path, r.draft.empty() ? "" : dir + "/" + r.draft) << r.name;
        EXPECT_EQ(p.speculative.types, (std::vector<T>(r.types))) << r.name;
    }
}

TEST_F(DraftPrecedence, PresetRepository) {
    common_params p;
    p.offline = true;
    p.model.hf_repo = "o/presets";
    // An old path is set so that the check at the end shows it being cleared.
    p.model.path = "x.nabf";
    common_model_plans plans;
    plans.model.preset = file("preset.ini");
    common_params_download_models(plans, p, nullptr);
    // A preset replaces the single model: its local path and repository move to the models_preset
    // fields, and the model's own path and repositories are emptied so that no model is loaded
    // from them.
    EXPECT_EQ(p.models_preset, dir + "/preset.ini");
    EXPECT_EQ(p.models_preset_hf_repo, "o/presets");
    EXPECT_TRUE(p.model.path.empty() && p.model.hf_repo.empty() && p.model.docker_repo.empty());
}

// The draft is a plain local path with no repository or URL, so the type can come only from the
// file's metadata and tensor names.
TEST_F(DraftPrecedence, TypesFromLocalDraftFile) {
    tarn_test::nabf_writer dflash;
    dflash.add_str("general.architecture", "dflash");
    tarn_test::nabf_writer mtp;
    // With 48 blocks the last one is number 47. The nextn tensor marks an MTP draft only in that
    // last block, so the `early` file, which has it in block 46, stays at NONE.
    mtp.add_str("general.architecture", "toy").add_u32("toy.block_count", 48);
    mtp.add_tensor_f32("blk.47.nextn.eh_proj.weight", {2}, {1.0f, 2.0f});
    tarn_test::nabf_writer early;
    early.add_str("general.architecture", "toy").add_u32("toy.block_count", 48);
    early.add_tensor_f32("blk.46.nextn.eh_proj.weight", {2}, {1.0f, 2.0f});
    // Without general.architecture there is no type to derive, and the result must be NONE rather
    // than an error.
    tarn_test::nabf_writer none;
    none.add_u32("toy.block_count", 1);

    const std::vector<std::pair<tarn_test::nabf_writer *, std::vector<common_speculative_type>>> rows = {
        {&dflash, {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH}},
        {&mtp, {COMMON_SPECULATIVE_TYPE_DRAFT_MTP}},
        {&early, {COMMON_SPECULATIVE_TYPE_NONE}},
        {&none, {COMMON_SPECULATIVE_TYPE_NONE}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string path = dir + "/draft" + std::to_string(i) + ".nabf";
        ASSERT_TRUE(rows[i].first->write(path));
        common_params p;
        p.speculative.draft.model.path = path;
        common_model_plans plans;
        // Opened anew for each row, so the count below covers one file only.
        tarn_test::common_log_file log(3);
        common_params_download_models(plans, p, nullptr);
        EXPECT_EQ(p.speculative.types, rows[i].second) << i;
        // The message names the detected type, so this text may appear once for the dflash file
        // and not at all for the others, the MTP file included.
        EXPECT_EQ(log.count("auto-detected speculative type 'draft-dflash' from the draft model metadata\n"),
                  i == 0 ? 1u : 0u);
    }
    // A file that cannot be opened gives an empty list, not an exception and not a list holding
    // NONE.
    EXPECT_TRUE(common_speculative_types_from_nabf(dir + "/absent.nabf").empty());
}

}   // namespace

namespace {

TEST(DownloadTasks, EmptyAndPresentBatches) {
    EXPECT_NO_THROW(common_download_tasks_run({}));
    char tmpl[] = "/tmp/download-tasks-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::vector<common_download_task> tasks(3);
    // Each task is offline and its file is already in place, so the batch succeeds although the
    // URLs point to a port where no server is expected.
    for (size_t i = 0; i < tasks.size(); ++i) {
        tasks[i].url = "http://127.0.0.1:9/f" + std::to_string(i);
        tasks[i].path = dir + "/f" + std::to_string(i);
        tasks[i].opts.offline = true;
        tarn_test::write_text_file(tasks[i].path, "x");
    }
    EXPECT_NO_THROW(common_download_tasks_run(tasks));
    // With one file gone, its task has no local copy to fall back on. The status is -1 because no
    // HTTP answer was received, and the message names f2, the one that failed.
    fs::remove(tasks[2].path);
    try {
        common_download_tasks_run(tasks);
        // ADD_FAILURE records the failure and carries on, so the directory is still removed at the
        // end. FAIL would return from the test at once.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "Download 'http://127.0.0.1:9/f2' failed with status code: -1");
    }
    fs::remove_all(dir);
}

// The download goes to the blob path, and the snapshot path is passed along separately as
// `final_path`. The lock is derived from repository and oid, so tasks for the same blob share one
// lock. No completion callback is set, which leaves that to the caller.
TEST(DownloadTasks, TaskOfAHubFile) {
    common_hub_file f;
    f.url = "http://h/o/m/resolve/c/m.nabf";
    f.local_path = "/c/blobs/" + std::string(64, 'a');
    f.final_path = "/c/snapshots/c/m.nabf";
    f.oid = std::string(64, 'a');
    f.repo = "o/m";
    common_download_opts opts;
    opts.bearer_token = "t";
    const common_download_task t = common_download_task_from_hub_file(f, opts);
    EXPECT_EQ(t.url, f.url);
    EXPECT_EQ(t.path, f.local_path);
    EXPECT_TRUE(t.hub);
    EXPECT_EQ(t.final_path, f.final_path);
    EXPECT_EQ(t.lock_path, common_hub_lock_path("o/m", f.oid));
    EXPECT_EQ(t.opts.bearer_token, "t");
    EXPECT_FALSE(t.on_downloaded);
}

}   // namespace
