#pragma once
// CPU row converters, activation quantizers and the per-type dot-product kernels.
//
// Every vec_dot kernel has the signature (n, s, bs, x, bx, y, by, nrc) and computes one dot
// product of the first n elements of the weight row x with the activation row y (in the weight
// type's vec_dot_type), written to s[0]. bs, bx, by and nrc are not read (one row per call).
// A partial trailing block is ignored; fewer elements than one block give 0. Half-float scales
// are read through nabla_table_f32_f16, so nabla_cpu_init() must have run before the first call.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"

#include <cstddef>
#include <cstdint>

typedef void (*nabla_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                int nrc);

// Plain row converters of the CPU type traits.
void nabla_cpu_fp32_copy_row(const float * x, void * y, int64_t k);
void nabla_cpu_fp32_to_i32_row(const float * x, void * y, int64_t k);
void nabla_cpu_fp32_to_fp16_row(const float * x, void * y, int64_t k);
void nabla_cpu_fp32_to_bf16_row(const float * x, void * y, int64_t k);

// Activation quantizers of this backend (vectorised).
void nabla_quantize_row_q8_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_q8_1(const float * x, void * y, int64_t k);

// Forwarders to the tensor core's reference quantizers.
void nabla_quantize_row_q4_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_q4_1(const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_1(const float * x, void * y, int64_t k);
void nabla_quantize_row_q2_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_q3_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_q4_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_q6_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_q8_K(const float * x, void * y, int64_t k);
void nabla_quantize_row_iq4_nl(const float * x, void * y, int64_t k);
void nabla_quantize_row_iq4_xs(const float * x, void * y, int64_t k);
void nabla_quantize_row_tq1_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_tq2_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_mxfp4(const float * x, void * y, int64_t k);
void nabla_quantize_row_nvfp4(const float * x, void * y, int64_t k);
void nabla_quantize_row_q1_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_q2_0(const float * x, void * y, int64_t k);
void nabla_quantize_row_f8_e4m3(const float * x, void * y, int64_t k);

#define NABLA_VEC_DOT_DECL(name) \
    void name(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc)

// Several weight rows (bx bytes apart) against one activation row; each s[r] is bit for bit what
// the type's one-row kernel gives for row r (nabla_vec_dot_rows_t).
#define NABLA_VEC_DOT_ROWS_DECL(name) void name(int n, float * s, const void * x, size_t bx, const void * y, int nr)

// Several weight rows (bx bytes apart) against several activation rows (by bytes apart), each
// weight block decoded once for all of them; s[r + c * bs] is bit for bit what the type's one-row
// kernel gives for row r and column c (nabla_vec_dot_cols_t).
#define NABLA_VEC_DOT_COLS_DECL(name) \
    void name(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nr, int nc)

// 32-value block types and the other q8_0 partners, f8_e4m3
NABLA_VEC_DOT_DECL(nabla_vec_dot_q4_0_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q4_1_q8_1);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q5_0_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q5_1_q8_1);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q8_0_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq4_nl_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_mxfp4_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_nvfp4_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q1_0_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q2_0_q8_0);
NABLA_VEC_DOT_DECL(nabla_vec_dot_f8_e4m3_f32);

NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q4_0_q8_0);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q4_1_q8_1);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q5_0_q8_0);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q8_0_q8_0);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_iq4_nl_q8_0);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_mxfp4_q8_0);

NABLA_VEC_DOT_COLS_DECL(nabla_vec_dot_cols_q4_0_q8_0);
NABLA_VEC_DOT_COLS_DECL(nabla_vec_dot_cols_q8_0_q8_0);

// k-quants and ternary types against q8_K
NABLA_VEC_DOT_DECL(nabla_vec_dot_q2_K_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q3_K_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q4_K_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q5_K_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_q6_K_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq4_xs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_tq1_0_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_tq2_0_q8_K);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q4_K_q8_K);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q5_K_q8_K);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_q6_K_q8_K);
NABLA_VEC_DOT_ROWS_DECL(nabla_vec_dot_rows_iq4_xs_q8_K);
NABLA_VEC_DOT_COLS_DECL(nabla_vec_dot_cols_q4_K_q8_K);
NABLA_VEC_DOT_COLS_DECL(nabla_vec_dot_cols_iq4_xs_q8_K);

// grid-based i-quants against q8_K
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq2_xxs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq2_xs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq2_s_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq3_xxs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq3_s_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq1_s_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq1_m_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq1_xs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq1_xxs_q8_K);
NABLA_VEC_DOT_DECL(nabla_vec_dot_iq1_xxxs_q8_K);

// Sign patterns of the iq2/iq3 groups: byte k (0..6) of entry s is -1 when bit k of s is set,
// byte 7 is -1 when s has an odd number of set bits, all other bytes are +1.
extern const uint64_t ksigns_even_pm1[128];
