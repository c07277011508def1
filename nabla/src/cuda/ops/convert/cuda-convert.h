#pragma once
// Conversion of tensor data of any supported element type to f16, bf16 or f32 on the GPU. A
// getter hands out the converter of a source type (null when the pair has none); a converter
// chooses its launch and enqueues one kernel on the stream it is given, without waiting.
//   contiguous: k consecutive source values (whole blocks for quantized types) to k values;
//   strided:    a four-dimensional source with packed dimension 0 and the strides s01, s02, s03
//               counted in source blocks (elements for plain types), written dense.
#include "nabla.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

template <typename dst_t>
using nabla_cuda_convert_fn = void (*)(const void * x, dst_t * y, int64_t k, cudaStream_t stream);

template <typename dst_t>
using nabla_cuda_convert_nc_fn = void (*)(const void * x, dst_t * y, int64_t ne00, int64_t ne01, int64_t ne02,
                                          int64_t ne03, int64_t s01, int64_t s02, int64_t s03, cudaStream_t stream);

using nabla_cuda_to_fp16_fn = nabla_cuda_convert_fn<half>;
using nabla_cuda_to_bf16_fn = nabla_cuda_convert_fn<nv_bfloat16>;
using nabla_cuda_to_fp32_fn = nabla_cuda_convert_fn<float>;
using nabla_cuda_to_fp16_nc_fn = nabla_cuda_convert_nc_fn<half>;
using nabla_cuda_to_bf16_nc_fn = nabla_cuda_convert_nc_fn<nv_bfloat16>;
using nabla_cuda_to_fp32_nc_fn = nabla_cuda_convert_nc_fn<float>;

// nabla_cuda_get_to_fp16 decides the q8_0 converter from the current device's compute capability.
nabla_cuda_to_fp16_fn nabla_cuda_get_to_fp16(nabla_type type);
nabla_cuda_to_bf16_fn nabla_cuda_get_to_bf16(nabla_type type);
nabla_cuda_to_fp32_fn nabla_cuda_get_to_fp32(nabla_type type);
nabla_cuda_to_fp16_nc_fn nabla_cuda_get_to_fp16_nc(nabla_type type);
nabla_cuda_to_bf16_nc_fn nabla_cuda_get_to_bf16_nc(nabla_type type);
nabla_cuda_to_fp32_nc_fn nabla_cuda_get_to_fp32_nc(nabla_type type);

// The f16 getter for a device of compute capability cc.
nabla_cuda_to_fp16_fn nabla_cuda_get_to_fp16_for_cc(nabla_type type, int cc);

// The converters, one instance per (source type, destination) pair that a getter hands out.
template <int type, typename dst_t>
void nabla_cuda_convert_cont(const void * x, dst_t * y, int64_t k, cudaStream_t stream);
template <int type, typename dst_t>
void nabla_cuda_convert_strided(const void * x, dst_t * y, int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03,
                                int64_t s01, int64_t s02, int64_t s03, cudaStream_t stream);
template <int type, typename dst_t>
void nabla_cuda_dequantize_strided(const void * x, dst_t * y, int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03,
                                   int64_t s01, int64_t s02, int64_t s03, cudaStream_t stream);
template <int type, typename dst_t>
void nabla_cuda_dequantize_cont(const void * x, dst_t * y, int64_t k, cudaStream_t stream);
template <int type, typename dst_t>
void nabla_cuda_dequantize_typed(const void * x, dst_t * y, int64_t k, cudaStream_t stream);
void nabla_cuda_dequantize_q8_0_half(const void * x, half * y, int64_t k, cudaStream_t stream);
