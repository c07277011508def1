#pragma once
// The layers between the float matrix-vector entry and its kernel: per weight type, per (weight,
// accumulator) pair of column counts, and the 45 launcher members, one per pair, destination
// column count and multi-token flag (instances in template-instances/mmvf-*.cu). Each member plans
// its launch (cuda-mmvf-plan.h) and queues one of its kernel variants.
#include "cuda-mmvf-elem.h"
#include "cuda-mmvf-plan.h"

#include <cuda_runtime_api.h>

// One member: the request (its ncols_dst is the member's own) queued on stream; multi_token_ids
// takes one token per grid slice along z.
template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids>
void nabla_cuda_mmvf_launch(const nabla_cuda_mmvf_args & args, cudaStream_t stream);

// The member's kernel of block_size, fused or not; null when the member has no such variant.
template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids>
const void * nabla_cuda_mmvf_member_kernel(int block_size, bool has_fusion);

// The column-count switch of a (weight, accumulator) pair (the pair's "ncols case").
template <typename T, typename acc_t> void nabla_cuda_mmvf_ncols_switch(nabla_cuda_mmvf_args args, cudaStream_t stream);

template <typename T, typename acc_t>
inline void nabla_cuda_mmvf_ncols_case(const nabla_cuda_mmvf_args & args, cudaStream_t stream) {
    nabla_cuda_mmvf_ncols_switch<T, acc_t>(args, stream);
}

// The per-weight-type step for f32, f16 and bf16 weights (the "type case"): copies the fusion
// record and calls its pair's switch; only f16 reads prec (0: the half accumulator).
template <typename T>
void nabla_cuda_mmvf_type_launch(const nabla_cuda_mmvf_args & args, const nabla_cuda_mm_fusion_args_device * fusion,
                                 int32_t prec, cudaStream_t stream);

template <typename T>
inline void nabla_cuda_mmvf_type_case(const nabla_cuda_mmvf_args & args,
                                      const nabla_cuda_mm_fusion_args_device * fusion, int32_t prec,
                                      cudaStream_t stream) {
    nabla_cuda_mmvf_type_launch<T>(args, fusion, prec, stream);
}

// The compiled kernel of a variant, null when it is none of the 440.
const void * nabla_cuda_mmvf_kernel_of(const nabla_cuda_mmvf_variant & v);
