// Choosing the files of a hub repository to fetch: model file by tag, split parts, projector and
// sidecars, preset files, split names and unfinished-download markers; plans built from the cache.
#include "common-log-file.h"
#include "base/common.h"
#include "hub/hub-plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Keeps the order given, which several tests rely on: a tie goes to the file listed first, and
// split parts come back in listing order. Fields other than the path stay at their defaults.
std::vector<common_hub_file> listing(std::initializer_list<const char *> paths) {
    std::vector<common_hub_file> out;
    for (const char * p : paths) {
        common_hub_file f;
        f.path = p;
        out.push_back(f);
    }
    return out;
}

common_hub_file named(const std::string & path) {
    common_hub_file f;
    f.path = path;
    return f;
}

// An empty `expected` means that nothing may be chosen; the function then returns a record with an
// empty path instead of throwing.
TEST(HubPlan, ChooseModelFileTable) {
    struct row {
        const char * name;
        std::vector<common_hub_file> files;
        std::string tag;
        std::string expected;
    };
    // Without a tag, Q4_K_M wins even when Q8_0 is listed first, and a lone F16 is still accepted.
    // With a tag there is no such fallback. Tags are compared whole and without regard to case, so
    // "q8_0" finds Q8_0 but "Q4_K" does not find Q4_K_M. For a split model the first part is
    // returned, wherever it stands in the listing.
    const std::vector<row> rows = {
        {"Q4_K_M before Q8_0", listing({"model-Q8_0.nabf", "model-Q4_K_M.nabf"}), "", "model-Q4_K_M.nabf"},
        {"tag in lower case", listing({"model-Q4_K_M.nabf", "model-Q8_0.nabf"}), "q8_0", "model-Q8_0.nabf"},
        {"only F16 falls back", listing({"README.md", "model-F16.nabf"}), "", "model-F16.nabf"},
        {"explicit tag has no fallback", listing({"model-F16.nabf"}), "Q4_K_M", ""},
        {"Q4_K does not match Q4_K_M", listing({"model-Q4_K_M.nabf"}), "Q4_K", ""},
        {"Q4_K matches Q4_K", listing({"model-Q4_K_M.nabf", "model-Q4_K.nabf"}), "Q4_K", "model-Q4_K.nabf"},
        {"split part 2 listed first",
         listing({"Q4_K_M/m-Q4_K_M-00002-of-00003.nabf", "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf"}), "",
         "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf"},
        {"imatrix and mmproj never main", listing({"imatrix-Q4_K_M.nabf", "mmproj-Q4_K_M.nabf", "m-Q4_K_M.nabf"}),
         "Q4_K_M", "m-Q4_K_M.nabf"},
        {"only sidecars", listing({"mmproj-Q4_K_M.nabf", "mtp-m-Q4_K_M.nabf"}), "", ""},
        {"a dot in the tag is literal", listing({"model-Q4xK.nabf"}), "Q4.K", ""},
    };
    for (const row & r : rows) {
        EXPECT_EQ(common_hub_choose_model_file(r.files, r.tag).path, r.expected) << r.name;
    }
}

TEST(HubPlan, QuantBits) {
    // The number comes from the quantization part of the name: IQ2_XXS gives 2, and both F16 and
    // BF16 give 16. A name without one gives 0.
    const std::vector<std::pair<std::string, int>> rows = {
        {"m-Q4_K_M.nabf", 4}, {"m-IQ2_XXS.nabf", 2}, {"m-Q8_0.nabf", 8},
        {"m-F16.nabf", 16},   {"m-BF16.nabf", 16},   {"model.nabf", 0},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(common_hub_file_quant_bits(named(r.first)), r.second) << r.first;
    }
}

TEST(HubPlan, FindSidecarTable) {
    struct row {
        const char * name;
        std::vector<common_hub_file> files;
        std::string model;
        std::string prefix;
        std::string tag;
        std::string expected;
    };
    // The rows show the order of the criteria. The folder comes first: beside "sub/m-Q4_K_M.nabf",
    // the F16 projector in "sub" beats a Q4_K_M one at the top. An exact tag is next, then the
    // nearest bit count: for a 4-bit model Q8_0 is 4 away and F16 is 12 away, so Q8_0 wins. Q4_0
    // and Q4_1 are both 4 bits, so listing order settles that tie.
    const std::vector<row> rows = {
        {"bits: Q8_0 over F16 for Q4_K_M", listing({"mmproj-F16.nabf", "mmproj-Q8_0.nabf"}), "m-Q4_K_M.nabf", "mmproj",
         "", "mmproj-Q8_0.nabf"},
        {"deeper folder first", listing({"mmproj-Q4_K_M.nabf", "sub/mmproj-F16.nabf"}), "sub/m-Q4_K_M.nabf", "mmproj",
         "", "sub/mmproj-F16.nabf"},
        {"other folder never", listing({"other/mmproj-Q4_K_M.nabf"}), "sub/m-Q4_K_M.nabf", "mmproj", "", ""},
        {"exact tag first", listing({"mtp-m-Q4_0.nabf", "mtp-m-Q4_K_M.nabf"}), "m-Q4_K_M.nabf", "mtp-", "Q4_K_M",
         "mtp-m-Q4_K_M.nabf"},
        {"listing order on a tie", listing({"mtp-a-Q4_0.nabf", "mtp-b-Q4_1.nabf"}), "m-Q4_K_M.nabf", "mtp-", "",
         "mtp-a-Q4_0.nabf"},
        {"without a model, top folder", listing({"sub/mtp-x.nabf", "mtp-y-Q8_0.nabf"}), "", "mtp-", "Q8_0",
         "mtp-y-Q8_0.nabf"},
        {"not .nabf", listing({"mmproj-Q8_0.bin"}), "m-Q4_K_M.nabf", "mmproj", "", ""},
    };
    for (const row & r : rows) {
        // A default record with an empty path stands for "no model". The search then stays in the
        // top folder, so "sub/mtp-x.nabf" is passed over although it is listed first.
        const common_hub_file model = r.model.empty() ? common_hub_file{} : named(r.model);
        EXPECT_EQ(common_hub_find_sidecar(r.files, model, r.prefix, r.tag).path, r.expected) << r.name;
    }
}

TEST(HubPlan, SplitPartsAndNames) {
    // The third entry has the same file name and part count but sits in another folder, so it
    // belongs to a different model and must be left out.
    const auto files = listing({"Q4_K_M/m-Q4_K_M-00002-of-00003.nabf", "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf",
                                "other/m-Q4_K_M-00001-of-00003.nabf", "Q4_K_M/m-Q4_K_M-00003-of-00003.nabf"});
    const auto parts = common_hub_split_parts(files, named("Q4_K_M/m-Q4_K_M-00001-of-00003.nabf"));
    ASSERT_EQ(parts.size(), 3u);
    // Parts keep listing order and are not sorted by number: parts[0] is part 2 of 3 here. Code
    // that needs the first part must look at the split index, not at the position.
    EXPECT_EQ(parts[0].path, files[0].path);
    EXPECT_EQ(parts[1].path, files[1].path);
    EXPECT_EQ(parts[2].path, files[3].path);
    // A name without a split suffix is returned as a single part, even though this listing does
    // not contain it.
    EXPECT_EQ(common_hub_split_parts(files, named("m.nabf")).size(), 1u);

    // Any part can stand for the whole set: part 2 of 4 expands to parts 1 to 4, in order.
    EXPECT_EQ(common_split_file_names("http://h/d/m-00002-of-00004.nabf"),
              (std::vector<std::string>{"http://h/d/m-00001-of-00004.nabf", "http://h/d/m-00002-of-00004.nabf",
                                        "http://h/d/m-00003-of-00004.nabf", "http://h/d/m-00004-of-00004.nabf"}));
    EXPECT_EQ(common_split_file_names("http://h/d/m.nabf"), (std::vector<std::string>{"http://h/d/m.nabf"}));
    // The suffix counts only at the very end of the string. With "?x=1" behind it the URL is kept
    // as one plain file.
    EXPECT_EQ(common_split_file_names("http://h/m-00001-of-00002.nabf?x=1"),
              (std::vector<std::string>{"http://h/m-00001-of-00002.nabf?x=1"}));
}

TEST(HubPlan, KindsAndMarkers) {
    common_download_opts opts;
    EXPECT_TRUE(common_hub_file_kind_select(opts, "mmproj"));
    EXPECT_TRUE(opts.want_mmproj);
    common_download_opts none;
    EXPECT_FALSE(common_hub_file_kind_select(none, "MMPROJ"));
    EXPECT_FALSE(common_hub_file_kind_select(none, "draft"));
    // Refused names must leave every flag untouched, and the match is case-sensitive: "MMPROJ"
    // does not set want_mmproj.
    EXPECT_FALSE(none.want_mmproj || none.want_mtp || none.want_eagle3 || none.want_dflash || none.want_dspark);

    // The plan mixes the cases that matter for markers: files whose download path differs from
    // their final path, one where both are the same, and a sidecar with no paths.
    common_download_plan plan;
    common_hub_file a = named("m-00001-of-00002.nabf");
    a.local_path = "/c/blobs/aa";
    a.final_path = "/c/snapshots/x/m-00001-of-00002.nabf";
    common_hub_file b = named("m-00002-of-00002.nabf");
    b.local_path = b.final_path = "/c/snapshots/x/m-00002-of-00002.nabf";   // no oid
    plan.files = {a, b};
    plan.mtp = named("mtp-m.nabf");
    plan.mtp.local_path = "/c/blobs/bb";
    plan.mtp.final_path = "/c/snapshots/x/mtp-m.nabf";
    plan.dspark = named("dspark-m.nabf");
    // A marker is the download path plus ".downloadInProgress", paired with the kind, which is
    // empty for the main model's files. Part 2 gets none because it has no separate blob path, and
    // dspark gets none because its paths are empty.
    EXPECT_EQ(common_download_in_progress_paths(plan),
              (std::vector<std::pair<std::string, std::string>>{{"", "/c/blobs/aa.downloadInProgress"},
                                                                {"mtp", "/c/blobs/bb.downloadInProgress"}}));
    // A kind counts as selected once its record has a path in the repository, so dspark appears
    // here although it had no marker.
    EXPECT_EQ(common_hub_file_kinds_selected(plan), (std::vector<std::string>{"mtp", "dspark"}));
}

// Plans built offline from a cached snapshot: no listing request is made.
class HubPlanCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/hub-plan-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        dir = mkdtemp(tmpl);
        ::setenv("TARN_CACHE", dir.c_str(), 1);
        // nothing listens here: an attempt to reach it would fail loudly in the log
        ::setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // Lays out a repository as the cache keeps it: "o/split" becomes the folder
    // "models--o--split", refs/main holds the commit, and the files lie under snapshots/<commit>/.
    // The plan finds the snapshot through refs/main, so both halves must agree on the commit.
    static void cache_repo(const std::string & repo, std::initializer_list<const char *> paths) {
        const std::string commit(40, '1');
        const fs::path base =
            fs::path(dir) / ("models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1));
        fs::create_directories(base / "refs");
        // The stream is a temporary and closes at the end of the statement, so the commit is on
        // disk before a plan reads it.
        std::ofstream(base / "refs" / "main") << commit;
        for (const char * p : paths) {
            const fs::path f = base / "snapshots" / commit / p;
            // Names such as "Q4_K_M/m-..." need their subfolder first, because ofstream does not
            // create directories.
            fs::create_directories(f.parent_path());
            std::ofstream(f) << "x";
        }
    }

    static std::string dir;
};

std::string HubPlanCache::dir;

TEST_F(HubPlanCache, PlansFromCache) {
    // Each file holds a single "x", so the choices below can rest only on names and folders.
    cache_repo("o/split", {"Q4_K_M/m-Q4_K_M-00002-of-00003.nabf", "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf",
                           "Q4_K_M/m-Q4_K_M-00003-of-00003.nabf", "mmproj-F16.nabf", "mmproj-Q8_0.nabf",
                           "mtp-m-Q4_K_M.nabf", "mtp-m-Q4_0.nabf"});
    cache_repo("o/preset", {"preset.ini", "m-Q4_K_M.nabf"});
    common_download_opts opts;
    opts.offline = true;
    opts.want_mmproj = opts.want_mtp = true;

    common_model_source src;
    src.hf_repo = "o/split:Q4_K_M";
    // One log covers all the plans in this test, so later searches see text from earlier steps
    // too. That is what lets the last search speak for every plan before it.
    tarn_test::common_log_file log(3);
    common_download_plan plan = common_download_get_hf_plan(src, opts);
    EXPECT_EQ(plan.model.path, "Q4_K_M/m-Q4_K_M-00001-of-00003.nabf");
    ASSERT_EQ(plan.files.size(), 3u);
    // The model has 4 bits, so the Q8_0 projector is nearer than the F16 one. The MTP sidecar is
    // picked by its exact tag over Q4_0.
    EXPECT_EQ(plan.mmproj.path, "mmproj-Q8_0.nabf");
    EXPECT_EQ(plan.mtp.path, "mtp-m-Q4_K_M.nabf");
    EXPECT_EQ(common_hub_file_kinds_selected(plan), (std::vector<std::string>{"mmproj", "mtp"}));

    // An explicitly named part stays the plan's model and is not replaced by part 1, yet all three
    // parts are still planned.
    src.hf_file = "Q4_K_M/m-Q4_K_M-00002-of-00003.nabf";
    plan = common_download_get_hf_plan(src, opts);
    EXPECT_EQ(plan.model.path, src.hf_file);
    EXPECT_EQ(plan.files.size(), 3u);

    // A file that is not in the repository is reported in the log and leaves the model empty;
    // nothing is thrown.
    src.hf_file = "missing.nabf";
    plan = common_download_get_hf_plan(src, opts);
    EXPECT_TRUE(plan.model.path.empty());
    EXPECT_NE(log.text().find("common_download_get_hf_plan: file 'missing.nabf' not found in repository"),
              std::string::npos);

    // The file name is cleared so that the tag decides again. Only the projector carries F16, and
    // a sidecar is never a main model, so no file is planned.
    src.hf_file = "";
    src.hf_repo = "o/split:F16";
    opts.want_mtp = false;
    plan = common_download_get_hf_plan(src, opts);
    EXPECT_TRUE(plan.files.empty());
    EXPECT_NE(log.text().find("no NABF files found in repository o/split\n"), std::string::npos);
    EXPECT_NE(log.text().find("Available NABF files:\n - "), std::string::npos);

    // A preset.ini takes over the whole plan: neither the tag nor the file named here selects a
    // model, even though that file is cached.
    src.hf_repo = "o/preset:Q8_0";
    src.hf_file = "m-Q4_K_M.nabf";
    plan = common_download_get_hf_plan(src, opts);
    EXPECT_EQ(plan.preset.path, "preset.ini");
    EXPECT_TRUE(plan.model.path.empty() && plan.files.empty());

    // Offline, a repository that was never cached gives an empty plan rather than an exception.
    src.hf_repo = "o/nothing";
    src.hf_file = "";
    plan = common_download_get_hf_plan(src, opts);
    EXPECT_TRUE(plan.model.path.empty() && plan.preset.path.empty());
    EXPECT_EQ(log.text().find("127.0.0.1:9"), std::string::npos);

    // A malformed reference is different from a repository that is not found: it throws, and the
    // exception passes through the plan function unchanged.
    src.hf_repo = "bad";
    EXPECT_THROW(common_download_get_hf_plan(src, opts), std::invalid_argument);
}

}   // namespace
