/*
 * Plans and runs a step made of two kernels: the first fills a pooled scratch buffer with gate
 * values, the second reads it to write the rows of dst. The planner derives both block shapes from
 * the hidden width and the device's warp size, and table lookups turn the token count and gate
 * block size into template instances. Both launches go to the same stream, gate kernel first,
 * because the second depends on its results.
 */
#include "cuda-loop-ctrl.h"

// A block of c threads needs ceil(n / 2c) passes. With n = 600 and warps of 32, the candidates
// from 32 to 160 need 10, 5, 4, 3 and 2 passes; larger blocks also need 2, so the strict
// comparison keeps 160.
int loop_ctrl_gate_block_size(int64_t n, int warp_size) {
    // every device here is NVIDIA's: blocks of up to 256 threads
    const int64_t limit = 256;
    const int64_t ws = warp_size;
    int64_t best = ws;
    int64_t passes = (n + 2 * ws - 1) / (2 * ws);
    for (int64_t c = 2 * ws; c <= limit; c += ws) {
        const int64_t e = (n + 2 * c - 1) / (2 * c);
        if (e < passes) {
            best = c;
            passes = e;
        }
    }
    return (int) best;
}

// The result must divide F, since the planner uses F / rows as the block count and a remainder
// would leave rows uncomputed. F = 12 gives 4, an odd F gives 1.
int loop_ctrl_rows_per_block(int64_t F) {
    for (int r : {8, 4, 2}) {
        if (F % r == 0) {
            return r;
        }
    }
    return 1;
}

nabla_cuda_loop_ctrl_plan nabla_cuda_plan_loop_ctrl(const nabla_cuda_device_entry & dev, const nabla_tensor * prev,
                                                    const nabla_tensor * x0, const nabla_tensor * cand,
                                                    const nabla_tensor * x1, const nabla_tensor * W,
                                                    const nabla_tensor * A, const nabla_tensor * B,
                                                    const nabla_tensor * dst) {
    const int64_t F = prev->ne[0];
    const int64_t n_tokens = prev->ne[1];
    // The token count indexes both instance tables as n_tokens - 1, so it must stay within their
    // length.
    NABLA_ASSERT(n_tokens >= 1 && n_tokens <= LOOP_CTRL_MAX_TOKENS);

    nabla_cuda_loop_ctrl_plan p = {};
    p.n_tokens = (int) n_tokens;
    // A row of W spans x0 and x1 joined, hence 2 * F inputs.
    p.gate_block = loop_ctrl_gate_block_size(2 * F, dev.warp_size);
    // The returned pointer is dropped: the call makes an unusable pair abort before a gate buffer
    // is allocated or a kernel launched.
    nabla_cuda_loop_ctrl_gate_instance(p.n_tokens, p.gate_block);   // fatal without one
    p.rows = loop_ctrl_rows_per_block(F);

    nabla_cuda_loop_ctrl_args & a = p.args;
    a.W = (const float *) W->data;
    a.A = (const float *) A->data;
    a.B = (const float *) B->data;
    a.x0 = (const float *) x0->data;
    a.x1 = (const float *) x1->data;
    a.prev = (const float *) prev->data;
    a.cand = (const float *) cand->data;
    a.dst = (float *) dst->data;
    a.F = F;
    a.H = (int) W->ne[1];
    // Only the per-token tensors get row strides; the arguments have none for W, A and B, leaving
    // F and H as the extents to index those by.
    a.x0_stride = (int64_t) (x0->nb[1] / 4);
    a.x1_stride = (int64_t) (x1->nb[1] / 4);
    a.prev_stride = (int64_t) (prev->nb[1] / 4);
    a.cand_stride = (int64_t) (cand->nb[1] / 4);
    a.dst_stride = (int64_t) (dst->nb[1] / 4);

    // One block computes one row of W.
    p.gate_grid = dim3((unsigned) a.H, 1, 1);
    p.gate_threads = dim3((unsigned) p.gate_block, 1, 1);
    // Each output block is one warp wide and p.rows high: F = 12 gives 3 blocks of 4 warps.
    p.out_grid = dim3((unsigned) (F / p.rows), 1, 1);
    p.out_threads = dim3((unsigned) dev.warp_size, (unsigned) p.rows, 1);
    return p;
}

namespace {

template <int T, int... BS>
constexpr nabla_cuda_loop_ctrl_launch_fn gate_row[nabla_cuda_loop_ctrl_n_gate_sizes] = {
    loop_ctrl_gate_launch<T, BS>...};

// These sizes must stay in the order of nabla_cuda_loop_ctrl_gate_sizes, because the lookup finds
// a position there and uses it as the column here.
template <int T>
constexpr const nabla_cuda_loop_ctrl_launch_fn * gate_row_of = gate_row<T, 32, 64, 96, 128, 160, 192, 224, 256>;

const nabla_cuda_loop_ctrl_launch_fn * const gate_table[LOOP_CTRL_MAX_TOKENS] = {
    gate_row_of<1>, gate_row_of<2>, gate_row_of<3>, gate_row_of<4>,
    gate_row_of<5>, gate_row_of<6>, gate_row_of<7>, gate_row_of<8>,
};

const nabla_cuda_loop_ctrl_launch_fn out_table[LOOP_CTRL_MAX_TOKENS] = {
    loop_ctrl_out_launch<1>, loop_ctrl_out_launch<2>, loop_ctrl_out_launch<3>, loop_ctrl_out_launch<4>,
    loop_ctrl_out_launch<5>, loop_ctrl_out_launch<6>, loop_ctrl_out_launch<7>, loop_ctrl_out_launch<8>,
};

}   // namespace

nabla_cuda_loop_ctrl_launch_fn nabla_cuda_loop_ctrl_gate_instance(int n_tokens, int block_size) {
    if (n_tokens >= 1 && n_tokens <= LOOP_CTRL_MAX_TOKENS) {
        for (int i = 0; i < nabla_cuda_loop_ctrl_n_gate_sizes; ++i) {
            if (nabla_cuda_loop_ctrl_gate_sizes[i] == block_size) {
                return gate_table[n_tokens - 1][i];
            }
        }
    }
    // Reached both for a token count out of range and for a block size not in the list.
    NABLA_ABORT("fatal error");
}

nabla_cuda_loop_ctrl_launch_fn nabla_cuda_loop_ctrl_out_instance(int n_tokens) {
    if (n_tokens < 1 || n_tokens > LOOP_CTRL_MAX_TOKENS) {
        NABLA_ABORT("fatal error");
    }
    return out_table[n_tokens - 1];
}

void nabla_cuda_op_loop_ctrl(nabla_backend_cuda_context & ctx, const nabla_tensor * prev, const nabla_tensor * x0,
                             const nabla_tensor * cand, const nabla_tensor * x1, const nabla_tensor * W,
                             const nabla_tensor * A, const nabla_tensor * B, nabla_tensor * dst) {
    nabla_cuda_loop_ctrl_plan p =
        nabla_cuda_plan_loop_ctrl(nabla_cuda_info().devices[nabla_cuda_get_device()], prev, x0, cand, x1, W, A, B, dst);
    // T * H floats, so 3 tokens with H = 64 take 192. The plan is not const because its gate
    // pointer can only be set now.
    nabla_cuda_pool_alloc<float> gate(pool_current(ctx), (size_t) p.n_tokens * (size_t) p.args.H);
    p.args.gate = gate.get();
    cudaStream_t stream = stream_current(ctx);
    nabla_cuda_loop_ctrl_gate_instance(p.n_tokens, p.gate_block)(p.args, p.gate_grid, p.gate_threads, stream);
    nabla_cuda_loop_ctrl_out_instance(p.n_tokens)(p.args, p.out_grid, p.out_threads, stream);
}
