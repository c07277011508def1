// The output queries of a projector model: output width by type group against the shapes the file
// was written with, output tokens (total, x, y) and merge limit against counts worked by hand, and
// the fatal reports of the cases the queries refuse.
#include "abort-capture.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

// Registered while globals are initialized, so it is in place before the tests run. googletest
// takes ownership of the pointer, so nothing here may delete it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// Encoder width and projection width differ, so a query reading the wrong dimension is caught.
projector_dims dims() {
    projector_dims d;
    d.n_embd = 32;
    d.projection_dim = 48;
    return d;
}

// Any modality other than "vision" is looked up among the audio types, including names that are
// neither.
const projector_type_desc & fixture(const std::string & type, const std::string & modality) {
    return modality == "vision" ? projector_fixture_type(type) : projector_fixture_audio_type(type);
}

// Loads the fixture file of one type; the models stay alive for the
// whole program since several rows ask the same type.
// `variant` names what `edit` changes in the file.
mtmd_model & load(const std::string & type, const std::string & modality, const std::string & variant = "",
                  const std::function<void(projector_file &)> & edit = nullptr) {
    // The key holds only modality, type and variant, so `edit` runs just for the call that fills a
    // slot. Two different edits need two variant names, or the second caller gets the first one's
    // model. Returned references stay valid because the map is static and its entries are never
    // erased.
    static std::map<std::string, std::unique_ptr<mtmd_models>> cache;
    // The lookup creates an empty slot. If loading throws, the slot stays null and the next
    // request for the same key tries again.
    std::unique_ptr<mtmd_models> & slot = cache[modality + "/" + type + "/" + variant];
    if (!slot) {
        projector_file f;
        f.add_model(fixture(type, modality), dims());
        // Runs after the described tensors are added, so an edit can put extra ones on top of a
        // complete file.
        if (edit) {
            edit(f);
        }
        const std::string path = f.write_temp("projector-queries");
        try {
            slot.reset(new mtmd_models(mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type())));
        } catch (const std::runtime_error & e) {
            std::remove(path.c_str());
            // Rethrown as the same exception type with the fixture named, because
            // EveryLoadableTypeAnswers catches std::runtime_error to pass over types that do not
            // load.
            throw std::runtime_error("fixture of " + type + " did not load: " + e.what());
        }
        std::remove(path.c_str());
    }
    // One load can fill several modality slots; pick the one asked for. Anything that is neither
    // vision nor audio means the generator.
    mtmd_model * m = modality == "vision"  ? slot->vision.get()
                     : modality == "audio" ? slot->audio.get()
                                           : slot->gen.get();
    if (m == nullptr) {
        throw std::runtime_error("fixture of " + type + " has no " + modality + " model");
    }
    return *m;
}

// Dimension k of a tensor as the fixture description writes it.
int64_t described_ne(const std::string & type, const std::string & modality, const std::string & name, int k) {
    // Uses the same dims() that load() writes the file with, so the described shapes and the
    // loaded ones can be compared directly.
    for (const projector_tensor_desc & t : fixture(type, modality).tensors(dims())) {
        if (t.name == name) {
            // A description may leave out trailing dimensions; those count as 1, so asking for k =
            // 1 of a one-dimensional bias gives 1.
            return (size_t) k < t.ne.size() ? t.ne[(size_t) k] : 1;
        }
    }
    throw std::runtime_error("fixture of " + type + " has no tensor " + name);
}

// Only the sizes are set, no pixel data, which is all these queries are given. For audio, nx is
// the number of frames and ny the number of mel bins.
mtmd_image_f32 image(int32_t nx, int32_t ny) {
    mtmd_image_f32 img;
    img.size_x = nx;
    img.size_y = ny;
    return img;
}

TEST(ProjectorQueries, OutputWidthByTypeGroup) {
    const struct {
        const char * type;
        const char * modality;
        const char * tensor;   // the file tensor the width is read from
        // Index of the dimension holding the output width. Rows that name a bias use 0, its only
        // dimension; for the weights it depends on the type, as gemma3 (0) and gemma4v (1) show
        // for the same tensor name.
        int k;
    } cases[] = {
        {"inkling", "vision", "v.hmlp.final_norm.weight", 0},
        {"inkling", "audio", "a.dmel.final_norm.weight", 0},
        {"mlp", "vision", "mm.2.weight", 1},
        {"pixtral", "vision", "mm.2.weight", 1},
        {"ultravox", "audio", "mm.a.mlp.2.weight", 1},
        {"dots3note_a", "audio", "mm.a.mlp.3.weight", 1},
        {"ldp", "vision", "mm.model.mb_block.1.block.2.1.bias", 0},
        {"ldpv2", "vision", "mm.model.peg.0.bias", 0},
        {"resampler", "vision", "resampler.proj.weight", 1},
        {"step3vl", "vision", "mm.model.fc.weight", 1},
        {"adapter", "vision", "adapter.linear.dense_4h_to_h.weight", 1},
        {"qwen2vl_merger", "vision", "mm.2.bias", 0},
        {"janus_pro", "vision", "mm.1.bias", 0},
        {"gemma3", "vision", "mm.input_projection.weight", 0},
        {"gemma4v", "vision", "mm.input_projection.weight", 1},
        {"gemma4a", "audio", "mm.a.input_projection.weight", 1},
        {"idefics3", "vision", "mm.model.fc.weight", 1},
        {"qwen2a", "audio", "mm.a.fc.weight", 1},
        {"internvl", "vision", "mm.model.mlp.3.weight", 1},
        {"nemotron_v2_vl", "vision", "mm.model.mlp.3.weight", 1},
        {"nemotron_omni", "vision", "mm.model.mlp.3.weight", 1},
        {"meralion", "audio", "mm.a.mlp.3.weight", 1},
        {"vibevoice_asr", "audio", "mm.a.mlp.1.weight", 1},
        {"parakeet", "audio", "mm.a.mlp.2.weight", 1},
        {"glm4v", "vision", "mm.down.weight", 1},
        {"lfm2a", "audio", "a.position_embd.weight", 0},
        {"granite_speech", "audio", "a.proj_linear.weight", 1},
        {"minimax_m3", "vision", "mm.merger.fc2.bias", 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.modality) + " " + c.type);
        const mtmd_model & m = load(c.type, c.modality);
        const int64_t want = described_ne(c.type, c.modality, c.tensor, c.k);
        // A model without the needed tensor reports width 0, so a description that also gave 0
        // would let the equality below pass without testing anything.
        EXPECT_GT(want, 0);
        EXPECT_EQ(mtmd_model_n_mmproj_embd(m), want);
    }

    // widths built from more than one shape
    const mtmd_model & q3 = load("qwen3vl_merger", "vision", "deepstack", [](projector_file & f) {
        // Stored under its own variant name, so the plain qwen3vl_merger model in the cache stays
        // without this tensor.
        f.add_tensor("v.deepstack.1.fc1.weight", NABLA_TYPE_F32, {32, 32});
    });
    // The width covers the main embedding plus one equal part per deepstack layer: with one such
    // layer it is twice the length of mm.2.bias.
    EXPECT_EQ(mtmd_model_n_mmproj_embd(q3),
              (q3.n_deepstack + 1) * described_ne("qwen3vl_merger", "vision", "mm.2.bias", 0));
    // With no deepstack layer the factor would be 1 and the check above would not exercise the
    // multiplication.
    EXPECT_GT(q3.n_deepstack, 0);
    const mtmd_model & g4 = load("granite4_vision", "vision");
    // Each projection block contributes a full projection width, so two blocks at 48 would give
    // 96.
    EXPECT_EQ(mtmd_model_n_mmproj_embd(g4), (int32_t) g4.proj_blocks.size() * g4.hparams.projection_dim);
    // Without blocks both sides of the comparison above would be 0.
    EXPECT_GT(g4.proj_blocks.size(), 0u);
    // the generators' width is their projection width
    mtmd_model gen;
    // Built by hand with no tensors, so the width can come only from the hyperparameters.
    gen.modality = MTMD_MODALITY_GEN_AUDIO;
    gen.proj_type = PROJECTOR_TYPE_SOPRANO;
    gen.hparams.projection_dim = 48;
    EXPECT_EQ(mtmd_model_n_mmproj_embd(gen), 48);
}

// Every vision and audio type whose fixture file loads answers a width and a count.
TEST(ProjectorQueries, EveryLoadableTypeAnswers) {
    int answered = 0;
    for (const projector_type_desc & t : projector_fixture_types()) {
        // Generators are left out here; the width test above covers one with a hand-built model.
        if (t.modality == "gen.audio") {
            continue;
        }
        SCOPED_TRACE(t.modality + " " + t.type_name);
        mtmd_model * m = nullptr;
        // Only the load is inside the try, so an exception from a query still fails the test
        // instead of counting as a skipped type.
        try {
            m = &load(t.type_name, t.modality);
        } catch (const std::runtime_error &) {
            continue;   // described without tensors: nothing to ask
        }
        EXPECT_GT(mtmd_model_n_mmproj_embd(*m), 0);
        // Vision gets a small square; audio gets 3000 frames by the number of mel bins the fixture
        // was written with.
        const mtmd_image_f32 img = t.modality == "vision" ? image(64, 64) : image(3000, (int32_t) dims().n_mel_bins);
        EXPECT_GE(mtmd_model_n_output_tokens(*m, img), 0);
        EXPECT_GE(mtmd_model_n_output_x(*m, img), 0);
        // Stricter than the checks on total and x: a type without a grid still reports one row.
        EXPECT_GE(mtmd_model_n_output_y(*m, img), 1);
        ++answered;
    }
    // Types that fail to load are skipped silently, so this floor keeps a broken loader from
    // passing the test with nothing checked.
    EXPECT_GT(answered, 60);
}

// One query case: what it computes, and either the values or the fatal message it ends with.
struct query_case {
    const char * what;
    // Deferred, so that building the table runs no query and a fatal case can be started inside
    // run_expect_abort.
    std::function<std::vector<int64_t>()> run;
    // Not looked at when `fatal` is set; those rows leave it empty.
    std::vector<int64_t> want;
    // Null marks a case that must return normally, which is why ordinary rows can omit it.
    const char * fatal = nullptr;
};

// total, x and y of one image
std::vector<int64_t> tokens(const mtmd_model & m, const mtmd_image_f32 & img) {
    return {mtmd_model_n_output_tokens(m, img), mtmd_model_n_output_x(m, img), mtmd_model_n_output_y(m, img)};
}

// The counts of a cached model with some sizes changed for the call.
std::vector<int64_t> tokens_with(const char * type, const char * modality,
                                 const std::function<void(mtmd_hparams &)> & edit, const mtmd_image_f32 & img) {
    mtmd_model & src = load(type, modality);
    // The edit is made in place on the shared cached model, so the old values are kept and put
    // back. Otherwise a patch size of 14 set for one row would carry over to later rows and tests
    // of the same type.
    const mtmd_hparams saved = src.hparams;
    edit(src.hparams);
    std::vector<int64_t> out = tokens(src, img);
    src.hparams = saved;
    return out;
}

std::vector<int64_t> candidates(int32_t lo, int32_t hi, int32_t side) {
    mtmd_model m;
    m.hparams.preproc_min_tiles = lo;
    m.hparams.preproc_max_tiles = hi;
    m.hparams.image_size = side;
    mtmd_add_res_candidates_tiles(m);
    std::vector<int64_t> out;
    for (const mtmd_image_size & s : m.hparams.image_res_candidates) {
        // Flattened to width, height, width, height, so the comparison also fixes the order of the
        // candidates. Limits 1 to 4 give eight grids of at most four tiles, hence sixteen numbers.
        out.push_back(s.width);
        out.push_back(s.height);
    }
    return out;
}

std::vector<int64_t> warmup_side(int32_t n_tokens) {
    mtmd_hparams h;
    h.n_merge = 2;
    h.patch_size = 14;
    // The token count must be a perfect square: 2116 is 46 x 46, and each token spans patch size
    // times merge, 14 x 2 = 28 pixels, giving a side of 1288. 2000 is not a square and ends in the
    // assertion.
    mtmd_set_warmup_side_square(h, n_tokens);
    return {h.warmup_image_size};
}

TEST(ProjectorQueries, TokenCountsAndHelpersByTypeGroup) {
    // At patch 14 a 448 pixel side has 32 patches, merged by 2 into 16, so the image gives 16 x 16
    // = 256 tokens.
    const auto patch14 = [](mtmd_hparams & h) { h.patch_size = 14; };
    const auto suffix = [patch14](int32_t kind) {
        // Captures by value because the returned function runs long after suffix() has returned
        // and its parameter is gone.
        return [patch14, kind] {
            mtmd_image_f32 img = image(448, 448);
            // The suffix adds only to the total: kinds 0 to 5 add 0, 1, 2, 2, 3 and 1 tokens while
            // x and y stay 16. Kind 6 is refused.
            img.suffix_kind = kind;
            return tokens_with("qwen2vl_merger", "vision", patch14, img);
        };
    };
    const auto resampler = [](int32_t version) {
        return [version] {
            return tokens_with(
                "resampler", "vision",
                [version](mtmd_hparams & h) {
                    // With the query number at 0 the version decides the count: 96 for version 2,
                    // 64 for version 6, and a fatal report for version 7.
                    h.minicpmv_query_num = 0;
                    h.minicpmv_version = version;
                },
                image(448, 448));
        };
    };
    const std::vector<query_case> cases = {
        {"qwen2vl_merger 448x448 patch 14",
         [patch14] { return tokens_with("qwen2vl_merger", "vision", patch14, image(448, 448)); },
         {256, 16, 16}},
        {"suffix kind 0", suffix(0), {256, 16, 16}},
        {"suffix kind 1", suffix(1), {257, 16, 16}},
        {"suffix kind 2", suffix(2), {258, 16, 16}},
        {"suffix kind 3", suffix(3), {258, 16, 16}},
        {"suffix kind 4", suffix(4), {259, 16, 16}},
        {"suffix kind 5", suffix(5), {257, 16, 16}},
        {"suffix kind 6", suffix(6), {}, "invalid suffix type"},
        {"resampler version 2", resampler(2), {96, 96, 1}},
        {"resampler version 6", resampler(6), {64, 64, 1}},
        {"resampler version 7", resampler(7), {}, "Unknown minicpmv version"},
        {"ultravox stack 8, 10 frames",
         [] {
             return tokens_with(
                 "ultravox", "audio", [](mtmd_hparams & h) { h.proj_stack_factor = 8; }, image(10, 16));
         },
         {1, 1, 1}},
        {"ultravox stack 0",
         [] {
             // The factor must be positive; the expected message is the text of the asserted
             // condition.
             return tokens_with(
                 "ultravox", "audio", [](mtmd_hparams & h) { h.proj_stack_factor = 0; }, image(10, 16));
         },
         {},
         "proj_stack_factor > 0"},
        // 32 x 24 patches merged by 2: 12 rows of 16 plus a break after each row but the last
        {"pixtral with row breaks",
         [] {
             // 16 x 12 = 192 tokens plus 11 breaks make 203. With breaks in the sequence there is
             // no plain grid, so x carries the total and y is 1.
             return tokens_with(
                 "pixtral", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(32 * 8, 24 * 8));
         },
         {203, 203, 1}},
        {"lightonocr without row breaks",
         [] {
             // The same image as the pixtral row, so the difference of 11 is exactly the row
             // breaks.
             return tokens_with(
                 "lightonocr", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(32 * 8, 24 * 8));
         },
         {192, 192, 1}},
        // blocks of 16: 40 rows give H 3 -> 4, 64 columns give W 4 + 1; 2 x 5 is even
        {"deepseek4v H 3",
         [] {
             mtmd_image_f32 img = image(64, 40);
             img.n_added_tokens = 3;
             // The grid gives 4 x 5 = 20, two more are fixed, and the image's 3 added tokens bring
             // it to 25.
             return tokens_with(
                 "deepseek4v", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, img);
         },
         {4 * 5 + 2 + 3, 4 * 5 + 2 + 3, 1}},
        // 16 rows give H 1 -> 2, W 5: 1 x 5 is odd, two more
        {"deepseek4v odd half",
         [] {
             // 2 x 5 = 10 grid tokens, the fixed 2 and 2 more for the odd half make 14.
             return tokens_with(
                 "deepseek4v", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(64, 16));
         },
         {2 * 5 + 2 + 2, 2 * 5 + 2 + 2, 1}},
        {"gemma3 merge 2: n / m^2",
         [] {
             // 8 x 4 = 32 patches divided by 2 x 2 give 8.
             return tokens_with(
                 "gemma3", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(64, 32));
         },
         {8, 8, 1}},
        {"lfm2 rounds partial blocks up",
         [] {
             // A merged block is 16 pixels: 40 / 16 rounds up to 3 and 24 / 16 to 2, giving 6.
             // Rounding down would give 2.
             return tokens_with(
                 "lfm2", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(40, 24));
         },
         {6, 6, 1}},
        {"step3vl grid",
         [] {
             // A grid type reports its real columns and rows: 64 / 16 = 4 by 32 / 16 = 2.
             return tokens_with(
                 "step3vl", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(64, 32));
         },
         {8, 4, 2}},
        {"hy_v4_flash grid with a column per row",
         [] {
             // The same image as the step3vl row with one extra column: (4 + 1) x 2 = 10.
             return tokens_with(
                 "hy_v4_flash", "vision", [](mtmd_hparams & h) { h.n_merge = 2; }, image(64, 32));
         },
         {10, 5, 2}},
        {"deepseekocr tall image",
         [] {
             // Here the total is not x times y: 10 tokens are reported against x = 2 and y = 1, so
             // callers cannot derive one from the others.
             return tokens_with(
                 "deepseekocr", "vision", [](mtmd_hparams & h) { h.patch_size = 16; }, image(128, 256));
         },
         {2 * (2 * 2 + 1), 2, 1}},
        {"qwen2a audio", [] { return tokens(load("qwen2a", "audio"), image(100, 16)); }, {25, 25, 1}},
        {"tile candidates 1..4 of 448",
         [] { return candidates(1, 4, 448); },
         {448, 448, 448, 896, 448, 1344, 448, 1792, 896, 448, 896, 896, 1344, 448, 1792, 448}},
        {"warm-up 2116 tokens", [] { return warmup_side(2116); }, {2 * 14 * 46}},
        {"warm-up 2000 tokens",
         [] { return warmup_side(2000); },
         {},
         "NABLA_ASSERT(n_tok_per_side * n_tok_per_side == n_tokens && \"n_tokens must be n*n\") failed"},
    };
    for (const query_case & c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fatal == nullptr) {
            EXPECT_EQ(c.run(), c.want);
            continue;
        }
        // Nothing is compared for a fatal case: run() is not expected to return, so only the abort
        // and its report are checked.
        const abort_result r = run_expect_abort([&c] { (void) c.run(); });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, c.fatal)) << r.err;
    }
}

TEST(ProjectorQueries, MergeLimitAndUnknownTypes) {
    const struct {
        projector_type type;
        int32_t want;
    } merge[] = {
        {PROJECTOR_TYPE_QWEN2VL_MERGER, 2},  {PROJECTOR_TYPE_QWEN3VL_MERGER, 2}, {PROJECTOR_TYPE_LING3VL, 2},
        {PROJECTOR_TYPE_QWEN25VL_MERGER, 2}, {PROJECTOR_TYPE_LFM3VL, 2},         {PROJECTOR_TYPE_NEMOTRON_OMNI, 2},
        {PROJECTOR_TYPE_NEMOTRON_V2_VL, 1},  {PROJECTOR_TYPE_GEMMA3, 1},         {PROJECTOR_TYPE_QWEN2A, 1},
    };
    for (const auto & c : merge) {
        // Only the type is set and no file is loaded, so the limit must follow from the type
        // alone.
        mtmd_model m;
        m.proj_type = c.type;
        EXPECT_EQ(mtmd_model_max_merge_batch(m), c.want) << c.type;
    }

    const struct {
        // Kept as a plain integer so the trace prints a number; it is cast back when the model is
        // built.
        int32_t type;
        // Some types are refused by just one query: the generators listed here appear only with
        // the token count, as a generator does have a width. The two queries also word their
        // refusal differently.
        bool width;   // the width query, else the token count
        const char * fatal;
    } refused[] = {
        {PROJECTOR_TYPE_GEMMA3NA, true, "Unknown projector type"},
        {PROJECTOR_TYPE_QWEN25O, true, "Unknown projector type"},
        {PROJECTOR_TYPE_UNKNOWN, true, "Unknown projector type"},
        {PROJECTOR_TYPE_GEMMA3NA, false, "unsupported projector type"},
        {PROJECTOR_TYPE_KOKORO, false, "unsupported projector type"},
        {PROJECTOR_TYPE_CHATTERBOX, false, "unsupported projector type"},
        {PROJECTOR_TYPE_UNKNOWN, false, "unsupported projector type"},
    };
    for (const auto & c : refused) {
        SCOPED_TRACE(testing::Message() << c.type << (c.width ? " width" : " tokens"));
        const abort_result r = run_expect_abort([&c] {
            mtmd_model m;
            m.proj_type = (projector_type) c.type;
            if (c.width) {
                (void) mtmd_model_n_mmproj_embd(m);
            } else {
                (void) mtmd_model_n_output_tokens(m, image(32, 32));
            }
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, c.fatal)) << r.err;
    }
}

// A model whose file lacks the tensor its width comes from reports no width rather than crashing,
// and sizes of zero give no tokens rather than a division trap.
TEST(ProjectorQueries, MissingShapesAndZeroSizes) {
    // Default constructed, so every tensor the width could be read from is absent.
    mtmd_model m;
    m.proj_type = PROJECTOR_TYPE_MLP;
    EXPECT_EQ(mtmd_model_n_mmproj_embd(m), 0);
    m.proj_type = PROJECTOR_TYPE_GEMMA3;
    // Patch size and merge are both divisors in the token count, so both are set to zero.
    m.hparams.patch_size = 0;
    m.hparams.n_merge = 0;
    EXPECT_EQ(mtmd_model_n_output_tokens(m, image(32, 32)), 0);
    m.proj_type = PROJECTOR_TYPE_QWEN2VL_MERGER;
    // The zero sizes set above still apply. This type reports a grid, so x and y are checked along
    // with the total.
    EXPECT_EQ(tokens(m, image(32, 32)), (std::vector<int64_t>{0, 0, 0}));
}

}   // namespace
