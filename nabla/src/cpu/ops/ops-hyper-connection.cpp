// Hyper-connection operations over hc parallel residual streams: DSV4_HC_COMB (the Sinkhorn-
// normalised 4 x 4 stream-mixing matrix of each token), DSV4_HC_PRE (streams mixed into one layer
// input) and DSV4_HC_POST (layer output spread back over the mixed streams).
#include "ops.h"

#include <cmath>
#include <cstring>

// nb holds byte strides, hence the char pointer. Unused indices default to 0, so one helper serves
// one to three dimensions. It checks no bounds and returns a writable reference even from a const
// tensor, so callers must write through it to dst alone.
template <typename T>
static inline T & hc_at(const struct nabla_tensor * t, int64_t a, int64_t b = 0, int64_t c = 0) {
    return *(T *) ((char *) t->data + a * t->nb[0] + b * t->nb[1] + c * t->nb[2]);
}

// Scales each column of the row-major 4 x 4 matrix in place to a sum of about one. A positive eps
// keeps the divisor above zero for a column of zeros. With eps = 0 the column 1, 1, 2, 4 gets c =
// 1/8 and becomes 0.125, 0.125, 0.25, 0.5.
void nabla_dsv4_hc_normalize_cols(float * m, float eps) {
    for (int j = 0; j < 4; ++j) {
        const float c = 1.0f / ((((eps + m[0 * 4 + j]) + m[1 * 4 + j]) + m[2 * 4 + j]) + m[3 * 4 + j]);
        for (int i = 0; i < 4; ++i) {
            m[i * 4 + j] = c * m[i * 4 + j];
        }
    }
}

// Tokens are independent, so threads take blocks of them. Each token's matrix is built in a local
// array by a softmax per row, then normalised in turn over columns and rows, and stored once at
// the end.
static void nabla_compute_forward_dsv4_hc_comb_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * mixes = dst->src[0];
    const struct nabla_tensor * scale = dst->src[1];
    const struct nabla_tensor * base  = dst->src[2];

    const int64_t hc         = 4;    // the only stream count this kernel supports
    const int64_t hc_mix_dim = 24;   // hc * (hc + 2)
    const int64_t n_tokens   = mixes->ne[1];

    float eps;
    // The parameters are stored as integers; copying the bits reads the float without breaking the
    // aliasing rules.
    memcpy(&eps, &dst->op_params[0], sizeof(eps));
    const int32_t n_iter = dst->op_params[1];

    NABLA_ASSERT(mixes->type == NABLA_TYPE_F32);
    NABLA_ASSERT(scale->type == NABLA_TYPE_F32);
    NABLA_ASSERT(base->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(mixes->ne[0] == hc_mix_dim);
    NABLA_ASSERT(dst->ne[0] == hc);
    NABLA_ASSERT(dst->ne[1] == hc);
    NABLA_ASSERT(dst->ne[2] == n_tokens);
    // Element 2 is read below, so at least three must exist.
    NABLA_ASSERT(scale->ne[0] >= 3);
    NABLA_ASSERT(base->ne[0] == hc_mix_dim);
    NABLA_ASSERT(n_iter > 0);

    const int64_t per = (n_tokens + params->nth - 1) / params->nth;
    const int64_t t0  = params->ith * per;
    const int64_t t1  = t0 + per < n_tokens ? t0 + per : n_tokens;

    const float s2 = hc_at<float>(scale, 2);

    for (int64_t t = t0; t < t1; ++t) {
        float M[16];
        for (int r = 0; r < 4; ++r) {
            float z[4];
            float m = -INFINITY;
            for (int j = 0; j < 4; ++j) {
                // The first 8 of the 24 mix values are skipped here; the other 16 fill the matrix
                // by rows. r = 2, j = 1 reads 17, and r = 3, j = 3 reads 23, the last.
                const int64_t idx = 8 + 4 * r + j;
                // scale and base have no token index: they are shared by all tokens, and only
                // mixes varies.
                z[j] = s2 * hc_at<float>(mixes, idx, t) + hc_at<float>(base, idx);
                m = z[j] > m ? z[j] : m;
            }
            float e[4];
            float s = 0.0f;
            for (int j = 0; j < 4; ++j) {
                // Subtracting the row maximum makes the largest exponent 0, so for finite inputs s
                // is at least 1 and nothing overflows. expf(100) alone would already be infinite
                // in float.
                e[j] = expf(z[j] - m);
                s += e[j];
            }
            const float inv = 1.0f / s;
            for (int j = 0; j < 4; ++j) {
                // A positive eps keeps entries above zero even where expf underflowed.
                M[r * 4 + j] = e[j] * inv + eps;
            }
        }
        // This is the first of the n_iter column passes, so the loop starts at 1. n_iter = 3 gives
        // three column and two row passes. Ending on columns leaves their sums near one, while row
        // sums are only as close as the iteration got them.
        nabla_dsv4_hc_normalize_cols(M, eps);
        for (int32_t it = 1; it < n_iter; ++it) {
            for (int r = 0; r < 4; ++r) {
                const float c = 1.0f / ((((eps + M[r * 4 + 0]) + M[r * 4 + 1]) + M[r * 4 + 2]) + M[r * 4 + 3]);
                for (int j = 0; j < 4; ++j) {
                    M[r * 4 + j] = c * M[r * 4 + j];
                }
            }
            nabla_dsv4_hc_normalize_cols(M, eps);
        }
        for (int r = 0; r < 4; ++r) {
            for (int j = 0; j < 4; ++j) {
                // The column index j goes to the first dimension of dst. The post operation reads
                // comb as (j, k) and sums over k, so the weights of one output stream form a
                // column normalised last.
                hc_at<float>(dst, j, r, t) = M[r * 4 + j];
            }
        }
    }
}

// Each output element is a weighted sum over the streams at the same position and token, so
// elements can be computed in any order.
static void nabla_compute_forward_dsv4_hc_pre_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * x       = dst->src[0];
    const struct nabla_tensor * weights = dst->src[1];

    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];

    float scale;
    memcpy(&scale, &dst->op_params[0], sizeof(scale));
    // The full form has a weight for each element, stream and token, passed through a logistic
    // function; the other has one per stream and token, used as it is.
    const bool full = dst->op_params[1] != 0;

    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->ne[0] == n_embd);
    NABLA_ASSERT(dst->ne[1] == n_tokens);
    if (full) {
        NABLA_ASSERT(weights->ne[0] == n_embd);
        NABLA_ASSERT(weights->ne[1] == hc);
        NABLA_ASSERT(weights->ne[2] == n_tokens);
    } else {
        NABLA_ASSERT(weights->ne[0] == hc);
        NABLA_ASSERT(weights->ne[1] == n_tokens);
    }

    // Splitting elements instead of tokens lets several threads share one token. With 2 tokens of
    // 6 elements on 4 threads, per = 3 and thread 1 computes elements 3 to 5 of token 0.
    const int64_t total = n_tokens * n_embd;
    const int64_t per   = (total + params->nth - 1) / params->nth;
    const int64_t i0    = params->ith * per;
    const int64_t i1    = i0 + per < total ? i0 + per : total;

    for (int64_t i = i0; i < i1; ++i) {
        const int64_t t = i / n_embd;
        const int64_t e = i % n_embd;
        float sum = 0.0f;
        if (full) {
            for (int64_t k = 0; k < hc; ++k) {
                const float w = hc_at<float>(weights, e, k, t);
                // The logistic function maps w into 0 to 1; w = 0 gives 0.5.
                sum += (1.0f / (expf(-w) + 1.0f)) * hc_at<float>(x, e, k, t);
            }
        } else {
            for (int64_t k = 0; k < hc; ++k) {
                sum += hc_at<float>(x, e, k, t) * hc_at<float>(weights, k, t);
            }
        }
        hc_at<float>(dst, e, t) = sum * scale;
    }
}

// Each output is the layer output times the weight of its stream and token, plus a residual part
// that is either the stream's own or a mix of all streams.
static void nabla_compute_forward_dsv4_hc_post_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * x        = dst->src[0];
    const struct nabla_tensor * residual = dst->src[1];
    const struct nabla_tensor * post     = dst->src[2];
    const struct nabla_tensor * comb     = dst->src[3];

    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = residual->ne[1];
    const int64_t n_tokens = x->ne[1];

    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(residual->type == NABLA_TYPE_F32);
    NABLA_ASSERT(post->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->ne[0] == n_embd);
    NABLA_ASSERT(dst->ne[1] == hc);
    NABLA_ASSERT(dst->ne[2] == n_tokens);
    NABLA_ASSERT(residual->ne[0] == n_embd);
    NABLA_ASSERT(residual->ne[2] == n_tokens);
    NABLA_ASSERT(post->ne[0] == hc);
    NABLA_ASSERT(post->ne[1] == n_tokens);
    // comb may be null; its shape is checked only when present.
    if (comb) {
        NABLA_ASSERT(comb->type == NABLA_TYPE_F32);
        NABLA_ASSERT(comb->ne[0] == hc);
        NABLA_ASSERT(comb->ne[1] == hc);
        NABLA_ASSERT(comb->ne[2] == n_tokens);
    }

    const int64_t total = n_tokens * hc * n_embd;
    const int64_t per   = (total + params->nth - 1) / params->nth;
    const int64_t i0    = params->ith * per;
    const int64_t i1    = i0 + per < total ? i0 + per : total;

    for (int64_t i = i0; i < i1; ++i) {
        // The flat index runs over elements, then streams, then tokens. With n_embd = 8 and hc =
        // 4, i = 77 gives e = 5 and tj = 9, so stream 1 of token 2.
        const int64_t e  = i % n_embd;
        const int64_t tj = i / n_embd;
        const int64_t j  = tj % hc;
        const int64_t t  = tj / hc;
        float v = hc_at<float>(x, e, t) * hc_at<float>(post, j, t);
        if (comb == nullptr) {
            // Without comb each stream keeps its own residual, as an identity matrix would give.
            v += hc_at<float>(residual, e, j, t);
        } else {
            for (int64_t k = 0; k < hc; ++k) {
                // j is the stream written and k the stream read; exchanging them would apply the
                // transposed matrix.
                v += hc_at<float>(residual, e, k, t) * hc_at<float>(comb, j, k, t);
            }
        }
        hc_at<float>(dst, e, j, t) = v;
    }
}

// Pastes the name into a public function and its _f32 kernel. Only src[0] is tested here; the
// kernels assert the types of the other tensors they use.
#define HC_DISPATCH(name)                                                                              \
    void nabla_compute_forward_##name(const struct nabla_compute_params * params, struct nabla_tensor * dst) { \
        if (dst->src[0]->type != NABLA_TYPE_F32) {                                                     \
            NABLA_ABORT("fatal error");                                                                \
        }                                                                                              \
        nabla_compute_forward_##name##_f32(params, dst);                                               \
    }

HC_DISPATCH(dsv4_hc_comb)
HC_DISPATCH(dsv4_hc_pre)
HC_DISPATCH(dsv4_hc_post)
