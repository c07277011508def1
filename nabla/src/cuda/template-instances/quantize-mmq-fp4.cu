// The fp4 block quantizers: mxfp4 style plain and broadcast, nvfp4 style plain and broadcast, each
// for any and for 32-byte aligned rows.
#include "ops/convert/cuda-quantize-kernels.cuh"

template void nabla_cuda_quantize_mxfp4_launch<false>(const nabla_cuda_quantize_plan &, const float *, const int32_t *,
                                                      void *, int64_t, int64_t, int64_t, int64_t, int64_t, uint32_t,
                                                      uint32_t, uint32_t, cudaStream_t);
template void nabla_cuda_quantize_mxfp4_launch<true>(const nabla_cuda_quantize_plan &, const float *, const int32_t *,
                                                     void *, int64_t, int64_t, int64_t, int64_t, int64_t, uint32_t,
                                                     uint32_t, uint32_t, cudaStream_t);

#define NABLA_CUDA_QUANTIZE_NVFP4(bcast, aligned)                                                                     \
    template void nabla_cuda_quantize_nvfp4_launch<bcast, aligned>(                                                   \
        const nabla_cuda_quantize_plan &, const float *, const int32_t *, void *, float *, int64_t, int64_t, int64_t, \
        int64_t, int64_t, int64_t, int64_t, uint32_t, cudaStream_t);

NABLA_CUDA_QUANTIZE_NVFP4(false, false)
NABLA_CUDA_QUANTIZE_NVFP4(false, true)
NABLA_CUDA_QUANTIZE_NVFP4(true, false)
NABLA_CUDA_QUANTIZE_NVFP4(true, true)
