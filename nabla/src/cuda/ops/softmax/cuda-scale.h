#pragma once
// The CUDA backend's SCALE: dst = x * scale + bias for F32 and BF16 tensors of any layout with
// packed rows, one thread per element. The plan is a plain host function; the entry enqueues on
// the context's current stream.
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

struct nabla_cuda_scale_args {
    float scale;
    float bias;
    uint32_t k;                     // elements
    uint3 ne0_fd, ne1_fd, ne2_fd;   // fast-division triples of x's sizes 0 to 2
    uint32_t s01, s02, s03;         // x element strides of dimensions 1 to 3
    uint32_t s1, s2, s3;            // destination element strides
    dim3 grid;                      // blocks of 256 threads
};

// The launch of SCALE from src0 into dst; fatal on other types, rows that are not packed, 2^32
// elements or more, or element strides beyond 32 bits.
// Whether the planner below takes a SCALE node: f32 or bf16 rows of unit stride in and out of one
// type, and element counts and strides within 32 bits.
bool nabla_cuda_scale_supported(const nabla_tensor * node);
nabla_cuda_scale_args nabla_cuda_plan_scale(const nabla_tensor * src0, const nabla_tensor * dst, float scale,
                                            float bias);

using nabla_cuda_scale_launch_fn = void (*)(const void * x, void * dst, const nabla_cuda_scale_args & args,
                                            cudaStream_t stream);

// The instances (scale.cu), by element type.
template <int type>
void scale_f32_cuda(const void * x, void * dst, const nabla_cuda_scale_args & args, cudaStream_t stream);

// The instance for an element type: BF16's for BF16, else F32's.
nabla_cuda_scale_launch_fn nabla_cuda_scale_launcher(nabla_type type);

void nabla_cuda_op_scale(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
