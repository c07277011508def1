#pragma once
// Element-wise arithmetic of two inputs with src[1] broadcast over src[0] by repetition:
// dst = src0 op src1 in single precision, rounded to the node's type. Type triples
// (src0, src1, dst): (f32, f32, f32), (f16, f16, f16), (f16, f32, f16), (f16, f32, f32),
// (bf16, bf16, bf16), (bf16, f32, bf16), (bf16, f32, f32); any other triple ends the program.
#include "ops.h"

#include <cstdint>

// ADD of a float src[0]; the ADD forward hands such nodes here.
void nabla_binary_add(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sub(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_mul(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_div(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// Which elements TRI keeps: i0 is the column, i1 the row.
static inline bool nabla_tri_pred_ge(int32_t i0, int32_t i1) { return i0 >= i1; }
static inline bool nabla_tri_pred_gt(int32_t i0, int32_t i1) { return i0 >  i1; }
static inline bool nabla_tri_pred_le(int32_t i0, int32_t i1) { return i0 <= i1; }
static inline bool nabla_tri_pred_lt(int32_t i0, int32_t i1) { return i0 <  i1; }
