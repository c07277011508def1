#pragma once
// Activation quantization on the device: the f32 activations of a quantized product become q8_1
// rows, 144-byte tile blocks of 8-bit values (three scale layouts, plain, gathered or broadcast to
// every expert slot), 144-byte fp4 blocks (mxfp4 or nvfp4 style, with one f32 scale per row for
// nvfp4) or few-column groups (plain, or grouped by expert into tiles with descriptors). The
// launchers only enqueue work on the caller's stream. Their checks and geometry are the plain
// functions below, tested without a GPU.
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#define QK8_1_MMQ 128

// The scale data of the 144-byte tile blocks, as the weight type's tile kernel reads them.
enum mmq_q8_1_ds_layout {
    MMQ_Q8_1_DS_LAYOUT_D4 = 0,     // four f32 scales, one per 32 values
    MMQ_Q8_1_DS_LAYOUT_DS4 = 1,    // four f16 pairs (d, d * sum of the 32 codes)
    MMQ_Q8_1_DS_LAYOUT_D2S6 = 2,   // two f16 scales of 64 values, six f16 partial sums of 16 values
};

// The layout a weight type's tile kernel needs; any other type is fatal ("fatal error").
int nabla_cuda_mmq_q8_1_layout(nabla_type type_src0);

// ---------------------------------------------------------------------------------------------
// plans: checks (fatal, in the order the launchers make them), instance and launch geometry
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_quantize_plan {
    dim3 grid;
    dim3 block;
    size_t nbytes_shared = 0;
    int layout = 0;             // mmq and few-column forms
    bool nvfp4 = false;         // fp4 forms: nvfp4 (else mxfp4)
    bool aligned = false;       // nvfp4 instance for 32-byte aligned rows
    uint3 ne2_fd = {0, 0, 0};   // row quantizer: the plane split
};

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_q8_1(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_q8_1(nabla_type type_src0, int64_t ne00, int64_t ne0, int64_t ne1,
                                                           int64_t ne2, int64_t ne3);
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_q8_1_bcast(nabla_type type_src0, int64_t ne00, int64_t ne0,
                                                                 int64_t n_tokens);
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_fp4(nabla_type type_src0, bool has_scale, bool aligned,
                                                          int64_t ne00, int64_t ne0, int64_t ne1, int64_t ne2,
                                                          int64_t ne3);
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_fp4_bcast(nabla_type type_src0, bool has_scale, bool aligned,
                                                                int64_t ne00, int64_t ne0, int64_t n_tokens);
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_few_q8_1(int layout, int64_t ne00, int64_t ne1, int64_t ne2,
                                                               int64_t ne3);
// smpb: shared memory per block of the current device.
nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_few_id_q8_1(int layout, int64_t ne00, int64_t n_experts,
                                                                  int64_t n_expert_used, int64_t n_tokens, size_t smpb);

// ---------------------------------------------------------------------------------------------
// launchers
// ---------------------------------------------------------------------------------------------

// q8_1 rows of ne0 values (ne00 real, the rest zero) for the matrix-vector products.
void nabla_cuda_quantize_q8_1(const float * x, void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03,
                              int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream);
// Tile blocks; with ids, output column i1 takes source row ids[i1] (ne2 and ne3 then 1).
void nabla_cuda_quantize_mmq_q8_1(const float * x, const int32_t * ids, void * vy, nabla_type type_src0, int64_t ne00,
                                  int64_t s01, int64_t s02, int64_t s03, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3, cudaStream_t stream);
// Each token's single row once, stored at the sorted positions of its n_expert_used pairs (ids:
// the broadcast form of the sorted expert ids); ne1 is n_tokens * n_expert_used.
void nabla_cuda_quantize_mmq_q8_1_bcast(const float * x, const int32_t * ids, void * vy, nabla_type type_src0,
                                        int64_t ne00, int64_t s02, int64_t ne0, int64_t n_tokens, int64_t ne1,
                                        int64_t n_expert_used, cudaStream_t stream);
void nabla_cuda_quantize_mmq_fp4(const float * x, const int32_t * ids, void * vy, float * scale, nabla_type type_src0,
                                 bool aligned, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                 int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream);
void nabla_cuda_quantize_mmq_fp4_bcast(const float * x, const int32_t * ids, void * vy, float * scale,
                                       nabla_type type_src0, bool aligned, int64_t ne00, int64_t s02, int64_t ne0,
                                       int64_t n_tokens, int64_t ne1, int64_t n_expert_used, cudaStream_t stream);
void nabla_cuda_quantize_mmq_few_q8_1(const float * x, void * vy, int layout, int64_t ne00, int64_t s01, int64_t s02,
                                      int64_t s03, int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream);
// tiles: max_tiles descriptors of ten 32-bit words; ids: the i32 expert ids (s_ids their token
// stride in elements).
// After the few-column expert tiles (one column per token and expert): every slot of a token that
// repeats an expert of a lower slot gets that slot's product column (nrows values; the columns of
// pair (t, k) at dst + k * stride_col + t * stride_token), so that every destination entry is
// written. Valid where the token's activations are one row for all its slots.
void nabla_cuda_few_id_fill_repeats(const int32_t * ids, float * dst, int64_t s_ids, int64_t stride_col,
                                    int64_t stride_token, int64_t n_experts, int64_t n_expert_used, int64_t n_tokens,
                                    int64_t nrows, cudaStream_t stream);
void nabla_cuda_quantize_mmq_few_id_q8_1(const float * x, const int32_t * ids, void * vy, int32_t * tiles, int layout,
                                         int64_t ne00, int64_t s01, int64_t s02, int64_t ne11, int64_t n_experts,
                                         int64_t n_expert_used, int64_t n_tokens, int64_t s_ids, int64_t max_tiles,
                                         cudaStream_t stream);
