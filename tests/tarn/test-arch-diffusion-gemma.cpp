// The canvas diffusion decoder: a whole micro-batch of prompt and canvas rows gives the canvas
// logits of a prompt stored in two prefill chunks followed by a decode step; self-conditioning
// against a scalar double-precision reference of its block, read from the device buffer or from
// host logits alike; a zero output factor adds nothing; flash attention agrees within half-float
// rounding; contexts keep their own phase and stores; misuse fails the decode instead of reading
// unwritten inputs; the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "gemma4-reference.h"
#include "models/diffusion/diffusion.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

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
