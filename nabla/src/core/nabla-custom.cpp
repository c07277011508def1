// CUSTOM nodes: the constructor that stores a caller's compute function in a node, and the two
// library operations built on it (depth mixing and the relative-position attention mask) with
// their CPU compute functions.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

// Reads back the layout that nabla_custom_4d writes: the function pointer starts at word 0,
// n_tasks sits in word 2 and the user data starts at word 4. Words are 32 bits wide, so a 64-bit
// pointer covers two of them, and both functions must change together.
struct nabla_custom_params nabla_get_custom_params(const struct nabla_tensor * node) {
    struct nabla_custom_params p;
    p.fun      = (nabla_custom_compute_fn) nabla_get_op_params_ptr(node, 0);
    p.n_tasks  = node->op_params[2];
    p.userdata = nabla_get_op_params_ptr(node, 4);
    return p;
}

// Allocates the result, packs the callback, task count and user data into the parameter words, and
// records the operands. The callback gets no separate argument list; it finds its inputs again
// through dst->src, in the order given in args.
struct nabla_tensor * nabla_custom_4d(struct nabla_context * ctx, enum nabla_type type,
                                      int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                      struct nabla_tensor ** args, int n_args,
                                      nabla_custom_compute_fn fun, int n_tasks, void * userdata) {
    // The strict bound keeps at least the last source slot out of use, so a callback that counts
    // its inputs up to the first null slot, as nabla_depth_mix_compute does, finds an end.
    NABLA_ASSERT(n_args < NABLA_MAX_SRC);

    struct nabla_tensor * result = nabla_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);

    // Words are written one by one so the padding word and words 6.. stay 0.
    nabla_set_op_params_ptr(result, 0, (const void *) fun);
    result->op_params[2] = n_tasks;
    nabla_set_op_params_ptr(result, 4, userdata);

    result->op = NABLA_OP_CUSTOM;
    for (int i = 0; i < n_args; ++i) {
        result->src[i] = args[i];
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// depth mixing
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_depth_mix(struct nabla_context * ctx, struct nabla_tensor * query,
                                      struct nabla_tensor * cur, struct nabla_tensor ** blocks,
                                      int n_blocks, float eps) {
    // Query and cur take two slots, so the largest n_blocks gives NABLA_MAX_SRC - 1 arguments,
    // just inside the limit that nabla_custom_4d asserts. Zero blocks is valid and mixes cur
    // alone.
    NABLA_ASSERT(n_blocks >= 0 && n_blocks <= NABLA_MAX_SRC - 3);
    NABLA_ASSERT(query->type == NABLA_TYPE_F32 && cur->type == NABLA_TYPE_F32);
    NABLA_ASSERT(cur->ne[2] == 1 && cur->ne[3] == 1 && cur->nb[0] == sizeof(float));

    const int64_t n_embd   = cur->ne[0];
    const int64_t n_tokens = cur->ne[1];
    // The query has either one plane shared by all tokens or one plane per token; the compute
    // function tells the two apart by ne[2]. Its ne[1] is free and sets how many mixes each token
    // gets.
    NABLA_ASSERT(query->ne[0] == n_embd && query->nb[0] == sizeof(float) && (query->ne[2] == 1 || query->ne[2] == n_tokens) && query->ne[3] == 1);
    for (int b = 0; b < n_blocks; ++b) {
        // Blocks need dense elements within a row, but their rows may lie apart, because the
        // compute function steps between rows with each block's own nb[1].
        NABLA_ASSERT(blocks[b]->type == NABLA_TYPE_F32 && nabla_are_same_shape(blocks[b], cur) && blocks[b]->nb[0] == sizeof(float));
    }

    struct nabla_tensor * args[NABLA_MAX_SRC];
    args[0] = query;
    args[1] = cur;
    for (int b = 0; b < n_blocks; ++b) {
        args[2 + b] = blocks[b];
    }

    // eps travels as its bit pattern in the user-data word, not as a pointer to it
    uint32_t eps_bits;
    // Copying the bytes keeps the exact bits without a pointer cast between unrelated types; 1.0f
    // becomes 0x3F800000. The compute function reverses the same two steps.
    memcpy(&eps_bits, &eps, sizeof(eps_bits));
    void * userdata = (void *) (uintptr_t) eps_bits;

    return nabla_custom_4d(ctx, NABLA_TYPE_F32, n_embd, query->ne[1], n_tokens, 1, args, 2 + n_blocks,
                           nabla_depth_mix_compute, -1, userdata);
}

// For each token, normalises the rows, scores them against each query row, turns the scores into
// soft-max weights and writes the weighted sum. Threads share no writable data: with nth = 4,
// thread 1 handles tokens 1, 5, 9 and so on, and each token has its own part of dst.
void nabla_depth_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 && nabla_is_contiguous(dst));

    const int64_t n_embd   = dst->ne[0];
    const int64_t n_q      = dst->ne[1];
    const int64_t n_tokens = dst->ne[2];

    const uint32_t eps_bits = (uint32_t) (uintptr_t) userdata;
    float eps;
    memcpy(&eps, &eps_bits, sizeof(eps));

    const float inv_sqrt_d = 1.0f / sqrtf((float) n_embd);

    // rows to mix: cur plus the consecutive blocks after it
    int n = 1;
    // src[1] is cur and is counted from the start; the scan stops at the first null slot or the
    // end of the array. With two blocks, slots 1 to 3 are filled and n becomes 3.
    while (n + 1 < NABLA_MAX_SRC && dst->src[n + 1] != nullptr) {
        ++n;
    }

    const struct nabla_tensor * query = dst->src[0];

    // row j of the mix comes from src[n - j]: the last block first, cur last
    const struct nabla_tensor * rows[NABLA_MAX_SRC];
    // With n = 3 the order is src[3], src[2], src[1]. The order reaches the result, since the
    // float sums below round differently when their terms are rearranged.
    for (int j = 0; j < n; ++j) {
        rows[j] = dst->src[n - j];
    }

    if (ith >= n_tokens) {
        return;   // no token for this thread: nothing to allocate
    }

    // Each thread holds one token's n normalised rows here. An n_embd of 0 still asks for a
    // non-zero size, because malloc(0) may return null and would then be taken for a lack of
    // memory.
    float * scratch = (float *) malloc(sizeof(float) * (size_t) n * (size_t) (n_embd > 0 ? n_embd : 1));
    if (scratch == nullptr) {
        NABLA_ABORT("nabla_depth_mix_compute: out of memory (%d x %lld floats)", n, (long long) n_embd);
    }
    float score[NABLA_MAX_SRC];
    float e[NABLA_MAX_SRC];

    for (int64_t t = ith; t < n_tokens; t += nth) {
        // RMS-normalise every row without a learned scale
        for (int j = 0; j < n; ++j) {
            const float * x = (const float *) ((const char *) rows[j]->data + t * rows[j]->nb[1]);
            const double sum = nabla_dot_f32_in_order_f64(n_embd, x, x);
            const double mean = sum / (double) n_embd;
            // eps is added to the mean square before the root, so with a positive eps a row of
            // zeros gets a finite factor instead of a division by zero. For x = [3, 4] and eps = 0
            // the mean is 12.5 and s is about 0.283.
            const float  v    = (float) mean + eps;
            const float  s    = 1.0f / sqrtf(v);
            float * out = scratch + (size_t) j * (size_t) n_embd;
            for (int64_t k = 0; k < n_embd; ++k) {
                out[k] = s * x[k];
            }
        }

        // A query with a single plane is reused for each token; otherwise token t reads plane t.
        const int64_t plane = query->ne[2] != 1 ? t : 0;
        for (int64_t q = 0; q < n_q; ++q) {
            const float * y = (const float *) ((const char *) query->data + q * query->nb[1] + plane * query->nb[2]);

            // The largest score is subtracted before the exponential, so the largest exponent is 0
            // and expf cannot overflow. Scores 1 and 3 give e = 0.135 and 1, S = 1.135 and weights
            // of about 0.12 and 0.88.
            float m = -INFINITY;
            for (int j = 0; j < n; ++j) {
                const float * r = scratch + (size_t) j * (size_t) n_embd;
                const double dot = nabla_dot_f32_in_order_f64(n_embd, r, y);
                score[j] = (float) dot * inv_sqrt_d;
                if (score[j] > m) {
                    m = score[j];
                }
            }
            float S = 0.0f;
            for (int j = 0; j < n; ++j) {
                e[j] = expf(score[j] - m);
                S += e[j];
            }

            float * out = (float *) dst->data + (t * n_q + q) * n_embd;
            for (int64_t k = 0; k < n_embd; ++k) {
                float acc = 0.0f;
                for (int j = 0; j < n; ++j) {
                    // The sum runs over the normalised rows in scratch, not over the raw inputs.
                    // The query itself is used as it comes.
                    acc += (e[j] / S) * scratch[(size_t) j * (size_t) n_embd + (size_t) k];
                }
                out[k] = acc;
            }
        }
    }

    free(scratch);
}

// ---------------------------------------------------------------------------------------------
// relative-position attention mask
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_kq_mask_rel_pos(struct nabla_context * ctx, struct nabla_tensor * W,
                                            struct nabla_tensor * R, struct nabla_tensor * sinks,
                                            struct nabla_tensor * rel_pos, struct nabla_tensor * mask) {
    // R, sinks and rel_pos list the query rows of all streams one after another, while mask keeps
    // streams in dimension 3. Twelve rows over three streams therefore give nr = 4 rows per
    // stream.
    const int64_t n_rows   = R->ne[2];
    const int64_t n_stream = mask->ne[3];
    const int64_t n_head   = R->ne[1];
    const int64_t n_kv     = mask->ne[0];

    // W must be fully contiguous because the compute function indexes it as a flat array, i * d;
    // the other operands are reached through their strides.
    NABLA_ASSERT(W->type == NABLA_TYPE_F32 && nabla_is_contiguous(W) && W->ne[2] == 1 && W->ne[3] == 1);
    NABLA_ASSERT(R->type == NABLA_TYPE_F32 && R->nb[0] == sizeof(float) && R->ne[0] == W->ne[0] && R->ne[3] == 1);
    NABLA_ASSERT(mask->type == NABLA_TYPE_F16 || mask->type == NABLA_TYPE_F32);
    NABLA_ASSERT(mask->ne[2] == 1 && n_rows % n_stream == 0);
    const int64_t nr = n_rows / n_stream;
    // The mask may have more rows than nr; the surplus is never read.
    NABLA_ASSERT(mask->ne[1] >= nr && mask->nb[0] == nabla_type_size(mask->type));
    NABLA_ASSERT(sinks->type == NABLA_TYPE_F32 && sinks->nb[0] == sizeof(float) && sinks->ne[0] == n_head && sinks->ne[1] == n_rows);
    NABLA_ASSERT(rel_pos->type == NABLA_TYPE_I32 && rel_pos->nb[0] == sizeof(int32_t) && rel_pos->ne[0] == n_kv && rel_pos->ne[1] == n_rows);

    struct nabla_tensor * args[5] = { W, R, sinks, rel_pos, mask };
    return nabla_custom_4d(ctx, NABLA_TYPE_F16, n_kv, nr, n_head, n_stream, args, 5,
                           nabla_kq_mask_rel_pos_compute, -1, nullptr);
}

// Adds a learned bias, chosen by relative position, to the attention mask and stores the sum as
// F16. The unit of work is one output row, that is one head and one query row, and threads take
// these in strides of nth.
void nabla_kq_mask_rel_pos_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    (void) userdata;

    const struct nabla_tensor * W       = dst->src[0];
    const struct nabla_tensor * R       = dst->src[1];
    const struct nabla_tensor * sinks   = dst->src[2];
    const struct nabla_tensor * rel_pos = dst->src[3];
    const struct nabla_tensor * mask    = dst->src[4];

    const int64_t n_kv     = dst->ne[0];
    const int64_t nr       = dst->ne[1];
    const int64_t n_head   = dst->ne[2];
    const int64_t n_stream = dst->ne[3];
    const int64_t d        = W->ne[0];
    const int64_t n_bucket = W->ne[1];

    const int64_t total = n_stream * n_head * nr;
    if (ith >= total) {
        return;
    }

    float * bias = (float *) malloc(sizeof(float) * (size_t) (n_bucket + 1));
    if (bias == nullptr) {
        NABLA_ABORT("nabla_kq_mask_rel_pos_compute: out of memory (%lld floats)", (long long) (n_bucket + 1));
    }

    const bool mask_f16 = mask->type == NABLA_TYPE_F16;

    // Head varies fastest. With n_head = 2 and nr = 3, h = 9 gives head 1 and l = 4, which is row
    // 1 of stream 1.
    for (int64_t h = ith; h < total; h += nth) {
        const int64_t head   = h % n_head;
        const int64_t l      = h / n_head;   // query row over all streams
        const int64_t stream = l / nr;
        const int64_t row    = l % nr;

        const float sink = *(const float *) ((const char *) sinks->data + l * sinks->nb[1] + head * sizeof(float));
        const float * r  = (const float *) ((const char *) R->data + head * R->nb[1] + l * R->nb[2]);

        // The bias depends on the bucket and not on the key, so it is worked out once per bucket
        // here and only looked up in the loop over n_kv.
        for (int64_t i = 0; i < n_bucket; ++i) {
            const float * w = (const float *) W->data + i * d;
            const float sum = nabla_dot_f32_in_order(d, w, r);
            bias[i] = sum - sink;
        }
        bias[n_bucket] = -sink;   // the extra bucket has no learned term

        const char *    mrow = (const char *) mask->data + row * mask->nb[1] + stream * mask->nb[3];
        const int32_t * prow = (const int32_t *) ((const char *) rel_pos->data + l * rel_pos->nb[1]);
        nabla_fp16_t *  out  = (nabla_fp16_t *) ((char *) dst->data + row * dst->nb[1] + head * dst->nb[2] + stream * dst->nb[3]);

        for (int64_t x = 0; x < n_kv; ++x) {
            const float m = mask_f16 ? nabla_fp16_to_fp32(((const nabla_fp16_t *) mrow)[x]) : ((const float *) mrow)[x];
            int64_t b = prow[x];
            // Indices are clamped rather than rejected: with n_bucket = 32, -5 becomes 0 and 40
            // becomes 32, the extra entry that holds just -sink.
            b = b < 0 ? 0 : (b > n_bucket ? n_bucket : b);
            // A mask value of -infinity stays -infinity after a finite bias is added, so blocked
            // positions remain blocked.
            out[x] = nabla_fp32_to_fp16(m + bias[b]);
        }
    }

    free(bias);
}
