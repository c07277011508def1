// The few-column group quantizers, plain and grouped into expert tiles, for scale layouts 0 and 1.
#include "ops/convert/cuda-quantize-kernels.cuh"

#define NABLA_CUDA_QUANTIZE_FEW(layout)                                                                           \
    template void nabla_cuda_quantize_few_launch<layout>(const nabla_cuda_quantize_plan &, const float *, void *, \
                                                         int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t,  \
                                                         cudaStream_t);                                           \
    template void nabla_cuda_quantize_few_id_launch<layout>(                                                      \
        const nabla_cuda_quantize_plan &, const float *, const int32_t *, void *, int32_t *, int64_t, int64_t,    \
        int64_t, uint32_t, uint32_t, uint32_t, int64_t, uint32_t, cudaStream_t);

NABLA_CUDA_QUANTIZE_FEW(MMQ_Q8_1_DS_LAYOUT_D4)
NABLA_CUDA_QUANTIZE_FEW(MMQ_Q8_1_DS_LAYOUT_DS4)
