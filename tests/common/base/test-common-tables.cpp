// The common library's fixed tables.
#include "base/common-tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The id the tensor library's type table gives to a name (-1 when no type has it).
int type_id_by_name(const std::string & name) {
    // Searches the ids in ascending order, so the lowest id wins if two types share a name.
    for (int id = 0; id < NABLA_TYPE_COUNT; ++id) {
        const char * n = nabla_type_name((nabla_type) id);
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        if (n && name == n) {
            return id;
        }
    }
    return -1;
}

TEST(CommonTables, KvCacheTypesResolveByName) {
    const std::vector<std::pair<const char *, int>> expected = {
        {"f32", 0},  {"f16", 1},  {"bf16", 30},   {"f8_e4m3", 43}, {"q8_0", 8},
        {"q4_0", 2}, {"q4_1", 3}, {"iq4_nl", 20}, {"q5_0", 6},     {"q5_1", 7},
    };
    // Fatal on purpose: the loop indexes the library's table with positions from the expected
    // list.
    ASSERT_EQ(common_kv_cache_types.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ((int) common_kv_cache_types[i], expected[i].second);
        // The number is checked in both directions, from name to id here and from id to name
        // below. The position in the table is fixed as well.
        EXPECT_EQ(type_id_by_name(expected[i].first), expected[i].second);
        const char * name = nabla_type_name(common_kv_cache_types[i]);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, expected[i].first);
    }
}

TEST(CommonTables, FixedValues) {
    // The comparison is exact, without a tolerance. The float argument selects the float overload
    // of std::log.
    EXPECT_EQ(common_ln2, std::log(2.0f));
    EXPECT_EQ(common_mmproj_programs, (std::vector<int32_t>{15, 12, 5, 18}));
    EXPECT_TRUE(common_progress_bar_lines.empty());
    EXPECT_EQ(common_download_in_progress_suffix, ".downloadInProgress");
    // One dot and 18 letters.
    EXPECT_EQ(common_download_in_progress_suffix.size(), 19u);

    // The first row is the exception: its prefix has no trailing dash and its last field is false.
    const std::vector<std::tuple<std::string, std::string, bool>> kinds = {
        {"mmproj", "mmproj", false}, {"mtp", "mtp-", true},       {"dflash", "dflash-", true},
        {"eagle3", "eagle3-", true}, {"dspark", "dspark-", true},
    };
    ASSERT_EQ(common_hub_file_kinds.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(common_hub_file_kinds[i].kind, std::get<0>(kinds[i]));
        EXPECT_EQ(common_hub_file_kinds[i].prefix, std::get<1>(kinds[i]));
        EXPECT_EQ(common_hub_file_kinds[i].standalone, std::get<2>(kinds[i]));
    }
}

TEST(CommonTables, SpeculativeTypeNames) {
    // The position in this array is the expected id, from 0 for "none" to 12 for "ngram-cache".
    const char * names[] = {"none",          "draft-simple",  "draft-eagle3",   "draft-mtp",    "draft-dflash",
                            "draft-dspark",  "draft-dflash2", "draft-lilicorr", "ngram-simple", "ngram-map-k",
                            "ngram-map-k4v", "ngram-mod",     "ngram-cache"};
    // With 13 entries and 13 distinct names found below, the table cannot hold an extra name.
    ASSERT_EQ(common_speculative_type_names.size(), 13u);
    for (int32_t id = 0; id < 13; ++id) {
        EXPECT_EQ(common_speculative_type_names.at(names[id]), id) << names[id];
    }
    // The bare word "draft" is only the start of several names and must not be a key itself.
    EXPECT_EQ(common_speculative_type_names.count("draft"), 0u);
}

}   // namespace
