// Speculative type names, list parsing and detection from a draft model file's metadata.
#include "common-log-file.h"
#include "nabf-writer.h"
#include "params/speculative-types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

using types = std::vector<common_speculative_type>;

// Parsing reads the list from left to right and keeps the order of the names it is given.
TEST(SpeculativeTypes, ParseRows) {
    EXPECT_EQ(common_speculative_types_parse({"ngram-mod", "draft-simple"}),
              (types{COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}));
    // "none" ends the parse and replaces what was collected: ngram-mod is dropped and the unknown
    // "foo" after it raises no error. With "foo" ahead of "none", as in the first bad row below,
    // the unknown name is met first and throws.
    EXPECT_EQ(common_speculative_types_parse({"ngram-mod", "none", "foo"}), (types{COMMON_SPECULATIVE_TYPE_NONE}));
    EXPECT_EQ(common_speculative_types_parse({}), types{});
    // Names match exactly: a capital letter or a leading space makes a name unknown, and the
    // message repeats the name unaltered.
    const std::vector<std::vector<std::string>> bad = {{"foo", "none"}, {"Ngram-Mod"}, {" ngram-mod"}};
    const std::vector<std::string> culprit = {"foo", "Ngram-Mod", " ngram-mod"};
    for (size_t i = 0; i < bad.size(); ++i) {
        try {
            common_speculative_types_parse(bad[i]);
            ADD_FAILURE() << "no throw for row " << i;
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(std::string(e.what()), "unknown speculative type: " + culprit[i]);
        }
    }
}

TEST(SpeculativeTypes, NamesAndText) {
    EXPECT_EQ(common_speculative_types_str({COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD}),
              "none,ngram-mod");
    EXPECT_EQ(common_speculative_types_str({}), "");
    // Ids run from 0 to 12, so 13 is the first past the end and -1 the first below; both must give
    // a printable name.
    EXPECT_STREQ(common_speculative_type_to_name(13), "unknown");
    EXPECT_STREQ(common_speculative_type_to_name(-1), "unknown");
    EXPECT_STREQ(common_speculative_type_names_str(),
                 "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,draft-dflash2,draft-lilicorr,"
                 "ngram-simple,ngram-map-k,ngram-map-k4v,ngram-mod,ngram-cache");
    // every name parses back to its id
    for (int32_t id = 1; id <= 12; ++id) {
        EXPECT_EQ(common_speculative_types_parse({common_speculative_type_to_name(id)}),
                  types{(common_speculative_type) id});
    }
}

namespace {
// One draft file to examine: fill writes its metadata and tensors, and an empty expected list
// means that nothing is detected.
struct detect_row {
    const char * what;
    std::function<void(tarn_test::nabf_writer &)> fill;
    types expected;
};
}   // namespace

TEST(SpeculativeTypes, DetectFromMetadataOnlyFiles) {
    // The row lambdas capture this vector by reference, so it has to outlive the loop that calls
    // them.
    const std::vector<float> one = {0.0f};
    const std::vector<detect_row> rows = {
        {"dflash",
         [](tarn_test::nabf_writer & w) { w.add_str("general.architecture", "dflash"); },
         {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH}},
        {"mtp tensor in block 47",
         [&](tarn_test::nabf_writer & w) {
             w.add_str("general.architecture", "toy");
             // With 48 blocks the last one is 47, and the next-n tensor counts only there; the row
             // below puts it in block 46 and gets nothing.
             w.add_u32("toy.block_count", 48);
             w.add_tensor_f32("blk.47.nextn.eh_proj.weight", {1}, one);
         },
         {COMMON_SPECULATIVE_TYPE_DRAFT_MTP}},
        {"no mtp tensor",
         [&](tarn_test::nabf_writer & w) {
             w.add_str("general.architecture", "toy");
             w.add_u32("toy.block_count", 48);
             w.add_tensor_f32("blk.46.nextn.eh_proj.weight", {1}, one);
         },
         {}},
        {"no architecture", [&](tarn_test::nabf_writer & w) { w.add_u32("toy.block_count", 48); }, {}},
        {"block count as u64",
         [&](tarn_test::nabf_writer & w) {
             w.add_str("general.architecture", "toy");
             // Same value and tensor as the detected row, but a block count stored as anything
             // other than u32 is not used, and detection gives an empty list instead of failing.
             w.add_u64("toy.block_count", 48);
             w.add_tensor_f32("blk.47.nextn.eh_proj.weight", {1}, one);
         },
         {}},
        {"block count as text",
         [&](tarn_test::nabf_writer & w) {
             w.add_str("general.architecture", "toy");
             w.add_str("toy.block_count", "48");
             w.add_tensor_f32("blk.47.nextn.eh_proj.weight", {1}, one);
         },
         {}},
    };
    for (const auto & row : rows) {
        tarn_test::nabf_writer w;
        row.fill(w);
        const std::string path = w.write_temp("spec-detect");
        // The capture has to exist before detection runs, and a new one per row keeps the counts
        // of earlier rows out.
        tarn_test::common_log_file log(3);
        EXPECT_EQ(common_speculative_types_from_nabf(path), row.expected) << row.what;
        // The line must appear exactly once for the dflash row and not at all for the others, the
        // MTP row included, since the text names draft-dflash.
        EXPECT_EQ(log.count("auto-detected speculative type 'draft-dflash' from the draft model metadata\n"),
                  row.expected == types{COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH} ? 1u : 0u)
            << row.what;
        std::remove(path.c_str());
    }
    // A file that can't be opened gives an empty list, not an exception.
    EXPECT_EQ(common_speculative_types_from_nabf("/nonexistent/draft.nabf"), types{});
}
