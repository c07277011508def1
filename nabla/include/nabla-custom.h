#pragma once
// Graph nodes that carry their own CPU compute function (op CUSTOM), and the library
// operations built that way: depth mixing, the relative-position attention mask, the fused
// norms, token-shift mixes and time-mix pieces of the RWKV layers, the depthwise 1-D convolution
// of the audio decoders, and the block maxima of key scores that choose the blocks of
// block-sparse attention.
//
// The CPU backend calls the stored function once on each of its worker threads with that
// thread's index and the team size; the function splits the work itself and must write
// disjoint parts of the result. Backends with their own kernels for the library operations
// recognise them by the function pointer stored in the node.
#include "nabla.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nabla_custom_compute_fn)(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// The first 24 bytes of op_params of every CUSTOM node (words 0-1 fun, word 2 n_tasks,
// word 3 unused, words 4-5 userdata; pointer halves low word first).
struct nabla_custom_params {
    nabla_custom_compute_fn fun;
    int32_t                 n_tasks;   // threads that may run fun; -1: all of the backend's
    void *                  userdata;  // handed unchanged to fun
};

// Reads the record of a CUSTOM node.
struct nabla_custom_params nabla_get_custom_params(const struct nabla_tensor * node);

// A CUSTOM node of the given type and shape over args[0 .. n_args-1] (n_args < NABLA_MAX_SRC).
struct nabla_tensor * nabla_custom_4d(struct nabla_context * ctx, enum nabla_type type,
                                      int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                      struct nabla_tensor ** args, int n_args,
                                      nabla_custom_compute_fn fun, int n_tasks, void * userdata);

// Depth mixing: for every token and every one of the n_q queries, a soft-max weighted sum of the
// RMS-normalised rows of the earlier block outputs and of cur, weighted by their scaled dot
// product with the query. query [n_embd, n_q, 1 or n_tokens], cur and every block
// [n_embd, n_tokens], at most NABLA_MAX_SRC - 3 blocks. Result f32 [n_embd, n_q, n_tokens, 1].
struct nabla_tensor * nabla_depth_mix(struct nabla_context * ctx, struct nabla_tensor * query,
                                      struct nabla_tensor * cur, struct nabla_tensor ** blocks,
                                      int n_blocks, float eps);

// Relative-position attention mask: mask plus a learned per-head bias chosen by the bucket of
// every key position, in half precision. W [d, n_bucket], R [d, n_head, n_rows],
// sinks [n_head, n_rows], rel_pos i32 [n_kv, n_rows], mask f16/f32 [n_kv, >= nr, 1, n_stream]
// with nr = n_rows / n_stream. Result f16 [n_kv, nr, n_head, n_stream].
struct nabla_tensor * nabla_kq_mask_rel_pos(struct nabla_context * ctx, struct nabla_tensor * W,
                                            struct nabla_tensor * R, struct nabla_tensor * sinks,
                                            struct nabla_tensor * rel_pos, struct nabla_tensor * mask);

// The CPU compute functions stored in the two nodes above.
void nabla_depth_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_kq_mask_rel_pos_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// Layer norm of every ne[0]-row of x (f32, rows contiguous) times w plus b, one node. w and b
// (either may be NULL) are f32 holding k rows of ne[0]: input row r uses row r % k, so an
// [n_embd] vector serves every token and a [head_size * n_head] one a per-head group norm of
// x [head_size, n_head, n_tokens]. Result f32 of x's shape.
struct nabla_tensor * nabla_norm_affine(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * w,
                                        struct nabla_tensor * b, float eps);

// Token-shift interpolation, one node: slice s of the result is x + (prev - x) * (mu_s + delta_s)
// for every token. x and prev f32 [E, n1, n2] with contiguous rows (prev may be a strided view);
// each of the n_mu tensors mus is f32 with k rows of E and gives the next k slices (at most 64
// in all); delta (NULL for none) is f32 [E, n1 * n2, S] contiguous. Result f32 [E, n1 * n2, S].
struct nabla_tensor * nabla_token_shift_mix(struct nabla_context * ctx, struct nabla_tensor * x,
                                            struct nabla_tensor * prev, struct nabla_tensor ** mus, int n_mu,
                                            struct nabla_tensor * delta);

void nabla_norm_affine_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_token_shift_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// The keys of the RWKV-7 recurrence in one node. With a = sigmoid(a_lora + a0) and kk the
// removal key k * k_k scaled to unit length per head (lengths below 1e-12 count as 1e-12):
// slice 0 the key k + (a * k * k_a - k * k_a), slice 1 -kk, slice 2 kk * a. k and a_lora f32
// [E, ...] contiguous, k_k, k_a and a0 f32 [E]. Result f32 [E, T, 3], T = tokens of k.
struct nabla_tensor * nabla_rwkv7_keys(struct nabla_context * ctx, struct nabla_tensor * k, struct nabla_tensor * k_k,
                                       struct nabla_tensor * k_a, struct nabla_tensor * a_lora,
                                       struct nabla_tensor * a0, int64_t head_size);

// The RWKV-7 time-mix output in one node: the recurrence output y, per head layer-normed (eps)
// times ln_w plus ln_b when both are given, plus v times the head's sum of k * r * r_k, times g
// when given. y, r, k, v and g f32 [E, ...] contiguous, r_k, ln_w, ln_b f32 [E].
// Result f32 [E, T].
struct nabla_tensor * nabla_rwkv7_output(struct nabla_context * ctx, struct nabla_tensor * y, struct nabla_tensor * r,
                                         struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * r_k,
                                         struct nabla_tensor * ln_w, struct nabla_tensor * ln_b,
                                         struct nabla_tensor * g, int64_t head_size, float eps);

// The RWKV decays from the low-rank output w_lora (f32 [E, ...] contiguous) and the base w0
// (f32 [E]), u = w_lora + w0: RWKV-6 exp(-exp(u)), RWKV-7 exp(-0.606531 * sigmoid(u)).
// Result f32 [E, T].
enum nabla_rwkv_decay_kind {
    NABLA_RWKV_DECAY_EXP_EXP = 6,
    NABLA_RWKV_DECAY_SIGMOID = 7,
};
struct nabla_tensor * nabla_rwkv_decay(struct nabla_context * ctx, struct nabla_tensor * w_lora,
                                       struct nabla_tensor * w0, enum nabla_rwkv_decay_kind kind);

// RWKV-7's value residual: v + (v_first - v) * sigmoid(v_lora + v0). v, v_first and v_lora f32
// [E, ...] contiguous, v0 f32 [E]. Result f32 [E, T].
struct nabla_tensor * nabla_rwkv7_value_mix(struct nabla_context * ctx, struct nabla_tensor * v,
                                            struct nabla_tensor * v_first, struct nabla_tensor * v_lora,
                                            struct nabla_tensor * v0);

void nabla_rwkv7_keys_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_rwkv7_output_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
// The RWKV channel-mix's squared ReLU max(x, 0)^2 of x (f32 contiguous). Result f32 [E, T].
struct nabla_tensor * nabla_rwkv_relu_sqr(struct nabla_context * ctx, struct nabla_tensor * x);

// RWKV-6's channel-mix output with the residual: (sigmoid(r) * val + res) * scale. r, val and res
// f32 [E, ...] contiguous. Result f32 [E, T].
struct nabla_tensor * nabla_rwkv6_channel_out(struct nabla_context * ctx, struct nabla_tensor * r,
                                              struct nabla_tensor * val, struct nabla_tensor * res, float scale);

void nabla_rwkv_decay_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_rwkv7_value_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_rwkv_relu_sqr_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_rwkv6_channel_out_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// The depthwise 1-D convolution, one node: y[t, c] = sum over taps j of x[t + j d, c] w[j, c],
// each product rounded and added in tap order (as K product and sum nodes would). x f32 [N, C]
// with dense rows (row stride free), w f32 [K, C] contiguous, d >= 1. Result f32 [N - (K - 1) d, C].
struct nabla_tensor * nabla_conv_1d_dw_taps(struct nabla_context * ctx, struct nabla_tensor * x,
                                            struct nabla_tensor * w, int dilation);

void nabla_conv_1d_dw_taps_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// The same convolution over a channel-major x f32 [C, N] (contiguous) after the history hist
// f32 [C, H] (NULL for none), read as if the two were one signal [C, H + N], plus the bias b (f32,
// C values, NULL for none) added after the taps. w f32 [K, C] contiguous. Result f32
// [C, H + N - (K - 1) d].
struct nabla_tensor * nabla_conv_1d_dw_taps_cm(struct nabla_context * ctx, struct nabla_tensor * x,
                                               struct nabla_tensor * hist, struct nabla_tensor * w,
                                               struct nabla_tensor * b, int dilation);

// The overlap-add of a transposed convolution of stride s, channel-major: cols f32 [K C_out, T]
// (contiguous; row k C_out + o of column t is tap k of output channel o for input time t) folded to
// f32 [C_out, s T + K - s], column tau the sum over input times t ascending of tap tau - t s, then
// plus column tau of hist f32 [C_out, K - s] (the overlap carried from before; NULL for none) for
// tau < K - s, then plus the bias b (f32, C_out values, NULL for none) for tau < s T. The last K - s
// columns are the overlap to carry on.
struct nabla_tensor * nabla_conv_transpose_1d_fold_cm(struct nabla_context * ctx, struct nabla_tensor * cols,
                                                      struct nabla_tensor * hist, struct nabla_tensor * b,
                                                      int64_t c_out, int stride);

void nabla_conv_1d_dw_taps_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
// The kernel-1 convolution over a channel-major x f32 [C_in, T] (contiguous): res + (w^T x + b),
// w f32 [C_in, C_out] contiguous (input channels innermost), b f32 of C_out values and res f32
// [C_out, T] contiguous (either NULL for none). The product walks the input channels in order with
// each output column's channels in vector lanes, so a short C_in over a long signal runs at the
// rate of the multiply-adds. Result f32 [C_out, T].
struct nabla_tensor * nabla_conv_1d_pointwise_cm(struct nabla_context * ctx, struct nabla_tensor * x,
                                                 struct nabla_tensor * w, struct nabla_tensor * b,
                                                 struct nabla_tensor * res);
// Whether this build computes nabla_conv_1d_pointwise_cm for C_out outputs with vector tiles.
bool nabla_conv_1d_pointwise_cm_vectorized(int64_t c_out);
void nabla_conv_1d_pointwise_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_conv_transpose_1d_fold_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// Block maxima of key scores in position order, one node: for every block of block_size
// positions, stream s and query head h, the maximum over the block's positions p of
// dot(k[cells[p]], q_h) + mask[p], f32 accumulation. Positions whose mask is -inf (or whose cell
// is outside k) are not read; a block without any other position gives -inf. k [D, n_cells,
// n_stream] f32, f16 or bf16 with contiguous rows, q f32 [D, H, n_stream] with contiguous rows,
// cells i32 and mask f32 [n_pos, n_stream] with contiguous rows, n_pos a multiple of block_size.
// Result f32 [n_pos / block_size, H, 1, n_stream].
struct nabla_tensor * nabla_block_max_scores(struct nabla_context * ctx, struct nabla_tensor * k,
                                             struct nabla_tensor * q, struct nabla_tensor * cells,
                                             struct nabla_tensor * mask, int64_t block_size);

void nabla_block_max_scores_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

// The rows of the chosen blocks, one node: for the top-k block indices top i32 [B, H, 1,
// n_stream] of every head h < G and stream s, the rows src[:, h, cells[top[j, h, s] * block_size
// + o, s], s] for o = 0 .. block_size - 1, in order. src [D, G, n_cells, n_stream] with contiguous
// rows (a KV cache view), cells i32 [n_pos, n_stream] as for nabla_block_max_scores. Rows of an
// index outside the blocks or a cell outside src are zeros. Result [D, block_size * B, 1,
// H * n_stream] of src's type, f16 for a quantized src.
struct nabla_tensor * nabla_gather_block_rows(struct nabla_context * ctx, struct nabla_tensor * src,
                                              struct nabla_tensor * top, struct nabla_tensor * cells,
                                              int64_t block_size);

// The values of the chosen blocks in half precision, one node: values f32 [n_pos, n_stream] with
// contiguous rows (an additive mask over positions), top as above; -inf for an index outside the
// blocks. Result f16 [block_size * B, 1, 1, H * n_stream].
struct nabla_tensor * nabla_gather_block_values(struct nabla_context * ctx, struct nabla_tensor * values,
                                                struct nabla_tensor * top, int64_t block_size);

void nabla_gather_block_rows_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);
void nabla_gather_block_values_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata);

#ifdef __cplusplus
}
#endif
