#pragma once
// The CUDA backend's row gather (GET_ROWS): destination row (i10, i11, i12) receives the table row
// named by the index at (i10, i11, i12), from table matrix (i11, i12), decoded and converted to the
// destination type (i32, f32, f16 or bf16). Enqueues one kernel on the stream and returns.
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

void nabla_cuda_op_get_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The same gather on raw device pointers (also the expert-routed matrix product's fallback).
void get_rows_cuda(const void * src0_d, nabla_type src0_type, const int32_t * src1_d, void * dst_d, nabla_type dst_type,
                   int64_t ne00, size_t nb01, size_t nb02, size_t nb03, int64_t ne10, int64_t ne11, int64_t ne12,
                   size_t nb10, size_t nb11, size_t nb12, size_t nb1, size_t nb2, size_t nb3, cudaStream_t stream);
