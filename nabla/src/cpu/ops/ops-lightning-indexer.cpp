// LIGHTNING_INDEXER: a score per (key position, query token): the weighted sum over index heads
// of ReLU(q . k), plus an additive f16 mask. Threads take contiguous ranges of key positions.
#include "ops.h"
#include "cpu/vec/vec.h"

// Each thread writes only elements j0 up to but not including j1 of every output row, so threads
// share no output and need no barrier. An output row belongs to one token t and batch b, and each
// of its elements combines one key row with the H query rows of that token.
void nabla_compute_forward_lightning_indexer(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * q = dst->src[0];
    const struct nabla_tensor * k = dst->src[1];
    const struct nabla_tensor * w = dst->src[2];
    const struct nabla_tensor * m = dst->src[3];

    const size_t nb0  = dst->nb[0];
    const size_t nbq0 = q->nb[0];
    const size_t nbk0 = k->nb[0];
    const size_t nbw0 = w->nb[0];
    const size_t nbm0 = m->nb[0];

    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(q->type == NABLA_TYPE_F32);
    NABLA_ASSERT(w->type == NABLA_TYPE_F32);
    NABLA_ASSERT(m->type == NABLA_TYPE_F16);
    // The loops index the weight, mask and output rows as plain arrays and pass whole query and
    // key rows on, so the innermost strides must equal the element size. The outer dimensions go
    // through their byte strides and may have gaps.
    NABLA_ASSERT(nb0 == nabla_type_size(dst->type));
    NABLA_ASSERT(nbq0 == nabla_type_size( q->type));
    NABLA_ASSERT(nbk0 == nabla_type_size( k->type));
    NABLA_ASSERT(nbw0 == nabla_type_size( w->type));
    NABLA_ASSERT(nbm0 == nabla_type_size( m->type));

    const nabla_to_float_t to_float = nabla_get_type_traits(k->type)->to_float;
    NABLA_ASSERT((k->type == NABLA_TYPE_F32 || to_float != nullptr) && "lightning indexer: unsupported K-type");

    const int64_t D    = q->ne[0];
    const int64_t H    = q->ne[1];
    const int64_t T    = q->ne[2];
    const int64_t B    = q->ne[3];
    const int64_t n_kv = k->ne[2];
    const int64_t B_m  = m->ne[3];

    const int32_t nth = params->nth;
    // The share is rounded up: 10 positions on 4 threads give per = 3 and the ranges 0-3, 3-6, 6-9
    // and 9-10. With 5 positions per is 2, so the fourth thread would start at 6 and returns
    // without work.
    const int32_t per = ((int32_t) n_kv + nth - 1) / nth;
    const int64_t j0  = (int64_t) params->ith * per;
    const int64_t j1  = j0 + per < n_kv ? j0 + per : n_kv;
    if (j0 >= j1) {
        return;
    }

    float * krow_f32 = nullptr;
    if (k->type != NABLA_TYPE_F32) {
        // Each thread has its own slot of D floats followed by a gap of 16, and the last slot
        // needs no gap. With D = 128, thread 1 starts at float 144 and needs 272 floats in all.
        NABLA_ASSERT(params->wsize >= (size_t) ((params->ith + 1) * (D + 16) - 16) * sizeof(float));
        krow_f32 = (float *) params->wdata + (size_t) params->ith * (size_t) (D + 16);
    }

    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T; ++t) {
            const float *        wt = (const float *) ((const char *) w->data + t * w->nb[1] + b * w->nb[3]);
            // The mask may have fewer batches than the query; its batches are then reused in turn.
            const nabla_fp16_t * mt = (const nabla_fp16_t *) ((const char *) m->data + t * m->nb[1] + (b % B_m) * m->nb[3]);
            float *              yt = (float *) ((char *) dst->data + t * dst->nb[1] + b * dst->nb[3]);
            for (int64_t j = j0; j < j1; ++j) {
                const void * kraw = (const char *) k->data + j * k->nb[2] + b * k->nb[3];
                const float * krow = (const float *) kraw;
                if (krow_f32 != nullptr) {
                    // Converting before the head loop lets all H dot products share one converted
                    // row.
                    to_float(kraw, krow_f32, D);
                    krow = krow_f32;
                }
                float sum = 0.0f;
                for (int64_t h = 0; h < H; ++h) {
                    const float * qrow = (const float *) ((const char *) q->data + h * q->nb[1] + t * q->nb[2] + b * q->nb[3]);
                    float d;
                    nabla_vec_dot_f32((int) D, &d, 0, qrow, 0, krow, 0, 1);
                    // a NaN dot product counts as 0, like a negative one
                    sum = sum + (d > 0.0f ? d : 0.0f) * wt[h];
                }
                // The mask is added after the weighted sum, so an entry of minus infinity forces
                // the score to minus infinity for any finite sum.
                yt[j] = sum + nabla_fp16_to_fp32(mt[j]);
            }
        }
    }
}
