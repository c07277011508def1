// The Inkling2 DSpark head: the in-graph inverse-CDF sampler over given logits against a scalar
// reference (quantised CDF, edge draws, non-finite logits, the CDF factor, greedy ties, the size
// bound), and the one-step head graph against a scalar Markov step through a real target's head.
#include "arch-fixtures/arch-fixture-base.h"
#include "graph-builder-env.h"
#include "inkling2-dspark-fixtures.h"
#include "inkling2-fixtures.h"
#include "models/draft/draft.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

constexpr double TWO_24 = 16777216.0;

// The sampler in double precision over the same fixed-point steps: the CDF Q (ending at 2^24) and
// the token (the first i with u < Q_i).
struct draw_ref {
    std::vector<double> Q;
    int32_t token = 0;
};

draw_ref reference_draw(const std::vector<float> & l, double T, double u) {
    const size_t n = l.size();
    bool ok = true;
    for (float v : l) {
        ok = ok && std::fabs(v) < 3.4028235e38f;   // false for NaN too
    }
    vecd r(n, 0.0);
    double m = -INFINITY;
    for (size_t i = 0; i < n; i++) {
        r[i] = ok ? l[i] : 0.0;
        m = std::max(m, r[i]);
    }
    vecd P(n);
    double s = 0.0;
    for (size_t i = 0; i < n; i++) {
        P[i] = std::exp((r[i] - m) / T);
        s += P[i];
    }
    const double a = (double) tarn_inkling2_cdf_factor((int64_t) n);
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    vecd C(n);
    for (size_t i = 0; i < n; i++) {
        const double X = P[i] / s * 8388608.0;
        const double F0 = std::floor(X);
        const double Y = (X - F0) * a;
        const double F1 = std::floor(Y);
        c0 += F0;
        c1 += F1;
        c2 += std::round((Y - F1) * a);
        C[i] = c0 + (c1 + c2 / a) / a;
    }
    draw_ref d;
    d.Q.resize(n);
    for (size_t i = 0; i < n; i++) {
        d.Q[i] = i + 1 == n ? TWO_24 : std::clamp(std::round(C[i] / C[n - 1] * TWO_24), 0.0, TWO_24);
        if (i + 1 < n && d.Q[i] <= u) {
            d.token++;
        }
    }
    return d;
}

struct draw_out {
    int32_t token = -1;
    std::vector<float> q;
};

// The sampler as a graph fragment over the given logits.
draw_out graph_draw(const std::vector<float> & l, float T, float u) {
    graph_builder_env env;
    llm_graph_context g(env.params);
    const int64_t n = (int64_t) l.size();
    struct nabla_tensor * lt = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, n);
    struct nabla_tensor * tt = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    struct nabla_tensor * ut = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    for (struct nabla_tensor * t : {lt, tt, ut}) {
        nabla_set_input(t);
    }
    const tarn_inkling2_draw d = tarn_inkling2_sample(g.ctx0, lt, tt, ut);
    nabla_set_output(d.token);
    nabla_set_output(d.q);
    nabla_graph_expand(g.gf, d.token);
    nabla_graph_expand(g.gf, d.q);
    env.compute([&] {
        std::memcpy(lt->data, l.data(), l.size() * sizeof(float));
        std::memcpy(tt->data, &T, sizeof(float));
        std::memcpy(ut->data, &u, sizeof(float));
    });
    draw_out out;
    std::memcpy(&out.token, d.token->data, sizeof(int32_t));
    out.q.assign((const float *) d.q->data, (const float *) d.q->data + n);
    return out;
}

std::vector<float> random_logits(size_t n, uint32_t seed, float scale) {
    std::vector<float> l(n);
    uint32_t x = seed;
    for (float & v : l) {
        x = x * 1664525u + 1013904223u;
        v = scale * ((float) (x >> 8) / (float) (1u << 24) - 0.5f);
    }
    return l;
}

}   // namespace

// The sampler against the scalar reference: u = 0 draws the first token with a non-zero quantised
// probability and u = 2^24 - 1 the last; a NaN or infinite logit makes every token 1/n up to the
// CDF rounding; q always sums to exactly 1; the drawn token is the inverse CDF of q itself.
TEST(ArchDsparkInkling2, SamplerAgainstReference) {
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edges = random_logits(1000, 3, 6.0f);
    for (size_t i : {0, 1, 2, 996, 997, 998, 999}) {
        edges[i] = -40.0f;   // far below: zero quantised probability
    }
    std::vector<float> with_nan = random_logits(1000, 5, 6.0f);
    with_nan[123] = NaN;
    std::vector<float> with_inf = random_logits(1000, 7, 6.0f);
    with_inf[500] = inf;
    std::vector<float> with_ninf = random_logits(1000, 9, 6.0f);
    with_ninf[0] = -inf;
    struct row {
        const char * what;
        std::vector<float> l;
        float T;
        float u;
        int32_t token;   // expected; -1: the reference's
        bool uniform;
    };
    const float top = (float) (TWO_24 - 1.0);
    for (const row & r : {
             row{"u 0 draws the first non-zero token", edges, 1.0f, 0.0f, 3, false},
             row{"u 2^24 - 1 draws the last non-zero token", edges, 1.0f, top, 995, false},
             row{"middle draw", random_logits(1000, 11, 6.0f), 1.0f, 6000000.0f, -1, false},
             row{"temperature 0.5", random_logits(1000, 13, 6.0f), 0.5f, 9000000.0f, -1, false},
             row{"152064 tokens", random_logits(152064, 17, 8.0f), 1.0f, 12345678.0f, -1, false},
             row{"one NaN logit", with_nan, 1.0f, 8388608.0f, -1, true},
             row{"one infinite logit", with_inf, 1.0f, 100.0f, -1, true},
             row{"one negative infinite logit", with_ninf, 0.7f, top, -1, true},
         }) {
        SCOPED_TRACE(r.what);
        const draw_out got = graph_draw(r.l, r.T, r.u);
        const draw_ref want = reference_draw(r.l, r.T, r.u);
        ASSERT_EQ(got.q.size(), r.l.size());
        double sum = 0.0, prev = 0.0, worst = 0.0;
        int32_t own = 0;
        for (size_t i = 0; i < got.q.size(); i++) {
            sum += got.q[i];
            worst = std::max(worst, std::fabs(got.q[i] - (want.Q[i] - prev) / TWO_24));
            prev = want.Q[i];
            if (i + 1 < got.q.size() && sum * TWO_24 <= r.u) {
                own++;
            }
            if (r.uniform) {
                EXPECT_NEAR(got.q[i], 1.0 / (double) got.q.size(), 2.0 / TWO_24) << i;
            }
        }
        EXPECT_EQ(sum, 1.0);
        EXPECT_LE(worst, 2.5 / TWO_24);
        EXPECT_EQ(got.token, own);
        EXPECT_EQ(got.token, r.token >= 0 ? r.token : want.token);
        EXPECT_GT(got.q[(size_t) got.token], 0.0f);
    }
}

// The CDF factor, greedy ties and the size bound of the sampler.
TEST(ArchDsparkInkling2, FactorGreedyAndBound) {
    EXPECT_EQ(tarn_inkling2_cdf_factor(152064), 64);
    EXPECT_EQ(tarn_inkling2_cdf_factor(1000), 256);
    EXPECT_EQ(tarn_inkling2_cdf_factor(1 << 23), 2);   // n a may reach 2^24

    graph_builder_env env;
    llm_graph_context g(env.params);
    struct nabla_tensor * z = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 12);
    nabla_set_input(z);
    struct nabla_tensor * tok = tarn_inkling2_greedy(g.ctx0, z);
    nabla_set_output(tok);
    nabla_graph_expand(g.gf, tok);
    env.compute([&] {
        std::vector<float> v = random_logits(12, 19, 2.0f);
        v[5] = 3.0f;
        v[9] = 3.0f;   // a tie with the lower id 5
        std::memcpy(z->data, v.data(), v.size() * sizeof(float));
    });
    int32_t t = -1;
    std::memcpy(&t, tok->data, sizeof(t));
    EXPECT_EQ(t, 5);

    struct nabla_tensor * one = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    try {
        tarn_inkling2_sample(g.ctx0, one, one, one);
        ADD_FAILURE() << "a one-token distribution was accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("n > 1 && n <= (1 << 23)"), std::string::npos) << e.what();
    }
}

namespace {

constexpr int64_t E = 32, D = 8;   // width and state width

// A two-layer Inkling2 head of width E with a state of width D over a vocabulary of VU tokens whose
// output rows are padded to VP.
arch_fixture head_file(int64_t VP = 72, int64_t VU = 64) {
    ink2_dspark_spec s;
    s.n_embd = E;
    s.state = D;
    s.rows = VP;
    s.vocab = VU;
    return make_ink2_dspark_fixture(s);
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}   // namespace

// The one-step head graph: per row [state ; hidden ; x] and previous token, the logits of the
// hidden row plus the step's term through the target's head (softcapped, the first Vu rows) and the
// new state padded with zeros as the next-n row, against a scalar step.
TEST(ArchDsparkInkling2, HeadGraphAgainstScalarStep) {
    constexpr int64_t VP = 72, VU = 64;
    model_dir dir;
    arch_spec ts;
    ts.n_embd = (uint32_t) E;
    ts.n_layer = 1;
    ts.n_vocab = (uint32_t) VP;
    const arch_fixture tf = make_arch_fixture(ts);
    std::string log;
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "inkling2-head-target", &log);
    ASSERT_NE(target, nullptr) << log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const arch_fixture hf = head_file();
    arch_model_ptr head = load_arch_fixture_quiet(hf, dir, "inkling2-head", &log);
    ASSERT_NE(head, nullptr) << log;
    ASSERT_EQ(tarn_model_dflash_kind(head.get()), 4);

    const std::vector<int32_t> toks = {3, 70, 41};
    const size_t n = toks.size();
    std::vector<float> rows(n * 3 * E);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = (float) std::sin(0.11 * (double) i + 0.5);
    }
    for (size_t t = 0; t < n; t++) {
        for (int64_t c = D; c < E; c++) {
            rows[t * 3 * E + c] = 0.0f;   // the state's padding
        }
    }

    graph_builder_env env;
    env.params.model = head.get();
    env.params.cparams.ctx_other = tctx.get();
    env.params.gtype = LLM_GRAPH_TYPE_ENCODER;
    env.params.ubatch = make_kv_ubatch(kv_run(0, 0, (int) n));
    env.params.n_outputs = (int32_t) n;
    tarn_ubatch & ub = env.params.ubatch;
    for (size_t t = 0; t < n; t++) {
        ub.data->token[t] = toks[t];
    }
    ub.data->embd_state = rows;
    ub.embd_state = ub.data->embd_state.data();
    tarn_model_dflash::graph_inkling2_head g(env.params);
    ASSERT_NE(env.res.t_logits, nullptr);
    ASSERT_NE(env.res.t_h_nextn, nullptr);
    nabla_set_output(env.res.t_logits);
    nabla_set_output(env.res.t_h_nextn);
    env.compute();
    ASSERT_EQ(env.res.t_logits->ne[0], VU);
    ASSERT_EQ(env.res.t_h_nextn->ne[0], E);
    const float * logits = (const float *) env.res.t_logits->data;
    const float * next = (const float *) env.res.t_h_nextn->data;

    const std::vector<float> & w1 = hf.at("markov_w1.weight");
    const std::vector<float> & out = tf.at("output.weight");
    double worst_l = 0.0, worst_s = 0.0;
    for (size_t t = 0; t < n; t++) {
        const float * r = &rows[t * 3 * E];
        // the joint input [state ; previous token's row ; hidden ; x]
        vecd s(r, r + D), h(r + E, r + 2 * E);
        vecd in((size_t) (2 * D + 2 * E));
        for (int64_t i = 0; i < D; i++) {
            in[(size_t) i] = s[(size_t) i];
            in[(size_t) (D + i)] = w1[(size_t) (toks[t] * D + i)];
        }
        for (int64_t c = 0; c < 2 * E; c++) {
            in[(size_t) (2 * D + c)] = r[E + c];
        }
        vecd z = ref_matvec(hf.at("joint_proj.weight"), in);
        vecd f(D);
        for (int64_t i = 0; i < D; i++) {
            z[i] += hf.at("joint_proj.bias")[i];
            z[D + i] += hf.at("joint_proj.bias")[D + i];
            z[2 * D + i] += hf.at("joint_proj.bias")[2 * D + i];
            const double gate = sig(z[i]), c = std::tanh(z[D + i]);
            s[i] = c + gate * (s[i] - c);
            f[i] = std::tanh(z[2 * D + i]);
        }
        vecd y = ref_matvec(hf.at("dspark_hidden_out.weight"), f);
        vecd hy(E);
        for (int64_t c = 0; c < E; c++) {
            hy[c] = h[c] + y[c] + hf.at("dspark_hidden_out.bias")[c];
        }
        const vecd zz = ref_matvec(out, hy);
        for (int64_t v = 0; v < VU; v++) {
            worst_l = std::max(worst_l, std::fabs(logits[t * VU + v] - 30.0 * std::tanh(zz[v] / 30.0)));
        }
        for (int64_t c = 0; c < E; c++) {
            worst_s = std::max(worst_s, std::fabs(next[t * E + c] - (c < D ? s[c] : 0.0)));
        }
    }
    EXPECT_LT(worst_l, 1e-4);
    EXPECT_LT(worst_s, 1e-5);
}

namespace {

constexpr size_t N_FEAT = 5;   // target tokens of the feature pass

struct block_run {
    bool ok = false;
    std::string log;
    std::vector<std::vector<float>> nextn;   // feature pass: the next-n rows
    std::vector<int32_t> tokens;             // token pass: the drawn tokens
    std::vector<std::vector<float>> q;       // and their probability vectors
};

// The feature pass of N_FEAT rows, then one block of 8 tokens with n_out outputs (tokens 1 ..
// n_out) whose first token carries [x0 | T | u_1 .. u_n] as its state row; with `then` a second
// block at the same positions follows in the same context with temperature 0 (`*second`).
block_run run_block(tarn_model * head, tarn_context * target, int n_out, float T, const std::vector<float> & u,
                    std::vector<std::vector<float>> & feats, block_run * second = nullptr) {
    block_run out;
    arch_name_log names;
    for (int a = 0; a < 8; a++) {
        names.watch.insert("dspark_token-" + std::to_string(a));
        names.watch.insert("dspark_q-" + std::to_string(a));
    }
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_seq_max = 1;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.attention_type = 1;
    p.ctx_other = target;
    p.cb_eval = arch_name_log::eval;
    p.cb_eval_user_data = &names;
    tarn_log_capture cap;
    arch_context_ptr dctx(tarn_init_from_model(head, p));
    auto collect = [&] {
        for (const std::string & l : cap.lines()) {
            out.log += l;
        }
    };
    if (dctx == nullptr) {
        collect();
        out.log += "[no context]";
        return out;
    }
    tarn_set_embeddings_nextn(dctx.get(), true, false);
    arch_batch_ptr fb(tarn_batch_ext_init(dctx.get()));
    for (size_t t = 0; t < N_FEAT; t++) {
        const int32_t idx = tarn_batch_ext_add_embd(fb.get(), 0, {feats[t].data(), 1, feats[t].size()});
        const tarn_pos pos = (tarn_pos) t;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(fb.get(), idx, &pos)) {
            collect();
            return out;
        }
    }
    if (tarn_process(dctx.get(), 1, fb.get()) != 0) {
        collect();
        out.log += "[feature pass failed]";
        return out;
    }
    const float * nx = tarn_get_embeddings_nextn(dctx.get());
    for (size_t t = 0; nx != nullptr && t < N_FEAT; t++) {
        out.nextn.emplace_back(nx + t * E, nx + (t + 1) * E);
    }
    std::vector<std::vector<float>> states(8, std::vector<float>(3 * E, 0.0f));
    for (int64_t c = 0; c < E; c++) {
        states[0][(size_t) c] = (float) std::cos(0.2 * (double) c);
    }
    states[0][E] = T;
    for (size_t a = 0; a < u.size(); a++) {
        states[0][E + 1 + a] = u[a];
    }
    // the block's tokens at positions N_FEAT .. N_FEAT + 7; false when refused or failed
    auto token_pass = [&]() {
        arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
        for (int t = 0; t < 8; t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, t == 0 ? 7 : 1);
            const tarn_pos pos = (tarn_pos) (N_FEAT + t);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &pos) ||
                !tarn_batch_ext_set_embd_state(b.get(), idx, {states[t].data(), 1, states[t].size()})) {
                return false;
            }
            tarn_batch_ext_set_output(b.get(), idx, n_out >= 8 || (t >= 1 && t <= n_out));
        }
        return tarn_process(dctx.get(), 1, b.get()) == 0;
    };
    if (!token_pass()) {
        collect();
        out.log += "[token pass failed]";
        return out;
    }
    collect();
    auto read = [&](block_run & r) {
        for (int a = 0; a < n_out; a++) {
            const auto tk = names.values.find("dspark_token-" + std::to_string(a));
            if (tk == names.values.end() || tk->second.size() != 1) {
                r.log += "[no token " + std::to_string(a) + "]";
                return;
            }
            r.tokens.push_back((int32_t) tk->second[0]);
            const auto q = names.values.find("dspark_q-" + std::to_string(a));
            if (q != names.values.end()) {
                r.q.push_back(q->second);
            }
        }
        r.ok = true;
    };
    read(out);
    if (second != nullptr) {
        names.values.clear();
        states[0][E] = 0.0f;
        tarn_memory_seq_rm(tarn_get_memory(dctx.get()), 0, (tarn_pos) N_FEAT, -1);
        if (!token_pass()) {
            second->log += "[second pass failed]";
            return out;
        }
        read(*second);
    }
    return out;
}

}   // namespace

// Beside a real inkling2 target: the feature pass hands out the output mix of the target features
// (softmax of the last "dspark_fuse" row, RMS-normed with "dspark_norm"); a block of 8 tokens with 7
// outputs draws 7 tokens in the graph, each the inverse CDF of its own quantised distribution at
// its uniform number (greedy without a temperature); 8 outputs break the block precondition.
TEST(ArchDsparkInkling2, BlockSamplerBesideInkling2Target) {
    model_dir dir;
    ink2_spec ts;
    const arch_fixture tf = make_ink2_fixture(ts);
    std::string log;
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "inkling2-block-target", &log);
    ASSERT_NE(target, nullptr) << log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const arch_fixture hf = head_file((int64_t) ts.rows, (int64_t) ts.unpadded);
    arch_model_ptr head = load_arch_fixture_quiet(hf, dir, "inkling2-block-head", &log);
    ASSERT_NE(head, nullptr) << log;

    std::vector<std::vector<float>> feats(N_FEAT, std::vector<float>(2 * E));
    for (size_t t = 0; t < N_FEAT; t++) {
        for (size_t c = 0; c < feats[t].size(); c++) {
            feats[t][c] = (float) std::sin(0.29 * (double) c + 0.7 * (double) t);
        }
    }
    const std::vector<float> u = {0.0f, 16777215.0f, 8000000.0f, 123456.0f, 15000000.0f, 4000000.0f, 9999999.0f};
    const block_run drawn = run_block(head.get(), tctx.get(), 7, 0.8f, u, feats);
    ASSERT_TRUE(drawn.ok) << drawn.log;

    // the feature pass's next-n rows
    ASSERT_EQ(drawn.nextn.size(), N_FEAT);
    const std::vector<float> & fuse = hf.at("dspark_fuse.weight");
    const double w0 = std::exp((double) fuse[4]), w1 = std::exp((double) fuse[5]);
    double worst = 0.0;
    for (size_t t = 0; t < N_FEAT; t++) {
        vecd m(E);
        for (int64_t c = 0; c < E; c++) {
            m[c] = (w0 * feats[t][c] + w1 * feats[t][E + c]) / (w0 + w1);
        }
        const vecd want = ref_rms_norm(m, hf.at("dspark_norm.weight"), 1e-5);
        for (int64_t c = 0; c < E; c++) {
            worst = std::max(worst, std::fabs(drawn.nextn[t][c] - want[c]));
        }
    }
    EXPECT_LT(worst, 1e-4);

    // seven draws, each the inverse CDF of its own q
    ASSERT_EQ(drawn.tokens.size(), 7u);
    ASSERT_EQ(drawn.q.size(), 7u);
    for (size_t a = 0; a < 7; a++) {
        ASSERT_EQ(drawn.q[a].size(), (size_t) ts.unpadded);
        double sum = 0.0;
        int32_t own = 0;
        for (size_t i = 0; i < drawn.q[a].size(); i++) {
            sum += drawn.q[a][i];
            if (i + 1 < drawn.q[a].size() && sum * TWO_24 <= u[a]) {
                own++;
            }
        }
        EXPECT_EQ(sum, 1.0) << a;
        EXPECT_EQ(drawn.tokens[a], own) << a;
    }

    // greedy in a fresh context, and after a sampling block in the same context: the sampling
    // graph is not reused for it
    block_run after;
    const block_run greedy = run_block(head.get(), tctx.get(), 7, 0.0f, {}, feats);
    ASSERT_TRUE(run_block(head.get(), tctx.get(), 7, 0.8f, u, feats, &after).ok);
    for (const block_run * r : {&greedy, (const block_run *) &after}) {
        ASSERT_TRUE(r->ok) << r->log;
        EXPECT_EQ(r->tokens.size(), 7u);
        EXPECT_TRUE(r->q.empty());
        for (int32_t t : r->tokens) {
            EXPECT_GE(t, 0);
            EXPECT_LT(t, (int32_t) ts.unpadded);
        }
    }
    EXPECT_EQ(after.tokens, greedy.tokens);

    const block_run full = run_block(head.get(), tctx.get(), 8, 0.8f, u, feats);
    EXPECT_FALSE(full.ok);
    EXPECT_NE(full.log.find("invalid Inkling2 draft block size or output count"), std::string::npos) << full.log;
}
