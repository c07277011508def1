// The model loader: weight order, split sets with extra and per-layer shards, data bounds, the
// file-type guess, the metadata dump and printout, and the typed getters with overrides.
#include "loader/tarn-model-loader.h"

#include "nabf-writer.h"
#include "nabla-backend.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A small f32 tensor; its 32 bytes need no padding.
void add_small(nabf_writer & w, const std::string & name) { w.add_tensor(name, NABLA_TYPE_F32, {8}); }

// Writes exactly one key, which the tests depend on: the loader reports 1 key-value pair for such
// a file, and keys added later start at index 1 in the metadata dump.
nabf_writer base_writer(const std::string & arch = "tarn") {
    nabf_writer w;
    w.add_str("general.architecture", arch);
    return w;
}

// One file of a split set.
nabf_writer split_writer(uint16_t no, uint16_t count, int32_t total, const std::vector<std::string> & tensors) {
    // no counts from 0, while total is the number of tensors declared for the whole set, not for
    // this file. It is written as given and not checked against tensors, which lets tests declare
    // a wrong total.
    nabf_writer w = base_writer();
    w.add_u16("split.no", no);
    w.add_u16("split.count", count);
    w.add_i32("split.tensors.count", total);
    for (const auto & t : tensors) {
        add_small(w, t);
    }
    return w;
}

// Takes the index from 0 but prints it from 1: split_name(1, 3) gives m-00002-of-00003.nabf.
std::string split_name(int no, int count) {
    char buf[64];
    snprintf(buf, sizeof(buf), "m-%05d-of-%05d.nabf", no + 1, count);
    return buf;
}

// Walks the map in its own order, so the result shows the order that the loader's comparison sets
// up.
std::vector<std::string> weight_names(const tarn_model_loader & ml) {
    std::vector<std::string> names;
    for (const auto & it : ml.weights_map) {
        names.push_back(it.first);
    }
    return names;
}

// The whole line must be equal, including the trailing newline. A message that has gained or lost
// a suffix does not count as found.
bool has_line(const tarn_log_capture & log, const std::string & line) {
    const auto & lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}   // namespace

TEST(ModelLoader, WeightsMapOrdersByLayerThenBytes) {
    model_dir dir;
    nabf_writer w = base_writer();
    for (const char * name : {"blk.10.attn_q.weight", "output.weight", "blk.9.ffn_up.weight", "blk.9.attn_k.weight",
                              "token_embd.weight", "blk.1.attn_q.weight", "blkx.weight"}) {
        add_small(w, name);
    }
    auto ml = open_model(dir.write(w, "m.nabf"));
    // Names without a layer number count as layer -1 and come first, in byte order; "blkx" is one
    // of them because no dot and number follow "blk". Layers then sort as numbers, so 9 precedes
    // 10, which a plain string order would reverse. Within layer 9, attn_k precedes ffn_up.
    const std::vector<std::string> expected = {"blkx.weight",         "output.weight",       "token_embd.weight",
                                               "blk.1.attn_q.weight", "blk.9.attn_k.weight", "blk.9.ffn_up.weight",
                                               "blk.10.attn_q.weight"};
    EXPECT_EQ(weight_names(*ml), expected);
    EXPECT_EQ(ml->n_tensors, 7);
    EXPECT_EQ(ml->n_elements, 7 * 8);
    EXPECT_EQ(ml->n_bytes, 7u * 32u);
    EXPECT_EQ(tarn_weight_layer("blk.12.x"), 12);
    EXPECT_EQ(tarn_weight_layer("blkx"), -1);
}

TEST(ModelLoader, SingleFileHasOnlyFileZeroAndNoReconciliation) {
    model_dir dir;
    nabf_writer w = base_writer();
    add_small(w, "a.weight");
    const std::string path = dir.write(w, "m.nabf");
    // Created before the model is opened, since the messages checked below are written while the
    // loader is being constructed.
    tarn_log_capture log;
    auto ml = open_model(path);
    EXPECT_EQ(ml->files.size(), 1u);
    EXPECT_EQ(ml->contexts.size(), 1u);
    EXPECT_EQ(ml->get_arch(), LLM_ARCH_TARN);
    EXPECT_EQ(ml->get_arch_name(), "tarn");
    EXPECT_EQ(ml->fver, 3u);
    EXPECT_TRUE(has_line(log, "tarn_model_loader: loaded meta data with 1 key-value pairs and 1 tensors from " + path +
                                  " (version NABF V3 (latest))\n"));
    // A single file must not produce the messages about additional files or about a tensor count
    // that differs from the declared one.
    for (const auto & line : log.lines()) {
        EXPECT_EQ(line.find("additional"), std::string::npos) << line;
        EXPECT_EQ(line.find("registered tensors"), std::string::npos) << line;
    }
    const auto & weight = ml->weights_map.at("a.weight");
    EXPECT_EQ(weight.file_index, 0);
    // Weight offsets are absolute positions in the file. The only tensor sits at the start of the
    // data section, so its offset equals that of the section.
    EXPECT_EQ(weight.offset, nabf_get_data_offset(ml->meta));
}

TEST(ModelLoader, ThreeWaySplitLoadsEveryFile) {
    model_dir dir;
    dir.write(split_writer(0, 3, 4, {"a", "b"}), split_name(0, 3));
    dir.write(split_writer(1, 3, 4, {"c"}), split_name(1, 3));
    dir.write(split_writer(2, 3, 4, {"d"}), split_name(2, 3));
    tarn_log_capture log;
    // Only the first file is named; the loader derives the other two paths from its name. The
    // message counts the files besides the first, hence 2 for a set of 3.
    auto ml = open_model(dir.path(split_name(0, 3)));
    EXPECT_EQ(ml->files.size(), 3u);
    EXPECT_EQ(ml->n_tensors, 4);
    EXPECT_EQ(ml->weights_map.at("c").file_index, 1);
    EXPECT_EQ(ml->weights_map.at("d").file_index, 2);
    EXPECT_TRUE(has_line(log, "tarn_model_loader: additional 2 NABFs metadata loaded.\n"));
}

// Split sets that must fail, each with its message.
TEST(ModelLoader, SplitSetFaults) {
    model_dir dir;
    const std::string s0 = dir.write(split_writer(0, 3, 3, {"a"}), split_name(0, 3));
    const std::string s1 = dir.write(split_writer(1, 3, 3, {"b"}), split_name(1, 3));
    // The prefix keeps this shard from being found under its generated name. Opening s0 therefore
    // finds files one and two and then reports the third as missing.
    const std::string s2_bad = dir.write(split_writer(2, 3, 3, {"c"}), "wrong-no-" + split_name(2, 3));
    // a set whose third file carries split.no 2 in the second place
    model_dir other;
    const std::string o0 = other.write(split_writer(0, 3, 3, {"a"}), split_name(0, 3));
    other.write(split_writer(2, 3, 3, {"b"}), split_name(1, 3));
    other.write(split_writer(2, 3, 3, {"c"}), split_name(2, 3));
    // case A: a main file whose name does not follow the split naming
    const std::string plain = dir.write(split_writer(0, 3, 3, {"a"}), "plain.nabf");

    struct {
        const char * what;
        std::function<void()> fn;
        std::string expected;
    } cases[] = {
        {"opened through its second file", [&] { open_model(s1); },
         "illegal split file idx: 1 (file: " + s1 + "), model must be loaded with the first split"},
        {"a later split with the wrong number", [&] { open_model(o0); },
         "invalid split file idx: 2 (file: " + other.path(split_name(1, 3)) + "), expected 1"},
        {"caller list of the wrong length",
         [&] {
             open_model(plain, {plain, s1});
         },
         "invalid split count, given: 2 splits, but expected 3"},
        {"missing split", [&] { open_model(s0); },
         "tarn_model_loader: failed to load NABF split from " + dir.path(split_name(2, 3))},
        {"a name that is not a split name", [&] { open_model(plain); }, "invalid split file name: " + plain},
    };
    for (const auto & c : cases) {
        // The full message is compared, including the paths, so each case must fail at its own
        // check and not at an earlier one. For instance, plain with a list of two files fails on
        // the count, while plain alone fails because no sibling names can be formed from it.
        EXPECT_EQ(error_of(c.fn), c.expected) << c.what;
    }
    (void) s2_bad;
}

TEST(ModelLoader, CallerListOfTheRightLengthIsUsedUnchanged) {
    model_dir dir;
    const std::string plain = dir.write(split_writer(0, 2, 2, {"a"}), "plain.nabf");
    const std::string second = dir.write(split_writer(1, 2, 2, {"b"}), "other-name.nabf");
    // The set declares 2 files and the list has 2 entries, so the paths are used as given. Neither
    // name follows the split pattern, which would be an error if the loader had to generate the
    // names.
    auto ml = open_model(plain, {plain, second});
    EXPECT_EQ(ml->files.size(), 2u);
    EXPECT_EQ(ml->weights_map.at("b").file_index, 1);
}

TEST(ModelLoader, SameShardGivenTwiceOpensOnce) {
    model_dir dir;
    const std::string s0 = dir.write(split_writer(0, 3, 3, {"a"}), split_name(0, 3));
    const std::string s1 = dir.write(split_writer(1, 3, 3, {"b"}), split_name(1, 3));
    dir.write(split_writer(2, 3, 3, {"c"}), split_name(2, 3));
    // the caller's entries match generated ones by file name; the caller's path text is used
    tarn_log_capture log;
    // The list is as long as the set, yet its last two entries are the same shard, spelled with
    // and without "./", and the third shard is not listed. Three files and three tensors show that
    // the repeat was dropped and that shard c was found by its generated name.
    auto ml = open_model(s0, {s0, s1, dir.path("./" + split_name(1, 3))});
    for (const auto & line : log.lines()) {
        EXPECT_EQ(line.find("extra"), std::string::npos) << line;
    }
    EXPECT_EQ(ml->files.size(), 3u);
    EXPECT_EQ(ml->n_tensors, 3);
}

TEST(ModelLoader, SplitTensorCountMustMatch) {
    model_dir dir;
    const std::string s0 = dir.write(split_writer(0, 2, 5, {"a"}), split_name(0, 2));
    dir.write(split_writer(1, 2, 5, {"b"}), split_name(1, 2));
    // Both files declare 5 tensors in total, and the set holds a and b. The sum over all files is
    // compared, so a set with every file present can still be rejected.
    EXPECT_EQ(error_of([&] { open_model(s0); }), "corrupted model: 5 tensors expected but 2 found");
}

TEST(ModelLoader, ExtraShardsOfASingleFile) {
    model_dir dir;
    nabf_writer main_w = base_writer();
    add_small(main_w, "a");
    add_small(main_w, "per_layer_token_embd.weight");
    const std::string main_path = dir.write(main_w, "m.nabf");
    nabf_writer extra_w = base_writer();
    // An extra shard may carry split numbering of its own. The 4 fits no set here and must be
    // ignored, which the log message below mentions.
    extra_w.add_u16("split.no", 4);
    add_small(extra_w, "b");
    const std::string extra = dir.write(extra_w, "extra.nabf");
    nabf_writer dup_w = base_writer();
    add_small(dup_w, "a");
    const std::string dup = dir.write(dup_w, "dup.nabf");
    nabf_writer pl_w = base_writer();
    // 16 elements instead of the 8 in the main file, so that the element count reveals which of
    // the two tables was kept.
    pl_w.add_tensor("per_layer_token_embd.weight", NABLA_TYPE_F32, {16});
    const std::string per_layer = dir.write(pl_w, "per-layer.nabf");

    {
        tarn_log_capture log;
        auto ml = open_model(main_path, {main_path, extra});
        EXPECT_EQ(ml->files.size(), 2u);
        EXPECT_EQ(ml->weights_map.at("b").file_index, 1);
        EXPECT_TRUE(has_line(log, "tarn_model_loader: appended extra NABF shard " + extra +
                                      " (declared split numbering ignored)\n"));
        // The main file declares 2 tensors and the extra shard adds b. For a single file with
        // extras the difference is reported and the load goes on, whereas a split set with a wrong
        // total fails.
        EXPECT_TRUE(has_line(log, "tarn_model_loader: using 3 registered tensors instead of 2 declared tensors\n"));
    }
    // a duplicate between ordinary shards fails
    EXPECT_EQ(error_of([&] { open_model(main_path, {main_path, dup}); }), "invalid model: tensor 'a' is duplicated");
    // a per-layer shard replaces the table of file 0
    {
        tarn_log_capture log;
        auto ml = open_model(main_path, {main_path, per_layer});
        // This shard has no split.no key, so the line lacks the remark about ignored numbering
        // that the first block expects.
        EXPECT_TRUE(has_line(log, "tarn_model_loader: appended extra NABF shard " + per_layer + "\n"));
        EXPECT_TRUE(
            has_line(log, "tarn_model_loader: tensor 'per_layer_token_embd.weight' overridden by " + per_layer + "\n"));
        EXPECT_EQ(ml->weights_map.at("per_layer_token_embd.weight").file_index, 1);
        // Tensor a gives 8 and the replacement table 16. Had the old table been counted too, the
        // sum would be 32 and the tensor count 3.
        EXPECT_EQ(ml->n_elements, 8 + 16);
        EXPECT_EQ(ml->n_tensors, 2);
    }
    // but not a tensor another extra shard brought
    EXPECT_EQ(error_of([&] {
                  // The first shard replaces the table of the main file. The second finds a table
                  // that already came from an extra shard, and that one may not be replaced, so it
                  // is an ordinary duplicate.
                  open_model(main_path, {main_path, per_layer, per_layer});
              }),
              "invalid model: tensor 'per_layer_token_embd.weight' is duplicated");
}

TEST(ModelLoader, MissingPerLayerSplitBesideAPerLayerShard) {
    // The first split holds a and b. The missing split is assumed to hold one tensor, the table: 2
    // + 1 reaches a declared total of 3, but not 4, so in the second case something else must be
    // missing and the load fails.
    struct {
        int32_t declared_total;
        std::string expected;   // empty: loads
    } cases[] = {
        {3, ""},
        {4, "incomplete model: 1 split(s) skipped, 2 of 4 tensors found in the split files"},
    };
    for (const auto & c : cases) {
        model_dir dir;
        const std::string s0 = dir.write(split_writer(0, 2, c.declared_total, {"a", "b"}), split_name(0, 2));
        // the second split (holding only the per-layer table) is not on disk
        nabf_writer pl_w = base_writer();
        add_small(pl_w, "per_layer_token_embd.weight");
        const std::string per_layer = dir.write(pl_w, "per-layer.nabf");
        tarn_log_capture log;
        // The expectations inside run only if the model opens. Otherwise error_of returns the
        // message, and it returns "(no error)" when nothing was thrown, which is what an empty
        // expected text is mapped to below.
        const std::string err = error_of([&] {
            auto ml = open_model(s0, {s0, per_layer});
            EXPECT_EQ(ml->n_tensors, 3);
            EXPECT_EQ(ml->weights_map.at("per_layer_token_embd.weight").file_index, 1);
        });
        EXPECT_EQ(err, c.expected.empty() ? "(no error)" : c.expected);
        // Checked for both cases: the assumption is logged before the totals are compared, so the
        // line also appears when the load fails afterwards.
        EXPECT_TRUE(has_line(log, "tarn_model_loader: NABF split " + dir.path(split_name(1, 2)) +
                                      " not found, assuming it only holds the per-layer embedding table\n"));
    }
}

TEST(ModelLoader, PresentPerLayerSplitIsSkippedWhenGivenSeparately) {
    model_dir dir;
    const std::string s0 = dir.write(split_writer(0, 2, 3, {"a", "b"}), split_name(0, 2));
    const std::string s1 = dir.write(split_writer(1, 2, 3, {"per_layer_token_embd.weight"}), split_name(1, 2));
    nabf_writer pl_w = base_writer();
    add_small(pl_w, "per_layer_token_embd.weight");
    const std::string per_layer = dir.write(pl_w, "per-layer.nabf");
    tarn_log_capture log;
    auto ml = open_model(s0, {s0, per_layer});
    EXPECT_TRUE(has_line(log, "tarn_model_loader: skipping NABF split " + s1 +
                                  ", per-layer embedding table given separately\n"));
    // The second split is on disk but left out, so the set contributes one file and the separate
    // shard becomes file 1. Loading both would bring in the same table twice.
    EXPECT_EQ(ml->files.size(), 2u);
    EXPECT_EQ(ml->weights_map.at("per_layer_token_embd.weight").file_index, 1);
}

TEST(ModelLoader, TensorDataMustLieWithinTheFile) {
    model_dir dir;
    nabf_writer w = base_writer();
    add_small(w, "a");
    add_small(w, "w");
    const nabf_image img = w.build();
    // Two tensors of 32 bytes follow each other without padding and the file stops right after
    // them. Data that ends exactly at the end of the file is therefore valid, and cutting a single
    // byte must hit w.
    ASSERT_EQ(img.bytes.size(), img.data_offset + 64);   // the last tensor ends the file
    const std::string exact = dir.write_bytes(img.bytes, "exact.nabf");
    EXPECT_EQ(open_model(exact)->n_tensors, 2);

    const std::string short_by_one = dir.write_bytes(img.truncated(img.bytes.size() - 1), "short.nabf");
    // The error names w and not a: a still lies entirely within the shortened file.
    EXPECT_EQ(error_of([&] { open_model(short_by_one); }),
              "tensor 'w' data is not within the file bounds, model is corrupted or incomplete");
}

TEST(ModelLoader, TensorOffsetOverflowIsABoundsFault) {
    model_dir dir;
    nabf_writer w = base_writer();
    add_small(w, "w");
    const std::string path = dir.write(w, "m.nabf");
    tarn_file file(path.c_str(), "rb");

    // Room for the description of a single tensor, without data. The bounds check needs only the
    // name, the size and the offset.
    nabla_context * ctx = nabla_init({nabla_tensor_overhead(), nullptr, true});
    nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 8);
    nabla_set_name(t, "w");
    nabf_context * nabf = nabf_init_empty();
    nabf_add_tensor(nabf, t);
    // These offsets are chosen so that an unchecked sum wraps around. UINT64_MAX - 8 plus the 32
    // data bytes wraps to 23, and UINT64_MAX plus 32 wraps to 31. Added to the section offset,
    // both ends would appear to lie inside the 32 bytes of data, so the check must detect the
    // overflow itself.
    for (uint64_t offset : {UINT64_MAX - 8, UINT64_MAX}) {
        // The offset is written straight into the context, which stands in for a file whose header
        // carries such a value.
        nabf->info[0].offset = offset;
        EXPECT_EQ(error_of([&] { tarn_loader_weight(&file, 0, nabf, t); }),
                  "tensor 'w' data is not within the file bounds, model is corrupted or incomplete");
    }
    // nabf holds no tensor by the new name, so the lookup fails before any offset is examined.
    nabla_set_name(t, "absent");
    EXPECT_EQ(error_of([&] { tarn_loader_weight(&file, 0, nabf, t); }), "tensor 'absent' not found in the model");
    nabf_free(nabf);
    nabla_free(ctx);
}

TEST(ModelLoader, FileTypeGuess) {
    // The bit 0x400 marks a guessed type. On a tie, the type that reaches the highest count first
    // wins: in Q4, Q6, Q6, Q4 the Q6 count gets to 2 at the third tensor, and the later Q4 only
    // equals it. The second row reverses the order and gets Q4. A type with no matching file type
    // falls back to all F32 with a warning; a stored file type is taken as it is.
    struct {
        std::vector<nabla_type> types;   // in weights_map order
        int64_t file_type;               // -1: no "general.file_type"
        uint32_t ftype;
        const char * name;
        bool warns;
    } cases[] = {
        {{NABLA_TYPE_Q4_K, NABLA_TYPE_Q6_K, NABLA_TYPE_Q6_K, NABLA_TYPE_Q4_K}, -1, 0x400 | 18, "(guessed) Q6_K", false},
        {{NABLA_TYPE_Q6_K, NABLA_TYPE_Q4_K, NABLA_TYPE_Q4_K, NABLA_TYPE_Q6_K},
         -1,
         0x400 | 15,
         "(guessed) Q4_K - Medium",
         false},
        {{NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_F16}, -1, 0x400 | 1, "(guessed) F16", false},
        {{NABLA_TYPE_BF16}, -1, 0x400 | 32, "(guessed) BF16", false},
        {{NABLA_TYPE_MXFP4, NABLA_TYPE_MXFP4, NABLA_TYPE_F32}, -1, 0x400, "(guessed) all F32", true},
        {{}, -1, 0x400, "(guessed) all F32", false},
        {{NABLA_TYPE_Q4_K}, 7, 7, "Q8_0", false},
    };
    for (const auto & c : cases) {
        model_dir dir;
        nabf_writer w = base_writer();
        if (c.file_type >= 0) {
            w.add_u32("general.file_type", (uint32_t) c.file_type);
        }
        for (size_t i = 0; i < c.types.size(); i++) {
            // Names a, b, c and so on sort in the order of the types, so the map visits them as
            // the table lists them. The rows with ties depend on that.
            w.add_tensor(std::string(1, (char) ('a' + i)), c.types[i], {256});
        }
        tarn_log_capture log;
        auto ml = open_model(dir.write(w, "m.nabf"));
        EXPECT_EQ(ml->ftype, c.ftype) << c.name;
        EXPECT_EQ(ml->ftype_name(), c.name);
        EXPECT_EQ(has_line(log, "tarn_model_loader: unknown type mxfp4\n"), c.warns) << c.name;
        // Counts all warnings, so a known type must not cause one of any kind.
        EXPECT_EQ(log.warnings().size(), c.warns ? 1u : 0u) << c.name;
    }
}

TEST(ModelLoader, TypeCountsAndTraceLines) {
    model_dir dir;
    nabf_writer w = base_writer();
    w.add_tensor("blk.0.b", NABLA_TYPE_F16, {8, 2});
    add_small(w, "a");
    add_small(w, "c");
    const std::string path = dir.write(w, "m.nabf");
    // The variable must be set before the model is opened, as the per-tensor lines are written
    // during construction. It is removed straight afterwards to keep other tests in this process
    // from getting them.
    setenv("TARN_TRACE", "1", 1);
    tarn_log_capture log;
    auto ml = open_model(path);
    unsetenv("TARN_TRACE");
    EXPECT_TRUE(has_line(log, "tarn_model_loader: - type  f32:    2 tensors\n"));
    EXPECT_TRUE(has_line(log, "tarn_model_loader: - type  f16:    1 tensors\n"));
    const auto & lines = log.lines();
    // The two searches return positions in the same list, so comparing them compares the order of
    // the lines.
    const auto f32_line = std::find(lines.begin(), lines.end(), "tarn_model_loader: - type  f32:    2 tensors\n");
    const auto f16_line = std::find(lines.begin(), lines.end(), "tarn_model_loader: - type  f16:    1 tensors\n");
    EXPECT_LT(f32_line, f16_line);   // ascending type code
    char expected[256];
    // The tensor has two dimensions and the list shows four, with 1 for the unused ones. Its size
    // is 8 * 2 elements of 2 bytes, which makes 32 bytes.
    snprintf(expected, sizeof(expected), "tarn_model_loader: - tensor split %2d: %32s %-8s [ %s ] %8.2f MiB\n", 0,
             "blk.0.b", "f16", "     8,      2,      1,      1", 32 / 1024.0 / 1024.0);
    EXPECT_TRUE(has_line(log, expected));
}

TEST(ModelLoader, MetadataDump) {
    model_dir dir;
    nabf_writer w = base_writer();
    // One character more than the dump shows in full. The limit is 40: a value of 41 is cut to 37
    // characters plus "...", again 40 in total, while the value of exactly 40 below stays whole.
    const std::string v41(41, 'x');
    w.add_str("k.long", v41);
    w.add_str("k.forty", std::string(40, 'y'));
    w.add_str("k.lines", "a\nb");
    w.add_arr("k.arr", std::vector<int32_t>{1, 2, 3});
    tarn_log_capture log;
    auto ml = open_model(dir.write(w, "m.nabf"));
    EXPECT_TRUE(has_line(log, "tarn_model_loader: Dumping metadata keys/values. Note: KV overrides do not apply in "
                              "this output.\n"));
    char line[256];
    // The index is 1 because general.architecture, written by base_writer, takes 0.
    snprintf(line, sizeof(line), "tarn_model_loader: - kv %3d: %42s %-16s = %s\n", 1, "k.long", "str",
             (std::string(37, 'x') + "...").c_str());
    EXPECT_TRUE(has_line(log, line)) << line;
    snprintf(line, sizeof(line), "tarn_model_loader: - kv %3d: %42s %-16s = %s\n", 2, "k.forty", "str",
             std::string(40, 'y').c_str());
    EXPECT_TRUE(has_line(log, line)) << line;
    // The newline in the value is printed as a backslash and an n, so that each key keeps to one
    // line of the dump.
    snprintf(line, sizeof(line), "tarn_model_loader: - kv %3d: %42s %-16s = %s\n", 3, "k.lines", "str", "a\\nb");
    EXPECT_TRUE(has_line(log, line)) << line;
    snprintf(line, sizeof(line), "tarn_model_loader: - kv %3d: %42s %-16s = %s\n", 4, "k.arr", "arr[i32,3]",
             "[1, 2, 3]");
    EXPECT_TRUE(has_line(log, line)) << line;
}

TEST(ModelLoader, PrintInfo) {
    model_dir dir;
    nabf_writer w = base_writer();
    w.add_u32("general.file_type", 1);
    w.add_tensor("a", NABLA_TYPE_F16, {64});
    auto ml = open_model(dir.write(w, "m.nabf"));
    // Created after the model is opened, so it holds the lines of print_info alone and the whole
    // list can be compared.
    tarn_log_capture log;
    ml->print_info();
    // The stored file type 1 is shown as F16 without "(guessed)". The tensor has 64 elements of 2
    // bytes, which is 128 bytes, and 128 * 8 / 64 gives 16 bits per weight.
    const std::vector<std::string> expected = {
        "print_info: file format = NABF V3 (latest)\n",
        "print_info: file type   = F16\n",
        tarn_format("print_info: file size   = %.2f MiB (%.2f BPW) \n", 128 / 1024.0 / 1024.0, 16.0),
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(ModelLoader, StreamSource) {
    model_dir dir;
    nabf_writer w = base_writer();
    add_small(w, "a");
    const std::string path = dir.write(w, "m.nabf");
    FILE * f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    tarn_log_capture log;
    {
        std::vector<tarn_kv_override> none = {tarn_kv_override{}};
        // With an empty path and an open stream the loader reads from the stream. The stream
        // counts as file 0, and offsets are worked out as they are for a path.
        tarn_model_loader ml(nullptr, nullptr, nullptr, "", {}, f, 0, false, false, false, none.data(), nullptr);
        EXPECT_EQ(ml.files.size(), 1u);
        EXPECT_EQ(ml.weights_map.at("a").offset, nabf_get_data_offset(ml.meta));
    }
    // The stream stays the caller's to close. The inner block ends the loader's life first, so
    // that it does not outlast the stream it reads.
    fclose(f);
    EXPECT_TRUE(has_line(log, "tarn_model_loader: loaded meta data with 1 key-value pairs and 1 tensors from (file*) "
                              "(version NABF V3 (latest))\n"));
}

TEST(ModelLoader, StreamWithUnalignedDataCannotBeMapped) {
    const size_t alignment = nabla_backend_buft_get_alignment(nabla_backend_cpu_buffer_type());
    model_dir dir;
    // a key of growing length moves the 8-aligned data section until it misses the CPU alignment
    for (size_t pad = 0; pad <= alignment; pad++) {
        nabf_writer w = base_writer();
        w.set_alignment(8);
        w.add_str("pad", std::string(pad, 'p'));
        add_small(w, "a");
        const nabf_image img = w.build();
        // An aligned layout could be mapped and would raise no error, so it is passed over.
        if (img.data_offset % alignment == 0) {
            continue;
        }
        const std::string path = dir.write_bytes(img.bytes, "m.nabf");
        FILE * f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        const std::string err = error_of([&] {
            // Passes -1 where StreamSource passes 0. With that value the loader wants to map the
            // data, so the alignment matters here and not in that test.
            tarn_model_loader ml(nullptr, nullptr, nullptr, "", {}, f, -1, false, false, false, nullptr, nullptr);
        });
        fclose(f);
        EXPECT_EQ(err, tarn_format("tarn_model_loader: NABF data section at file offset %zu is not %zu byte aligned, "
                                   "cannot mmap",
                                   img.data_offset, alignment));
        // One misaligned layout is enough. The failure after the loop is reached only if every
        // length gave an aligned section, so the test cannot pass without having checked the
        // error.
        return;
    }
    FAIL() << "no unaligned layout found";
}

TEST(ModelLoader, MetadataSourceAndMissingSource) {
    nabf_context * meta = nabf_init_empty();
    nabf_set_val_str(meta, "general.architecture", "qwen2");
    {
        // Built from metadata alone: the architecture comes from the given context, and there are
        // no files and no weights. The two true arguments must show up as check_tensors and
        // no_alloc.
        tarn_model_loader ml(meta, nullptr, nullptr, "", {}, nullptr, 0, true, true, false, nullptr, nullptr);
        EXPECT_EQ(ml.get_arch(), LLM_ARCH_QWEN2);
        EXPECT_TRUE(ml.files.empty());
        EXPECT_EQ(ml.n_tensors, 0);
        EXPECT_TRUE(ml.check_tensors);
        EXPECT_TRUE(ml.no_alloc);
        EXPECT_EQ(ml.meta, meta);
    }
    nabf_free(meta);   // the caller's context outlives the loader
    EXPECT_EQ(error_of([] {
                  tarn_model_loader ml(nullptr, nullptr, nullptr, "", {}, nullptr, 0, false, false, false, nullptr,
                                       nullptr);
              }),
              "tarn_model_loader: no model file, stream or metadata given");
    // A path that cannot be opened has a message of its own, separate from the one for having no
    // source at all.
    EXPECT_EQ(error_of([] { open_model("/nonexistent/m.nabf"); }),
              "tarn_model_loader: failed to load model from /nonexistent/m.nabf");
}

TEST(ModelLoader, UnknownArchitectureNamesKeysWithItsOwnText) {
    model_dir dir;
    nabf_writer w = base_writer("future-arch");
    w.add_u32("future-arch.context_length", 77);
    // The name is not a known architecture, yet opening succeeds. Keys that depend on the
    // architecture are then built from the text in the file, here "future-arch.context_length",
    // and not from a name for the unknown entry.
    auto ml = open_model(dir.write(w, "m.nabf"));
    EXPECT_EQ(ml->get_arch(), LLM_ARCH_UNKNOWN);
    uint32_t n_ctx = 0;
    EXPECT_TRUE(ml->get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_EQ(n_ctx, 77u);
}

// ---- getters ----

class Getters : public ::testing::Test {
protected:
    // May be called several times in a test: each call opens the file written by SetUp again with
    // a new set of overrides and replaces the previous loader, so no override carries over.
    void open(std::vector<tarn_kv_override> overrides = {}) { ml = open_model(path, {}, std::move(overrides)); }
    void SetUp() override {
        nabf_writer w = base_writer();
        w.add_u16("t.u16", 16);
        w.add_i32("t.i32", -3);
        w.add_u32("t.u32", 5);
        w.add_f32("t.f32", 1.5f);
        w.add_bool("t.bool", true);
        w.add_str("t.str", "text");
        w.add_u32("tarn.pooling_type", 2);
        w.add_arr("t.arr_u32", std::vector<uint32_t>{7, 8, 9});
        w.add_arr("t.arr_i32", std::vector<int32_t>{-1, 2});
        w.add_arr("t.arr_bool", std::vector<bool>{true, false, true});
        w.add_arr("t.arr_f32", std::vector<float>{0.5f, 0.25f});
        w.add_arr("t.arr_u64", std::vector<uint64_t>{1ull << 40});
        w.add_arr("t.arr_u8", std::vector<uint8_t>{1});
        w.add_arr("t.arr_str", std::vector<std::string>{"x", "y"});
        w.add_arr("t.arr5", std::vector<int32_t>{1, 2, 3, 4, 5});
        path = dir.write(w, "m.nabf");
    }
    // Declared first, so it is in place before any loader is opened and is destroyed after ml.
    // Tests that check messages put a capture of their own on top.
    tarn_log_capture quiet;   // the metadata dump of every open
    model_dir dir;
    std::string path;
    std::unique_ptr<tarn_model_loader> ml;
};

TEST_F(Getters, ScalarsByDestinationFileTypeAndOverride) {
    // destination u32
    struct {
        const char * what;
        std::vector<tarn_kv_override> ovr;
        const char * key;
        bool found;
        uint32_t value;
        bool warns;
    } u32_cases[] = {
        {"file value", {}, "t.u32", true, 5, false},
        {"int override", {kv_override_int("t.u32", 9)}, "t.u32", true, 9, false},
        {"int override keeps the low 32 bits", {kv_override_int("t.u32", (1ll << 32) + 4)}, "t.u32", true, 4, false},
        {"bool override on a u32 key", {kv_override_bool("t.u32", true)}, "t.u32", true, 5, true},
        {"override of an absent key", {kv_override_int("t.absent", 11)}, "t.absent", true, 11, false},
        {"absent, not required", {}, "t.absent", false, 1234, false},
        {"first override of a key wins",
         {kv_override_int("t.u32", 1), kv_override_int("t.u32", 2)},
         "t.u32",
         true,
         1,
         false},
    };
    for (const auto & c : u32_cases) {
        open(c.ovr);
        // Created after open, so that only messages of the getter are counted.
        tarn_log_capture log;
        // A start value found neither in the file nor in an override, which shows that the getter
        // leaves the destination alone when an optional key is absent.
        uint32_t out = 1234;
        EXPECT_EQ(ml->get_key(std::string(c.key), out, false), c.found) << c.what;
        EXPECT_EQ(out, c.value) << c.what;
        EXPECT_EQ(log.warnings().size(), c.warns ? 1u : 0u) << c.what;
    }

    open({kv_override_bool("t.u32", true)});
    {
        tarn_log_capture log;
        uint32_t out = 0;
        ml->get_key(std::string("t.u32"), out);
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_EQ(
            log.warnings()[0],
            "validate_override: Warning: Bad metadata override type for key 't.u32', expected int but got bool\n");
    }

    // One override for each remaining kind of destination. 0x10002 is 65538, of which a u16 keeps
    // 2, and (1 << 32) + 5 becomes 5 in an i32.
    open({kv_override_int("t.u16", 0x10002), kv_override_int("t.i32", (1ll << 32) + 5), kv_override_float("t.f32", 2.5),
          kv_override_bool("t.bool", false), kv_override_str("t.str", "over")});
    tarn_log_capture log;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    float f32 = 0;
    bool b = true;
    std::string s;
    EXPECT_TRUE(ml->get_key(std::string("t.u16"), u16));
    EXPECT_TRUE(ml->get_key(std::string("t.i32"), i32));
    EXPECT_TRUE(ml->get_key(std::string("t.f32"), f32));
    EXPECT_TRUE(ml->get_key(std::string("t.bool"), b));
    EXPECT_TRUE(ml->get_key(std::string("t.str"), s));
    EXPECT_EQ(u16, 2);
    EXPECT_EQ(i32, 5);
    EXPECT_EQ(f32, 2.5f);
    EXPECT_FALSE(b);
    EXPECT_EQ(s, "over");
    const auto & lines = log.lines();
    // Each of the five overrides is logged in two pieces, the introduction and then the value,
    // which makes 10 entries. The value is logged before it is narrowed: the line says 65538
    // although u16 receives 2.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "validate_override: Using metadata override (  int) 't.u16' = ");
    EXPECT_EQ(lines[1], "65538\n");
    EXPECT_EQ(lines[5], "2.500000\n");
    EXPECT_EQ(lines[6], "validate_override: Using metadata override ( bool) 't.bool' = ");
    EXPECT_EQ(lines[7], "false\n");
    EXPECT_EQ(lines[8], "validate_override: Using metadata override (  str) 't.str' = ");
    EXPECT_EQ(lines[9], "over\n");
}

TEST_F(Getters, ScalarFaults) {
    open();
    uint32_t u32 = 0;
    float f32 = 0;
    std::string s;
    // The stored type must match the destination exactly. Even an i32 is refused for a u32,
    // whereas an integer override is converted.
    EXPECT_EQ(error_of([&] { ml->get_key(std::string("t.i32"), u32); }),
              "key t.i32 has wrong type i32 but expected type u32");
    EXPECT_EQ(error_of([&] { ml->get_key(std::string("t.str"), f32); }),
              "key t.str has wrong type str but expected type f32");
    EXPECT_EQ(error_of([&] { ml->get_key(std::string("t.arr_u32"), s); }),
              "key t.arr_u32 has wrong type arr but expected type str");
    EXPECT_EQ(error_of([&] { ml->get_key(std::string("t.absent"), u32); }), "key not found in model: t.absent");
    // For a key given by its enumerator, the message shows the full name with the architecture
    // filled in. Both calls leave out the last argument, so a key is required by default.
    EXPECT_EQ(error_of([&] { ml->get_key(LLM_KV_CONTEXT_LENGTH, u32); }),
              "key not found in model: tarn.context_length");
}

TEST_F(Getters, EnumerationGetter) {
    open();
    int32_t out = 7;
    EXPECT_TRUE(ml->get_key_enum(LLM_KV_POOLING_TYPE, out, false));
    EXPECT_EQ(out, 2);
    out = 7;
    EXPECT_FALSE(ml->get_key_enum(LLM_KV_CLASSIFIER_POOLING_TYPE, out, false));
    // An absent enumeration key overwrites the destination with -1, unlike get_key, which leaves
    // it as it was. The 7 set beforehand makes the difference visible.
    EXPECT_EQ(out, -1);
    // The key is not in the file, so the override alone makes it count as found.
    open({kv_override_int("tarn.classifier.pooling_type", 3)});
    EXPECT_TRUE(ml->get_key_enum(LLM_KV_CLASSIFIER_POOLING_TYPE, out, false));
    EXPECT_EQ(out, 3);
}

TEST_F(Getters, FixedArrays) {
    open();
    std::array<uint32_t, 512> u32;
    // The filler shows how far a read goes: t.arr_u32 has 3 entries, so index 3 must still be 99.
    u32.fill(99);
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_u32"), u32));
    EXPECT_EQ(u32[0], 7u);
    EXPECT_EQ(u32[2], 9u);
    EXPECT_EQ(u32[3], 99u);   // the rest stays
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_i32"), u32));
    EXPECT_EQ(u32[0], (uint32_t) -1);
    // t.arr_i32 has 2 entries, so index 2 keeps the 9 from the previous read. An array that is
    // reused carries old values past the length of the new one.
    EXPECT_EQ(u32[2], 9u);
    std::array<int32_t, 4> i32 = {};
    // Fixed integer arrays accept bools as 1 and 0. The fourth entry stays at its initial 0, as
    // the file has just three.
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_bool"), i32));
    EXPECT_EQ(i32, (std::array<int32_t, 4>{1, 0, 1, 0}));
    std::array<float, 3> f32 = {};
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_f32"), f32));
    EXPECT_EQ(f32[1], 0.25f);
    std::array<uint64_t, 8> u64 = {};
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_u64"), u64));
    EXPECT_EQ(u64[0], 1ull << 40);
    EXPECT_FALSE(ml->get_arr(std::string("t.absent"), u32, false));

    struct {
        std::function<void()> fn;
        const char * expected;
    } faults[] = {
        {[&] { ml->get_arr(std::string("t.arr_i32"), f32); }, "t.arr_i32 has wrong array element type i32"},
        {[&] { ml->get_arr(std::string("t.arr_bool"), f32); }, "t.arr_bool has wrong array element type bool"},
        {[&] { ml->get_arr(std::string("t.arr_str"), u32); }, "t.arr_str has wrong array element type str"},
        {[&] { ml->get_arr(std::string("t.arr_u8"), u32); },
         "t.arr_u8 is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr(std::string("t.arr5"), i32); }, "array length 5 for key t.arr5 exceeds max 4"},
        {[&] { ml->get_arr(std::string("t.absent"), u32); }, "array key not found in model: t.absent"},
        {[&] { ml->get_arr(std::string("t.u32"), u32); }, "array key not found in model: t.u32"},
    };
    for (const auto & f : faults) {
        EXPECT_EQ(error_of(f.fn), f.expected);
    }
}

TEST_F(Getters, GrowableArrays) {
    open();
    // Six old entries, more than the file has. A vector is replaced and takes the length of the
    // stored array, so none may remain, in contrast to the fixed arrays above.
    std::vector<uint32_t> u32 = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_i32"), u32));
    EXPECT_EQ(u32, (std::vector<uint32_t>{(uint32_t) -1, 2}));
    std::vector<int32_t> i32;
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_u32"), i32));
    EXPECT_EQ(i32, (std::vector<int32_t>{7, 8, 9}));
    std::vector<uint64_t> u64;
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_u64"), u64));
    EXPECT_EQ(u64, (std::vector<uint64_t>{1ull << 40}));
    std::vector<std::string> strs = {"old"};
    EXPECT_TRUE(ml->get_arr(std::string("t.arr_str"), strs));
    EXPECT_EQ(strs, (std::vector<std::string>{"x", "y"}));

    struct {
        std::function<void()> fn;
        const char * expected;
    } faults[] = {
        {[&] { ml->get_arr(std::string("t.arr_bool"), u32); },
         "t.arr_bool is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr(std::string("t.arr_bool"), u64); },
         "t.arr_bool is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr(std::string("t.arr_bool"), strs); },
         "t.arr_bool is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr(std::string("t.arr_f32"), u32); }, "t.arr_f32 has wrong array element type f32"},
        {[&] { ml->get_arr(std::string("t.arr_i32"), u64); }, "t.arr_i32 has wrong array element type i32"},
        {[&] { ml->get_arr(std::string("t.arr_i32"), strs); }, "t.arr_i32 has wrong array element type i32"},
    };
    for (const auto & f : faults) {
        EXPECT_EQ(error_of(f.fn), f.expected);
    }
}

TEST_F(Getters, ArrayLength) {
    open();
    uint32_t n = 0;
    EXPECT_FALSE(ml->get_arr_n(LLM_KV_EXPERT_COUNT, n, false));
    EXPECT_EQ(error_of([&] { ml->get_arr_n(LLM_KV_EXPERT_COUNT, n); }), "key not found in model: tarn.expert_count");
    // A scalar is an error and not an array of length 1. An absent key is an error only when it is
    // required, as the two calls above show.
    EXPECT_EQ(error_of([&] { ml->get_arr_n(LLM_KV_POOLING_TYPE, n); }),
              "key tarn.pooling_type has wrong type u32 but expected type arr");
}

TEST_F(Getters, KeyOrArray) {
    open({kv_override_int("t.u32", 6), kv_override_int("t.only_override", 3)});
    std::array<uint32_t, 512> u32;
    u32.fill(42);
    // With n = 0 the call succeeds without touching the destination, which the 42 at index 0
    // confirms.
    EXPECT_TRUE(ml->get_key_or_arr(std::string("t.u32"), u32, 0));   // nothing written
    EXPECT_EQ(u32[0], 42u);
    // A scalar is repeated over the first n entries, here 6 from the override in place of the
    // file's 5. Index 3 lies past n and keeps its 42.
    EXPECT_TRUE(ml->get_key_or_arr(std::string("t.u32"), u32, 3));   // the override applies to scalars
    EXPECT_EQ(u32[0], 6u);
    EXPECT_EQ(u32[2], 6u);
    EXPECT_EQ(u32[3], 42u);
    // A stored array is copied entry by entry, and its length must equal n. Asking for 2 of these
    // 3 entries is an error, as the table below checks.
    EXPECT_TRUE(ml->get_key_or_arr(std::string("t.arr_u32"), u32, 3));
    EXPECT_EQ(u32[1], 8u);
    std::array<float, 512> f32 = {};
    EXPECT_TRUE(ml->get_key_or_arr(std::string("t.f32"), f32, 2));
    EXPECT_EQ(f32[1], 1.5f);
    // a key present only as an override counts as missing
    EXPECT_FALSE(ml->get_key_or_arr(std::string("t.only_override"), u32, 2, false));

    std::array<int32_t, 4> i32 = {};
    struct {
        std::function<void()> fn;
        const char * expected;
    } faults[] = {
        {[&] { ml->get_key_or_arr(std::string("t.only_override"), u32, 2); },
         "key not found in model: t.only_override"},
        {[&] { ml->get_key_or_arr(std::string("t.i32"), i32, 5); }, "n > N_MAX: 5 > 4 for key t.i32"},
        {[&] { ml->get_key_or_arr(std::string("t.arr_u32"), u32, 2); },
         "key t.arr_u32 has wrong array length; expected 2, got 3"},
        {[&] { ml->get_key_or_arr(std::string("t.str"), u32, 2); },
         "key t.str has wrong type str but expected type u32"},
    };
    for (const auto & f : faults) {
        EXPECT_EQ(error_of(f.fn), f.expected);
    }
}

TEST(ModelLoader, SplitListFormsEveryPath) {
    // The index counts from 0 while the file name counts from 1, so index 1 goes with 00002. The
    // rest of the name serves as the common prefix for all three paths. A path that does not end
    // in the expected number and count is refused.
    EXPECT_EQ(
        tarn_list_split_files("/d/m-00002-of-00003.nabf", 1, 3),
        (std::vector<std::string>{"/d/m-00001-of-00003.nabf", "/d/m-00002-of-00003.nabf", "/d/m-00003-of-00003.nabf"}));
    EXPECT_EQ(error_of([] { tarn_list_split_files("/d/m.nabf", 0, 2); }), "invalid split file name: /d/m.nabf");
}
