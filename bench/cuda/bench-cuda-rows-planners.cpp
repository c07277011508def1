// The host planners of the CUDA row gather (GET_ROWS), row scatter (SET_ROWS), fused RMS norm
// (RMS_NORM then MUL) and rope (ROPE) on the nodes of a generated 1B-shaped one-token decode graph
// (16 layers, 2048 wide, 32 query and 8 key-value heads of 64, a 4096-cell f16 cache, a q8_0
// embedding of 128256 rows), built with the tensor library without data, against a plain walk of
// the same nodes (copying each node's record and comparing it with a stored copy), in one run.
// Counters per family: the median ns per node of the planner and of the walk over the rounds.
// Goal: at most 1 us per node.
#include "bench-interleave.h"
#include "nabla.h"
#include "ops/rows/cuda-getrows-plan.h"
#include "ops/norm-rope/cuda-norm-plan.h"
#include "ops/norm-rope/cuda-rope-plan.h"
#include "ops/rows/cuda-setrows-plan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 2048, N_LAYER = 16, N_HEAD = 32, N_HEAD_KV = 8, HEAD = 64, N_FF = 8192;
constexpr int64_t N_VOCAB = 128256, N_CTX = 4096;

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};

// The decode graph's nodes of the four families, as the graph constructors make them.
struct decode_graph {
    std::unique_ptr<nabla_context, ctx_deleter> ctx;
    std::vector<nabla_tensor *> get_rows, set_rows, rope;
    std::vector<std::pair<nabla_tensor *, nabla_tensor *>> rms_mul;

    decode_graph() : ctx(nabla_init({64 << 20, nullptr, true})) {
        nabla_context * c = ctx.get();
        nabla_tensor * tok_embd = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, N_VOCAB);
        nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 1);
        nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 1);
        nabla_tensor * cells = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 1);
        nabla_tensor * x = nabla_get_rows(c, tok_embd, ids);
        get_rows.push_back(x);
        auto norm = [&](nabla_tensor * in) {
            nabla_tensor * w = nabla_new_tensor_1d(c, NABLA_TYPE_F32, N_EMBD);
            nabla_tensor * r = nabla_rms_norm(c, in, 1e-5f);
            nabla_tensor * m = nabla_mul(c, r, w);
            rms_mul.emplace_back(r, m);
            return m;
        };
        for (int64_t il = 0; il < N_LAYER; ++il) {
            nabla_tensor * cur = norm(x);
            nabla_tensor * wq = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, N_EMBD);
            nabla_tensor * wk = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, HEAD * N_HEAD_KV);
            nabla_tensor * wv = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, HEAD * N_HEAD_KV);
            nabla_tensor * q = nabla_reshape_3d(c, nabla_mul_mat(c, wq, cur), HEAD, N_HEAD, 1);
            nabla_tensor * k = nabla_reshape_3d(c, nabla_mul_mat(c, wk, cur), HEAD, N_HEAD_KV, 1);
            nabla_tensor * v = nabla_mul_mat(c, wv, cur);
            q = nabla_rope_ext(c, q, pos, nullptr, HEAD, 0, 8192, 500000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            k = nabla_rope_ext(c, k, pos, nullptr, HEAD, 0, 8192, 500000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            rope.push_back(q);
            rope.push_back(k);
            nabla_tensor * k_cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, HEAD * N_HEAD_KV, N_CTX);
            nabla_tensor * v_cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, HEAD * N_HEAD_KV, N_CTX);
            set_rows.push_back(nabla_set_rows(c, k_cache, nabla_reshape_2d(c, k, HEAD * N_HEAD_KV, 1), cells));
            set_rows.push_back(nabla_set_rows(c, v_cache, v, cells));
            nabla_tensor * wo = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, N_EMBD);
            x = nabla_add(c, x, nabla_mul_mat(c, wo, nabla_reshape_2d(c, q, N_EMBD, 1)));
            cur = norm(x);
            nabla_tensor * wd = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_FF, N_EMBD);
            nabla_tensor * wu = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, N_EMBD, N_FF);
            x = nabla_add(c, x, nabla_mul_mat(c, wd, nabla_mul_mat(c, wu, cur)));
        }
        norm(x);
    }
};

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Times plan over the nodes against the plain walk of the same nodes, round by round.
template <typename Node, typename Plan>
void run(benchmark::State & state, const std::vector<Node> & nodes, const std::vector<nabla_tensor *> & walked,
         Plan && plan) {
    std::vector<nabla_tensor> stored(walked.size());
    for (size_t i = 0; i < walked.size(); ++i) {
        stored[i] = *walked[i];
    }
    const int reps = 200;
    std::vector<double> plan_s, walk_s;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            for (const Node & n : nodes) {
                plan(n);
            }
        }
        plan_s.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            bool differs = false;
            for (size_t i = 0; i < walked.size(); ++i) {
                nabla_tensor copy;
                memcpy(&copy, walked[i], sizeof(copy));
                benchmark::DoNotOptimize(copy);
                differs |= memcmp(&copy, &stored[i], sizeof(copy)) != 0;
            }
            benchmark::DoNotOptimize(differs);
        }
        walk_s.push_back(seconds_since(t0));
    }
    const double per_node = 1e9 / reps / (double) nodes.size();
    state.counters["nodes"] = (double) nodes.size();
    state.counters["plan_ns_per_node"] = median(plan_s) * per_node;
    state.counters["walk_ns_per_node"] = median(walk_s) * per_node;
}

decode_graph & graph() {
    static decode_graph g;
    return g;
}

void BM_get_rows_plan(benchmark::State & state) {
    run(state, graph().get_rows, graph().get_rows,
        [](nabla_tensor * n) { benchmark::DoNotOptimize(nabla_cuda_plan_get_rows(nabla_cuda_get_rows_node_call(n))); });
}

void BM_set_rows_plan(benchmark::State & state) {
    run(state, graph().set_rows, graph().set_rows,
        [](nabla_tensor * n) { benchmark::DoNotOptimize(nabla_cuda_plan_set_rows(n)); });
}

void BM_fused_rms_norm_plan(benchmark::State & state) {
    std::vector<nabla_tensor *> walked;
    for (const auto & p : graph().rms_mul) {
        walked.push_back(p.second);
    }
    run(state, graph().rms_mul, walked, [](const std::pair<nabla_tensor *, nabla_tensor *> & p) {
        benchmark::DoNotOptimize(nabla_cuda_plan_fused_rms_norm_mul(p.first, p.second, nullptr));
    });
}

void BM_rope_plan(benchmark::State & state) {
    run(state, graph().rope, graph().rope,
        [](nabla_tensor * n) { benchmark::DoNotOptimize(nabla_cuda_plan_rope(n, nullptr, true)); });
}

}   // namespace

BENCHMARK(BM_get_rows_plan)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_set_rows_plan)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_fused_rms_norm_plan)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_rope_plan)->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
