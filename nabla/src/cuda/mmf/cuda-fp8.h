#pragma once
// f8_e4m3 weights through cuBLASLt's FP8 product: the f32 activations are quantized on the device
// to e4m3 with one per-tensor scale (amax / 448), and cuBLASLt multiplies the two e4m3 operands
// into f32, applying the activation scale and an optional weight scale through its scale
// pointers. The entry is nabla_cuda_mul_mat_fp8 (mmv/cuda-mm-paths.h); its decisions are below.
#include "core/cuda-context.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "nabla.h"

#include <cstdint>

// What the partial-maximum kernel reads of src1 (element strides: byte strides / 4).
struct fp8_abs_src {
    const float * src;
    int64_t ne10, ne11, ne12;
    int64_t s11, s12, s13;
};

// Whether the product is handled at all (false: the caller takes another path).
bool nabla_cuda_fp8_supported(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst, int cc);
// The invariants of a handled product (fatal).
void nabla_cuda_fp8_check(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                          const nabla_tensor * weight_scale);

struct nabla_cuda_fp8_plan {
    int64_t nelements;     // of src1
    int64_t nblocks;       // quantization blocks of 256 elements
    int64_t nparts;        // partial maxima
    int64_t ncalls;        // cublasLtMatmul calls
    int64_t batch_count;   // per call
    int64_t n;             // activation columns of one batch entry
    int64_t a_stride;      // weight batch stride, elements (bytes)
    int64_t r3;
    // call i: weights at (i / r3) * a_call_stride bytes, activations at i * b_call_stride elements of
    // the quantized buffer, output at i * d_call_stride bytes of dst
    int64_t a_call_stride, b_call_stride, d_call_stride;
};
nabla_cuda_fp8_plan nabla_cuda_plan_fp8(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst);

// The per-tensor activation scale: amax / 448 (the largest finite e4m3), 1 for an all-zero tensor.
NABLA_HOST_DEVICE inline float nabla_cuda_fp8_scale(float amax) { return amax > 0.0f ? amax / 448.0f : 1.0f; }

// The e4m3 code of one activation: x / scale rounded to nearest even, saturating at 448 (0x7E),
// subnormals below 2^-6, NaN 0x7F.
NABLA_HOST_DEVICE inline uint8_t nabla_cuda_fp8_quantize_elem(float x, float scale) {
    return nabla_cuda_fp32_to_e4m3(x / scale);
}

// The device's cuBLASLt handle of the context's device, created on first use.
cublasLtHandle_t cublaslt_handle(nabla_backend_cuda_context & ctx);

// The three quantization launches (template-instances/fp8-quantize.cu): partial maxima, their
// maximum, and the e4m3 codes with the scale.
void nabla_cuda_fp8_quantize_launch(const fp8_abs_src & src, const nabla_cuda_fp8_plan & plan, float * partials,
                                    float * amax, float * scale, uint8_t * q, cudaStream_t stream);
