#pragma once
// The matrix-product paths the front chooses between, beside cuBLAS: their applicability tests and
// entries, declared once; each family defines its own in its room.
#include "core/cuda-context.h"
#include "cuda-mm-fusion-args.h"
#include "nabla.h"

#include <cstdint>

// Float matrix-vector (f32, f16, bf16, f8_e4m3 weights).
bool nabla_cuda_should_use_mmvf(const nabla_tensor * src0, int cc, int warp_size, int64_t ne11);
void nabla_cuda_mul_mat_vec_f(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst,
                              const nabla_cuda_mm_fusion_args_host * fusion);

// Float tensor-core products of few columns; nb_y (the activations' strides) may be null where
// they are not known yet.
bool nabla_cuda_should_use_mmf(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb,
                               const size_t * nb_y, int64_t src1_ncols, bool mul_mat_id);
void nabla_cuda_mul_mat_f(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                          const nabla_tensor * ids, nabla_tensor * dst);

// Few-column quantized products.
bool nabla_cuda_should_use_mmq_few(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                                   int cc);
void nabla_cuda_mul_mat_q_few(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst);

// Quantized matrix-vector.
bool nabla_cuda_should_use_mmvq(nabla_type type, int cc, int64_t ne11);
// The largest token count the quantized matrix-vector path serves for an indexed product (0: none).
int get_mmvq_mmid_max_batch(nabla_type type, int cc);
void nabla_cuda_mul_mat_vec_q(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst,
                              const nabla_cuda_mm_fusion_args_host * fusion);

// Quantized tiles; n_experts is 0 for a plain product.
bool nabla_cuda_should_use_mmq(nabla_type type, int cc, int64_t ne11, int64_t n_experts);
void nabla_cuda_mul_mat_q(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                          const nabla_tensor * ids, nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion);

// FP8 through cuBLASLt: false when the product is not handled (the caller goes on to cuBLAS).
bool nabla_cuda_mul_mat_fp8(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                            nabla_tensor * dst, const nabla_tensor * weight_scale);

// Expert-id sorting on the device, used by the expert-gather fallback when it applies.
bool nabla_cuda_mm_ids_use_counting_sort(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used);
void nabla_cuda_mm_ids_counting_sort(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                     int32_t * bounds, int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                     int64_t ne11, int64_t si1, int64_t sis1, bool broadcast, cudaStream_t stream);
void nabla_cuda_mm_ids_invert(const int32_t * in, int32_t * out, int64_t len, cudaStream_t stream);
