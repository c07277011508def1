// Architecture tests of the minimax family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/minimax/minimax.h"
#include "loader/tarn-model.h"
#include "child-run.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-kv-cache-msa.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarn_test;

// minimax-01 against a double-precision reference that runs lightning layers token by token
// (S <- exp(-u s_h) S + k v^T, output q.S) beside a softmax layer over the KV cache: outputs and
// stored states for blocks of 5 tokens and single tokens of two sequences starting at different
// positions, batch-split invariance, a single-layer model, the layer patterns, the decay factors
// and the reuse rule of the decay tables.
namespace minimax_01_tests {

namespace {

// Shape and settings of one test model. The fixture writer and the reference both read the same
// spec, so a change here moves the model and the expected values together. With the defaults,
// layers 0 and 2 are lightning layers and layer 1 is a softmax layer, so both kinds run in one
// model and state must pass through each.
struct m01_spec {
    uint32_t n_layer = 3;
    int32_t interval = 2;   // the "full_attention_interval" key, or none when negative
    int64_t E = 16, H = 2, Dh = 8, n_vocab = 32, n_ff = 12, n_expert = 4, n_used = 2;
    float eps = 1e-5f, base = 10000.0f, rscale = 1.5f;
    uint32_t seed = 11;
    bool gate_exps = true;
    // True for a lightning layer. A softmax layer closes each group of n layers: with interval 2,
    // layer 1 gives (1 + 1) % 2 = 0 and is softmax. A negative interval stands for an absent key
    // and uses 8, the same default the LayerPatterns test expects of the loader. An interval of 0
    // must not reach this function, as the remainder would divide by zero.
    bool is_recr(uint32_t il) const {
        const uint32_t n = interval < 0 ? 8u : (uint32_t) interval;
        return (il + 1) % n != 0;
    }
};

// Builds the model in memory: first the metadata keys, then the vocabulary, then seeded weights
// for each layer. The weight names depend on the layer kind, so the file has to follow the same
// pattern the loader derives from the interval. The same spec gives the reference its weights
// through f.at.
arch_fixture make_m01_fixture(const m01_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "minimax-01";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) s.E);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.H);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) s.H);
    w.add_u32(a + ".attention.key_length", (uint32_t) s.Dh);
    w.add_u32(a + ".attention.value_length", (uint32_t) s.Dh);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) s.Dh);
    w.add_f32(a + ".rope.freq_base", s.base);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".residual_scale", s.rscale);
    w.add_u32(a + ".expert_count", (uint32_t) s.n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) s.n_used);
    // A negative interval leaves the key out, which makes the loader fall back to its own default
    // pattern. An interval of 0 is still written, so that the loader gets to see and refuse it.
    if (s.interval >= 0) {
        w.add_u32(a + ".full_attention_interval", (uint32_t) s.interval);
    }
    add_test_vocab(w, (uint32_t) s.n_vocab);
    seeded_weights sw(f, s.seed);
    sw.put("token_embd.weight", {s.E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", s.E);
    sw.mat("output.weight", {s.E, s.n_vocab});
    const int64_t HD = s.H * s.Dh;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", s.E);
        // The test against 0 must come first, because is_recr would divide by zero. With interval
        // 0 every layer gets softmax weights, which is enough for a model that is expected to be
        // refused.
        if (s.interval != 0 && s.is_recr(il)) {
            sw.vec(p + "attn_norm_2.weight", HD);
            // One matrix yields q, k and v for all heads, hence 3 * HD outputs: 48 for 2 heads of
            // 8. The reference below relies on the order of these outputs, which is head by head,
            // with q, k and v side by side inside each head.
            sw.mat(p + "attn_qkv.weight", {s.E, 3 * HD});
            sw.mat(p + "attn_gate.weight", {s.E, HD});
        } else {
            sw.mat(p + "attn_q.weight", {s.E, HD});
            sw.mat(p + "attn_k.weight", {s.E, HD});
            sw.mat(p + "attn_v.weight", {s.E, HD});
        }
        sw.mat(p + "attn_output.weight", {HD, s.E});
        sw.vec(p + "ffn_norm.weight", s.E);
        sw.mat(p + "ffn_gate_inp.weight", {s.E, s.n_expert});
        // Without the gate weights the experts use a plain two-matrix feed-forward, which the
        // reference mirrors in moe().
        if (s.gate_exps) {
            sw.mat(p + "ffn_gate_exps.weight", {s.E, s.n_ff, s.n_expert});
        }
        sw.mat(p + "ffn_down_exps.weight", {s.n_ff, s.E, s.n_expert});
        sw.mat(p + "ffn_up_exps.weight", {s.E, s.n_ff, s.n_expert});
    }
    return f;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Row e of a 3-d expert weight {n_in, n_out, n_expert} as a 2-d weight.
std::vector<float> expert_slice(const std::vector<float> & w, int64_t n_in, int64_t n_out, int64_t e) {
    // Expert e occupies one contiguous run of n_in * n_out values. For n_in = 16, n_out = 12 and e
    // = 1 this copies values 192 to 383.
    return std::vector<float>(w.begin() + (long) (e * n_in * n_out), w.begin() + (long) ((e + 1) * n_in * n_out));
}

// The decoder over the tokens of one sequence at the given positions, token by token; the final
// lightning states (layer -> [h][k][v]) stay in `state`.
struct m01_reference {
    // Spec and fixture are held by reference, so both must outlive this object.
    const m01_spec & s;
    const arch_fixture & f;
    std::vector<std::vector<double>> state;   // per layer: H * Dh * Dh values, index (h, k, v) -> v + Dh (k + Dh h)

    std::vector<double> mv(const std::string & name, const std::vector<double> & x) const {
        return ref_matvec(f.at(name), x);
    }

    // Mixture of experts for one token: softmax over the router logits, the n_used most probable
    // experts, and the sum of their outputs weighted by their renormalized probabilities.
    std::vector<double> moe(uint32_t il, const std::vector<double> & x) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<double> logits = mv(p + "ffn_gate_inp.weight", x);
        std::vector<double> pr(logits.size());
        // Taking the largest logit off first keeps every exponential at or below 1, so nothing
        // overflows; the shift cancels in the division by the sum.
        const double mx = *std::max_element(logits.begin(), logits.end());
        double sum = 0.0;
        for (size_t e = 0; e < pr.size(); e++) {
            pr[e] = std::exp(logits[e] - mx);
            sum += pr[e];
        }
        for (double & v : pr) {
            v /= sum;
        }
        std::vector<size_t> order(pr.size());
        std::iota(order.begin(), order.end(), 0);
        // A stable sort gives equal probabilities to the lower expert index, so the choice is
        // deterministic.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pr[a] > pr[b]; });
        // The weights of the chosen experts are scaled to sum to 1. With probabilities 0.5, 0.3,
        // 0.1 and 0.1 and two experts used, wsum is 0.8 and the weights become 0.625 and 0.375.
        double wsum = 0.0;
        for (int64_t r = 0; r < s.n_used; r++) {
            wsum += pr[order[(size_t) r]];
        }
        std::vector<double> out((size_t) s.E, 0.0);
        for (int64_t r = 0; r < s.n_used; r++) {
            const size_t e = order[(size_t) r];
            const std::vector<double> up =
                ref_matvec(expert_slice(f.at(p + "ffn_up_exps.weight"), s.E, s.n_ff, (int64_t) e), x);
            std::vector<double> act(up.size());
            // With gate weights the activation is silu(gate) * up; without them SiLU applies to
            // the up projection itself.
            if (s.gate_exps) {
                const std::vector<double> g =
                    ref_matvec(expert_slice(f.at(p + "ffn_gate_exps.weight"), s.E, s.n_ff, (int64_t) e), x);
                for (size_t i = 0; i < act.size(); i++) {
                    act[i] = silu(g[i]) * up[i];
                }
            } else {
                for (size_t i = 0; i < act.size(); i++) {
                    act[i] = silu(up[i]);
                }
            }
            const std::vector<double> dn =
                ref_matvec(expert_slice(f.at(p + "ffn_down_exps.weight"), s.n_ff, s.E, (int64_t) e), act);
            for (size_t i = 0; i < out.size(); i++) {
                out[i] += pr[e] / wsum * dn[i];
            }
        }
        return out;
    }

    // Returns one row of logits per token. It finishes a layer for all tokens before starting the
    // next, which gives the same result as going token by token, since a token reads only itself
    // and earlier tokens of the layer below. Positions matter only to the softmax layers; the
    // lightning recurrence depends on token order alone.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) {
        const size_t n = tokens.size();
        const size_t E = (size_t) s.E, H = (size_t) s.H, Dh = (size_t) s.Dh;
        // The slopes and the per-layer factor come from the library's own functions, so a wrong
        // value in them would not show up in this comparison. The SlopeFactors test pins their
        // values separately.
        const std::vector<float> slopes = tarn_la_slopes(s.H);
        // Each run starts from zero states. The entries of softmax layers are allocated too, so
        // that the layer number indexes directly, and they stay zero.
        state.assign(s.n_layer, std::vector<double>(H * Dh * Dh, 0.0));
        std::vector<std::vector<double>> x(n);
        const std::vector<float> & te = f.at("token_embd.weight");
        for (size_t t = 0; t < n; t++) {
            x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        }
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<std::vector<double>> h(n), a(n);
            for (size_t t = 0; t < n; t++) {
                h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            }
            if (s.is_recr(il)) {
                const double u = (double) tarn_la_slope_factor(il, s.n_layer);
                std::vector<double> & S = state[il];
                for (size_t t = 0; t < n; t++) {
                    // SiLU is applied to q, k and v alike, before they are split into heads.
                    std::vector<double> qkv = mv(p + "attn_qkv.weight", h[t]);
                    for (double & v : qkv) {
                        v = silu(v);
                    }
                    std::vector<double> o(H * Dh, 0.0);
                    for (size_t hh = 0; hh < H; hh++) {
                        // Each head owns 3 * Dh consecutive values. With Dh = 8, head 1 has its q
                        // at 24, its k at 32 and its v at 40.
                        const double * q = &qkv[hh * 3 * Dh];
                        const double * k = q + Dh;
                        const double * v = q + 2 * Dh;
                        // The decay per token is fixed for a given layer and head. Applied once
                        // per step, it weights a token d steps back by exp(-u * s_h * d).
                        const double lam = std::exp(-u * (double) slopes[hh]);
                        for (size_t kk = 0; kk < Dh; kk++) {
                            for (size_t vv = 0; vv < Dh; vv++) {
                                double & e = S[vv + Dh * (kk + Dh * hh)];
                                // The state is updated before it is read below, so a token attends
                                // to itself with weight 1 and to the previous token with weight
                                // lam. Reading first would leave the token's own k and v out of
                                // its output.
                                e = lam * e + k[kk] * v[vv];
                            }
                        }
                        // The output is q times the state, summed over the key index. There is no
                        // division by a sum of weights as in softmax attention; the norm that
                        // follows sets the scale.
                        for (size_t vv = 0; vv < Dh; vv++) {
                            for (size_t kk = 0; kk < Dh; kk++) {
                                o[hh * Dh + vv] += q[kk] * S[vv + Dh * (kk + Dh * hh)];
                            }
                        }
                    }
                    // This norm spans the values of all heads together, H * Dh of them, and not
                    // each head on its own.
                    o = ref_rms_norm(o, f.at(p + "attn_norm_2.weight"), s.eps);
                    // The sigmoid gate is computed from the layer's normalized input, not from the
                    // attention output it scales.
                    const std::vector<double> g = mv(p + "attn_gate.weight", h[t]);
                    for (size_t i = 0; i < o.size(); i++) {
                        o[i] *= 1.0 / (1.0 + std::exp(-g[i]));
                    }
                    a[t] = mv(p + "attn_output.weight", o);
                }
            } else {
                // Queries, keys and values of all tokens are prepared before the attention loop.
                // Rotation by the absolute position happens here, which is where the start offset
                // of a sequence enters the reference.
                std::vector<std::vector<double>> q(n), k(n), v(n);
                for (size_t t = 0; t < n; t++) {
                    q[t] = mv(p + "attn_q.weight", h[t]);
                    k[t] = mv(p + "attn_k.weight", h[t]);
                    v[t] = mv(p + "attn_v.weight", h[t]);
                    for (size_t hh = 0; hh < H; hh++) {
                        ref_rope(q[t].data() + hh * Dh, Dh, pos[t], s.base, true);
                        ref_rope(k[t].data() + hh * Dh, Dh, pos[t], s.base, true);
                    }
                }
                for (size_t t = 0; t < n; t++) {
                    a[t] = mv(p + "attn_output.weight",
                              ref_gqa_attention(q, k, v, pos, t, H, H, Dh, Dh, 1.0 / std::sqrt((double) Dh)));
                }
            }
            for (size_t t = 0; t < n; t++) {
                std::vector<double> fi(E);
                for (size_t i = 0; i < E; i++) {
                    // The residual branch carries the normalized input h, scaled by rscale, and
                    // not the raw x. The feed-forward step below does the same with fn. Adding x
                    // here instead would be a different architecture.
                    fi[i] = a[t][i] + h[t][i] * s.rscale;
                }
                const std::vector<double> fn = ref_rms_norm(fi, f.at(p + "ffn_norm.weight"), s.eps);
                const std::vector<double> m = moe(il, fn);
                for (size_t i = 0; i < E; i++) {
                    x[t][i] = m[i] + fn[i] * s.rscale;
                }
            }
        }
        std::vector<std::vector<double>> out;
        for (size_t t = 0; t < n; t++) {
            out.push_back(mv("output.weight", ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
        }
        return out;
    }
};

// Makes a context for n_seq sequences. When names is given, its address is handed to the
// evaluation callback, so the log has to live longer than the context; the test below declares it
// first for that reason.
arch_context_ptr m01_context(tarn_model * m, uint32_t n_seq, arch_name_log * names = nullptr) {
    arch_ctx_options o;
    o.n_seq_max = n_seq;
    if (names != nullptr) {
        o.cb_eval = arch_name_log::eval;
        o.cb_eval_user_data = names;
    }
    return make_arch_context(m, o);
}

// Both sequences hold 7 tokens with ids below the vocabulary size of 32. The test slices them as 5
// + 1 + 1, and the position vectors take their length from SEQ0.
const std::vector<int32_t> SEQ0 = {4, 22, 9, 31, 0, 17, 13};
const std::vector<int32_t> SEQ1 = {8, 27, 2, 19, 5, 30, 11};

}   // namespace

// Two sequences, seq 1 starting at position 3: a block of 5 tokens each, then two single-token
// steps. Every logits row equals the token-by-token reference, and the state the last step
// stores for the first lightning layer equals the reference's.
TEST(ArchMinimax01, LightningEqualsTokenRecurrence) {
    model_dir dir;
    const m01_spec s;
    const arch_fixture f = make_m01_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m01", &log);
    ASSERT_NE(m, nullptr) << log;
    // Confirms that the loaded model has the layer kinds the rest of the test relies on, since the
    // watched tensors exist only for lightning layers.
    ASSERT_TRUE(m->hparams.is_recr(0) && !m->hparams.is_recr(1) && m->hparams.is_recr(2));
    arch_name_log names;
    // The log stores the values of the watched tensors, which lets the test look at the states as
    // well as the logits.
    names.watch = {"kv_new-0", "kv_new-2"};
    arch_context_ptr ctx = m01_context(m.get(), 2, &names);
    ASSERT_NE(ctx, nullptr);
    const int32_t start[2] = {0, 3};
    const std::vector<int32_t> * toks[2] = {&SEQ0, &SEQ1};
    std::vector<std::vector<float>> got[2];
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // Half-open token ranges: tokens 0 to 4 as a block, then token 5, then token 6. The two single
    // steps must continue from the state the block left behind.
    for (const auto & step : std::vector<std::pair<size_t, size_t>>{{0, 5}, {5, 6}, {6, 7}}) {
        tarn_batch_ext_clear(b.get());
        // Tokens go in one sequence after the other, which fixes the row order used when the
        // logits are read back.
        for (int sq = 0; sq < 2; sq++) {
            for (size_t i = step.first; i < step.second; i++) {
                const int32_t idx = tarn_batch_ext_add_token(b.get(), sq, (*toks[sq])[i]);
                const tarn_pos p = start[sq] + (tarn_pos) i;
                ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
                tarn_batch_ext_set_output(b.get(), idx, true);
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        const size_t n = step.second - step.first;
        for (int sq = 0; sq < 2; sq++) {
            for (size_t i = 0; i < n; i++) {
                // Rows follow the order of adding, so token i of sequence sq is row sq * n + i. In
                // the first step, with n = 5, token 2 of sequence 1 is row 7.
                const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) (sq * n + i));
                ASSERT_NE(r, nullptr);
                got[sq].emplace_back(r, r + s.n_vocab);
            }
        }
    }
    for (int sq = 0; sq < 2; sq++) {
        SCOPED_TRACE(sq);
        // Each sequence gets a reference of its own that knows nothing of the other one. Any leak
        // between the two states in the batch would therefore show as a difference.
        m01_reference ref{s, f, {}};
        std::vector<int32_t> pos(SEQ0.size());
        std::iota(pos.begin(), pos.end(), start[sq]);
        EXPECT_LT(max_abs_diff(got[sq], ref.run(*toks[sq], pos)), 1e-4);
        // kv_new of the last step: [Dh(k), Dh(v), H, 2 sequences]
        for (int il : {0, 2}) {
            const std::vector<float> & kv = names.values["kv_new-" + std::to_string(il)];
            // With the default spec this is 8 * 8 * 2 * 2 = 256 values. The check comes before the
            // indexing below and fails if the tensor was not captured.
            ASSERT_EQ(kv.size(), (size_t) (s.Dh * s.Dh * s.H * 2));
            double worst = 0.0;
            for (int64_t hh = 0; hh < s.H; hh++) {
                for (int64_t kk = 0; kk < s.Dh; kk++) {
                    for (int64_t vv = 0; vv < s.Dh; vv++) {
                        // The two layouts are transposed: here the key index runs fastest, in the
                        // reference the value index does. For k = 1, v = 2, head 0 and sequence 0
                        // this reads element 17, while the reference holds the same entry at 10.
                        const float g = kv[(size_t) (kk + s.Dh * (vv + s.Dh * (hh + s.H * sq)))];
                        const double w = ref.state[(size_t) il][(size_t) (vv + s.Dh * (kk + s.Dh * hh))];
                        worst = std::max(worst, std::fabs((double) g - w));
                    }
                }
            }
            EXPECT_LT(worst, 1e-4) << il;
        }
    }
}

// A micro-batch split anywhere gives the same rows; a model without gate experts still runs.
TEST(ArchMinimax01, BatchSplitInvariance) {
    model_dir dir;
    for (bool gate : {true, false}) {
        m01_spec s;
        s.gate_exps = gate;
        const arch_fixture f = make_m01_fixture(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, gate ? "m01-split" : "m01-nogate", &log);
        ASSERT_NE(m, nullptr) << log;
        // The helper compares splits of the batch with one another and returns the rows. Splits
        // could agree and still all be wrong, so the rows are checked against the reference as
        // well.
        const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
        m01_reference ref{s, f, {}};
        std::vector<int32_t> pos(SEQ0.size());
        std::iota(pos.begin(), pos.end(), 0);
        EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4) << gate;
    }
}

// One layer: its slope factor would be 0/0; it decays like a first layer (u = 1 + 1e-5).
TEST(ArchMinimax01, SingleLayerModel) {
    model_dir dir;
    m01_spec s;
    s.n_layer = 1;
    // A negative interval leaves the default period of 8, under which layer 0 is a lightning
    // layer. The model then has no softmax layer at all.
    s.interval = -1;
    const arch_fixture f = make_m01_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m01-one", &log);
    ASSERT_NE(m, nullptr) << log;
    ASSERT_TRUE(m->hparams.is_recr(0));
    const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
    m01_reference ref{s, f, {}};
    std::vector<int32_t> pos(SEQ0.size());
    std::iota(pos.begin(), pos.end(), 0);
    EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4);
}

// The slope factors of the first, a middle and the last layer, and of a single layer.
TEST(ArchMinimax01, SlopeFactors) {
    struct row {
        uint32_t il, n_layer;
        double u;
    };
    // The factor falls linearly over the layers: 1, 0.5 and 0 for three layers, each plus 1e-5.
    // The small term keeps the last layer's decay just below 1 instead of exactly 1. The
    // comparison is exact after rounding the expected value to float.
    for (const row & r : std::vector<row>{{0, 3, 1.0 + 1e-5}, {1, 3, 0.5 + 1e-5}, {2, 3, 1e-5}, {0, 1, 1.0 + 1e-5}}) {
        EXPECT_EQ(tarn_la_slope_factor(r.il, r.n_layer), (float) r.u) << r.il << " of " << r.n_layer;
    }
    const std::vector<float> sl = tarn_la_slopes(8);   // base 2^-1 for 8 heads
    // Head h has slope 0.5^(h + 1), so the eight slopes run from 1/2 down to 1/256. Early heads
    // forget fast and late heads remember longest.
    for (int h = 0; h < 8; h++) {
        EXPECT_FLOAT_EQ(sl[(size_t) h], std::pow(0.5f, (float) (h + 1)));
    }
}

// The layer pattern: without keys every 8th layer is a softmax layer; interval 1 makes all softmax;
// interval 0 is refused.
TEST(ArchMinimax01, LayerPatterns) {
    model_dir dir;
    struct row {
        int32_t interval;
        uint32_t n_layer;
        std::vector<uint32_t> softmax;
    };
    // With the default period of 8 the softmax layers among 16 are 7 and 15, as 8 % 8 and 16 % 8
    // are 0. With interval 1 every remainder is 0, so no lightning layer is left.
    for (const row & r : std::vector<row>{{-1, 16, {7, 15}}, {1, 4, {0, 1, 2, 3}}}) {
        m01_spec s;
        s.interval = r.interval;
        s.n_layer = r.n_layer;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_m01_fixture(s), dir, "m01-pat", &log);
        ASSERT_NE(m, nullptr) << log;
        std::vector<uint32_t> got;
        for (uint32_t il = 0; il < r.n_layer; il++) {
            if (!m->hparams.is_recr(il)) {
                got.push_back(il);
            }
        }
        EXPECT_EQ(got, r.softmax) << r.interval;
        if (r.interval == 1) {
            // no lightning layer: the decay tables stay out of the graph
            const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
            // The fixture loaded above was a temporary, so it is built again here. The same spec
            // and seed give the reference the same weights.
            const arch_fixture f = make_m01_fixture(s);
            m01_reference ref{s, f, {}};
            std::vector<int32_t> pos(SEQ0.size());
            std::iota(pos.begin(), pos.end(), 0);
            EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4);
        }
    }
    m01_spec zero;
    zero.interval = 0;
    // The key is written with the value 0, and the load has to return null instead of using the
    // interval as a divisor.
    EXPECT_EQ(load_arch_fixture_quiet(make_m01_fixture(zero), dir, "m01-zero"), nullptr);
}

// The decay tables fit only micro-batches with the same tokens per sequence.
TEST(ArchMinimax01, DecayTablesReuse) {
    tarn_hparams hp;
    llm_graph_input_la inp(hp);
    // Room for tensor headers only: the reuse rule looks at shapes, so the tensors need no data.
    nabla_init_params ip = {16 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(ip);
    // The third dimension is the number of tokens per sequence, 5 here; the diagonal table is 5 by
    // 5 for the same reason.
    inp.q_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 1, 2, 5, 2);
    inp.k_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 1, 2, 5, 2);
    inp.diag_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 5, 5, 2, 2);
    llm_graph_params p;
    for (uint32_t T : {5u, 1u, 4u}) {
        p.ubatch.n_seq_tokens = T;
        // Fewer tokens are refused as well as more. A table built for 5 tokens does not serve a
        // micro-batch of 4 or 1.
        EXPECT_EQ(inp.can_reuse(p), T == 5) << T;
    }
    // A missing table also rules out reuse, even though the token count now matches.
    inp.diag_decay_exp = nullptr;
    p.ubatch.n_seq_tokens = 5;
    EXPECT_FALSE(inp.can_reuse(p));
    nabla_free(ctx);
}

}   // namespace minimax_01_tests

// minimax-m3: block-sparse attention against dense attention and a scalar block-sparse reference
// (single-token and multi-token streams, two sequences, micro-batch splits), the chunk budget
// "MSA_MAX_ELEMS" and the one-time warnings (each in a child process, as both are read or set once
// per process), the position-indexed input's values, layers that run dense, and load refusals.
namespace minimax_m3_tests {

namespace {

// Shape and settings of one test model. With block 4 and a span of 256 positions there are 64
// blocks, so the default top_k of 64 selects all of them and sparse attention must equal dense
// attention. Hi has to match HKV, as the loader refuses indexer layers where they differ.
struct m3_spec {
    uint32_t n_layer = 2;
    uint32_t n_dense_lead = 2;
    int64_t E = 16, H = 4, HKV = 2, hk = 8, Hi = 2, Di = 8, n_ff = 24, n_vocab = 32;
    int64_t n_expert = 4, n_used = 2, n_ff_exp = 8, n_shared = 1;
    uint32_t block = 4, top_k = 64, local = 1;
    float eps = 1e-5f, base = 10000.0f;
    std::vector<bool> indexer = {true, true};   // per layer: the file holds the indexer weights
    std::vector<int32_t> types;                 // "indexer.types" when not empty
    uint32_t seed = 7;
};

// Builds the model in memory. Layers below n_dense_lead get a plain feed-forward and the rest get
// experts; independently of that, a layer gets indexer weights only where s.indexer says so.
arch_fixture make_m3_fixture(const m3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "minimax-m3";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) s.E);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.H);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) s.HKV);
    w.add_u32(a + ".attention.key_length", (uint32_t) s.hk);
    w.add_u32(a + ".attention.value_length", (uint32_t) s.hk);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) s.hk);
    w.add_f32(a + ".rope.freq_base", s.base);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    w.add_u32(a + ".expert_count", (uint32_t) s.n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) s.n_used);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", (uint32_t) s.n_shared);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_u32(a + ".expert_gating_func", 2);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) s.Hi);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) s.Di);
    w.add_u32(a + ".attention.indexer.top_k", s.top_k);
    w.add_u32(a + ".attention.indexer.block_size", s.block);
    w.add_u32(a + ".attention.indexer.local_blocks", s.local);
    // The key is optional, and an empty list leaves it out. The WhichLayersRunSparse test sets it
    // to contradict the weights on purpose.
    if (!s.types.empty()) {
        w.add_arr(a + ".attention.indexer.types", s.types);
    }
    add_test_vocab(w, (uint32_t) s.n_vocab);
    seeded_weights sw(f, s.seed);
    sw.put("token_embd.weight", {s.E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", s.E);
    sw.mat("output.weight", {s.E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", s.E);
        sw.mat(p + "attn_q.weight", {s.E, s.H * s.hk});
        sw.mat(p + "attn_k.weight", {s.E, s.HKV * s.hk});
        sw.mat(p + "attn_v.weight", {s.E, s.HKV * s.hk});
        sw.mat(p + "attn_output.weight", {s.H * s.hk, s.E});
        sw.vec(p + "attn_q_norm.weight", s.hk);
        sw.vec(p + "attn_k_norm.weight", s.hk);
        sw.vec(p + "ffn_norm.weight", s.E);
        if (il < s.n_dense_lead) {
            sw.mat(p + "ffn_gate.weight", {s.E, s.n_ff});
            sw.mat(p + "ffn_up.weight", {s.E, s.n_ff});
            sw.mat(p + "ffn_down.weight", {s.n_ff, s.E});
        } else {
            // The shared experts are stored as one feed-forward of their combined width, 8 * 1 = 8
            // with the defaults.
            const int64_t sh = s.n_ff_exp * s.n_shared;
            sw.mat(p + "ffn_gate_inp.weight", {s.E, s.n_expert});
            sw.bias(p + "exp_probs_b.bias", s.n_expert);
            sw.mat(p + "ffn_gate_exps.weight", {s.E, s.n_ff_exp, s.n_expert});
            sw.mat(p + "ffn_up_exps.weight", {s.E, s.n_ff_exp, s.n_expert});
            sw.mat(p + "ffn_down_exps.weight", {s.n_ff_exp, s.E, s.n_expert});
            sw.mat(p + "ffn_gate_shexp.weight", {s.E, sh});
            sw.mat(p + "ffn_up_shexp.weight", {s.E, sh});
            sw.mat(p + "ffn_down_shexp.weight", {sh, s.E});
        }
        // A layer past the end of the list counts as having no indexer. The reference uses the
        // same condition, so the two agree on which layers are sparse.
        if (il < s.indexer.size() && s.indexer[il]) {
            sw.mat(p + "indexer.q_proj.weight", {s.E, s.Hi * s.Di});
            // The key projection has a single head of Di values, while the query projection has Hi
            // heads. All indexer heads therefore score against the same key, and only the query
            // tells them apart.
            sw.mat(p + "indexer.k_proj.weight", {s.E, s.Di});
            sw.vec(p + "indexer.q_norm.weight", s.Di);
            sw.vec(p + "indexer.k_norm.weight", s.Di);
        }
    }
    return f;
}

// RMS norm of each group of n values of x with the weight w (n values).
void rms_groups(std::vector<double> & x, size_t n, const std::vector<float> & w, double eps) {
    // The groups are the heads laid end to end, and each is normalized by its own mean square with
    // the same n weights. The length of x has to be a multiple of n; a remainder would be left
    // untouched.
    for (size_t g = 0; g < x.size() / n; g++) {
        double ss = 0.0;
        for (size_t i = 0; i < n; i++) {
            ss += x[g * n + i] * x[g * n + i];
        }
        const double r = 1.0 / std::sqrt(ss / (double) n + eps);
        for (size_t i = 0; i < n; i++) {
            x[g * n + i] *= r * w[i];
        }
    }
}

// Rotates each head of x by the same position. The angles restart for each group, so a head's
// rotation does not depend on its index.
void rope_groups(std::vector<double> & x, size_t n, int32_t pos, double base) {
    for (size_t g = 0; g < x.size() / n; g++) {
        ref_rope(x.data() + g * n, n, pos, base, true);
    }
}

// The all-dense-feed-forward minimax-m3 decoder over one sequence at positions 0, 1, ... in double
// precision, every indexer layer attending block-sparse. min_gap: the smallest score margin at
// the selection boundary of a block not forced in.
struct m3_reference {
    const m3_spec & s;
    const arch_fixture & f;
    // Starts at infinity and only shrinks, over all layers, tokens and heads. Tests require it to
    // stay above 1e-4: with a smaller margin, single-precision rounding in the model could pick
    // another block and the logits would differ without any error in the attention.
    double min_gap = std::numeric_limits<double>::infinity();
    // tokens [gone_lo, gone_hi) leave the cache before token gone_at runs
    size_t gone_lo = 0, gone_hi = 0, gone_at = 0;

    // With gone_lo 0, gone_hi 8 and gone_at 12, token 11 still sees position 3 but token 12 does
    // not. The default empty range hides nothing.
    bool sees(size_t t, size_t j) const { return j <= t && !(j >= gone_lo && j < gone_hi && t >= gone_at); }

    std::vector<double> mv(const std::string & name, const std::vector<double> & x) const {
        return ref_matvec(f.at(name), x);
    }

    // Returns one row of logits per token. The position of a token is its index, so at most 256
    // tokens fit the fixed block count. Every layer must have a plain feed-forward, because the
    // ffn_gate, ffn_up and ffn_down weights are read without a check.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens) {
        const size_t n = tokens.size();
        const size_t E = (size_t) s.E, hk = (size_t) s.hk, Di = (size_t) s.Di;
        // Query heads per KV head, 2 with the defaults: query heads 0 and 1 read KV head 0, heads
        // 2 and 3 read KV head 1. Blocks are chosen per KV head, so the heads of a group share one
        // choice.
        const size_t R = (size_t) (s.H / s.HKV);
        const int64_t n_blocks = 256 / s.block;   // the span of fewer than 256 positions
        // Asking for more blocks than exist selects all of them, which is how the same code also
        // serves as the dense reference.
        const int64_t B = std::min<int64_t>(s.top_k, n_blocks);
        std::vector<std::vector<double>> x(n);
        const std::vector<float> & te = f.at("token_embd.weight");
        for (size_t t = 0; t < n; t++) {
            x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        }
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const bool sparse = il < s.indexer.size() && s.indexer[il];
            std::vector<std::vector<double>> q(n), k(n), v(n), qi(n), ki(n), h(n);
            for (size_t t = 0; t < n; t++) {
                h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
                q[t] = mv(p + "attn_q.weight", h[t]);
                k[t] = mv(p + "attn_k.weight", h[t]);
                v[t] = mv(p + "attn_v.weight", h[t]);
                rms_groups(q[t], hk, f.at(p + "attn_q_norm.weight"), s.eps);
                rms_groups(k[t], hk, f.at(p + "attn_k_norm.weight"), s.eps);
                rope_groups(q[t], hk, (int32_t) t, s.base);
                rope_groups(k[t], hk, (int32_t) t, s.base);
                // The indexer projects the same normalized input as the attention, and its queries
                // and keys are normalized and rotated in the same way.
                if (sparse) {
                    qi[t] = mv(p + "indexer.q_proj.weight", h[t]);
                    ki[t] = mv(p + "indexer.k_proj.weight", h[t]);
                    rms_groups(qi[t], Di, f.at(p + "indexer.q_norm.weight"), s.eps);
                    rms_groups(ki[t], Di, f.at(p + "indexer.k_norm.weight"), s.eps);
                    rope_groups(qi[t], Di, (int32_t) t, s.base);
                    rope_groups(ki[t], Di, (int32_t) t, s.base);
                }
            }
            // This loop changes x[t] in place. That is sound because h, q, k and v of all tokens
            // were computed beforehand, so later tokens of this layer do not read the changed
            // value.
            for (size_t t = 0; t < n; t++) {
                std::vector<double> att((size_t) s.H * hk, 0.0);
                for (size_t g = 0; g < (size_t) s.HKV; g++) {
                    // the keys head g of token t may read
                    std::vector<bool> chosen((size_t) n_blocks, true);
                    if (sparse) {
                        const double NEG = -std::numeric_limits<double>::infinity();
                        // A block without a visible key keeps minus infinity and so ranks behind
                        // every block that has one.
                        std::vector<double> bmax((size_t) n_blocks, NEG);
                        for (size_t j = 0; j <= t; j++) {
                            if (!sees(t, j)) {
                                continue;
                            }
                            double d = 0.0;
                            for (size_t i = 0; i < Di; i++) {
                                d += qi[t][g * Di + i] * ki[j][i];
                            }
                            // A block's score is the best match among its visible keys. With
                            // blocks of 4, positions 4 to 7 all feed block 1.
                            const size_t b = j / s.block;
                            bmax[b] = std::max(bmax[b], d);
                        }
                        std::vector<bool> forced((size_t) n_blocks, false);
                        // The token's own block and the s.local - 1 blocks before it are selected
                        // whatever their score. Token 9 lies in block 2; with local = 2 block 1 is
                        // forced too. Near the start the index would go negative, and those blocks
                        // are skipped.
                        for (uint32_t c = 0; c < s.local; c++) {
                            const int64_t b = (int64_t) (t / s.block) - (int64_t) c;
                            if (b >= 0) {
                                forced[(size_t) b] = true;
                            }
                        }
                        std::vector<size_t> order((size_t) n_blocks);
                        std::iota(order.begin(), order.end(), 0);
                        // Forced blocks sort ahead of all others and the rest follow by falling
                        // score. Ties, such as several empty blocks at minus infinity, keep the
                        // lower index first.
                        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                            if (forced[a] != forced[b]) {
                                return (bool) forced[a];
                            }
                            return bmax[a] > bmax[b];
                        });
                        std::fill(chosen.begin(), chosen.end(), false);
                        // Forced blocks count towards the budget. With top_k 2 and one local
                        // block, token 9 reads block 2 and the better of blocks 0 and 1. Token 2
                        // gets block 0 and an empty block, which is harmless since it adds no
                        // visible key.
                        for (int64_t r = 0; r < B; r++) {
                            chosen[order[(size_t) r]] = true;
                        }
                        if (B < n_blocks) {
                            const size_t last = order[(size_t) B - 1], next = order[(size_t) B];
                            // A margin means something only where a score decided the last place
                            // and both neighbours hold keys. A forced block is in regardless of
                            // its score, and an empty block cannot overtake by rounding.
                            if (!forced[last] && std::isfinite(bmax[last]) && std::isfinite(bmax[next])) {
                                min_gap = std::min(min_gap, bmax[last] - bmax[next]);
                            }
                        }
                    }
                    for (size_t r = 0; r < R; r++) {
                        const size_t hq = g * R + r;
                        std::vector<double> sc;
                        std::vector<size_t> js;
                        for (size_t j = 0; j <= t; j++) {
                            // Both conditions are needed: a chosen block can still contain future
                            // or removed positions.
                            if (!sees(t, j) || !chosen[j / s.block]) {
                                continue;
                            }
                            double d = 0.0;
                            for (size_t i = 0; i < hk; i++) {
                                d += q[t][hq * hk + i] * k[j][g * hk + i];
                            }
                            sc.push_back(d / std::sqrt((double) hk));
                            js.push_back(j);
                        }
                        // The list must not be empty here. In the specs used it holds at least the
                        // token itself, because its own block is forced in. Subtracting the
                        // maximum again keeps the exponentials from overflowing.
                        const double mx = *std::max_element(sc.begin(), sc.end());
                        double sum = 0.0;
                        for (double & e : sc) {
                            e = std::exp(e - mx);
                            sum += e;
                        }
                        for (size_t a = 0; a < js.size(); a++) {
                            for (size_t i = 0; i < hk; i++) {
                                // Values come from KV head g while the result belongs to query
                                // head hq, which is how the query heads of a group share keys and
                                // values.
                                att[hq * hk + i] += sc[a] / sum * v[js[a]][g * hk + i];
                            }
                        }
                    }
                }
                const std::vector<double> o = mv(p + "attn_output.weight", att);
                for (size_t i = 0; i < E; i++) {
                    x[t][i] += o[i];
                }
                const std::vector<double> h2 = ref_rms_norm(x[t], f.at(p + "ffn_norm.weight"), s.eps);
                const std::vector<double> gt = mv(p + "ffn_gate.weight", h2);
                const std::vector<double> up = mv(p + "ffn_up.weight", h2);
                std::vector<double> act(gt.size());
                for (size_t i = 0; i < gt.size(); i++) {
                    // The gate is capped only from above, the up value on both sides. For a gate
                    // of 10 and an up value of -9 they become 7 and -7, and the result is about 7
                    // * 1 * (-7 + 1) = -42. A gate of 0 gives 0 whatever the up value is.
                    const double xc = std::min(gt[i], 7.0);
                    const double uc = std::max(-7.0, std::min(up[i], 7.0));
                    act[i] = xc / (1.0 + std::exp(-1.702 * xc)) * (uc + 1.0);
                }
                const std::vector<double> dn = mv(p + "ffn_down.weight", act);
                for (size_t i = 0; i < E; i++) {
                    x[t][i] += dn[i];
                }
            }
        }
        std::vector<std::vector<double>> out;
        for (size_t t = 0; t < n; t++) {
            out.push_back(mv("output.weight", ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
        }
        return out;
    }
};

// The flash and unified arguments decide whether sparse attention can run at all. The cache is F32
// so that half-precision rounding does not enter the strict comparisons, and the micro-batch size
// of 128 leaves the steps of at most 20 tokens whole. A names log must outlive the context, as
// only its address is passed on.
arch_context_ptr m3_context(tarn_model * m, bool flash, uint32_t n_seq, bool unified, arch_name_log * names = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 128;
    p.n_batch = 128;
    p.n_ubatch = 128;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified = unified;
    if (names != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = names;
    }
    return arch_context_ptr(tarn_init_from_model(m, p));
}

struct m3_tok {
    tarn_seq_id seq;
    tarn_pos pos;
    int32_t token;
};

// Decodes each step as one batch (every token an output) and returns the logits rows in order.
std::vector<std::vector<float>> run_steps(tarn_context * ctx, const std::vector<std::vector<m3_tok>> & steps,
                                          size_t width) {
    // Any failure returns an empty result instead of the rows so far, so callers that check the
    // row count notice it.
    std::vector<std::vector<float>> rows;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (const auto & step : steps) {
        tarn_batch_ext_clear(b.get());
        for (const m3_tok & t : step) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), t.seq, t.token);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &t.pos)) {
                return {};
            }
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        if (tarn_process(ctx, 1, b.get()) != 0) {
            return {};
        }
        // Rows are collected after each step, before the next one is processed, so the result is
        // in step order and within a step in the order of the tokens.
        for (size_t i = 0; i < step.size(); i++) {
            const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
            if (r == nullptr) {
                return {};
            }
            rows.emplace_back(r, r + width);
        }
    }
    return rows;
}

// Twenty distinct ids below the vocabulary size of 32. At positions 0 to 19 they fill five blocks
// of 4, enough for a top-k of 2 to leave visible blocks out.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 8, 27, 2, 19, 5, 30, 11, 24, 6, 15, 29, 1, 20};

// One sequence as batches of the given sizes.
std::vector<std::vector<m3_tok>> one_seq_steps(const std::vector<size_t> & sizes) {
    std::vector<std::vector<m3_tok>> steps;
    // The position runs on across the steps: sizes {3, 17} give positions 0 to 2 and then 3 to 19.
    // The sizes may add up to 20 at most, the length of TOKENS.
    size_t at = 0;
    for (size_t n : sizes) {
        std::vector<m3_tok> st;
        for (size_t i = 0; i < n; i++, at++) {
            st.push_back({0, (tarn_pos) at, TOKENS[at]});
        }
        steps.push_back(st);
    }
    return steps;
}

// Two sequences with different tokens: a multi-token batch of 6 tokens each, then four
// single-token steps of one token each.
std::vector<std::vector<m3_tok>> two_seq_steps() {
    std::vector<std::vector<m3_tok>> steps(1);
    for (int i = 0; i < 6; i++) {
        steps[0].push_back({0, i, TOKENS[(size_t) i]});
    }
    for (int i = 0; i < 6; i++) {
        // Sequence 1 reads TOKENS from the back, so at equal positions the sequences hold
        // different tokens and a mix-up of streams changes the logits. In total the steps give 12
        // + 4 * 2 = 20 rows.
        steps[0].push_back({1, i, TOKENS[(size_t) (19 - i)]});
    }
    for (int i = 6; i < 10; i++) {
        steps.push_back({{0, i, TOKENS[(size_t) i]}, {1, i, TOKENS[(size_t) (19 - i)]}});
    }
    return steps;
}

// One block forced and one left to the scores, the smallest setting in which the indexer's choice
// decides what a token reads.
m3_spec sparse_spec() {
    m3_spec s;
    s.top_k = 2;
    s.local = 1;
    return s;
}

std::string self_exe() {
    char buf[4096];
    // readlink does not terminate the string, so the returned length marks its end. On failure the
    // result is an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// Runs the child test `name` of this program with the environment and returns what it wrote.
std::string run_child_case(const std::string & name, const std::string & model_path,
                           std::map<std::string, std::string> env, const std::vector<std::string> & drop = {}) {
    // mkstemp creates the file under a unique name. Its descriptor is closed at once because the
    // child opens the file again by path.
    char tmpl[] = "/tmp/tarn-m3-child-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    // The child tests skip themselves unless both variables are set, so that an ordinary run of
    // this program does not execute them.
    env["TARN_M3_CHILD_OUT"] = tmpl;
    env["TARN_M3_CHILD_MODEL"] = model_path;
    const child_result r = run_child(self_exe(), {"--gtest_filter=MinimaxM3Child." + name}, env, drop);
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(tmpl);
    // A skipped child test also exits with 0, so callers still have to check the returned text.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return text;
}

// Cuts a flat list of numbers into rows of the given width. Numbers left over at the end that do
// not fill a row are dropped, so a row count also tells whether the text was complete.
std::vector<std::vector<float>> parse_rows(const std::string & text, size_t width) {
    std::vector<std::vector<float>> rows;
    std::istringstream in(text);
    float v = 0.0f;
    std::vector<float> row;
    while (in >> v) {
        row.push_back(v);
        if (row.size() == width) {
            rows.push_back(row);
            row.clear();
        }
    }
    return rows;
}

}   // namespace

// With a top-k covering every block the block-sparse attention reads every visible key: the
// logits equal the dense attention of a context without flash attention, for a multi-token batch
// and single-token steps of two sequences in separate streams.
TEST(ArchMinimaxM3, FullTopKEqualsDense) {
    model_dir dir;
    m3_spec s;
    // The scalar reference handles plain feed-forwards only, so this model with experts is
    // compared with its own dense run instead.
    s.n_dense_lead = 1;   // layer 1 runs the experts
    const arch_fixture f = make_m3_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m3-full", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto steps = two_seq_steps();
    std::vector<std::vector<float>> dense, sparse;
    {
        // Without flash attention the model logs its fallback to dense attention; the capture
        // keeps that out of the test output.
        tarn_log_capture quiet;
        arch_context_ptr ctx = m3_context(m.get(), false, 2, false);
        ASSERT_NE(ctx, nullptr);
        dense = run_steps(ctx.get(), steps, (size_t) s.n_vocab);
    }
    arch_name_log names;
    arch_context_ptr ctx = m3_context(m.get(), true, 2, false, &names);
    ASSERT_NE(ctx, nullptr);
    sparse = run_steps(ctx.get(), steps, (size_t) s.n_vocab);
    ASSERT_EQ(dense.size(), 20u);
    EXPECT_LT(max_abs_diff(sparse, dense), 1e-4);
    // These tensors appear only when sparse attention runs. Without this check a silent fallback
    // would compare dense with dense and pass.
    for (const char * name : {"msa_topk-0", "msa_topk-1", "msa_mask4-0", "msa_fattn-1"}) {
        EXPECT_TRUE(names.saw(name)) << name;
    }
    // Read as 64 chosen blocks, 2 KV heads, 1 token per stream and 2 streams.
    EXPECT_EQ(names.shapes["msa_topk-0"], (std::vector<int64_t>{64, 2, 1, 2}));   // the last, single-token step
}

// With top-k 2 and one local block each token and KV head reads its own block and the block with
// the best indexer maximum: the logits equal the scalar block-sparse reference whatever the split
// (multi-token chunks, single tokens), and differ from attending densely.
TEST(ArchMinimaxM3, SmallTopKMatchesBlockSparseReference) {
    model_dir dir;
    const m3_spec s = sparse_spec();
    const arch_fixture f = make_m3_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m3-sparse", &log);
    ASSERT_NE(m, nullptr) << log;
    m3_reference ref{s, f};
    const auto want = ref.run(TOKENS);
    // Makes sure that no block choice hangs on a margin that float rounding could flip. If new
    // weights or tokens trip this, the test data is at fault and not the attention.
    ASSERT_GT(ref.min_gap, 1e-4);
    m3_spec all = s;
    all.top_k = 64;
    m3_reference dense_ref{all, f};
    std::vector<std::vector<float>> want_f;
    for (const auto & r : want) {
        want_f.emplace_back(r.begin(), r.end());
    }
    // Shows that the selection matters for this data. If sparse and dense logits were equal here,
    // the comparisons below would not notice a model that attends densely.
    EXPECT_GT(max_abs_diff(want_f, dense_ref.run(TOKENS)), 1e-3);
    // Each split adds up to the 20 tokens: one batch, two multi-token batches, and a batch of 9
    // followed by eleven single tokens. Every split starts on a fresh context.
    const std::vector<std::vector<size_t>> splits = {{20}, {3, 17}, {9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto & sizes : splits) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = m3_context(m.get(), true, 1, false);
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(run_steps(ctx.get(), one_seq_steps(sizes), (size_t) s.n_vocab), want), 1e-4);
    }
}

// Single-token steps after the first eight positions (two whole blocks) left the cache: positions
// without a cell, which gather cell 0 whatever it now holds, take no part in the block scores nor in
// the attention.
TEST(ArchMinimaxM3, SingleTokenStepsOverRemovedPositions) {
    model_dir dir;
    const m3_spec s = sparse_spec();
    const arch_fixture f = make_m3_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m3-holes", &log);
    ASSERT_NE(m, nullptr) << log;
    m3_reference ref{s, f};
    ref.gone_lo = 0;
    ref.gone_hi = 8;
    // Matches the steps below: the first batch holds tokens 0 to 11 and still sees everything, and
    // the removal comes before token 12.
    ref.gone_at = 12;
    const auto want = ref.run(TOKENS);
    ASSERT_GT(ref.min_gap, 1e-4);
    m3_reference whole{s, f};
    std::vector<std::vector<float>> whole_f;
    for (const auto & r : whole.run(TOKENS)) {
        whole_f.emplace_back(r.begin(), r.end());
    }
    EXPECT_GT(max_abs_diff(whole_f, want), 1e-3);   // the removal matters

    arch_context_ptr ctx = m3_context(m.get(), true, 1, false);
    ASSERT_NE(ctx, nullptr);
    const auto steps = one_seq_steps({12, 1, 1, 1, 1, 1, 1, 1, 1});
    std::vector<std::vector<float>> got = run_steps(ctx.get(), {steps[0]}, (size_t) s.n_vocab);
    // The end is exclusive, so positions 0 to 7 go, which are blocks 0 and 1 as a whole. The first
    // batch has to be decoded by then and the later steps must not have begun.
    ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, 0, 8));
    const auto rest =
        run_steps(ctx.get(), std::vector<std::vector<m3_tok>>(steps.begin() + 1, steps.end()), (size_t) s.n_vocab);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 20u);
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
}

// Over an F16 cache the gathered keys and values keep the cache type: block-sparse attention
// still equals dense attention within half-precision tolerance.
TEST(ArchMinimaxM3, HalfPrecisionCache) {
    model_dir dir;
    const arch_fixture f = make_m3_fixture(m3_spec());
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m3-f16", &log);
    ASSERT_NE(m, nullptr) << log;
    std::vector<std::vector<float>> rows[2];
    // Index 0 holds the dense rows and index 1 the block-sparse ones. The default spec selects all
    // 64 blocks, so the two differ only by rounding.
    for (int flash = 0; flash < 2; flash++) {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 4;
        p.n_threads_batch = 4;
        p.type_k = NABLA_TYPE_F16;
        p.type_v = NABLA_TYPE_F16;
        p.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        arch_context_ptr ctx(tarn_init_from_model(m.get(), p));
        ASSERT_NE(ctx, nullptr);
        rows[flash] = run_steps(ctx.get(), one_seq_steps({6, 1, 1}), 32);
        ASSERT_EQ(rows[flash].size(), 8u);
    }
    // The bound is much wider than the 1e-4 of the F32 tests, as the dense and sparse paths may
    // round half-precision values differently.
    EXPECT_LT(max_abs_diff(rows[1], rows[0]), 2e-2);
}

// A unified cache with one sequence keeps block-sparse attention; layers without indexer weights
// attend densely whatever "indexer.types" says.
TEST(ArchMinimaxM3, WhichLayersRunSparse) {
    model_dir dir;
    m3_spec s;
    // Layer 1 has no indexer weights although the types below claim it does. The loader is
    // expected to clear its type to 0, and the graph then has to take the dense path for that
    // layer alone.
    s.indexer = {true, false};
    s.types = {1, 1};
    const arch_fixture f = make_m3_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m3-layers", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_EQ(m->hparams.indexer_types[0], 1u);
    EXPECT_EQ(m->hparams.indexer_types[1], 0u);
    arch_name_log names;
    arch_context_ptr ctx = m3_context(m.get(), true, 1, true, &names);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(run_steps(ctx.get(), one_seq_steps({5, 1}), (size_t) s.n_vocab).size(), 6u);
    EXPECT_TRUE(names.saw("msa_topk-0"));
    EXPECT_FALSE(names.saw("msa_topk-1"));
    EXPECT_TRUE(names.saw("kqv_out-1"));
}

// The child cases: run only when a parent test starts this program with their variables.
TEST(MinimaxM3Child, SparseLogits) {
    // Writes the number of chunk rows followed by all logits to the file the parent named. The
    // chunk budget is read once per process, so each setting needs a run of its own.
    const char * out = std::getenv("TARN_M3_CHILD_OUT");
    const char * path = std::getenv("TARN_M3_CHILD_MODEL");
    if (out == nullptr || path == nullptr) {
        GTEST_SKIP() << "started by a parent test only";
    }
    arch_model_ptr m(tarn_model_load_from_file(path, tarn_model_default_params()));
    ASSERT_NE(m, nullptr);
    arch_name_log names;
    arch_context_ptr ctx = m3_context(m.get(), true, 1, false, &names);
    ASSERT_NE(ctx, nullptr);
    // steps small enough that one-row chunks fit the tiny model's graph
    const auto rows = run_steps(ctx.get(), one_seq_steps({3, 3, 3, 3, 3, 3, 2}), 32);
    std::ofstream o(out);
    // The last step has 2 tokens, so this is 2 when the step runs as one chunk and 1 when the
    // budget cuts it into single rows.
    o << names.shapes["msa_mask4-0"][1] << ' ';   // rows of the last step's chunks
    // Nine significant digits are enough to read a float back exactly, so the text form adds no
    // difference to the comparison.
    o.precision(9);
    for (const auto & r : rows) {
        for (float v : r) {
            o << v << ' ';
        }
    }
}

TEST(MinimaxM3Child, Warnings) {
    // Runs several contexts in one process and records for each whether it ran dense and which
    // fallback messages it logged. This has to be a separate process, because a message already
    // logged by an earlier test would not appear again.
    const char * out = std::getenv("TARN_M3_CHILD_OUT");
    const char * path = std::getenv("TARN_M3_CHILD_MODEL");
    if (out == nullptr || path == nullptr) {
        GTEST_SKIP() << "started by a parent test only";
    }
    arch_model_ptr m(tarn_model_load_from_file(path, tarn_model_default_params()));
    ASSERT_NE(m, nullptr);
    std::ofstream o(out);
    struct run_case {
        bool flash;
        uint32_t n_seq;
        bool unified;
    };
    // both conditions, again without flash attention, then the unified cache twice
    for (const run_case & c :
         std::vector<run_case>{{false, 2, true}, {false, 1, false}, {true, 2, true}, {true, 2, true}}) {
        tarn_log_capture cap;
        arch_name_log names;
        arch_context_ptr ctx = m3_context(m.get(), c.flash, c.n_seq, c.unified, &names);
        ASSERT_NE(ctx, nullptr);
        // Two tokens in one step and then one alone, so both the multi-token and the single-token
        // path are tried. Only sequence 0 is used; the number of sequences matters as a context
        // setting here.
        ASSERT_EQ(run_steps(ctx.get(), {{{0, 0, 3}, {0, 1, 4}}, {{0, 2, 5}}}, 32).size(), 3u);
        o << "case dense=" << !names.saw("msa_topk-0") << "\n";
        for (const std::string & l : cap.lines()) {
            // Other log lines are dropped so that the parent can compare the text exactly.
            if (l.find("DENSE") != std::string::npos) {
                o << l;
            }
        }
    }
}

// "MSA_MAX_ELEMS" 1 cuts every stream into one-row chunks: the same logits as without the
// variable (one chunk), each read by a fresh process.
TEST(ArchMinimaxM3, ChunkBudgetDoesNotChangeResults) {
    model_dir dir;
    const m3_spec s = sparse_spec();
    const arch_fixture f = make_m3_fixture(s);
    const std::string path = dir.write(f.w, "m3-budget.nabf");
    // The second run names the variable in the drop list, so a value set in the parent's own
    // environment cannot reach the child.
    std::istringstream one_text(run_child_case("SparseLogits", path, {{"MSA_MAX_ELEMS", "1"}}));
    std::istringstream unset_text(run_child_case("SparseLogits", path, {}, {"MSA_MAX_ELEMS"}));
    int64_t one_rows = 0, unset_rows = 0;
    one_text >> one_rows;
    unset_text >> unset_rows;
    EXPECT_EQ(one_rows, 1);
    EXPECT_EQ(unset_rows, 2);
    // Parsing goes on right behind the row count; including that first number would shift every
    // row by one.
    const auto one = parse_rows(one_text.str().substr((size_t) one_text.tellg()), 32);
    const auto unset = parse_rows(unset_text.str().substr((size_t) unset_text.tellg()), 32);
    ASSERT_EQ(one.size(), 20u);
    EXPECT_LT(max_abs_diff(one, unset), 1e-5);
    // Agreement between the two runs alone would also hold if chunked and unchunked attention
    // shared a mistake, so one of them is checked against the reference as well.
    m3_reference ref{s, f};
    EXPECT_LT(max_abs_diff(one, ref.run(TOKENS)), 1e-4);
}

// Without flash attention, or over a unified cache of several sequences, the model runs dense and
// says so once per process, the flash-attention message taking precedence.
TEST(ArchMinimaxM3, DenseFallbackWarnsOnce) {
    model_dir dir;
    const arch_fixture f = make_m3_fixture(sparse_spec());
    const std::string path = dir.write(f.w, "m3-warn.nabf");
    const std::string text = run_child_case("Warnings", path, {});
    const std::string fa = "graph: flash attention disabled; MSA requires it -> running DENSE attention (output may "
                           "be degraded). Enable flash attention for MSA.\n";
    const std::string un = "graph: unified KV cache with n_seq_max > 1; MSA needs per-sequence streams -> running "
                           "DENSE attention. Output may be degraded. Drop --kv-unified to enable MSA.\n";
    // The first case meets both conditions and logs only the flash message; the second meets the
    // flash condition again and stays silent. The third has flash attention on and so reaches the
    // unified-cache message, and the fourth repeats it without a message. All four run dense.
    EXPECT_EQ(text, "case dense=1\n" + fa + "case dense=1\ncase dense=1\n" + un + "case dense=1\n");
}

// The input's values: the forced recent blocks, the mask over positions under each window kind,
// and positions no cell holds.
TEST(ArchMinimaxM3, InputValues) {
    const int32_t d = 4;
    {
        // With blocks of 4 these positions lie in blocks 0, 0, 1 and 3. Two local blocks force
        // each token's own block and the one before it, where there is one.
        const int32_t pos[4] = {0, d - 1, d, 3 * d};
        // Prefilled with -1, so an entry the function fails to write shows up: it has to set the
        // zeros as well as the large values.
        std::vector<float> bias(8 * 4, -1.0f);
        tarn_msa_fill_block_bias(bias.data(), 8, pos, 4, d, 2);
        std::vector<float> want(8 * 4, 0.0f);
        for (const auto & tb : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {2, 0}, {3, 3}, {3, 2}}) {
            want[(size_t) (tb.first * 8 + tb.second)] = 1e30f;
        }
        EXPECT_EQ(bias, want);
    }
    struct row {
        tarn_swa_type type;
        uint32_t n_swa;
        int lo;      // first visible position for the token at 20 (the last is 20)
        int lo_12;   // the same for a token at 12
    };
    // The expected bounds for a window of 6: standard keeps distances below 6, so 20 reaches back
    // to 15. Chunked starts at the last multiple of 6, which is 18 for 20 and 12 itself for 12.
    // Symmetric reaches back half the window, 3 positions, to 17 and 9.
    for (const row & r : std::vector<row>{{TARN_SWA_TYPE_NONE, 0, 0, 0},
                                          {TARN_SWA_TYPE_STANDARD, 6, 15, 7},
                                          {TARN_SWA_TYPE_CHUNKED, 6, 18, 12},
                                          {TARN_SWA_TYPE_SYMMETRIC, 6, 17, 9}}) {
        SCOPED_TRACE((int) r.type);
        kv_test_model tm(2, 2, 8, 8);
        tm.hp().indexer_head_size = 8;
        tarn_kv_cache_msa msa(tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, false, 64, 1, r.n_swa,
                              r.type, tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb(),
                              tarn_memory_layer_reuse_cb());
        // positions 0 .. 24 but 10, cell i + 2 holding position i
        std::vector<kv_tok> toks;
        std::vector<uint32_t> cells;
        for (int p = 0; p < 25; p++) {
            // Position 10 is left out to make a hole inside the occupied range. The shift by 2
            // keeps cell numbers and positions apart, so code that confuses them fails.
            if (p != 10) {
                toks.push_back({p, {0}});
                cells.push_back((uint32_t) p + 2);
            }
        }
        kv_place_cells(*msa.get_main(), toks, cells);
        // The context object owns what mc points to, and inp keeps using mc, so it has to stay
        // alive to the end of this loop body.
        auto full = msa.init_full();
        const auto * mc = dynamic_cast<const tarn_kv_cache_msa_context *>(full.get());
        ASSERT_NE(mc, nullptr);
        const int64_t n_pos = tarn_msa_n_pos(mc, d);
        // Only positions up to 24 are occupied, yet the span is 256; the scalar reference above
        // counts its blocks from the same number.
        ASSERT_EQ(n_pos, 256);
        llm_graph_input_msa inp(mc, d, 2);
        host_tensors t;
        inp.block_bias = t.add(NABLA_TYPE_F32, n_pos / d, 1);
        inp.pos_mask = t.add(NABLA_TYPE_F32, n_pos, 1);
        inp.pos_cells = t.add(NABLA_TYPE_I32, n_pos, 1);
        inp.pos_cells_f32 = t.add(NABLA_TYPE_F32, n_pos, 1);
        t.alloc();
        const tarn_ubatch ub = make_kv_ubatch({{20, {0}}});
        inp.set_input(&ub);
        const auto mask = read_tensor<float>(inp.pos_mask);
        const auto pc = read_tensor<int32_t>(inp.pos_cells);
        const auto pcf = read_tensor<float>(inp.pos_cells_f32);
        const auto bb = read_tensor<float>(inp.block_bias);
        for (int q = 0; q < n_pos; q++) {
            // Open means inside the window, not after the token at 20, and held by a cell.
            // Positions 21 to 24 are in the cache but lie in the future, so they stay closed.
            const bool open = q >= r.lo && q <= 20 && q != 10;
            EXPECT_EQ(mask[(size_t) q], open ? 0.0f : -INFINITY) << q;
            // The cell map does not depend on the token: future positions are mapped too.
            // Positions without a cell point to cell 0, which is a valid index to gather from, and
            // the mask is what keeps them out.
            const int32_t cell = q < 25 && q != 10 ? q + 2 : 0;
            EXPECT_EQ(pc[(size_t) q], cell) << q;
            EXPECT_EQ(pcf[(size_t) q], (float) cell) << q;
        }
        for (int b = 0; b < n_pos / d; b++) {
            // Position 20 lies in block 5, and with two local blocks block 4 is forced along with
            // it.
            EXPECT_EQ(bb[(size_t) b], b == 5 || b == 4 ? 1e30f : 0.0f) << b;
        }
        // two tokens of the sequence: each row has its own causal bound and window
        {
            host_tensors t2;
            struct nabla_tensor * pm = t2.add(NABLA_TYPE_F32, n_pos, 2);
            t2.alloc();
            // The later position comes first, so a bound carried over from one row to the next
            // would be noticed.
            const tarn_ubatch ub2 = make_kv_ubatch({{20, {0}}, {12, {0}}});
            mc->set_input_pos_mask(pm, &ub2);
            const auto m2 = read_tensor<float>(pm);
            for (int q = 0; q < n_pos; q++) {
                const bool open_20 = q >= r.lo && q <= 20 && q != 10;
                const bool open_12 = q >= r.lo_12 && q <= 12 && q != 10;
                EXPECT_EQ(m2[(size_t) q], open_20 ? 0.0f : -INFINITY) << q;
                EXPECT_EQ(m2[(size_t) (n_pos + q)], open_12 ? 0.0f : -INFINITY) << q;
            }
        }
        // The reuse rule is checked once, with the case that has no window.
        if (r.type != TARN_SWA_TYPE_NONE) {
            continue;
        }
        // reuse: the same shapes for one token of one stream; more tokens per stream need the
        // cell blocks instead of the float cells
        llm_graph_params gp;
        gp.mctx = mc;
        gp.cparams.kv_unified = false;
        gp.ubatch.n_tokens = 1;
        gp.ubatch.n_seqs_unq = 1;
        EXPECT_TRUE(inp.can_reuse(gp));
        // Two tokens of one sequence mean two tokens in one stream, for which the input was not
        // built.
        gp.ubatch.n_tokens = 2;
        EXPECT_FALSE(inp.can_reuse(gp));
        gp.ubatch.n_tokens = 1;
        // Without a memory context there is nothing to compare the input with, so reuse has to be
        // refused and not crash.
        gp.mctx = nullptr;
        EXPECT_FALSE(inp.can_reuse(gp));
    }
}

// What the loader refuses: a block size of 0, and indexer layers with a head count other than
// the KV head count.
TEST(ArchMinimaxM3, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        m3_spec s;
    };
    m3_spec zero_block;
    // This spec goes only to the fixture writer. The scalar reference divides by the block size
    // and could not take it.
    zero_block.block = 0;
    m3_spec heads;
    // One indexer head against two KV heads. The indexer weights are written to fit one head, so
    // their shapes agree with the metadata and only the head counts clash.
    heads.Hi = 1;
    for (const row & r : std::vector<row>{{"block", zero_block}, {"heads", heads}}) {
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_m3_fixture(r.s), dir, r.what, &log);
        EXPECT_EQ(m, nullptr) << r.what;
    }
    // The unchanged spec loads, which ties each refusal above to the one field that was changed.
    arch_model_ptr ok = load_arch_fixture_quiet(make_m3_fixture(m3_spec()), dir, "fine");
    EXPECT_NE(ok, nullptr);
}

}   // namespace minimax_m3_tests
