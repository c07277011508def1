// Pooling: POOL_1D, POOL_2D and the gradient POOL_2D_BACK. The plan gives each one task: thread
// 0 computes the whole node and the other threads return at once.
//
// Window cells in the padding are never read. A 1-D average divides by the real cells only, a
// 2-D average by the full window. A pooling kind other than max and average is a fatal error
// (it would otherwise leave a tensor of zeros that looks like a result).
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>

namespace {

// Slides a window over each row or plane and reduces it to a maximum or an average, or, for the
// gradient, spreads each output gradient back over the window it came from. Both forward passes
// share the helpers below: one reads a cell as float, one folds it into an accumulator, and one
// rejects unknown kinds before any output is written. The accumulator starts at this constant for
// a maximum and at zero for an average. The backward pass has its own loops, since it must know
// where the maximum was, but it uses the same window positions and divisor as the 2-D forward
// pass.
constexpr float k_pool_lowest = -3.4028235e38f;   // most negative finite float

// Anything not flagged as F32 is taken to be half precision and converted by using its 16 bits as
// a table index. The index counts elements, so the cells of a row must be adjacent.
inline float pool_load(const char * row, int64_t i, bool f32) {
    return f32 ? ((const float *) row)[i] : nabla_table_f32_f16[((const nabla_fp16_t *) row)[i]];
}

// One window cell into the running maximum or sum.
inline float pool_step(int32_t kind, float acc, float v) {
    // A NaN cell makes the comparison false and is taken, but the next cell then replaces it for
    // the same reason, so a maximum is NaN only if the last cell read is.
    return kind == NABLA_OP_POOL_MAX ? (acc > v ? acc : v) : acc + v;
}

// Needed before pooling starts because pool_step treats every kind other than max as a sum.
inline void pool_check_kind(int32_t kind) {
    if (kind != NABLA_OP_POOL_MAX && kind != NABLA_OP_POOL_AVG) {
        NABLA_ABORT("fatal error");
    }
}

// Pools each source row into the destination row with the same outer indices, using the strides of
// both tensors. The source may be F32 or half precision, while the output is written as float.
void nabla_pool_1d_rows(int32_t kind, int32_t k0, int32_t s0, int32_t p0, const struct nabla_compute_params * params,
                        struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    pool_check_kind(kind);

    const struct nabla_tensor * src = dst->src[0];
    const bool    f32  = src->type == NABLA_TYPE_F32;
    const int64_t ne00 = src->ne[0];
    const int64_t nr   = nabla_nrows(src);
    const int64_t ne0  = dst->ne[0];

    for (int64_t i = 0; i < nr; ++i) {
        // rows in order over dims 1..3
        const int64_t i1 = i % src->ne[1];
        const int64_t i2 = (i / src->ne[1]) % src->ne[2];
        const int64_t i3 = i / (src->ne[1] * src->ne[2]);
        const char * in  = (const char *) src->data + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
        float *      out = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t j = 0; j < ne0; ++j) {
            float acc = kind == NABLA_OP_POOL_MAX ? k_pool_lowest : 0.0f;
            int   count = 0;
            // With k0 = 3, s0 = 2 and p0 = 1, output 0 starts at -1 and covers cells -1, 0 and 1;
            // the first is skipped, so an average divides by 2.
            const int32_t start = (int32_t) j * s0 - p0;
            for (int32_t k = 0; k < k0; ++k) {
                const int32_t idx = start + k;
                if (idx < 0 || idx >= ne00) continue;
                acc = pool_step(kind, acc, pool_load(in, idx, f32));
                ++count;
            }
            if (kind == NABLA_OP_POOL_AVG) {
                // The zero case covers a window lying wholly in the padding. A maximum over such a
                // window keeps its starting value, k_pool_lowest.
                acc = count > 0 ? acc / (float) count : 0.0f;
            }
            out[j] = acc;
        }
    }
}

} // namespace

void nabla_compute_forward_pool_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const int32_t * opts = (const int32_t *) dst->op_params;
    nabla_pool_1d_rows(opts[0], opts[1], opts[2], opts[3], params, dst);
}

// Treats dims 2 and 3 as a list of independent planes and pools each one. The source is read
// through its strides, but the output is written as packed floats.
void nabla_compute_forward_pool_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const int32_t * opts = (const int32_t *) dst->op_params;
    const int32_t kind = opts[0];
    const int32_t k0 = opts[1], k1 = opts[2], s0 = opts[3], s1 = opts[4], p0 = opts[5], p1 = opts[6];
    pool_check_kind(kind);

    const struct nabla_tensor * src = dst->src[0];
    const bool    f32  = src->type == NABLA_TYPE_F32;
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const int64_t ne00 = src->ne[0], ne01 = src->ne[1];
    const int64_t planes = src->ne[2] * src->ne[3];
    // Fixed divisor, whatever part of the window is real: a 2 by 2 window with a single real cell
    // of value 8 averages to 2.
    const float   win = (float) (k0 * k1);

    float * out = (float *) dst->data;
    for (int64_t ip = 0; ip < planes; ++ip) {
        const int64_t i2 = ip % src->ne[2];
        const int64_t i3 = ip / src->ne[2];
        const char * plane = (const char *) src->data + i2 * src->nb[2] + i3 * src->nb[3];
        float * op = out + ip * OW * OH;
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                float acc = kind == NABLA_OP_POOL_MAX ? k_pool_lowest : 0.0f;
                const int64_t iy0 = oy * s1 - p1;
                const int64_t ix0 = ox * s0 - p0;
                for (int64_t ky = 0; ky < k1; ++ky) {
                    const int64_t iy = iy0 + ky;
                    if (iy < 0 || iy >= ne01) continue;
                    const char * row = plane + iy * src->nb[1];
                    for (int64_t kx = 0; kx < k0; ++kx) {
                        const int64_t ix = ix0 + kx;
                        if (ix < 0 || ix >= ne00) continue;
                        acc = pool_step(kind, acc, pool_load(row, ix, f32));
                    }
                }
                if (kind == NABLA_OP_POOL_AVG) {
                    acc = acc / win;
                }
                op[oy * OW + ox] = acc;
            }
        }
    }
}

// Adds each output gradient to the input cells behind it: all of it to the winning cell for max,
// equal shares for average. src[0] holds the gradient as packed floats, and src[1] holds the
// forward input, which only the max case reads.
void nabla_compute_forward_pool_2d_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * grad = dst->src[0];
    const struct nabla_tensor * src  = dst->src[1];

    const int32_t * opts = (const int32_t *) dst->op_params;
    const int32_t kind = opts[0];
    const int32_t k0 = opts[1], k1 = opts[2], s0 = opts[3], s1 = opts[4], p0 = opts[5], p1 = opts[6];
    if (kind != NABLA_OP_POOL_MAX && kind != NABLA_OP_POOL_AVG) {
        NABLA_ASSERT(false);
    }

    // Must run before the loops because they only add. Windows overlap when the stride is smaller
    // than the kernel, so a cell can collect several contributions, and some cells may receive
    // none.
    memset(dst->data, 0, nabla_nbytes(dst));

    const bool    f32 = dst->type == NABLA_TYPE_F32;
    const size_t  ts  = f32 ? sizeof(float) : sizeof(nabla_fp16_t);
    const int64_t OW = grad->ne[0], OH = grad->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int64_t planes = dst->ne[2] * dst->ne[3];

    // Accumulates in the type of dst. For half precision the sum is formed in float and rounded
    // back on every addition.
    auto add_at = [&](char * cell, float v) {
        if (f32) {
            *(float *) cell += v;
        } else {
            nabla_fp16_t * h = (nabla_fp16_t *) cell;
            *h = nabla_cpu_fp32_to_fp16(nabla_table_f32_f16[*h] + v);
        }
    };

    const float * g = (const float *) grad->data;
    for (int64_t ip = 0; ip < planes; ++ip) {
        const int64_t i2 = ip % dst->ne[2];
        const int64_t i3 = ip / dst->ne[2];
        char *       dplane = (char *) dst->data + i2 * dst->nb[2] + i3 * dst->nb[3];
        // The forward input is addressed with the strides of dst, and its cells are read with the
        // type of dst, so the two tensors must match in both.
        const char * splane = (const char *) src->data + i2 * dst->nb[2] + i3 * dst->nb[3];
        const float * gp = g + ip * OW * OH;
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                const float gv = gp[oy * OW + ox];
                const int64_t ix0 = ox * s0 - p0;
                const int64_t iy0 = oy * s1 - p1;
                if (kind == NABLA_OP_POOL_MAX) {
                    float best = k_pool_lowest;
                    // Stays at -1 if no cell beats the starting value, for example when the whole
                    // window is padding; the gradient is then dropped.
                    int64_t bx = -1, by = -1;
                    for (int64_t ky = 0; ky < k1; ++ky) {
                        const int64_t iy = iy0 + ky;
                        if (iy < 0 || iy >= ne1) continue;
                        for (int64_t kx = 0; kx < k0; ++kx) {
                            const int64_t ix = ix0 + kx;
                            if (ix < 0 || ix >= ne0) continue;
                            const char * cell = splane + iy * dst->nb[1] + ix * ts;
                            const float v = f32 ? *(const float *) cell : nabla_table_f32_f16[*(const nabla_fp16_t *) cell];
                            // On a tie the first cell in row order keeps the gradient. Writing the
                            // test as a negation also lets a NaN be taken and then replaced by the
                            // next cell, matching pool_step.
                            if (!(best >= v)) {
                                best = v;
                                bx = ix;
                                by = iy;
                            }
                        }
                    }
                    if (bx >= 0) {
                        add_at(dplane + by * dst->nb[1] + bx * ts, gv);
                    }
                } else {
                    // Divides by the full window, as the forward average does. Shares that belong
                    // to padding cells are discarded: with a 2 by 2 window and one real cell, a
                    // gradient of 8 passes on only 2.
                    const float v = gv / (float) (k0 * k1);
                    for (int64_t ky = 0; ky < k1; ++ky) {
                        const int64_t iy = iy0 + ky;
                        if (iy < 0 || iy >= ne1) continue;
                        for (int64_t kx = 0; kx < k0; ++kx) {
                            const int64_t ix = ix0 + kx;
                            if (ix < 0 || ix >= ne0) continue;
                            add_at(dplane + iy * dst->nb[1] + ix * ts, v);
                        }
                    }
                }
            }
        }
    }
}
