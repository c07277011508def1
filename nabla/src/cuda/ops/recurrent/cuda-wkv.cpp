/*
 * Runs the three recurrent attention ops through one shared path: plan the node on the host,
 * gather its source pointers, then launch on the context's current stream. The entry points differ
 * only in their source count and launcher, and the kernel lookup reads the same plan.
 */
#include "cuda-wkv.h"

#include "cuda-wkv-kernels.h"

namespace {

using launch_fn = void (*)(const nabla_cuda_wkv_call &, const nabla_cuda_wkv_plan &, cudaStream_t);

// The first n_src sources of dst must all be present, since each one is dereferenced.
void run(nabla_backend_cuda_context & ctx, nabla_tensor * dst, int n_src, launch_fn launch) {
    const nabla_cuda_wkv_plan p = nabla_cuda_plan_wkv(dst);
    if (p.B == 0 || p.H == 0) {
        return;   // no (sequence, head) block: nothing to compute
    }
    // Zeroed first, so source slots from n_src on stay null.
    nabla_cuda_wkv_call c = {};
    for (int i = 0; i < n_src; ++i) {
        c.src[i] = (const float *) dst->src[i]->data;
    }
    c.dst = (float *) dst->data;
    launch(c, p, stream_current(ctx));
}

}   // namespace

// The head size picks the instance, and only RWKV_WKV7 also distinguishes the warp_row variant.
// Other ops give null.
const void * nabla_cuda_wkv_kernel_of(nabla_op op, const nabla_cuda_wkv_plan & p) {
    switch (op) {
        case NABLA_OP_RWKV_WKV6: return nabla_cuda_rwkv_wkv6_kernel(p.N);
        case NABLA_OP_GATED_LINEAR_ATTN: return nabla_cuda_gla_kernel(p.N);
        case NABLA_OP_RWKV_WKV7: return nabla_cuda_rwkv_wkv7_kernel(p.N, p.kernel == nabla_cuda_wkv_kernel::warp_row);
        default: return nullptr;
    }
}

void nabla_cuda_op_rwkv_wkv6(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    run(ctx, dst, 6, nabla_cuda_rwkv_wkv6_launch);
}

void nabla_cuda_op_gated_linear_attn(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    run(ctx, dst, 5, nabla_cuda_gla_launch);
}

void nabla_cuda_op_rwkv_wkv7(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    run(ctx, dst, 7, nabla_cuda_rwkv_wkv7_launch);
}
