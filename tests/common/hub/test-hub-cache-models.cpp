// The hub cache as a set of models, over scripted caches of real links to real blobs: listing
// (also through --cache-list), finding the file of a name, and removing a repository, one tag or
// sidecars while blobs that other entries link to stay.
#include "arg-cases.h"
#include "common-log-file.h"
#include "hub/hub-cache-models.h"
#include "hub-cache-script.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using tarn_test::hub_oid;

namespace {

// The cache directory is resolved once per process: one root for every test, emptied before each.
const fs::path & cache_root() {
    // The lambda runs on the first call only, so the folder and both variables are set up
    // together; later calls return the same path.
    static const fs::path root = [] {
        char tmpl[] = "/tmp/hub-cache-models-XXXXXX";
        // mkdtemp replaces the X characters inside tmpl itself, which is why the template is a
        // writable array and not a string literal.
        const fs::path p = mkdtemp(tmpl);
        // This has to happen before any code asks for the cache directory, because the first
        // answer is kept for the whole process. The final 1 replaces a value inherited from the
        // shell.
        setenv("TARN_CACHE", p.c_str(), 1);
        // nothing listens here: a plan that tried the network would fail loudly
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        return p;
    }();
    return root;
}

// Tests build a tree with the script object, call the cache functions on it, and then look at
// entries and blobs separately, since removing a link and removing its blob are two decisions.
class HubCacheModels : public ::testing::Test {
protected:
    // Initialised when the test object is built, which is before SetUp, so cache_root() has
    // already set the variables by the time SetUp asks for the directory.
    tarn_test::hub_cache_script cache{cache_root()};

    void SetUp() override {
        // A fatal failure here also skips the test body, so no removal test runs against a
        // directory other than the temporary root.
        ASSERT_EQ(common_hub_cache_dir_string(), cache_root().string());
        // Only the children are deleted. The root must survive because its path is fixed for the
        // process.
        for (const auto & e : fs::directory_iterator(cache_root())) {
            fs::remove_all(e.path());
        }
    }
    static void TearDownTestSuite() {
        // The error_code overload reports failure without throwing, so a leftover folder cannot
        // turn teardown into a test failure.
        std::error_code ec;
        fs::remove_all(cache_root(), ec);
    }

    // Q4_K_M in three parts (one blob each) and Q8_0 unsplit.
    void two_tags(const std::string & repo = "o/m") {
        // Part i links to the blob named by the digit i: part 2 is m-Q4_K_M-00002-of-00003.nabf
        // with hub_oid('2'). Tests rely on this to check each part's blob with blob_exists.
        for (int i = 1; i <= 3; i++) {
            cache.link(repo, "m-Q4_K_M-0000" + std::to_string(i) + "-of-00003.nabf", hub_oid((char) ('0' + i)));
        }
        cache.link(repo, "m-Q8_0.nabf", hub_oid('8'));
    }

    // symlink_status looks at the link and not its target, so an entry whose blob is gone still
    // counts as present. fs::exists would report such a dangling link as missing and hide an entry
    // that was left behind.
    bool entry_exists(const std::string & repo, const std::string & path) const {
        return fs::symlink_status(cache.snapshot(repo) / path).type() != fs::file_type::not_found;
    }
    bool blob_exists(const std::string & repo, char oid) const {
        return fs::exists(cache.blob_path(repo, hub_oid(oid)));
    }
};

// The entries as the cache's own listing meets their first files.
std::vector<std::string> expected_order() {
    // The order is computed from get_cached_files instead of being written out, so the tests do
    // not depend on the order in which the file system returns names.
    std::vector<std::string> out;
    for (const auto & f : get_cached_files("")) {
        const common_hub_file_name n = common_hub_parse_file_name(f.path);
        const std::string key = f.repo + ":" + n.tag;
        // Requiring index 1 makes a split model count once, by its first part. Unsplit names must
        // parse as index 1 too, or Q8_0 would be missing here while the list under test contains
        // it. The find keeps the first position of a repeated key.
        if (n.split_index == 1 && !n.tag.empty() && !common_hub_is_sidecar_name(n.prefix) &&
            std::find(out.begin(), out.end(), key) == out.end()) {
            out.push_back(key);
        }
    }
    return out;
}

std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto & rt : common_hub_cache_list()) {
        out.push_back(rt.to_string());
    }
    return out;
}

}   // namespace

TEST_F(HubCacheModels, ListGivesOneEntryPerTag) {
    EXPECT_TRUE(common_hub_cache_list().empty());
    two_tags();
    cache.link("o/m", "mmproj-m-Q4_K_M.nabf", hub_oid('a'));   // a sidecar gives no entry
    cache.link("o/m", "README.md", hub_oid('b'));
    cache.link("o/plain", "plain.nabf", hub_oid('c'));   // no tag, no entry
    const std::vector<std::string> got = listed();
    ASSERT_EQ(got.size(), 2u);
    // This comparison pins the order and the next one pins the content. expected_order() uses the
    // same name parser as the tests' subject may, so the literal set is needed to catch a tag that
    // both sides read wrongly.
    EXPECT_EQ(got, expected_order());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"o/m:Q4_K_M", "o/m:Q8_0"}));

    // The file lies in a subfolder, and its tag is still listed under the repository.
    cache.link("o/other", "sub/x-F16.nabf", hub_oid('d'));
    EXPECT_EQ(listed(), expected_order());
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(HubCacheModels, CacheListOptionPrintsTheList) {
    two_tags();
    const std::vector<std::string> order = expected_order();
    ASSERT_EQ(order.size(), 2u);
    // The root is handed over explicitly in the run's environment. The printed order must equal
    // the order this process computed from the same tree.
    auto r = tarn_test::run_arg_parse({"--cache-list"}, {{"TARN_CACHE", cache_root().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "number of models in cache: 2\n   1. " + order[0] + "\n   2. " + order[1] + "\n");

    // A cache directory that does not exist is an empty cache, not an error: exit code 0 and a
    // count of zero.
    r = tarn_test::run_arg_parse({"-cl"}, {{"TARN_CACHE", (cache_root() / "absent").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "number of models in cache: 0\n");
}

TEST_F(HubCacheModels, FindByTagAndPath) {
    two_tags();
    const std::string q8 = (cache.snapshot("o/m") / "m-Q8_0.nabf").string();
    // A split model is found by its first part, so the expected path is the 00001 file.
    const std::string q4 = (cache.snapshot("o/m") / "m-Q4_K_M-00001-of-00003.nabf").string();
    EXPECT_EQ(common_hub_cache_find_model("o/m:Q8_0"), q8);
    // Tags are matched without regard to case, while the returned path keeps the spelling on disk.
    EXPECT_EQ(common_hub_cache_find_model("o/m:q8_0"), q8);
    EXPECT_EQ(common_hub_cache_find_model("o/m"), q4);   // Q4_K_M is the first choice without a tag
    // The repository is cached but this tag is not. The result is an empty string, with no
    // fallback to Q4_K_M.
    EXPECT_EQ(common_hub_cache_find_model("o/m:Q5_0"), "");
    EXPECT_EQ(common_hub_cache_find_model("o/m", "m-Q8_0.nabf"), q8);
    EXPECT_EQ(common_hub_cache_find_model("o/absent:Q8_0"), "");

    // a file of another snapshot of the repository is not what the refs name
    const fs::path stale = cache.repo_dir("o/m") / "snapshots" / std::string(40, 'd') / "old-Q8_0.nabf";
    // The stale file is written by hand into a second snapshot folder, because cache.snapshot()
    // gives the one the refs point to.
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << "x";
    EXPECT_EQ(common_hub_cache_find_model("o/m", "old-Q8_0.nabf"), "");
    EXPECT_EQ(common_hub_cache_find_model("o/m", "m-Q8_0"), "");   // exact paths only

    // A malformed name throws, which keeps it apart from a valid name that is not cached. Zero
    // slashes and two slashes are both rejected, and the find and both remove functions agree on
    // this.
    EXPECT_THROW(common_hub_cache_find_model("no-slash"), std::invalid_argument);
    EXPECT_THROW(common_hub_cache_remove_model("a/b/c:Q8_0"), std::invalid_argument);
    EXPECT_THROW(common_hub_cache_remove_variant("bad", common_download_opts{}), std::invalid_argument);
}

TEST_F(HubCacheModels, RemoveOneTagKeepsTheOther) {
    two_tags();
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_K_M"));
    for (int i = 1; i <= 3; i++) {
        EXPECT_FALSE(entry_exists("o/m", "m-Q4_K_M-0000" + std::to_string(i) + "-of-00003.nabf")) << i;
        EXPECT_FALSE(blob_exists("o/m", (char) ('0' + i))) << i;
    }
    EXPECT_TRUE(entry_exists("o/m", "m-Q8_0.nabf"));
    EXPECT_TRUE(blob_exists("o/m", '8'));
    EXPECT_EQ(listed(), (std::vector<std::string>{"o/m:Q8_0"}));
    // the folder, its refs and the snapshot folder stay
    EXPECT_TRUE(fs::exists(cache.repo_dir("o/m") / "refs" / "main"));
    // nothing of that tag is left
    EXPECT_FALSE(common_hub_cache_remove_model("o/m:Q4_K_M"));
    // An unknown tag in a cached repository and a repository that is not cached give the same
    // answer: false, without an exception.
    EXPECT_FALSE(common_hub_cache_remove_model("o/m:Q2_K"));
    EXPECT_FALSE(common_hub_cache_remove_model("o/absent:Q8_0"));
}

TEST_F(HubCacheModels, LowerCaseTagRemovesTheSameFiles) {
    two_tags();
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:q4_k_m"));
    // The middle part is checked because it shows the lower-case tag reached the whole split set
    // and not just the first file.
    EXPECT_FALSE(entry_exists("o/m", "m-Q4_K_M-00002-of-00003.nabf"));
    EXPECT_FALSE(blob_exists("o/m", '2'));
    EXPECT_TRUE(entry_exists("o/m", "m-Q8_0.nabf"));
}

TEST_F(HubCacheModels, SidecarOfTheRemovedTagStaysWhileAnotherPlanNamesIt) {
    two_tags();
    cache.link("o/m", "mmproj-m-Q4_K_M.nabf", hub_oid('a'));
    // the repository's only projector is the Q8_0 plan's projector too
    EXPECT_EQ(common_hub_files_of_other_variants({"o/m", "Q4_K_M"}, "Q4_K_M")
                  .count((cache.snapshot("o/m") / "mmproj-m-Q4_K_M.nabf").string()),
              1u);
    // The Q4_K_M model files go, but the projector is in the set of files other variants use, so
    // both its entry and its blob remain even though its name carries the removed tag.
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_K_M"));
    EXPECT_TRUE(entry_exists("o/m", "mmproj-m-Q4_K_M.nabf"));
    EXPECT_TRUE(blob_exists("o/m", 'a'));

    // with a projector of its own, the Q8_0 plan no longer names it
    SetUp();
    two_tags();
    cache.link("o/m", "mmproj-m-Q4_K_M.nabf", hub_oid('a'));
    cache.link("o/m", "mmproj-m-Q8_0.nabf", hub_oid('b'));
    // Same call as before, but each tag now has its own projector, so nothing else claims the
    // Q4_K_M one and it is removed with its blob.
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_K_M"));
    EXPECT_FALSE(entry_exists("o/m", "mmproj-m-Q4_K_M.nabf"));
    EXPECT_FALSE(blob_exists("o/m", 'a'));
    EXPECT_TRUE(entry_exists("o/m", "mmproj-m-Q8_0.nabf"));
}

TEST_F(HubCacheModels, SharedBlobStaysUntilTheLastEntryGoes) {
    // Both entries link to the one blob 'e'. The first removal must notice the remaining link and
    // keep the blob; the second leaves no link, so the blob goes too.
    cache.link("o/m", "a-Q4_0.nabf", hub_oid('e'));
    cache.link("o/m", "b-Q5_0.nabf", hub_oid('e'));
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_0"));
    EXPECT_FALSE(entry_exists("o/m", "a-Q4_0.nabf"));
    EXPECT_TRUE(blob_exists("o/m", 'e'));
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q5_0"));
    EXPECT_FALSE(entry_exists("o/m", "b-Q5_0.nabf"));
    EXPECT_FALSE(blob_exists("o/m", 'e'));
}

TEST_F(HubCacheModels, NoTagRemovesTheRepositoryFolder) {
    two_tags();
    two_tags("o/keep");
    // The lock folder sits beside the repository folders, not inside them, and must outlive the
    // removal of the repository.
    fs::create_directories(cache_root() / ".locks" / "models--o--m");
    // Opened before the first removal, so the empty text checked below covers the successful call
    // as well as the one that finds nothing.
    tarn_test::common_log_file log(3);
    EXPECT_TRUE(common_hub_cache_remove_model("o/m"));
    EXPECT_FALSE(fs::exists(cache.repo_dir("o/m")));
    EXPECT_TRUE(fs::exists(cache_root() / ".locks" / "models--o--m"));
    EXPECT_TRUE(blob_exists("o/keep", '8'));
    // not cached: false, quietly
    EXPECT_FALSE(common_hub_cache_remove_model("o/m"));
    EXPECT_EQ(log.text(), "");

    // Called directly, the function refuses a name with ".." by logging and returning false
    // instead of throwing. The other repository is checked afterwards to show that nothing was
    // deleted.
    EXPECT_FALSE(remove_cached_repo({"o/..", ""}));
    EXPECT_NE(log.text().find("remove_cached_repo: invalid repository: o/..\n"), std::string::npos) << log.text();
    EXPECT_TRUE(fs::exists(cache.repo_dir("o/keep")));
}

TEST_F(HubCacheModels, DegradedPlainEntryIsDeletedDirectly) {
    // A plain entry has no blob behind it, so deleting the entry is the whole removal, and the
    // blob of the other tag must not be touched.
    cache.plain("o/m", "m-Q4_0.nabf");
    cache.link("o/m", "m-Q8_0.nabf", hub_oid('8'));
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_0"));
    EXPECT_FALSE(entry_exists("o/m", "m-Q4_0.nabf"));
    EXPECT_TRUE(entry_exists("o/m", "m-Q8_0.nabf"));
    EXPECT_TRUE(blob_exists("o/m", '8'));
}

TEST_F(HubCacheModels, SidecarRemoval) {
    two_tags();
    cache.link("o/m", "mmproj-m-Q8_0.nabf", hub_oid('a'));
    cache.link("o/m", "mtp-m-Q8_0.nabf", hub_oid('b'));
    // no kind selected: nothing is deleted
    EXPECT_FALSE(common_hub_cache_remove_variant("o/m:Q8_0", common_download_opts{}));
    EXPECT_TRUE(entry_exists("o/m", "mmproj-m-Q8_0.nabf") && entry_exists("o/m", "mtp-m-Q8_0.nabf"));

    common_download_opts opts;
    // Only the projector kind is selected, so the mtp sidecar of the same tag stays.
    opts.want_mmproj = true;
    EXPECT_TRUE(common_hub_cache_remove_variant("o/m:Q8_0", opts));
    EXPECT_FALSE(entry_exists("o/m", "mmproj-m-Q8_0.nabf"));
    EXPECT_FALSE(blob_exists("o/m", 'a'));
    EXPECT_TRUE(entry_exists("o/m", "mtp-m-Q8_0.nabf"));
    EXPECT_TRUE(entry_exists("o/m", "m-Q8_0.nabf"));   // the model's own files never go
    // The projector is already gone, so the same request now deletes nothing and returns false.
    EXPECT_FALSE(common_hub_cache_remove_variant("o/m:Q8_0", opts));
}

TEST_F(HubCacheModels, LinksOutsideTheBlobsFolderLeaveTheirTargets) {
    // The target lies under the temporary root but outside every repository, so SetUp still clears
    // it before the next test.
    const fs::path outside = cache_root() / "outside.bin";
    std::ofstream(outside) << "precious";
    const fs::path other_repo_blob = cache.blob_path("o/other", hub_oid('9'));
    fs::create_directories(other_repo_blob.parent_path());
    std::ofstream(other_repo_blob) << "other";

    const fs::path abs_entry = cache.raw_link("o/m", "abs-Q4_0.nabf", outside.string());
    // The link text is resolved from the entry's own folder, snapshots/<commit>. Three steps up
    // lead to snapshots, models--o--m and then the cache root, from where the path enters the
    // other repository's blobs.
    const fs::path climb_entry =
        cache.raw_link("o/m", "climb-Q4_0.nabf", "../../../models--o--other/blobs/" + hub_oid('9'));
    // An ordinary link with the same tag, showing that the one call still deletes a blob that does
    // belong to the repository.
    cache.link("o/m", "in-Q4_0.nabf", hub_oid('4'));

    tarn_test::common_log_file log(3);
    EXPECT_TRUE(common_hub_cache_remove_model("o/m:Q4_0"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(abs_entry)));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(climb_entry)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(other_repo_blob));
    EXPECT_FALSE(blob_exists("o/m", '4'));
    EXPECT_NE(log.text().find("remove_snapshot_entries: link " + abs_entry.string() +
                              " points outside the repository's blobs, target kept: " + outside.string()),
              std::string::npos)
        << log.text();
    // The message names the resolved target, not the "../../.." text stored in the link.
    EXPECT_NE(log.text().find("target kept: " + other_repo_blob.string()), std::string::npos) << log.text();
}

TEST_F(HubCacheModels, RemoveSnapshotEntriesReportsFailuresAndGoesOn) {
    cache.link("o/m", "m-Q4_0.nabf", hub_oid('4'));
    const fs::path full = cache.snapshot("o/m") / "dir-Q4_0.nabf" / "inner";
    fs::create_directories(full);   // a non-empty folder cannot be removed as an entry
    tarn_test::common_log_file log(3);
    // The failing folder comes first, so the removal of m-Q4_0.nabf proves that the loop goes on
    // after an error. The result is true although one path failed and one did not exist.
    EXPECT_TRUE(remove_snapshot_entries({"o/m", "Q4_0"}, {(cache.snapshot("o/m") / "dir-Q4_0.nabf").string(),
                                                          (cache.snapshot("o/m") / "m-Q4_0.nabf").string(),
                                                          (cache.snapshot("o/m") / "gone.nabf").string()}));
    EXPECT_NE(log.text().find("remove_snapshot_entries: failed to remove " +
                              (cache.snapshot("o/m") / "dir-Q4_0.nabf").string() + ": "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("gone.nabf"), std::string::npos) << log.text();   // a missing entry is no failure
    EXPECT_FALSE(entry_exists("o/m", "m-Q4_0.nabf"));
    EXPECT_FALSE(blob_exists("o/m", '4'));
}
