// State-space operations: the short causal convolution (SSM_CONV) and the selective scan
// (SSM_SCAN). Both split their work by channel or head ranges, need no work buffer and no
// barrier, and carry the scan state inside the node.
#include "cpu/vec/simd-mappings.h"
#include "ops.h"

#include <cmath>
#include <cstring>

// Computes one dot product per channel, token and sequence, between the channel's kernel row and a
// window of its input row. The input row already carries the d_conv - 1 earlier columns in front,
// so token 0 needs no special case. Kernel rows must be packed, as they are stepped by nc floats.
static void nabla_compute_forward_ssm_conv_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];   // sx
    const struct nabla_tensor * src1 = dst->src[1];   // c

    const int ith = params->ith;
    const int nth = params->nth;

    const int nc  = (int) src1->ne[0];   // d_conv
    const int ncs = (int) src0->ne[0];   // d_conv - 1 + n_t
    const int nr  = (int) src0->ne[1];   // d_inner
    const int n_t = (int) dst->ne[1];
    const int n_s = (int) dst->ne[2];

    NABLA_ASSERT(dst->ne[0] == nr);
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    // The channel loop steps through src0 by ncs floats instead of by nb[1], which is only right
    // for packed rows.
    NABLA_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));

    const int dr  = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int ir  = ir1 - ir0;
    // With more threads than channels, late threads start past the end: nr = 3 and nth = 8 give
    // thread 5 the range 5 to 3, so ir is -2.
    if (ir <= 0) {
        return;
    }

    for (int i3 = 0; i3 < n_s; ++i3) {
        for (int i2 = 0; i2 < n_t; ++i2) {
            // the window of token i2 starts at column i2 of each channel's row
            const float * s = (const float *) ((const char *) src0->data + ir0 * src0->nb[1] + i2 * src0->nb[0] + i3 * src0->nb[2]);
            const float * c = (const float *) ((const char *) src1->data + ir0 * src1->nb[1]);
            float *       x = (float *) ((char *) dst->data + ir0 * dst->nb[0] + i2 * dst->nb[1] + i3 * dst->nb[2]);

            for (int i1 = 0; i1 < ir; ++i1) {
                // Consecutive windows overlap by nc - 1 columns: with nc = 4 and three tokens a
                // row has 6 columns, and token 2 reads columns 2 to 5.
                const float * si = s + (size_t) i1 * ncs;
                const float * ci = c + (size_t) i1 * nc;
                x[i1] = nabla_dot_f32_in_order(nc, si, ci);
            }
        }
    }
}

void nabla_compute_forward_ssm_conv(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_ssm_conv_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}

// One state row of the scalar-decay scan: s_out = s_in * dA + B * x_dt, returns sum(s_out * C).
static inline float nabla_ssm_scan_row(int nc, float * s_out, const float * s_in, const float * B, const float * C,
                                       float dA, float x_dt) {
    // Largest multiple of 32 not above nc; nc = 40 gives 32 for the vector loop and 8 for the
    // tail, and nc below 32 runs wholly in the tail.
    const int np = nc & ~31;
    float sumf = 0.0f;
    if (np > 0) {
        const __m256 vdA  = _mm256_set1_ps(dA);
        const __m256 vxdt = _mm256_set1_ps(x_dt);
        __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
        for (int i0 = 0; i0 < np; i0 += 32) {
            for (int k = 0; k < 4; ++k) {
                const int    j  = i0 + 8 * k;
                // Old values are loaded before the store to the same place, so s_out may be the
                // same row as s_in; the scan relies on this from the second token on. The products
                // are rounded before the add here, unlike in the fused sum below, so fusing them
                // would change low bits of the stored state.
                const __m256 sn = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s_in + j), vdA),
                                                _mm256_mul_ps(_mm256_loadu_ps(B + j), vxdt));
                _mm256_storeu_ps(s_out + j, sn);
                acc[k] = _mm256_fmadd_ps(sn, _mm256_loadu_ps(C + j), acc[k]);
            }
        }
        // The order in which the four partial sums are joined affects rounding, so changing it can
        // change the low bits of the output.
        sumf = nabla_simd::hsum_halves(_mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3])));
    }
    for (int i0 = np; i0 < nc; ++i0) {
        const float sn = s_in[i0] * dA + B[i0] * x_dt;
        s_out[i0] = sn;
        sumf += sn * C[i0];
    }
    return sumf;
}

// For each token and head, decays the state, adds the scaled input and writes the product with C
// as output. A head depends only on its own earlier state, so each thread can run through all
// tokens for its heads without waiting for others. The token loop itself must stay in order.
static void nabla_compute_forward_ssm_scan_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];   // s
    const struct nabla_tensor * src1 = dst->src[1];   // x
    const struct nabla_tensor * src2 = dst->src[2];   // dt
    const struct nabla_tensor * src3 = dst->src[3];   // A
    const struct nabla_tensor * src4 = dst->src[4];   // B
    const struct nabla_tensor * src5 = dst->src[5];   // C
    const struct nabla_tensor * src6 = dst->src[6];   // ids

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t nc = src0->ne[0];   // d_state
    const int64_t nr = src0->ne[1];   // head_dim
    const int64_t nh = src1->ne[1];   // n_head
    const int64_t ng = src4->ne[1];   // n_group
    const int64_t nt = src1->ne[2];   // n_seq_tokens
    const int64_t ns = src1->ne[3];   // n_seqs
    const int32_t K  = dst->op_params[0];

    NABLA_ASSERT(K >= 1);
    // dst holds the outputs first, as many floats as x has, followed by K state sets of nc * nr *
    // nh * ns floats each.
    NABLA_ASSERT(nabla_nelements(src1) + K*nc*nr*nh*ns == nabla_nelements(dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    NABLA_ASSERT(src2->nb[0] == sizeof(float));
    NABLA_ASSERT(src3->nb[0] == sizeof(float));
    NABLA_ASSERT(src4->nb[0] == sizeof(float));
    NABLA_ASSERT(src5->nb[0] == sizeof(float));
    NABLA_ASSERT(src6->nb[0] == sizeof(int32_t));
    NABLA_ASSERT(nh % ng == 0);
    // Several state sets are supported only with one decay value per head.
    NABLA_ASSERT(src3->ne[0] == 1 || K == 1);

    // Rounded up, so a late thread may have no heads: nh = 4 and nth = 3 give dh = 2, and thread 2
    // gets the empty range 4 to 4.
    const int64_t dh  = (nh + nth - 1) / nth;
    const int64_t ih0 = dh * ith;
    const int64_t ih1 = ih0 + dh < nh ? ih0 + dh : nh;

    const bool    scalar_a = src3->ne[0] == 1;
    const int64_t hpg      = nh / ng;   // heads per group
    const size_t  s_nb2    = src0->nb[2];
    const size_t  s_nb3    = src0->nb[3];
    const int64_t n_states = src0->ne[3];

    float * y      = (float *) dst->data;
    char *  states = (char *) dst->data + nabla_nelements(src1) * nabla_element_size(src1);

    for (int64_t seq = 0; seq < ns; ++seq) {
        // ids come from graph data: a stray index would read outside the stored states
        const int32_t id = ((const int32_t *) ((const char *) src6->data + seq * src6->nb[0]))[0];
        NABLA_ASSERT(id >= 0 && id < n_states);

        // Reading goes by id and writing by sequence number, so two sequences may start from the
        // same stored state. s_out lies in state set 0, which therefore ends up holding the state
        // after the last token.
        float *       s_out = (float *) (states + seq * s_nb3);
        const float * s_in  = (const float *) ((const char *) src0->data + id * s_nb3);

        for (int64_t t = 0; t < nt; ++t) {
            const float * x  = (const float *) ((const char *) src1->data + t * src1->nb[2] + seq * src1->nb[3]);
            const float * dt = (const float *) ((const char *) src2->data + t * src2->nb[1] + seq * src2->nb[2]);
            const float * A  = (const float *) src3->data;
            const float * B  = (const float *) ((const char *) src4->data + t * src4->nb[2] + seq * src4->nb[3]);
            const float * C  = (const float *) ((const char *) src5->data + t * src5->nb[2] + seq * src5->nb[3]);
            float *       yt = y + ((seq * nt + t) * nh) * nr;

            for (int64_t h = ih0; h < ih1; ++h) {
                // Softplus, log(1 + e^dt), keeps the step positive; dt = 0 gives about 0.693.
                // Above 20 the correction is about 2e-9, too small to show in a float of that
                // size, and skipping expf avoids its overflow for large dt.
                const float dt_sp = dt[h] > 20.0f ? dt[h] : logf(expf(dt[h]) + 1.0f);
                // Neighbouring heads share a row of B and C: nh = 8 and ng = 2 give hpg = 4, so
                // heads 0-3 use group 0 and heads 4-7 group 1.
                const int64_t g   = h / hpg;
                const float * Bg  = B + g * nc;
                const float * Cg  = C + g * nc;

                if (scalar_a) {
                    // One exponential serves the whole head. With A[h] = -1 and dt_sp = 0.693 the
                    // decay is 0.5, so a state of 2 with B = 1 and x = 3 becomes 2 * 0.5 + 0.693 *
                    // 3, about 3.08.
                    const float dA = expf(dt_sp * A[h]);
                    for (int64_t i1 = 0; i1 < nr; ++i1) {
                        const int64_t e    = (h * nr + i1) * nc;
                        const float   x_dt = dt_sp * x[h * nr + i1];
                        yt[h * nr + i1] = nabla_ssm_scan_row((int) nc, s_out + e, s_in + e, Bg, Cg, dA, x_dt);
                    }
                } else {
                    // Here each state element has its own decay rate, so the exponential moves
                    // into the innermost loop. The old value is again read before its place is
                    // written, as s_in may equal s_out.
                    const float * Ah = A + h * nc;
                    for (int64_t i1 = 0; i1 < nr; ++i1) {
                        const int64_t e    = (h * nr + i1) * nc;
                        const float   x_dt = dt_sp * x[h * nr + i1];
                        float sumf = 0.0f;
                        for (int64_t i0 = 0; i0 < nc; ++i0) {
                            const float dA = expf(dt_sp * Ah[i0]);
                            const float sn = s_in[e + i0] * dA + Bg[i0] * x_dt;
                            s_out[e + i0] = sn;
                            sumf += sn * Cg[i0];
                        }
                        yt[h * nr + i1] = sumf;
                    }
                }
            }

            if (K > 1) {
                // keep the state after token t in slot nt - 1 - t when that slot exists
                const int64_t D = nt - 1 - t;
                // For nt = 5 and K = 3, token 2 goes to slot 2 and token 3 to slot 1; the last
                // token has D = 0 and is already in slot 0. The copy must happen now, since the
                // next token overwrites s_out. Each thread copies only its own heads, as the
                // others may be at a different token.
                if (D >= 1 && D < K) {
                    char * slot = states + (D * ns + seq) * s_nb3;
                    for (int64_t h = ih0; h < ih1; ++h) {
                        memcpy(slot + h * s_nb2, (const char *) s_out + h * s_nb2, s_nb2);
                    }
                }
            }

            s_in = s_out;   // later tokens continue from the node's own state
        }
    }
}

void nabla_compute_forward_ssm_scan(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_ssm_scan_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}
