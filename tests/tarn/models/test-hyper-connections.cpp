// Hyper-connection streams: the row-weight normalisation example, the pre step (collapse, post
// weights, Sinkhorn combination) and the post step against a double-precision reference, fused
// and decomposed forms agreeing, and large mixing values staying finite.
#include "graph-builder-env.h"
#include "models/deepseek/deepseek.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Runs the hyper-connection builders on small random tensors and compares what they compute with a
// plain loop implementation. random_inputs draws one set of host values, which run_graph copies
// into a fresh graph and reference walks token by token, so both see identical data and settings.
// Both return flat arrays with the token slowest, which lets max_diff compare them element by
// element. The remaining tests cover a hand-computed normalisation, the layout of a view, extreme
// mixing values and the builders' shape checks.
constexpr int64_t E = 8;    // stream width
constexpr int64_t HC = 4;   // streams
// Mixing values per token: HC pre weights, HC post weights, then HC * HC combination logits, so 4
// + 4 + 16 = 24.
constexpr int64_t MIX = HC * (HC + 2);
constexpr int64_t T = 3;   // tokens

// Flat host copies of the graph inputs, dimension 0 fastest: x is [E, HC, T], fn is [HC * E, MIX],
// scale has 3 values, base has MIX, and y, the value the post step adds back, is [E, T].
struct hc_inputs {
    std::vector<float> x, fn, scale, base, y;
};

// All arrays come from one generator in sequence, so reordering the fills or changing a size
// changes the values of everything drawn afterwards for the same seed.
hc_inputs random_inputs(uint32_t seed, float mix_gain) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    hc_inputs in;
    auto fill = [&](std::vector<float> & v, size_t n, float s, float o) {
        v.resize(n);
        for (float & a : v) {
            a = o + s * u(rng);
        }
    };
    fill(in.x, E * HC * T, 1.0f, 0.0f);
    // Dividing by sqrt(32) offsets the sum over the 32 normalised stream values, so the mixing
    // values stay on the order of mix_gain whatever the stream size.
    fill(in.fn, HC * E * MIX, mix_gain / std::sqrt((float) (HC * E)), 0.0f);
    fill(in.scale, 3, 0.5f, 1.0f);
    fill(in.base, MIX, 0.5f, 0.0f);
    fill(in.y, E * T, 1.0f, 0.0f);
    return in;
}

struct hc_outputs {
    std::vector<float> collapsed, pre, post, comb, streams;
    std::vector<int32_t> kinds;   // fused nodes recorded
};

// The defaults give the fully decomposed graph with three iterations; reference reads only iters
// and eps, so the fused switches cannot change the expected values.
struct hc_settings {
    bool fused_pre = false, fused_comb = false, fused_post = false;
    uint32_t iters = 3;
    float eps = 1e-6f;
};

// Builds the pre step and feeds its post weights and combination matrix straight into the post
// step, with the same x as residual. Hyperparameters and fused switches are set before the graph
// context is created from env.params.
hc_outputs run_graph(const hc_inputs & in, const hc_settings & st) {
    graph_builder_env env(E);
    env.tm.hp().dsv4_hc_mult = HC;
    env.tm.hp().hc_sinkhorn_iters = st.iters;
    env.tm.hp().hc_eps = st.eps;
    env.tm.hp().f_norm_rms_eps = 1e-6f;
    env.params.cparams.fused_hc_pre = st.fused_pre;
    env.params.cparams.fused_hc_comb = st.fused_comb;
    env.params.cparams.fused_hc_post = st.fused_post;
    llm_graph_context g(env.params);
    auto input = [&](struct nabla_tensor * t) {
        nabla_set_input(t);
        return t;
    };
    struct nabla_tensor * x = input(nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, E, HC, T));
    struct nabla_tensor * fn = input(nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, HC * E, MIX));
    struct nabla_tensor * scale = input(nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 3));
    struct nabla_tensor * base = input(nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, MIX));
    struct nabla_tensor * y = input(nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, E, T));
    struct nabla_tensor * post = nullptr;
    struct nabla_tensor * comb = nullptr;
    struct nabla_tensor * col = build_hc_pre(g, x, fn, scale, base, &post, &comb, 0);
    struct nabla_tensor * streams = build_hc_post(g, y, x, post, comb, 0);
    // The pre weights are not returned by build_hc_pre, so they are looked up by node name; the
    // name has to exist in the fused graphs too, because the result is copied below like the
    // others.
    struct nabla_tensor * pre = env.find("hc_pre");
    std::vector<struct nabla_tensor *> outs = {col, pre, post, comb, streams};
    for (size_t i = 0; i < outs.size(); i++) {
        // The contiguous copy gives a dense layout to read back, even if the builder's result is a
        // view or a permutation. The order of outs fixes the indices used for reading further
        // down.
        outs[i] = nabla_cont(g.ctx0, outs[i]);
        nabla_set_output(outs[i]);
        nabla_graph_expand(g.gf, outs[i]);
    }
    env.compute([&] {
        auto put = [](struct nabla_tensor * t, const std::vector<float> & v) {
            std::copy(v.begin(), v.end(), (float *) t->data);
        };
        put(x, in.x);
        put(fn, in.fn);
        put(scale, in.scale);
        put(base, in.base);
        put(y, in.y);
    });
    hc_outputs o;
    o.collapsed = read_tensor<float>(outs[0]);
    o.pre = read_tensor<float>(outs[1]);
    o.post = read_tensor<float>(outs[2]);
    o.comb = read_tensor<float>(outs[3]);
    o.streams = read_tensor<float>(outs[4]);
    // Kinds are kept in the order they were recorded, and the tests compare that order as well as
    // the contents.
    for (const auto & r : env.res.node_records) {
        o.kinds.push_back(r.kind);
    }
    return o;
}

// The pre and post steps in double precision.
struct hc_ref {
    std::vector<double> collapsed, pre, post, comb, streams;
};

// Computes each token independently: normalise, project to mixing values, split them into the
// three groups, balance the combination matrix, then collapse and recombine the streams.
hc_ref reference(const hc_inputs & in, const hc_settings & st) {
    hc_ref r;
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int64_t t = 0; t < T; t++) {
        const float * xt = in.x.data() + t * E * HC;
        double ss = 0.0;
        for (int64_t c = 0; c < E * HC; c++) {
            ss += (double) xt[c] * xt[c];
        }
        // One RMS covers all 32 values of the token, not one per stream. The 1e-6 inside the root
        // matches f_norm_rms_eps in run_graph and keeps the factor finite for an all-zero token
        // (1000).
        const double inv = 1.0 / std::sqrt(ss / (double) (E * HC) + 1e-6);
        std::vector<double> mix(MIX, 0.0);
        for (int64_t k = 0; k < MIX; k++) {
            for (int64_t c = 0; c < E * HC; c++) {
                mix[k] += (double) in.fn[k * E * HC + c] * xt[c] * inv;
            }
        }
        double pre[HC], post[HC], c[HC][HC];   // c[j][i]: source j, target i
        for (int64_t i = 0; i < HC; i++) {
            // Each group of mixing values has its own scale: entries 0..3 use scale[0], 4..7 use
            // scale[1] and 8..23 use scale[2], while base has one entry per mixing value.
            pre[i] = sig(mix[i] * in.scale[0] + in.base[i]);
            // Doubling the sigmoid makes a zero logit give a post weight of exactly 1.
            post[i] = 2.0 * sig(mix[HC + i] * in.scale[1] + in.base[HC + i]);
        }
        for (int64_t i = 0; i < HC; i++) {
            double mx = -1e300;
            for (int64_t j = 0; j < HC; j++) {
                // The source index runs fastest after the 2 * HC pre and post entries: source 1,
                // target 2 reads entry 8 + 1 + 8 = 17.
                const int64_t k = 2 * HC + j + HC * i;
                c[j][i] = std::min(30.0, std::max(-30.0, mix[k] * in.scale[2] + in.base[k]));
                mx = std::max(mx, c[j][i]);
            }
            double sum = 0.0;
            for (int64_t j = 0; j < HC; j++) {
                // Subtracting the maximum makes the largest term 1. With logits clamped to +-30
                // the exponents lie in -60..0, so sum is between 1 and 4 and the division is well
                // defined.
                c[j][i] = std::exp(c[j][i] - mx);
                sum += c[j][i];
            }
            for (int64_t j = 0; j < HC; j++) {
                c[j][i] /= sum;
            }
        }
        // Scales each source's weights over the targets. Starting the sum at eps keeps the divisor
        // positive, at the price of totals slightly below 1.
        auto over_targets = [&] {
            for (int64_t j = 0; j < HC; j++) {
                double s = st.eps;
                for (int64_t i = 0; i < HC; i++) {
                    s += c[j][i];
                }
                for (int64_t i = 0; i < HC; i++) {
                    c[j][i] /= s;
                }
            }
        };
        // The softmax already normalised over the sources, so the first iteration needs only this
        // half. The loop therefore starts at 1, and iters = 3 adds two source-then-target rounds;
        // finishing on the targets is what leaves each source's total near 1.
        over_targets();
        for (uint32_t it = 1; it < st.iters; it++) {
            for (int64_t i = 0; i < HC; i++) {
                double s = st.eps;
                for (int64_t j = 0; j < HC; j++) {
                    s += c[j][i];
                }
                for (int64_t j = 0; j < HC; j++) {
                    c[j][i] /= s;
                }
            }
            over_targets();
        }
        for (int64_t i = 0; i < HC; i++) {
            r.pre.push_back(pre[i]);
        }
        for (int64_t i = 0; i < HC; i++) {
            r.post.push_back(post[i]);
        }
        for (int64_t i = 0; i < HC; i++) {
            for (int64_t j = 0; j < HC; j++) {
                r.comb.push_back(c[j][i]);   // memory order: j fastest
            }
        }
        // The collapsed value is the sum of the streams weighted by pre; the weights are
        // independent sigmoids and need not add up to 1.
        for (int64_t e = 0; e < E; e++) {
            double s = 0.0;
            for (int64_t i = 0; i < HC; i++) {
                s += pre[i] * xt[i * E + e];
            }
            r.collapsed.push_back(s);
        }
        std::vector<double> st_out(E * HC);
        for (int64_t i = 0; i < HC; i++) {
            for (int64_t e = 0; e < E; e++) {
                // Target stream i receives y scaled by its post weight plus a blend of all the
                // source streams. Results go to a separate buffer, so every target reads the
                // unmodified xt.
                double v = post[i] * in.y[t * E + e];
                for (int64_t j = 0; j < HC; j++) {
                    v += c[j][i] * xt[j * E + e];
                }
                st_out[i * E + e] = v;
            }
        }
        r.streams.insert(r.streams.end(), st_out.begin(), st_out.end());
    }
    return r;
}

// Largest absolute difference. A size mismatch returns infinity, which fails any EXPECT_LT bound
// instead of reading past the shorter array.
double max_diff(const std::vector<float> & a, const std::vector<double> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, std::fabs((double) a[i] - b[i]));
    }
    return m;
}

double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    return max_diff(a, std::vector<double>(b.begin(), b.end()));
}

}   // namespace

// m[i, j] = {1, 3; 1, 1} (i on dimension 0) normalised over j with b = 0: 0.5, 0.5 and 0.75, 0.25.
TEST(HyperConnections, RowWeightsExample) {
    graph_builder_env env(E);
    llm_graph_context g(env.params);
    struct nabla_tensor * m = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 2, 2, 1);
    nabla_set_input(m);
    struct nabla_tensor * b = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    nabla_set_input(b);
    struct nabla_tensor * out = m;
    // The result is read back through out, which starts as m and is the tensor marked as output
    // after the call.
    hc_apply_row_weights(g, out, b);
    nabla_set_output(out);
    nabla_graph_expand(g.gf, out);
    env.compute([&] {
        const float v[4] = {1.0f, 3.0f, 1.0f, 1.0f};   // m[0,0], m[1,0], m[0,1], m[1,1]
        std::copy(v, v + 4, (float *) m->data);
        *(float *) b->data = 0.0f;
    });
    const std::vector<float> got = read_tensor<float>(out);
    // Same memory order as the input, i fastest, so the two entries of one row are two apart: 0.5
    // and 0.5 for i = 0, 0.75 and 0.25 for i = 1.
    const std::vector<float> want = {0.5f, 0.75f, 0.5f, 0.25f};
    EXPECT_LT(max_diff(got, want), 1e-7);
}

// Columns c .. c + ne0 - 1 of the first ne1 rows.
TEST(HyperConnections, ViewOfRowColumns) {
    graph_builder_env env(E);
    llm_graph_context g(env.params);
    struct nabla_tensor * t = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 24, 3);
    // Only the tensor's metadata is checked, so nothing is computed. The view must keep the
    // parent's row stride of 24 floats although it is 16 wide; otherwise its second row would
    // start inside the parent's first.
    struct nabla_tensor * v = build_view_2d_rows(g.ctx0, t, 16, 2, 8);
    EXPECT_EQ(v->ne[0], 16);
    EXPECT_EQ(v->ne[1], 2);
    EXPECT_EQ(v->nb[1], t->nb[1]);
    EXPECT_EQ(v->view_offs, 8 * sizeof(float));
}

// Every fused/decomposed choice and iteration count equals the reference; the fused forms equal
// the decomposed graph within 1e-5 and are recorded with their kinds.
TEST(HyperConnections, PreAndPostMatchReference) {
    struct row {
        uint32_t iters;
        float gain;
    };
    for (const row & rw : {row{1, 1.0f}, row{3, 1.0f}, row{5, 1.0f}}) {
        SCOPED_TRACE(rw.iters);
        const hc_inputs in = random_inputs(7 + rw.iters, rw.gain);
        hc_settings plain;
        plain.iters = rw.iters;
        const hc_ref ref = reference(in, plain);
        const hc_outputs dec = run_graph(in, plain);
        // With all switches off no fused node may be recorded, which shows that this run really is
        // the decomposed baseline.
        EXPECT_TRUE(dec.kinds.empty());
        EXPECT_LT(max_diff(dec.collapsed, ref.collapsed), 1e-5);
        EXPECT_LT(max_diff(dec.pre, ref.pre), 1e-6);
        EXPECT_LT(max_diff(dec.post, ref.post), 1e-6);
        EXPECT_LT(max_diff(dec.comb, ref.comb), 1e-5);
        EXPECT_LT(max_diff(dec.streams, ref.streams), 1e-5);
        // Values 0 to 2 fuse one step at a time, so a mismatch points to a single kernel; 3 fuses
        // all of them and covers their interplay.
        for (int which = 0; which < 4; which++) {
            SCOPED_TRACE(which);
            hc_settings f = plain;
            f.fused_pre = which == 0 || which == 3;
            f.fused_comb = which == 1 || which == 3;
            f.fused_post = which == 2 || which == 3;
            const hc_outputs fu = run_graph(in, f);
            EXPECT_LT(max_diff(fu.collapsed, dec.collapsed), 1e-5);
            EXPECT_LT(max_diff(fu.comb, dec.comb), 1e-5);
            EXPECT_LT(max_diff(fu.streams, dec.streams), 1e-5);
            // The expected order is combination, pre, post, not the order in which the switches
            // are declared. A builder change that records the nodes in another order fails here
            // even if the numbers agree.
            std::vector<int32_t> want;
            if (f.fused_comb) {
                want.push_back(TARN_FUSED_DSV4_HC_COMB);
            }
            if (f.fused_pre) {
                want.push_back(TARN_FUSED_DSV4_HC_PRE);
            }
            if (f.fused_post) {
                want.push_back(TARN_FUSED_DSV4_HC_POST);
            }
            EXPECT_EQ(fu.kinds, want);
        }
        // pre weights in (0, 1), post weights in (0, 2)
        for (float p : dec.pre) {
            // The strict bounds hold in float because these inputs keep the logits below about 9
            // in magnitude, far from where a sigmoid rounds to 0 or 1.
            EXPECT_GT(p, 0.0f);
            EXPECT_LT(p, 1.0f);
        }
        for (float p : dec.post) {
            EXPECT_GT(p, 0.0f);
            EXPECT_LT(p, 2.0f);
        }
    }
}

// One Sinkhorn iteration: softmax over the sources, then one normalisation over the targets only;
// each source's weights then sum to ~1 while the targets' sums are free.
TEST(HyperConnections, OneSinkhornIteration) {
    const hc_inputs in = random_inputs(3, 1.0f);
    for (bool fused : {false, true}) {
        hc_settings s;
        s.iters = 1;
        s.fused_comb = fused;
        const hc_outputs o = run_graph(in, s);
        EXPECT_LT(max_diff(o.comb, reference(in, s).comb), 1e-5);
        for (int64_t t = 0; t < T; t++) {
            for (int64_t j = 0; j < HC; j++) {
                double sum = 0.0;
                for (int64_t i = 0; i < HC; i++) {
                    // Source j is the fastest index, so one source's weights over the targets are
                    // HC apart within the token's block of 16.
                    sum += o.comb[(size_t) (t * HC * HC + i * HC + j)];
                }
                // The total is s / (s + eps), where s is the source's sum after the softmax; s = 1
                // gives about 0.999999, so the tolerance has to leave room for eps.
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }
        }
    }
}

// Mixing values of about +-1e4 are clamped to +-30 before the softmax: everything stays finite
// and equals the reference in both forms.
TEST(HyperConnections, HugeMixingValuesStayFinite) {
    hc_inputs in = random_inputs(11, 1.0f);
    for (int64_t k = 0; k < MIX; k++) {
        // The combination entries start at the even index 8, so the sign follows the source: 0 and
        // 2 clamp to +30, 1 and 3 to -30. The softmax gives about 0.5 and 4.4e-27, and the target
        // pass turns these into 0.25 and about 4.4e-21, where eps dominates the tiny sums.
        in.base[(size_t) k] = (k % 2 == 0 ? 1e4f : -1e4f);
    }
    for (bool fused : {false, true}) {
        hc_settings s;
        SCOPED_TRACE(fused);
        s.fused_pre = s.fused_comb = s.fused_post = fused;
        const hc_outputs o = run_graph(in, s);

        // ASSERT ends the test at the first non-finite value, so the log is not flooded with
        // failures for the rest of the arrays.
        for (const auto * v : {&o.comb, &o.streams, &o.collapsed, &o.pre, &o.post}) {
            for (float a : *v) {
                ASSERT_TRUE(std::isfinite(a));
            }
        }
        if (!fused) {
            EXPECT_LT(max_diff(o.comb, reference(in, s).comb), 1e-5);
        }
    }
}

// Shapes that do not fit the streams are refused with the check's text (before any node is made
// from them).
TEST(HyperConnections, ShapeChecksRefuse) {
    struct row {
        uint32_t hc;
        int64_t streams, mix, width;
        bool post;
        const char * expect;
    };
    // Each row breaks one condition and fits the others, so the expected check is the one that
    // fires. The first, for instance, has consistent sizes for three streams (3 * 5 = 15) and is
    // refused only because the count must be 4.
    for (const row & r : {row{3, 3, 15, E, false, "hc == 4"}, row{4, 4, 20, E, false, "hc_fn->ne[1] == hc_mix_dim"},
                          row{4, 3, MIX, E, false, "x->ne[1] == hparams.dsv4_hc_mult"},
                          row{4, 4, MIX, E + 2, false, "x->ne[0] == n_embd"},
                          row{4, 3, MIX, E, true, "residual->ne[1] == hparams.dsv4_hc_mult"}}) {
        SCOPED_TRACE(r.expect);
        graph_builder_env env(E);
        env.tm.hp().dsv4_hc_mult = r.hc;
        env.tm.hp().hc_sinkhorn_iters = 2;
        llm_graph_context g(env.params);
        struct nabla_tensor * x = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, r.width, r.streams, T);
        struct nabla_tensor * fn = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, r.hc * E, r.mix);
        struct nabla_tensor * scale = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 3);
        struct nabla_tensor * base = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, r.mix);
        // These two always have the valid HC shapes, so in the post case x is the only misfit.
        struct nabla_tensor * post = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, HC, T);
        struct nabla_tensor * comb = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, HC, HC, T);
        struct nabla_tensor * y = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, E, T);
        // Stays empty if the builder throws nothing, and the comparison below then fails.
        std::string what;
        try {
            if (r.post) {
                build_hc_post(g, y, x, post, comb, 0);
            } else {
                struct nabla_tensor * p = nullptr;
                struct nabla_tensor * c = nullptr;
                build_hc_pre(g, x, fn, scale, base, &p, &c, 0);
            }
        } catch (const std::exception & e) {
            what = e.what();
        }
        // The whole message is compared, including the condition's source text, so rewording a
        // check in the builders means updating the strings in the table.
        EXPECT_EQ(what, std::string("NABLA_ASSERT(") + r.expect + ") failed");
    }
}
