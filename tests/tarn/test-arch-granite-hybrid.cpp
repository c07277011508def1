// granitehybrid against a scalar reference: Mamba-2 layers (no KV heads) interleaved with
// attention, both followed by the Granite residual and feed-forward block with its multipliers;
// dense and expert feed-forward blocks, rope switched off, and an absent logit divisor. Every
// model also token by token. Load rules: the inner width check and the size labels.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Eight ids, matching the split sizes used below, each of which adds up to 8. The ids also index
// rows of the embedding table in the reference, so they must stay below the default n_vocab of 32.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 2};

// One small model described once: add_keys writes it as metadata, hybrid_file sizes the tensors
// from it, and ref_hybrid computes the expected logits from it. The defaults divide evenly, and a
// changed value has to keep n_group dividing d_inner, and n_head dividing n_embd unless key_length
// is set.
struct hybrid_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // One entry per layer, true for Mamba-2 and false for attention. The vector's length is also
    // the layer count, so no separate number can disagree with it.
    std::vector<bool> recurrent = {true, false, true, false};
    // The loader insists on twice n_embd, here 2 * 16 = 32, so a row that changes n_embd has to
    // change this too.
    uint32_t d_inner = 32;
    uint32_t d_state = 8;
    uint32_t d_conv = 4;
    uint32_t n_ssm_head = 4;
    uint32_t n_group = 2;
    float eps = 1e-5f;
    // Granite multipliers (0: key absent)
    float residual = 0.0f;
    float embedding = 0.0f;
    float attention = 0.0f;
    float logit = 0.0f;
    bool rope = true;   // false: "rope.scaling.finetuned" written as false
    // 0 selects the dense feed-forward block in both the tensors and the reference; n_expert_used
    // and n_ff_shexp then have no effect on either.
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_ff_shexp = 0;
    uint32_t key_length = 0;   // head size written as key and value length (0: n_embd / n_head)

    uint32_t n_layer() const { return (uint32_t) recurrent.size(); }
    // With the defaults 16 / 4 = 4. Setting key_length cuts the link to n_embd, and the attention
    // projections then need not be as wide as the embedding.
    uint32_t head_dim() const { return key_length != 0 ? key_length : n_embd / n_head; }
    ref_mamba2_sizes ssm() const { return {d_inner, d_state, d_conv, n_ssm_head, n_group, eps}; }
};

std::string blk(uint32_t il, const char * t) { return "blk." + std::to_string(il) + "." + t; }

void add_keys(nabf_writer & w, const hybrid_spec & s) {
    const std::string a = "granitehybrid";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", s.n_head);
    // The per-layer KV head count is what tells the two layer kinds apart: 0 means recurrent. The
    // default spec gives {0, 2, 0, 2}.
    std::vector<int32_t> kv;
    for (bool r : s.recurrent) {
        kv.push_back(r ? 0 : (int32_t) s.n_head_kv);
    }
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    // The state-space head count is stored under the time step rank key; ssm_dt.bias, ssm_a and
    // ssm_d below hold one value for each of these heads.
    w.add_u32(a + ".ssm.time_step_rank", s.n_ssm_head);
    w.add_u32(a + ".ssm.group_count", s.n_group);
    const std::pair<const char *, float> scales[] = {{".residual_scale", s.residual},
                                                     {".embedding_scale", s.embedding},
                                                     {".attention.scale", s.attention},
                                                     {".logit_scale", s.logit}};
    for (const auto & kv_scale : scales) {
        // 0 stands for "leave the key out", which is how the rows reach the loader's defaults. A
        // multiplier of exactly 0 therefore cannot be expressed through this spec.
        if (kv_scale.second != 0.0f) {
            w.add_f32(a + kv_scale.first, kv_scale.second);
        }
    }
    if (s.key_length != 0) {
        w.add_u32(a + ".attention.key_length", s.key_length);
        w.add_u32(a + ".attention.value_length", s.key_length);
    }
    // Written just for the false case. With rope on the key is absent, and the test then expects
    // has_rope to come out true by default.
    if (!s.rope) {
        w.add_bool(a + ".rope.scaling.finetuned", false);
    }
    if (s.n_expert != 0) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
    }
    if (s.n_ff_shexp != 0) {
        w.add_u32(a + ".expert_shared_feed_forward_length", s.n_ff_shexp);
    }
    add_test_vocab(w, s.n_vocab);
}

// Writes the metadata, then seeded random tensors whose shapes follow from the spec. The reference
// reads its weights back out of the same fixture by name, so model and reference share identical
// numbers. Shapes list the input width first: {E, F} is stored as F runs of E values, the layout
// swiglu indexes.
arch_fixture hybrid_file(const hybrid_spec & s) {
    arch_fixture f;
    add_keys(f.w, s);
    seeded_weights ww(f, 7);
    const int64_t E = s.n_embd, DI = s.d_inner, DS = s.d_state, NG = s.n_group, H = s.n_ssm_head;
    // Channels that pass through the convolution: the inner width plus two state-sized vectors per
    // group. With the defaults 32 + 2 * 2 * 8 = 64.
    const int64_t C = DI + 2 * NG * DS;
    // Query width and key/value width differ because of grouped heads: 4 * 4 = 16 against 4 * 2 =
    // 8. Neither is tied to E once key_length is set.
    const int64_t q_w = (int64_t) s.head_dim() * s.n_head, kv_w = (int64_t) s.head_dim() * s.n_head_kv;
    ww.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    ww.vec("output_norm.weight", E);
    ww.mat("output.weight", {E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        ww.vec(blk(il, "attn_norm.weight"), E);
        if (s.recurrent[il]) {
            // One projection yields the gate branch (DI), the C convolved channels and one time
            // step per head: 32 + 64 + 4 = 100 outputs by default.
            ww.mat(blk(il, "ssm_in.weight"), {E, 2 * DI + 2 * NG * DS + H});
            ww.put(blk(il, "ssm_conv1d.weight"), {(int64_t) s.d_conv, C}, 0.5f, 0.0f);
            ww.bias(blk(il, "ssm_conv1d.bias"), C);
            ww.put(blk(il, "ssm_dt.bias"), {H}, 0.5f, 0.0f);
            ww.put(blk(il, "ssm_a"), {1, H}, 0.5f, -1.0f);
            ww.put(blk(il, "ssm_d"), {1, H}, 0.5f, 1.0f);
            // One row of DI / NG weights per group, 16 by 2 here. Integer division would drop
            // channels if n_group did not divide d_inner.
            ww.put(blk(il, "ssm_norm.weight"), {DI / NG, NG}, 0.25f, 1.0f);
            ww.mat(blk(il, "ssm_out.weight"), {DI, E});
        } else {
            ww.mat(blk(il, "attn_q.weight"), {E, q_w});
            ww.mat(blk(il, "attn_k.weight"), {E, kv_w});
            ww.mat(blk(il, "attn_v.weight"), {E, kv_w});
            ww.mat(blk(il, "attn_output.weight"), {q_w, E});
        }
        // Outside the branch on the layer kind, since recurrent layers carry the same feed-forward
        // block as attention layers.
        ww.vec(blk(il, "ffn_norm.weight"), E);
        if (s.n_expert != 0) {
            const int64_t X = s.n_expert, F = s.n_ff;
            ww.put(blk(il, "ffn_gate_inp.weight"), {E, X}, 2.0f / std::sqrt((float) E), 0.0f);
            // The expert index is the last, slowest dimension, so expert e is one contiguous block
            // of E * F values. The down projection swaps the first two sizes but keeps that block
            // length.
            ww.mat(blk(il, "ffn_gate_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_up_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_down_exps.weight"), {F, E, X});
            if (s.n_ff_shexp != 0) {
                ww.mat(blk(il, "ffn_gate_shexp.weight"), {E, s.n_ff_shexp});
                ww.mat(blk(il, "ffn_up_shexp.weight"), {E, s.n_ff_shexp});
                ww.mat(blk(il, "ffn_down_shexp.weight"), {s.n_ff_shexp, E});
            }
        } else {
            ww.mat(blk(il, "ffn_gate.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_up.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_down.weight"), {s.n_ff, E});
        }
    }
    return f;
}

// v times the logistic sigmoid. For a very negative v the exponential becomes infinite and the
// quotient goes to zero, not to NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// down(silu(gate h) * up h) of expert e (0 for a plain matrix).
std::vector<double> swiglu(const arch_fixture & f, uint32_t il, const char * kind, const std::vector<double> & h,
                           size_t F, size_t e) {
    const size_t E = h.size();
    // The kind is the infix of the tensor name: "" for the dense block, "_exps" for the stacked
    // experts and "_shexp" for the shared expert. The last of these is a plain matrix and is read
    // with e = 0.
    const std::string g = std::string("ffn_gate") + kind + ".weight";
    const std::string u = std::string("ffn_up") + kind + ".weight";
    const std::string d = std::string("ffn_down") + kind + ".weight";
    const std::vector<float> & wg = f.at(blk(il, g.c_str()));
    const std::vector<float> & wu = f.at(blk(il, u.c_str()));
    const std::vector<float> & wd = f.at(blk(il, d.c_str()));
    std::vector<double> a(F);
    for (size_t i = 0; i < F; i++) {
        double gv = 0.0, uv = 0.0;
        for (size_t k = 0; k < E; k++) {
            // Skips e whole matrices, then i rows. With F = 24 and E = 16, expert 1 starts at
            // element 384.
            gv += (double) wg[e * F * E + i * E + k] * h[k];
            uv += (double) wu[e * F * E + i * E + k] * h[k];
        }
        a[i] = silu(gv) * uv;
    }
    std::vector<double> y(E, 0.0);
    for (size_t o = 0; o < E; o++) {
        for (size_t i = 0; i < F; i++) {
            // The down matrix has F inputs per row, so the row stride is F here where it was E
            // above; the distance between experts is the same product.
            y[o] += (double) wd[e * E * F + o * F + i] * a[i];
        }
    }
    return y;
}

// Softmax-routed top-k experts, weights renormalised over the chosen, plus the shared expert.
std::vector<double> ref_ffn(const hybrid_spec & s, const arch_fixture & f, uint32_t il, const std::vector<double> & h) {
    if (s.n_expert == 0) {
        return swiglu(f, il, "", h, s.n_ff, 0);
    }
    const std::vector<double> logit = ref_matvec(f.at(blk(il, "ffn_gate_inp.weight")), h);
    // Subtracting the largest logit makes the biggest exponential exactly 1 and rules out
    // overflow. The common factor cancels when the weights are divided by their sum.
    const double mx = *std::max_element(logit.begin(), logit.end());
    std::vector<double> p(logit.size());
    std::vector<size_t> order(logit.size());
    for (size_t e = 0; e < p.size(); e++) {
        p[e] = std::exp(logit[e] - mx);
        order[e] = e;
    }
    // Sorts indices and leaves p in expert order, so p[e] still belongs to expert e afterwards.
    // Equal weights keep the lower index first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    // Needs n_expert_used no larger than n_expert: growing the vector would append zeros and count
    // expert 0 again.
    order.resize(s.n_expert_used);
    double sum = 0.0;
    for (size_t e : order) {
        sum += p[e];
    }
    std::vector<double> y(h.size(), 0.0);
    for (size_t e : order) {
        const std::vector<double> ye = swiglu(f, il, "_exps", h, s.n_ff, e);
        for (size_t k = 0; k < y.size(); k++) {
            // The sum covers the chosen experts alone, so their weights add up to 1. Chosen values
            // of 1 and 0.5 become 2/3 and 1/3, whatever the dropped experts had.
            y[k] += p[e] / sum * ye[k];
        }
    }
    // The shared expert bypasses the routing and is added at full weight, with its own hidden
    // width.
    if (s.n_ff_shexp != 0) {
        const std::vector<double> ys = swiglu(f, il, "_shexp", h, s.n_ff_shexp, 0);
        for (size_t k = 0; k < y.size(); k++) {
            y[k] += ys[k];
        }
    }
    return y;
}

// The model over one sequence at positions 0, 1, ...: logits per token.
std::vector<std::vector<double>> ref_hybrid(const hybrid_spec & s, const arch_fixture & f,
                                            const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.head_dim();
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(n);
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t].push_back(te[(size_t) tokens[t] * E + k] * (s.embedding != 0.0f ? (double) s.embedding : 1.0));
        }
    }
    const std::vector<int32_t> pos = positions_from(0, n);
    const double rs = s.residual != 0.0f ? (double) s.residual : 1.0;
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        // Each layer runs over the whole sequence before the next starts; x holds the layer input
        // until the last loop replaces it with the output.
        std::vector<std::vector<double>> h(n), o(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.eps);
        }
        if (s.recurrent[il]) {
            // The state starts fresh for each layer and is carried from token to token, so the
            // steps have to run in sequence order.
            ref_mamba2_state st;
            for (size_t t = 0; t < n; t++) {
                o[t] = ref_mamba2_step(f, blk(il, ""), s.ssm(), h[t], st);
            }
        } else {
            std::vector<std::vector<double>> q(n), k(n), v(n);
            for (size_t t = 0; t < n; t++) {
                q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
                k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
                v[t] = ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
                // Rotates queries and keys but not values, one head at a time. The rope flag sits
                // in the loop condition, so with rope off neither loop runs. Keys have fewer
                // heads, hence the second loop.
                for (size_t hh = 0; s.rope && hh < s.n_head; hh++) {
                    ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, false);
                }
                for (size_t hh = 0; s.rope && hh < s.n_head_kv; hh++) {
                    ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, false);
                }
            }
            // The multiplier replaces the usual 1/sqrt(head size) and is not applied on top of it.
            // Without the key, a head size of 4 gives 0.5.
            const double scale = s.attention != 0.0f ? (double) s.attention : 1.0 / std::sqrt((double) hd);
            for (size_t t = 0; t < n; t++) {
                o[t] = ref_matvec(f.at(blk(il, "attn_output.weight")),
                                  ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, scale));
            }
        }
        for (size_t t = 0; t < n; t++) {
            std::vector<double> inp(E);
            for (size_t e = 0; e < E; e++) {
                // The residual multiplier scales the branch output and leaves the skip path at 1.
                // The feed-forward block below follows the same rule, with inp as its skip path.
                inp[e] = o[t][e] * rs + x[t][e];
            }
            const std::vector<double> y = ref_ffn(s, f, il, ref_rms_norm(inp, f.at(blk(il, "ffn_norm.weight")), s.eps));
            for (size_t e = 0; e < E; e++) {
                x[t][e] = y[e] * rs + inp[e];
            }
        }
    }
    std::vector<std::vector<double>> logits;
    for (size_t t = 0; t < n; t++) {
        std::vector<double> l =
            ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps));
        for (double & v : l) {
            // The logit multiplier is a divisor: 4.0 shrinks the logits to a quarter. Without the
            // key they pass through unchanged.
            v /= s.logit != 0.0f ? (double) s.logit : 1.0;
        }
        logits.push_back(l);
    }
    return logits;
}

}   // namespace

// Layer kinds, multipliers, experts and rope against the reference, as one batch, as 3 + 5 and
// token by token; without "logit_scale" the logits are left as the head computes them.
TEST(ArchGraniteHybrid, LayersAgainstReference) {
    model_dir dir;
    struct row {
        const char * name;
        hybrid_spec s;
    };
    std::vector<row> rows;
    {
        // Sets the four multipliers together, each to a value unlike its fallback. The attention
        // value 0.3, for one, differs from the 0.5 that 1/sqrt(4) would give, so an ignored key
        // changes the logits.
        hybrid_spec s;
        s.residual = 0.5f;
        s.embedding = 1.5f;
        s.attention = 0.3f;
        s.logit = 4.0f;
        rows.push_back({"dense with scales", s});
    }
    rows.push_back({"dense without scale keys", hybrid_spec()});
    {
        // Leaves the embedding and attention keys out while the residual and logit keys are
        // present, so defaults and given values mix in one model.
        hybrid_spec s;
        s.residual = 0.7f;
        s.logit = 2.0f;
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_shexp = 12;
        rows.push_back({"experts with shared expert", s});
    }
    {
        // Puts attention first and last around a single recurrent layer, the reverse of the
        // default order.
        hybrid_spec s;
        s.rope = false;
        s.logit = 3.0f;
        s.recurrent = {false, true, false};
        rows.push_back({"no rope", s});
    }
    {
        hybrid_spec s;
        // No layer is recurrent here, yet the state-space keys are still written; they must not
        // get in the way of a pure attention model.
        s.recurrent = {false, false};
        rows.push_back({"attention only", s});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = hybrid_file(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "granitehybrid", &log);
        ASSERT_NE(model, nullptr) << log;
        for (uint32_t il = 0; il < r.s.n_layer(); il++) {
            EXPECT_EQ(model->hparams.is_recr(il), r.s.recurrent[il]) << il;
        }
        EXPECT_EQ(model->hparams.has_rope(0), r.s.rope);
        // Computed once per model: the expected logits do not depend on how the tokens are cut
        // into decodes.
        const std::vector<std::vector<double>> want = ref_hybrid(r.s, f, TOKENS);
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (const auto & split : splits) {
            // A new context per split, so that neither cached keys nor recurrent state from the
            // previous split reaches this one.
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, split, r.s.n_vocab);
            ASSERT_EQ(got.size(), TOKENS.size()) << split.size();
            // An absolute bound on the logits, which leaves room for the rounding gap between the
            // model's floats and the reference's doubles.
            EXPECT_LT(max_abs_diff(got, want), 2e-4) << split.size();
        }
    }
}

// A recurrent layer holds no attention weights and an attention layer no state-space weights.
TEST(ArchGraniteHybrid, LayerWeights) {
    model_dir dir;
    const hybrid_spec s;
    arch_model_ptr model = load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-weights");
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const tarn_layer & layer = model->layers[il];
        // One input projection of each kind is checked: the pointer has to be set on layers of its
        // own kind and null on the others.
        EXPECT_EQ(layer.ssm_in != nullptr, s.recurrent[il]) << il;
        EXPECT_EQ(layer.wq != nullptr, !s.recurrent[il]) << il;
    }
}

// An inner width other than twice the width is refused at load with the check's words.
TEST(ArchGraniteHybrid, InnerWidthRefused) {
    model_dir dir;
    hybrid_spec s;
    // 24 instead of 2 * 16 = 32. It still divides by 4 heads and 2 groups and the tensors are
    // sized to match, so the width rule is what this model breaks.
    s.d_inner = 24;
    s.n_ssm_head = 4;
    s.n_group = 2;
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-inner", &log), nullptr);
    EXPECT_NE(log.find("2 * n_embd == d_inner"), std::string::npos) << log;
}

// The size label follows the width; 1536 is "7B.A1B" only with a layer-0 feed-forward width of 512.
TEST(ArchGraniteHybrid, SizeLabels) {
    model_dir dir;
    struct row {
        uint32_t n_embd;
        uint32_t n_ff;
        const char * label;
    };
    // The two rows of width 1536 differ in n_ff alone, and {16, 512} shows that 512 by itself
    // earns no label: an unlisted width gives "?B".
    const row rows[] = {{768, 64, "350M"}, {1536, 512, "7B.A1B"}, {1536, 1024, "1B"}, {2048, 64, "3B"},
                        {2560, 64, "3B"},  {4096, 64, "32B.A9B"}, {16, 512, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_embd) + " " + std::to_string(r.n_ff));
        hybrid_spec s;
        s.n_embd = r.n_embd;
        s.n_ff = r.n_ff;
        // Has to move with n_embd, or the inner width check would refuse the model before a label
        // could be read.
        s.d_inner = 2 * r.n_embd;
        s.recurrent = {false};   // one narrow attention layer keeps the file small
        s.n_head = 1;
        s.n_head_kv = 1;
        // With one head of size 4 the query matrix at width 4096 is 4096 by 4; without this the
        // head would be as wide as the embedding, 4096 by 4096.
        s.key_length = 4;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-label", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
}
