/*
 * Runs a gated delta net node on one of two kernels and maps instance indices and selection codes
 * to the kernels behind them. The node is checked into a parameter record, which is offered to the
 * tensor-core launch; if that declines, the plain kernel is planned from the same record and
 * launched.
 */
#include "cuda-gdn.h"

#include "cuda-gdn-kernels.h"

const nabla_cuda_gdn_plain_instance & nabla_cuda_gdn_plain_at(int index) {
    static const nabla_cuda_gdn_plain_instance * by_size[4] = {nabla_cuda_gdn_plain_s16(), nabla_cuda_gdn_plain_s32(),
                                                               nabla_cuda_gdn_plain_s64(), nabla_cuda_gdn_plain_s128()};
    NABLA_ASSERT(index >= 0 && index < NABLA_CUDA_GDN_INSTANCES);
    // Index 10 selects by_size[2][2]: head size 64, a gate per channel, no kept snapshots. The
    // array must stay in ascending head size to match nabla_cuda_gdn_instance.
    return by_size[index / 4][index % 4];
}

const void * nabla_cuda_gdn_mma_kernel(int code) {
    switch (code) {
        case 1: return nabla_cuda_gdn_mma_kernel_c32(1);
        case 2: return nabla_cuda_gdn_mma_kernel_c32(2);
        case 4: return nabla_cuda_gdn_mma_kernel_c128();
        default: return nullptr;
    }
}

bool nabla_cuda_gdn_mma_opt_in(int device, int code, size_t bytes) {
    // The attribute applies to the kernel on the current device, so the device has to be set
    // first.
    nabla_cuda_set_device(device);
    const cudaError_t err =
        cudaFuncSetAttribute(nabla_cuda_gdn_mma_kernel(code), cudaFuncAttributeMaxDynamicSharedMemorySize, (int) bytes);
    // Clearing the error keeps this tolerated refusal from surfacing at a later launch's error
    // check.
    if (err != cudaSuccess) {
        (void) cudaGetLastError();   // the plain kernel runs instead
        return false;
    }
    return true;
}

void nabla_cuda_gdn_mma_enqueue(int code, const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream) {
    if (code == 4) {
        nabla_cuda_gdn_mma_enqueue_c128(a, grid, stream);
    } else {
        nabla_cuda_gdn_mma_enqueue_c32(code, a, grid, stream);
    }
}

void nabla_cuda_op_gated_delta_net_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                        const nabla_cuda_gdn_state_dst * state_dst) {
    const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(dst, state_dst);
    cudaStream_t stream = stream_current(ctx);
    // True means the work is already queued; going on would run the node a second time.
    if (nabla_cuda_gdn_mma_launch(ctx.device, p.mma, stream)) {
        return;
    }
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    const nabla_cuda_gdn_plan plan = nabla_cuda_plan_gdn(p, dev.warp_size, dev.nsm);
    const nabla_cuda_gdn_call call = nabla_cuda_gdn_call_of(p);
    nabla_cuda_gdn_plain_at(plan.instance).launch(call, plan, stream);
}

void nabla_cuda_op_gated_delta_net(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_gated_delta_net_impl(ctx, dst, nullptr);
}

void nabla_cuda_op_gated_delta_net_fused(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                         const nabla_cuda_gdn_state_dst & state_dst) {
    nabla_cuda_op_gated_delta_net_impl(ctx, dst, &state_dst);
}
