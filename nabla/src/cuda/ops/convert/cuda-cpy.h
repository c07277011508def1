#pragma once
// The CUDA backend's copy: every element of src0 into src1 in logical order (dimension 0
// fastest), converting between the types of the pair table, quantizing f32 into 32-value blocks
// or dequantizing them, or copying bytes within a type. Enqueues on the context's current stream
// and returns without waiting; unsupported input is fatal.
//
// The operation switch calls nabla_cuda_cpy(ctx, node->src[0], node->src[1]) for CPY nodes (the
// second source receives the copy) and nabla_cuda_dup(ctx, node) for DUP and CONT nodes.
#include "core/cuda-context.h"
#include "nabla.h"

void nabla_cuda_cpy(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, nabla_tensor * src1);
// nabla_cuda_cpy from dst's first source into dst.
void nabla_cuda_dup(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
