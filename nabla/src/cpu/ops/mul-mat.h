#pragma once
// CPU matrix product driver: MUL_MAT and MUL_MAT_ID nodes whose weights sit in plain host memory.
// The node entries (nabla_compute_forward_mul_mat, nabla_compute_forward_mul_mat_id) are declared
// with the other operations in ops.h; the per-chunk workers are exposed here for tests.
#include "cpu/vec/nabla-cpu-impl.h"

#include <cstdint>

// Computes dst rows [ir0_start, ir0_end) for flattened output columns [ir1_start, ir1_end) of a
// MUL_MAT node, nrc (1 or 2) weight rows and columns per kernel call. The activations must already
// be in the weight type's vec_dot_type: either src1 itself or the converted copy at params->wdata.
// With rows_out (one column only) the rows go to rows_out[0 .. ir0_end - ir0_start) instead.
void nabla_compute_forward_mul_mat_one_chunk(const struct nabla_compute_params * params, struct nabla_tensor * dst,
                                             enum nabla_type type, int64_t nrc, int64_t ir0_start, int64_t ir0_end,
                                             int64_t ir1_start, int64_t ir1_end, float * rows_out = nullptr);

// Computes rows [ir0_start, ir0_end) of the expert whose weights start at src0_cur for its routed
// entries [ir1_start, ir1_end) (indices into that expert's list `rows`).
void nabla_compute_forward_mul_mat_id_one_chunk(struct nabla_tensor * dst, const struct nabla_tensor * src0,
                                                const struct nabla_tensor * src1, int64_t ir0_start, int64_t ir0_end,
                                                int64_t ir1_start, int64_t ir1_end, const char * src0_cur,
                                                const struct mmid_row_mapping * rows, size_t row_size, bool src1_cont,
                                                const void * wdata);
