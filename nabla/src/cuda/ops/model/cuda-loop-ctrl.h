#pragma once
// The fused loop-control step: for every token t and element r of the hidden width F,
// g_t = W · concat(x0_t, x1_t) (H values) and
// dst_t[r] = (prev_t[r] - tanh(A[r]·g_t)·prev_t[r]) + tanh(B[r]·g_t)·cand_t[r],
// as two launches (the gate rows, then the output rows) in place of the ten graph nodes. The
// fusion matcher guarantees the layout: F32 tensors, F and H even, 8-byte aligned rows, T in
// 1..LOOP_CTRL_MAX_TOKENS, H at most two warps, dst the same memory as prev or cand or apart.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

#define LOOP_CTRL_MAX_TOKENS 8

// The gate kernel's block sizes, one instance per token count for each.
constexpr int nabla_cuda_loop_ctrl_gate_sizes[] = {32, 64, 96, 128, 160, 192, 224, 256};
constexpr int nabla_cuda_loop_ctrl_n_gate_sizes = 8;

// Block size of the gate kernel for n input floats per row: the smallest multiple of the warp size
// (up to 256 threads) that reaches the fewest loop passes, each thread taking two floats a pass.
int loop_ctrl_gate_block_size(int64_t n, int warp_size);

// Rows of A and B per output block: the first of 8, 4, 2 that divides F, else 1.
int loop_ctrl_rows_per_block(int64_t F);

// One output element: (p - tanh(sA)·p) + tanh(sB)·c, each product and sum rounded in that order.
NABLA_HOST_DEVICE inline float nabla_cuda_loop_ctrl_value(float p, float c, float sA, float sB) {
    const float keep = nabla_cuda_add_rn(p, -nabla_cuda_mul_rn(nabla_cuda_tanh_fast(sA), p));
    return nabla_cuda_add_rn(keep, nabla_cuda_mul_rn(nabla_cuda_tanh_fast(sB), c));
}

// The kernels' arguments (row strides in floats).
struct nabla_cuda_loop_ctrl_args {
    const float * W;
    const float * A;
    const float * B;
    const float * x0;
    const float * x1;
    const float * prev;
    const float * cand;
    float * dst;
    float * gate;   // T x H floats, token-major
    int64_t F;
    int H;
    int64_t x0_stride, x1_stride, prev_stride, cand_stride, dst_stride;
};

struct nabla_cuda_loop_ctrl_plan {
    int n_tokens;
    int gate_block;   // one of nabla_cuda_loop_ctrl_gate_sizes
    int rows;         // R
    dim3 gate_grid, gate_threads;
    dim3 out_grid, out_threads;
    nabla_cuda_loop_ctrl_args args;   // gate left null
};

// The launch of the step on a device: fatal when the token count is outside 1..8 or the gate block
// size has no instance.
nabla_cuda_loop_ctrl_plan nabla_cuda_plan_loop_ctrl(const nabla_cuda_device_entry & dev, const nabla_tensor * prev,
                                                    const nabla_tensor * x0, const nabla_tensor * cand,
                                                    const nabla_tensor * x1, const nabla_tensor * W,
                                                    const nabla_tensor * A, const nabla_tensor * B,
                                                    const nabla_tensor * dst);

// The instances (loop-ctrl-gate-*.cu, loop-ctrl-out.cu), by token count and gate block size.
using nabla_cuda_loop_ctrl_launch_fn = void (*)(const nabla_cuda_loop_ctrl_args & args, dim3 grid, dim3 block,
                                                cudaStream_t stream);
template <int T, int BS> void loop_ctrl_gate_launch(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template <int T> void loop_ctrl_out_launch(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);

// The gate instance for (T, block size) and the output instance for T; fatal for a pair outside
// the tables.
nabla_cuda_loop_ctrl_launch_fn nabla_cuda_loop_ctrl_gate_instance(int n_tokens, int block_size);
nabla_cuda_loop_ctrl_launch_fn nabla_cuda_loop_ctrl_out_instance(int n_tokens);

// What the fusion matcher calls for the ten nodes (in the roles above); the gate buffer comes from
// the context's pool.
void nabla_cuda_op_loop_ctrl(nabla_backend_cuda_context & ctx, const nabla_tensor * prev, const nabla_tensor * x0,
                             const nabla_tensor * cand, const nabla_tensor * x1, const nabla_tensor * W,
                             const nabla_tensor * A, const nabla_tensor * B, nabla_tensor * dst);
