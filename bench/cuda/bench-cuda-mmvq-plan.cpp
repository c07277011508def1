// The host planning of the quantized matrix-vector path (the entry's checks, fusion record, scratch
// and request, then the type switch's instance, grid and block) on every matrix node of two
// generated 1B-shaped one-token decode graphs built with the tensor library without data: a dense
// one with q4_K weights (16 layers, 2048 wide, 32 query and 8 key-value heads of 64, an 8192 wide
// feed-forward, a q6_K output of 128256 rows) and an expert one (the same attention, 64 experts of
// 1024 rows with 8 used per token, as MUL_MAT_ID nodes). Against a plain walk that reads the same
// nodes' shapes and strides, in one run. Counters: the median ns per node of each over the rounds.
// Goal: under 1 us per node.
#include "bench-interleave.h"
#include "nabla-backend.h"
#include "nabla.h"
#include "mmv/cuda-mmvq-entry.h"
#include "mmv/cuda-mmvq-plan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 2048, N_LAYER = 16, N_HEAD_KV = 8, HEAD = 64, N_FF = 8192, N_VOCAB = 128256;
constexpr int64_t N_EXPERT = 64, N_EXPERT_USED = 8, N_FF_EXP = 1024;

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};

// The matrix nodes of one decode graph; the weights lie in a weights buffer record (the padding
// rule reads its usage), nothing has data.
struct decode_graph {
    std::unique_ptr<nabla_context, ctx_deleter> ctx;
    nabla_backend_buffer_holder buffer;
    std::vector<nabla_tensor *> nodes;

    explicit decode_graph(bool experts) : ctx(nabla_init({64 << 20, nullptr, true})) {
        buffer.reset(nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 64));
        nabla_backend_buffer_set_usage(buffer.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        nabla_context * c = ctx.get();
        auto weight = [&](nabla_type t, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
            nabla_tensor * w = nabla_new_tensor_3d(c, t, ne0, ne1, ne2);
            w->buffer = buffer.get();
            return w;
        };
        auto mm = [&](nabla_tensor * w, nabla_tensor * x) {
            nabla_tensor * y = nabla_mul_mat(c, w, x);
            nodes.push_back(y);
            return y;
        };
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, N_EMBD, 1);
        for (int64_t il = 0; il < N_LAYER; ++il) {
            mm(weight(NABLA_TYPE_Q4_K, N_EMBD, N_EMBD), x);
            mm(weight(NABLA_TYPE_Q4_K, N_EMBD, HEAD * N_HEAD_KV), x);
            mm(weight(NABLA_TYPE_Q6_K, N_EMBD, HEAD * N_HEAD_KV), x);
            x = nabla_add(c, x, mm(weight(NABLA_TYPE_Q4_K, N_EMBD, N_EMBD), x));
            if (!experts) {
                nabla_tensor * up = mm(weight(NABLA_TYPE_Q4_K, N_EMBD, N_FF), x);
                nabla_tensor * gate = mm(weight(NABLA_TYPE_Q4_K, N_EMBD, N_FF), x);
                x = nabla_add(c, x, mm(weight(NABLA_TYPE_Q6_K, N_FF, N_EMBD), nabla_swiglu_split(c, gate, up)));
                continue;
            }
            nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, N_EXPERT_USED, 1);
            ids->data = (void *) 0x100000;   // the planner tells an expert product by its ids' address
            nabla_tensor * xe = nabla_reshape_3d(c, x, N_EMBD, 1, 1);
            auto mm_id = [&](nabla_tensor * w, nabla_tensor * in) {
                nabla_tensor * y = nabla_mul_mat_id(c, w, in, ids);
                nodes.push_back(y);
                return y;
            };
            nabla_tensor * up = mm_id(weight(NABLA_TYPE_Q4_K, N_EMBD, N_FF_EXP, N_EXPERT), xe);
            nabla_tensor * gate = mm_id(weight(NABLA_TYPE_Q4_K, N_EMBD, N_FF_EXP, N_EXPERT), xe);
            nabla_tensor * down =
                mm_id(weight(NABLA_TYPE_Q6_K, N_FF_EXP, N_EMBD, N_EXPERT), nabla_swiglu_split(c, gate, up));
            x = nabla_add(
                c, x,
                nabla_reshape_2d(c, nabla_sum_rows(c, nabla_cont(c, nabla_permute(c, down, 1, 0, 2, 3))), N_EMBD, 1));
        }
        mm(weight(NABLA_TYPE_Q6_K, N_EMBD, N_VOCAB), x);
    }
};

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

nabla_cuda_device_entry device() {
    nabla_cuda_device_entry d{};
    d.cc = 890;
    d.nsm = 128;
    d.warp_size = 32;
    return d;
}

void run(benchmark::State & state, const decode_graph & g) {
    const nabla_cuda_device_entry dev = device();
    const int reps = 200;
    std::vector<double> plan_s, walk_s;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            for (nabla_tensor * n : g.nodes) {
                const nabla_tensor * ids = n->op == NABLA_OP_MUL_MAT_ID ? n->src[2] : nullptr;
                nabla_cuda_mmvq_entry_plan e =
                    nabla_cuda_mmvq_plan_entry(n->src[0], n->src[1], ids, n, nullptr, dev.cc);
                benchmark::DoNotOptimize(e);
                nabla_cuda_mmvq_launch_plan p = nabla_cuda_mmvq_plan_launch(e.request, dev);
                benchmark::DoNotOptimize(p);
            }
        }
        plan_s.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            int64_t sum = 0;
            for (nabla_tensor * n : g.nodes) {
                for (const nabla_tensor * t :
                     {(const nabla_tensor *) n->src[0], (const nabla_tensor *) n->src[1], (const nabla_tensor *) n}) {
                    for (int k = 0; k < 4; ++k) {
                        sum += t->ne[k] + (int64_t) t->nb[k];
                    }
                    sum += t->type;
                }
            }
            benchmark::DoNotOptimize(sum);
        }
        walk_s.push_back(seconds_since(t0));
    }
    const double per_node = 1e9 / reps / (double) g.nodes.size();
    state.counters["nodes"] = (double) g.nodes.size();
    state.counters["plan_ns_per_node"] = median(plan_s) * per_node;
    state.counters["walk_ns_per_node"] = median(walk_s) * per_node;
}

void BM_mmvq_plan_dense_q4_K(benchmark::State & state) {
    static decode_graph g(false);
    run(state, g);
}

void BM_mmvq_plan_experts(benchmark::State & state) {
    static decode_graph g(true);
    run(state, g);
}

}   // namespace

BENCHMARK(BM_mmvq_plan_dense_q4_K)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_mmvq_plan_experts)->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
