#pragma once
// Graph nodes that carry their own CPU compute function (op CUSTOM), and the two library
// operations built that way: depth mixing and the relative-position attention mask.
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

#ifdef __cplusplus
}
#endif
