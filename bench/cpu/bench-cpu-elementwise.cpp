// Throughput of the element-wise and copy/convert CPU operations on one thread, in bytes moved
// (read + written) per second, against memcpy and against plain scalar loops.
#include <benchmark/benchmark.h>

#include "cpu/ops/binary-ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/ops/ops.h"
#include "cpu/ops/unary-ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Measures single operations by calling their compute functions directly on hand-built nodes, with
// no graph or planner between. A benchmark takes tensors from its pool, node() turns one of them
// into the result of an operation, and run() times the call and derives the bytes moved from the
// tensors' own sizes. The scalar baselines work on plain vectors and state their bytes per element
// by hand, so those factors have to agree with what run() counts. N should stay a multiple of
// 4096, the row length used throughout.
constexpr int64_t N = 1 << 22;   // elements per row set: 16 MB of f32, well past the caches

// Owns the context behind every tensor it hands out, so it has to outlive the timed call. The
// largest case here, three f32 tensors of N elements, takes 48 MiB of the 160 MiB.
struct pool {
    nabla_context * ctx;
    pool() {
        nabla_cpu_init();
        nabla_init_params ip = {(size_t) 160 << 20, nullptr, false};
        ctx = nabla_init(ip);
    }
    ~pool() { nabla_free(ctx); }

    // Returns a matrix of n / 4096 rows, 1024 for the default N; a remainder of n would be dropped
    // and n below 4096 would give no rows. The generator restarts at seed 1 on each call, so two
    // tensors of the same type and size hold equal values. Destinations are filled too, which
    // touches their memory before timing starts.
    nabla_tensor * tensor(nabla_type t, int64_t n = N) {
        nabla_tensor * x = nabla_new_tensor_2d(ctx, t, 4096, n / 4096);
        std::mt19937 g(1);
        std::uniform_real_distribution<float> d(-4.0f, 4.0f);
        std::vector<float> v(4096);
        for (int64_t r = 0; r < x->ne[1]; ++r) {
            for (float & f : v) f = d(g);
            char * row = (char *) x->data + r * x->nb[1];
            switch (t) {
                case NABLA_TYPE_F32: memcpy(row, v.data(), 4096 * 4); break;
                case NABLA_TYPE_F16: nabla_fp32_to_fp16_row(v.data(), (nabla_fp16_t *) row, 4096); break;
                case NABLA_TYPE_BF16: nabla_fp32_to_bf16_row(v.data(), (nabla_bf16_t *) row, 4096); break;
                // Types without a converter here, such as the Q8_0 copy destination, are just
                // zeroed. nabla_row_size gives the byte count, since a block type has no whole
                // number of bytes per element.
                default: memset(row, 0, nabla_row_size(t, 4096)); break;
            }
        }
        return x;
    }
};

// Adds the size of the result to that of up to two sources, then times the call as thread 0 of 1.
// An f32 to f16 copy counts 16 + 8 = 24 MiB, which is the N * 6 of its scalar baseline.
void run(benchmark::State & state, void (*fn)(const nabla_compute_params *, nabla_tensor *), nabla_tensor * node) {
    nabla_compute_params p = {0, 1, 0, nullptr, nullptr, false};
    size_t bytes = nabla_nbytes(node);
    // Stops at the first missing source, and at a source that is the node itself: a copy lists its
    // destination as src[1], which would otherwise be counted twice.
    for (int i = 0; i < 2 && node->src[i] != nullptr && node->src[i] != node; ++i) {
        bytes += nabla_nbytes(node->src[i]);
    }
    for (auto _ : state) {
        fn(&p, node);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes);
}

// Overwrites the operation, both sources and the first parameter of an already allocated tensor,
// whose type and shape are kept and so must suit the operation. p0 carries the unary operation
// code; the other operations leave it at 0.
nabla_tensor * node(nabla_tensor * dst, nabla_op op, nabla_tensor * a, nabla_tensor * b = nullptr, int32_t p0 = 0) {
    dst->op = op;
    dst->src[0] = a;
    dst->src[1] = b;
    dst->op_params[0] = p0;
    return dst;
}

// ---------------------------------------------------------------------------------------------
// baselines: memcpy, and scalar loops the compiler may not vectorise
// ---------------------------------------------------------------------------------------------

void BM_memcpy(benchmark::State & state) {
    std::vector<float> a(N, 1.0f), b(N);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), N * 4);
        benchmark::ClobberMemory();
    }
    // Each element is 4 bytes read and 4 written, hence 8. This gives a reference for plain memory
    // speed on the same amount of data as an f32 to f32 copy.
    state.SetBytesProcessed((int64_t) state.iterations() * N * 8);
}

__attribute__((optimize("no-tree-vectorize"))) void scalar_relu(const float * x, float * y, int64_t n) {
    // A NaN fails the comparison and so becomes 0, as do negative inputs.
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] > 0 ? x[i] : 0.0f;
}
__attribute__((optimize("no-tree-vectorize"))) void scalar_add(const float * a, const float * b, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
}
__attribute__((optimize("no-tree-vectorize"))) void scalar_f32_f16(const float * x, nabla_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = nabla_fp32_to_fp16(x[i]);
}
__attribute__((optimize("no-tree-vectorize"))) void scalar_f16_f32(const nabla_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = nabla_fp16_to_fp32(x[i]);
}
__attribute__((optimize("no-tree-vectorize"))) void scalar_f32_bf16(const float * x, nabla_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = nabla_fp32_to_bf16(x[i]);
}
__attribute__((optimize("no-tree-vectorize"))) void scalar_mul_f16(const nabla_fp16_t * a, const float * b, nabla_fp16_t * y, int64_t n) {
    // The modulo repeats one 4096-element row over the whole array, so i = 4097 uses b[1]. The
    // product is formed in f32 and rounded back to half precision once per element.
    for (int64_t i = 0; i < n; ++i) y[i] = nabla_fp32_to_fp16(nabla_fp16_to_fp32(a[i]) * b[i % 4096]);
}

void BM_scalar_relu_f32(benchmark::State & state) {
    std::vector<float> a(N, -1.5f), b(N);
    for (auto _ : state) {
        scalar_relu(a.data(), b.data(), N);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N * 8);
}
void BM_scalar_add_f32(benchmark::State & state) {
    std::vector<float> a(N, 1.0f), b(N, 2.0f), c(N);
    for (auto _ : state) {
        scalar_add(a.data(), b.data(), c.data(), N);
        benchmark::ClobberMemory();
    }
    // Two f32 reads and one f32 write per element, 12 bytes in all.
    state.SetBytesProcessed((int64_t) state.iterations() * N * 12);
}
void BM_scalar_mul_f16_by_f32_row(benchmark::State & state) {
    std::vector<nabla_fp16_t> a(N, 0x3C00), c(N);
    std::vector<float> b(4096, 0.5f);
    for (auto _ : state) {
        scalar_mul_f16(a.data(), b.data(), c.data(), N);
        benchmark::ClobberMemory();
    }
    // Counts 2 bytes read and 2 written per element. The 16 KiB row b is left out; run() does add
    // it for the library version, a difference of about 0.1 percent.
    state.SetBytesProcessed((int64_t) state.iterations() * N * 4);
}
void BM_scalar_cpy_f32_f16(benchmark::State & state) {
    std::vector<float> a(N, 1.5f);
    std::vector<nabla_fp16_t> b(N);
    for (auto _ : state) {
        scalar_f32_f16(a.data(), b.data(), N);
        benchmark::ClobberMemory();
    }
    // 4 bytes read as f32 plus 2 written as a half. The reverse conversion and the bf16 one below
    // reach the same 6.
    state.SetBytesProcessed((int64_t) state.iterations() * N * 6);
}
void BM_scalar_cpy_f16_f32(benchmark::State & state) {
    std::vector<nabla_fp16_t> a(N, 0x3C00);
    std::vector<float> b(N);
    for (auto _ : state) {
        scalar_f16_f32(a.data(), b.data(), N);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N * 6);
}
void BM_scalar_cpy_f32_bf16(benchmark::State & state) {
    std::vector<float> a(N, 1.5f);
    std::vector<nabla_bf16_t> b(N);
    for (auto _ : state) {
        scalar_f32_bf16(a.data(), b.data(), N);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N * 6);
}

// ---------------------------------------------------------------------------------------------
// the operations
// ---------------------------------------------------------------------------------------------

void BM_relu_f32(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_F32);
    run(state, nabla_compute_forward_relu, node(p.tensor(NABLA_TYPE_F32), NABLA_OP_UNARY, a, nullptr, NABLA_UNARY_OP_RELU));
}
void BM_abs_bf16(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_BF16);
    run(state, nabla_compute_forward_abs, node(p.tensor(NABLA_TYPE_BF16), NABLA_OP_UNARY, a, nullptr, NABLA_UNARY_OP_ABS));
}
void BM_sqr_f16_to_f32(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_F16);
    // Source and result types differ here, so the kernel widens to f32 as well as squaring, and
    // run() counts 2 + 4 bytes per element.
    run(state, nabla_compute_forward_sqr, node(p.tensor(NABLA_TYPE_F32), NABLA_OP_SQR, a));
}
void BM_round_f32(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_F32);
    run(state, nabla_compute_forward_round, node(p.tensor(NABLA_TYPE_F32), NABLA_OP_UNARY, a, nullptr, NABLA_UNARY_OP_ROUND));
}
void BM_add_f32(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_F32);
    nabla_tensor * b = p.tensor(NABLA_TYPE_F32);
    run(state, nabla_binary_add, node(p.tensor(NABLA_TYPE_F32), NABLA_OP_ADD, a, b));
}
void BM_mul_f16_by_f32_row(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_F16);
    // Asking for 4096 elements gives a single row, which is broadcast over the 1024 rows of a.
    nabla_tensor * b = p.tensor(NABLA_TYPE_F32, 4096);
    run(state, nabla_compute_forward_mul, node(p.tensor(NABLA_TYPE_F16), NABLA_OP_MUL, a, b));
}
void BM_mul_bf16(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(NABLA_TYPE_BF16);
    nabla_tensor * b = p.tensor(NABLA_TYPE_BF16);
    run(state, nabla_compute_forward_mul, node(p.tensor(NABLA_TYPE_BF16), NABLA_OP_MUL, a, b));
}

// One body serves every pair of source and destination types. Because run() takes sizes from the
// tensors, a block-quantised destination is counted at its packed size with no factor to maintain
// here.
template <nabla_type S, nabla_type D>
void BM_cpy(benchmark::State & state) {
    pool p;
    nabla_tensor * a = p.tensor(S);
    nabla_tensor * d = p.tensor(D);
    // The destination is both the node and its second source, the arrangement that the self-check
    // in run() allows for.
    run(state, nabla_compute_forward_cpy, node(d, NABLA_OP_CPY, a, d));
}

} // namespace

// Scalar baselines are registered just before the library operation they match, so the pairs come
// out next to each other in the default run order.
BENCHMARK(BM_memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_relu_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relu_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_abs_bf16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqr_f16_to_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_round_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_add_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_add_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_mul_f16_by_f32_row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mul_f16_by_f32_row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mul_bf16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_cpy_f32_f16)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_cpy, NABLA_TYPE_F32, NABLA_TYPE_F16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_cpy_f16_f32)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_cpy, NABLA_TYPE_F16, NABLA_TYPE_F32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scalar_cpy_f32_bf16)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_cpy, NABLA_TYPE_F32, NABLA_TYPE_BF16)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_cpy, NABLA_TYPE_F32, NABLA_TYPE_F32)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_cpy, NABLA_TYPE_F32, NABLA_TYPE_Q8_0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
