#pragma once
// The q8_1 row quantizer of the activation quantizers (x: f32 rows with strides s01, s02, s03 in
// floats; ne0 the padded row length, a multiple of 32; the result dense, ne0 / 32 blocks a row),
// as the quantized matrix-vector entry calls it.
#include <cuda_runtime_api.h>

#include <cstdint>

void nabla_cuda_quantize_q8_1(const float * x, void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03,
                              int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream);
