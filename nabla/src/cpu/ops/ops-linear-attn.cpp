// Linear-attention recurrences with a matrix state per head: RWKV_WKV6, GATED_LINEAR_ATTN and
// RWKV_WKV7. Threads own disjoint head ranges; the new states live in the node after the output.
#include "cpu/vec/simd-mappings.h"
#include "ops.h"

#include <cstring>

namespace {

// Dimensions shared by the three recurrences.
struct wkv_dims {
    int64_t C;        // channels
    int64_t H;        // heads
    int64_t hs;       // head size
    int64_t T;        // tokens of the batch
    int64_t n_seqs;
    int64_t L;        // tokens per sequence
    int64_t h0, h1;   // heads of this thread
};

// All three recurrences pass a node whose src[1] holds heads in dimension 1 and tokens in
// dimension 2, which is why the sizes can be read the same way for each. The state tensor differs
// in its source index, so the caller hands it over. Its dimension 1 gives the number of sequences.
wkv_dims wkv_setup(const struct nabla_compute_params * params, const struct nabla_tensor * dst,
                   const struct nabla_tensor * state) {
    wkv_dims d;
    d.C = dst->ne[0];
    d.H = dst->src[1]->ne[1];
    d.T = dst->src[1]->ne[2];
    const int64_t HEADS = d.H;
    const int64_t C     = d.C;
    // The kernels address head h at h * hs within a row of C floats, which covers the row exactly
    // only if the heads divide it evenly.
    NABLA_ASSERT(C % HEADS == 0);
    d.hs     = d.C / d.H;
    d.n_seqs = state->ne[1];
    // L becomes 0 when there are no sequences or fewer tokens than sequences. Callers must test
    // for that before they compute t / L.
    d.L      = d.n_seqs > 0 ? d.T / d.n_seqs : 0;
    // The end of one thread's range is computed like the start of the next one's, so the ranges
    // meet without gap or overlap. With 10 heads and 4 threads the bounds are 0, 2, 5, 7, 10. With
    // more threads than heads some ranges are empty.
    d.h0     = d.H * params->ith / params->nth;
    const int64_t e = d.H * (params->ith + 1) / params->nth;
    d.h1     = e < d.H ? e : d.H;
    return d;
}

// Zeroes the outputs of this thread's heads for every token.
void wkv_clear_heads(float * y, const wkv_dims & d) {
    if (d.h1 <= d.h0) {
        return;
    }
    for (int64_t t = 0; t < d.T; ++t) {
        // A token's row is C floats with its heads side by side. With hs = 64 and heads 2 up to 5,
        // this clears 192 floats from offset 128 of each row and leaves the other threads' floats
        // alone.
        memset(y + t * d.C + d.h0 * d.hs, 0, (size_t) ((d.h1 - d.h0) * d.hs) * sizeof(float));
    }
}

}  // namespace

// For each head, row i and column j: the output j gains r_i * (k_i * v_j * u_i + prev_ij), and the
// new state is w_i * prev_ij + k_i * v_j. The output thus reads the state from before this token
// and adds the token's own term weighted by u_i.
static void nabla_compute_forward_rwkv_wkv6_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * state = dst->src[5];
    const wkv_dims d = wkv_setup(params, dst, state);
    const int64_t C = d.C, hs = d.hs, T = d.T;

    float * dst_data = (float *) dst->data;
    // every output element is an accumulation over its own head's rows: each thread clears the
    // outputs of its heads, so no barrier is needed before the sums
    wkv_clear_heads(dst_data, d);

    // The outputs are already cleared here, so an empty batch leaves zeros. The return also keeps
    // t / d.L below from dividing by zero.
    if (T == 0 || d.L == 0) {
        return;
    }

    const float * k  = (const float *) dst->src[0]->data;
    const float * v  = (const float *) dst->src[1]->data;
    const float * r  = (const float *) dst->src[2]->data;
    const float * tf = (const float *) dst->src[3]->data;
    const float * td = (const float *) dst->src[4]->data;
    const float * s0 = (const float *) state->data;
    // The node's buffer holds T * C output floats first, then hs * C state floats for each
    // sequence.
    float *       sd = dst_data + T * C;

    // Rounds hs down to a multiple of 8: a head of 20 has 16 columns done as vectors and the last
    // 4 in the scalar loop.
    const int64_t hs8 = hs & ~(int64_t) 7;

    for (int64_t t = 0; t < T; ++t) {
        const int64_t seq  = t / d.L;
        float *       cur  = sd + seq * hs * C;
        // Tokens of a sequence are adjacent. Its first token reads the incoming state and later
        // ones read what the previous token wrote, so tokens must run in order. With L = 4, token
        // 4 opens sequence 1 and reads s0 + hs * C, while token 5 reads cur.
        const float * prev = t % d.L == 0 ? s0 + seq * hs * C : cur;
        const float * kt   = k + t * C;
        const float * vt   = v + t * C;
        const float * rt   = r + t * C;
        const float * wt   = td + t * C;
        float *       yt   = dst_data + t * C;

        for (int64_t h = d.h0; h < d.h1; ++h) {
            const int64_t hb = h * hs;
            for (int64_t i = 0; i < hs; ++i) {
                const float k_i = kt[hb + i];
                const float r_i = rt[hb + i];
                // This factor has no token offset: the same C values serve every token, while w_i
                // is taken from the row of token t.
                const float u_i = tf[hb + i];
                const float w_i = wt[hb + i];
                const float * prow = prev + (hb + i) * hs;
                float *       crow = cur + (hb + i) * hs;
                const float * vh   = vt + hb;
                float *       yh   = yt + hb;

                const __m256 vk = _mm256_set1_ps(k_i);
                const __m256 vr = _mm256_set1_ps(r_i);
                const __m256 vu = _mm256_set1_ps(u_i);
                const __m256 vw = _mm256_set1_ps(w_i);
                int64_t j = 0;
                for (; j < hs8; j += 8) {
                    const __m256 kv  = _mm256_mul_ps(vk, _mm256_loadu_ps(vh + j));
                    // After the first token of a sequence prow and crow are the same memory, so
                    // the old value must be loaded before the store to crow.
                    const __m256 pv  = _mm256_loadu_ps(prow + j);
                    const __m256 out = _mm256_fmadd_ps(kv, vu, pv);
                    _mm256_storeu_ps(yh + j, _mm256_fmadd_ps(out, vr, _mm256_loadu_ps(yh + j)));
                    _mm256_storeu_ps(crow + j, _mm256_fmadd_ps(vw, pv, kv));
                }
                for (; j < hs; ++j) {
                    const float kv = k_i * vh[j];
                    const float pv = prow[j];
                    yh[j] = (kv * u_i + pv) * r_i + yh[j];
                    crow[j] = w_i * pv + kv;
                }
            }
        }
    }
}

// The type of the first source alone picks the kernel; the kernel reads the other sources as f32
// without checking them.
void nabla_compute_forward_rwkv_wkv6(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_rwkv_wkv6_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}

// For each head, row i and column j: the new state is g_i * prev_ij + k_i * v_j, and the output j
// gains scale * q_i times that new state. Unlike the wkv6 kernel, the output reads the state after
// the update, so the current token needs no separate term.
static void nabla_compute_forward_gated_linear_attn_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * state = dst->src[4];
    const wkv_dims d = wkv_setup(params, dst, state);
    const int64_t C = d.C, hs = d.hs, T = d.T;

    float scale;
    // The parameter slot holds the bits of a float, so they are copied; an assignment would
    // convert the integer value instead.
    memcpy(&scale, &dst->op_params[0], sizeof(scale));

    float * dst_data = (float *) dst->data;
    // every output element is an accumulation over its own head's rows: each thread clears the
    // outputs of its heads, so no barrier is needed before the sums
    wkv_clear_heads(dst_data, d);

    if (T == 0 || d.L == 0) {
        return;
    }

    const float * k  = (const float *) dst->src[0]->data;
    const float * v  = (const float *) dst->src[1]->data;
    const float * q  = (const float *) dst->src[2]->data;
    const float * g  = (const float *) dst->src[3]->data;
    const float * s0 = (const float *) state->data;
    float *       sd = dst_data + T * C;

    const int64_t hs8 = hs & ~(int64_t) 7;

    for (int64_t t = 0; t < T; ++t) {
        const int64_t seq  = t / d.L;
        float *       cur  = sd + seq * hs * C;
        const float * prev = t % d.L == 0 ? s0 + seq * hs * C : cur;
        const float * kt   = k + t * C;
        const float * vt   = v + t * C;
        const float * qt   = q + t * C;
        const float * gt   = g + t * C;
        float *       yt   = dst_data + t * C;

        for (int64_t h = d.h0; h < d.h1; ++h) {
            const int64_t hb = h * hs;
            for (int64_t i = 0; i < hs; ++i) {
                const float k_i = kt[hb + i];
                const float g_i = gt[hb + i];
                // The scale is folded into the query factor once per row, which saves a
                // multiplication per column.
                const float q_i = scale * qt[hb + i];
                const float * prow = prev + (hb + i) * hs;
                float *       crow = cur + (hb + i) * hs;
                const float * vh   = vt + hb;
                float *       yh   = yt + hb;

                const __m256 vk = _mm256_set1_ps(k_i);
                const __m256 vg = _mm256_set1_ps(g_i);
                const __m256 vq = _mm256_set1_ps(q_i);
                int64_t j = 0;
                for (; j < hs8; j += 8) {
                    // The old state is loaded and the new one formed before crow is stored,
                    // because both are the same memory after a sequence's first token.
                    const __m256 nw = _mm256_fmadd_ps(vg, _mm256_loadu_ps(prow + j), _mm256_mul_ps(vk, _mm256_loadu_ps(vh + j)));
                    _mm256_storeu_ps(crow + j, nw);
                    _mm256_storeu_ps(yh + j, _mm256_fmadd_ps(nw, vq, _mm256_loadu_ps(yh + j)));
                }
                for (; j < hs; ++j) {
                    const float nw = k_i * vh[j] + g_i * prow[j];
                    crow[j] = nw;
                    yh[j]   = nw * q_i + yh[j];
                }
            }
        }
    }
}

void nabla_compute_forward_gated_linear_attn(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_gated_linear_attn_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}

// Adds the four accumulators in the pairs 0 + 2 and 1 + 3, then sums the eight lanes left. The
// grouping affects rounding, so a change here can alter the last bits of both the states and the
// outputs of wkv7.
static inline float wkv7_reduce(const __m256 acc[4]) {
    return nabla_simd::hsum_halves(_mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3])));
}

// For each head and row i: sa is the sum over j of a_j * prev_ij, the new state is prev_ij * w_j +
// v_i * k_j + sa * b_j, and output i is the sum over j of the new state times r_j. An output
// depends on one state row only, so it is stored once and needs no clearing beforehand.
static void nabla_compute_forward_rwkv_wkv7_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * state = dst->src[6];
    const wkv_dims d = wkv_setup(params, dst, state);
    const int64_t C = d.C, hs = d.hs, T = d.T;

    // rows are processed in whole groups of 32 columns; any other head size would drop or
    // over-read columns
    const int64_t head_size = hs;
    NABLA_ASSERT(head_size % 32 == 0);

    if (T == 0 || d.L == 0) {
        return;
    }

    float *       dst_data = (float *) dst->data;
    const float * r  = (const float *) dst->src[0]->data;
    const float * w  = (const float *) dst->src[1]->data;
    const float * k  = (const float *) dst->src[2]->data;
    const float * v  = (const float *) dst->src[3]->data;
    const float * a  = (const float *) dst->src[4]->data;
    const float * b  = (const float *) dst->src[5]->data;
    const float * s0 = (const float *) state->data;
    float *       sd = dst_data + T * C;

    for (int64_t t = 0; t < T; ++t) {
        const int64_t seq  = t / d.L;
        float *       cur  = sd + seq * hs * C;
        const float * prev = t % d.L == 0 ? s0 + seq * hs * C : cur;
        const int64_t tb   = t * C;
        float *       yt   = dst_data + tb;

        for (int64_t h = d.h0; h < d.h1; ++h) {
            const int64_t hb = h * hs;
            const float * rh = r + tb + hb;
            const float * wh = w + tb + hb;
            const float * kh = k + tb + hb;
            const float * ah = a + tb + hb;
            const float * bh = b + tb + hb;
            for (int64_t i = 0; i < hs; ++i) {
                const float * prow = prev + (hb + i) * hs;
                float *       crow = cur + (hb + i) * hs;
                const float   v_i  = v[tb + hb + i];

                __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
                // This pass must finish the whole row before the next one starts: every new
                // element needs the full sum, and the next pass may overwrite the row it is taken
                // from. Each step of 32 columns feeds four accumulators of 8 lanes, so a head of
                // 64 takes two steps.
                for (int64_t j = 0; j < hs; j += 32) {
                    for (int q = 0; q < 4; ++q) {
                        const int64_t jj = j + 8 * q;
                        acc[q] = _mm256_fmadd_ps(_mm256_loadu_ps(ah + jj), _mm256_loadu_ps(prow + jj), acc[q]);
                    }
                }
                const __m256 vsa = _mm256_set1_ps(wkv7_reduce(acc));
                const __m256 vv  = _mm256_set1_ps(v_i);

                __m256 ro[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
                for (int64_t j = 0; j < hs; j += 32) {
                    for (int q = 0; q < 4; ++q) {
                        const int64_t jj = j + 8 * q;
                        const __m256 inner = _mm256_fmadd_ps(_mm256_loadu_ps(prow + jj), _mm256_loadu_ps(wh + jj),
                                                             _mm256_mul_ps(vv, _mm256_loadu_ps(kh + jj)));
                        // The new state is kept in a register, stored, and used at once for the
                        // output, so the row is not read back.
                        const __m256 nw    = _mm256_fmadd_ps(vsa, _mm256_loadu_ps(bh + jj), inner);
                        _mm256_storeu_ps(crow + jj, nw);
                        ro[q] = _mm256_fmadd_ps(nw, _mm256_loadu_ps(rh + jj), ro[q]);
                    }
                }
                yt[hb + i] = wkv7_reduce(ro);
            }
        }
    }
}

void nabla_compute_forward_rwkv_wkv7(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_rwkv_wkv7_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}
