// The dense decoder variants against the scalar reference, batch-split invariance of every causal
// architecture of this group, and each variant's own details (clamps, names, heads, rope).
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A spec and the keys the architecture needs beyond the common ones.
struct variant {
    arch_desc s;
    // Left empty when an architecture needs no extra keys; fixture_of() tests for that before
    // calling it.
    std::function<void(arch_fixture &)> keys;
};

// Starts from the arch_desc defaults and changes just what differs for the given architecture.
// "tarn" has no branch and runs on the defaults, as would any unknown name. The spec drives both
// the fixture and the scalar reference, so a wrong flag here shows up as a logit difference.
variant make_variant(const std::string & arch) {
    variant v;
    arch_desc & s = v.s;
    s.arch = arch;
    if (arch == "orion") {
        s.layer_norm = true;
        s.norm_bias = true;
        s.neox = true;
    } else if (arch == "olmo") {
        s.layer_norm = true;
        s.norm_weight = false;
        s.output_norm = false;
        s.tied_output = true;
    } else if (arch == "olmo2") {
        s.pre_norms = false;
        s.post_norms = true;
        s.qk_norm = arch_desc::QK_NORM_FULL;
        s.neox = true;
    } else if (arch == "nemotron") {
        s.layer_norm = true;
        s.norm_bias = true;
        s.neox = true;
        s.relu_sqr_ffn = true;
        s.ffn_bias = true;
        s.attn_out_bias = true;
    } else if (arch == "maincoder") {
        s.qk_norm = arch_desc::QK_NORM_HEAD;
        s.tied_output = true;
    } else if (arch == "moshi") {
        // Computed once from the default vocabulary size. A test that changes n_vocab afterwards
        // has to set n_out again, as the short-head test does.
        s.n_out = s.n_vocab - 4;
        v.keys = [](arch_fixture & f) { f.w.add_u32("moshi.attention.sliding_window", 3000); };
    } else if (arch == "pangu-embedded") {
        s.neox = true;
        s.attn_out_bias = true;
        s.rope_freqs = true;
        // The file carries the rope factors but the reference ignores them, which makes the plain
        // comparison demand that the model ignores them too.
        s.ref_freq_factors = false;
        s.tied_output = true;
    } else if (arch == "paddleocr") {
        // with every position component equal, the sectioned rope is the neox rope
        s.neox = true;
        v.keys = [](arch_fixture & f) {
            f.w.add_arr("paddleocr.rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        };
    } else if (arch == "tarn4") {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_exp = 16;
        s.n_ff_shexp = 16;
        // The reference takes the expert-layer step from this field and the model from the
        // interleave_moe_layer_step key below, so the two values must stay equal.
        s.moe_step = 2;
        s.sigmoid_router = true;
        s.no_rope_step = s.n_layer;
        s.temp_floor = 8192;
        s.temp_scale = 0.1f;
        s.temp_offset = 1.0f;
        s.qk_norm = arch_desc::QK_NORM_PLAIN;
        v.keys = [](arch_fixture & f) {
            f.w.add_u32("tarn4.interleave_moe_layer_step", 2);
            f.w.add_u32("tarn4.attention.sliding_window", 0);
        };
    }
    return v;
}

// The fixture is built from v.s as it stands now, so changes to the spec must come before this
// call. Further keys can still be added to the returned fixture until it is loaded.
arch_fixture fixture_of(const variant & v) {
    arch_fixture f = make_arch_fixture(v.s);
    // Calling an empty std::function throws, hence the test.
    if (v.keys) {
        v.keys(f);
    }
    return f;
}

// Eight ids, the largest being 57, so a fixture's vocabulary needs at least 58 entries. Tests that
// split the batch use sizes adding up to 8.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

struct name_log {
    std::set<std::string> names;
    std::map<std::string, double> max_abs;   // of the tensors whose values were asked for
    std::set<std::string> watch;
};

// Evaluation callback, used in two phases. With ask set, it records the tensor's name and returns
// whether its values are wanted; with ask unset, it reads the data and keeps the largest
// magnitude. user_data must point to a name_log that outlives the decode.
bool watch_tensors(struct nabla_tensor * t, bool ask, void * user_data) {
    auto * log = static_cast<name_log *>(user_data);
    const std::string name = nabla_get_name(t);
    if (ask) {
        log->names.insert(name);
        return log->watch.count(name) != 0;
    }
    // Other types and non-contiguous tensors are skipped and leave no max_abs entry; the clamp
    // test would notice that through its count check.
    if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
        std::vector<float> v((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
        // operator[] starts a new name at 0, and repeated evaluations of the same name keep the
        // overall maximum.
        double & m = log->max_abs[name];
        for (float x : v) {
            m = std::max(m, (double) std::fabs(x));
        }
    }
    // Returning true lets the evaluation go on.
    return true;
}

}   // namespace

// Each variant equals the reference; 8 tokens in one micro-batch give the logits of 3 + 5 and of
// 8 single-token decodes.
TEST(ArchVariants, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch :
         {"tarn", "tarn4", "orion", "olmo", "olmo2", "nemotron", "maincoder", "moshi", "pangu-embedded", "paddleocr"}) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture(f, dir, arch);
        ASSERT_NE(model, nullptr);
        // The helper checks the different splits against each other and returns one row of logits
        // per token. Those rows are then compared with the reference, so both the splitting and
        // the arithmetic are covered.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, v.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        // The reference is built from the same fixture that was loaded, so both sides use the same
        // weights.
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// olmo clamps Q, K and V to the file's limit when it is set.
TEST(ArchVariants, OlmoClampKeepsProjectionsInRange) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("olmo");
    // Large weights push the projections past the limit. Set before fixture_of(), because the
    // weights are made there.
    v.s.weight_scale = 40.0f;
    v.s.clamp_kqv = 8.0f;
    arch_fixture f = fixture_of(v);
    // The limit is given twice: the spec field is for the reference, this key is for the model.
    f.w.add_f32("olmo.attention.clamp_kqv", 8.0f);
    arch_model_ptr model = load_arch_fixture(f, dir, "olmo-clamp");
    ASSERT_NE(model, nullptr);
    name_log log;
    // Three projections in two layers give six names, such as "Qcur_clamped-0", to be matched
    // exactly by the callback.
    for (int il = 0; il < 2; il++) {
        for (const char * n : {"Qcur_clamped", "Kcur_clamped", "Vcur_clamped"}) {
            log.watch.insert(std::string(n) + "-" + std::to_string(il));
        }
    }
    arch_ctx_options o;
    o.cb_eval = watch_tensors;
    o.cb_eval_user_data = &log;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    // All six tensors must have been seen and read; otherwise the bounds below would pass over an
    // empty or partial map.
    ASSERT_EQ(log.max_abs.size(), log.watch.size());
    for (const auto & kvp : log.max_abs) {
        EXPECT_LE(kvp.second, 8.0) << kvp.first;
        // The upper bound alone would also hold for small projections that were never clamped. A
        // maximum close to 8 shows that the limit was reached.
        EXPECT_GT(kvp.second, 7.99) << kvp.first << " (the clamp must bind)";
    }
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// olmo2 names the post-FFN norm without a layer index; its windowed layers rope with the context's
// base and scale 1 and no YaRN; the window key chooses the twin.
TEST(ArchVariants, Olmo2NamesAndWindowedRope) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("olmo2");
    {
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture(f, dir, "olmo2");
        ASSERT_NE(model, nullptr);
        name_log log;
        arch_ctx_options o;
        o.cb_eval = watch_tensors;
        o.cb_eval_user_data = &log;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab).size(), TOKENS.size());
        // The callback logs each name it is asked about, even with an empty watch list, so names
        // can be checked without reading any values.
        EXPECT_EQ(log.names.count("ffn_post_norm"), 1u);
        EXPECT_EQ(log.names.count("ffn_post_norm-0"), 0u);
        EXPECT_EQ(log.names.count("attn_post_norm-1"), 1u);
        EXPECT_EQ(model->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_NONE);
    }
    arch_desc s = v.s;
    // Eight layers repeat the four-layer pattern twice, leaving layers 3 and 7 unwindowed.
    s.n_layer = 8;
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("olmo2.attention.sliding_window", 4096);
    f.w.add_f32("olmo2.rope.scaling.factor", 2.0f);
    arch_model_ptr model = load_arch_fixture(f, dir, "olmo2-swa");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_STANDARD);
    // Filled by hand with values that differ from the neutral 1, 0 and 1 expected of windowed
    // layers, so a layer using the wrong set is caught. No context or decode is needed for this
    // part.
    tarn_cparams cp;
    cp.rope_freq_base = 5000.0f;
    cp.rope_freq_scale = 0.5f;
    cp.yarn_ext_factor = 0.25f;
    cp.yarn_attn_factor = 1.5f;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const bool windowed = il % 4 != 3;
        EXPECT_EQ(model->hparams.is_swa(il), windowed) << il;
        const tarn_rope_params rp = model->layer_attn_params(cp, il);
        // The base is the one setting shared by both kinds of layer; scale, extension factor and
        // attention factor are reset in windowed layers.
        EXPECT_EQ(rp.freq_base, 5000.0f) << il;
        EXPECT_EQ(rp.freq_scale, windowed ? 1.0f : 0.5f) << il;
        EXPECT_EQ(rp.ext_factor, windowed ? 0.0f : 0.25f) << il;
        EXPECT_EQ(rp.attn_factor, windowed ? 1.0f : 1.5f) << il;
    }
}

// olmo2 with a 3-position window: layers 0-2 attend through the window half of the sliding-window
// pair memory, layer 3 through the full half; one batch and batches of 3 and 5 tokens give the
// reference's logits, which the window changes.
TEST(ArchVariants, Olmo2WindowedLayersMatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s = make_variant("olmo2").s;
    s.n_layer = 4;
    s.n_swa = 3;
    // Spells out for the reference the layer pattern that the model derives from its window key.
    s.swa_layer = {true, true, true, false};
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("olmo2.attention.sliding_window", s.n_swa);
    arch_model_ptr model = load_arch_fixture(f, dir, "olmo2-window");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_STANDARD);
    const std::vector<int32_t> pos = positions_from(0, TOKENS.size());
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, pos);
    // Same weights and tokens with the window turned off in the reference, so any difference from
    // `ref` is due to the window alone.
    arch_desc unwindowed = s;
    unwindowed.n_swa = 0;
    const arch_ref_out ref_full = arch_reference(unwindowed, f).run(TOKENS, pos);
    // In the 3 + 5 split, the second batch has to find its earlier positions in the cache, with
    // the window still applied.
    for (const std::vector<size_t> & sizes : {std::vector<size_t>{8}, std::vector<size_t>{3, 5}}) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref.logits), 1e-4);
        // Without this lower bound the test would also pass if the window had no effect on the
        // logits.
        EXPECT_GT(max_abs_diff(got, ref_full.logits), 1e-3);
    }
}

// moshi's head may cover fewer rows than the vocabulary: the rest are -inf.
TEST(ArchVariants, MoshiShortHeadPadsWithMinusInfinity) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("moshi");
    // 2050 vocabulary entries against 2048 head rows leave exactly ids 2048 and 2049 without a
    // logit of their own.
    v.s.n_vocab = 2050;
    v.s.n_out = 2048;
    const arch_fixture f = fixture_of(v);
    arch_model_ptr model = load_arch_fixture(f, dir, "moshi");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    // Token 2049 is beyond the head but still valid as input, so the embedding has to cover the
    // whole vocabulary.
    const std::vector<int32_t> tokens = {5, 2049, 77};
    const auto got = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, v.s.n_vocab);
    ASSERT_EQ(got.size(), tokens.size());
    for (const auto & row : got) {
        EXPECT_TRUE(std::isinf(row[2048]) && row[2048] < 0);
        EXPECT_TRUE(std::isinf(row[2049]) && row[2049] < 0);
        // Id 2047 is the last one the head covers, so the padding must not start one row early.
        EXPECT_TRUE(std::isfinite(row[2047]));
    }
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(tokens, positions_from(0, tokens.size())).logits), 1e-4);
}

// pangu-embedded loads "rope_freqs" but ropes without it.
TEST(ArchVariants, PanguLoadsRopeFactorsButDoesNotApplyThem) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("pangu-embedded");
    const arch_fixture f = fixture_of(v);
    arch_model_ptr model = load_arch_fixture(f, dir, "pangu");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->layers[0].rope_freqs, nullptr);
    ASSERT_NE(model->layers[1].rope_freqs, nullptr);
    // one file tensor: every layer reads the same data
    EXPECT_EQ(model->layers[1].rope_freqs->data, model->layers[0].rope_freqs->data);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    // A reference that does apply the factors must differ clearly. This proves that the factors in
    // the fixture matter, so the match above is not by chance.
    arch_desc with = v.s;
    with.ref_freq_factors = true;
    EXPECT_GT(max_abs_diff(got, arch_reference(with, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
}

// nemotron checks only the key head size: a partial rope builds and runs.
TEST(ArchVariants, NemotronRunsWithPartialRope) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("nemotron");
    arch_fixture f = fixture_of(v);
    // Overrides the rope dimension count after the common keys are written. The test asks for
    // finite logits and makes no comparison with the reference.
    f.w.add_u32("nemotron.rope.dimension_count", 4);
    arch_model_ptr model = load_arch_fixture(f, dir, "nemotron-partial");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    for (float x : got.back()) {
        EXPECT_TRUE(std::isfinite(x));
    }
}
