#pragma once
// The launchers of the unary, gated and clamp kernels (defined in unary-*.cu, glu.cu and clamp.cu,
// one explicit instance per functor and element type). Those through the launch helper may start
// with programmatic dependent launch; the plain ones are checked by the operation switch after
// the node.
#include "cuda-unary-elem.h"

#include <cuda_runtime_api.h>

#include <cstdint>

template <typename Op, int type>
void nabla_cuda_unary_launch(const void * src, void * dst, int32_t k, cudaStream_t stream);
template <typename Op, int type>
void nabla_cuda_unary_strided_launch(const void * src, void * dst, int32_t k, const nabla_cuda_unary_strides & s,
                                     cudaStream_t stream);
template <int type>
void nabla_cuda_xielu_launch(const void * src, void * dst, int32_t k, const nabla_cuda_xielu_params & p,
                             cudaStream_t stream);
template <int type>
void nabla_cuda_leaky_relu_launch(const void * src, void * dst, int32_t k, float slope, cudaStream_t stream);

// The gated kernel of Op (SWIGLU and the fused SiLU-multiply both use the op_silu instance).
template <typename Op, int type>
void nabla_cuda_unary_gated_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                   cudaStream_t stream);
void nabla_cuda_swiglu_oai_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                  float alpha, float limit, cudaStream_t stream);
template <int type>
void nabla_cuda_swiglu_clamp_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                    float limit, cudaStream_t stream);
template <int type>
void nabla_cuda_silu_back_launch(const void * grad, const void * x, void * dst, int32_t k, cudaStream_t stream);

template <int type>
void clamp_cuda(const void * src, void * dst, float min, float max, const nabla_cuda_clamp_args & a,
                cudaStream_t stream);
