// The flash-attention front's per-node decisions (the family selection, the tensor-core shape
// pickers and the launch quantities of the picked shape, and the link-table lookup the support
// answer makes) for every attention node of a 32-layer decode graph (one query position over 4096
// cached keys) and of a 512-token prompt graph, against a plain walk that reads the same fields
// (extents and strides of Q, K, V and the mask), in one run on a made-up device of code 860 with
// the architecture list of a full build (so both graphs take the tensor-core family).
// Counters: ns per node of the decisions and of the walk, their ratio (goal: at most 10x), the
// node count. The decisions allocate nothing: they are switches over the node's fields.
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-config.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-select.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

const int k_all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list k_full = {k_all_archs, 7};

constexpr int N_LAYER = 32;
constexpr int64_t HEAD = 128;
constexpr int64_t N_HEAD = 32;
constexpr int64_t N_HEAD_KV = 8;

struct attention_graph {
    nabla_context * ctx = nullptr;
    std::vector<nabla_tensor *> nodes;   // the attention nodes in graph order

    attention_graph(int64_t n_tokens, int64_t n_kv) {
        ctx = nabla_init({64u << 20, nullptr, true});
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, HEAD * N_HEAD, n_tokens);
        nabla_tensor * mask = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_kv, n_tokens);
        for (int il = 0; il < N_LAYER; ++il) {
            nabla_tensor * q = nabla_reshape_3d(ctx, x, HEAD, N_HEAD, n_tokens);
            q = nabla_permute(ctx, q, 0, 2, 1, 3);
            nabla_tensor * k = nabla_new_tensor_3d(ctx, NABLA_TYPE_F16, HEAD, n_kv, N_HEAD_KV);
            nabla_tensor * v = nabla_new_tensor_3d(ctx, NABLA_TYPE_F16, HEAD, n_kv, N_HEAD_KV);
            nabla_tensor * out = nabla_flash_attn_ext(ctx, q, k, v, mask, 0.088f, 0.0f, 0.0f);
            x = nabla_reshape_2d(ctx, out, HEAD * N_HEAD, n_tokens);
        }
        nabla_cgraph * gf = nabla_new_graph_custom(ctx, 4096, false);
        nabla_graph_expand(gf, x);
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            nabla_tensor * t = nabla_graph_node(gf, i);
            if (t->op == NABLA_OP_FLASH_ATTN_EXT) {
                nodes.push_back(t);
            }
        }
    }
    ~attention_graph() { nabla_free(ctx); }
};

// The floor of any per-node decision: the fields the decisions read, summed so nothing is skipped.
uint64_t walk(const nabla_tensor * node) {
    uint64_t acc = 0;
    for (int s = 0; s < 4; ++s) {
        const nabla_tensor * t = node->src[s];
        for (int k = 0; k < 4; ++k) {
            acc += (uint64_t) t->ne[k] ^ t->nb[k];
        }
        acc += (uint64_t) t->type;
    }
    return acc;
}

// What the front decides for a node: the family, and for tensor cores the shape, its launch
// quantities and whether its case is linked.
uint64_t decide(const nabla_cuda_device_entry & dev, const nabla_tensor * node) {
    const int code = nabla_cuda_fattn_select_kernel_on(dev, k_full, node);
    if (code != NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
        return 0;   // every node of both graphs takes tensor cores
    }
    const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(node, dev.cc, k_full);
    const nabla_cuda_fattn_mma_shape s = p.shape;
    const nabla_cuda_fattn_mma_launch l =
        nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, dev.cc, dev.warp_size, k_full);
    return l.nbytes_shared_total + (nabla_cuda_fattn_mma_case_of(s) != nullptr);
}

void run(benchmark::State & state, int64_t n_tokens, int64_t n_kv) {
    attention_graph g(n_tokens, n_kv);
    nabla_cuda_device_entry dev = {};
    dev.cc = 860;
    dev.nsm = 84;
    dev.warp_size = 32;
    const size_t n = g.nodes.size();
    for (const nabla_tensor * node : g.nodes) {
        if (decide(dev, node) == 0) {
            state.SkipWithError("a node did not take the tensor-core family");
            return;
        }
    }
    double decide_ns = 0, walk_ns = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        uint64_t acc = 0;
        for (const nabla_tensor * node : g.nodes) {
            acc += decide(dev, node);
            benchmark::DoNotOptimize(acc);
        }
        const auto t1 = clock::now();
        for (const nabla_tensor * node : g.nodes) {
            acc += walk(node);
            benchmark::DoNotOptimize(acc);
        }
        const auto t2 = clock::now();
        decide_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        walk_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double per = (double) state.iterations() * (double) n;
    state.counters["decide_ns_per_node"] = decide_ns / per;
    state.counters["walk_ns_per_node"] = walk_ns / per;
    state.counters["decide_over_walk"] = decide_ns / walk_ns;
    state.counters["nodes"] = (double) n;
}

void BM_fattn_decisions_decode(benchmark::State & state) { run(state, 1, 4096); }

void BM_fattn_decisions_prompt(benchmark::State & state) { run(state, 512, 512); }

BENCHMARK(BM_fattn_decisions_decode);
BENCHMARK(BM_fattn_decisions_prompt);

}   // namespace

BENCHMARK_MAIN();
