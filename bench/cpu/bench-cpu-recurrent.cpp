// State-carrying CPU operations on one thread against plain scalar loops of the same recurrence
// (vectorisation switched off for the references): SSM_SCAN, RWKV_WKV7 and GATED_DELTA_NET at
// the sizes of mid-sized recurrent models, single-token decode and a 16-token prompt chunk.
// Run by hand, e.g.: bench-cpu-recurrent --benchmark_filter=scan
#include "nabla.h"
#include "nabla-cpu.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Holds one context with a single-operation graph and what is needed to run it repeatedly. Order
// of use: create the inputs with rnd, build the node on ctx, call prepare once, then run as often
// as wanted. The tensors and the graph live in ctx, so they are gone once the destructor has freed
// it.
struct graph_run {
    nabla_context * ctx = nullptr;
    nabla_cgraph *  gf  = nullptr;
    // Its work_data points into the work vector below, so work must not be resized after prepare
    // and must outlive the last run.
    nabla_cplan     plan;
    std::vector<uint8_t> work;

    // mem has to cover the input data, the result and the graph together, since they all come from
    // this one context.
    explicit graph_run(size_t mem) {
        ctx = nabla_init({mem, nullptr, false});
    }
    ~graph_run() { nabla_free(ctx); }

    // ne lists the innermost (contiguous) dimension first. Values depend only on the shape, range
    // and seed, so an operation and its scalar reference that pass the same arguments work on
    // identical inputs.
    nabla_tensor * rnd(std::vector<int64_t> ne, float lo, float hi, uint64_t seed) {
        nabla_tensor * t = nabla_new_tensor(ctx, NABLA_TYPE_F32, (int) ne.size(), ne.data());
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<float> d(lo, hi);
        float * p = (float *) t->data;
        for (int64_t i = 0; i < nabla_nelements(t); ++i) p[i] = d(g);
        return t;
    }
    // Building and planning happen here, outside the timed loop. The plan is made for one thread,
    // to match the scalar loops. The 64 extra bytes keep the work buffer non-empty even when the
    // plan asks for no work space.
    void prepare(nabla_tensor * node) {
        gf = nabla_new_graph(ctx);
        nabla_graph_expand(gf, node);
        plan = nabla_graph_plan(gf, 1, nullptr);
        work.resize(plan.work_size + 64);
        plan.work_data = work.data();
    }
    void run() { nabla_graph_compute(gf, &plan); }
};

// Set per function, so only the reference loops lose vectorisation and the rest of the file is
// built as usual.
#define NO_VEC __attribute__((optimize("no-tree-vectorize")))

// ---- SSM_SCAN: d_state 128, head_dim 64, 16 heads

constexpr int64_t SC_NC = 128, SC_NR = 64, SC_NH = 16;

// S is laid out as head, row, state element and is updated in place, which carries it from token
// to token. x and y are ordered token, head, row. A and dt give one value per head (dt also per
// token), while B and C hold one vector per token shared by all heads.
NO_VEC void scan_ref(int64_t nt, float * S, const float * x, const float * dt, const float * A, const float * B,
                     const float * C, float * y) {
    for (int64_t t = 0; t < nt; ++t) {
        for (int64_t h = 0; h < SC_NH; ++h) {
            const float d  = dt[t * SC_NH + h];
            // Softplus. Above 20 the added 1 is lost in float precision, so d itself is the
            // result, and skipping expf also avoids its overflow to infinity for large d.
            const float sp = d > 20.0f ? d : logf(expf(d) + 1.0f);
            // Decay factor of the old state: sp is positive and A negative, so it stays below 1.
            // With d = 0 and A = -1, sp = ln 2 = 0.693 and dA = 0.5.
            const float dA = expf(sp * A[h]);
            for (int64_t i1 = 0; i1 < SC_NR; ++i1) {
                const float xd = sp * x[(t * SC_NH + h) * SC_NR + i1];
                float * s = S + (h * SC_NR + i1) * SC_NC;
                float acc = 0.0f;
                for (int64_t i0 = 0; i0 < SC_NC; ++i0) {
                    // The state is advanced before it is read, so the output of a token already
                    // includes that token's input.
                    s[i0] = s[i0] * dA + B[t * SC_NC + i0] * xd;
                    acc += s[i0] * C[t * SC_NC + i0];
                }
                y[(t * SC_NH + h) * SC_NR + i1] = acc;
            }
        }
    }
}

void BM_scan_op(benchmark::State & st) {
    const int64_t nt = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * s   = g.rnd({SC_NC, SC_NR, SC_NH, 1}, -1, 1, 1);
    nabla_tensor * x   = g.rnd({SC_NR, SC_NH, nt, 1}, -1, 1, 2);
    nabla_tensor * dt  = g.rnd({SC_NH, nt, 1}, -1, 1, 3);
    nabla_tensor * A   = g.rnd({1, SC_NH}, -1, 0, 4);
    nabla_tensor * B   = g.rnd({SC_NC, 1, nt, 1}, -1, 1, 5);
    nabla_tensor * C   = g.rnd({SC_NC, 1, nt, 1}, -1, 1, 6);
    // s holds a single sequence (last dimension 1), so 0 is the only valid index.
    nabla_tensor * ids = nabla_new_tensor_1d(g.ctx, NABLA_TYPE_I32, 1);
    ((int32_t *) ids->data)[0] = 0;
    g.prepare(nabla_ssm_scan(g.ctx, s, x, dt, A, B, C, ids, 1));
    for (auto _ : st) g.run();
    // Counts state-element updates: 131072 per token, so the rates for 1 and 16 tokens compare
    // directly.
    st.SetItemsProcessed(st.iterations() * nt * SC_NC * SC_NR * SC_NH);
}

void BM_scan_scalar(benchmark::State & st) {
    const int64_t nt = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * s  = g.rnd({SC_NC, SC_NR, SC_NH, 1}, -1, 1, 1);
    nabla_tensor * x  = g.rnd({SC_NR, SC_NH, nt, 1}, -1, 1, 2);
    nabla_tensor * dt = g.rnd({SC_NH, nt, 1}, -1, 1, 3);
    nabla_tensor * A  = g.rnd({1, SC_NH}, -1, 0, 4);
    nabla_tensor * B  = g.rnd({SC_NC, 1, nt, 1}, -1, 1, 5);
    nabla_tensor * C  = g.rnd({SC_NC, 1, nt, 1}, -1, 1, 6);
    // scan_ref overwrites its state, so it gets a copy. The state runs on from one iteration to
    // the next without being reset.
    std::vector<float> S((float *) s->data, (float *) s->data + nabla_nelements(s)), y((size_t) (nt * SC_NR * SC_NH));
    for (auto _ : st) {
        scan_ref(nt, S.data(), (float *) x->data, (float *) dt->data, (float *) A->data, (float *) B->data,
                 (float *) C->data, y.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * nt * SC_NC * SC_NR * SC_NH);
}

// ---- RWKV_WKV7: head size 64, 32 heads

constexpr int64_t W7_S = 64, W7_H = 32;

// Each head has a 64 x 64 state, updated row by row. Within row i, v[o + i] is fixed while w, k,
// b, a and r run along j. Offset o selects the token and head: t = 1, h = 2 gives 2048 + 128 =
// 2176.
NO_VEC void wkv7_ref(int64_t T, float * st, const float * r, const float * w, const float * k, const float * v,
                     const float * a, const float * b, float * y) {
    const int64_t C = W7_S * W7_H;
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t h = 0; h < W7_H; ++h) {
            const int64_t o = t * C + h * W7_S;
            for (int64_t i = 0; i < W7_S; ++i) {
                float * row = st + (h * W7_S + i) * W7_S;
                float sa = 0.0f;
                // This sum needs the whole row as the previous token left it, so it must finish
                // before the next loop starts overwriting the row.
                for (int64_t j = 0; j < W7_S; ++j) sa += a[o + j] * row[j];
                float acc = 0.0f;
                for (int64_t j = 0; j < W7_S; ++j) {
                    row[j] = row[j] * w[o + j] + k[o + j] * v[o + i] + sa * b[o + j];
                    acc += row[j] * r[o + j];
                }
                y[o + i] = acc;
            }
        }
    }
}

void BM_wkv7_op(benchmark::State & st) {
    const int64_t T = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * t[6];
    // Index 1 is the factor on the old state (w in wkv7_ref); 0.9 to 1 makes it a mild decay. The
    // other five stay within 0.1 of zero.
    for (int i = 0; i < 6; ++i) t[i] = g.rnd({W7_S, W7_H, T}, i == 1 ? 0.9f : -0.1f, i == 1 ? 1.0f : 0.1f, 10 + i);
    nabla_tensor * state = g.rnd({W7_S * W7_S * W7_H, 1}, -1, 1, 20);
    g.prepare(nabla_rwkv_wkv7(g.ctx, t[0], t[1], t[2], t[3], t[4], t[5], state));
    for (auto _ : st) g.run();
    st.SetItemsProcessed(st.iterations() * T * W7_S * W7_S * W7_H);
}

void BM_wkv7_scalar(benchmark::State & st) {
    const int64_t T = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * t[6];
    for (int i = 0; i < 6; ++i) t[i] = g.rnd({W7_S, W7_H, T}, i == 1 ? 0.9f : -0.1f, i == 1 ? 1.0f : 0.1f, 10 + i);
    std::vector<float> S((size_t) (W7_S * W7_S * W7_H), 0.1f), y((size_t) (T * W7_S * W7_H));
    for (auto _ : st) {
        wkv7_ref(T, S.data(), (float *) t[0]->data, (float *) t[1]->data, (float *) t[2]->data, (float *) t[3]->data,
                 (float *) t[4]->data, (float *) t[5]->data, y.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * T * W7_S * W7_S * W7_H);
}

// ---- GATED_DELTA_NET: state 128, 16 heads, scalar gate

constexpr int64_t GD_S = 128, GD_H = 16;

// Heads are independent, so the head loop is outermost and one 64 KiB matrix is reused across all
// tokens. Tokens must stay in order, and so must the steps within one: decay, error against v,
// correction, query.
NO_VEC void gdn_ref(int64_t T, float * W0, const float * q, const float * k, const float * v, const float * g,
                    const float * beta, float * o) {
    const float scale = 1.0f / sqrtf((float) GD_S);
    std::vector<float> delta(GD_S);
    for (int64_t h = 0; h < GD_H; ++h) {
        float * W = W0 + h * GD_S * GD_S;
        for (int64_t t = 0; t < T; ++t) {
            const int64_t ro = (t * GD_H + h) * GD_S;
            // The gate is given as a logarithm: g from -0.1 to 0 gives a decay between about 0.905
            // and 1.
            const float e = expf(g[t * GD_H + h]);
            for (int64_t i = 0; i < GD_S * GD_S; ++i) W[i] *= e;
            for (int64_t j = 0; j < GD_S; ++j) {
                float d = 0.0f;
                for (int64_t i = 0; i < GD_S; ++i) d += W[j * GD_S + i] * k[ro + i];
                // The error between the wanted v and what the decayed matrix returns for k,
                // weighted by beta.
                delta[j] = (v[ro + j] - d) * beta[t * GD_H + h];
            }
            // Rank-one correction that leaves (1 - beta * |k|^2) of the error for this k. With k
            // within 0.1 of zero, |k|^2 is at most 128 * 0.01 = 1.28, and beta is below 1, so the
            // error shrinks.
            for (int64_t j = 0; j < GD_S; ++j) {
                for (int64_t i = 0; i < GD_S; ++i) W[j * GD_S + i] += delta[j] * k[ro + i];
            }
            // The query reads the corrected matrix, so a token sees its own update. Only this
            // output is scaled, by 1 / sqrt(128), about 0.088.
            for (int64_t j = 0; j < GD_S; ++j) {
                float d = 0.0f;
                for (int64_t i = 0; i < GD_S; ++i) d += W[j * GD_S + i] * q[ro + i];
                o[ro + j] = scale * d;
            }
        }
    }
}

void BM_gdn_op(benchmark::State & st) {
    const int64_t T = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * q     = g.rnd({GD_S, GD_H, T, 1}, -1, 1, 1);
    nabla_tensor * k     = g.rnd({GD_S, GD_H, T, 1}, -0.1f, 0.1f, 2);
    nabla_tensor * v     = g.rnd({GD_S, GD_H, T, 1}, -1, 1, 3);
    nabla_tensor * gt    = g.rnd({1, GD_H, T, 1}, -0.1f, 0, 4);
    nabla_tensor * beta  = g.rnd({1, GD_H, T, 1}, 0, 1, 5);
    nabla_tensor * state = g.rnd({GD_S, GD_S, GD_H, 1}, -1, 1, 6);
    g.prepare(nabla_gated_delta_net(g.ctx, q, k, v, gt, beta, state, 1));
    for (auto _ : st) g.run();
    st.SetItemsProcessed(st.iterations() * T * GD_S * GD_S * GD_H);
}

void BM_gdn_scalar(benchmark::State & st) {
    const int64_t T = st.range(0);
    graph_run g(64u << 20);
    nabla_tensor * q    = g.rnd({GD_S, GD_H, T, 1}, -1, 1, 1);
    nabla_tensor * k    = g.rnd({GD_S, GD_H, T, 1}, -0.1f, 0.1f, 2);
    nabla_tensor * v    = g.rnd({GD_S, GD_H, T, 1}, -1, 1, 3);
    nabla_tensor * gt   = g.rnd({1, GD_H, T, 1}, -0.1f, 0, 4);
    nabla_tensor * beta = g.rnd({1, GD_H, T, 1}, 0, 1, 5);
    // The matrix starts from a constant instead of the random state of the operation's run; the
    // loops do the same number of steps whatever the values.
    std::vector<float> W((size_t) (GD_S * GD_S * GD_H), 0.01f), o((size_t) (T * GD_S * GD_H));
    for (auto _ : st) {
        gdn_ref(T, W.data(), (float *) q->data, (float *) k->data, (float *) v->data, (float *) gt->data,
                (float *) beta->data, o.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * T * GD_S * GD_S * GD_H);
}

}  // namespace

// Each operation is followed by its scalar reference with the same arguments and item count, so
// the ratio of their items per second is the speed-up.
BENCHMARK(BM_scan_op)->Arg(1)->Arg(16);
BENCHMARK(BM_scan_scalar)->Arg(1)->Arg(16);
BENCHMARK(BM_wkv7_op)->Arg(1)->Arg(16);
BENCHMARK(BM_wkv7_scalar)->Arg(1)->Arg(16);
BENCHMARK(BM_gdn_op)->Arg(1)->Arg(16);
BENCHMARK(BM_gdn_scalar)->Arg(1)->Arg(16);

BENCHMARK_MAIN();
