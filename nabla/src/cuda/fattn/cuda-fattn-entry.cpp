#include "cuda-fattn-entry.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "core/cuda-error.h"
#include "cuda-fattn-mma-cases.h"
#include "cuda-fattn-plan.h"
#include "cuda-fattn-select.h"
#include "cuda-fattn-tile-route.h"
#include "cuda-fattn-vec.h"

#include <atomic>

namespace {

// Shared by every device, node and pair: the conversion is named once per process.
std::atomic<bool> missing_vec_case_warned{false};

}   // namespace

nabla_cuda_fattn_entry_route nabla_cuda_fattn_entry_route_of(int code, const nabla_tensor * dst) {
    switch (code) {
        case NABLA_CUDA_FATTN_KERNEL_VEC: break;
        case NABLA_CUDA_FATTN_KERNEL_TILE:
        case NABLA_CUDA_FATTN_KERNEL_MMA_F16: return {code, nullptr};
        default: NABLA_ABORT("fatal error");
    }
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_cuda_fattn_vec_case * vec_case = nabla_cuda_fattn_vec_get_case(Q->ne[0], K->type, V->type);
    if (vec_case == nullptr) {
        if (!missing_vec_case_warned.exchange(true)) {
            const char * k = nabla_type_name(K->type);
            const char * v = nabla_type_name(V->type);
            NABLA_LOG_WARN(
                "%s: no FlashAttention vector kernel compiled for K/V types %s-%s, converting K and V to f16 instead "
                "(slow). Add \"%s-%s\" to NABLA_CUDA_FA_QUANTS to compile it.\n",
                "nabla_cuda_flash_attn_ext_vec", k, v, k, v);
        }
        vec_case = nabla_cuda_fattn_vec_get_case(Q->ne[0], NABLA_TYPE_F16, NABLA_TYPE_F16);
        NABLA_ASSERT(vec_case != nullptr);
    }
    return {code, vec_case};
}

void nabla_cuda_flash_attn_ext(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_set_device(ctx.device);
    // the schedules divide by the key steps and the tiles: a node without either is finished here
    switch (nabla_cuda_fattn_work_of(dst)) {
        case nabla_cuda_fattn_work::nothing: return;
        case nabla_cuda_fattn_work::zero_fill:
            // the CPU backend's rows without keys, also with sinks: a zero sum gives zeros
            CUDA_CHECK(cudaMemsetAsync(dst->data, 0, nabla_nbytes(dst), stream_current(ctx)));
            return;
        case nabla_cuda_fattn_work::launch: break;
    }
    // the selection reads the record of the device the runtime reports as current
    const int code = nabla_cuda_fattn_select_kernel(nabla_cuda_get_device(), dst);
    const nabla_cuda_fattn_entry_route r = nabla_cuda_fattn_entry_route_of(code, dst);
    switch (r.family) {
        case NABLA_CUDA_FATTN_KERNEL_VEC: nabla_cuda_fattn_vec_case_fn_of(r.vec)(ctx, dst); break;
        case NABLA_CUDA_FATTN_KERNEL_TILE: nabla_cuda_flash_attn_ext_tile(ctx, dst); break;
        default: nabla_cuda_fattn_mma_dispatch(ctx, dst); break;
    }
}
