// CUMSUM's method and launch geometry (cuda-cumsum.h).
#include "cuda-cumsum.h"

#include "base/nabla-impl.h"

// The row count is used as a divisor below, so callers must turn away empty tensors first.
nabla_cuda_cumsum_plan nabla_cuda_plan_cumsum(const nabla_tensor * dst, const nabla_cuda_device_entry & dev) {
    const nabla_tensor * src = dst->src[0];
    nabla_cuda_cumsum_plan p = {};
    for (int d = 0; d < 4; ++d) {
        p.ne[d] = src->ne[d];
        // logical shifts of the byte strides: float elements
        p.s0[d] = (int64_t) ((uint64_t) src->nb[d] >> 2);
        p.s[d] = (int64_t) ((uint64_t) dst->nb[d] >> 2);
    }
    const int64_t ne00 = p.ne[0];
    p.nrows = p.ne[1] * p.ne[2] * p.ne[3];
    const bool packed = src->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    p.grid = dim3((unsigned) p.ne[1], (unsigned) p.ne[2], (unsigned) p.ne[3]);
    // Long rows relative to their number go to the device scan, as it costs one launch per row.
    // Two rows of 10000 give 5000 and qualify; two rows of 8192 give exactly 4096 and fall through
    // to the block scan.
    if (packed && ((p.nrows == 1 && ne00 > 1024) || ne00 / p.nrows > 4096)) {
        p.method = NABLA_CUDA_CUMSUM_DEVICE_SCAN;
        p.grid = dim3(0, 0, 0);
        p.block = dim3(0, 0, 0);
        return p;
    }
    if (packed && ne00 >= 1024) {
        p.method = NABLA_CUDA_CUMSUM_BLOCK_SCAN;
        p.block = dim3(NABLA_CUDA_CUMSUM_CUB_THREADS, 1, 1);
        return p;
    }
    const int64_t ws = dev.warp_size;
    // Threads come in whole warps, capped at 256. With 32-wide warps, 100 elements give B = 128
    // and (128 + 4 + 2) * 4 = 536 bytes of shared memory.
    const int64_t rounded = (ne00 + ws - 1) / ws * ws;
    const int64_t B = rounded < 256 ? rounded : 256;
    p.method = NABLA_CUDA_CUMSUM_WARP_SCAN;
    p.block = dim3((unsigned) B, 1, 1);
    p.smem = (size_t) (B + B / ws + 2) * sizeof(float);
    return p;
}
