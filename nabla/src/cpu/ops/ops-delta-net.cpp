// GATED_DELTA_NET: the gated delta-rule recurrence. (sequence, head) units are independent and
// are handed out in chunks from the pool's chunk counter; each keeps its state matrix either
// directly in the node's slot 0 (K = 1) or in the thread's scratch (K >= 2, copied into the kept
// slots of the last K tokens).
#include "ops.h"
#include "cpu/vec/vec.h"

#include <cmath>
#include <cstring>

// Runs a recurrence in which every (sequence, head) unit owns an S_v by S_v matrix that is carried
// from token to token. The entry function splits the units into chunks, and the static worker
// handles units u0 up to but not including u1. For each token the worker decays the matrix,
// derives the deltas, adds their outer product with k, and reads the output with q, so tokens of
// one unit must run in order. Outputs fill the front of the node's data and the kept matrices
// follow them.
static void nabla_compute_forward_gated_delta_net_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst,
                                                      int64_t u0, int64_t u1) {
    const struct nabla_tensor * src_q     = dst->src[0];
    const struct nabla_tensor * src_k     = dst->src[1];
    const struct nabla_tensor * src_v     = dst->src[2];
    const struct nabla_tensor * src_g     = dst->src[3];
    const struct nabla_tensor * src_beta  = dst->src[4];
    const struct nabla_tensor * src_state = dst->src[5];

    const int64_t S_v      = src_v->ne[0];
    const int64_t H        = src_v->ne[1];
    const int64_t n_tokens = src_v->ne[2];
    const int64_t n_seqs   = src_v->ne[3];
    const int32_t K        = dst->op_params[0];

    NABLA_ASSERT(nabla_is_contiguous_rows(src_q));
    NABLA_ASSERT(nabla_is_contiguous_rows(src_k));
    NABLA_ASSERT(nabla_is_contiguous_rows(src_v));
    NABLA_ASSERT(nabla_is_contiguous(src_g));
    NABLA_ASSERT(nabla_is_contiguous(src_beta));
    NABLA_ASSERT(nabla_is_contiguous(src_state));
    NABLA_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
    NABLA_ASSERT(src_beta->ne[0] == 1);
    NABLA_ASSERT(K >= 1);
    // rows of q and k are read with S_v elements and sequences mapped by division: guard the reads
    NABLA_ASSERT(src_q->ne[0] == S_v && src_k->ne[0] == S_v);
    // Divisibility keeps seq / rq inside q: with 6 sequences of v and 2 of q, rq is 3, so
    // sequences 0 to 2 read q's sequence 0 and 3 to 5 read sequence 1.
    NABLA_ASSERT(n_seqs % src_q->ne[3] == 0 && n_seqs % src_k->ne[3] == 0);

    const int n = (int) S_v;
    const float scale = 1.0f / sqrtf((float) S_v);

    const int64_t Hq = src_q->ne[1];
    const int64_t Hk = src_k->ne[1];
    const int64_t rq = n_seqs / src_q->ne[3];   // sequences of v per sequence of q
    const int64_t rk = n_seqs / src_k->ne[3];

    const size_t  mat     = (size_t) (S_v * S_v);
    // Floats per thread: one row for vec, plus a whole matrix when K >= 2. With S_v = 64 and K = 2
    // that is 64 + 4096 = 4160 floats, or 16640 bytes, so thread 1 starts at byte 64 + 16640 =
    // 16704.
    const size_t  per_thr = (size_t) S_v + (K >= 2 ? mat : 0);
    NABLA_ASSERT(params->wsize >= 64 + (size_t) (params->ith + 1) * per_thr * sizeof(float));
    float * vec     = (float *) ((char *) params->wdata + 64 + (size_t) params->ith * per_thr * sizeof(float));
    float * scratch = vec + S_v;

    float * out    = (float *) dst->data;
    float * slots  = out + n_seqs * n_tokens * H * S_v;

    // S_v rounded down to a multiple of 32: 70 gives 64, and the scalar loop finishes the last 6
    // columns.
    const int64_t n32 = S_v & ~(int64_t) 31;

    for (int64_t u = u0; u < u1; ++u) {
        const int64_t seq = u / H;
        const int64_t h   = u % H;

        // With H = 4, unit 6 is sequence 1, head 2, and its matrix in slot 0 is number 6 again.
        // Units never share a matrix there, so threads can write without locking.
        float * W = K == 1 ? slots + (size_t) (seq * H + h) * mat : scratch;
        const float * s0 = (const float *) ((const char *) src_state->data + seq * src_state->nb[3]) + h * mat;
        memcpy(W, s0, mat * sizeof(float));

        for (int64_t t = 0; t < n_tokens; ++t) {
            // The modulo lets q have fewer heads than v: with Hq = 1 every head reads q's head 0.
            // k is broadcast the same way.
            const float * q_t = (const float *) ((const char *) src_q->data + (h % Hq) * src_q->nb[1] + t * src_q->nb[2] + (seq / rq) * src_q->nb[3]);
            const float * k_t = (const float *) ((const char *) src_k->data + (h % Hk) * src_k->nb[1] + t * src_k->nb[2] + (seq / rk) * src_k->nb[3]);
            const float * v_t = (const float *) ((const char *) src_v->data + h * src_v->nb[1] + t * src_v->nb[2] + seq * src_v->nb[3]);
            const float * g_t = (const float *) ((const char *) src_g->data + h * src_g->nb[1] + t * src_g->nb[2] + seq * src_g->nb[3]);
            const float beta_t = *(const float *) ((const char *) src_beta->data + h * src_beta->nb[1] + t * src_beta->nb[2] + seq * src_beta->nb[3]);

            // decay
            if (src_g->ne[0] == S_v) {
                for (int64_t c = 0; c < S_v; ++c) {
                    // Column c of every row shares this factor. vec is free to hold the deltas
                    // later because the decay of all rows finishes first.
                    vec[c] = expf(g_t[c]);
                }
                for (int64_t j = 0; j < S_v; ++j) {
                    nabla_vec_mul_f32(n, W + j * S_v, W + j * S_v, vec);
                }
            } else {
                const float e = expf(g_t[0]);
                for (int64_t j = 0; j < S_v; ++j) {
                    nabla_vec_scale_f32(n, W + j * S_v, e);
                }
            }

            // deltas, all from the decayed state
            for (int64_t j = 0; j < S_v; ++j) {
                float d;
                nabla_vec_dot_f32(n, &d, 0, W + j * S_v, 0, k_t, 0, 1);
                vec[j] = (v_t[j] - d) * beta_t;
            }

            // rank-one update W += delta k^T
            for (int64_t j = 0; j < S_v; ++j) {
                float * Wj = W + j * S_v;
                const float dj = vec[j];
                const __m256 vd = _mm256_set1_ps(dj);
                int64_t i = 0;
                for (; i < n32; i += 32) {
                    _mm256_storeu_ps(Wj + i +  0, _mm256_fmadd_ps(_mm256_loadu_ps(k_t + i +  0), vd, _mm256_loadu_ps(Wj + i +  0)));
                    _mm256_storeu_ps(Wj + i +  8, _mm256_fmadd_ps(_mm256_loadu_ps(k_t + i +  8), vd, _mm256_loadu_ps(Wj + i +  8)));
                    _mm256_storeu_ps(Wj + i + 16, _mm256_fmadd_ps(_mm256_loadu_ps(k_t + i + 16), vd, _mm256_loadu_ps(Wj + i + 16)));
                    _mm256_storeu_ps(Wj + i + 24, _mm256_fmadd_ps(_mm256_loadu_ps(k_t + i + 24), vd, _mm256_loadu_ps(Wj + i + 24)));
                }
                for (; i < S_v; ++i) {
                    Wj[i] += dj * k_t[i];
                }
            }

            // read-out with the updated state
            float * o = out + ((seq * n_tokens + t) * H + h) * S_v;
            for (int64_t j = 0; j < S_v; ++j) {
                float d;
                nabla_vec_dot_f32(n, &d, 0, W + j * S_v, 0, q_t, 0, 1);
                o[j] = scale * d;
            }

            if (K >= 2) {
                // Distance from the last token, which is also the slot number. With 10 tokens and
                // K = 3, t = 7 goes to slot 2 and t = 9 to slot 0; earlier tokens are not kept.
                const int64_t D = n_tokens - 1 - t;
                if (D >= 0 && D < K) {
                    memcpy(slots + (size_t) ((D * n_seqs + seq) * H + h) * mat, W, mat * sizeof(float));
                }
            }
        }
    }
}

void nabla_compute_forward_gated_delta_net(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }

    const int64_t H      = dst->src[2]->ne[1];
    const int64_t n_seqs = dst->src[2]->ne[3];
    const int64_t total  = H * n_seqs;
    if (total <= 0) {
        return;   // every thread leaves here, so no barrier is left waiting
    }

    const int ith = params->ith;
    const int nth = params->nth;

    // Aims at about four chunks per thread: 100 units on 4 threads give chunks of 7 units, hence
    // 15 chunks, the last holding units 98 and 99.
    const int64_t chunk = (total + 4 * nth - 1) / (4 * nth);
    int64_t nchunk = (total + chunk - 1) / chunk;
    // Falls back to one fixed chunk per thread. With 3 units and 4 threads, per becomes 1 and
    // thread 3 gets the empty range 3 to 3, which the u0 < u1 test skips.
    if (nth == 1 || nchunk < nth || nabla_is_numa()) {
        nchunk = nth;
    }

    // Chunks 0 to nth - 1 are taken by thread number without touching the counter, so it must
    // start at nth. The barrier keeps other threads from drawing a chunk before this reset is
    // done.
    if (ith == 0) {
        nabla_threadpool_chunk_set(params->threadpool, nth);
    }
    nabla_barrier(params->threadpool);

    const int64_t per = (total + nchunk - 1) / nchunk;
    int64_t c = ith;
    while (c < nchunk) {
        const int64_t u0 = c * per;
        const int64_t u1 = u0 + per < total ? u0 + per : total;
        if (u0 < u1) {
            nabla_compute_forward_gated_delta_net_f32(params, dst, u0, u1);
        }
        c = nabla_threadpool_chunk_add(params->threadpool, 1);
    }
}
