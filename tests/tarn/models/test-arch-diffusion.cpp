// Architecture tests of the diffusion family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "gemma4-reference.h"
#include "models/diffusion/diffusion.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "abort-capture.h"
#include "graph-builder-env.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

// The canvas diffusion decoder: a whole micro-batch of prompt and canvas rows gives the canvas
// logits of a prompt stored in two prefill chunks followed by a decode step; self-conditioning
// against a scalar double-precision reference of its block, read from the device buffer or from
// host logits alike; a zero output factor adds nothing; flash attention agrees within half-float
// rounding; contexts keep their own phase and stores; misuse fails the decode instead of reading
// unwritten inputs; the load refusals.
namespace diffusion_gemma_tests {

namespace {

using namespace gemma4_ref;
using rows_t = std::vector<std::vector<float>>;

constexpr int64_t N_EMBD = 16, N_HEAD = 2, N_HEAD_KV = 1, HD_FULL = 16, HD_SWA = 8, N_FF = 24, N_VOCAB = 32;
constexpr int64_t N_EXPERT = 4, N_EXPERT_USED = 2, N_FF_EXP = 12;
constexpr uint32_t N_LAYER = 3, N_SWA = 3, CANVAS = 4;
constexpr double EPS = 1e-6;

// prompt of 6 tokens, canvas of 4
const std::vector<int32_t> PROMPT = {3, 17, 5, 28, 9, 12};
const std::vector<int32_t> CANVAS_TOKENS = {31, 31, 7, 31};

struct dg_spec {
    uint32_t canvas_length = CANVAS;
    bool self_cond = true;
    uint32_t value_len = HD_FULL;
    uint32_t value_len_swa = HD_SWA;
};

bool is_swa(uint32_t il) { return il != 2; }

arch_fixture dg_file(const dg_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "diffusion-gemma";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", N_EMBD);
    w.add_u32(a + ".block_count", N_LAYER);
    w.add_u32(a + ".feed_forward_length", N_FF);
    w.add_u32(a + ".attention.head_count", N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", N_HEAD_KV);
    w.add_u32(a + ".attention.key_length", HD_FULL);
    w.add_u32(a + ".attention.value_length", s.value_len);
    w.add_u32(a + ".attention.key_length_swa", HD_SWA);
    w.add_u32(a + ".attention.value_length_swa", s.value_len_swa);
    w.add_u32(a + ".rope.dimension_count", HD_FULL);
    w.add_u32(a + ".rope.dimension_count_swa", HD_SWA);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".rope.freq_base_swa", 1000.0f);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    std::vector<uint32_t> pattern;
    for (uint32_t il = 0; il < N_LAYER; il++) {
        pattern.push_back(is_swa(il) ? 1 : 0);
    }
    w.add_arr(a + ".attention.sliding_window_pattern", pattern);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    w.add_f32(a + ".final_logit_softcapping", 30.0f);
    w.add_u32(a + ".expert_count", N_EXPERT);
    w.add_u32(a + ".expert_used_count", N_EXPERT_USED);
    w.add_u32(a + ".expert_feed_forward_length", N_FF_EXP);
    w.add_u32("diffusion.canvas_length", s.canvas_length);
    add_test_vocab(w, N_VOCAB);

    const int64_t E = N_EMBD;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, N_VOCAB}, 0.5f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    if (s.self_cond) {
        add_arch_weight(f, "self_cond_pre_norm.weight", {E}, 0.25f, 1.0f, 3);
        add_arch_weight(f, "self_cond_gate.weight", {E, N_FF}, ie, 0.0f, 4);
        add_arch_weight(f, "self_cond_up.weight", {E, N_FF}, ie, 0.0f, 5);
        add_arch_weight(f, "self_cond_down.weight", {N_FF, E}, 0.5f, 0.0f, 6);
    }
    add_arch_weight(f, "rope_freqs.weight", {HD_FULL / 2}, 0.5f, 1.5f, 7);
    for (uint32_t il = 0; il < N_LAYER; il++) {
        const uint32_t seed = 100 + 40 * il;
        const int64_t D = is_swa(il) ? HD_SWA : HD_FULL;
        const int64_t X = N_EXPERT, F = N_FF_EXP;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, D * N_HEAD}, ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {E, D * N_HEAD_KV}, ie, 0.0f, seed + 2);
        if (il != 1) {   // layer 1 reads its values from the key projection
            add_arch_weight(f, blk(il, "attn_v.weight"), {E, D * N_HEAD_KV}, ie, 0.0f, seed + 3);
        }
        add_arch_weight(f, blk(il, "attn_output.weight"), {D * N_HEAD, E}, 0.25f, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {D}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {D}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "layer_output_scale.weight"), {1}, 0.2f, 0.8f, seed + 8);
        add_arch_weight(f, blk(il, "enc_layer_output_scale.weight"), {1}, 0.2f, 1.2f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, N_FF}, ie, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, N_FF}, ie, 0.0f, seed + 12);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {N_FF, E}, 0.2f, 0.0f, seed + 13);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 14);
        add_arch_weight(f, blk(il, "ffn_gate_inp.weight"), {E, X}, 1.0f, 0.0f, seed + 15);
        add_arch_weight(f, blk(il, "ffn_gate_inp.scale"), {E}, 0.25f, 1.0f, seed + 16);
        add_arch_weight(f, blk(il, "pre_ffw_norm_2.weight"), {E}, 0.25f, 1.0f, seed + 17);
        add_arch_weight(f, blk(il, "post_ffw_norm_1.weight"), {E}, 0.25f, 1.0f, seed + 18);
        add_arch_weight(f, blk(il, "post_ffw_norm_2.weight"), {E}, 0.25f, 1.0f, seed + 19);
        add_arch_weight(f, blk(il, "ffn_gate_exps.weight"), {E, F, X}, ie, 0.0f, seed + 20);
        add_arch_weight(f, blk(il, "ffn_up_exps.weight"), {E, F, X}, ie, 0.0f, seed + 21);
        add_arch_weight(f, blk(il, "ffn_down_exps.weight"), {F, E, X}, 0.25f, 0.0f, seed + 22);
    }
    return f;
}

std::vector<int32_t> positions(int32_t p0, size_t n) { return positions_from(p0, n); }

// One micro-batch of tokens at positions p0, p0 + 1, ...; every row an output.
rows_t run(tarn_context * ctx, const std::vector<int32_t> & tokens, int32_t p0) {
    return decode_rows(ctx, tokens, positions(p0, tokens.size()), {tokens.size()}, N_VOCAB);
}

// The prompt stored in two chunks (4 then 2 tokens); the prompt rows' logits.
rows_t prefill(tarn_context * ctx, const std::vector<int32_t> & prompt) {
    const int64_t n = (int64_t) prompt.size();
    EXPECT_TRUE(tarn_set_diffusion_phase(ctx, DIFFUSION_PHASE_PREFILL, n, 0));
    rows_t out = run(ctx, std::vector<int32_t>(prompt.begin(), prompt.begin() + 4), 0);
    EXPECT_TRUE(tarn_set_diffusion_phase(ctx, DIFFUSION_PHASE_PREFILL, n, 4));
    const rows_t rest = run(ctx, std::vector<int32_t>(prompt.begin() + 4, prompt.end()), 4);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A decode step of the canvas over the stored prompt.
rows_t decode_step(tarn_context * ctx, const std::vector<int32_t> & canvas, int64_t n_prompt) {
    EXPECT_TRUE(tarn_set_diffusion_phase(ctx, DIFFUSION_PHASE_DECODE, n_prompt, 0));
    return run(ctx, canvas, (int32_t) n_prompt);
}

rows_t slice(const rows_t & r, size_t from, size_t to) { return rows_t(r.begin() + from, r.begin() + to); }

std::vector<int32_t> prompt_and_canvas() {
    std::vector<int32_t> all = PROMPT;
    all.insert(all.end(), CANVAS_TOKENS.begin(), CANVAS_TOKENS.end());
    return all;
}

std::vector<float> flat(const rows_t & r) {
    std::vector<float> out;
    for (const auto & row : r) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Seeded previous logits of the canvas, n_vocab per row.
std::vector<float> random_logits(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> v((size_t) (N_VOCAB * CANVAS));
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

struct loaded {
    model_dir dir;
    arch_fixture f;
    arch_model_ptr model;
    explicit loaded(const dg_spec & s = {}) : f(dg_file(s)) {
        std::string log;
        model = load_arch_fixture_quiet(f, dir, "dg", &log);
        EXPECT_NE(model, nullptr) << log;
    }
};

// The canvas rows after self-conditioning, in double precision: the scaled token rows plus
// out_scale times the gated block over the expected embedding of softmax(in_scale * logits), RMS
// normalised. The transposed embedding is held in half precision.
std::vector<std::vector<double>> self_cond_reference(const arch_fixture & f, const std::vector<int32_t> & tokens,
                                                     const std::vector<float> & logits, double in_scale,
                                                     double out_scale) {
    const std::vector<float> & emb = f.weights.at("token_embd.weight");
    const double s = std::sqrt((double) N_EMBD);
    std::vector<std::vector<double>> out;
    for (size_t c = 0; c < tokens.size(); c++) {
        std::vector<double> p((size_t) N_VOCAB);
        double mx = -1e300, sum = 0.0;
        for (int64_t v = 0; v < N_VOCAB; v++) {
            p[v] = in_scale * logits[c * N_VOCAB + v];
            mx = std::max(mx, p[v]);
        }
        for (double & x : p) {
            x = std::exp(x - mx);
            sum += x;
        }
        std::vector<double> e((size_t) N_EMBD, 0.0);
        for (int64_t v = 0; v < N_VOCAB; v++) {
            for (int64_t i = 0; i < N_EMBD; i++) {
                e[i] += p[v] / sum * round_to_half(emb[v * N_EMBD + i]);
            }
        }
        for (double & x : e) {
            x *= s;
        }
        const std::vector<double> h = ref_rms_norm(e, f.weights.at("self_cond_pre_norm.weight"), EPS);
        const std::vector<double> g = ref_matvec(f.weights.at("self_cond_gate.weight"), h);
        const std::vector<double> u = ref_matvec(f.weights.at("self_cond_up.weight"), h);
        std::vector<double> mid(g.size());
        for (size_t i = 0; i < g.size(); i++) {
            mid[i] = gelu(g[i]) * u[i];
        }
        const std::vector<double> m = ref_matvec(f.weights.at("self_cond_down.weight"), mid);
        std::vector<double> y((size_t) N_EMBD);
        double ss = 0.0;
        for (int64_t i = 0; i < N_EMBD; i++) {
            y[i] = s * emb[tokens[c] * N_EMBD + i] + out_scale * m[i];
            ss += y[i] * y[i];
        }
        const double r = 1.0 / std::sqrt(ss / N_EMBD + EPS);
        for (double & x : y) {
            x *= r;
        }
        out.push_back(y);
    }
    return out;
}

double gap(const rows_t & a, const rows_t & b) { return max_abs_diff(a, b); }

// The whole micro-batch (P prompt rows then canvas rows, self-conditioning off) in double
// precision: logits of every row.
std::vector<vecd> full_batch_reference(const arch_fixture & f, const std::vector<int32_t> & tokens, size_t P) {
    const size_t T = tokens.size(), E = N_EMBD;
    std::vector<vecd> x(T, vecd(E));
    for (size_t t = 0; t < T; t++) {
        for (size_t e = 0; e < E; e++) {
            x[t][e] = f.at("token_embd.weight")[tokens[t] * E + e] * std::sqrt((double) E);
        }
        if (t >= P) {
            x[t] = rms(x[t], nullptr);
        }
    }
    auto sees = [&](size_t q, size_t k, bool window) {
        if (q < P) {
            return k <= q && (!window || q - k < N_SWA);
        }
        return !window || k + N_SWA >= P + 1;
    };
    for (uint32_t il = 0; il < N_LAYER; il++) {
        const bool full = !is_swa(il);
        const size_t D = full ? HD_FULL : HD_SWA;
        std::vector<vecd> q(T), K(T), V(T);
        for (size_t t = 0; t < T; t++) {
            const vecd h = rms(x[t], &f.at(blk(il, "attn_norm.weight")));
            q[t] = mv(f.at(blk(il, "attn_q.weight")), h, D * N_HEAD);
            norm_rope(q[t], N_HEAD, D, &f.at(blk(il, "attn_q_norm.weight")), (int) t, true, full,
                      f.at("rope_freqs.weight"));
            K[t] = mv(f.at(blk(il, "attn_k.weight")), h, D * N_HEAD_KV);
            const std::vector<float> * wv = f.find(blk(il, "attn_v.weight"));
            V[t] = wv != nullptr ? mv(*wv, h, D * N_HEAD_KV) : K[t];
            norm_rope(K[t], N_HEAD_KV, D, &f.at(blk(il, "attn_k_norm.weight")), (int) t, true, full,
                      f.at("rope_freqs.weight"));
            norm_rope(V[t], N_HEAD_KV, D, nullptr, 0, false, full, {});
        }
        for (size_t t = 0; t < T; t++) {
            vecd o(D * N_HEAD, 0.0);
            for (size_t hh = 0; hh < N_HEAD; hh++) {
                vecd sc(T, 0.0);
                double mx = -INFINITY;
                for (size_t j = 0; j < T; j++) {
                    if (!sees(t, j, !full)) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t e = 0; e < D; e++) {
                        d += q[t][hh * D + e] * K[j][e];
                    }
                    sc[j] = d;
                    mx = std::max(mx, d);
                }
                double sum = 0.0;
                for (size_t j = 0; j < T; j++) {
                    sc[j] = sees(t, j, !full) ? std::exp(sc[j] - mx) : 0.0;
                    sum += sc[j];
                }
                for (size_t j = 0; j < T; j++) {
                    for (size_t e = 0; e < D; e++) {
                        o[hh * D + e] += sc[j] / sum * V[j][e];
                    }
                }
            }
            vecd a = rms(mv(f.at(blk(il, "attn_output.weight")), o, E), &f.at(blk(il, "post_attention_norm.weight")));
            for (size_t e = 0; e < E; e++) {
                a[e] += x[t][e];
            }
            const vecd m = ffn_with_experts(f, il, a, N_FF, N_EXPERT, N_EXPERT_USED, N_FF_EXP);
            vecd y = rms(m, &f.at(blk(il, "post_ffw_norm.weight")));
            const double scale =
                f.at(blk(il, t < P ? "enc_layer_output_scale.weight" : "layer_output_scale.weight"))[0];
            for (size_t e = 0; e < E; e++) {
                y[e] = (y[e] + a[e]) * scale;
            }
            x[t] = y;
        }
    }
    std::vector<vecd> out;
    for (size_t t = 0; t < T; t++) {
        vecd z = mv(f.at("token_embd.weight"), rms(x[t], &f.at("output_norm.weight")), N_VOCAB);
        for (double & v : z) {
            v = std::tanh(v / 30.0) * 30.0;
        }
        out.push_back(z);
    }
    return out;
}

}   // namespace

// The whole micro-batch against the scalar decoder: 10 rows with a canvas of 4 (6 causal prompt
// rows, scaled for the encoder side, unnormalised at the input) and 3 rows (all canvas); the
// reference with the prompt rows treated as canvas differs.
TEST(ArchDiffusionGemma, WholeBatchMatchesReference) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    // GELU reads a half-precision table, emulated by the reference; an input whose f32 sum lands on
    // the other side of a half rounding step moves an activation by about 1e-3
    constexpr double TOL = 5e-3;
    arch_context_ptr ctx = make_arch_context(m.model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> all = prompt_and_canvas();
    const auto want = full_batch_reference(m.f, all, PROMPT.size());
    EXPECT_LT(max_abs_diff(run(ctx.get(), all, 0), want), TOL);
    const auto as_canvas = full_batch_reference(m.f, all, 0);
    double moved = 0.0;
    for (size_t t = 0; t < all.size(); t++) {
        for (int64_t k = 0; k < N_VOCAB; k++) {
            moved = std::max(moved, std::fabs(as_canvas[t][k] - want[t][k]));
        }
    }
    EXPECT_GT(moved, 0.2);
    const std::vector<int32_t> three = {4, 8, 15};
    EXPECT_LT(max_abs_diff(run(ctx.get(), three, 0), full_batch_reference(m.f, three, 0)), TOL);
}

// Prompt rows then canvas rows in one micro-batch give, for the canvas, the logits of a decode step
// over the prompt stored in two prefill chunks, and for the prompt the prefill chunks' logits;
// with self-conditioning off and on (host logits).
TEST(ArchDiffusionGemma, WholeBatchEqualsPrefillThenDecode) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    const std::vector<float> prev = random_logits(11);
    for (const bool sc : {false, true}) {
        SCOPED_TRACE(sc);
        arch_context_ptr ctx = make_arch_context(m.model.get());
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(tarn_set_diffusion_self_cond(ctx.get(), sc, false, 0.7f, 0.9f));
        ASSERT_TRUE(tarn_set_diffusion_sc_logits(ctx.get(), prev.data(), prev.size()));
        ASSERT_TRUE(tarn_set_diffusion_phase(ctx.get(), DIFFUSION_PHASE_FULL, 0, 0));
        const rows_t full = run(ctx.get(), prompt_and_canvas(), 0);
        ASSERT_EQ(full.size(), PROMPT.size() + CANVAS);
        const rows_t pre = prefill(ctx.get(), PROMPT);
        ASSERT_EQ(pre.size(), PROMPT.size());
        const rows_t dec = decode_step(ctx.get(), CANVAS_TOKENS, (int64_t) PROMPT.size());
        ASSERT_EQ(dec.size(), (size_t) CANVAS);
        EXPECT_LT(gap(slice(full, PROMPT.size(), full.size()), dec), 1e-4);
        EXPECT_LT(gap(slice(full, 0, PROMPT.size()), pre), 1e-4);
        // the prompt matters to the canvas: a different stored prompt moves its logits
        std::vector<int32_t> other = PROMPT;
        other[0] = 20;
        other[5] = 1;
        prefill(ctx.get(), other);
        EXPECT_GT(gap(decode_step(ctx.get(), CANVAS_TOKENS, (int64_t) PROMPT.size()), dec), 1e-3);
    }
}

// The canvas rows entering the first layer against the scalar block, for a few factor pairs; a
// zero output factor leaves the normalised token rows, equal to self-conditioning off.
TEST(ArchDiffusionGemma, SelfConditioningMatchesReference) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    const std::vector<float> prev = random_logits(5);
    struct row {
        float in_scale, out_scale;
    };
    for (const row & r : {row{1.0f, 0.0f}, row{1.0f, 0.8f}, row{0.3f, 1.5f}}) {
        SCOPED_TRACE(r.out_scale);
        arch_name_log names;
        names.watch = {"inp_region"};
        arch_context_ptr ctx = make_arch_context(m.model.get(), names.options());
        ASSERT_NE(ctx, nullptr);
        prefill(ctx.get(), PROMPT);
        ASSERT_TRUE(tarn_set_diffusion_self_cond(ctx.get(), true, false, r.in_scale, r.out_scale));
        ASSERT_TRUE(tarn_set_diffusion_sc_logits(ctx.get(), prev.data(), prev.size()));
        const rows_t with = decode_step(ctx.get(), CANVAS_TOKENS, (int64_t) PROMPT.size());
        ASSERT_EQ(names.values.count("inp_region"), 1u);
        const std::vector<float> & got = names.values["inp_region"];
        ASSERT_EQ(got.size(), (size_t) (N_EMBD * CANVAS));
        rows_t got_rows;
        for (size_t c = 0; c < CANVAS; c++) {
            got_rows.emplace_back(got.begin() + c * N_EMBD, got.begin() + (c + 1) * N_EMBD);
        }
        EXPECT_LT(max_abs_diff(got_rows, self_cond_reference(m.f, CANVAS_TOKENS, prev, r.in_scale, r.out_scale)), 3e-3);

        ASSERT_TRUE(tarn_set_diffusion_self_cond(ctx.get(), false, false, 1.0f, 0.0f));
        const rows_t without = decode_step(ctx.get(), CANVAS_TOKENS, (int64_t) PROMPT.size());
        if (r.out_scale == 0.0f) {
            EXPECT_LT(gap(with, without), 1e-6);
        } else {
            EXPECT_GT(gap(with, without), 1e-3);
        }
    }
}

// Two decode steps with the previous logits kept on the device equal the same steps fed the
// previous step's host logits (zeros before the first step), and the second step differs from the
// first; a whole micro-batch writes the buffer the same way.
TEST(ArchDiffusionGemma, DeviceSelfConditioningEqualsHostLogits) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    arch_context_ptr dev = make_arch_context(m.model.get());
    arch_context_ptr host = make_arch_context(m.model.get());
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(host, nullptr);
    prefill(dev.get(), PROMPT);
    prefill(host.get(), PROMPT);
    ASSERT_TRUE(tarn_set_diffusion_self_cond(dev.get(), true, true, 1.0f, 1.2f));
    ASSERT_TRUE(tarn_set_diffusion_self_cond(host.get(), true, false, 1.0f, 1.2f));
    const int64_t P = (int64_t) PROMPT.size();
    std::vector<float> prev((size_t) (N_VOCAB * CANVAS), 0.0f);
    rows_t last;
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(tarn_set_diffusion_sc_logits(host.get(), prev.data(), prev.size()));
        const rows_t a = decode_step(dev.get(), CANVAS_TOKENS, P);
        const rows_t b = decode_step(host.get(), CANVAS_TOKENS, P);
        ASSERT_EQ(a.size(), (size_t) CANVAS);
        EXPECT_LT(gap(a, b), 1e-5);
        if (step > 0) {
            EXPECT_GT(gap(a, last), 1e-3);
        }
        prev = flat(b);
        last = a;
    }

    // the whole micro-batch conditions its canvas on the buffer and refills it
    ASSERT_TRUE(tarn_set_diffusion_phase(dev.get(), DIFFUSION_PHASE_FULL, 0, 0));
    ASSERT_TRUE(tarn_set_diffusion_phase(host.get(), DIFFUSION_PHASE_FULL, 0, 0));
    ASSERT_TRUE(tarn_set_diffusion_sc_logits(host.get(), prev.data(), prev.size()));
    const rows_t a = run(dev.get(), prompt_and_canvas(), 0);
    const rows_t b = run(host.get(), prompt_and_canvas(), 0);
    EXPECT_LT(gap(a, b), 1e-5);
    prev = flat(slice(b, PROMPT.size(), b.size()));
    ASSERT_TRUE(tarn_set_diffusion_sc_logits(host.get(), prev.data(), prev.size()));
    EXPECT_LT(gap(run(dev.get(), prompt_and_canvas(), 0), run(host.get(), prompt_and_canvas(), 0)), 1e-5);
}

// Flash attention (half-precision masks and prompt store) agrees with the plain path within
// half-float rounding, in every phase, and stores the prompt again when switched.
TEST(ArchDiffusionGemma, FlashAttentionAgrees) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    std::vector<rows_t> got;
    for (const int32_t fa : {TARN_FLASH_ATTN_TYPE_DISABLED, TARN_FLASH_ATTN_TYPE_ENABLED}) {
        arch_ctx_options o;
        o.flash_attn_type = fa;
        arch_context_ptr ctx = make_arch_context(m.model.get(), o);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(tarn_set_diffusion_phase(ctx.get(), DIFFUSION_PHASE_FULL, 0, 0));
        rows_t all = run(ctx.get(), prompt_and_canvas(), 0);
        const rows_t pre = prefill(ctx.get(), PROMPT);
        const rows_t dec = decode_step(ctx.get(), CANVAS_TOKENS, (int64_t) PROMPT.size());
        all.insert(all.end(), pre.begin(), pre.end());
        all.insert(all.end(), dec.begin(), dec.end());
        ASSERT_EQ(all.size(), 2 * (PROMPT.size() + CANVAS));
        got.push_back(all);
        if (fa == TARN_FLASH_ATTN_TYPE_ENABLED) {
            const auto & st = *ctx->diffusion;
            ASSERT_FALSE(st.pkv_k.empty());
            EXPECT_EQ(st.pkv_k[0]->type, NABLA_TYPE_F16);
            EXPECT_EQ(st.pkv_cap, (int64_t) PROMPT.size());
        }
    }
    EXPECT_LT(gap(got[0], got[1]), 2e-2);
}

// Each context keeps its own phase, prompt store and device logits: work on a second context of
// the same model between the steps of the first changes none of the first's results.
TEST(ArchDiffusionGemma, ContextsKeepTheirOwnState) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    const int64_t P = (int64_t) PROMPT.size();
    std::vector<int32_t> other = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<int32_t> canvas2 = {9, 9, 9, 9};

    auto steps = [&](tarn_context * a, tarn_context * b) {
        rows_t out;
        prefill(a, PROMPT);
        if (b != nullptr) {   // another prompt, phase and device logits on b
            EXPECT_TRUE(tarn_set_diffusion_self_cond(b, true, true, 1.0f, 2.0f));
            EXPECT_TRUE(tarn_set_diffusion_phase(b, DIFFUSION_PHASE_PREFILL, 8, 0));
            run(b, other, 0);
            decode_step(b, canvas2, 8);
        }
        EXPECT_TRUE(tarn_set_diffusion_self_cond(a, true, true, 1.0f, 1.0f));
        rows_t r = decode_step(a, CANVAS_TOKENS, P);
        out.insert(out.end(), r.begin(), r.end());
        if (b != nullptr) {
            decode_step(b, canvas2, 8);
            EXPECT_TRUE(tarn_set_diffusion_phase(b, DIFFUSION_PHASE_FULL, 0, 0));
            run(b, other, 0);
        }
        r = decode_step(a, CANVAS_TOKENS, P);
        out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    arch_context_ptr alone = make_arch_context(m.model.get());
    ASSERT_NE(alone, nullptr);
    const rows_t want = steps(alone.get(), nullptr);
    ASSERT_EQ(want.size(), 2u * CANVAS);
    arch_context_ptr a = make_arch_context(m.model.get());
    arch_context_ptr b = make_arch_context(m.model.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(gap(steps(a.get(), b.get()), want), 1e-6);
    EXPECT_NE(a->diffusion.get(), b->diffusion.get());
    EXPECT_NE(a->diffusion->pkv_k[0], b->diffusion->pkv_k[0]);
    EXPECT_EQ(a->diffusion->pkv_cap, P);
    EXPECT_EQ(b->diffusion->pkv_cap, 8);
}

// Misuse fails the decode (or the setter) rather than computing on unwritten or missing data.
TEST(ArchDiffusionGemma, MisuseIsRefused) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    const int64_t P = (int64_t) PROMPT.size();
    const std::vector<float> short_logits((size_t) (N_VOCAB * CANVAS - 1), 0.0f);
    struct row {
        const char * what;
        bool prefilled;
        int32_t phase;
        int64_t n_prompt, n_prefilled;
        bool sc, on_device;
        const std::vector<float> * host;
        size_t n_rows;   // canvas rows of the batch
        const char * message;
    };
    const std::vector<row> rows = {
        {"decode before any prefill", false, DIFFUSION_PHASE_DECODE, P, 0, false, false, nullptr, CANVAS,
         "prompt-KV store not allocated/sized for this phase"},
        {"decode past the stored prompt", true, DIFFUSION_PHASE_DECODE, P + 1, 0, false, false, nullptr, CANVAS,
         "prompt-KV store not allocated/sized for this phase"},
        {"prefill past the prompt", true, DIFFUSION_PHASE_PREFILL, P, P - 1, false, false, nullptr, 2,
         "prompt-KV store not allocated/sized for this phase"},
        {"host self-conditioning without logits", true, DIFFUSION_PHASE_DECODE, P, 0, true, false, nullptr, CANVAS,
         "needs the previous canvas logits"},
        {"host logits too short", true, DIFFUSION_PHASE_DECODE, P, 0, true, false, &short_logits, CANVAS,
         "fewer than n_vocab x canvas rows"},
        {"whole batch, host self-conditioning without logits", false, DIFFUSION_PHASE_FULL, 0, 0, true, false, nullptr,
         PROMPT.size() + CANVAS, "needs the previous canvas logits"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_context_ptr ctx = make_arch_context(m.model.get());
        ASSERT_NE(ctx, nullptr);
        if (r.prefilled) {
            prefill(ctx.get(), PROMPT);
        }
        ASSERT_TRUE(tarn_set_diffusion_self_cond(ctx.get(), r.sc, r.on_device, 1.0f, 1.0f));
        ASSERT_TRUE(tarn_set_diffusion_sc_logits(ctx.get(), r.host != nullptr ? r.host->data() : nullptr,
                                                 r.host != nullptr ? r.host->size() : 0));
        ASSERT_TRUE(tarn_set_diffusion_phase(ctx.get(), r.phase, r.n_prompt, r.n_prefilled));
        tarn_log_capture cap;
        std::vector<int32_t> tokens = prompt_and_canvas();
        tokens.resize(r.n_rows);
        EXPECT_TRUE(run(ctx.get(), tokens, 0).empty());
        EXPECT_TRUE(cap.contains(r.message));
        // the context still works once the driver puts things right
        ASSERT_TRUE(tarn_set_diffusion_self_cond(ctx.get(), false, false, 1.0f, 0.0f));
        ASSERT_TRUE(tarn_set_diffusion_phase(ctx.get(), DIFFUSION_PHASE_FULL, 0, 0));
        EXPECT_EQ(run(ctx.get(), prompt_and_canvas(), 0).size(), PROMPT.size() + CANVAS);
    }

    // setters: negative counts, a null context
    arch_context_ptr ctx = make_arch_context(m.model.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(tarn_set_diffusion_phase(ctx.get(), DIFFUSION_PHASE_DECODE, -1, 0));
    EXPECT_FALSE(tarn_set_diffusion_phase(ctx.get(), DIFFUSION_PHASE_PREFILL, 4, -2));
    EXPECT_FALSE(tarn_set_diffusion_phase(nullptr, DIFFUSION_PHASE_FULL, 0, 0));
    EXPECT_FALSE(tarn_set_diffusion_self_cond(nullptr, false, false, 1.0f, 0.0f));
    EXPECT_FALSE(tarn_set_diffusion_sc_logits(nullptr, nullptr, 0));

    // a model without the self-conditioning weights refuses to turn it on, and still runs
    loaded bare(dg_spec{CANVAS, false, HD_FULL, HD_SWA});
    ASSERT_NE(bare.model, nullptr);
    arch_context_ptr c2 = make_arch_context(bare.model.get());
    ASSERT_NE(c2, nullptr);
    {
        tarn_log_capture cap;
        EXPECT_FALSE(tarn_set_diffusion_self_cond(c2.get(), true, true, 1.0f, 1.0f));
        EXPECT_FALSE(tarn_set_diffusion_self_cond(c2.get(), true, false, 1.0f, 1.0f));
    }
    EXPECT_TRUE(tarn_set_diffusion_self_cond(c2.get(), false, false, 1.0f, 1.0f));
    EXPECT_EQ(run(c2.get(), prompt_and_canvas(), 0).size(), PROMPT.size() + CANVAS);
}

// A whole micro-batch no longer than the canvas is all canvas, each row RMS-normalised without
// weight; a longer one keeps its prompt rows as scaled.
TEST(ArchDiffusionGemma, ShortBatchIsAllCanvas) {
    loaded m;
    ASSERT_NE(m.model, nullptr);
    arch_name_log names;
    names.watch = {"inp_region", "inp_scaled"};
    arch_context_ptr ctx = make_arch_context(m.model.get(), names.options());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> three = {4, 8, 15};
    ASSERT_EQ(run(ctx.get(), three, 0).size(), 3u);
    // every row RMS-normalised without weight
    const std::vector<float> & in = names.values["inp_scaled"];
    const std::vector<float> & out = names.values["inp_region"];
    ASSERT_EQ(in.size(), (size_t) (3 * N_EMBD));
    ASSERT_EQ(out.size(), in.size());
    for (size_t r = 0; r < 3; r++) {
        double ss = 0.0;
        for (int64_t i = 0; i < N_EMBD; i++) {
            ss += (double) in[r * N_EMBD + i] * in[r * N_EMBD + i];
        }
        const double k = 1.0 / std::sqrt(ss / N_EMBD + EPS);
        for (int64_t i = 0; i < N_EMBD; i++) {
            EXPECT_NEAR(out[r * N_EMBD + i], in[r * N_EMBD + i] * k, 1e-5);
        }
    }
    // a longer batch leaves its prompt rows as they were scaled
    ASSERT_EQ(run(ctx.get(), prompt_and_canvas(), 0).size(), PROMPT.size() + CANVAS);
    const std::vector<float> & in2 = names.values["inp_scaled"];
    const std::vector<float> & out2 = names.values["inp_region"];
    ASSERT_EQ(out2.size(), (PROMPT.size() + CANVAS) * N_EMBD);
    for (size_t i = 0; i < PROMPT.size() * N_EMBD; i++) {
        EXPECT_EQ(out2[i], in2[i]);
    }
    EXPECT_TRUE(names.saw("ffn_post_norm-0"));
    EXPECT_TRUE(names.saw("ffn_moe_combined-2"));
}

// Loading: the canvas length and equal key and value head sizes are required.
TEST(ArchDiffusionGemma, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dg_spec s;
        const char * message;
    };
    std::vector<row> rows;
    dg_spec s;
    s.canvas_length = 0;
    rows.push_back({"no canvas", s, "DiffusionGemma requires a positive diffusion.canvas_length"});
    s = dg_spec();
    s.value_len = 8;
    rows.push_back({"full heads", s, "DiffusionGemma requires n_embd_head_k == n_embd_head_v"});
    s = dg_spec();
    s.value_len_swa = 16;
    rows.push_back({"window heads", s, "DiffusionGemma requires n_embd_head_k_swa == n_embd_head_v_swa"});
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(dg_file(r.s), dir, "dgbad", &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    std::string log;
    arch_model_ptr ok = load_arch_fixture_quiet(dg_file(dg_spec()), dir, "dgok", &log);
    ASSERT_NE(ok, nullptr) << log;
    const auto * dm = dynamic_cast<const tarn_model_diffusion_gemma *>(ok.get());
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->canvas_length, CANVAS);
    EXPECT_TRUE(dm->has_self_cond());
    EXPECT_EQ(ok->layers[1].wv, nullptr);
    EXPECT_FALSE(ok->hparams.causal_attn);
}

}   // namespace diffusion_gemma_tests

// The worked cases of the diffusion attention masks, each filled in both element types (F32 and
// F16 must hold the same 0 / -inf pattern): the full input with no prompt and with no canvas, a
// decode block after a 5-token prompt under a window of 3, the second prefill chunk after 8 stored
// rows, and a symmetric window of 4 on prompt rows. The three mask inputs fill their tensors by
// those rules and are built with the phase's shapes; the self-conditioning input uploads the host
// logits.
namespace diffusion_masks_tests {

namespace {

// The mask as text, '0' visible and '-' hidden, one string per row; both types must agree.
std::vector<std::string> filled(tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n, uint32_t n_swa,
                                uint32_t swa_type) {
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
    std::vector<float> m32((size_t) (d.n_kv * d.n_rows), 7.0f);
    std::vector<nabla_fp16_t> m16((size_t) (d.n_kv * d.n_rows), nabla_fp32_to_fp16(7.0f));
    diffusion_mask_fill(m32.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    diffusion_mask_fill(m16.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    std::vector<std::string> rows;
    for (int64_t r = 0; r < d.n_rows; r++) {
        std::string line;
        for (int64_t c = 0; c < d.n_kv; c++) {
            const float a = m32[(size_t) (r * d.n_kv + c)];
            const float b = nabla_fp16_to_fp32(m16[(size_t) (r * d.n_kv + c)]);
            const bool shown = a == 0.0f;
            EXPECT_TRUE(shown || (std::isinf(a) && a < 0.0f)) << r << " " << c << " " << a;
            EXPECT_TRUE(shown ? b == 0.0f : (std::isinf(b) && b < 0.0f)) << r << " " << c << " " << b;
            line += shown ? '0' : '-';
        }
        rows.push_back(line);
    }
    return rows;
}

struct mask_case {
    const char * what;
    tarn_diffusion_mask_kind kind;
    bool swa;
    int64_t n_prompt;
    int64_t n;
    uint32_t n_swa;
    uint32_t swa_type;
    std::vector<std::string> rows;
};

const std::vector<mask_case> & worked_cases() {
    static const std::vector<mask_case> cases = {
        {"full, no prompt: a bidirectional canvas",
         TARN_DIFFUSION_MASK_FULL,
         false,
         0,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"0000", "0000", "0000", "0000"}},
        {"full, prompt only: causal",
         TARN_DIFFUSION_MASK_FULL,
         false,
         4,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"0---", "00--", "000-", "0000"}},
        {"decode after 5 prompt rows, window 3: prompt keys 3 and 4 and the canvas",
         TARN_DIFFUSION_MASK_DECODE,
         true,
         5,
         2,
         3,
         TARN_SWA_TYPE_STANDARD,
         {"---0000", "---0000"}},
        {"decode without the window mask: everything",
         TARN_DIFFUSION_MASK_DECODE,
         false,
         5,
         2,
         3,
         TARN_SWA_TYPE_STANDARD,
         {"0000000", "0000000"}},
        {"second prefill chunk after 8 rows",
         TARN_DIFFUSION_MASK_PREFILL,
         false,
         8,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"000000000---", "0000000000--", "00000000000-", "000000000000"}},
        {"symmetric window 4 on prompt rows: |p - k| <= 2 and causal",
         TARN_DIFFUSION_MASK_FULL,
         true,
         5,
         5,
         4,
         TARN_SWA_TYPE_SYMMETRIC,
         {"0----", "00---", "000--", "-000-", "--000"}},
    };
    return cases;
}

// A mask tensor as text rows.
std::vector<std::string> rows_of(const struct nabla_tensor * t) {
    std::vector<std::string> rows;
    for (int64_t r = 0; r < t->ne[1]; r++) {
        std::string line;
        for (int64_t c = 0; c < t->ne[0]; c++) {
            const int64_t i = r * t->ne[0] + c;
            const float v = t->type == NABLA_TYPE_F16 ? nabla_fp16_to_fp32(((const nabla_fp16_t *) t->data)[i])
                                                      : ((const float *) t->data)[i];
            line += v == 0.0f ? '0' : (std::isinf(v) && v < 0.0f ? '-' : '?');
        }
        rows.push_back(line);
    }
    return rows;
}

}   // namespace

TEST(DiffusionMaskCases, WorkedCasesInBothTypes) {
    const std::vector<mask_case> & cases = worked_cases();
    for (const mask_case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filled(c.kind, c.swa, c.n_prompt, c.n, c.n_swa, c.swa_type), c.rows);
    }
}

using namespace tarn_test;

// Each phase's input fills its masks (the base one, and the window one of a windowed model) by the
// rules, in F32 and F16; none is ever reused.
TEST(DiffusionMaskInputs, SetInputFillsThePhaseMasks) {
    for (const mask_case & c : worked_cases()) {
        for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            SCOPED_TRACE(std::string(c.what) + (type == NABLA_TYPE_F16 ? " f16" : " f32"));
            tarn_hparams hp;
            hp.swa_type = c.swa_type;
            hp.n_swa = c.n_swa;
            tarn_cparams cp;
            std::unique_ptr<llm_graph_input_attn_no_cache> inp;
            if (c.kind == TARN_DIFFUSION_MASK_FULL) {
                auto f = std::make_unique<llm_graph_input_attn_diffusion>(hp, cp);
                f->n_prefix = c.n_prompt;
                inp = std::move(f);
            } else if (c.kind == TARN_DIFFUSION_MASK_DECODE) {
                auto d = std::make_unique<llm_graph_input_attn_diffusion_decode>(hp, cp);
                d->n_prefix = c.n_prompt;
                d->n_rows = c.n;
                inp = std::move(d);
            } else {
                auto p = std::make_unique<llm_graph_input_attn_diffusion_prefill>(hp, cp);
                p->n_prefix = c.n_prompt;
                p->n_rows = c.n;
                inp = std::move(p);
            }
            const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(c.kind, c.n_prompt, c.n);
            host_tensors h;
            inp->self_attn_mask.raw = h.add(type, d.n_kv, d.n_rows);
            if (hp.swa_type != TARN_SWA_TYPE_NONE) {
                inp->self_attn_mask_swa.raw = h.add(type, d.n_kv, d.n_rows);
            }
            h.alloc();
            tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, (int) c.n));
            inp->set_input(&ub);
            const struct nabla_tensor * shown = c.swa ? inp->self_attn_mask_swa.raw : inp->self_attn_mask.raw;
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(rows_of(shown), c.rows);
            if (hp.swa_type != TARN_SWA_TYPE_NONE) {
                const struct nabla_tensor * other = c.swa ? inp->self_attn_mask.raw : inp->self_attn_mask_swa.raw;
                EXPECT_EQ(rows_of(other), filled(c.kind, !c.swa, c.n_prompt, c.n, c.n_swa, c.swa_type));
            }
            llm_graph_params params;
            params.ubatch = ub;
            EXPECT_FALSE(inp->can_reuse(params));
        }
    }
}

// The builder makes the phase's masks {keys, rows} without key padding, F16 under flash attention,
// with a window mask only for a windowed model, and registers the input.
TEST(DiffusionMaskInputs, BuiltShapes) {
    struct shape_case {
        tarn_diffusion_mask_kind kind;
        int64_t n_prefix, n_rows;
        bool flash;
        uint32_t swa_type;
        int64_t keys, rows;
    };
    const shape_case cases[] = {
        {TARN_DIFFUSION_MASK_FULL, 3, 0, false, TARN_SWA_TYPE_NONE, 6, 6},
        {TARN_DIFFUSION_MASK_DECODE, 5, 4, true, TARN_SWA_TYPE_STANDARD, 9, 4},
        {TARN_DIFFUSION_MASK_PREFILL, 8, 4, false, TARN_SWA_TYPE_STANDARD, 12, 4},
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE((int) c.kind);
        graph_builder_env env;
        env.tm.hp().swa_type = c.swa_type;
        env.tm.hp().n_swa = 3;
        env.params.cparams.flash_attn = c.flash;
        env.params.ubatch = make_kv_ubatch(kv_run(0, 0, c.kind == TARN_DIFFUSION_MASK_FULL ? 6 : (int) c.n_rows));
        env.res.reset();
        llm_graph_context g(env.params);
        llm_graph_input_attn_no_cache * inp = tarn_build_diffusion_attn_input(g, c.kind, c.n_prefix, c.n_rows);
        ASSERT_NE(inp, nullptr);
        const struct nabla_tensor * m = inp->self_attn_mask.raw;
        EXPECT_EQ(m->ne[0], c.keys);
        EXPECT_EQ(m->ne[1], c.rows);
        EXPECT_EQ(m->type, c.flash ? NABLA_TYPE_F16 : NABLA_TYPE_F32);
        EXPECT_EQ(inp->self_attn_mask_swa.raw != nullptr, c.swa_type != TARN_SWA_TYPE_NONE);
        EXPECT_NE(m->flags & NABLA_TENSOR_FLAG_INPUT, 0);
    }
}

// The self-conditioning input uploads n_vocab x C host floats, does nothing without a source, and
// aborts on a tensor of another size.
TEST(DiffusionMaskInputs, SelfConditioningUpload) {
    const std::vector<float> host = {1, 2, 3, 4, 5, 6};
    host_tensors h;
    llm_graph_input_sc inp;
    inp.sc_logits = h.add(NABLA_TYPE_F32, 3, 2);
    h.alloc();
    inp.n_vocab = 3;
    inp.C = 2;
    std::vector<float> zero(6, 0.0f);
    nabla_backend_tensor_set(inp.sc_logits, zero.data(), 0, 6 * sizeof(float));
    inp.set_input(nullptr);
    EXPECT_EQ(read_tensor<float>(inp.sc_logits), zero);
    inp.host_logits = host.data();
    inp.set_input(nullptr);
    EXPECT_EQ(read_tensor<float>(inp.sc_logits), host);
    llm_graph_params params;
    EXPECT_FALSE(inp.can_reuse(params));

    const abort_result r = run_expect_abort([&] {
        inp.C = 3;
        inp.set_input(nullptr);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("nabla_nelements(sc_logits) == n_vocab * C"), std::string::npos) << r.err;
}

}   // namespace diffusion_masks_tests

// The masked-diffusion decoders llada and llada-moe against the scalar reference (attention over
// the whole micro-batch, no cache), their load checks, and the diffusion attention masks: the
// worked tables as golden F32 and F16 masks and every rule against a brute-force check.
namespace llada_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

arch_desc llada_spec() {
    arch_desc s;
    s.arch = "llada";
    s.n_layer = 2;
    s.causal = false;
    return s;
}

arch_desc llada_moe_spec() {
    arch_desc s = llada_spec();
    s.arch = "llada-moe";
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.moe_norm_w = false;
    s.tied_output = false;
    return s;
}

std::vector<std::vector<float>> run_once(tarn_model * model, const std::vector<int32_t> & tokens, uint32_t n_vocab) {
    arch_context_ptr ctx = make_arch_context(model);
    if (ctx == nullptr) {
        return {};
    }
    return decode_rows(ctx.get(), tokens, {}, {tokens.size()}, n_vocab);
}

}   // namespace

// Both architectures match the reference over one micro-batch; llada with a "rope_freqs" weight
// that never scales the rotation, and with the head tied to "token_embd".
TEST(ArchLlada, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        arch_desc s;
    };
    arch_desc freqs = llada_spec();
    freqs.rope_freqs = true;
    freqs.ref_freq_factors = false;
    arch_desc tied = llada_spec();
    tied.tied_output = true;
    const row rows[] = {
        {"llada", llada_spec()}, {"rope_freqs", freqs}, {"tied", tied}, {"llada-moe", llada_moe_spec()}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const arch_fixture f = make_arch_fixture(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.what, &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_FALSE(model->hparams.causal_attn);
        const auto rows_out = run_once(model.get(), TOKENS, r.s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(r.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
}

// Not causal: the first token's logits change with the last token of the micro-batch.
TEST(ArchLlada, FirstTokenSeesLastToken) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const arch_desc & s : {llada_spec(), llada_moe_spec()}) {
        SCOPED_TRACE(s.arch);
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, s.arch);
        ASSERT_NE(model, nullptr);
        std::vector<int32_t> other = TOKENS;
        other.back() = 1;
        const auto a = run_once(model.get(), TOKENS, s.n_vocab);
        const auto b = run_once(model.get(), other, s.n_vocab);
        ASSERT_EQ(a.size(), TOKENS.size());
        ASSERT_EQ(b.size(), TOKENS.size());
        EXPECT_GT(max_abs_diff({a[0]}, {b[0]}), 1e-3);
    }
}

// Loads: expert checks, the default expert width (n_ff / n_expert_used) and size labels.
TEST(ArchLlada, Loads) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        arch_desc s = llada_moe_spec();
        s.n_expert = 0;
        s.n_expert_used = 0;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "no-experts", &log), nullptr);
        EXPECT_NE(log.find("n_expert must be > 0 for llada-moe"), std::string::npos) << log;
    }
    {
        // the common hyper-parameter reader already refuses experts with none used
        arch_desc s = llada_moe_spec();
        s.n_expert_used = 0;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "none-used", &log), nullptr);
        EXPECT_NE(log.find("n_expert_used"), std::string::npos) << log;
    }
    {
        // no expert width key: experts are n_ff / n_expert_used = 96 / 2 wide
        arch_desc s = llada_moe_spec();
        s.n_ff_exp = 0;
        s.n_ff = 48;
        s.n_ff_key = 96;
        const arch_fixture f = make_arch_fixture(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "width", &log);
        ASSERT_NE(model, nullptr) << log;
        const auto rows_out = run_once(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
    struct label_row {
        bool moe;
        uint32_t n_layer;
        const char * label;
    };
    for (const label_row & r : {label_row{false, 32, "8B"}, label_row{false, 3, "?B"}, label_row{true, 16, "A1.7B"},
                                label_row{true, 3, "?B"}}) {
        arch_desc s = r.moe ? llada_moe_spec() : llada_spec();
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        s.n_ff_exp = r.moe ? 8 : 0;
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, "label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << s.arch << " " << r.n_layer;
    }
}

// ---- diffusion masks ----

namespace {

// One mask as text: '0' visible, '-' hidden, one line per row.
std::vector<std::string> mask_rows(tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n, uint32_t n_swa,
                                   uint32_t swa_type) {
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
    std::vector<float> m32((size_t) (d.n_kv * d.n_rows), 1.0f);
    std::vector<nabla_fp16_t> m16((size_t) (d.n_kv * d.n_rows), nabla_fp32_to_fp16(1.0f));
    diffusion_mask_fill(m32.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    diffusion_mask_fill(m16.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    std::vector<std::string> out;
    for (int64_t r = 0; r < d.n_rows; r++) {
        std::string line;
        for (int64_t c = 0; c < d.n_kv; c++) {
            const float a = m32[(size_t) (r * d.n_kv + c)];
            const float b = nabla_fp16_to_fp32(m16[(size_t) (r * d.n_kv + c)]);
            EXPECT_TRUE((a == 0.0f && b == 0.0f) || (std::isinf(a) && a < 0 && std::isinf(b) && b < 0))
                << r << " " << c << " " << a << " " << b;
            line += a == 0.0f ? '0' : '-';
        }
        out.push_back(line);
    }
    return out;
}

bool ref_hidden(int64_t q, int64_t k, int64_t w, uint32_t type) {
    switch (type) {
        case TARN_SWA_TYPE_STANDARD: return q - k >= w;
        case TARN_SWA_TYPE_CHUNKED: return w > 0 && k < (q / w) * w;
        case TARN_SWA_TYPE_SYMMETRIC: return std::llabs(q - k) > w / 2;
        default: return false;
    }
}

// The rules written out per entry, independently of the fill's structure.
bool ref_visible(tarn_diffusion_mask_kind kind, bool swa, int64_t p, int64_t r, int64_t c, int64_t w, uint32_t type) {
    const int64_t canvas_from = std::min(p, p - w + 1);
    if (kind == TARN_DIFFUSION_MASK_FULL) {
        const bool prompt_row = r < p;
        if (!swa) {
            return prompt_row ? (c < p && c <= r) : true;
        }
        return prompt_row ? (c < p && c <= r && !ref_hidden(r, c, w, type)) : c >= canvas_from;
    }
    if (kind == TARN_DIFFUSION_MASK_DECODE) {
        return swa ? c >= canvas_from : true;
    }
    return c <= p + r && (!swa || !ref_hidden(p + r, c, w, type));
}

}   // namespace

TEST(DiffusionMasks, WorkedTables) {
    using rows = std::vector<std::string>;
    // full input, 3 prompt tokens of 6: a lower triangle, then canvas rows seeing everything
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_FULL, false, 3, 6, 0, TARN_SWA_TYPE_NONE),
              (rows{"0-----", "00----", "000---", "000000", "000000", "000000"}));
    // decode without a window: all visible; with W = 4 after 10 prefix keys: keys 7..13
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, false, 10, 4, 0, TARN_SWA_TYPE_NONE),
              (rows(4, std::string(14, '0'))));
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 10, 4, 4, TARN_SWA_TYPE_STANDARD),
              (rows(4, std::string(7, '-') + std::string(7, '0'))));
    // prefill after 5 prompt positions: a causal band; symmetric W = 4 keeps |q - k| <= 2
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_PREFILL, false, 5, 3, 0, TARN_SWA_TYPE_NONE),
              (rows{"000000--", "0000000-", "00000000"}));
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_PREFILL, true, 5, 3, 4, TARN_SWA_TYPE_SYMMETRIC),
              (rows{"---000--", "----000-", "-----000"}));
    // a zero window leaves a decode block its whole block
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 3, 2, 0, TARN_SWA_TYPE_STANDARD), (rows(2, "---00")));
    // a window wider than the prefix hides nothing of it
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 3, 2, 9, TARN_SWA_TYPE_STANDARD), (rows(2, "00000")));
}

// Every rule against the entry-by-entry check, over random prompt and block sizes, windows and all
// four window types, in both element types.
TEST(DiffusionMasks, RulesAgainstBruteForce) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> n_dist(0, 12), b_dist(1, 9), w_dist(0, 10);
    const uint32_t types[] = {TARN_SWA_TYPE_NONE, TARN_SWA_TYPE_STANDARD, TARN_SWA_TYPE_CHUNKED,
                              TARN_SWA_TYPE_SYMMETRIC};
    const tarn_diffusion_mask_kind kinds[] = {TARN_DIFFUSION_MASK_FULL, TARN_DIFFUSION_MASK_DECODE,
                                              TARN_DIFFUSION_MASK_PREFILL};
    for (int trial = 0; trial < 200; trial++) {
        const int64_t n_block = b_dist(rng);
        const int64_t w = w_dist(rng);
        for (tarn_diffusion_mask_kind kind : kinds) {
            // the full input's prompt lies inside its micro-batch
            const int64_t n_prompt =
                kind == TARN_DIFFUSION_MASK_FULL ? std::min<int64_t>(n_dist(rng), n_block + 3) : n_dist(rng);
            const int64_t n = kind == TARN_DIFFUSION_MASK_FULL ? n_block + 3 : n_block;
            for (uint32_t type : types) {
                for (bool swa : {false, true}) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " swa " + std::to_string(swa) + " type " +
                                 std::to_string(type) + " prompt " + std::to_string(n_prompt) + " n " +
                                 std::to_string(n) + " W " + std::to_string(w));
                    const std::vector<std::string> m = mask_rows(kind, swa, n_prompt, n, (uint32_t) w, type);
                    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
                    ASSERT_EQ((int64_t) m.size(), d.n_rows);
                    for (int64_t r = 0; r < d.n_rows; r++) {
                        ASSERT_EQ((int64_t) m[(size_t) r].size(), d.n_kv);
                        for (int64_t c = 0; c < d.n_kv; c++) {
                            ASSERT_EQ(m[(size_t) r][(size_t) c] == '0', ref_visible(kind, swa, n_prompt, r, c, w, type))
                                << "row " << r << " key " << c;
                        }
                    }
                }
            }
        }
    }
}

}   // namespace llada_tests
