// FLASH_ATTN_BACK: gradients of single-head scaled dot-product attention (optionally causal) with
// respect to q, k and v, written into one F32 result of three regions. Work is split by key
// plane, so each gradient element is accumulated by one thread only.
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>

namespace {

// Replays the attention forward pass one query row at a time and carries the incoming gradient d
// back through it at once, so probabilities are kept for one row only. Thread 0 clears the result
// and a barrier follows, because all later writes to it are accumulations. Each thread has two
// scratch rows: S holds the scores and is then reused for their gradient, while SM keeps the
// probabilities until the v gradient has used them.
inline size_t pad16(size_t x) { return (x + 15) & ~(size_t) 15; }

// v is stored transposed against k: a row of k is one key's D channels, while a row of v is one
// channel over the keys, so it combines directly with S and SM. d holds D channels for each of the
// N query rows.
void nabla_flash_attn_back_f32(const struct nabla_compute_params * params, bool masked, struct nabla_tensor * dst) {
    const struct nabla_tensor * q = dst->src[0];
    const struct nabla_tensor * k = dst->src[1];
    const struct nabla_tensor * v = dst->src[2];
    const struct nabla_tensor * d = dst->src[3];

    const int64_t D  = q->ne[0];
    const int64_t N  = q->ne[1];
    const int64_t neq2 = q->ne[2];
    const int64_t M  = k->ne[1];
    const int64_t nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t P  = M - N;

    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    NABLA_ASSERT(P >= 0);
    NABLA_ASSERT(nbq0 == sizeof(float));
    NABLA_ASSERT(nbk0 == sizeof(float));
    NABLA_ASSERT(nbv0 == sizeof(float));
    NABLA_ASSERT(nek0 == D);
    NABLA_ASSERT(nev1 == D);
    NABLA_ASSERT(ned0 == D);
    NABLA_ASSERT(ned1 == N);
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);

    const int ith = params->ith;
    const int nth = params->nth;

    if (ith == 0) {
        memset(dst->data, 0, sizeof(float) * (size_t) (dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]));
    }
    // Without this wait thread 0 could erase gradients that other threads had already added.
    nabla_barrier(params->threadpool);

    const enum nabla_type result_type = dst->type;
    NABLA_ASSERT(nabla_blck_size(result_type) == 1);
    const size_t tsize = nabla_type_size(result_type);

    // Padding is in bytes: 5 floats of q take 20 bytes, so the k region starts at 32.
    const size_t offs_k = pad16((size_t) nabla_nelements(q) * tsize);
    const size_t offs_v = offs_k + pad16((size_t) nabla_nelements(k) * tsize);

    // the three regions must lie inside the result, and the score rows inside the work buffer
    NABLA_ASSERT(nabla_nbytes(dst) >= offs_v + (size_t) nabla_nelements(v) * sizeof(float));

    char * grad_q = (char *) dst->data;
    char * grad_k = (char *) dst->data + offs_k;
    char * grad_v = (char *) dst->data + offs_v;

    // dense strides of the three gradient arrays
    const size_t gq1 = (size_t) D * 4, gq2 = gq1 * (size_t) N, gq3 = gq2 * (size_t) neq2;
    const size_t gk1 = (size_t) D * 4, gk2 = gk1 * (size_t) M, gk3 = gk2 * (size_t) nek2;
    const size_t gv1 = (size_t) v->ne[0] * 4, gv2 = gv1 * (size_t) v->ne[1], gv3 = gv2 * (size_t) v->ne[2];

    const float scale = 1.0f / sqrtf((float) D);

    // The softmax runs over a multiple of 4 scores, so M = 5 becomes 8; the extra scores are set
    // to -infinity and get no weight.
    const int64_t M4 = (M + 3) / 4 * 4;
    const int64_t R  = std::max(D, M4);
    // Two rows per thread, R + 16 floats apart so neighbouring threads do not share cache
    // lines; a buffer sized for rows of 4*R floats per thread lacks that slack when R < 8, and
    // then the rows are packed R floats apart instead (the values are the same).
    int64_t row = R + 16;
    if (params->wsize < sizeof(float) * 2 * (size_t) row * (size_t) nth) {
        row = R;
    }
    NABLA_ASSERT(params->wsize >= sizeof(float) * 2 * (size_t) row * (size_t) nth);

    float * S  = (float *) params->wdata + 2 * (size_t) ith * (size_t) row;
    float * SM = S + row;

    // Query planes may share a key plane: with neq2 = 8 and nek2 = 2, key plane 1 serves query
    // planes 1, 3, 5 and 7. One thread takes them all, since they add into the same k and v
    // gradients.
    const int64_t nrep = neq2 / nek2;
    const int n_rows = (int) (nek2 * nek3);
    const int rows_per_chunk = (n_rows + nth - 1) / nth;
    // Clamping leaves late threads an empty range: 5 planes on 4 threads split into 2, 2, 1 and 0.
    const int ir0 = std::min(n_rows, ith * rows_per_chunk);
    const int ir1 = std::min(n_rows, ir0 + rows_per_chunk);

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t ik2 = ir % nek2;
        const int64_t ik3 = ir / nek2;
        for (int64_t irep = 0; irep < nrep; ++irep) {
            const int64_t iq2 = ik2 + irep * nek2;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                for (int64_t i = M; i < M4; ++i) S[i] = -INFINITY;

                // A masked row sees the P leading keys and those up to its own position: with M =
                // 6 and N = 4, row 0 sees 3 keys and row 3 all 6.
                const int64_t L = masked ? P + iq1 + 1 : M;
                const float * qrow = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + ik3 * q->nb[3]);

                for (int64_t c = 0; c < L; ++c) {
                    const float * krow = (const float *) ((const char *) k->data + c * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3]);
                    nabla_vec_dot_f32((int) D, &S[c], 0, krow, 0, qrow, 0, 1);
                }
                nabla_vec_scale_f32((int) L, S, scale);
                for (int64_t c = L; c < M; ++c) S[c] = -INFINITY;

                float max = -INFINITY;
                for (int64_t c = 0; c < L; ++c) max = max > S[c] ? max : S[c];

                const double sum = nabla_vec_soft_max_f32((int) M4, SM, S, max);
                nabla_vec_scale_f32((int) L, SM, (float) (1.0 / sum));

                // gradient of the probabilities
                memset(S, 0, sizeof(float) * (size_t) L);
                // For each key, S now sums d times v over the channels.
                for (int64_t c = 0; c < D; ++c) {
                    const float dv = *(const float *) ((const char *) d->data + c * d->nb[0] + iq1 * d->nb[1] +
                                                       iq2 * d->nb[2] + ik3 * d->nb[3]);
                    const float * vrow = (const float *) ((const char *) v->data + c * v->nb[1] + ik2 * v->nb[2] + ik3 * v->nb[3]);
                    nabla_vec_mad_f32((int) L, S, vrow, dv);
                }

                // gradient of the scores
                float dot = 0.0f;
                // The softmax derivative is p[j] * (g[j] - sum(p * g)): p = {0.25, 0.75} and g =
                // {4, 0} give dot = 1 and the result {0.75, -0.75}. Entries from L to M are still
                // -infinity afterwards, so the loops below must stop at L.
                nabla_vec_dot_f32((int) L, &dot, 0, SM, 0, S, 0, 1);
                nabla_vec_acc_scalar_f32((int) M, S, -dot);
                nabla_vec_mul_f32((int) L, S, S, SM);
                // The forward pass multiplied the dot products by scale, so the chain rule brings
                // the same factor in again.
                nabla_vec_scale_f32((int) L, S, scale);

                float * gq = (float *) (grad_q + iq1 * gq1 + iq2 * gq2 + ik3 * gq3);
                // A score is the dot product of the query and a key, so the gradient of either is
                // the other times S[c].
                for (int64_t c = 0; c < L; ++c) {
                    const float * krow = (const float *) ((const char *) k->data + c * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3]);
                    nabla_vec_mad_f32((int) D, gq, krow, S[c]);
                }
                for (int64_t c = 0; c < L; ++c) {
                    float * gk = (float *) (grad_k + c * gk1 + ik2 * gk2 + ik3 * gk3);
                    nabla_vec_mad_f32((int) D, gk, qrow, S[c]);
                }
                // The output is the sum of v weighted by SM, so this step needs the probabilities
                // themselves, which is why only S was overwritten.
                for (int64_t c = 0; c < D; ++c) {
                    const float dv = *(const float *) ((const char *) d->data + c * d->nb[0] + iq1 * d->nb[1] +
                                                       iq2 * d->nb[2] + ik3 * d->nb[3]);
                    float * gv = (float *) (grad_v + c * gv1 + ik2 * gv2 + ik3 * gv3);
                    nabla_vec_mad_f32((int) L, gv, SM, dv);
                }
            }
        }
    }
}

} // namespace

void nabla_compute_forward_flash_attn_back(const struct nabla_compute_params * params, bool masked, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_flash_attn_back_f32(params, masked, dst);
}
