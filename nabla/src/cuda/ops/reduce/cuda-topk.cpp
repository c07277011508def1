/*
 * Runs TOP_K on the path its plan chose for the current device. The two sorting paths share one
 * routine, which sorts the column indices of whole rows into pool memory, a chunk of rows at a
 * time, and keeps the first k of each row. The radix path is handed the whole tensor and the plan.
 */
#include "cuda-topk.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "cuda-argsort-kernels.h"

#include <algorithm>

void top_k_argsort_cuda(nabla_cuda_pool & pool, const float * src, int * dst, const nabla_cuda_top_k_plan & p,
                        bool device_sort, cudaStream_t stream) {
    const int ncols = (int) p.ncols;
    const int k = p.k;
    // Sized for one full chunk and reused by the next: the stream runs in order, so a chunk's copy
    // is done before the following sort overwrites tmp.
    nabla_cuda_pool_alloc<int> tmp_alloc(pool, (size_t) ncols * p.iter_nrows);
    int * tmp = tmp_alloc.get();
    for (int64_t done = 0; done < p.nrows; done += p.iter_nrows) {
        // The last chunk may be short: 10 rows at 4 per chunk run as 4, 4 and 2.
        const int iter_nrows = (int) std::min<int64_t>(p.iter_nrows, p.nrows - done);
        if (device_sort) {
            argsort_f32_i32_cuda_cub(&pool, src, tmp, ncols, iter_nrows, NABLA_SORT_ORDER_DESC, stream);
        } else {
            argsort_f32_i32_cuda_bitonic(src, tmp, ncols, iter_nrows, NABLA_SORT_ORDER_DESC, stream);
        }
        // Rows are ncols ints apart in tmp and k ints apart in dst, so the result is packed; k
        // must not exceed ncols, as a copy wider than its pitch fails.
        CUDA_CHECK(cudaMemcpy2DAsync(dst, k * sizeof(int), tmp, ncols * sizeof(int), k * sizeof(int), iter_nrows,
                                     cudaMemcpyDeviceToDevice, stream));
        src += (int64_t) iter_nrows * ncols;
        dst += (int64_t) iter_nrows * k;
    }
}

void nabla_cuda_op_top_k(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    cudaStream_t stream = stream_current(ctx);
    nabla_cuda_pool & pool = pool_current(ctx);
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[nabla_cuda_get_device()];
    const nabla_cuda_top_k_plan p = nabla_cuda_plan_top_k(dst, dev.nsm, dev.smpb);
    if (p.k == 0 || p.nrows == 0) {
        return;   // nothing to write, and no empty grid or copy
    }
    const float * src = (const float *) dst->src[0]->data;
    int * out = (int *) dst->data;
    switch (p.path) {
        case nabla_cuda_top_k_path::shared_sort: top_k_argsort_cuda(pool, src, out, p, false, stream); break;
        case nabla_cuda_top_k_path::device_sort: top_k_argsort_cuda(pool, src, out, p, true, stream); break;
        case nabla_cuda_top_k_path::radix: top_k_radix_cuda(pool, src, out, p, stream); break;
    }
}
