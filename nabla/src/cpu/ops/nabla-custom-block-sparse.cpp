// The block choice of block-sparse attention as CUSTOM nodes. Block maxima of dot-product scores
// over cached keys taken in position order: scoring every position into a tensor, gathering it
// into position order, masking and max-pooling it costs several passes and team barriers over data
// that grows with the context, while this node reads each visible key once, in its stored type,
// and keeps only the running maximum of its block. Then the rows and mask values of the chosen
// blocks, each gathered in one node instead of a chain of index arithmetic, gathers and casts.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include "elem-io.h"
#include "cpu/vec/simd-mappings.h"

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Heads scored together over one key row: their accumulators stay in registers.
constexpr int64_t k_head_group = 4;

// Scores of the key row k (D elements of T) against NH query rows q + h * q_stride, f32 lanes with
// two accumulators per head.
template <typename T, int NH> void score_heads(const T * k, const float * q, size_t q_stride, int64_t D, float * out) {
    using io = nabla_elem::io<T>;
    __m256 a0[NH], a1[NH];
    NABLA_UNROLL
    for (int h = 0; h < NH; ++h) {
        // Zeroed before the loops because the 8-wide loop may not run and the final sum reads both
        // accumulators of each head whatever D is.
        a0[h] = _mm256_setzero_ps();
        a1[h] = _mm256_setzero_ps();
    }
    int64_t i = 0;
    // The index i runs on through all three loops. With D = 28 this loop covers 0 to 15, the next
    // one 16 to 23, and the scalar tail 24 to 27.
    for (; i + 16 <= D; i += 16) {
        // The key is loaded, and widened to f32 if its type needs it, once for all NH heads; only
        // the query load is repeated per head.
        const __m256 k0 = io::load8(k + i), k1 = io::load8(k + i + 8);
        NABLA_UNROLL
        for (int h = 0; h < NH; ++h) {
            a0[h] = _mm256_fmadd_ps(k0, _mm256_loadu_ps(q + h * q_stride + i), a0[h]);
            a1[h] = _mm256_fmadd_ps(k1, _mm256_loadu_ps(q + h * q_stride + i + 8), a1[h]);
        }
    }
    // Fewer than 16 elements are left here, so this runs at most once and needs only the first
    // accumulator.
    for (; i + 8 <= D; i += 8) {
        const __m256 k0 = io::load8(k + i);
        NABLA_UNROLL
        for (int h = 0; h < NH; ++h) {
            a0[h] = _mm256_fmadd_ps(k0, _mm256_loadu_ps(q + h * q_stride + i), a0[h]);
        }
    }
    NABLA_UNROLL
    for (int h = 0; h < NH; ++h) {
        float sum = nabla_simd::hsum_halves(_mm256_add_ps(a0[h], a1[h]));
        // Starts at i, the first element the vector loops left over, and adds nothing when D is a
        // multiple of 8.
        for (int64_t j = i; j < D; ++j) {
            sum += io::load(k + j) * q[h * q_stride + j];
        }
        out[h] = sum;
    }
}

// Fills dst (blocks, heads, 1, streams) with the largest value of dot(key, query) + mask over the
// d positions of each block. Keys are (D, cells, streams), so one key row serves all heads of its
// stream and is scored against them in groups.
template <typename T> void block_max_scores(struct nabla_tensor * dst, int ith, int nth, int64_t d) {
    const struct nabla_tensor * k = dst->src[0];
    const struct nabla_tensor * q = dst->src[1];
    const struct nabla_tensor * cells = dst->src[2];
    const struct nabla_tensor * mask = dst->src[3];

    const int64_t D = k->ne[0];
    const int64_t n_cells = k->ne[1];
    const int64_t H = q->ne[1];
    const int64_t n_stream = q->ne[2];
    const int64_t n_blocks = dst->ne[0];
    // score_heads steps between query rows in floats, not bytes; the builder asserts that the byte
    // stride divides evenly.
    const size_t q_stride = q->nb[1] / sizeof(float);

    using score_fn = void (*)(const T *, const float *, size_t, int64_t, float *);
    // Indexed by head count minus one, so a last group smaller than k_head_group gets a kernel
    // that reads only the query rows that exist.
    static constexpr score_fn by_count[k_head_group] = {score_heads<T, 1>, score_heads<T, 2>, score_heads<T, 3>,
                                                        score_heads<T, 4>};

    // contiguous runs of (stream, block) units per thread; each unit is written by one thread only
    const int64_t units = n_stream * n_blocks;
    // The end of one thread's range is the start of the next, so no unit is skipped or done twice.
    // Ten units on four threads split at 0, 2, 5, 7 and 10.
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    float sc[k_head_group];
    float best[k_head_group];
    for (int64_t u = u0; u < u1; ++u) {
        // Blocks vary fastest: with 5 blocks, unit 12 is stream 2, block 2.
        const int64_t s = u / n_blocks, b = u % n_blocks;
        // cells maps a position to its key row, so the keys may lie in the cache in any order.
        // Block b covers positions b * d to b * d + d - 1: with d = 4, block 2 reads entries 8 to
        // 11 of this table and of the mask.
        const int32_t * cr = (const int32_t *) ((const char *) cells->data + s * cells->nb[1]) + b * d;
        const float * mr = (const float *) ((const char *) mask->data + s * mask->nb[1]) + b * d;
        const char * ks = (const char *) k->data + s * k->nb[2];
        const float * qs = (const float *) ((const char *) q->data + s * q->nb[2]);
        char * out = (char *) dst->data + s * dst->nb[3] + b * sizeof(float);
        for (int64_t h0 = 0; h0 < H; h0 += k_head_group) {
            // With H = 6 the groups have 4 and 2 heads, taken from by_count[3] and by_count[1].
            const int64_t n_h = std::min(k_head_group, H - h0);
            const score_fn score = by_count[n_h - 1];
            // The start value for a maximum; a block whose positions are all skipped keeps it and
            // so ends as -INFINITY.
            std::fill(best, best + n_h, -INFINITY);
            for (int64_t o = 0; o < d; ++o) {
                const float m = mr[o];
                const int32_t c = cr[o];
                // a masked position (or one without a cached key) cannot raise the maximum
                if (m == -INFINITY || c < 0 || c >= n_cells) {
                    continue;
                }
                // Must stay behind the range check above, since c is used directly as a row offset
                // into the keys.
                score((const T *) (ks + c * k->nb[1]), qs + h0 * q_stride, q_stride, D, sc);
                for (int64_t h = 0; h < n_h; ++h) {
                    // The mask is added, not just tested, so a finite mask value shifts the score
                    // before it competes for the maximum.
                    best[h] = std::max(best[h], sc[h] + m);
                }
            }
            for (int64_t h = 0; h < n_h; ++h) {
                *(float *) (out + (h0 + h) * dst->nb[1]) = best[h];
            }
        }
    }
}

// Unit u = j + B (h + H s) of the top-k indices: its block (-1 for an index outside the blocks),
// head and stream.
struct block_unit {
    int64_t blk, h, s;
};

// Both gather functions decode units here, which keeps row o of a chosen block lined up with mask
// value o.
block_unit unit_of(const struct nabla_tensor * top, int64_t u, int64_t n_blocks) {
    const int64_t B = top->ne[0], H = top->ne[1];
    // With B = 3 and H = 2, unit 10 gives j = 1, h = 3 % 2 = 1 and s = 10 / 6 = 1.
    const int64_t j = u % B, h = (u / B) % H, s = u / (B * H);
    // Read through the byte strides, so top need not be contiguous. Dimension 2 has size 1, hence
    // the stream steps by nb[3].
    const int32_t v = *(const int32_t *) ((const char *) top->data + j * top->nb[0] + h * top->nb[1] + s * top->nb[3]);
    return {v >= 0 && v < n_blocks ? (int64_t) v : -1, h, s};
}

// Copies the d rows of each chosen block from src (D, heads, cells, streams) to dst (D, d * B, 1,
// heads * streams). A block index listed twice is simply copied twice, as each unit owns its own
// output rows.
void gather_block_rows(struct nabla_tensor * dst, int ith, int nth, int64_t d) {
    const struct nabla_tensor * src = dst->src[0];
    const struct nabla_tensor * top = dst->src[1];
    const struct nabla_tensor * cells = dst->src[2];
    const int64_t D = src->ne[0];
    const int64_t n_cells = src->ne[2];
    const int64_t n_blocks = cells->ne[0] / d;
    const int64_t units = nabla_nelements(top);
    const size_t out_row = nabla_row_size(dst->type, D);
    const bool raw = src->type == dst->type;
    const nabla_to_float_t to_float = nabla_get_type_traits(src->type)->to_float;
    // Scratch for one row, local to the call so that threads don't share it; it stays empty when
    // rows are copied as bytes.
    std::vector<float> widened(raw ? 0 : (size_t) D);

    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    for (int64_t u = u0; u < u1; ++u) {
        const block_unit bu = unit_of(top, u, n_blocks);
        const int64_t B = top->ne[0];
        // Slot u % B starts at row (u % B) * d, and head and stream fold into dimension 3. With d
        // = 4 and 2 heads, slot 2 of head 1 in stream 1 fills rows 8 to 11 of slice 3.
        char * out = (char *) dst->data + (u % B) * d * dst->nb[1] + (bu.h + top->ne[1] * bu.s) * dst->nb[3];
        const int32_t * cr = (const int32_t *) ((const char *) cells->data + bu.s * cells->nb[1]);
        for (int64_t o = 0; o < d; ++o) {
            char * row = out + o * dst->nb[1];
            // The block is tested first, because -1 would index before the start of the cell
            // table.
            const int64_t c = bu.blk < 0 ? -1 : cr[bu.blk * d + o];
            if (c < 0 || c >= n_cells) {
                // no key to read: zeros (its mask value hides the row)
                std::fill(row, row + out_row, (char) 0);
                continue;
            }
            const char * in = (const char *) src->data + bu.h * src->nb[1] + c * src->nb[2] + bu.s * src->nb[3];
            if (raw) {
                std::copy(in, in + out_row, row);
            } else {
                // Reached only for quantized sources, for which the builder chose an F16 output;
                // the row goes through f32 on its way there.
                to_float(in, widened.data(), D);
                nabla_fp32_to_fp16_row(widened.data(), (nabla_fp16_t *) row, D);
            }
        }
    }
}

// Writes the mask values of the chosen blocks as F16, shaped (d * B, 1, 1, heads * streams), in
// the same slot and slice order as gather_block_rows.
void gather_block_values(struct nabla_tensor * dst, int ith, int nth, int64_t d) {
    const struct nabla_tensor * values = dst->src[0];
    const struct nabla_tensor * top = dst->src[1];
    const int64_t n_blocks = values->ne[0] / d;
    const int64_t units = nabla_nelements(top);
    const int64_t B = top->ne[0];
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    for (int64_t u = u0; u < u1; ++u) {
        const block_unit bu = unit_of(top, u, n_blocks);
        nabla_fp16_t * out =
            (nabla_fp16_t *) ((char *) dst->data + (bu.h + top->ne[1] * bu.s) * dst->nb[3]) + (u % B) * d;
        const float * vr = (const float *) ((const char *) values->data + bu.s * values->nb[1]);
        for (int64_t o = 0; o < d; ++o) {
            // An index outside the blocks gives -INFINITY, which F16 can represent, for all d
            // entries.
            out[o] = nabla_fp32_to_fp16(bu.blk < 0 ? -INFINITY : vr[bu.blk * d + o]);
        }
    }
}

}   // namespace

struct nabla_tensor * nabla_block_max_scores(struct nabla_context * ctx, struct nabla_tensor * k,
                                             struct nabla_tensor * q, struct nabla_tensor * cells,
                                             struct nabla_tensor * mask, int64_t block_size) {
    // These three types are the ones the compute function dispatches on; its default case reads
    // the keys as f32, so a new type needs a case there too.
    NABLA_ASSERT(k->type == NABLA_TYPE_F32 || k->type == NABLA_TYPE_F16 || k->type == NABLA_TYPE_BF16);
    // Elements must be packed within a row for the vector loads, while rows and streams are
    // reached through nb and may be spaced apart.
    NABLA_ASSERT(k->nb[0] == nabla_type_size(k->type) && k->ne[3] == 1);
    NABLA_ASSERT(q->type == NABLA_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[3] == 1);
    NABLA_ASSERT(q->ne[0] == k->ne[0] && q->nb[1] % sizeof(float) == 0);
    const int64_t n_stream = q->ne[2];
    NABLA_ASSERT(k->ne[2] == n_stream);
    NABLA_ASSERT(cells->type == NABLA_TYPE_I32 && cells->nb[0] == sizeof(int32_t));
    NABLA_ASSERT(mask->type == NABLA_TYPE_F32 && mask->nb[0] == sizeof(float));
    const int64_t n_pos = cells->ne[0];
    NABLA_ASSERT(cells->ne[1] == n_stream && cells->ne[2] == 1 && cells->ne[3] == 1);
    NABLA_ASSERT(mask->ne[0] == n_pos && mask->ne[1] == n_stream && mask->ne[2] == 1 && mask->ne[3] == 1);
    // Whole blocks only: the compute loop reads d positions for each block and has no path for a
    // shorter last one.
    NABLA_ASSERT(block_size > 0 && n_pos % block_size == 0);

    // This order is what the compute function reads back as src[0] to src[3].
    struct nabla_tensor * args[4] = {k, q, cells, mask};
    // The block size travels as the value of the user-data pointer itself, so there is no object
    // to keep alive until the graph runs.
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, n_pos / block_size, q->ne[1], 1, n_stream, args, 4,
                           nabla_block_max_scores_compute, -1, (void *) (uintptr_t) block_size);
}

void nabla_block_max_scores_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const int64_t d = (int64_t) (uintptr_t) userdata;
    // The key type is resolved once per call, leaving the inner loops free of type tests.
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F16: block_max_scores<nabla_fp16_t>(dst, ith, nth, d); break;
        case NABLA_TYPE_BF16: block_max_scores<nabla_bf16_t>(dst, ith, nth, d); break;
        default: block_max_scores<float>(dst, ith, nth, d); break;
    }
}

struct nabla_tensor * nabla_gather_block_rows(struct nabla_context * ctx, struct nabla_tensor * src,
                                              struct nabla_tensor * top, struct nabla_tensor * cells,
                                              int64_t block_size) {
    const bool quantized = nabla_is_quantized(src->type);
    // A quantized source needs a decoder to f32. Any other must have packed single elements, since
    // its rows are copied as plain bytes.
    NABLA_ASSERT(quantized ? nabla_get_type_traits(src->type)->to_float != nullptr
                           : nabla_blck_size(src->type) == 1 && src->nb[0] == nabla_type_size(src->type));
    NABLA_ASSERT(top->type == NABLA_TYPE_I32 && top->ne[2] == 1 && top->ne[1] == src->ne[1]);
    const int64_t n_stream = src->ne[3];
    NABLA_ASSERT(top->ne[3] == n_stream);
    NABLA_ASSERT(cells->type == NABLA_TYPE_I32 && cells->nb[0] == sizeof(int32_t));
    NABLA_ASSERT(cells->ne[1] == n_stream && cells->ne[2] == 1 && cells->ne[3] == 1);
    NABLA_ASSERT(block_size > 0 && cells->ne[0] % block_size == 0);
    // Only quantized types change, to F16. The compute function compares source and output types
    // to choose between copying and converting, so it relies on this choice.
    const enum nabla_type type = quantized ? NABLA_TYPE_F16 : src->type;
    struct nabla_tensor * args[3] = {src, top, cells};
    return nabla_custom_4d(ctx, type, src->ne[0], block_size * top->ne[0], 1, top->ne[1] * n_stream, args, 3,
                           nabla_gather_block_rows_compute, -1, (void *) (uintptr_t) block_size);
}

void nabla_gather_block_rows_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    gather_block_rows(dst, ith, nth, (int64_t) (uintptr_t) userdata);
}

struct nabla_tensor * nabla_gather_block_values(struct nabla_context * ctx, struct nabla_tensor * values,
                                                struct nabla_tensor * top, int64_t block_size) {
    NABLA_ASSERT(values->type == NABLA_TYPE_F32 && values->nb[0] == sizeof(float));
    NABLA_ASSERT(values->ne[2] == 1 && values->ne[3] == 1);
    // One list of block indices per head and stream; the values themselves have no head dimension
    // and are shared by the heads of a stream.
    NABLA_ASSERT(top->type == NABLA_TYPE_I32 && top->ne[2] == 1 && top->ne[3] == values->ne[1]);
    NABLA_ASSERT(block_size > 0 && values->ne[0] % block_size == 0);
    struct nabla_tensor * args[2] = {values, top};
    return nabla_custom_4d(ctx, NABLA_TYPE_F16, block_size * top->ne[0], 1, 1, top->ne[1] * top->ne[3], args, 2,
                           nabla_gather_block_values_compute, -1, (void *) (uintptr_t) block_size);
}

void nabla_gather_block_values_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    gather_block_values(dst, ith, nth, (int64_t) (uintptr_t) userdata);
}
