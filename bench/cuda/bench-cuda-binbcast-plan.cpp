// The broadcast launch plan (nabla_cuda_plan_bin_bcast: merge, strides, 32-bit checks, geometry,
// fast-division triples) over every ADD, SUB, MUL and DIV node of a 32-layer decoder-shaped graph
// built with the tensor library (norm weights, biases, residuals, the gated feed-forward), against
// a plain walk that reads the same fields (extents and strides of the three tensors), in one run.
// Counters: ns per node of the plan and of the walk, their ratio (goal: at most 10x), the node count.
#include "ops/elementwise/cuda-binbcast-plan.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

constexpr int N_LAYER = 32;
constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_FF = 5632;
constexpr int64_t N_TOKENS = 7;
constexpr int64_t N_HEAD = 16;

struct decoder_graph {
    nabla_context * ctx = nullptr;
    std::vector<nabla_tensor *> binary;   // the broadcast nodes in graph order

    decoder_graph() {
        ctx = nabla_init({64u << 20, nullptr, true});
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, N_EMBD, N_TOKENS);
        auto weight = [&](int64_t n) { return nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, n); };
        auto mat = [&](int64_t k, int64_t n) { return nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, k, n); };
        for (int il = 0; il < N_LAYER; ++il) {
            nabla_tensor * cur = nabla_mul(ctx, nabla_rms_norm(ctx, x, 1e-6f), weight(N_EMBD));
            nabla_tensor * q = nabla_add(ctx, nabla_mul_mat(ctx, mat(N_EMBD, N_EMBD), cur), weight(N_EMBD));
            nabla_tensor * q3 = nabla_reshape_3d(ctx, q, N_EMBD / N_HEAD, N_HEAD, N_TOKENS);
            // per-head scale over a permuted view
            nabla_tensor * qp = nabla_permute(ctx, q3, 0, 2, 1, 3);
            nabla_tensor * qs =
                nabla_mul(ctx, qp, nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, N_EMBD / N_HEAD, 1, N_HEAD));
            nabla_tensor * attn = nabla_mul_mat(ctx, mat(N_EMBD, N_EMBD), nabla_cont_2d(ctx, qs, N_EMBD, N_TOKENS));
            x = nabla_add(ctx, x, attn);
            cur = nabla_mul(ctx, nabla_rms_norm(ctx, x, 1e-6f), weight(N_EMBD));
            nabla_tensor * gate = nabla_silu(ctx, nabla_mul_mat(ctx, mat(N_EMBD, N_FF), cur));
            nabla_tensor * up = nabla_mul_mat(ctx, mat(N_EMBD, N_FF), cur);
            nabla_tensor * ff = nabla_mul_mat(ctx, mat(N_FF, N_EMBD), nabla_mul(ctx, gate, up));
            x = nabla_add(ctx, x, nabla_div(ctx, ff, nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1)));
            x = nabla_sub(ctx, x, weight(N_EMBD));
        }
        nabla_cgraph * gf = nabla_new_graph_custom(ctx, 4096, false);
        nabla_graph_expand(gf, x);
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            nabla_tensor * t = nabla_graph_node(gf, i);
            if (t->op == NABLA_OP_ADD || t->op == NABLA_OP_SUB || t->op == NABLA_OP_MUL || t->op == NABLA_OP_DIV) {
                binary.push_back(t);
            }
        }
    }
    ~decoder_graph() { nabla_free(ctx); }
};

// The floor of any per-node decision: the fields the plan reads, summed so nothing is skipped.
uint64_t walk(const nabla_tensor * node) {
    uint64_t acc = 0;
    const nabla_tensor * three[] = {node->src[0], node->src[1], node};
    for (const nabla_tensor * t : three) {
        for (int k = 0; k < 4; ++k) {
            acc += (uint64_t) t->ne[k] ^ t->nb[k];
        }
    }
    return acc;
}

void BM_bin_bcast_plan(benchmark::State & state) {
    decoder_graph g;
    const size_t n = g.binary.size();
    double plan_ns = 0, walk_ns = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (const nabla_tensor * node : g.binary) {
            nabla_cuda_bcast_plan p = nabla_cuda_plan_bin_bcast(node->src[0], node->src[1], node, 4, 4, 4);
            benchmark::DoNotOptimize(p);
        }
        const auto t1 = clock::now();
        uint64_t acc = 0;
        for (const nabla_tensor * node : g.binary) {
            acc += walk(node);
            benchmark::DoNotOptimize(acc);
        }
        const auto t2 = clock::now();
        plan_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        walk_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double per = (double) state.iterations() * (double) n;
    state.counters["plan_ns_per_node"] = plan_ns / per;
    state.counters["walk_ns_per_node"] = walk_ns / per;
    state.counters["plan_over_walk"] = plan_ns / walk_ns;
    state.counters["nodes"] = (double) n;
}

BENCHMARK(BM_bin_bcast_plan);

}   // namespace

BENCHMARK_MAIN();
