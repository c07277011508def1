// Blocked GEMM of the CPU matrix product.
//
// Float family (f32, f16, bf16): 4 x RN output tiles of 8-lane fma chains, lane t collecting the
// elements l = t (mod 8) in increasing order, a masked last step for k % 8, and a fixed horizontal
// sum. Jobs (BM row tiles by about 24 column tiles) are handed out through the pool's chunk
// counter between two barriers.
//
// Quantized family (q4_0, q5_0, q8_0, iq4_nl weights against q8_0 activations): RM x RN tiles,
// per block eight exact 4-value integer sums scaled by d_A * d_B and fused into the lanes; the
// tiles of each rectangle are split statically and evenly, with no synchronisation.
//
// The arithmetic order is fixed, so results do not depend on the thread count or on which thread
// computes a tile.
#include "sgemm.h"

#include "base/nabla-quant-blocks.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "nabla.h"
#include "cpu/vec/simd-mappings.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace {

// ---------------------------------------------------------------------------------------------
// float family
// ---------------------------------------------------------------------------------------------

inline __m256 load8(const float * p) {
    return _mm256_loadu_ps(p);
}
inline __m256 load8(const nabla_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}
inline __m256 widen_bf16(__m128i v) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
}
inline __m256 load8(const nabla_bf16_t * p) {
    return widen_bf16(_mm_loadu_si128((const __m128i *) p));
}

// Lanes 0 .. r-1 from p, the others zero; never touches p[r] or beyond (1 <= r <= 7).
inline __m256 load_tail(const float * p, int64_t r) {
    const __m256 lane = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const __m256 mask = _mm256_cmp_ps(lane, _mm256_set1_ps((float) r), _CMP_LT_OQ);
    return _mm256_maskload_ps(p, _mm256_castps_si256(mask));
}

// 16-bit units: whole pairs under a 32-bit mask, the odd last unit on its own.
inline __m128i load_tail_16(const uint16_t * p, int64_t r) {
    const __m128i words = _mm_set1_epi32((int) (r / 2));
    const __m128i mask  = _mm_cmpgt_epi32(words, _mm_setr_epi32(0, 1, 2, 3));
    __m128i       v     = _mm_maskload_epi32((const int *) p, mask);
    if (r & 1) {
        const __m128i lane = _mm_cmpeq_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16((short) (r - 1)));
        v = _mm_or_si128(v, _mm_and_si128(lane, _mm_set1_epi16((short) p[r - 1])));
    }
    return v;
}
inline __m256 load_tail(const nabla_fp16_t * p, int64_t r) {
    return _mm256_cvtph_ps(load_tail_16(p, r));
}
inline __m256 load_tail(const nabla_bf16_t * p, int64_t r) {
    return widen_bf16(load_tail_16((const uint16_t *) p, r));
}

// Elements of K per slice of a job, and the most column tiles per job row that the partial
// accumulators are kept for (blocks of about 24 tiles never exceed 35).
constexpr int64_t K_SLICE       = 512;
constexpr int64_t MAX_JOB_TILES = 36;

template <typename TA, typename TB> struct quarrow_float_gemm {
    const struct nabla_compute_params * params;
    const TA *                          A;
    const TB *                          B;
    float *                             C;
    int64_t                             k;
    int64_t                             lda;
    int64_t                             ldb;
    int64_t                             ldc;

    bool mnpack(int64_t m, int64_t n) {
        const int nth = params->nth;
        int       BM;
        if (m % 16 == 0 && m / 16 >= nth) {
            BM = 4;
        } else if (m % 8 == 0) {
            BM = 2;
        } else if (m % 4 == 0) {
            BM = 1;
        } else {
            return false;
        }
        const int64_t groups = (n + 2) / 3;
        const int64_t RN     = (n + groups - 1) / groups;
        const int64_t BN = job_tiles(m / (4 * BM), (n + RN - 1) / RN, 2 * 4 * BM * RN * k, nth);
        switch (RN * 16 + BM) {
            case 1 * 16 + 1: run_tiles<4, 1, 1>(m, n, BN); break;
            case 1 * 16 + 2: run_tiles<4, 1, 2>(m, n, BN); break;
            case 1 * 16 + 4: run_tiles<4, 1, 4>(m, n, BN); break;
            case 2 * 16 + 1: run_tiles<4, 2, 1>(m, n, BN); break;
            case 2 * 16 + 2: run_tiles<4, 2, 2>(m, n, BN); break;
            case 2 * 16 + 4: run_tiles<4, 2, 4>(m, n, BN); break;
            case 3 * 16 + 1: run_tiles<4, 3, 1>(m, n, BN); break;
            case 3 * 16 + 2: run_tiles<4, 3, 2>(m, n, BN); break;
            case 3 * 16 + 4: run_tiles<4, 3, 4>(m, n, BN); break;
            default:
                nabla_log_internal(NABLA_LOG_LEVEL_ERROR, "mnpack<%d, %d> block size not supported\n", 4, (int) RN);
                NABLA_ASSERT(false);
        }
        return true;
    }

    // Column tiles per job: about 24, more for a short inner size over many columns (a kernel-1
    // convolution of few channels over a long signal), where jobs of 24 tiles are so small that
    // taking them from the shared counter costs as much as computing them. Jobs stay above 16 per
    // thread; a job of more tiles than MAX_JOB_TILES runs the whole inner size at once, which adds
    // the same terms in the same order.
    static int64_t job_tiles(int64_t ytiles, int64_t xtiles, int64_t flops_per_tile, int nth) {
        int64_t bn = 24;
        while (bn < 1024 && flops_per_tile * bn < (int64_t) 1 << 20 && ytiles * (xtiles / (2 * bn)) >= 16 * nth) {
            bn *= 2;
        }
        return bn;
    }

    static int64_t split_pos(int64_t x, int64_t split, int64_t size) {
        return x < split ? x * size : split * size + (x - split) * (size - 1);
    }

    template <int RM, int RN, int BM> void run_tiles(int64_t m, int64_t n, int64_t BN) {
        NABLA_ASSERT(m % (RM * BM) == 0);
        const int64_t ytiles  = m / (RM * BM);
        const int64_t xtiles  = (n + RN - 1) / RN;
        const int64_t jj_RN   = xtiles - (xtiles * RN - n);
        const int64_t NB_BN   = xtiles < BN ? 1 : (xtiles + BN / 2) / BN;
        const int64_t SIZE_BN = (xtiles + NB_BN - 1) / NB_BN;
        const int64_t jj_BN   = NB_BN - (NB_BN * SIZE_BN - xtiles);
        const int64_t nb_job  = ytiles * NB_BN;

        struct nabla_threadpool * tp = params->threadpool;
        if (params->ith == 0) {
            NABLA_ASSERT(jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == xtiles);
            nabla_threadpool_chunk_set(tp, params->nth);
        }
        nabla_barrier(tp);

        alignas(32) float acc_save[4 * MAX_JOB_TILES * 12 * 8];

        int64_t job = params->ith;
        while (job < nb_job) {
            const int64_t ii  = (job % ytiles) * RM * BM;
            const int64_t jb  = job / ytiles;
            const int64_t jr0 = split_pos(jb, jj_BN, SIZE_BN);
            const int64_t jrN = split_pos(jb + 1, jj_BN, SIZE_BN);
            const int64_t jj0 = split_pos(jr0, jj_RN, RN);
            const int64_t jj2 = split_pos(jrN, jj_RN, RN);
            const int64_t jj1 = std::min(jj2, jj_RN * RN);

            // K is walked in slices so that the job's rows of A and B stay in the caches; the
            // partial accumulators of every tile wait in acc_save between slices, which keeps
            // each lane's fma chain in its order
            const int64_t slice = jrN - jr0 <= MAX_JOB_TILES ? K_SLICE : k;
            for (int64_t l0 = 0;; l0 += slice) {
                const int64_t l1   = k - l0 > slice ? l0 + slice : k;
                float *       save = acc_save;
                for (int64_t bi = 0; bi < BM * RM; bi += RM) {
                    int64_t jj = jj0;
                    for (; jj < jj1; jj += RN) {
                        tile_kernel<RM, RN>(ii + bi, jj, l0, l1, save);
                        save += RM * RN * 8;
                    }
                    if constexpr (RN > 1) {
                        for (; jj < jj2; jj += RN - 1) {
                            tile_kernel<RM, RN - 1>(ii + bi, jj, l0, l1, save);
                            save += RM * (RN - 1) * 8;
                        }
                    }
                    NABLA_ASSERT(jj == jj2);
                }
                if (l1 == k) {
                    break;
                }
            }
            job = nabla_threadpool_chunk_add(tp, 1);
        }
        nabla_barrier(tp);
    }

    // Runs the steps of elements [l0, l1) of the tile at (ii, jj): starts from zero when l0 is 0,
    // else from the accumulators in save; stores the results when l1 is k (with the masked tail
    // step), else leaves the accumulators in save.
    template <int RM, int RN> void tile_kernel(int64_t ii, int64_t jj, int64_t l0, int64_t l1, float * save) {
        __m256 acc[RN][RM];
        NABLA_UNROLL
        for (int j = 0; j < RN; ++j) {
            NABLA_UNROLL
            for (int i = 0; i < RM; ++i) {
                acc[j][i] = l0 == 0 ? _mm256_setzero_ps() : _mm256_load_ps(save + 8 * (j * RM + i));
            }
        }
        const TA * a_row[RM];
        const TB * b_row[RN];
        NABLA_UNROLL
        for (int i = 0; i < RM; ++i) {
            a_row[i] = A + lda * (ii + i);
        }
        NABLA_UNROLL
        for (int j = 0; j < RN; ++j) {
            b_row[j] = B + ldb * (jj + j);
        }
        int64_t l = l0;
        for (; l + 8 <= l1; l += 8) {
            __m256 bv[RN];
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                bv[j] = load8(b_row[j] + l);
            }
            NABLA_UNROLL
            for (int i = 0; i < RM; ++i) {
                const __m256 av = load8(a_row[i] + l);
                NABLA_UNROLL
                for (int j = 0; j < RN; ++j) {
                    acc[j][i] = _mm256_fmadd_ps(av, bv[j], acc[j][i]);
                }
            }
        }
        if (l1 != k) {
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                NABLA_UNROLL
                for (int i = 0; i < RM; ++i) {
                    _mm256_store_ps(save + 8 * (j * RM + i), acc[j][i]);
                }
            }
            return;
        }
        const int64_t r = k - l;
        if (r > 0) {
            __m256 bv[RN];
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                bv[j] = load_tail(b_row[j] + l, r);
            }
            NABLA_UNROLL
            for (int i = 0; i < RM; ++i) {
                const __m256 av = load_tail(a_row[i] + l, r);
                NABLA_UNROLL
                for (int j = 0; j < RN; ++j) {
                    acc[j][i] = _mm256_fmadd_ps(av, bv[j], acc[j][i]);
                }
            }
        }
        NABLA_UNROLL
        for (int j = 0; j < RN; ++j) {
            NABLA_UNROLL
            for (int i = 0; i < RM; ++i) {
                C[ldc * (jj + j) + ii + i] = nabla_simd::hsum_halves(acc[j][i]);
            }
        }
    }
};

template <typename TA, typename TB>
bool run_float(const struct nabla_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda,
               const void * B, int64_t ldb, void * C, int64_t ldc) {
    quarrow_float_gemm<TA, TB> g = { params, (const TA *) A, (const TB *) B, (float *) C, k, lda, ldb, ldc };
    return g.mnpack(m, n);
}

// ---------------------------------------------------------------------------------------------
// quantized family
// ---------------------------------------------------------------------------------------------

// exact; the CPU backend fills the table before any kernel runs
inline float half_to_float(nabla_half h) {
    return nabla_cpu_fp16_to_fp32(h);
}

// nibbles of 16 bytes: low nibbles to bytes 0..15, high nibbles to bytes 16..31
inline __m256i split_nibbles(const uint8_t * qs) {
    const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) qs));
    return _mm256_and_si256(_mm256_blend_epi32(q, _mm256_srli_epi16(q, 4), 0xF0), _mm256_set1_epi8(0x0F));
}

// Bytes of activation rows a quantized job keeps resident while its weight rows pass over them:
// about a quarter of a core's L2.
constexpr int64_t kActBandBytes = 512 * 1024;

template <typename TA> struct quarrow_quant_gemm {
    const TA *         A;
    const block_q8_0 * B;
    float *            C;
    int64_t            k;
    int64_t            lda;
    int64_t            ldb;
    int64_t            ldc;
    int32_t            ith;
    int32_t            nth;
    int8_t             iq4nl_values[16];

    // 32 signed values of a weight block
    inline __m256i unpack(const block_q8_0 * b) const { return _mm256_loadu_si256((const __m256i *) b->qs); }
    inline __m256i unpack(const block_q4_0 * b) const {
        return _mm256_sub_epi8(split_nibbles(b->qs), _mm256_set1_epi8(8));
    }
    inline __m256i unpack(const block_iq4_nl * b) const {
        const __m128i tbl = _mm_loadu_si128((const __m128i *) iq4nl_values);
        return _mm256_shuffle_epi8(_mm256_set_m128i(tbl, tbl), split_nibbles(b->qs));
    }
    inline __m256i unpack(const block_q5_0 * b) const {
        uint32_t qh;
        memcpy(&qh, b->qh, sizeof(qh));
        // byte e takes qh byte e/8 and tests bit e%8
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32((int) qh),
                                                   _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m256i bit  = _mm256_set1_epi64x((long long) 0x8040201008040201ULL);
        const __m256i set  = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
        const __m256i high = _mm256_andnot_si256(set, _mm256_set1_epi8((char) 0xF0));
        return _mm256_or_si256(split_nibbles(b->qs), high);
    }

    void pack_tiles(int64_t m_start, int64_t m, int64_t n_start, int64_t n) {
        for (;;) {
            const int64_t a = std::min<int64_t>(m - m_start, 4);
            const int64_t b = std::min<int64_t>(n - n_start, 4);
            if (a <= 0 || b <= 0) {
                return;
            }
            int rm, rn;
            switch (a * 16 + b) {
                case 0x44: case 0x43: case 0x42: rm = 4; rn = 2; run_tiles<4, 2>(m_start, m, n_start, n); break;
                case 0x34: case 0x24:            rm = 2; rn = 4; run_tiles<2, 4>(m_start, m, n_start, n); break;
                case 0x33: case 0x32:            rm = 3; rn = 2; run_tiles<3, 2>(m_start, m, n_start, n); break;
                case 0x23:                       rm = 2; rn = 3; run_tiles<2, 3>(m_start, m, n_start, n); break;
                case 0x41:                       rm = 4; rn = 1; run_tiles<4, 1>(m_start, m, n_start, n); break;
                case 0x22:                       rm = 2; rn = 2; run_tiles<2, 2>(m_start, m, n_start, n); break;
                case 0x14:                       rm = 1; rn = 4; run_tiles<1, 4>(m_start, m, n_start, n); break;
                case 0x31:                       rm = 3; rn = 1; run_tiles<3, 1>(m_start, m, n_start, n); break;
                case 0x13:                       rm = 1; rn = 3; run_tiles<1, 3>(m_start, m, n_start, n); break;
                case 0x21:                       rm = 2; rn = 1; run_tiles<2, 1>(m_start, m, n_start, n); break;
                case 0x12:                       rm = 1; rn = 2; run_tiles<1, 2>(m_start, m, n_start, n); break;
                default:                         rm = 1; rn = 1; run_tiles<1, 1>(m_start, m, n_start, n); break;
            }
            const int64_t mp = m - (m - m_start) % rm;
            const int64_t np = n - (n - n_start) % rn;
            pack_tiles(mp, m, n_start, np);
            n_start = np;
        }
    }

    template <int RM, int RN> void run_tiles(int64_t m_start, int64_t m, int64_t n_start, int64_t n) {
        const int64_t ytiles = (m - m_start) / RM;
        const int64_t xtiles = (n - n_start) / RN;
        const int64_t tiles  = ytiles * xtiles;
        const int64_t duty   = (tiles + nth - 1) / nth;
        const int64_t start  = duty * ith;
        const int64_t end    = std::min(start + duty, tiles);
        const __m256i ones   = _mm256_set1_epi16(1);

        // The thread's run of tiles (row-major) is visited one band of activation columns at a
        // time, so that the band's activation rows stay in the core's L2 while every weight row of
        // the run passes over them. Each tile is computed as before; only the order of tiles moves.
        const int64_t band =
            std::max<int64_t>(1, kActBandBytes / (RN * std::max<int64_t>(k, 1) * (int64_t) sizeof(block_q8_0)));
        const int64_t row0 = start / xtiles;
        const int64_t nrows = end > start ? (end - 1) / xtiles + 1 - row0 : 0;
        for (int64_t v = 0; v < nrows * xtiles; ++v) {
            const int64_t x0 = v / (nrows * band) * band;
            const int64_t w = std::min(band, xtiles - x0);
            const int64_t rem = v - x0 * nrows;
            const int64_t t = (row0 + rem / w) * xtiles + x0 + rem % w;
            if (t < start || t >= end) {
                continue;
            }
            const int64_t ii = m_start + (t / xtiles) * RM;
            const int64_t jj = n_start + (t % xtiles) * RN;

            __m256 acc[RN][RM];
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                NABLA_UNROLL
                for (int i = 0; i < RM; ++i) {
                    acc[j][i] = _mm256_setzero_ps();
                }
            }
            const TA *         a_row[RM];
            const block_q8_0 * b_row[RN];
            NABLA_UNROLL
            for (int i = 0; i < RM; ++i) {
                a_row[i] = A + lda * (ii + i);
            }
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                b_row[j] = B + ldb * (jj + j);
            }
            alignas(16) float scale[RN][4];
            for (int64_t l = 0; l < k; ++l) {
                // d_A * d_B of every pair, four weight rows at a time, read back by broadcast loads
                __m128i dh = _mm_cvtsi32_si128(a_row[0][l].d);
                if (RM > 1) dh = _mm_insert_epi16(dh, a_row[RM > 1 ? 1 : 0][l].d, 1);
                if (RM > 2) dh = _mm_insert_epi16(dh, a_row[RM > 2 ? 2 : 0][l].d, 2);
                if (RM > 3) dh = _mm_insert_epi16(dh, a_row[RM > 3 ? 3 : 0][l].d, 3);
                const __m128 da4 = _mm_cvtph_ps(dh);   // exact
                __m256i      bq[RN];
                NABLA_UNROLL
                for (int j = 0; j < RN; ++j) {
                    bq[j] = _mm256_loadu_si256((const __m256i *) b_row[j][l].qs);
                    _mm_store_ps(scale[j], _mm_mul_ps(da4, _mm_set1_ps(half_to_float(b_row[j][l].d))));
                }
                NABLA_UNROLL
                for (int i = 0; i < RM; ++i) {
                    const __m256i a  = unpack(&a_row[i][l]);
                    const __m256i ua = _mm256_abs_epi8(a);
                    NABLA_UNROLL
                    for (int j = 0; j < RN; ++j) {
                        const __m256i p16 = _mm256_maddubs_epi16(ua, _mm256_sign_epi8(bq[j], a));
                        const __m256  dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
                        acc[j][i] = _mm256_fmadd_ps(_mm256_broadcast_ss(&scale[j][i]), dot, acc[j][i]);
                    }
                }
            }
            NABLA_UNROLL
            for (int j = 0; j < RN; ++j) {
                NABLA_UNROLL
                for (int i = 0; i < RM; ++i) {
                    C[ldc * (jj + j) + ii + i] = nabla_simd::hsum_halves(acc[j][i]);
                }
            }
        }
    }
};

template <typename TA>
bool run_quant(const struct nabla_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda,
               const void * B, int64_t ldb, void * C, int64_t ldc) {
    quarrow_quant_gemm<TA> g;
    g.A   = (const TA *) A;
    g.B   = (const block_q8_0 *) B;
    g.C   = (float *) C;
    g.k   = k;
    g.lda = lda;
    g.ldb = ldb;
    g.ldc = ldc;
    g.ith = params->ith;
    g.nth = params->nth;
    memcpy(g.iq4nl_values, kvalues_iq4nl, sizeof(g.iq4nl_values));
    g.pack_tiles(0, m, 0, n);
    return true;
}

}  // namespace

bool quarrow_sgemm(const struct nabla_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                   int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc, int Atype, int Btype, int Ctype) {
    if (n < 2) {
        return false;
    }
    if (Ctype != NABLA_TYPE_F32) {
        return false;
    }
    switch (Atype) {
        case NABLA_TYPE_F32:
            if (Btype == NABLA_TYPE_F32) {
                return run_float<float, float>(params, m, n, k, A, lda, B, ldb, C, ldc);
            }
            return false;
        case NABLA_TYPE_F16:
            if (Btype == NABLA_TYPE_F16) {
                return run_float<nabla_fp16_t, nabla_fp16_t>(params, m, n, k, A, lda, B, ldb, C, ldc);
            }
            if (Btype == NABLA_TYPE_F32) {
                return run_float<nabla_fp16_t, float>(params, m, n, k, A, lda, B, ldb, C, ldc);
            }
            return false;
        case NABLA_TYPE_BF16:
            if (Btype == NABLA_TYPE_BF16) {
                return run_float<nabla_bf16_t, nabla_bf16_t>(params, m, n, k, A, lda, B, ldb, C, ldc);
            }
            return false;
        case NABLA_TYPE_Q4_0:
            return Btype == NABLA_TYPE_Q8_0 && run_quant<block_q4_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case NABLA_TYPE_Q5_0:
            return Btype == NABLA_TYPE_Q8_0 && run_quant<block_q5_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case NABLA_TYPE_Q8_0:
            return Btype == NABLA_TYPE_Q8_0 && run_quant<block_q8_0>(params, m, n, k, A, lda, B, ldb, C, ldc);
        case NABLA_TYPE_IQ4_NL:
            return Btype == NABLA_TYPE_Q8_0 && run_quant<block_iq4_nl>(params, m, n, k, A, lda, B, ldb, C, ldc);
        default:
            return false;
    }
}
