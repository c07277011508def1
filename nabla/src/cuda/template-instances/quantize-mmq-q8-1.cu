// The tile-block quantizer: three scale layouts, each plain (or gathered) and broadcast.
#include "ops/convert/cuda-quantize-kernels.cuh"

#define NABLA_CUDA_QUANTIZE_MMQ_Q8_1(layout, bcast)                                                                   \
    template void nabla_cuda_quantize_mmq_q8_1_launch<layout, bcast>(                                                 \
        const nabla_cuda_quantize_plan &, const float *, const int32_t *, void *, int64_t, int64_t, int64_t, int64_t, \
        int64_t, uint32_t, uint32_t, uint32_t, cudaStream_t);

NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_D4, false)
NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_D4, true)
NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_DS4, false)
NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_DS4, true)
NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_D2S6, false)
NABLA_CUDA_QUANTIZE_MMQ_Q8_1(MMQ_Q8_1_DS_LAYOUT_D2S6, true)
