#pragma once
// The gated delta net kernels' host side: the plain instances (gdn-plain-s<S_v>.cu, four per head
// size) and the tensor-core instances (gdn-mma-c32.cu, gdn-mma-c128.cu), reached by index or code.
#include "core/cuda-fastdiv.h"
#include "cuda-gdn-plan.h"

#include <cuda_runtime_api.h>

// What the plain kernel reads and writes, with the fast-division triples of H_k and the sequence
// ratio.
struct nabla_cuda_gdn_call {
    const float * q;
    const float * k;
    const float * v;
    const float * g;
    const float * beta;
    const float * state;
    float * output;
    nabla_cuda_gdn_params params;
    uint3 h_k_fd;
    uint3 ratio_fd;
};

// The plain kernel's call of a node's parameters (its pointers are the tensor-core record's).
inline nabla_cuda_gdn_call nabla_cuda_gdn_call_of(const nabla_cuda_gdn_params & p) {
    return {p.mma.q,
            p.mma.k,
            p.mma.v,
            p.mma.g,
            p.mma.beta,
            p.mma.state,
            p.mma.output,
            p,
            nabla_cuda_fastdiv_init((uint64_t) p.H_k),
            nabla_cuda_fastdiv_init((uint64_t) p.seq_ratio)};
}

struct nabla_cuda_gdn_plain_instance {
    const void * kernel;
    void (*launch)(const nabla_cuda_gdn_call & call, const nabla_cuda_gdn_plan & plan, cudaStream_t stream);
};

// The four instances of a head size, by 2 * kda + keep.
const nabla_cuda_gdn_plain_instance * nabla_cuda_gdn_plain_s16();
const nabla_cuda_gdn_plain_instance * nabla_cuda_gdn_plain_s32();
const nabla_cuda_gdn_plain_instance * nabla_cuda_gdn_plain_s64();
const nabla_cuda_gdn_plain_instance * nabla_cuda_gdn_plain_s128();

// The instance of nabla_cuda_gdn_instance's index (0 .. 15).
const nabla_cuda_gdn_plain_instance & nabla_cuda_gdn_plain_at(int index);

// The tensor-core kernel of a selection code (1, 2, 4); null for others.
const void * nabla_cuda_gdn_mma_kernel(int code);
const void * nabla_cuda_gdn_mma_kernel_c32(int min_blocks);
const void * nabla_cuda_gdn_mma_kernel_c128();

// Makes the device current and raises the code's kernel's dynamic shared-memory limit to bytes;
// false (the error cleared) when the runtime refuses.
bool nabla_cuda_gdn_mma_opt_in(int device, int code, size_t bytes);

// Queues the code's kernel, blocks of (32, 8, 1), its shared bytes; the record the only argument.
void nabla_cuda_gdn_mma_enqueue(int code, const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream);
void nabla_cuda_gdn_mma_enqueue_c32(int min_blocks, const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream);
void nabla_cuda_gdn_mma_enqueue_c128(const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream);
