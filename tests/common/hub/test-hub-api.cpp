// The hub's JSON API against the loopback fixture: tokens, error answers, branch choice, tree
// entries and what is recorded in the cache.
#include "common-log-file.h"
#include "hub/http-client.h"
#include "http-fixture.h"
#include "hub/hub-api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::string C1 = "1111111111111111111111111111111111111111";
const std::string C2 = "2222222222222222222222222222222222222222";
const std::string C3 = "abcdefABCDEF0123456789abcdefABCDEF012345";
const std::string OID64 = std::string(64, 'a');
const std::string OID64B = std::string(64, 'b');
const std::string OID40 = std::string(40, 'c');

struct expected_file {
    std::string path;
    std::string oid;
    std::string url_path;   // after the commit in the URL
    bool in_blobs;          // local_path is the blob (else the snapshot entry)
};

struct hub_row {
    hub_row(const char * name, std::string repo, std::string token, common_json refs, common_json tree,
            std::string commit, std::string branch_file, std::vector<expected_file> files = {},
            std::vector<std::string> logs = {}, bool auth = false, std::string existing_entry = "") :
        name(name),
        repo(std::move(repo)), token(std::move(token)), refs(std::move(refs)), tree(std::move(tree)),
        commit(std::move(commit)), branch_file(std::move(branch_file)), files(std::move(files)), logs(std::move(logs)),
        auth(auth), existing_entry(std::move(existing_entry)) {}

    const char * name;
    std::string repo;
    std::string token;
    common_json refs;   // route of the refs answer
    common_json tree;   // route of the tree answer (null: none)
    std::string commit;
    std::string branch_file;   // branch whose refs file holds the commit
    std::vector<expected_file> files;
    std::vector<std::string> logs;
    bool auth;
    std::string existing_entry;   // snapshot entry made before listing
};

common_json branches(std::initializer_list<std::pair<std::string, std::string>> list) {
    common_json arr = common_json::array();
    for (const auto & b : list) {
        arr.push_back({{"name", b.first}, {"targetCommit", b.second}});
    }
    return {{"json", {{"branches", arr}}}};
}

class HubApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new tarn_test::http_fixture();
        cache = fx->dir() + "/cache";
        // the cache directory is resolved once per process: set before any use
        ::setenv("TARN_CACHE", cache.c_str(), 1);
        ::setenv("MODEL_ENDPOINT", fx->url("").c_str(), 1);   // without the final "/"
        for (const char * v : {"HTTP_PROXY", "http_proxy"}) {
            ::unsetenv(v);
        }
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override { fx->clear_log(); }

    static tarn_test::http_fixture * fx;
    static std::string cache;
};

tarn_test::http_fixture * HubApi::fx = nullptr;
std::string HubApi::cache;

TEST_F(HubApi, EdgeCaseTable) {
    const std::string token37 = "hf_" + std::string(34, 'A');
    common_json tree = common_json::array();
    tree.push_back({{"type", "directory"}, {"path", "sub"}});
    tree.push_back({{"type", "file"}, {"path", "model Q4.nabf"}, {"lfs", {{"oid", OID64}, {"size", 10}}}});
    tree.push_back({{"type", "file"}, {"path", "sub/config.json"}, {"oid", OID40}});
    tree.push_back({{"type", "file"}, {"path", "no-lfs-oid"}, {"lfs", {{"size", 1}}}, {"oid", OID40}});
    tree.push_back({{"type", "file"}, {"path", "../escape"}, {"oid", OID40}});
    tree.push_back({{"type", "file"}, {"path", "short-oid"}, {"oid", std::string(63, 'd')}});
    tree.push_back({{"type", "file"}, {"path", "present.nabf"}, {"lfs", {{"oid", OID64B}}}});
    tree.push_back({{"type", "file"}, {"path", 5}});
    tree.push_back(7);

    const std::vector<hub_row> rows = {
        {"a token of the hub's form is sent",
         "o/tok-ok",
         token37,
         branches({{"main", C1}}),
         nullptr,
         C1,
         "main",
         {},
         {},
         true},
        {"a token of 36 characters is not",
         "o/tok-short",
         token37.substr(0, 36),
         branches({{"main", C1}}),
         nullptr,
         C1,
         "main",
         {},
         {"api_get: invalid token, authentication disabled", "api_get: invalid token, authentication disabled"},
         false},
        {"a token with another character is not",
         "o/tok-char",
         "hf_" + std::string(33, 'A') + "-",
         branches({{"main", C1}}),
         nullptr,
         C1,
         "main",
         {},
         {"invalid token, authentication disabled", "invalid token, authentication disabled"},
         false},
        {"an empty token is left out silently",
         "o/tok-empty",
         "",
         branches({{"main", C1}}),
         nullptr,
         C1,
         "main",
         {},
         {},
         false},
        {"a 404 with a JSON error",
         "o/missing",
         "",
         {{"status", 404}, {"json", {{"error", "Repository not found"}}}},
         nullptr,
         "",
         "",
         {},
         {"get_repo_commit: error: GET failed (404): Repository not found",
          "get_repo_files: failed to resolve commit for o/missing"}},
        {"a 500 with a plain body",
         "o/broken",
         "",
         {{"status", 500}, {"body", "upstream down"}},
         nullptr,
         "",
         "",
         {},
         {"GET failed (500): upstream down"}},
        {"a body that is not JSON",
         "o/garbled",
         "",
         {{"body", "not json"}},
         nullptr,
         "",
         "",
         {},
         {"get_repo_commit: JSON error:"}},
        {"main wins over an earlier branch", "o/main-later", "", branches({{"dev", C2}, {"main", C1}}), nullptr, C1,
         "main"},
        {"first valid branch without main",
         "o/no-main",
         "",
         branches({{"bad", C1.substr(0, 39)}, {"../../../escape", C2}, {"dev", C3}, {"stable", C1}}),
         nullptr,
         C3,
         "dev",
         {},
         {"skip invalid commit: " + C1.substr(0, 39), "skip invalid branch: ../../../escape"}},
        {"a branch in a sub-folder of refs", "o/nested", "", branches({{"feature/x", C2}}), nullptr, C2, "feature/x"},
        {"no valid branch",
         "o/none-valid",
         "",
         branches({{"..", C1}}),
         nullptr,
         "",
         "",
         {},
         {"no valid branch for 'o/none-valid'"}},
        {"no branches member",
         "o/no-branches",
         "",
         {{"json", {{"tags", common_json::array()}}}},
         nullptr,
         "",
         "",
         {},
         {"missing 'branches' for 'o/no-branches'"}},
        {"tree entries",
         "o/tree",
         "",
         branches({{"main", C1}}),
         {{"json", tree}},
         C1,
         "main",
         {{"model Q4.nabf", OID64, "model%20Q4.nabf", true},
          {"sub/config.json", OID40, "sub/config.json", true},
          {"no-lfs-oid", "", "no-lfs-oid", false},
          {"present.nabf", OID64B, "present.nabf", false}},
         {"skip invalid path: ../escape", "skip invalid oid: " + std::string(63, 'd')},
         false,
         "present.nabf"},
        {"a tree that is not an array",
         "o/tree-object",
         "",
         branches({{"main", C1}}),
         {{"json", {{"files", common_json::array()}}}},
         C1,
         "main",
         {},
         {"response is not an array for 'o/tree-object'"}},
        {"an invalid repository asks nothing",
         "o/../x",
         "",
         nullptr,
         nullptr,
         "",
         "",
         {},
         {"get_repo_files: invalid repository: o/../x"}},
    };

    const std::string endpoint = fx->url("/");
    for (const auto & row : rows) {
        SCOPED_TRACE(row.name);
        fx->clear_log();
        if (!row.refs.is_null()) {
            fx->route("/api/models/" + row.repo + "/refs", row.refs);
        }
        if (!row.commit.empty()) {
            // rows about the commit list an empty tree
            fx->route("/api/models/" + row.repo + "/tree/" + row.commit,
                      row.tree.is_null() ? common_json{{"json", common_json::array()}} : row.tree);
        }
        const fs::path repo_dir = fs::path(cache) / common_hub_repo_folder(row.repo);
        const fs::path snapshot = repo_dir / "snapshots" / row.commit;
        if (!row.existing_entry.empty()) {
            fs::create_directories(snapshot);
            tarn_test::write_text_file((snapshot / row.existing_entry).string(), "x");
        }

        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        const auto files = get_repo_files(row.repo, row.token);
        // a line listed n times is logged n times
        for (const auto & l : row.logs) {
            const size_t listed = (size_t) std::count(row.logs.begin(), row.logs.end(), l);
            EXPECT_EQ(log.count(l), listed) << l << "\n" << log.text();
        }
        if (row.logs.empty()) {
            EXPECT_EQ(log.text(), "");
        }

        // the refs request: headers and authentication
        const auto refs_requests = fx->requests("http", "GET", "/api/models/" + row.repo + "/refs");
        if (row.refs.is_null()) {
            EXPECT_TRUE(fx->requests().empty());
        } else {
            ASSERT_EQ(refs_requests.size(), 1u);
            const auto & h = refs_requests[0]["headers"];
            EXPECT_EQ(h["accept"], "application/json");
            EXPECT_EQ(h["user-agent"], common_http_user_agent());
            EXPECT_EQ(h.contains("authorization"), row.auth);
            if (row.auth) {
                EXPECT_EQ(h["authorization"], "Bearer " + row.token);
            }
        }

        // the refs file of the chosen branch, the whole content being the commit
        if (!row.branch_file.empty()) {
            EXPECT_EQ(tarn_test::read_text_file((repo_dir / "refs" / row.branch_file).string()), row.commit);
            EXPECT_EQ(get_cached_ref(repo_dir), row.branch_file.find('/') == std::string::npos ? row.commit : "");
        } else {
            EXPECT_FALSE(fs::exists(repo_dir / "refs"));
        }
        if (!row.tree.is_null()) {
            const auto tree_requests = fx->requests("http", "GET", "/api/models/" + row.repo + "/tree/");
            ASSERT_EQ(tree_requests.size(), 1u);
            EXPECT_EQ(tree_requests[0]["target"],
                      "/api/models/" + row.repo + "/tree/" + row.commit + "?recursive=true");
        }

        ASSERT_EQ(files.size(), row.files.size());
        for (size_t i = 0; i < files.size(); i++) {
            const auto & f = files[i];
            const auto & e = row.files[i];
            EXPECT_EQ(f.path, e.path);
            EXPECT_EQ(f.oid, e.oid);
            EXPECT_EQ(f.repo, row.repo);
            EXPECT_EQ(f.url, endpoint + row.repo + "/resolve/" + row.commit + "/" + e.url_path);
            EXPECT_EQ(f.final_path, (snapshot / e.path).string());
            EXPECT_EQ(f.local_path, e.in_blobs ? (repo_dir / "blobs" / e.oid).string() : f.final_path);
        }
    }
}

TEST_F(HubApi, ApiGetErrors) {
    fx->route("/api/err-json", {{"status", 403}, {"json", {{"error", "Access denied"}}}});
    fx->route("/api/err-nonstring", {{"status", 401}, {"json", {{"error", 5}}}});
    try {
        api_get(fx->url("/api/err-json"), "");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "GET failed (403): Access denied");
    }
    try {
        api_get(fx->url("/api/err-nonstring"), "");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "GET failed (401): {\"error\": 5}");
    }
    fx->route("/api/bad-json", {{"body", "{"}});
    EXPECT_THROW(api_get(fx->url("/api/bad-json"), ""), common_json_error);
    EXPECT_EQ(api_get(fx->url("/echo"), "")["accept"], "application/json");

    // no answer at all
    try {
        api_get("http://127.0.0.1:1/x", "");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()).rfind("HTTPLIB failed: ", 0), 0u) << e.what();
    }
}

TEST_F(HubApi, TokenForms) {
    const std::pair<std::string, bool> cases[] = {
        {"hf_" + std::string(34, 'x'), true},
        {"ab_" + std::string(253, '9'), true},
        {"ab_" + std::string(254, '9'), false},
        {"hf_" + std::string(33, 'x'), false},
        {"HF_" + std::string(34, 'x'), false},
        {"h1_" + std::string(34, 'x'), false},
        {"hf-" + std::string(34, 'x'), false},
        {"hf_" + std::string(33, 'x') + "_", false},
        {"", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_hub_token_valid(c.first), c.second) << c.first;
    }
}

}   // namespace
