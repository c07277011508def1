// The gated delta-net layer base over a recurrent memory: outputs and stored states against a
// scalar delta rule for two sequences whose value heads share key heads, the rollback planes,
// the convolution input's state write-back, both gate widths, the shape checks, and the row L2 norm.
#include "graph-builder-env.h"
#include "models/delta-net/delta-net.h"
#include "memory/tarn-memory-recurrent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t S = 4;    // key and value head size
constexpr int64_t HK = 1;   // key heads
constexpr int64_t HV = 2;   // value heads: both read key head 0
constexpr int64_t KC = 3;   // convolution kernel
constexpr int64_t CC = 2;   // convolution channels

// Deterministic value in [-0.6, 0.6] that feeds both the graph inputs and the scalar reference, so
// the two can be compared. `which` picks the stream: 0 query, 1 key, 2 value, 3 gate, 4 beta, 5
// convolution input. t is an absolute position, so a second micro-batch starting at 5 continues
// the same series.
float val(int which, int64_t seq, int64_t t, int64_t h, int64_t c) {
    return 0.6f * std::sin(0.37f * (float) (which * 131 + seq * 17 + t * 7 + h * 5 + c) + 0.2f * (float) which);
}

// Scalar delta rule of one sequence: states[t] after token t and outputs[t] [HV][S].
struct ref_run {
    // One full copy of the matrices per token, because each rollback plane is compared with the
    // state after a different token.
    std::vector<std::vector<double>> states;    // per token: HV * S * S, (h, n, j) with j fastest
    std::vector<std::vector<double>> outputs;   // per token: HV * S
};

// Replays tokens t0 .. t0 + T - 1 of one sequence from the matrices M, taken by value so the
// caller's copy stays unchanged. Each token decays M, predicts the value from the key, adds the
// beta-weighted error and only then reads with the query, so an output already contains its own
// token's update.
ref_run reference(int64_t seq, int64_t T, int64_t gw, int64_t t0, std::vector<double> M) {
    ref_run r;
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> out(HV * S);
        for (int64_t h = 0; h < HV; h++) {
            // With HK = 1 this is 0 for both value heads: they share query and key but keep
            // separate matrices, gates and betas.
            const int64_t hk = h % HK;
            double * m = M.data() + h * S * S;
            // val stays within 0.6 of zero, so beta lies in [0.26, 0.74].
            const double beta = 0.5 + 0.4 * val(4, seq, t0 + t, h, 0);
            for (int64_t n = 0; n < S; n++) {
                for (int64_t j = 0; j < S; j++) {
                    // A gate of width 1 uses column 0 for the whole matrix, while width S gives
                    // each key column its own decay. The log decay lies in [-0.42, -0.18], a
                    // factor of about 0.66 to 0.84.
                    const double g = -0.3 + 0.2 * val(3, seq, t0 + t, h, gw == 1 ? 0 : j);
                    m[n * S + j] *= std::exp(g);
                }
            }
            std::vector<double> delta(S);
            for (int64_t n = 0; n < S; n++) {
                double mk = 0.0;
                for (int64_t j = 0; j < S; j++) {
                    mk += m[n * S + j] * val(1, seq, t0 + t, hk, j);
                }
                // The prediction mk comes from the decayed matrix before this token's update;
                // swapping these steps would change every later state.
                delta[n] = beta * (val(2, seq, t0 + t, h, n) - mk);
            }
            for (int64_t n = 0; n < S; n++) {
                double o = 0.0;
                for (int64_t j = 0; j < S; j++) {
                    m[n * S + j] += delta[n] * val(1, seq, t0 + t, hk, j);
                    o += m[n * S + j] * val(0, seq, t0 + t, hk, j);
                }
                // The read is scaled by 1 / sqrt(S), which is 1/2 for S = 4.
                out[h * S + n] = o / std::sqrt((double) S);
            }
        }
        r.states.push_back(M);
        r.outputs.push_back(out);
    }
    return r;
}

struct delta_model {
    kv_test_model tm{1};
    delta_model() {
        // (3 - 1) * 2 = 4 floats per cell, the same 4 values per sequence that conv_window()
        // produces.
        tm.hp().n_embd_r_fixed = (KC - 1) * CC;   // convolution state {KC - 1, CC}
        // Together with ssm_d_inner = 8 this gives 4 * 8 = 32 floats per cell, which run_layer()
        // reshapes to {S, S, HV}.
        tm.hp().ssm_d_state = S;                  // n_embd_s = S * S * HV
        tm.hp().ssm_d_inner = S * HV;
    }
};

// Lists the tokens sequence by sequence: for two sequences, p0 = 0 and n = 5, positions 0-4 of
// sequence 0 come first, then 0-4 of sequence 1. The input tensors follow the same order, with the
// sequence as their outermost dimension.
tarn_ubatch ubatch_of(int n_seqs, tarn_pos p0, int n) {
    std::vector<kv_tok> toks;
    for (int s = 0; s < n_seqs; s++) {
        for (int i = 0; i < n; i++) {
            toks.push_back({p0 + i, {s}});
        }
    }
    kv_ubatch_opts o;
    o.equal_seqs = true;
    o.n_seqs = (uint32_t) n_seqs;
    return make_kv_ubatch(toks, o);
}

// An input tensor of {ne0, ne1, T, n_seqs} filled from val(which, seq, p0 + t, h, c).
struct input4 {
    struct nabla_tensor * t;
    int which;
    bool single_col;
};

// Writes straight through t->data, so the tensor must already have memory; run_layer() therefore
// calls this from the compute callback and not while building the graph.
void fill(const input4 & in, tarn_pos p0) {
    const struct nabla_tensor * t = in.t;
    float * d = (float *) t->data;
    for (int64_t s = 0; s < t->ne[3]; s++) {
        for (int64_t tok = 0; tok < t->ne[2]; tok++) {
            for (int64_t h = 0; h < t->ne[1]; h++) {
                for (int64_t c = 0; c < t->ne[0]; c++) {
                    d[((s * t->ne[2] + tok) * t->ne[1] + h) * t->ne[0] + c] = val(in.which, s, p0 + tok, h, c);
                }
            }
        }
    }
    // These two mappings repeat the constants of reference(). Changing one side alone makes the
    // outputs and states disagree.
    if (in.which == 3) {   // gate: a log decay
        for (int64_t i = 0; i < nabla_nelements(t); i++) {
            d[i] = -0.3f + 0.2f * d[i];
        }
    } else if (in.which == 4) {   // beta
        for (int64_t i = 0; i < nabla_nelements(t); i++) {
            d[i] = 0.5f + 0.4f * d[i];
        }
    }
}

// Goes through the backend getter instead of t->data. The buffer is sized in floats but filled by
// byte count, so t must be a contiguous F32 tensor.
std::vector<float> values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

// Runs one micro-batch of T tokens for 2 sequences through build_recurrent_attn; returns the outputs.
std::vector<float> run_layer(const tarn_model & model, tarn_memory_recurrent & mem, tarn_pos p0, int T,
                             uint32_t n_rs_seq, int64_t gw, int * n_new_state = nullptr, int64_t * head = nullptr) {
    const tarn_ubatch ub = ubatch_of(2, p0, T);
    tarn_memory_recurrent_context mctx(&mem, {ub});
    // An EXPECT, since gtest's fatal assertions need a function returning void. It comes before
    // the calls that take the micro-batch, the cache tensors and the head from the context.
    EXPECT_TRUE(mctx.apply());
    graph_builder_env env;
    env.params.ubatch = mctx.get_ubatch();
    env.params.model = &model;   // its state widths size the gathers
    env.params.mctx = &mctx;
    env.params.cparams.n_rs_seq = n_rs_seq;
    llm_build_delta_net_base g(env.params);
    const int64_t NS = 2;
    // Makes an input of shape {ne0, ne1, T, NS} and remembers its stream number, so that fill()
    // can later write the matching val() series.
    auto mk = [&](int64_t ne0, int64_t ne1, int which) {
        struct nabla_tensor * t = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, ne0, ne1, T, NS);
        nabla_set_input(t);
        return input4{t, which, false};
    };
    // The stream numbers 0 to 4 must match those used in reference(). Only the gate's first
    // dimension varies between cases.
    const input4 q = mk(S, HK, 0), k = mk(S, HK, 1), v = mk(S, HV, 2), gt = mk(gw, HV, 3), b = mk(1, HV, 4);
    llm_graph_input_rs * inp = g.build_rs_inp();
    struct nabla_tensor * mixed = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, CC, T, NS);
    nabla_set_input(mixed);
    // The recurrence below takes its own free inputs and never reads conv_in, so conv_in has to be
    // expanded into the graph separately. Its effect is checked through the stored convolution
    // state, not through the returned outputs.
    struct nabla_tensor * conv_in = g.build_conv_input(inp, mctx.get_r_l(0), mixed, KC, CC, 0);
    nabla_set_output(conv_in);
    nabla_graph_expand(g.gf, conv_in);
    struct nabla_tensor * s_all = mctx.get_s_l(0);
    // The gathered state is flat, 32 floats for each sequence. The reshape makes the key index the
    // fastest dimension, then the value index, the head and the sequence, the same order as
    // ref_run::states.
    struct nabla_tensor * st = g.build_rs(inp, s_all, (int32_t) (S * S * HV), (int32_t) NS);
    st = nabla_reshape_4d(g.ctx0, st, S, S, HV, NS);
    struct nabla_tensor * out = g.build_recurrent_attn(inp, s_all, q.t, k.t, v.t, gt.t, b.t, st, 0);
    out = nabla_cont(g.ctx0, out);
    nabla_set_output(out);
    nabla_graph_expand(g.gf, out);
    // The callback fills the inputs. `mixed` has three dimensions and no head, so it is written by
    // its own loop with head index 0, as conv_window() expects.
    env.compute([&] {
        for (const input4 * in : {&q, &k, &v, &gt, &b}) {
            fill(*in, p0);
        }
        float * d = (float *) mixed->data;
        for (int64_t sq = 0; sq < NS; sq++) {
            for (int64_t t = 0; t < T; t++) {
                for (int64_t c = 0; c < CC; c++) {
                    d[(sq * T + t) * CC + c] = val(5, sq, p0 + t, 0, c);
                }
            }
        }
    });
    if (n_new_state != nullptr) {
        *n_new_state = env.count("new_state");
    }
    if (head != nullptr) {
        *head = mctx.get_head();
    }
    return read_tensor<float>(out);
}

// Rows [head, head + 2) of plane p of the state cache.
std::vector<float> cells(const struct nabla_tensor * s_all, int64_t p, int64_t size, int64_t head) {
    // The cache is a stack of planes of `size` rows each, so plane p starts at row p * size. For
    // size 2, p = 3 and head 0, the result is rows 6 and 7, one for each sequence; with 32 floats
    // per row it starts at element 192.
    const std::vector<float> v = values(s_all);
    const size_t w = (size_t) s_all->ne[0];
    const size_t from = (size_t) (p * size + head) * w;
    return std::vector<float>(v.begin() + (long) from, v.begin() + (long) (from + 2 * w));
}

// A size mismatch ends only this helper, because ASSERT returns from the function it is in; the
// calling test goes on.
void expect_near(const std::vector<float> & got, const std::vector<double> & want, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], 1e-4) << what << " at " << i;
    }
}

// The convolution state a cell should hold after token `last` (absolute position): the inputs of
// positions last - KC + 2 .. last per channel, zeros before position 0.
std::vector<double> conv_window(int64_t last) {
    // Time is the fastest index and channels come next, matching the state shape {KC - 1, CC}. For
    // last = 4 and KC = 3, each channel holds positions 3 and 4 in that order.
    std::vector<double> w;
    for (int64_t sq = 0; sq < 2; sq++) {
        for (int64_t c = 0; c < CC; c++) {
            for (int64_t j = 0; j < KC - 1; j++) {
                const int64_t p = last - (KC - 2) + j;
                w.push_back(p < 0 ? 0.0 : val(5, sq, p, 0, c));
            }
        }
    }
    return w;
}

struct plane_case {
    uint32_t n_rs_seq;
    int64_t gw;
};

}   // namespace

// Five tokens of two sequences: outputs equal the scalar rule; with snapshots, planes 0-3 hold the
// states after tokens 4, 3, 2, 1; a following single token rewrites plane 0 only.
TEST(DeltaNetBase, StatesPlanesAndGateWidths) {
    // Covers both gate widths without snapshots and with three of them, which leaves one or four
    // planes to compare.
    for (const plane_case pc : {plane_case{0, 1}, plane_case{0, S}, plane_case{3, 1}, plane_case{3, S}}) {
        SCOPED_TRACE("n_rs_seq " + std::to_string(pc.n_rs_seq) + " gate width " + std::to_string(pc.gw));
        delta_model m;
        auto mem = std::make_unique<tarn_memory_recurrent>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                           2, 2, pc.n_rs_seq, tarn_memory_layer_filter_cb{});
        // Must equal the number of cells given to the memory, since cells() uses it as the stride
        // between planes.
        const int64_t size = 2;
        int n_new_state = -1;
        int64_t head = -1;
        const std::vector<float> y = run_layer(m.tm.model(), *mem, 0, 5, pc.n_rs_seq, pc.gw, &n_new_state, &head);
        // The two write-back paths are told apart by the graph itself: a "new_state" tensor is
        // expected without snapshots and none with them.
        EXPECT_EQ(n_new_state, pc.n_rs_seq == 0 ? 1 : 0);
        std::vector<ref_run> refs;
        for (int64_t s = 0; s < 2; s++) {
            // A fresh memory is expected to act as an all-zero state, so the reference starts from
            // zeros.
            refs.push_back(reference(s, 5, pc.gw, 0, std::vector<double>(HV * S * S, 0.0)));
        }
        std::vector<double> want_y;
        for (int64_t s = 0; s < 2; s++) {
            for (int64_t t = 0; t < 5; t++) {
                want_y.insert(want_y.end(), refs[s].outputs[t].begin(), refs[s].outputs[t].end());
            }
        }
        expect_near(y, want_y, "outputs");
        struct nabla_tensor * s_all = mem->get_s_l(0);
        const int64_t n_planes = pc.n_rs_seq == 0 ? 1 : 4;
        for (int64_t p = 0; p < n_planes; p++) {
            std::vector<double> want;
            for (int64_t s = 0; s < 2; s++) {
                // Plane p lags p tokens behind the newest: plane 0 is compared with states[4] and
                // plane 3 with states[1].
                want.insert(want.end(), refs[s].states[4 - p].begin(), refs[s].states[4 - p].end());
            }
            expect_near(cells(s_all, p, size, head), want, ("plane " + std::to_string(p)).c_str());
            expect_near(cells(mem->get_r_l(0), p, size, head), conv_window(4 - p),
                        ("convolution plane " + std::to_string(p)).c_str());
        }
        // one more token: plane 0 moves on from the final state, the others keep what they held
        std::vector<std::vector<float>> before;
        for (int64_t p = 1; p < n_planes; p++) {
            before.push_back(cells(s_all, p, size, head));
        }
        // Position 5 continues both sequences on the same memory, so this run must pick up the
        // state written by the previous one.
        run_layer(m.tm.model(), *mem, 5, 1, pc.n_rs_seq, pc.gw, nullptr, &head);
        std::vector<double> want0;
        for (int64_t s = 0; s < 2; s++) {
            // Starts from the matrices after token 4 and uses t0 = 5, so index 0 of the result is
            // the state after absolute position 5.
            const ref_run next = reference(s, 1, pc.gw, 5, refs[s].states[4]);
            want0.insert(want0.end(), next.states[0].begin(), next.states[0].end());
        }
        expect_near(cells(s_all, 0, size, head), want0, "plane 0 after one token");
        // The window now covers positions 4 and 5. Position 4 was fed in the earlier micro-batch,
        // so this also shows that the stored convolution state was carried over.
        expect_near(cells(mem->get_r_l(0), 0, size, head), conv_window(5), "convolution plane 0 after one token");
        for (int64_t p = 1; p < n_planes; p++) {
            // Exact comparison, since an untouched plane must keep the same floats. Without
            // snapshots the loop has no iterations.
            EXPECT_EQ(cells(s_all, p, size, head), before[(size_t) p - 1]) << "plane " << p;
        }
    }
}

namespace {

// Builds only the recurrence over free tensors of the given shapes.
void build_shapes(int64_t sk, int64_t gw) {
    graph_builder_env env;
    llm_build_delta_net_base g(env.params);
    struct nabla_tensor * q = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, sk, HK, 3, 2);
    struct nabla_tensor * k = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, sk, HK, 3, 2);
    struct nabla_tensor * v = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, S, HV, 3, 2);
    struct nabla_tensor * gt = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, gw, HV, 3, 2);
    struct nabla_tensor * b = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, 1, HV, 3, 2);
    struct nabla_tensor * s = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, S, S, HV, 2);
    // The node count is taken before and after the build to show that build_delta_net() expands
    // nothing itself. Nothing is computed here, so the tensors need no values.
    const int64_t before = nabla_graph_n_nodes(g.gf);
    auto [out, st] = g.build_delta_net(q, k, v, gt, b, s);
    EXPECT_EQ(out->ne[0], S);
    EXPECT_EQ(out->ne[1], HV);
    EXPECT_EQ(st->ne[2], HV);
    EXPECT_EQ(nabla_graph_n_nodes(g.gf), before);   // views only; the caller expands them
}

}   // namespace

TEST(DeltaNetBaseDeathTest, ShapeChecks) {
    // The two accepted gate widths are built first, so the deaths below can be tied to the one
    // dimension that was changed.
    build_shapes(S, 1);
    build_shapes(S, S);
    EXPECT_DEATH(build_shapes(S + 4, 1), "S_k == S_v");
    // Width 2 is neither 1 nor S = 4. The pattern is a regular expression, so the brackets and
    // bars of the assertion text are escaped.
    EXPECT_DEATH(build_shapes(S, 2), "g->ne\\[0\\] == 1 \\|\\| g->ne\\[0\\] == S_v");
}

TEST(GraphNormL2, RowsAgainstScalar) {
    graph_builder_env env;
    llm_graph_context g(env.params);
    struct nabla_tensor * x = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 5, 3);
    nabla_set_input(x);
    struct nabla_tensor * y = g.build_norm_l2(x, 1e-6f);
    nabla_set_output(y);
    nabla_graph_expand(g.gf, y);
    std::vector<float> in(15);
    for (size_t i = 0; i < in.size(); i++) {
        // i / 5 is the row number: row 0 has factor 1, row 1 factor 2, and row 2 is all zeros to
        // cover the case where only the epsilon keeps the divisor above zero.
        in[i] = (i / 5 == 2) ? 0.0f : std::sin(1.7f * (float) i) * (float) (1 + i / 5);
    }
    env.compute([&] { std::copy(in.begin(), in.end(), (float *) x->data); });
    const std::vector<float> out = read_tensor<float>(y);
    for (size_t r = 0; r < 3; r++) {
        double ss = 0.0;
        for (size_t c = 0; c < 5; c++) {
            ss += (double) in[r * 5 + c] * in[r * 5 + c];
        }
        for (size_t c = 0; c < 5; c++) {
            // The epsilon is added to the sum of squares inside the root. For the zero row this
            // gives 0 / sqrt(1e-6) = 0 and not NaN.
            EXPECT_NEAR(out[r * 5 + c], in[r * 5 + c] / std::sqrt(ss + 1e-6), 1e-5) << r << "," << c;
        }
    }
}
