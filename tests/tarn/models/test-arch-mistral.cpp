// Architecture tests of the mistral family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/mistral/mistral.h"
#include "graph/tarn-graph-inputs.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/tarn-arch-base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

// The "mistral3" decoder against the scalar reference: plain, with the attention temperature, with
// the time conditioning of the dense blocks and with experts; batch-split invariance; the exact
// time-conditioning vector and temperature scale; its load checks.
namespace mistral3_tests {

namespace {

constexpr int64_t ADA = 6;   // width of the time-conditioning network

// One test case. The label only names it in failure traces. orig_ctx is read only when temp_scale
// is nonzero, and delay only when ada is set, so the other rows simply pass 0 there.
struct m3_case {
    const char * label;
    float temp_scale;    // 0: no temperature key
    uint32_t orig_ctx;   // "rope.scaling.original_context_length" when the temperature is on
    bool ada;            // time conditioning
    uint32_t delay;
    bool moe;   // experts in every layer (with unused shared-expert weights)
};

// Turns a case into the description that both the fixture builder and the scalar reference read.
// Time conditioning has no field here, so m3_file adds its weights and m3_reference applies it
// through a hook; the two must stay in step.
arch_desc m3_spec(const m3_case & c) {
    arch_desc s;
    s.arch = "mistral3";
    if (c.temp_scale != 0.0f) {
        s.temp_roped = true;
        s.temp_floor = c.orig_ctx;
        s.temp_scale = c.temp_scale;
    }
    if (c.moe) {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.moe_step = 1;   // with experts every layer has them
    }
    return s;
}

// Extends the base fixture with what the case switches on. The keys of an option that is off are
// left out altogether rather than written as zero, so the plain case also covers loading without
// them.
arch_fixture m3_file(const arch_desc & s, const m3_case & c) {
    arch_fixture f = make_arch_fixture(s);
    const int64_t E = s.n_embd;
    if (c.temp_scale != 0.0f) {
        f.w.add_f32("mistral3.attention.temperature_scale", c.temp_scale);
        f.w.add_u32("mistral3.rope.scaling.original_context_length", c.orig_ctx);
    }
    if (c.ada) {
        f.w.add_u32("mistral3.realtime_delay_tokens", c.delay);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // expert layers carry the weights too, and leave them unused
            const std::string p = "blk." + std::to_string(il) + ".";
            add_arch_weight(f, p + "ffn_norm_ada_down.weight", {E, ADA}, 1.0f / std::sqrt((float) E), 0.0f, 100 + il);
            add_arch_weight(f, p + "ffn_norm_ada_up.weight", {ADA, E}, 1.0f / std::sqrt((float) ADA), 0.0f, 200 + il);
        }
    }
    if (c.moe) {
        // The reference gets no shared-expert width through m3_spec. A decoder that did use these
        // weights would therefore drift from it and fail the comparison.
        f.w.add_u32("mistral3.expert_shared_feed_forward_length", 8);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            add_arch_weight(f, p + "ffn_gate_shexp.weight", {E, 8}, 0.3f, 0.0f, 300 + il);
            add_arch_weight(f, p + "ffn_up_shexp.weight", {E, 8}, 0.3f, 0.0f, 310 + il);
            add_arch_weight(f, p + "ffn_down_shexp.weight", {8, E}, 0.3f, 0.0f, 320 + il);
        }
    }
    return f;
}

// The reference with the time conditioning: h + h * up(gelu_erf(down t_cond)) on dense layers.
arch_ref_out m3_reference(const arch_desc & s, const arch_fixture & f, const m3_case & c,
                          const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) {
    arch_reference ref(s, f);
    if (c.ada) {
        // Declared inside this block but needed when ref.run calls the hook later, so the lambda
        // copies t. s and f are the caller's and outlive the run, hence captured by reference.
        const std::vector<float> t = tarn_model_mistral3::t_cond_values(s.n_embd, c.delay);
        ref.adjust_ffn_input = [&s, &f, t](uint32_t il, std::vector<double> & h) {
            // Matches the model's rule that expert layers carry the conditioning weights without
            // using them. With moe_step 1 this returns for every layer, so a case with experts and
            // conditioning expects no modulation at all.
            if (s.is_moe(il)) {
                return;
            }
            const std::string p = "blk." + std::to_string(il) + ".";
            const std::vector<float> & down = f.at(p + "ffn_norm_ada_down.weight");
            const std::vector<float> & up = f.at(p + "ffn_norm_ada_up.weight");
            const size_t E = s.n_embd;
            std::vector<double> a(ADA, 0.0);
            for (size_t o = 0; o < (size_t) ADA; o++) {
                for (size_t i = 0; i < E; i++) {
                    // The weight's first dimension, E, is the contiguous one, so the row of output
                    // o starts at o * E. The up projection below is read the same way with rows of
                    // ADA values.
                    a[o] += (double) down[o * E + i] * t[i];
                }
                // The exact GELU through erf, not the tanh approximation: an input of 1 gives 0.5
                // * (1 + erf(0.7071)) = 0.8413. An approximation here would add its own error to
                // the comparison.
                a[o] = 0.5 * a[o] * (1.0 + std::erf(a[o] / std::sqrt(2.0)));
            }
            for (size_t o = 0; o < E; o++) {
                double m = 0.0;
                for (size_t i = 0; i < (size_t) ADA; i++) {
                    m += (double) up[o * ADA + i] * a[i];
                }
                // Can work in place because m comes from the conditioning vector alone and never
                // from h. A modulation of 0 leaves the value as it was.
                h[o] += h[o] * m;
            }
        };
    }
    return ref.run(tokens, pos);
}

// Eight tokens, so that the 3 + 5 split covers them all. Id 0 sits in the middle to show that it
// is decoded like any other token.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchMistral3, ReferenceAndBatchSplitInvariance) {
    // The original contexts of 4 and 3 are shorter than the eight positions used, so one run has
    // tokens on both sides of the point where the temperature starts. The last row combines all
    // options, where the experts must still suppress the conditioning.
    const m3_case cases[] = {
        {"plain", 0.0f, 0, false, 0, false},
        {"temperature from position 4", 0.5f, 4, false, 0, false},
        {"time conditioning", 0.0f, 0, true, 3, false},
        {"experts with unused shared-expert and conditioning weights", 0.0f, 0, true, 0, true},
        {"all of them", 0.3f, 3, true, 7, true},
    };
    model_dir dir;
    for (const m3_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_desc s = m3_spec(c);
        const arch_fixture f = m3_file(s, c);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mistral3", &errors);
        ASSERT_NE(model, nullptr) << errors;
        // Returns the decoded logit rows after checking that the splits agree, so the comparison
        // with the reference below needs no further decode.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        // A fatal check, since the difference below only means something when there is one row per
        // token.
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = m3_reference(s, f, c, TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// The optional steps appear by name only when switched on; experts get no modulation.
TEST(ArchMistral3, OptionalStepsByName) {
    model_dir dir;
    // An original context of 8192 lies far beyond the eight positions decoded, so the scale is 1
    // throughout. The scaling step must still be in the graph: its presence follows from the key,
    // not from the positions.
    const m3_case cases[] = {
        {"plain", 0.0f, 0, false, 0, false},
        {"conditioned dense", 0.1f, 8192, true, 2, false},
        {"experts", 0.1f, 8192, true, 2, true},
    };
    for (const m3_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_desc s = m3_spec(c);
        arch_model_ptr model = load_arch_fixture_quiet(m3_file(s, c), dir, "mistral3-names");
        ASSERT_NE(model, nullptr);
        // Declared before the context, and so destroyed after it, because the context is created
        // with options taken from this log.
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        const bool on = c.temp_scale != 0.0f;
        EXPECT_EQ(log.names.count("Qcur_attn_temp_scaled-0"), on ? 1u : 0u);
        // The expert row has conditioning weights in its file, so a graph that looked only at
        // whether they exist would fail here.
        EXPECT_EQ(log.names.count("ffn_norm_ada-0"), c.ada && !c.moe ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_moe_out-1"), c.moe ? 1u : 0u);
    }
}

// The time-conditioning values: n_embd 5 with delay 0 is two ones, two zeros and the zero tail;
// a delay gives the cosines and sines of the frequencies.
TEST(ArchMistral3, TimeConditioningValues) {
    // Width 5 gives 5 / 2 = 2 frequencies: two cosines, two sines and one element left over. Delay
    // 0 makes every angle 0, hence cos 0 = 1 twice and sin 0 = 0 twice.
    EXPECT_EQ(tarn_model_mistral3::t_cond_values(5, 0), (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f, 0.0f}));
    const std::vector<float> v = tarn_model_mistral3::t_cond_values(5, 3);
    // The second frequency, exp(-ln(10000) / 2) = 0.01; the first is 1. Delay 3 therefore gives
    // the angles 3 and 0.03, with all cosines placed ahead of all sines.
    const double f1 = std::exp(-std::log(10000.0) / 2.0);
    const std::vector<double> want = {std::cos(3.0), std::cos(3.0 * f1), std::sin(3.0), std::sin(3.0 * f1), 0.0};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_FLOAT_EQ(v[i], (float) want[i]) << i;
    }
}

// With scale 0.1 and an original context of 8192, positions up to 8191 keep scale 1 and 8192 gets
// 1 + 0.1 ln 2; the model over those positions equals the reference.
TEST(ArchMistral3, TemperatureAtTheOriginalContextBoundary) {
    // Compared exactly, because below the original context the scale must be 1 itself and not
    // merely close to it. The next line expects 1 + 0.1 * 0.6931 = 1.0693 at the first position
    // past it.
    EXPECT_EQ(tarn_attn_temp(8191, 8192, 0.1f, 0.0f, false), 1.0f);
    EXPECT_FLOAT_EQ(tarn_attn_temp(8192, 8192, 0.1f, 0.0f, false), (float) (1.0 + 0.1 * std::log(2.0)));
    const m3_case c{"boundary", 0.1f, 8192, false, 0, false};
    arch_desc s = m3_spec(c);
    // Raises the training context above the highest position used below, 8193.
    s.n_ctx_train = 16384;
    const arch_fixture f = m3_file(s, c);
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mistral3-temp");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_attn_temp_length, 8192u);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> toks = {3, 7, 11, 19};
    // Two positions below the boundary and two from it on, in one batch, so the scale has to be
    // worked out per token and not per batch. The sequence starts at 8190 with nothing cached
    // before it.
    const std::vector<int32_t> pos = {8190, 8191, 8192, 8193};
    const auto got = decode_rows(ctx.get(), toks, pos, {4}, s.n_vocab);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_LT(max_abs_diff(got, m3_reference(s, f, c, toks, pos).logits), 1e-4);
}

// Loading: size labels, the tied head, and the temperature without an original context.
TEST(ArchMistral3, LoadTable) {
    model_dir dir;
    // A row that loads sets type and leaves error null; a row that fails does the reverse. The
    // checks at the end of the loop read only the one that belongs to the outcome.
    struct row {
        const char * label;
        uint32_t n_layer;
        bool tied;
        float temp;
        uint32_t orig_ctx;
        bool loads;
        const char * type;
        const char * error;
    };
    // The size label follows from the layer count, and a count without a label, such as 2, gives
    // "?B". The last three rows share an original context of 0 and differ in the scale alone: any
    // nonzero scale, NaN included, is refused, while 0 loads.
    const row rows[] = {
        {"26 layers", 26, false, 0.0f, 0, true, "3B", nullptr},
        {"34 layers tied", 34, true, 0.0f, 0, true, "8B", nullptr},
        {"40 layers", 40, false, 0.0f, 0, true, "14B", nullptr},
        {"temperature with context 0", 2, false, 0.1f, 0, false, nullptr,
         "invalid n_ctx_orig_yarn for attention temperature scaling"},
        {"NaN temperature with context 0", 2, false, NAN, 0, false, nullptr,
         "invalid n_ctx_orig_yarn for attention temperature scaling"},
        {"temperature 0 with context 0", 2, false, 0.0f, 0, true, "?B", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_desc s;
        s.arch = "mistral3";
        s.n_layer = r.n_layer;
        // Small widths keep the files small even with 40 layers; no row decodes anything.
        s.n_embd = 16;
        s.n_ff = 16;
        s.tied_output = r.tied;
        arch_fixture f = make_arch_fixture(s);
        // NaN compares unequal to 0, so its row writes the keys too. Each row here has an original
        // context of 0, so the layer-count rows also carry a scale of 0 with a context of 0 and
        // must load all the same.
        if (r.temp != 0.0f || r.orig_ctx == 0) {
            f.w.add_f32("mistral3.attention.temperature_scale", r.temp);
            f.w.add_u32("mistral3.rope.scaling.original_context_length", r.orig_ctx);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mistral3-load", &errors);
        // Checks both directions at once: a row that should fail but loads stops the test just as
        // the reverse does. It also guards the uses of m below.
        ASSERT_EQ(m != nullptr, r.loads) << errors;
        if (r.loads) {
            EXPECT_EQ(m->type, tarn_model_type_code(r.type));
            // A tied head is the same tensor object as the token embedding, so the pointers are
            // compared and not the contents.
            EXPECT_EQ(m->output == m->tok_embd, r.tied);
        } else {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

}   // namespace mistral3_tests

// mistral-large4 against a double-precision reference of latent attention in its expanded
// (non-absorbed) form with a scalar lightning indexer: rope and rope-less layers, a layer reading
// its source's cache, a shared-indexer layer, scalable-softmax factors and the sparse selection;
// plus the load checks of its hyper-parameters and weights.
namespace mistral_large4_tests {

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// The shape of one small model; tests change single fields and build the fixture and the reference
// from the same object. The defaults give layer 0 rope, its own cache and its own indexer; layer 1
// the same without rope; layer 2 reads layer 1's cache and reuses its key selection.
struct ml4_spec {
    uint32_t n_embd = 32, n_head = 4, n_vocab = 64, n_ff = 48;
    // L is the width of the cached latent, from which both keys and values are expanded. k_mla is
    // the whole key width per head: on a rope layer n_rot of it is rotary, leaving 16 - 8 = 8 for
    // the expanded part, so it must not be smaller than n_rot.
    uint32_t L = 16, n_rot = 8, k_mla = 16, v_mla = 12;
    uint32_t Hi = 2, Di = 16, top_k = 64;
    // Layers with an index below n_dense_lead have a plain feed-forward block and the rest have
    // experts, so with three layers only layer 2 uses experts.
    uint32_t n_expert = 4, n_expert_used = 2, n_ff_exp = 16, n_shared = 1, n_dense_lead = 2;
    // This array and the two below run in parallel, one entry per layer. The layer count is the
    // size of this one, so an edit that adds layers must lengthen all three.
    std::vector<int32_t> rope = {1, 0, 0};
    std::vector<int32_t> kv_source = {0, 1, 1};
    std::vector<int32_t> indexer = {1, 1, 0};
    // Clearing a flag leaves that array's key out of the file, while the array itself still
    // decides which weights are written.
    bool write_rope = true, write_kv_source = true, write_indexer = true;
    float softcap = 0.0f;    // written when nonzero
    bool zero_mla = false;   // MLA width keys written as 0
    float eps = 1e-6f, norm_eps = 1e-5f;
    uint32_t n_layer() const { return (uint32_t) rope.size(); }
    bool roped(uint32_t il) const { return rope[il] != 0; }
    bool full(uint32_t il) const { return indexer[il] != 0; }
    bool owns(uint32_t il) const { return kv_source[il] == (int32_t) il; }
};

// Writes the keys and then the weights layer by layer. Which tensors a layer gets, and their
// widths, follow from roped, owns and full, the same three questions ml4_reference asks when it
// reads them back.
arch_fixture make_ml4_fixture(const ml4_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "mistral-large4";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", 1);
    // A cached key row is the latent followed by the rotary part, 16 + 8 = 24 values, and a value
    // row is the latent alone. All heads share that one row, which is why the key-value head count
    // above is 1.
    w.add_u32(a + ".attention.key_length", s.L + s.n_rot);
    w.add_u32(a + ".attention.value_length", s.L);
    w.add_u32(a + ".attention.key_length_mla", s.zero_mla ? 0 : s.k_mla);
    w.add_u32(a + ".attention.value_length_mla", s.zero_mla ? 0 : s.v_mla);
    w.add_u32(a + ".attention.kv_lora_rank", s.L);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.norm_eps);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", s.n_shared);
    w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    w.add_u32(a + ".expert_gating_func", 1);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    w.add_u32(a + ".attention.indexer.head_count", s.Hi);
    w.add_u32(a + ".attention.indexer.key_length", s.Di);
    w.add_u32(a + ".attention.indexer.top_k", s.top_k);
    if (s.write_indexer) {
        w.add_arr(a + ".attention.indexer.types", s.indexer);
    }
    if (s.write_rope) {
        w.add_arr(a + ".attention.rope_pattern", s.rope);
    }
    if (s.write_kv_source) {
        w.add_arr(a + ".attention.kv_source_map", s.kv_source);
    }
    if (s.softcap != 0.0f) {
        w.add_f32(a + ".final_logit_softcapping", s.softcap);
    }
    add_test_vocab(w, s.n_vocab);

    seeded_weights sw(f, 11);
    const int64_t E = s.n_embd, H = s.n_head, L = s.L;
    sw.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, s.n_vocab});
    // One divisor for each rotated pair, so n_rot / 2 = 4 of them. The reference divides the
    // pair's angle by its entry, so none may be 0.
    sw.put("rope_freqs.weight", {s.n_rot / 2}, 0.5f, 1.5f);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const int64_t rot = s.roped(il) ? s.n_rot : 0;
        sw.vec(p + "attn_norm.weight", E);
        sw.mat(p + "attn_q.weight", {E, H * s.k_mla});
        // A layer that reads another layer's cache has no latent projection of its own. It still
        // gets its own key and value expansions below, which it applies to the borrowed latents.
        if (s.owns(il)) {
            sw.mat(p + "attn_kv_a_mqa.weight", {E, L + rot});
            sw.vec(p + "attn_kv_a_norm.weight", L);
        }
        // The key expansion has the per-head key width first and the latent second, while the
        // value expansion below has the latent first. The reference indexes the two differently
        // for that reason. The first dimension is 8 with rope and 16 without.
        sw.mat(p + "attn_k_b.weight", {s.k_mla - rot, L, H});
        sw.mat(p + "attn_v_b.weight", {L, s.v_mla, H});
        sw.mat(p + "attn_output.weight", {H * s.v_mla, E});
        sw.put(p + "attn_ssmax.weight", {H}, 0.3f, 0.5f);
        sw.bias(p + "attn_ssmax.bias", H);
        // A layer with a shared indexer gets none of these tensors, since it reuses the selection
        // of the closest full layer before it.
        if (s.full(il)) {
            sw.vec(p + "indexer.q_norm.weight", E);
            sw.bias(p + "indexer.q_norm.bias", E);
            sw.mat(p + "indexer.attn_q_b.weight", {E, s.Di * s.Hi});
            sw.mat(p + "indexer.attn_k.weight", {E, s.Di});
            sw.vec(p + "indexer.k_norm.weight", s.Di);
            sw.bias(p + "indexer.k_norm.bias", s.Di);
            sw.mat(p + "indexer.proj.weight", {E, s.Hi});
            sw.put(p + "indexer.ssmax.weight", {s.Hi}, 0.3f, 0.5f);
            sw.bias(p + "indexer.ssmax.bias", s.Hi);
        }
        sw.vec(p + "ffn_norm.weight", E);
        if (il < s.n_dense_lead) {
            sw.mat(p + "ffn_gate.weight", {E, s.n_ff});
            sw.mat(p + "ffn_up.weight", {E, s.n_ff});
            sw.mat(p + "ffn_down.weight", {s.n_ff, E});
        } else {
            const int64_t X = s.n_expert, F = s.n_ff_exp;
            sw.mat(p + "ffn_gate_inp.weight", {E, X});
            sw.mat(p + "ffn_gate_exps.weight", {E, F, X});
            sw.mat(p + "ffn_up_exps.weight", {E, F, X});
            sw.mat(p + "ffn_down_exps.weight", {F, E, X});
            sw.mat(p + "ffn_gate_shexp.weight", {E, F * s.n_shared});
            sw.mat(p + "ffn_up_shexp.weight", {E, F * s.n_shared});
            sw.mat(p + "ffn_down_shexp.weight", {F * s.n_shared, E});
        }
    }
    return f;
}

// y = W x for W [n_in, n_out] stored row by row, starting at element `off`.
vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// Normalises by mean and population variance, dividing by n and not n - 1, then applies the weight
// and bias. eps sits inside the root, so a constant input gives just the bias instead of dividing
// by zero.
vecd layer_norm(const vecd & x, const std::vector<float> & w, const std::vector<float> & b, double eps) {
    double mean = 0.0, var = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    }
    return y;
}

struct ml4_result {
    std::vector<vecd> logits;
    std::vector<std::vector<std::vector<int>>> picked;   // [layer][token]: the keys attended to
};

// The whole model over one sequence at positions 0..n-1. `sparse` false attends to every earlier
// key (dense attention), true to the indexer's top-k.
ml4_result ml4_reference(const ml4_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens, bool sparse) {
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, L = s.L, R = s.n_rot;
    const std::vector<float> & freqs = f.at("rope_freqs.weight");
    // Rotates neighbouring pairs in place, touching only the first R values whatever the vector's
    // length. With R = 8 the rates before the divisors are 1, 0.1, 0.01 and 0.001. Position 0
    // gives angle 0 and changes nothing.
    auto rope = [&](double * v, size_t p) {
        for (size_t i = 0; i < R / 2; i++) {
            const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) R) / (double) freqs[i];
            const double x0 = v[2 * i], x1 = v[2 * i + 1];
            v[2 * i] = x0 * std::cos(th) - x1 * std::sin(th);
            v[2 * i + 1] = x0 * std::sin(th) + x1 * std::cos(th);
        }
    };
    ml4_result out;
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
        }
    }
    // Indexed by the layer that owns the cache. The entries of a borrowing layer stay empty and
    // must be reached through kv_source.
    std::vector<std::vector<vecd>> lat(s.n_layer()), kpe(s.n_layer());
    // Declared outside the layer loop so that a shared-indexer layer finds the selection still in
    // place. This is why the first layer must be a full one.
    std::vector<std::vector<int>> sel;   // the last full indexer's choice per token
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool roped = s.roped(il);
        const size_t nope = s.k_mla - (roped ? R : 0);
        std::vector<vecd> h(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
        }
        if (s.owns(il)) {
            for (size_t t = 0; t < n; t++) {
                // One projection yields both cached parts: the first L values are the latent,
                // normalised before storing, and the rest is the rotary key, which is rotated but
                // not normalised.
                vecd c = mv(f.at(p + "attn_kv_a_mqa.weight"), h[t], L + (roped ? R : 0));
                lat[il].push_back(
                    ref_rms_norm(vecd(c.begin(), c.begin() + L), f.at(p + "attn_kv_a_norm.weight"), s.eps));
                // Without rope this stays all zero, so the rotary sum in the attention below adds
                // nothing and the same code serves both kinds of layer.
                vecd pe(R, 0.0);
                if (roped) {
                    std::copy(c.begin() + L, c.end(), pe.begin());
                    rope(pe.data(), t);
                }
                kpe[il].push_back(pe);
            }
        }
        if (s.full(il)) {
            const size_t Hi = s.Hi, Di = s.Di;
            std::vector<vecd> ki(n);
            for (size_t j = 0; j < n; j++) {
                ki[j] = layer_norm(mv(f.at(p + "indexer.attn_k.weight"), h[j], Di), f.at(p + "indexer.k_norm.weight"),
                                   f.at(p + "indexer.k_norm.bias"), s.norm_eps);
                if (roped) {
                    // The indexer key has 16 values here, of which rope turns the first 8; the
                    // query of each indexer head is treated alike below.
                    rope(ki[j].data(), j);
                }
            }
            sel.assign(n, {});
            for (size_t t = 0; t < n; t++) {
                const vecd qn =
                    layer_norm(h[t], f.at(p + "indexer.q_norm.weight"), f.at(p + "indexer.q_norm.bias"), s.norm_eps);
                vecd qi = mv(f.at(p + "indexer.attn_q_b.weight"), qn, Di * Hi);
                const vecd wts = mv(f.at(p + "indexer.proj.weight"), h[t], Hi);
                std::vector<std::pair<double, int>> scores;
                for (size_t hh = 0; hh < Hi; hh++) {
                    // The scalable-softmax factor grows with the position: log1p(0) = 0 leaves
                    // only the bias for the first token, while position 7 multiplies the weight by
                    // ln 8 = 2.079. Every indexer head has its own weight and bias.
                    const double fac = std::log1p((double) t) * f.at(p + "indexer.ssmax.weight")[hh] +
                                       f.at(p + "indexer.ssmax.bias")[hh];
                    for (size_t d = 0; d < Di; d++) {
                        qi[hh * Di + d] *= fac;
                    }
                    if (roped) {
                        rope(&qi[hh * Di], t);
                    }
                }
                for (size_t j = 0; j <= t; j++) {
                    double sc = 0.0;
                    for (size_t hh = 0; hh < Hi; hh++) {
                        double d = 0.0;
                        for (size_t k = 0; k < Di; k++) {
                            d += qi[hh * Di + k] * ki[j][k];
                        }
                        // A head whose dot product is negative contributes 0 rather than lowering
                        // the score. The head weights are a plain projection and may be negative
                        // themselves, so a total can still fall below 0. The divisor here is
                        // sqrt(2 * 16) = 5.657.
                        sc += wts[hh] / std::sqrt((double) (Hi * Di)) * std::max(0.0, d);
                    }
                    scores.push_back({sc, (int) j});
                }
                // Clipping can leave several keys with an equal score of 0; the stable sort then
                // keeps the earlier position first, which makes the choice repeatable.
                std::stable_sort(scores.begin(), scores.end(),
                                 [](const auto & a, const auto & b) { return a.first > b.first; });
                // Early tokens have fewer keys than top_k: with top_k 3, token 1 sees only
                // positions 0 and 1 and takes both.
                const size_t k = sparse ? std::min<size_t>(scores.size(), s.top_k) : scores.size();
                for (size_t r = 0; r < k; r++) {
                    sel[t].push_back(scores[r].second);
                }
                // Back to ascending position, so that the selections can be compared as sets and
                // do not depend on how the scores ranked.
                std::sort(sel[t].begin(), sel[t].end());
            }
        }
        // Pushed for every layer, so a shared-indexer layer records a copy of the selection it
        // inherited.
        out.picked.push_back(sel);
        const uint32_t src = (uint32_t) s.kv_source[il];
        std::vector<vecd> next(n);
        for (size_t t = 0; t < n; t++) {
            const vecd q = mv(f.at(p + "attn_q.weight"), h[t], H * s.k_mla);
            vecd att(H * s.v_mla, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                const double fac =
                    std::log1p((double) t) * f.at(p + "attn_ssmax.weight")[hh] + f.at(p + "attn_ssmax.bias")[hh];
                // expanded keys: k_nope = K_b^T latent; rotary part from the source layer's cache
                vecd q_pe(R, 0.0);
                if (roped) {
                    // Within a head's query the rotary part comes after the nope expanded values,
                    // so the copy starts at nope and takes R values up to the next head.
                    std::copy(q.begin() + hh * s.k_mla + nope, q.begin() + (hh + 1) * s.k_mla, q_pe.begin());
                    rope(q_pe.data(), t);
                }
                std::vector<double> sc;
                for (int j : sel[t]) {
                    double d = 0.0;
                    for (size_t i = 0; i < nope; i++) {
                        double k_nope = 0.0;
                        for (size_t c = 0; c < L; c++) {
                            // Expands the latent on the fly with this layer's own matrix, even
                            // when the latent comes from another layer's cache. The row of latent
                            // component c in head hh starts at (hh * L + c) * nope, matching the
                            // shape the fixture writes.
                            k_nope += (double) f.at(p + "attn_k_b.weight")[(hh * L + c) * nope + i] * lat[src][j][c];
                        }
                        d += q[hh * s.k_mla + i] * k_nope;
                    }
                    for (size_t i = 0; i < R; i++) {
                        d += q_pe[i] * kpe[src][j][i];
                    }
                    // The divisor is the root of the whole key width, sqrt(16) = 4, on rope layers
                    // too, since expanded and rotary parts together make up k_mla. The head's
                    // position factor scales the score before the softmax.
                    sc.push_back(fac * d / std::sqrt((double) s.k_mla));
                }
                // sel[t] is never empty here, because a token is always among its own candidates,
                // so the maximum exists. Subtracting it makes the largest exponent 0 and keeps exp
                // from overflowing.
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t r = 0; r < sel[t].size(); r++) {
                    const int j = sel[t][r];
                    for (size_t jj = 0; jj < s.v_mla; jj++) {
                        double v = 0.0;
                        for (size_t c = 0; c < L; c++) {
                            // The value expansion is stored with the latent contiguous, so here
                            // the row belongs to the output component, the other way round from
                            // the key expansion.
                            v += (double) f.at(p + "attn_v_b.weight")[(hh * s.v_mla + jj) * L + c] * lat[src][j][c];
                        }
                        att[hh * s.v_mla + jj] += sc[r] / sum * v;
                    }
                }
            }
            const vecd o = mv(f.at(p + "attn_output.weight"), att, E);
            vecd inp(E);
            for (size_t e = 0; e < E; e++) {
                inp[e] = o[e] + x[t][e];
            }
            const vecd y = ref_mla_ffn(s, f, il, ref_rms_norm(inp, f.at(p + "ffn_norm.weight"), s.eps));
            next[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                next[t][e] = y[e] + inp[e];
            }
        }
        x = next;
    }
    for (size_t t = 0; t < n; t++) {
        vecd l = mv(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps), s.n_vocab);
        if (s.softcap != 0.0f) {
            for (double & v : l) {
                // Bounds each logit to the open range from -softcap to softcap while keeping the
                // order: with a cap of 3, a logit of 3 becomes 3 * tanh(1) = 2.285.
                v = s.softcap * std::tanh(v / s.softcap);
            }
        }
        out.logits.push_back(l);
    }
    return out;
}

// The integer values of the "top_k" selections a graph computes.
struct selection_log {
    std::map<std::string, std::vector<int64_t>> values;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<selection_log *>(user_data);
        const std::string name = nabla_get_name(t);
        // The callback runs twice for a wanted tensor: first to ask whether its data is needed,
        // then with the data computed. Names containing a space are turned down, so tensors that
        // merely extend the selection's name do not get in.
        if (ask) {
            return name.rfind("top_k-", 0) == 0 && name.find(' ') == std::string::npos;
        }
        const size_t n = (size_t) nabla_nelements(t);
        std::vector<int64_t> & v = log->values[name];
        v.assign(n, 0);
        // Both integer widths are stored as 64-bit, so the test does not depend on which one the
        // graph uses for its indices.
        if (t->type == NABLA_TYPE_I32) {
            std::vector<int32_t> raw(n);
            nabla_backend_tensor_get(t, raw.data(), 0, nabla_nbytes(t));
            std::copy(raw.begin(), raw.end(), v.begin());
        } else if (t->type == NABLA_TYPE_I64) {
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
        }
        // Returning true lets the graph computation carry on after the values were read.
        return true;
    }
};

}   // namespace

// A top-k at least the cache size gives dense attention; the absorbed graph equals the expanded
// reference over rope and rope-less layers, a layer reading layer 1's cache and a shared indexer
// layer; also with the logit cap, and as split batches.
TEST(ArchMistralLarge4, DenseWhenTopKCoversCache) {
    real_kv_cache_class kv;
    model_dir dir;
    for (float cap : {0.0f, 3.0f}) {
        SCOPED_TRACE(cap);
        ml4_spec s;
        // Larger than the fixture's context length of 256, so the selection can never leave a key
        // out and the dense reference applies.
        s.top_k = 512;
        s.softcap = cap;
        const arch_fixture f = make_ml4_fixture(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ml4-dense", &log);
        ASSERT_NE(model, nullptr) << log;
        // An exact comparison works because the cap is stored and read back as a float. For 0 the
        // fixture omits the key, so this also checks the default.
        EXPECT_EQ(model->hparams.f_final_logit_softcapping, cap);
        const ml4_result ref = ml4_reference(s, f, TOKENS, false);
        // Each split gets a fresh context, so the cache starts empty and the 3 + 5 run has to take
        // its first three keys from the earlier batch.
        for (const std::vector<size_t> & split : {std::vector<size_t>{8}, std::vector<size_t>{3, 5}}) {
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const auto rows = decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab);
            EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4) << split.size();
        }
    }
}

// With top-k 3 each token attends exactly to the cells the scalar indexer picks: the "top_k"
// selections match as sets, and the logits match the sparse reference.
TEST(ArchMistralLarge4, SparseSelectionMatchesIndexer) {
    real_kv_cache_class kv;
    model_dir dir;
    ml4_spec s;
    // From position 3 on a token has more candidates than it may keep, so five of the eight tokens
    // really drop keys, while the first three keep all of theirs.
    s.top_k = 3;
    const arch_fixture f = make_ml4_fixture(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ml4-sparse", &log);
    ASSERT_NE(model, nullptr) << log;
    const ml4_result ref = ml4_reference(s, f, TOKENS, true);
    const ml4_result dense = ml4_reference(s, f, TOKENS, false);
    // Guards the test itself: if the sparse and dense references gave nearly the same last row, a
    // model that ignored the selection would pass. The row is converted to float because the first
    // argument holds float rows and the second double ones.
    EXPECT_GT(
        max_abs_diff({std::vector<float>(ref.logits.back().begin(), ref.logits.back().end())}, {dense.logits.back()}),
        1e-3);   // the selection matters for this fixture
    // layer 1's selection carries layer 2's name: the shared layer names it again
    selection_log names;
    arch_ctx_options o;
    o.cb_eval = selection_log::eval;
    o.cb_eval_user_data = &names;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    // All tokens go in one batch, so each named selection covers the whole sequence and can be
    // read below as one row per token.
    const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    {
        // the indexer keys of earlier batches stay in their cache
        arch_context_ptr split = make_arch_context(model.get());
        // Created without the callback, so this run does not overwrite the selections recorded
        // above.
        ASSERT_NE(split, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(split.get(), TOKENS, {}, {3, 5}, s.n_vocab), ref.logits), 2e-4);
    }
    for (uint32_t il : {0u, 1u}) {
        const std::vector<int64_t> & top = names.values[il == 0 ? "top_k-0" : "top_k-2"];
        // Eight tokens with three picks each, 24 indices in all; token t owns the three starting
        // at t * 3.
        ASSERT_EQ(top.size(), TOKENS.size() * s.top_k) << il;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            std::vector<int> got;
            for (size_t r = 0; r < s.top_k; r++) {
                const int j = (int) top[t * s.top_k + r];
                // Comparing a cell with a token index works because the context is new and the
                // tokens fill it in order, making cell j hold position j. Token 0 has one valid
                // cell, so its two other picks are dropped here.
                if (j <= (int) t) {   // cells past the token are masked anyway
                    got.push_back(j);
                }
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, ref.picked[il][t]) << "layer " << il << " token " << t;
        }
    }
}

// One table of loads and their exact errors.
TEST(ArchMistralLarge4, LoadTable) {
    real_kv_cache_class kv;
    model_dir dir;
    // Each row edits a default spec before the fixture is built, so a row states only what sets it
    // apart.
    struct row {
        const char * what;
        std::function<void(ml4_spec &)> edit;
        const char * error;   // null: loads
    };
    const row rows[] = {
        {"defaults", [](ml4_spec &) {}, nullptr},
        {"no indexer types: all full",
         [](ml4_spec & s) {
             // With the key left out, the loader is to treat every layer as full. The array is
             // still set to all ones so that the fixture writes indexer weights for layer 2 as
             // well.
             s.write_indexer = false;
             s.indexer = {1, 1, 1};
         },
         nullptr},
        {"shared first layer",
         [](ml4_spec & s) {
             // Layer 0 has no earlier layer whose selection it could reuse.
             s.indexer = {0, 1, 1};
         },
         "the first layer must have a full indexer"},
        {"forward source",
         [](ml4_spec & s) {
             // Layer 1 points at layer 2, whose cache is not yet filled when layer 1 runs.
             s.kv_source = {0, 2, 2};
         },
         "invalid KV source layer 2 for layer 1"},
        {"borrowing source",
         [](ml4_spec & s) {
             // Layer 2 points at layer 1, which itself reads layer 0 and so has no cache. All four
             // layers are without rope, so a rope mismatch cannot be what triggers the error.
             s.rope = {0, 0, 0, 0};
             s.indexer = {1, 1, 1, 1};
             s.kv_source = {0, 0, 1, 3};
         },
         "invalid KV source layer 1 for layer 2"},
        {"rope mismatch",
         [](ml4_spec & s) {
             // Layer 0 uses rope and layer 1 does not, so their cached keys differ in layout: 16 +
             // 8 values against 16.
             s.kv_source = {0, 0, 2};
         },
         "invalid KV source layer 0 for layer 1"},
        {"zero MLA widths", [](ml4_spec & s) { s.zero_mla = true; }, "MISTRAL_LARGE4 architecture requires MLA"},
        {"no experts",
         [](ml4_spec & s) {
             s.n_expert = 0;
             s.n_expert_used = 0;
         },
         "n_expert must be > 0"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        ml4_spec s;
        r.edit(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(make_ml4_fixture(s), dir, "ml4-load", &log);
        if (r.error != nullptr) {
            EXPECT_EQ(model, nullptr);
            // Searches the captured log for the message, so a load that fails for some other
            // reason does not pass as the expected one.
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
            continue;
        }
        ASSERT_NE(model, nullptr) << log;
        const tarn_hparams & hp = model->hparams;
        for (uint32_t il = 0; il < hp.n_layer(); il++) {
            // Without the types key every layer must report a full indexer; otherwise the flag has
            // to follow the array that was written.
            EXPECT_EQ(hp.is_indexer_full(il), !s.write_indexer || s.full(il)) << il;
        }
        EXPECT_EQ(hp.f_final_logit_softcapping, 0.0f);
        EXPECT_EQ(model->type_name(), "?B");
    }
}

}   // namespace mistral_large4_tests
