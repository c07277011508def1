// The "openelm" decoder with layers of different widths: each layer's fused projection split by its
// own head counts, per-head Q/K norms before rope, the embedding matrix as head; against the scalar
// reference layer by layer, with split decodes and the load table.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The head size HK is fixed on its own and not derived from E: 2, 4 and 3 heads give attention
// widths of 16, 32 and 24 against an embedding of 16. Token ids must stay below V.
constexpr uint32_t E = 16, HK = 8, V = 48;

// Query heads, key/value heads and feed-forward width of one layer. In the shapes used here nkv
// divides nh, so the query heads share the key/value heads evenly.
struct elm_layer {
    uint32_t nh, nkv, ff;
};

// One layer's shape as an arch_spec (the reference reads the layer's unfused weights).
arch_spec layer_spec(const elm_layer & l) {
    // The layer count is not set, because the caller passes the layer index to run_layer itself.
    // The epsilon keeps its arch_spec default, which has to agree with the 1e-5 that elm_file
    // writes or the layer norms would drift from the model's.
    arch_spec s;
    s.arch = "openelm";
    s.n_embd = E;
    s.n_head = l.nh;
    s.n_head_kv = l.nkv;
    s.n_ff = l.ff;
    s.n_vocab = V;
    s.head_dim_all = HK;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.neox = true;
    s.tied_output = true;
    return s;
}

// A file of the given layers; with_output adds an "output" weight the model must not use.
arch_fixture elm_file(const std::vector<elm_layer> & layers, bool with_output) {
    // The fixture carries two views of the same weights: f.w is what the model loads, and f.at()
    // is what the reference reads. A weight changed in one must change in the other.
    arch_fixture f;
    nabf_writer & w = f.w;
    const uint32_t n = (uint32_t) layers.size();
    w.add_str("general.architecture", "openelm");
    w.add_u32("openelm.context_length", 256);
    w.add_u32("openelm.embedding_length", E);
    w.add_u32("openelm.block_count", n);
    // One entry per layer, in layer order. WIDTHS gives head counts {2, 4, 3}, key/value counts
    // {1, 2, 1} and widths {16, 24, 20}.
    std::vector<int32_t> nh, nkv, ff;
    for (const elm_layer & l : layers) {
        nh.push_back((int32_t) l.nh);
        nkv.push_back((int32_t) l.nkv);
        ff.push_back((int32_t) l.ff);
    }
    w.add_arr("openelm.attention.head_count", nh);
    w.add_arr("openelm.attention.head_count_kv", nkv);
    w.add_arr("openelm.feed_forward_length", ff);
    // The head size has to be stated: dividing E by the head count would give 8 and 4 for the
    // first two layers and no whole number for the 3 heads of the last.
    w.add_u32("openelm.attention.key_length", HK);
    w.add_u32("openelm.attention.value_length", HK);
    w.add_f32("openelm.rope.freq_base", 10000.0f);
    w.add_f32("openelm.attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < V; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    // The seed moves on with each weight, so no two tensors repeat the same values and a mix-up of
    // tensors or layers shows in the logits. An added "output" weight shifts the seeds of all
    // layers after it, which is harmless because the reference reads the same fixture.
    uint32_t seed = 7;
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, seed++);
    if (with_output) {
        add_arch_weight(f, "output.weight", {E, V}, 1.0f, 0.0f, seed++);
    }
    // One over the square root of the input width, here 0.25, keeps a projected sum from growing
    // with the number of inputs.
    const float s_in = 1.0f / std::sqrt((float) E);
    for (uint32_t il = 0; il < n; il++) {
        const elm_layer & l = layers[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed++);
        // the reference reads the parts; the file holds them fused, queries first
        std::vector<float> fused;
        // This order fixes the row order of the fused tensor. Keys and values both have nkv heads,
        // hence the factor 2 in the row count below.
        const std::pair<const char *, uint32_t> parts[] = {{"attn_q", l.nh}, {"attn_k", l.nkv}, {"attn_v", l.nkv}};
        for (const auto & part : parts) {
            std::mt19937 rng(seed++);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            // E is the contiguous dimension, so appending whole parts stacks their rows. Layer 1
            // gets 32 query, 16 key and 16 value rows, 64 in all.
            std::vector<float> v((size_t) E * HK * part.second);
            for (float & x : v) {
                x = s_in * dist(rng);
            }
            fused.insert(fused.end(), v.begin(), v.end());
            // The separate part goes into the map alone and not to the writer, so the file holds
            // no attn_q, attn_k or attn_v weight for the model to fall back on.
            f.weights[p + part.first + ".weight"] = v;
        }
        w.add_tensor_f32(p + "attn_qkv.weight", {E, (int64_t) (l.nh + 2 * l.nkv) * HK}, fused);
        add_arch_weight(f, p + "attn_q_norm.weight", {HK}, 0.25f, 1.0f, seed++);
        add_arch_weight(f, p + "attn_k_norm.weight", {HK}, 0.25f, 1.0f, seed++);
        // The input width is that of the joined query heads, nh * HK, and not E; for layer 1 that
        // is 32 values projected back to 16.
        add_arch_weight(f, p + "attn_output.weight", {(int64_t) l.nh * HK, E}, 1.0f / std::sqrt((float) (l.nh * HK)),
                        0.0f, seed++);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed++);
        add_arch_weight(f, p + "ffn_gate.weight", {E, l.ff}, s_in, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_up.weight", {E, l.ff}, s_in, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_down.weight", {l.ff, E}, 1.0f / std::sqrt((float) l.ff), 0.0f, seed++);
    }
    return f;
}

std::vector<std::vector<double>> elm_reference(const std::vector<elm_layer> & layers, const arch_fixture & f,
                                               const std::vector<int32_t> & tokens) {
    const std::vector<int32_t> pos = positions_from(0, tokens.size());
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x;
    for (int32_t t : tokens) {
        // Token t owns the floats from t * E up to (t + 1) * E; token 4 reads 64 to 79, widened to
        // double.
        x.emplace_back(te.begin() + (size_t) t * E, te.begin() + (size_t) (t + 1) * E);
    }
    for (uint32_t il = 0; il < layers.size(); il++) {
        const arch_spec s = layer_spec(layers[il]);
        // A reference is built anew for each layer because its spec holds a single set of widths;
        // il still picks the layer's own weights, and x carries the result on to the next layer.
        x = arch_reference(s, f).run_layer(il, x, pos);
    }
    std::vector<std::vector<double>> logits;
    for (const auto & row : x) {
        // The head is the token table even when the fixture has an "output" weight, so a model
        // that used the stray weight would miss these logits.
        logits.push_back(ref_matvec(te, ref_rms_norm(row, f.at("output_norm.weight"), 1e-5)));
    }
    return logits;
}

// Eight tokens, to fit the 3 + 5 split, including the first id 0 and the last id 47 of the
// vocabulary.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 47, 13, 40};
// Neighbouring layers differ in all three widths, so applying one layer's counts to the next
// cannot go unnoticed. The fused row counts are 32, 64 and 40.
const std::vector<elm_layer> WIDTHS = {{2, 1, 16}, {4, 2, 24}, {3, 1, 20}};

}   // namespace

// Layers of different widths equal the reference (with or without a file "output", which is not
// used); one micro-batch, 3 + 5 and token by token agree.
TEST(ArchOpenelm, PerLayerWidthsAgainstReference) {
    model_dir dir;
    for (bool with_output : {false, true}) {
        SCOPED_TRACE(with_output);
        const arch_fixture f = elm_file(WIDTHS, with_output);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "openelm");
        ASSERT_NE(model, nullptr);
        // Compares the tensor pointers themselves, so the head must be the same tensor as the
        // token table and not a copy with equal values.
        EXPECT_EQ(model->output, model->tok_embd);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, V);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, elm_reference(WIDTHS, f, TOKENS)), 1e-4);
    }
}

// Each layer's fused projection has (n_head + 2 n_head_kv) * head size rows and splits by its own counts.
TEST(ArchOpenelm, PerLayerHeadSplit) {
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(elm_file(WIDTHS, false), dir, "openelm-split");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, V).size(), TOKENS.size());
    for (uint32_t il = 0; il < WIDTHS.size(); il++) {
        SCOPED_TRACE(il);
        const elm_layer & l = WIDTHS[il];
        EXPECT_EQ(model->layers[il].wqkv->ne[1], (int64_t) (l.nh + 2 * l.nkv) * HK);
        const std::string sfx = "-" + std::to_string(il);
        // Asserted before the lookup, since operator[] on a map would insert an entry for a
        // missing name.
        ASSERT_EQ(log.shapes.count("Vcur" + sfx), 1u);
        // Dimension 1 counts the key/value heads, so it must read 1, 2 and 1 along the layers,
        // whereas the feed-forward output returns to E in all of them.
        EXPECT_EQ(log.shapes["Vcur" + sfx][1], (int64_t) l.nkv);
        EXPECT_EQ(log.shapes["ffn_out" + sfx][0], (int64_t) E);
    }
}

// Size labels by layer count.
TEST(ArchOpenelm, LoadTable) {
    model_dir dir;
    // The last row is a count without a label of its own and gets the "?B" fallback.
    const std::pair<uint32_t, const char *> rows[] = {{16, "270M"}, {20, "450M"}, {28, "1B"}, {36, "3B"}, {3, "?B"}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.first);
        std::vector<elm_layer> layers(r.first, elm_layer{2, 1, 8});
        arch_model_ptr m = load_arch_fixture_quiet(elm_file(layers, false), dir, "openelm-load");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, tarn_model_type_code(r.second));
    }
}
