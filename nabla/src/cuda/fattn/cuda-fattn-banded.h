#pragma once
// The entry the operation switch calls for FLASH_ATTN_EXT_BANDED nodes, the two banded roads it
// launches, and the half-precision copies of K and V those roads read.
#include "core/cuda-context.h"
#include "core/cuda-pool.h"
#include "nabla.h"

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>

// Computes a supported banded node: on the ordinary attention road under the banded rule, else
// with sinks on the banded tensor-core kernels where they may take it, else on the banded f32
// kernels. An unsupported node is fatal.
void nabla_cuda_flash_attn_ext_banded(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The tensor-core road of a node with sinks.
void fattn_banded_mma_launch(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// Queues the strided half-precision converter of t's type into a dense F16 copy allocated through
// the empty holder; returns the copy's data, type F16 and dense strides. The converter must exist.
void fattn_banded_convert_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                 nabla_cuda_pool_alloc<half> & holder, const char ** data, nabla_type * type,
                                 size_t nb[4]);
// The record of t as its copy: t's record with the copy's data, type and strides.
const nabla_tensor & fattn_banded_tensor_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                                nabla_cuda_pool_alloc<half> & holder, nabla_tensor & out);
