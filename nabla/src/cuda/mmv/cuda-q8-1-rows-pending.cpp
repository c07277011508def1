// The q8_1 row quantizer is not in this build: nothing reaches the quantized matrix-vector entry
// before the matrix-product front lands, and the quantizer's own unit replaces this definition.
#include "base/nabla-impl.h"
#include "cuda-q8-1-rows.h"

void nabla_cuda_quantize_q8_1(const float *, void *, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                              int64_t, cudaStream_t) {
    NABLA_ABORT("nabla_cuda_quantize_q8_1: this quantizer is not in this build");
}
