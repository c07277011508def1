#pragma once
// Forward functions of the CPU graph operations and the row primitives they share.
//
// Every forward function is called by every thread of the team with the same node and its own
// compute parameters; it computes its share of the node (split by ith / nth) and returns. Failed
// preconditions end the program through nabla_abort.
#include "nabla.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "base/nabla-impl.h"
#include "cpu/gemm/tiled/tiled.h"     // the tiled matrix-product fast path
#include "cpu/gemm/quarrow/sgemm.h"   // the blocked GEMM fast path

#include <immintrin.h>
#include <algorithm>
#include <cstdint>
#include <cstring>

struct nabla_compute_params;

// ---------------------------------------------------------------------------------------------
// scalar conversions shared by the operations
// ---------------------------------------------------------------------------------------------

// IEEE binary32 to binary16, round to nearest even (the F16C conversion): overflow gives infinity,
// a NaN stays a quiet NaN with its sign and upper payload.
static inline nabla_fp16_t nabla_cpu_fp32_to_fp16(float f) {
    return (nabla_fp16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

// ---------------------------------------------------------------------------------------------
// work split and row sums shared by the operations
// ---------------------------------------------------------------------------------------------

// Rows [ir0, ir1) of nr that thread ith of nth takes: contiguous blocks of ceil(nr / nth) rows
// (empty for the threads past the last block).
struct nabla_cpu_row_range {
    int64_t ir0;
    int64_t ir1;
};

static inline nabla_cpu_row_range nabla_cpu_split_rows(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    return {ir0, ir0 + dr < nr ? ir0 + dr : nr};
}

// The same range through two out-parameters.
static inline void nabla_cpu_row_block(int64_t nr, int ith, int nth, int64_t * ir0, int64_t * ir1) {
    const nabla_cpu_row_range r = nabla_cpu_split_rows(nr, ith, nth);
    *ir0 = r.ir0;
    *ir1 = r.ir1;
}

// The share of thread ith of nth in an element-wise pass over nr rows of nc elements: rows
// [ir0, ir1), and within them the columns [ic0, ic1). With fewer rows than threads (a decode
// step's single row of 8192 activations) each row is cut into segments of whole 32-element
// runs, at least 256 elements, so the team shares the row instead of one thread reading what
// sixteen wrote; every segment but a row's last ends on a run boundary, so each element takes
// the same vector or scalar path, and the same bits, as in a whole-row pass.
struct nabla_cpu_elem_range {
    int64_t ir0, ir1;
    int64_t ic0, ic1;
};

static inline nabla_cpu_elem_range nabla_cpu_split_elems(int64_t nr, int64_t nc, int ith, int nth) {
    constexpr int64_t kRun = 32, kMinSegment = 256;
    const int64_t per_row = nr > 0 ? nth / nr : 0;   // threads a row could have
    const int64_t segments = std::min<int64_t>(per_row, nc / kMinSegment);
    if (segments < 2) {
        const nabla_cpu_row_range r = nabla_cpu_split_rows(nr, ith, nth);
        return {r.ir0, r.ir1, 0, nc};
    }
    const int64_t row = ith / per_row, seg = ith % per_row;
    if (row >= nr || seg >= segments) {
        return {0, 0, 0, 0};
    }
    const int64_t width = ((nc + segments - 1) / segments + kRun - 1) / kRun * kRun;
    const int64_t ic0 = std::min(nc, seg * width);
    return {row, row + 1, ic0, std::min(nc, ic0 + width)};
}

// Sum of x[0..n) accumulated in double strictly in index order (four terms per step, then the
// tail), so that every caller gets the same bits.
static inline double nabla_cpu_sum_f64(int64_t n, const float * x) {
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        sum += (double) x[i + 0];
        sum += (double) x[i + 1];
        sum += (double) x[i + 2];
        sum += (double) x[i + 3];
    }
    for (; i < n; ++i) {
        sum += (double) x[i];
    }
    return sum;
}

// y[i] = x[i] * s for i < n (y may be x).
static inline void nabla_cpu_scale_row_f32(int64_t n, float * y, const float * x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 32; j += 8) {
            _mm256_storeu_ps(y + i + j, _mm256_mul_ps(_mm256_loadu_ps(x + i + j), vs));
        }
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vs));
    }
    for (; i < n; ++i) {
        y[i] = x[i] * s;
    }
}

// ---------------------------------------------------------------------------------------------
// row vector primitives (packed rows of n elements; n <= 0 writes nothing)
// ---------------------------------------------------------------------------------------------

void nabla_vec_acc_scalar_f32(int n, float * y, float v);                             // y += v
void nabla_vec_acc_f32(int n, float * y, const float * x);                            // y = x + y
void nabla_vec_add_scalar_f32(int n, float * z, const float * x, float v);            // z = x + v
void nabla_vec_add_f32(int n, float * z, const float * x, const float * y);           // z = x + y
void nabla_vec_sub_f32(int n, float * z, const float * x, const float * y);           // z = x - y
void nabla_vec_mul_f32(int n, float * z, const float * x, const float * y);           // z = x * y
void nabla_vec_scale_f32(int n, float * y, float v);                                  // y *= v
void nabla_vec_scale_bias_f32(int n, float * y, const float * x, float s, float b);   // y = x*s + b
void nabla_vec_mad_f32(int n, float * y, const float * x, float v);                   // y += x*v
void nabla_vec_mad_f16_to_f32(int n, float * y, const nabla_fp16_t * x, float v);     // y += f32(x)*v
// y[i] += sum over k < 32 of X_k[i] * V_k, X_k at byte xv + k*xs, V_k the float at byte vv + k*vs
void nabla_vec_mad_f32_x32(int n, int xs, int vs, float * y, const void * xv, const void * vv);
void nabla_vec_copy_f32(int n, float * y, const float * x);   // bitwise copy
void nabla_vec_sum_f32(int n, float * s, const float * x);    // double sum, rounded once
void nabla_vec_reglu_f32(int n, float * y, const float * x, const float * g);
void nabla_vec_reglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g);
void nabla_vec_geglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g);
void nabla_vec_geglu_erf_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g);
void nabla_vec_geglu_quick_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g);
void nabla_vec_swiglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g);

// ---------------------------------------------------------------------------------------------
// copies and conversions (DUP, CPY, CONT)
// ---------------------------------------------------------------------------------------------

void nabla_compute_forward_dup(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_cpy(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// Work-buffer bytes a DUP/CPY/CONT node needs on nth threads (the from-float scratch rows),
// excluding the 64 bytes per thread the plan adds for the whole graph; 0 when it needs none.
size_t nabla_cpu_dup_work_size(const struct nabla_tensor * dst, int nth);

// ---------------------------------------------------------------------------------------------
// row gather and scatter
// ---------------------------------------------------------------------------------------------

void nabla_compute_forward_get_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_get_rows_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_set_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// ---------------------------------------------------------------------------------------------
// normalization
// ---------------------------------------------------------------------------------------------

void nabla_compute_forward_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_rms_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_rms_norm_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_group_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_l2_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst);
// RMS_NORM and the MUL that consumes it in one pass; writes only dst_mul.
void nabla_compute_forward_rms_norm_mul(const struct nabla_compute_params * params, struct nabla_tensor * dst_rms_norm,
                                        struct nabla_tensor * dst_mul);
// The same entry under the name the graph loop calls.
void nabla_compute_forward_rms_norm_mul_fused(const struct nabla_compute_params * params,
                                              struct nabla_tensor * dst_rms_norm, struct nabla_tensor * dst_mul);
// y = x + (a * r) or x + (a + r): `first` (a MUL or ADD of a and a row operand r broadcast over a's
// rows) and the ADD of a same-shape x that consumes it, in one pass with the two nodes' rounding;
// writes only add.
void nabla_compute_forward_row_op_add(const struct nabla_compute_params * params, struct nabla_tensor * first,
                                      struct nabla_tensor * add);
// NORM, the MUL by a weight row and the ADD of a bias row that consume it, in one pass with the
// three nodes' rounding; writes only dst_add.
void nabla_compute_forward_norm_mul_add(const struct nabla_compute_params * params, struct nabla_tensor * dst_norm,
                                        struct nabla_tensor * dst_mul, struct nabla_tensor * dst_add);

// The snake activation's chain MUL(x, alpha), SIN, SQR, MUL(beta), ADD(x) computed as one pass.
struct nabla_snake_operands {
    const struct nabla_tensor * x;
    const struct nabla_tensor * alpha;   // f32 [1, C]; [C] when channel_major
    const struct nabla_tensor * beta;    // f32 [1, C]; [C] when channel_major
    bool channel_major;                  // x is [C, T]: one value per element of each row
};
// Whether the chain's first MUL, its second MUL and its ADD have the operands the one pass takes
// (f32, contiguous, alpha and beta one value per channel of x); fills out when they do.
bool nabla_cpu_snake_operands(const struct nabla_tensor * mul0, const struct nabla_tensor * mul3,
                              const struct nabla_tensor * add, struct nabla_snake_operands * out);
// Writes dst (the chain's ADD) = x + beta * sin^2(alpha * x); the thread's share by params->ith.
void nabla_compute_forward_snake_fused(const struct nabla_compute_params * params,
                                       const struct nabla_snake_operands * ops, struct nabla_tensor * dst);
// The same chain read through a transpose by the node after it (a CONT, or a zero PAD of the
// time axis): writes x's snake channel-major into that node's dst (C, lead + T + trail), the lead
// and trailing rows zero.
void nabla_compute_forward_snake_fused_transposed(const struct nabla_compute_params * params,
                                                  const struct nabla_snake_operands * ops, struct nabla_tensor * dst,
                                                  int64_t lead);

// ---------------------------------------------------------------------------------------------
// rotary position embedding
// ---------------------------------------------------------------------------------------------

void nabla_compute_forward_rope(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_rope_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// ---------------------------------------------------------------------------------------------
// entries of the op switch (one per operation, named after the op)
// ---------------------------------------------------------------------------------------------

void nabla_compute_forward_add(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_add_id(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_acc(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sum(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sum_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_cumsum(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_mean(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_argmax(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_count_equal(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_repeat(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_repeat_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_concat(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_silu_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_out_prod(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_scale(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_set(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_diag(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_soft_max(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_soft_max_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_clamp(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_conv_transpose_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_im2col(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_im2col_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_im2col_3d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_col2im_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_conv_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_conv_3d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_conv_2d_dw(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_conv_transpose_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_pool_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_pool_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_pool_2d_back(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_upscale(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_pad(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_pad_reflect_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_roll(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_arange(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_timestep_embedding(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_argsort(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_top_k(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_leaky_relu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_tri(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_fill(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_flash_attn_ext(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_ssm_conv(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_ssm_scan(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_win_part(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_win_unpart(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_get_rel_pos(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_add_rel_pos(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_rwkv_wkv6(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gated_linear_attn(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_rwkv_wkv7(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_solve_tri(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gated_delta_net(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_lightning_indexer(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_dsv4_hc_comb(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_dsv4_hc_pre(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_dsv4_hc_post(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_top_k_mask(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_unary(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_custom(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_map_custom1(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_map_custom2(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_map_custom3(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_cross_entropy_loss(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_cross_entropy_loss_back(const struct nabla_compute_params * params,
                                                   struct nabla_tensor * dst);
void nabla_compute_forward_opt_step_adamw(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_opt_step_sgd(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_glu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
// Elements [e0, e1) of every row of an f32 GLU, e0 and e1 multiples of eight or e1 the row's end:
// the bits the node gives them (see glu_range in ops-glu.cpp).
void nabla_compute_forward_glu_elems(struct nabla_tensor * dst, int64_t e0, int64_t e1);
void nabla_compute_forward_sleep(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_mul_mat(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_mul_mat_id(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_mul_mat_fwht(const struct nabla_compute_params * params, struct nabla_tensor * dst);
// Whether a team of nth, with wsize bytes of work buffer, computes the MUL_MAT node dst of one
// activation row (or of a few, where the weight's extra buffer type says so) with no barrier and
// no part of the work buffer but each thread's own slice, which then holds src1 converted to
// *src1_type (NABLA_TYPE_COUNT: src1 is read as it is). Such products of the same rows may follow
// one another without a barrier, each thread converting the rows once.
bool nabla_cpu_mul_mat_alone(const struct nabla_tensor * dst, int nth, size_t wsize, bool use_ref,
                             enum nabla_type * src1_type);
// The weight bytes [*p, *p + *n) that share ith of such a product reads first, from its first
// chunk; false when the product is not one (then nothing is known of its order).
bool nabla_cpu_mul_mat_first_weights(const struct nabla_tensor * dst, int ith, int nth, size_t wsize, bool use_ref,
                                     const char ** p, size_t * n);
// The chunks of such a product for a team of nth (see nabla_cpu_row_chunks), of its one row or of
// the few rows its extra buffer type takes at once: the same chunks, each giving the same bytes,
// as the product computes itself; false when it is not such a product.
bool nabla_cpu_mul_mat_row_chunks(const struct nabla_tensor * dst, int nth, size_t wsize, bool use_ref,
                                  struct nabla_cpu_row_chunks * rc);
// The activation rows as the chunks rc read them, in buf (row_bytes of room): converted, or
// copied when the product reads its row as it is.
const char * nabla_cpu_mul_mat_row_convert(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc,
                                           char * buf);
// Part `part` of `parts` of those converted rows, whole blocks of its type in row order (parts
// together the rows, each the bytes the whole conversion has there): its bytes
// [*off, *off + *len) of the rows, converted into buf at that offset unless buf is null. False when
// the chunks read the rows as they are, or they are not packed rows one after another.
bool nabla_cpu_mul_mat_row_part(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc, int part,
                                int parts, char * buf, size_t * off, size_t * len);
// The output elements [*e0, *e1) of chunk c of rc, without computing it.
void nabla_cpu_mul_mat_row_range(const struct nabla_cpu_row_chunks & rc, int64_t c, int64_t * e0, int64_t * e1);
// Computes chunk c of rc from those rows into out (row r's elements from out + r * rc.max_len), and
// gives the output elements it holds of each row, [*e0, *e1): empty for a chunk past the end.
void nabla_cpu_mul_mat_row_chunk(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc, int64_t c,
                                 const char * row, float * out, int64_t * e0, int64_t * e1);
void nabla_compute_forward_flash_attn_back(const struct nabla_compute_params * params, bool masked,
                                           struct nabla_tensor * dst);

// ---------------------------------------------------------------------------------------------
// parts of operations that tests and sibling files reach directly
// ---------------------------------------------------------------------------------------------

// Flash attention (ops-flash-attn.cpp). The forward chooses the path (one-row, split-KV, tiled) and
// distributes the rows or keys over the team.
void nabla_flash_attn_ext_forward(const struct nabla_compute_params * params, struct nabla_tensor * dst);
// 2 when the forward can run as two halves, each with no barrier inside (params->pass 0, then 1,
// after every share of the first has finished): a decode step's query rows (one, or one for each
// of a few streams) with their keys split among the team, whose slices' records are merged after,
// where the merge cannot be done by the slices' last writers (too many head groups to count);
// else 1. Needs the node loop's preset counter.
int nabla_flash_attn_ext_passes(const struct nabla_compute_params * params, const struct nabla_tensor * dst);
// Whether the forward splits the keys and the writer of each head group's last slice merges the
// group's records: one phase with no barrier inside (needs the node loop's preset counter).
bool nabla_flash_attn_ext_slices_merge(const struct nabla_compute_params * params, const struct nabla_tensor * dst);
// Query rows [ir0, ir1) over key positions [ic0, ic1). With rec == nullptr writes finished output
// rows; otherwise writes [M, S, unnormalised accumulator] of row ir at rec + ir * rec_stride floats.
void nabla_flash_attn_ext_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                               int64_t ir1, int64_t ic0, int64_t ic1, float * rec, int64_t rec_stride);
// The work buffer a split-KV node of N x ne3 query rows (2 to 16, of sequences of their own)
// needs beyond a single row's for its slices' records, on a team of n_tasks; 0 for other counts.
size_t nabla_flash_attn_ext_split_rows_bytes(int64_t N, int64_t ne3, int64_t n_head, int64_t n_kv, int64_t DV,
                                             int n_tasks);
// Rows [ir0, ir1) in tiles of up to 64 rows of one head, each against 64 keys at a time with two
// small matrix products.
void nabla_flash_attn_ext_tiled(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                                int64_t ir1);
// The work buffer one thread of the tiled path uses (the node's work size is this per thread, plus
// a cache line each).
size_t nabla_flash_attn_ext_tile_bytes(int64_t DK, int64_t DV);
// How the tiled path cuts the query rows among the team: tiles of at most 64 rows, none across a
// head, a head's N rows shared evenly among its tiles, made smaller (down to 8 rows) while there
// are fewer than two tiles a thread. Tile t of head h holds rows [t * tile_rows, (t + 1) *
// tile_rows) of the head, cut at N.
struct nabla_fa_tile_plan {
    int64_t tiles_per_head = 0;
    int64_t tile_rows = 0;
    int64_t n_tiles = 0;
};
nabla_fa_tile_plan nabla_fa_plan_tiles(int64_t N, int64_t n_heads, int nth);
// C[M x N] += A[M x K] * B[K x N], row-major f32 with rows ldc, lda and ldb floats apart; each
// element adds its K products in ascending k order by fused multiply-add.
void nabla_gemm_acc_f32(float * C, int ldc, const float * A, int lda, const float * B, int ldb, int M, int K, int N);

// The Walsh-Hadamard form of a marked matrix product (ops-fwht.cpp): y = (H_n / sqrt(n)) x for
// every row of src[1], src[0] (the Hadamard matrix) unread. F32 or F16 activations.
void nabla_compute_forward_fwht(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// Divides each column of a row-major 4 x 4 matrix by its sum plus eps (sum started at eps)
// (ops-hyper-connection.cpp).
void nabla_dsv4_hc_normalize_cols(float * m, float eps);
