/*
 * Plans the launch of the three recurrent operations and tells beforehand whether a node fits. The
 * plan takes its sizes from the state, the first source and the output, applies the checks of the
 * operation and starts from one block per head. Single-token RWKV_WKV7 then gets a different
 * layout.
 */
#include "cuda-wkv-plan.h"

#include "base/nabla-impl.h"

#include <cstring>

namespace {

// The state is the last source of each operation, so these indices are one below the source counts
// in nabla_cuda_wkv_supported.
int state_src(const nabla_tensor * dst) {
    switch (dst->op) {
        case NABLA_OP_RWKV_WKV6: return 5;
        case NABLA_OP_GATED_LINEAR_ATTN: return 4;
        default: return 6;
    }
}

}   // namespace

nabla_cuda_wkv_plan nabla_cuda_plan_wkv(const nabla_tensor * dst) {
    const int64_t B = dst->src[state_src(dst)]->ne[1];
    // T counts the tokens of all B sequences together.
    const int64_t T = dst->src[0]->ne[2];
    const int64_t H = dst->src[0]->ne[1];
    const int64_t C = dst->ne[0];
    switch (dst->op) {
        case NABLA_OP_RWKV_WKV6:
            NABLA_ASSERT(dst->src[5]->type == NABLA_TYPE_F32);
            // H must not be zero here, since the remainder would divide by it;
            // nabla_cuda_wkv_supported rules that out.
            NABLA_ASSERT(C % H == 0);
            NABLA_ASSERT(C / H == CUDA_WKV_BLOCK_SIZE || C / H == CUDA_WKV_BLOCK_SIZE * 2);
            break;
        case NABLA_OP_GATED_LINEAR_ATTN:
            NABLA_ASSERT(dst->src[4]->type == NABLA_TYPE_F32);
            NABLA_ASSERT(C % H == 0);
            NABLA_ASSERT(C / H == 64 || C / H == 128);
            break;
        default:
            NABLA_ASSERT(dst->src[6]->type == NABLA_TYPE_F32);
            NABLA_ASSERT(C % H == 0);
            NABLA_ASSERT(C / H == CUDA_WKV_BLOCK_SIZE || C / H == CUDA_WKV_BLOCK_SIZE * 2);
            break;
    }
    nabla_cuda_wkv_plan p = {};
    p.B = (int) B;
    p.T = (int) T;
    p.C = (int) C;
    p.H = (int) H;
    p.N = (int) (C / H);
    p.kernel = nabla_cuda_wkv_kernel::per_head;
    // With B = 2, H = 32 and C = 2048 this gives 64 blocks of 64 threads.
    p.grid = dim3((unsigned) (B * H), 1, 1);
    p.block = dim3((unsigned) p.N, 1, 1);
    if (dst->op == NABLA_OP_GATED_LINEAR_ATTN) {
        // Copies the bits, because the parameter's storage holds the float's raw bytes.
        std::memcpy(&p.scale, dst->op_params, sizeof(float));
    }
    // B > 0 guards the division.
    if (dst->op == NABLA_OP_RWKV_WKV7 && B > 0 && T / B == 1 && p.N == 64) {
        p.kernel = nabla_cuda_wkv_kernel::warp_row;
        // 16 blocks of 4 thread rows cover the 64 rows of a head, each row being one warp of 32
        // lanes, which is why N must be 64.
        p.grid = dim3((unsigned) (B * H), 16, 1);
        p.block = dim3(32, 4, 1);
    }
    return p;
}

bool nabla_cuda_wkv_supported(const nabla_tensor * dst) {
    const int n_src = dst->op == NABLA_OP_RWKV_WKV6 ? 6 : dst->op == NABLA_OP_GATED_LINEAR_ATTN ? 5 : 7;
    if (dst->type != NABLA_TYPE_F32) {
        return false;
    }
    for (int i = 0; i < n_src; ++i) {
        if (dst->src[i] == nullptr || dst->src[i]->type != NABLA_TYPE_F32) {
            return false;
        }
    }
    const int64_t H = dst->src[0]->ne[1];
    const int64_t C = dst->ne[0];
    return H > 0 && C % H == 0 && (C / H == 64 || C / H == 128);
}
