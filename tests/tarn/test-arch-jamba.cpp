// jamba: Mamba-1 layers where a layer has no KV heads, rope-less attention elsewhere, softmax-routed
// experts where a layer has a router and dense SwiGLU otherwise, against a scalar reference; a
// whole micro-batch against single-token steps and other splits; the load rules.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/mamba/mamba.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Writes small jamba files and checks the loaded model against a double-precision reimplementation
// that reads the same weights. jamba_spec drives both sides: `kv` and `router` decide per layer
// which tensors jamba_file writes and which branch ref_jamba takes, so the two vectors must have
// equal length. The reference handles one token at a time and carries its memory between tokens in
// layer_state, which makes token order matter. The tests then decode the same tokens in several
// batch shapes, each in its own context, and compare the logits. For a file that should load,
// d_inner has to stay twice n_embd.
struct jamba_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    // A count of 1 makes both heads share one key and value head, 2 gives each head its own.
    std::vector<uint32_t> kv = {0, 1, 0, 2};   // per layer; 0 makes a Mamba layer
    // Independent of the layer kind. The defaults cover all four pairs: Mamba dense, attention
    // routed, Mamba routed, attention dense.
    std::vector<bool> router = {false, true, true, false};
    uint32_t n_vocab = 32;
    uint32_t n_ff = 24;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 2;
    uint32_t d_conv = 4;
    uint32_t d_inner = 32;
    uint32_t d_state = 8;
    uint32_t dt_rank = 4;
    float eps = 1e-5f;
    // `kv` alone sets the depth; `router` is indexed up to the same count.
    size_t n_layer() const { return kv.size(); }
    uint32_t head_dim() const { return n_embd / n_head; }
};

// Shapes name the input width first, and that dimension is contiguous in memory, which is what the
// reference's index arithmetic relies on. The two numbers after a shape are the spread and the
// centre of the values, the last one is the seed.
arch_fixture jamba_file(const jamba_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "jamba";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer());
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    // Written as an array because the zeros in it are what marks Mamba layers. No key marks routed
    // layers; they show only by the tensors they have.
    w.add_arr(a + ".attention.head_count_kv", s.kv);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    w.add_u32(a + ".ssm.time_step_rank", s.dt_rank);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);

    const int64_t E = s.n_embd, F = s.n_ff, X = s.n_expert, DI = s.d_inner, DS = s.d_state, R = s.dt_rank;
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f, 3);
    const float ie = 1.0f / std::sqrt((float) E);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layers are 50 seeds apart and use offsets up to 24, so layer 0 ends at 124 and layer 1
        // starts at 150: no two tensors share a seed.
        const uint32_t seed = 100 + 50 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        if (s.kv[il] > 0) {
            // Keys and values shrink with the KV head count: one head of 8 gives 8 outputs, two
            // give 16.
            const int64_t nv = (int64_t) s.head_dim() * s.kv[il];
            add_arch_weight(f, p + "attn_q.weight", {E, E}, ie, 0.0f, seed + 1);
            add_arch_weight(f, p + "attn_k.weight", {E, nv}, ie, 0.0f, seed + 2);
            add_arch_weight(f, p + "attn_v.weight", {E, nv}, ie, 0.0f, seed + 3);
            add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 4);
        } else {
            // Twice the inner size, because one projection yields both the convolution input and
            // the gate.
            add_arch_weight(f, p + "ssm_in.weight", {E, 2 * DI}, ie, 0.0f, seed + 5);
            // One filter of d_conv taps per inner channel; channels do not mix here.
            add_arch_weight(f, p + "ssm_conv1d.weight", {(int64_t) s.d_conv, DI}, 0.5f, 0.0f, seed + 6);
            add_arch_weight(f, p + "ssm_conv1d.bias", {DI}, 0.1f, 0.0f, seed + 7);
            // One projection for three pieces: 4 values for the time step, then 8 for B and 8 for
            // C, 20 in all.
            add_arch_weight(f, p + "ssm_x.weight", {DI, R + 2 * DS}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 8);
            add_arch_weight(f, p + "ssm_dt_norm.weight", {R}, 0.25f, 1.0f, seed + 9);
            add_arch_weight(f, p + "ssm_dt.weight", {R, DI}, 1.0f / std::sqrt((float) R), 0.0f, seed + 10);
            add_arch_weight(f, p + "ssm_dt.bias", {DI}, 0.5f, 0.0f, seed + 11);
            add_arch_weight(f, p + "ssm_b_norm.weight", {DS}, 0.25f, 1.0f, seed + 12);
            add_arch_weight(f, p + "ssm_c_norm.weight", {DS}, 0.25f, 1.0f, seed + 13);
            // Centred on -1 because the scan multiplies its state by exp(d * A) with d positive,
            // and a negative entry makes the state fade rather than grow.
            add_arch_weight(f, p + "ssm_a", {DS, DI}, 0.5f, -1.0f, seed + 14);
            add_arch_weight(f, p + "ssm_d", {DI}, 0.5f, 1.0f, seed + 15);
            add_arch_weight(f, p + "ssm_out.weight", {DI, E}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 16);
        }
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 17);
        if (s.router[il]) {
            // a wide router spread so the chosen weights sum clearly below 1
            add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 2.0f * ie, 0.0f, seed + 18);
            add_arch_weight(f, p + "ffn_gate_exps.weight", {E, F, X}, ie, 0.0f, seed + 19);
            add_arch_weight(f, p + "ffn_down_exps.weight", {F, E, X}, 1.0f / std::sqrt((float) F), 0.0f, seed + 20);
            add_arch_weight(f, p + "ffn_up_exps.weight", {E, F, X}, ie, 0.0f, seed + 21);
        } else {
            add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 22);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 23);
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 24);
        }
    }
    return f;
}

// For a very negative v the exponential may reach infinity, and the quotient then goes to zero
// instead of NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
// Above 20 the exact value exceeds v by less than 3e-9, and returning v avoids an overflow of exp
// for large inputs.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// Copies n values starting at `at`; used to cut one expert's matrix out of a stacked tensor. The
// range must lie inside w.
std::vector<float> slice(const std::vector<float> & w, size_t at, size_t n) {
    return std::vector<float>(w.begin() + (long) at, w.begin() + (long) (at + n));
}

// Per-layer state of one sequence: the conv and scan state of a Mamba layer, the keys and values
// of an attention layer.
struct layer_state {
    // Per inner channel the last d_conv - 1 inputs, oldest first. Stays empty until the first
    // token of a Mamba layer.
    std::vector<std::vector<double>> conv;
    // Flat, d_state values per inner channel, with channel i starting at i * d_state.
    std::vector<double> s;
    // One entry per token seen so far, so the index is the position in the sequence.
    std::vector<std::vector<double>> k, v;
};

// Advances one Mamba layer by one token: project, convolve over recent inputs, derive step, B and
// C from the result, update the scan state, then gate and project back. It changes `st`, so it
// must be called exactly once per token, in order.
std::vector<double> ref_mamba(const jamba_spec & sp, const arch_fixture & f, const std::string & p,
                              const std::vector<double> & u, layer_state & st) {
    const size_t DI = sp.d_inner, DS = sp.d_state, DC = sp.d_conv, R = sp.dt_rank;
    // The first d_inner values enter the convolution, the second d_inner values become the gate.
    const std::vector<double> xz = ref_matvec(f.at(p + "ssm_in.weight"), u);
    // A sequence starts from zero history, so the first token is convolved with three zeros.
    if (st.conv.empty()) {
        st.conv.assign(DI, std::vector<double>(DC - 1, 0.0));
        st.s.assign(DI * DS, 0.0);
    }
    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
    const std::vector<float> & cb = f.at(p + "ssm_conv1d.bias");
    std::vector<double> xc(DI);
    for (size_t c = 0; c < DI; c++) {
        double acc = cb[c];
        // With four taps, weights 0 to 2 meet the stored inputs from oldest to newest, and weight
        // 3 below meets the current one.
        for (size_t k = 0; k + 1 < DC; k++) {
            acc += cw[c * DC + k] * st.conv[c][k];
        }
        acc += cw[c * DC + DC - 1] * xz[c];
        xc[c] = silu(acc);
        // The window moves only after the sum has used it: drop the oldest input, append the
        // current one. What is stored is the raw projection, not the activated output.
        st.conv[c].erase(st.conv[c].begin());
        st.conv[c].push_back(xz[c]);
    }
    const std::vector<double> xdb = ref_matvec(f.at(p + "ssm_x.weight"), xc);
    // The 20 values split at 4 and 12 into time step, B and C. Each piece has its own RMS norm
    // before use.
    const std::vector<double> dt_in =
        ref_rms_norm(std::vector<double>(xdb.begin(), xdb.begin() + (long) R), f.at(p + "ssm_dt_norm.weight"), sp.eps);
    const std::vector<double> B =
        ref_rms_norm(std::vector<double>(xdb.begin() + (long) R, xdb.begin() + (long) (R + DS)),
                     f.at(p + "ssm_b_norm.weight"), sp.eps);
    const std::vector<double> C = ref_rms_norm(std::vector<double>(xdb.begin() + (long) (R + DS), xdb.end()),
                                               f.at(p + "ssm_c_norm.weight"), sp.eps);
    const std::vector<double> dt = ref_matvec(f.at(p + "ssm_dt.weight"), dt_in);
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & D = f.at(p + "ssm_d");
    std::vector<double> y(DI);
    for (size_t i = 0; i < DI; i++) {
        // Softplus keeps the step positive, and each channel has its own.
        const double d = softplus(dt[i] + f.at(p + "ssm_dt.bias")[i]);
        double acc = 0.0;
        for (size_t n = 0; n < DS; n++) {
            // A reference, so the update persists in `st` for the next token.
            double & sv = st.s[i * DS + n];
            // The old state decays by exp(d * A) and the input is added scaled by d. With d = 0.5
            // and A = -1 about 0.61 of the old state remains. The output below reads the updated
            // state, so the current token already counts.
            sv = sv * std::exp(d * A[i * DS + n]) + B[n] * xc[i] * d;
            acc += sv * C[n];
        }
        // D passes the convolved input around the scan before the gate is applied to both.
        y[i] = (acc + xc[i] * D[i]) * silu(xz[DI + i]);
    }
    return ref_matvec(f.at(p + "ssm_out.weight"), y);
}

// Attention for the newest token. Its key and value are appended before scoring, so it sees itself
// and earlier tokens and needs no mask; no position enters the scores.
std::vector<double> ref_attention(const jamba_spec & sp, const arch_fixture & f, const std::string & p, uint32_t kv,
                                  const std::vector<double> & u, layer_state & st) {
    const size_t hd = sp.head_dim();
    const std::vector<double> q = ref_matvec(f.at(p + "attn_q.weight"), u);
    st.k.push_back(ref_matvec(f.at(p + "attn_k.weight"), u));
    st.v.push_back(ref_matvec(f.at(p + "attn_v.weight"), u));
    std::vector<double> o(sp.n_embd, 0.0);
    for (size_t h = 0; h < sp.n_head; h++) {
        // Maps a query head to its KV head. For two heads and kv = 1 both map to 0, for kv = 2
        // each maps to itself. kv must be nonzero and divide n_head; the caller comes here only
        // for kv > 0.
        const size_t g = h / (sp.n_head / kv);
        std::vector<double> sc(st.k.size());
        for (size_t j = 0; j < st.k.size(); j++) {
            double d = 0.0;
            for (size_t e = 0; e < hd; e++) {
                d += q[h * hd + e] * st.k[j][g * hd + e];
            }
            sc[j] = d / std::sqrt((double) hd);
        }
        const double mx = *std::max_element(sc.begin(), sc.end());
        double sum = 0.0;
        for (double & v : sc) {
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and
            // the sum is at least 1.
            v = std::exp(v - mx);
            sum += v;
        }
        for (size_t j = 0; j < st.k.size(); j++) {
            for (size_t e = 0; e < hd; e++) {
                o[h * hd + e] += sc[j] / sum * st.v[j][g * hd + e];
            }
        }
    }
    return ref_matvec(f.at(p + "attn_output.weight"), o);
}

// Takes plain matrices rather than names, so a dense layer and a single expert can share it.
std::vector<double> ref_swiglu(const std::vector<float> & gate, const std::vector<float> & up,
                               const std::vector<float> & down, const std::vector<double> & x) {
    const std::vector<double> g = ref_matvec(gate, x);
    const std::vector<double> u = ref_matvec(up, x);
    std::vector<double> h(g.size());
    for (size_t i = 0; i < h.size(); i++) {
        h[i] = silu(g[i]) * u[i];
    }
    return ref_matvec(down, h);
}

// The whole model over one sequence: logits per token. `renorm` divides the chosen expert weights
// by their sum (what the model must not do).
std::vector<std::vector<double>> ref_jamba(const jamba_spec & sp, const arch_fixture & f,
                                           const std::vector<int32_t> & tokens, bool renorm = false) {
    // The state is local, so every call starts a new sequence.
    std::vector<layer_state> st(sp.n_layer());
    std::vector<std::vector<double>> out;
    const size_t E = sp.n_embd, F = sp.n_ff;
    const std::vector<float> & te = f.at("token_embd.weight");
    for (int32_t tok : tokens) {
        std::vector<double> x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        for (uint32_t il = 0; il < sp.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const std::vector<double> u = ref_rms_norm(x, f.at(p + "attn_norm.weight"), sp.eps);
            // The layer kind picks the mixer, and each one fills only its own members of the
            // layer's state.
            const std::vector<double> m =
                sp.kv[il] > 0 ? ref_attention(sp, f, p, sp.kv[il], u, st[il]) : ref_mamba(sp, f, p, u, st[il]);
            for (size_t k = 0; k < E; k++) {
                x[k] += m[k];
            }
            // Normalises after the mixer's output was added, so the feed-forward part sees the
            // updated x. The router and the experts read this same h.
            const std::vector<double> h = ref_rms_norm(x, f.at(p + "ffn_norm.weight"), sp.eps);
            std::vector<double> y(E, 0.0);
            if (sp.router[il]) {
                std::vector<double> pr = ref_matvec(f.at(p + "ffn_gate_inp.weight"), h);
                const double mx = *std::max_element(pr.begin(), pr.end());
                double sum = 0.0;
                for (double & v : pr) {
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (double & v : pr) {
                    v /= sum;
                }
                std::vector<size_t> idx(pr.size());
                std::iota(idx.begin(), idx.end(), 0);
                // Orders experts by falling probability; on a tie the lower index stays first,
                // which keeps the choice deterministic.
                std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return pr[a] > pr[b]; });
                double chosen = 0.0;
                for (size_t k = 0; k < sp.n_expert_used; k++) {
                    chosen += pr[idx[k]];
                }
                for (size_t k = 0; k < sp.n_expert_used; k++) {
                    const size_t e = idx[k];
                    const std::vector<double> o =
                        ref_swiglu(slice(f.at(p + "ffn_gate_exps.weight"), e * E * F, E * F),
                                   slice(f.at(p + "ffn_up_exps.weight"), e * E * F, E * F),
                                   slice(f.at(p + "ffn_down_exps.weight"), e * E * F, E * F), h);
                    // The softmax ran over all experts. Probabilities 0.5, 0.3, 0.15 and 0.05 with
                    // two used give weights 0.5 and 0.3; renormalised they would be 0.625 and
                    // 0.375.
                    const double wgt = renorm ? pr[e] / chosen : pr[e];
                    for (size_t i = 0; i < E; i++) {
                        y[i] += wgt * o[i];
                    }
                }
            } else {
                y = ref_swiglu(f.at(p + "ffn_gate.weight"), f.at(p + "ffn_up.weight"), f.at(p + "ffn_down.weight"), h);
            }
            for (size_t k = 0; k < E; k++) {
                x[k] += y[k];
            }
        }
        out.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), sp.eps)));
    }
    return out;
}

// Six tokens outlast the four-tap convolution, so old inputs do leave the window. The ids must
// stay below the vocabulary size of 32.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Layer kinds from the per-layer KV head counts and routers: the model equals the reference as one
// micro-batch, token by token and in uneven batches, with the chosen expert weights left unnormalised.
TEST(ArchJamba, LayerKindsAgainstReferenceAndSteps) {
    model_dir dir;
    struct row {
        const char * name;
        std::vector<uint32_t> kv;
        std::vector<bool> router;
    };
    // The pure rows cover models that have just one of the two kinds of memory.
    const row rows[] = {
        {"mixed", {0, 1, 0, 2}, {false, true, true, false}},
        {"all-mamba", {0, 0, 0}, {true, false, true}},
        {"all-attention", {2, 1}, {true, false}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        jamba_spec s;
        s.kv = r.kv;
        s.router = r.router;
        const arch_fixture f = jamba_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, r.name);
        ASSERT_NE(model, nullptr);
        const auto * m = dynamic_cast<const tarn_model_jamba *>(model.get());
        ASSERT_NE(m, nullptr);
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            // Layer kind and router are checked on the loaded model first, so a wrong layout shows
            // up by layer index and not just as differing logits.
            EXPECT_EQ(m->hparams.is_recr(il), s.kv[il] == 0) << il;
            EXPECT_EQ(m->layers[il].wq == nullptr, s.kv[il] == 0) << il;
            EXPECT_EQ(m->layers[il].ffn_gate_inp != nullptr, (bool) s.router[il]) << il;
        }
        const std::vector<std::vector<double>> want = ref_jamba(s, f, TOKENS);
        // One context per batch shape, since both the recurrent state and the cached keys carry on
        // from earlier decodes.
        arch_context_ptr whole = make_arch_context(model.get());
        arch_context_ptr steps = make_arch_context(model.get());
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(steps, nullptr);
        const auto got = decode_rows(whole.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        const auto stepped = decode_rows(steps.get(), TOKENS, {}, std::vector<size_t>(TOKENS.size(), 1), s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        ASSERT_EQ(stepped.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
        EXPECT_LT(max_abs_diff(stepped, want), 2e-4);
        arch_context_ptr split = make_arch_context(model.get());
        ASSERT_NE(split, nullptr);
        // Uneven cuts after tokens 2 and 5 fall inside the convolution window, so state must cross
        // batch borders. This is held against the single micro-batch, with a tighter bound than
        // the reference.
        EXPECT_LT(max_abs_diff(decode_rows(split.get(), TOKENS, {}, {2, 3, 1}, s.n_vocab), got), 1e-4);
        bool any_moe = false;
        for (bool b : s.router) {
            any_moe = any_moe || b;
        }
        // Without a routed layer both forms of the reference are identical and the check below
        // could not pass.
        if (any_moe) {
            // the check above can tell renormalised weights apart
            EXPECT_GT(max_abs_diff(got, ref_jamba(s, f, TOKENS, true)), 1e-2);
        }
    }
}

// The inner size must be twice the width; the failure is a load error with the assertion text.
TEST(ArchJamba, InnerSizeRule) {
    model_dir dir;
    jamba_spec s;
    // Twice the default width of 16 is 32, so 24 breaks the rule.
    s.d_inner = 24;
    std::string errors;
    {
        tarn_log_capture log;
        // Expects a null model, so the failed assertion has to end the load without ending the
        // process.
        EXPECT_EQ(load_arch_fixture(jamba_file(s), dir, "jamba-inner"), nullptr);
        for (const std::string & l : log.lines()) {
            errors += l;
        }
    }
    // Matches the literal assertion text, so rewording that condition in the loader also means
    // changing this string.
    EXPECT_NE(errors.find("NABLA_ASSERT(2 * n_embd == d_inner) failed"), std::string::npos) << errors;
}
