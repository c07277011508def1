// The KDA linear-attention layer over a recurrent memory against a scalar delta rule: two sequences
// of three tokens, then one token each, with the softplus decay gate and with a lower bound;
// outputs, recurrence states and the kept convolution inputs.
#include "graph-builder-env.h"
#include "kda-reference.h"
#include "models/delta-net/delta-net.h"
#include "memory/tarn-memory-recurrent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t E = 8;   // model width
constexpr int64_t H = 2;   // heads
constexpr int64_t D = 4;   // head size
constexpr int64_t C = H * D;
constexpr int64_t K = 4;    // convolution length
constexpr int64_t NS = 2;   // sequences
constexpr double RMS_EPS = 1e-5;

using vecd = std::vector<double>;

double input_at(int64_t seq, int64_t pos, int64_t e) {
    return 0.8 * std::sin(0.41 * (double) (seq * 29 + pos * 11 + e) + 0.3);
}

// The layer's weights as named host values with their shapes.
struct kda_weights {
    struct item {
        std::vector<int64_t> ne;
        std::vector<float> v;
    };
    item wq, wk, wv, wo, conv[3], f_a, f_b, beta, a, dt_b, g_a, g_b, norm;

    kda_weights() {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto make = [&](std::vector<int64_t> ne, float scale, float offset) {
            int64_t n = 1;
            for (int64_t d : ne) {
                n *= d;
            }
            item it{ne, std::vector<float>((size_t) n)};
            for (float & x : it.v) {
                x = offset + scale * u(rng);
            }
            return it;
        };
        const float ie = 1.0f / std::sqrt((float) E);
        wq = make({E, C}, ie, 0.0f);
        wk = make({E, C}, ie, 0.0f);
        wv = make({E, C}, ie, 0.0f);
        wo = make({C, E}, 1.0f / std::sqrt((float) C), 0.0f);
        for (item & c : conv) {
            c = make({K, 1, C}, 0.5f, 0.0f);
        }
        f_a = make({E, D}, ie, 0.0f);
        f_b = make({D, C}, 0.5f, 0.0f);
        beta = make({E, H}, ie, 0.0f);
        a = make({1, H}, 0.3f, -0.6f);   // negative: a decay
        dt_b = make({C}, 0.3f, 0.0f);
        g_a = make({E, D}, ie, 0.0f);
        g_b = make({D, C}, 0.5f, 0.0f);
        norm = make({D}, 0.25f, 1.0f);
    }
};

// The scalar layer of one sequence: the shared KDA reference over these weights as block 0 of a
// fixture; its state keeps the conv tails (3 x C x (K - 1), oldest first) and the state (H x D x D,
// value row n then key column j) across micro-batches.
struct kda_reference {
    arch_fixture f;
    kda_ref_sizes z;
    kda_ref_state st;

    kda_reference(const kda_weights & w, double lower_bound) {
        z.E = E;
        z.H = H;
        z.D = D;
        z.K = K;
        z.lower_bound = lower_bound;
        z.rms_eps = RMS_EPS;
        const std::pair<const char *, const kda_weights::item *> named[] = {
            {"attn_q.weight", &w.wq},
            {"attn_k.weight", &w.wk},
            {"attn_v.weight", &w.wv},
            {"ssm_conv1d_q.weight", &w.conv[0]},
            {"ssm_conv1d_k.weight", &w.conv[1]},
            {"ssm_conv1d_v.weight", &w.conv[2]},
            {"ssm_f_a.weight", &w.f_a},
            {"ssm_f_b.weight", &w.f_b},
            {"ssm_beta.weight", &w.beta},
            {"ssm_a", &w.a},
            {"ssm_dt.bias", &w.dt_b},
            {"ssm_g_a.weight", &w.g_a},
            {"ssm_g_b.weight", &w.g_b},
            {"ssm_norm.weight", &w.norm},
            {"attn_output.weight", &w.wo},
        };
        for (const auto & [name, item] : named) {
            f.weights[std::string("blk.0.") + name] = item->v;
        }
    }

    vecd step(const vecd & x) { return kda_ref_step(f, "blk.0.", z, st, x); }
};

tarn_ubatch ubatch_of(tarn_pos p0, int n) {
    std::vector<kv_tok> toks;
    for (int s = 0; s < NS; s++) {
        for (int i = 0; i < n; i++) {
            toks.push_back({p0 + i, {s}});
        }
    }
    kv_ubatch_opts o;
    o.equal_seqs = true;
    o.n_seqs = (uint32_t) NS;
    return make_kv_ubatch(toks, o);
}

struct kda_model {
    kv_test_model tm{1, (uint32_t) H, 4, 4};
    explicit kda_model(float lower_bound) {
        tarn_hparams & hp = tm.hp();
        hp.n_embd = E;
        hp.kda_head_dim = D;
        hp.ssm_d_conv = K;
        hp.n_embd_r_fixed = 3 * C * (K - 1);
        hp.f_norm_rms_eps = (float) RMS_EPS;
        hp.kda_gate_lower_bound = lower_bound;
    }
};

struct step_result {
    std::vector<float> out;   // [E, NS * T], sequence-major
    int64_t head = 0;
};

// One micro-batch of T tokens per sequence at positions p0.. through the layer.
step_result run(kda_model & km, tarn_memory_recurrent & mem, const kda_weights & kw, tarn_pos p0, int T) {
    const tarn_ubatch ub = ubatch_of(p0, T);
    tarn_memory_recurrent_context mctx(&mem, {ub});
    EXPECT_TRUE(mctx.apply());
    graph_builder_env env;
    env.params.ubatch = mctx.get_ubatch();
    env.params.model = &km.tm.model();
    env.params.mctx = &mctx;
    llm_build_delta_net_base g(env.params);
    std::vector<std::pair<struct nabla_tensor *, const kda_weights::item *>> fills;
    auto tensor = [&](const kda_weights::item & it) {
        struct nabla_tensor * t = nullptr;
        switch (it.ne.size()) {
            case 1: t = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, it.ne[0]); break;
            case 2: t = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, it.ne[0], it.ne[1]); break;
            default: t = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, it.ne[0], it.ne[1], it.ne[2]); break;
        }
        nabla_set_input(t);
        fills.emplace_back(t, &it);
        return t;
    };
    tarn_layer layer;
    tarn_kda_layer w;
    layer.wq = tensor(kw.wq);
    layer.wk = tensor(kw.wk);
    layer.wv = tensor(kw.wv);
    layer.wo = tensor(kw.wo);
    w.ssm_conv1d_q = tensor(kw.conv[0]);
    w.ssm_conv1d_k = tensor(kw.conv[1]);
    w.ssm_conv1d_v = tensor(kw.conv[2]);
    w.ssm_f_a = tensor(kw.f_a);
    w.ssm_f_b = tensor(kw.f_b);
    w.ssm_beta = tensor(kw.beta);
    w.ssm_a = tensor(kw.a);
    w.ssm_dt_b = tensor(kw.dt_b);
    w.ssm_g_a = tensor(kw.g_a);
    w.ssm_g_b = tensor(kw.g_b);
    w.ssm_norm = tensor(kw.norm);
    struct nabla_tensor * x = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, E, NS * T);
    nabla_set_input(x);
    llm_graph_input_rs * inp = g.build_rs_inp();
    struct nabla_tensor * out = tarn_build_kda_layer(g, inp, x, layer, w, K, D, H, T, NS, 0);
    nabla_set_output(out);
    nabla_graph_expand(g.gf, out);
    env.compute([&] {
        for (const auto & [t, it] : fills) {
            std::memcpy(t->data, it->v.data(), it->v.size() * sizeof(float));
        }
        float * d = (float *) x->data;
        for (int64_t s = 0; s < NS; s++) {
            for (int64_t i = 0; i < T; i++) {
                for (int64_t e = 0; e < E; e++) {
                    d[(s * T + i) * E + e] = (float) input_at(s, p0 + i, e);
                }
            }
        }
    });
    return {read_tensor<float>(out), (int64_t) mctx.get_head()};
}

// Row `cell` of a state tensor of `width` values per cell.
std::vector<float> cell_row(const struct nabla_tensor * all, int64_t width, int64_t cell) {
    const std::vector<float> v = read_tensor<float>(all);
    return std::vector<float>(v.begin() + (long) (cell * width), v.begin() + (long) ((cell + 1) * width));
}

void expect_near(const std::vector<float> & got, const vecd & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
    }
}

}   // namespace

// Three tokens of two sequences, then one token each (the convolution then reads the three kept
// inputs): outputs, states and kept inputs equal the scalar layer, with either decay gate.
TEST(KdaLayer, TwoSequencesAgainstScalarRule) {
    for (float bound : {-INFINITY, -4.0f}) {
        SCOPED_TRACE(bound);
        kda_model km(bound);
        const kda_weights kw;
        auto mem = std::make_unique<tarn_memory_recurrent>(km.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                           2, 2, 0, tarn_memory_layer_filter_cb{});
        std::vector<kda_reference> ref(NS, kda_reference(kw, (double) bound));
        int64_t p0 = 0;
        for (int T : {3, 1}) {
            SCOPED_TRACE(T);
            const step_result got = run(km, *mem, kw, (tarn_pos) p0, T);
            vecd want;
            for (int64_t s = 0; s < NS; s++) {
                for (int i = 0; i < T; i++) {
                    vecd x(E);
                    for (int64_t e = 0; e < E; e++) {
                        x[e] = input_at(s, p0 + i, e);
                    }
                    const vecd y = ref[s].step(x);
                    want.insert(want.end(), y.begin(), y.end());
                }
            }
            expect_near(got.out, want, 1e-4, "output");
            const tarn_hparams & hp = km.tm.hp();
            for (int64_t s = 0; s < NS; s++) {
                const std::vector<float> st = cell_row(mem->get_s_l(0), hp.n_embd_s(), got.head + s);
                // the cache holds each head's state with the key index fastest
                expect_near(st, ref[s].st.state, 1e-4, "state");
                const std::vector<float> tails = cell_row(mem->get_r_l(0), hp.n_embd_r(), got.head + s);
                expect_near(tails, ref[s].st.tails, 1e-5, "kept convolution inputs");
            }
            p0 += T;
        }
    }
}
