// Models pulled from a container registry served on loopback: token, manifest, layer choice,
// digest checks, the blob in the cache directory and the offline rule.
#include "common-log-file.h"
#include "base/common.h"
#include "http-fixture.h"
#include "hub/registry.h"
#include "hub/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

// Drives common_docker_resolve_model against an HTTP server on loopback whose token, manifest and
// blob answers the tests set up. The suite shares one server and one cache directory, so the tests
// keep apart by using different repository names, while SetUp puts back the endpoints, the token
// and an empty request log. A test registers what the registry should answer, resolves a
// reference, then looks at the returned path or error text, the file in the cache and the requests
// the server logged. Blob contents come from seeded generators, so their digests are the same on
// every run.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char & c : s) {
        c = (char) (rng() & 0xff);
    }
    return s;
}

// The hash is the project's own sha256_hex, so these tests show that the download check and the
// hash agree, not that the hash is right. The stored digests in test-sha256.cpp cover that.
std::string digest_of(const std::string & bytes) { return "sha256:" + sha256_hex(bytes.data(), bytes.size()); }

// Carries just these two members. PullsTheModelLayer succeeds with such an entry, so a layer
// without a size has to stay acceptable.
common_json layer(const std::string & media_type, const std::string & digest) {
    return {{"mediaType", media_type}, {"digest", digest}};
}

class Registry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new tarn_test::http_fixture();
        cache = fx->dir() + "/cache";
        ::setenv("TARN_CACHE", cache.c_str(), 1);
        // A proxy set in the caller's environment could catch the plain HTTP requests meant for
        // the loopback server, so both spellings are removed for the whole process.
        for (const char * v : {"HTTP_PROXY", "http_proxy"}) {
            ::unsetenv(v);
        }
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    // Needed before each test, not once: OfflineUsesOnlyTheCache points both endpoints at a dead
    // address and FailureMessages replaces the /token route. The cleared log lets a test count
    // requests from zero.
    void SetUp() override {
        ::setenv("TARN_REGISTRY_ENDPOINT", fx->url("").c_str(), 1);
        ::setenv("TARN_REGISTRY_TOKEN_ENDPOINT", fx->url("").c_str(), 1);
        ::setenv("TARN_REGISTRY_SERVICE", "registry.test", 1);
        fx->registry_token("tok-1");
        fx->clear_log();
    }

    // Runs the resolution and returns the error text, "" on success.
    static std::string resolve_error(const std::string & ref, bool offline = false) {
        // The resolved path is dropped, so a call that wrongly succeeds shows up as an empty
        // string in the caller's comparison.
        try {
            common_docker_resolve_model(ref, offline);
        } catch (const std::exception & e) {
            return e.what();
        }
        return "";
    }

    // Static because the suite's set-up and tear-down run without a test object. The suite owns
    // the server: it is created in SetUpTestSuite and deleted in TearDownTestSuite.
    static tarn_test::http_fixture * fx;
    static std::string cache;
};

tarn_test::http_fixture * Registry::fx = nullptr;
std::string Registry::cache;

TEST_F(Registry, PullsTheModelLayer) {
    const std::string blob = random_bytes(70000, 1);
    const std::string digest = digest_of(blob);
    fx->registry_manifest("ai/gemma3", "latest",
                          common_json::array({layer("application/vnd.docker.ai.nabf.v3", digest)}));
    fx->registry_blob("ai/gemma3", digest, blob);

    // A bare name gets the defaults: gemma3 becomes repository ai/gemma3 with tag latest. The
    // cache file name joins the parts with underscores, giving ai_gemma3_latest.nabf.
    const std::string path = common_docker_resolve_model("gemma3");
    EXPECT_EQ(path, (fs::path(cache) / "ai_gemma3_latest.nabf").string());
    EXPECT_EQ(tarn_test::read_text_file(path), blob);

    const auto token = fx->requests("http", "GET", "/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["target"], "/token?service=registry.test&scope=repository:ai/gemma3:pull");
    // The token request goes out without credentials; the manifest request below must then carry
    // the token it returned, tok-1 from SetUp.
    EXPECT_FALSE(token[0]["headers"].contains("authorization"));
    const auto manifest = fx->requests("http", "GET", "/v2/ai/gemma3/manifests/latest");
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0]["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(manifest[0]["headers"]["accept"],
              "application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json");

    // present and complete: kept, token and manifest still asked
    fx->clear_log();
    EXPECT_EQ(common_docker_resolve_model("gemma3"), path);
    EXPECT_EQ(fx->requests("http", "GET", "/v2/ai/gemma3/blobs/").size(), 0u);
    EXPECT_EQ(fx->requests("http", "GET", "/token").size(), 1u);
}

TEST_F(Registry, SecondQualifyingLayerAndUpperCaseDigest) {
    const std::string blob = random_bytes(5000, 2);
    const std::string hex = sha256_hex(blob.data(), blob.size());
    std::string upper = hex;
    for (char & c : upper) {
        c = (char) std::toupper((unsigned char) c);
    }
    // The first layer has no media type and the second has an unsuitable one, so both must be
    // passed over. The third and fourth both qualify and the earlier one wins. Only the third has
    // a blob behind it, so any other choice ends in a failed download.
    fx->registry_manifest("myorg/model", "Q4_K_M",
                          {{{"digest", "sha256:" + std::string(64, '0')}},
                           layer("application/vnd.docker.image.rootfs.diff.tar", "sha256:" + std::string(64, '1')),
                           layer("application/x-nabf-model", "sha256:" + upper),
                           layer("application/vnd.docker.ai.nabf.v3", "sha256:" + std::string(64, '2'))});
    // The blob is registered under the lower-case digest while the manifest gives it in upper
    // case. The pull therefore works only if the resolver lowers the digits before it builds the
    // blob address.
    fx->registry_blob("myorg/model", "sha256:" + hex, blob);
    const std::string path = common_docker_resolve_model("myorg/model:Q4_K_M");
    EXPECT_EQ(fs::path(path).filename(), "myorg_model_Q4_K_M.nabf");
    EXPECT_EQ(tarn_test::read_text_file(path), blob);
    EXPECT_EQ(fx->requests("http", "GET", "/v2/myorg/model/blobs/sha256:" + hex).size(), 1u);
}

TEST_F(Registry, FailureMessages) {
    const std::string d63 = "sha256:" + std::string(63, 'a');
    // Only the digits may be in upper case, as the test above shows; an upper-case algorithm
    // prefix is an error.
    const std::string bad_prefix = "SHA256:" + std::string(64, 'a');
    struct row {
        const char * name;
        std::string repo;   // registry repository the manifest is served for ("" none)
        common_json layers;
        common_json token_route;
        std::string expected;
    };
    const common_json ok_token = {{"json", {{"token", "t"}}}};
    // The row without a qualifying layer reuses the 63-digit digest on purpose: a malformed digest
    // in a layer that is not chosen must not be reported. The token rows need no layers, since the
    // resolver stops before it reads a manifest.
    const std::vector<row> rows = {
        {"bad prefix", "ai/e1", common_json::array({layer("application/vnd.docker.ai.nabf.v3", bad_prefix)}), ok_token,
         "Invalid OCI digest format received in manifest: " + bad_prefix},
        {"63 digits", "ai/e2", common_json::array({layer("application/vnd.docker.ai.nabf.v3", d63)}), ok_token,
         "Invalid OCI digest format received in manifest: " + d63},
        {"no qualifying layer", "ai/e3", common_json::array({layer("application/octet-stream", d63)}), ok_token,
         "No NABF layer found in Docker manifest"},
        {"token 401",
         "ai/e4",
         common_json::array(),
         {{"status", 401}, {"body", "no"}},
         "Failed to get Docker registry token, HTTP code: 401"},
        {"token without field",
         "ai/e5",
         common_json::array(),
         {{"json", {{"access", "t"}}}},
         "Docker registry token response missing 'token' field"},
        {"manifest 404", "", nullptr, ok_token, "Failed to get Docker manifest, HTTP code: 404"},
    };
    for (const row & r : rows) {
        fx->route("/token", r.token_route);
        // A row without a repository registers nothing and asks for ai/absent, which gives the
        // 404.
        if (!r.repo.empty()) {
            fx->registry_manifest(r.repo, "latest", r.layers);
        }
        // A new log for each row, so the count of one below covers this row's failure alone.
        tarn_test::common_log_file log(3);
        const std::string ref = r.repo.empty() ? "ai/absent" : r.repo;
        EXPECT_EQ(resolve_error(ref), r.expected) << r.name;
        EXPECT_EQ(log.count("common_docker_resolve_model: Docker Model download failed: " + r.expected + "\n"), 1u)
            << r.name;
    }
}

TEST_F(Registry, BlobDifferentFromDigestIsRefused) {
    // Both contents are 3000 bytes long, so a length check could not tell them apart and the hash
    // has to.
    const std::string blob = random_bytes(3000, 3);
    const std::string wrong = digest_of(random_bytes(3000, 4));
    fx->registry_manifest("ai/liar", "latest", common_json::array({layer("application/vnd.docker.ai.nabf.v3", wrong)}));
    fx->registry_blob("ai/liar", wrong, blob);
    EXPECT_EQ(resolve_error("ai/liar"), "Failed to download Docker Model");
    const fs::path path = fs::path(cache) / "ai_liar_latest.nabf";
    EXPECT_FALSE(fs::exists(path));
    // Neither the final file nor the partial one may stay behind, or a later call could take the
    // refused bytes for a cached model.
    EXPECT_FALSE(fs::exists(path.string() + ".downloadInProgress"));
}

TEST_F(Registry, ReferencesOutsideTheGrammarAreRefused) {
    // In order: a second tag separator, a parent-directory component, an upper-case repository
    // name, a slash inside the tag, a tag made of dots, and no name at all.
    for (const std::string ref : {"name:tag:extra", "ai/../x", "ai/Upper", "a/b:bad/tag", "ai/x:..", ""}) {
        EXPECT_NE(resolve_error(ref).find("Invalid Docker model reference"), std::string::npos) << ref;
    }
    // The reference is checked before any traffic, so not even a token is asked for.
    EXPECT_TRUE(fx->requests().empty());
}

TEST_F(Registry, OfflineUsesOnlyTheCache) {
    const std::string blob = random_bytes(2000, 5);
    const std::string digest = digest_of(blob);
    fx->registry_manifest("ai/offline", "v1", common_json::array({layer("application/vnd.docker.ai.nabf.v3", digest)}));
    fx->registry_blob("ai/offline", digest, blob);
    // This online pull fills the cache that the offline call below reads.
    const std::string path = common_docker_resolve_model("ai/offline:v1");

    // nothing answers at these addresses any more
    ::setenv("TARN_REGISTRY_ENDPOINT", "http://127.0.0.1:9", 1);
    ::setenv("TARN_REGISTRY_TOKEN_ENDPOINT", "http://127.0.0.1:9", 1);
    fx->clear_log();
    EXPECT_EQ(common_docker_resolve_model("ai/offline:v1", true), path);
    EXPECT_EQ(tarn_test::read_text_file(path), blob);
    // The error names the full path that was looked for, with the default tag latest filled in.
    EXPECT_EQ(resolve_error("ai/missing", true), "required file is not available in cache (offline mode): " +
                                                     (fs::path(cache) / "ai_missing_latest.nabf").string());
    EXPECT_TRUE(fx->requests().empty());
}

}   // namespace
