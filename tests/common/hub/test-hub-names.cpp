// Hub model references "<user>/<model>[:quant]", model file names with split suffixes and tags,
// and which repository files are main model files or sidecars.
#include "hub/hub-names.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Success and failure rows share one loop, so `ok` states how the call must end: returning with
// `ok` false fails at EXPECT_TRUE, and throwing with `ok` true fails in the catch. The name needs
// exactly one slash, though either side of it may be empty.
TEST(HubNames, RepositoryAndTag) {
    struct name_case {
        std::string name;
        bool ok;
        std::string repo;
        std::string tag;
    };
    // The two rows of repeated 'A' pin the length limit: 64 characters of tag are accepted, 65 are
    // refused. Dots, dashes and underscores pass in a tag; a slash, a star or a space does not.
    const name_case cases[] = {
        {"o/m", true, "o/m", ""},
        {"o/m:Q4_K_M", true, "o/m", "Q4_K_M"},
        {"o/m:q4_k_m", true, "o/m", "q4_k_m"},   // case kept
        {"o/m:a:b", true, "o/m", "b"},           // the last piece
        {"o/m:", true, "o/m", ""},
        {"/m", true, "/m", ""},   // two pieces; the id rules apply where the id is used
        {"o/", true, "o/", ""},
        {"o/m:UD-Q4_K_XL.v2", true, "o/m", "UD-Q4_K_XL.v2"},
        {"o/m:" + std::string(64, 'A'), true, "o/m", std::string(64, 'A')},
        {"o", false, "", ""},
        {"o/m/x:Q4_K_M", false, "", ""},
        {"", false, "", ""},
        // tags become parts of file names and patterns
        {"o/m:" + std::string(65, 'A'), false, "", ""},
        {"o/m:Q4/../x", false, "", ""},
        {"o/m:Q4*", false, "", ""},
        {"o/m:Q 4", false, "", ""},
    };
    for (const auto & c : cases) {
        try {
            const common_hub_repo_tag rt = common_hub_parse_repo_tag(c.name);
            EXPECT_TRUE(c.ok) << c.name;
            EXPECT_EQ(rt.repo, c.repo) << c.name;
            EXPECT_EQ(rt.tag, c.tag) << c.name;
        } catch (const std::invalid_argument & e) {
            // The message is compared whole, including its final newline, so changing the wording
            // or dropping the newline breaks this check.
            EXPECT_FALSE(c.ok) << c.name;
            EXPECT_STREQ(e.what(), "error: invalid HF repo format, expected <user>/<model>[:quant]\n");
        }
    }
    EXPECT_EQ(common_hub_parse_repo_tag("o/m:Q8_0").to_string(), "o/m:Q8_0");
}

TEST(HubNames, FileNamesAndKinds) {
    struct file_case {
        std::string path;
        std::string prefix;
        std::string tag;
        // Parts count from 1, and an unsplit model is part 1 of 1. A path that does not end in
        // .nabf gives 0 of 0.
        int index;
        int count;
        bool model;     // common_hub_is_model_file
        bool sidecar;   // common_hub_is_sidecar_name of the path
    };
    // The tag comes out in upper case while the prefix keeps its spelling: "model.q8_0.nabf" gives
    // tag "Q8_0" and prefix "model.q8_0". A split suffix needs five-digit numbers, so
    // "-0001-of-0002" stays in the prefix and its last piece becomes the tag "0002". "-OF-" is
    // accepted, but ".NABF" is not.
    const file_case cases[] = {
        {"Q4_K_M/model-Q4_K_M-00002-of-00003.nabf", "Q4_K_M/model-Q4_K_M", "Q4_K_M", 2, 3, true, false},
        {"model.q8_0.nabf", "model.q8_0", "Q8_0", 1, 1, true, false},
        {"mmproj-model-f16.nabf", "mmproj-model-f16", "F16", 1, 1, false, true},
        {"model.nabf", "model", "", 1, 1, true, false},
        {"README.md", "", "", 0, 0, false, false},
        {"model-00001-of-00002.nabf", "model", "", 1, 2, true, false},
        {"model-Q4_K_M-00001-OF-00002.nabf", "model-Q4_K_M", "Q4_K_M", 1, 2, true, false},
        {"Model-Q4_K_M.NABF", "", "", 0, 0, false, false},
        {".nabf", "", "", 1, 1, true, false},   // an empty stem is still a model file name
        {"mmproj-Q8_0.nabf", "mmproj-Q8_0", "Q8_0", 1, 1, false, true},
        {"imatrix-Q4_K_M.nabf", "imatrix-Q4_K_M", "Q4_K_M", 1, 1, false, false},
        {"mtp-model-Q8_0.nabf", "mtp-model-Q8_0", "Q8_0", 1, 1, false, true},
        {"dflash-x.nabf", "dflash-x", "X", 1, 1, false, true},
        {"eagle3-x.nabf", "eagle3-x", "X", 1, 1, false, true},
        {"dspark-x.nabf", "dspark-x", "X", 1, 1, false, true},
        {"MMPROJ-x.nabf", "MMPROJ-x", "X", 1, 1, true, false},   // the sidecar test is case-sensitive
        // a sidecar folder name does not make its files sidecars; the file name does
        {"mmproj/model-Q4_0.nabf", "mmproj/model-Q4_0", "Q4_0", 1, 1, true, true},
        {"sub/mmproj-f16.nabf", "sub/mmproj-f16", "F16", 1, 1, false, true},
        {"model-0001-of-0002.nabf", "model-0001-of-0002", "0002", 1, 1, true, false},
    };
    for (const auto & c : cases) {
        const common_hub_file_name n = common_hub_parse_file_name(c.path);
        EXPECT_EQ(n.prefix, c.prefix) << c.path;
        EXPECT_EQ(n.tag, c.tag) << c.path;
        EXPECT_EQ(n.split_index, c.index) << c.path;
        EXPECT_EQ(n.split_count, c.count) << c.path;
        // With nothing but the path set, the model test has to decide from the name alone. Its
        // answer is not the opposite of the sidecar test: the imatrix row is neither, and
        // "mmproj/model-Q4_0.nabf" is both.
        common_hub_file f;
        f.path = c.path;
        EXPECT_EQ(common_hub_is_model_file(f), c.model) << c.path;
        EXPECT_EQ(common_hub_is_sidecar_name(c.path), c.sidecar) << c.path;
    }
}

TEST(HubNames, ParsingFromManyThreads) {
    std::vector<std::thread> threads;
    // The vector gets its full size before any thread starts and each thread writes its own
    // element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; i++) {
                const common_hub_file_name n = common_hub_parse_file_name("a/m-Q4_K_M-00002-of-00003.nabf");
                // The comparisons are joined before the addition, so one bad parse adds 1 however
                // many fields are wrong.
                wrong[t] += n.tag != "Q4_K_M" || n.split_index != 2 || n.prefix != "a/m-Q4_K_M";
            }
        });
    }
    // Joining first makes the counters final before the main thread reads them.
    for (auto & th : threads) {
        th.join();
    }
    for (int w : wrong) {
        EXPECT_EQ(w, 0);
    }
}
