#pragma once
// The quantized matrix-vector entry: the operand and fusion checks, the device fusion record, the
// weight padding to clear, the q8_1 scratch and quantizer call, and the type switch's request, as
// a plan without a CUDA call; and the entry that queues the plan over the device services (the
// CUDA runtime in a process, fakes in tests).
#include "core/cuda-pool.h"
#include "cuda-mm-fusion-args.h"
#include "cuda-mmvq-plan.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

// The q8_1 row quantizer's arguments (the destination apart): x's row, channel and sample strides
// in floats, ne0 the padded row length.
struct nabla_cuda_q8_1_request {
    const float * x = nullptr;
    int64_t ne00 = 0;
    int64_t s01 = 0;
    int64_t s02 = 0;
    int64_t s03 = 0;
    int64_t ne0 = 0;
    int64_t ne1 = 0;
    int64_t ne2 = 0;
    int64_t ne3 = 0;
};

struct nabla_cuda_mmvq_entry_plan {
    void * clear_at = nullptr;   // padding past the weights' data in a compute buffer, zeroed first
    size_t clear_bytes = 0;
    size_t q8_1_bytes = 0;   // the quantized activations, rows padded to 512 values
    nabla_cuda_q8_1_request quantize;
    nabla_cuda_mmvq_request request;   // vy is the scratch, known once it is allocated
};

// Every check of the entry, in order (fatal), and what it queues. cc is the current device's, read
// only with a fusion record (the expert batch limit).
nabla_cuda_mmvq_entry_plan nabla_cuda_mmvq_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                      const nabla_tensor * ids, const nabla_tensor * dst,
                                                      const nabla_cuda_mm_fusion_args_host * fusion, int cc);

// What the entry takes from the device side: the context's current stream and pool (created on
// first use), the clearing, the quantizer and the queueing of a planned kernel.
struct nabla_cuda_mmvq_device_ops {
    virtual ~nabla_cuda_mmvq_device_ops() = default;
    virtual cudaStream_t stream() = 0;
    virtual nabla_cuda_pool & pool() = 0;
    virtual void clear(void * at, size_t n, cudaStream_t stream) = 0;
    virtual void quantize_q8_1(const nabla_cuda_q8_1_request & q, void * vy, cudaStream_t stream) = 0;
    virtual void queue(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t stream) = 0;
};

// Plans the whole product (the entry's and the type switch's checks) before anything is queued,
// then clears, quantizes into pooled scratch and queues the kernel on the one stream; the scratch
// goes back to the pool on return. dev is the current device, archs what its code was built for.
void nabla_cuda_mul_mat_vec_q_with(nabla_cuda_mmvq_device_ops & ops, const nabla_cuda_device_entry & dev,
                                   nabla_cuda_arch_list archs, const nabla_tensor * src0, const nabla_tensor * src1,
                                   const nabla_tensor * ids, nabla_tensor * dst,
                                   const nabla_cuda_mm_fusion_args_host * fusion);
