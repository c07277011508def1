#pragma once
// Entries of the attention, soft-max and element-wise operations that the op switch does not call
// directly (the flash-attention paths, the GELU/SiLU unary handlers and the small tile product),
// and small inline helpers those files share.
#include "ops.h"

#include "nabla-impl.h"

#include <cstdint>
#include <cstring>

// ---- flash attention (FLASH_ATTN_EXT and FLASH_ATTN_EXT_BANDED) ----

// Chooses the path (one-row, split-KV, tiled) and distributes the rows or keys over the team.
void nabla_flash_attn_ext_forward(const struct nabla_compute_params * params, struct nabla_tensor * dst);
// Query rows [ir0, ir1) over key positions [ic0, ic1). With rec == nullptr writes finished output
// rows; otherwise writes [M, S, unnormalised accumulator] of row ir at rec + ir * rec_stride floats.
void nabla_flash_attn_ext_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                               int64_t ir1, int64_t ic0, int64_t ic1, float * rec, int64_t rec_stride);
// Combines the split-KV records of every head into output rows.
void nabla_flash_attn_ext_reduce_partials(const struct nabla_compute_params * params, struct nabla_tensor * dst,
                                          int64_t n_chunks, int64_t chunk_size);
// 64 query rows against 64 keys at a time with two small matrix products.
void nabla_flash_attn_ext_tiled(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                                int64_t ir1);
// C[M x N] += A[M x K] * B[K x N], all dense row-major f32; each element adds its K products in
// ascending k order by fused multiply-add.
void nabla_gemm_acc_f32(float * C, const float * A, const float * B, int M, int K, int N);

// ---- unary sub-ops computed with the GELU/SiLU tables and row primitives ----

void nabla_compute_forward_gelu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gelu_quick(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_silu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gelu_erf(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// ---- shared helpers ----

namespace nabla_ops2 {

inline float param_f32(const struct nabla_tensor * t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

// Contiguous row blocks: thread ith takes [*ir0, *ir1).
inline void row_block(int64_t nr, int ith, int nth, int64_t * ir0, int64_t * ir1) {
    const nabla_cpu_row_range r = nabla_cpu_split_rows(nr, ith, nth);
    *ir0 = r.ir0;
    *ir1 = r.ir1;
}

} // namespace nabla_ops2
