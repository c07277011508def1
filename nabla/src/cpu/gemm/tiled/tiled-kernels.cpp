// Micro-kernels of the tiled matrix product: one super-block of 16 weight rows by 16 activation
// rows, added into the float accumulator.
//
// Per weight row and group of 8 activation rows: 8 steps of 32 bytes, each a byte multiply-add into
// saturating 16-bit pairs, times the 16-bit sub-block scales into 32-bit pairs, summed per row. The
// exact integer sum S is finished in single precision with separate multiplies and adds:
//   mins:        (float(S) * d - float(M) * dmin) * dA + out
//   correction:  float(S - C) * d * dA + out     (activations flipped to x + 128, C = 128 sum sc*V)
//   signed:      float(S) * d * dA + out
#include "tiled.h"
#include "cpu/vec/simd-mappings.h"

#include <immintrin.h>

#include <cstring>


namespace {

// The modes differ in which operand is the unsigned one for the byte multiply-add. MODE_MINS takes
// stored weights as unsigned and activations as signed, MODE_CORR takes flipped activations as
// unsigned and re-centred weights as signed, and MODE_SIGNED moves the weight's sign onto the
// activation.
enum kernel_mode { MODE_MINS, MODE_CORR, MODE_SIGNED };

// lane c = wrapping sum of the eight lanes of a[c]
inline __m256i hsum8(const __m256i * a) {
    // hadd works within 128-bit halves, so after two rounds h0123 holds the low-half sums of
    // a[0..3] in its low half and their high-half sums in its high half. The two permutes regroup
    // these by half, and the last add joins them in row order.
    const __m256i h01   = _mm256_hadd_epi32(a[0], a[1]);
    const __m256i h23   = _mm256_hadd_epi32(a[2], a[3]);
    const __m256i h45   = _mm256_hadd_epi32(a[4], a[5]);
    const __m256i h67   = _mm256_hadd_epi32(a[6], a[7]);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
    const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
    const __m256i lo    = _mm256_permute2x128_si256(h0123, h4567, 0x20);
    const __m256i hi    = _mm256_permute2x128_si256(h0123, h4567, 0x31);
    return _mm256_add_epi32(lo, hi);
}

// G is the number of scales per 256-value super-block, 16 or 8. ONE fixes count at 1 and index at
// 0 at compile time, which makes the row stride a constant 256. With count above 1, factors and
// sums are stored sixteen rows per super-block, so w0 and a0 must then be 0 or the reads land in
// the next super-block's entries.
template <int G, int MODE, int OFFSET, bool ONE>
void tile_kernel(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    const uint8_t * act   = A + TILED_A_VALUES;
    const int32_t * asums = (const int32_t *) (A + TILED_A_SUMS);
    const float *   ad    = (const float *) (A + TILED_A_D);
    const float *   wd    = (const float *) (W + TILED_W_D);
    const float *   wdmin = (const float *) (W + TILED_W_DMIN);
    const int32_t * wsc   = (const int32_t *) (W + TILED_W_SCALES);
    const int32_t * wmn   = (const int32_t *) (W + TILED_W_MINS);

    const int    cnt     = ONE ? 1 : count;
    const int    idx     = ONE ? 0 : index;
    const size_t rstride = (size_t) cnt * 256;

    alignas(32) __m256i scv[8];

    NABLA_UNROLL
    for (int i = 0; i < 16; ++i) {
        const int       r    = w0 + i;
        const uint8_t * wrow = W + TILED_W_VALUES + r * rstride + (size_t) idx * 256;
        const int       rec  = r * cnt + idx;
        const int32_t * sc   = wsc + G * rec;
        NABLA_UNROLL
        for (int t = 0; t < 8; ++t) {
            if (G == 16) {
                // With 16-value sub-blocks, one 32-byte step spans two of them: step t uses scale
                // 2t in the low half and 2t + 1 in the high half. Scales are narrowed to 16 bits
                // here, so they must fit.
                scv[t] = _mm256_set_m128i(_mm_set1_epi16((short) sc[2 * t + 1]), _mm_set1_epi16((short) sc[2 * t]));
            } else {
                scv[t] = _mm256_set1_epi16((short) sc[t]);
            }
        }
        const float d = wd[idx * 16 + r];

        for (int h = 0; h < 16; h += 8) {
            const uint8_t * arow = act + (size_t) (a0 + h) * rstride + (size_t) idx * 256;
            __m256i         acc[8];
            NABLA_UNROLL
            for (int c = 0; c < 8; ++c) {
                acc[c] = _mm256_setzero_si256();
            }
            NABLA_UNROLL
            for (int t = 0; t < 8; ++t) {
                __m256i       w  = _mm256_loadu_si256((const __m256i *) (wrow + 32 * t));
                __m256i       wa = w;
                const __m256i sv = _mm256_load_si256(&scv[t]);
                if (MODE == MODE_CORR) {
                    // Removes the storage bias so the weight becomes signed; with OFFSET 32 a
                    // stored 40 becomes 8. For OFFSET 128 the byte subtraction wraps to the same
                    // effect.
                    w = _mm256_sub_epi8(w, _mm256_set1_epi8((char) OFFSET));
                } else if (MODE == MODE_SIGNED) {
                    w  = _mm256_sub_epi8(w, _mm256_set1_epi8((char) 0x80));
                    // |w| times a carrying w's sign equals w * a, and this keeps the 16-bit pairs
                    // in range: for magnitudes up to 127 the worst pair is 2 * 127 * 127 = 32258,
                    // whereas flipped activations could reach 2 * 255 * 127 = 64770 and saturate.
                    // An activation of -128 must not meet a negative weight, because negating it
                    // wraps back to -128.
                    wa = _mm256_abs_epi8(w);
                }
                NABLA_UNROLL
                for (int c = 0; c < 8; ++c) {
                    const __m256i a = _mm256_loadu_si256((const __m256i *) (arow + c * rstride + 32 * t));
                    __m256i       p;
                    if (MODE == MODE_MINS) {
                        p = _mm256_maddubs_epi16(w, a);
                    } else if (MODE == MODE_CORR) {
                        p = _mm256_maddubs_epi16(a, w);
                    } else {
                        p = _mm256_maddubs_epi16(wa, _mm256_sign_epi8(a, w));
                    }
                    acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(p, sv));
                }
            }
            const __m256i S  = hsum8(acc);
            const __m256  dA = _mm256_loadu_ps(ad + idx * 16 + a0 + h);
            float *       o  = out + (size_t) r * ld + a0 + h;
            __m256        f;
            if (MODE == MODE_CORR) {
                // The correction is a single integer per record, kept in the first mins slot,
                // where shift_correction puts it. It is subtracted as an integer, before the
                // conversion to float, so the shift adds no rounding of its own.
                const __m256i C = _mm256_set1_epi32(wmn[G * rec]);
                f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(S, C)), _mm256_set1_ps(d));
                f = _mm256_mul_ps(f, dA);
            } else if (MODE == MODE_MINS) {
                const int32_t * mn = wmn + G * rec;
                __m256i         M  = _mm256_setzero_si256();
                for (int k = 0; k < G; ++k) {
                    __m256i sig;
                    if (G == 16) {
                        // Activation sums keep neighbouring rows adjacent, so one load serves
                        // eight rows. Each sub-block has 256 row entries when count is 1,
                        // otherwise 16 within its super-block's group of 256.
                        const int base = cnt == 1 ? k * 256 : idx * 256 + k * 16;
                        sig = _mm256_loadu_si256((const __m256i *) (asums + base + a0 + h));
                    } else {
                        // The sums cover 16 values each while a min here covers 32, so two
                        // neighbours are added: k = 3 uses sums 6 and 7.
                        const int b0 = cnt == 1 ? (2 * k) * 256 : idx * 256 + (2 * k) * 16;
                        const int b1 = cnt == 1 ? (2 * k + 1) * 256 : idx * 256 + (2 * k + 1) * 16;
                        sig = _mm256_add_epi32(_mm256_loadu_si256((const __m256i *) (asums + b0 + a0 + h)),
                                               _mm256_loadu_si256((const __m256i *) (asums + b1 + a0 + h)));
                    }
                    M = _mm256_add_epi32(M, _mm256_mullo_epi32(_mm256_set1_epi32(mn[k]), sig));
                }
                const float dmin = wdmin[idx * 16 + r];
                f = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(S), _mm256_set1_ps(d)),
                                  _mm256_mul_ps(_mm256_cvtepi32_ps(M), _mm256_set1_ps(dmin)));
                f = _mm256_mul_ps(f, dA);
            } else {
                f = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(S), _mm256_set1_ps(d)), dA);
            }
            // Results accumulate, so out must be initialised before the first super-block, and
            // each index must be run once. r and a0 are absolute, so out points at the origin of
            // the output and not at this tile.
            _mm256_storeu_ps(o, _mm256_add_ps(f, _mm256_loadu_ps(o)));
        }
    }
}

// Turns the run-time test for a single super-block into a template constant, outside the loops.
template <int G, int MODE, int OFFSET>
void entry(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    if (count == 1) {
        tile_kernel<G, MODE, OFFSET, true>(W, A, w0, a0, count, index, out, ld);
    } else {
        tile_kernel<G, MODE, OFFSET, false>(W, A, w0, a0, count, index, out, ld);
    }
}

inline uint32_t sum_bytes_16(const uint8_t * p) {
    // The sum of absolute differences against zero leaves one byte sum in each 64-bit half. Each
    // is at most 8 * 255 = 2040, so reading 16 bits of the upper one is enough.
    const __m128i s = _mm_sad_epu8(_mm_loadu_si128((const __m128i *) p), _mm_setzero_si128());
    return (uint32_t) (_mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4));
}

// Precomputes C for the MODE_CORR kernels from the packed weights and scales, so both must be in
// place first. GS is the sub-block length, and offset must equal the OFFSET of the kernel that
// will read the result.
template <int GS>
void shift_correction(uint8_t * W, int rows, int count, int offset, bool enabled) {
    if (!enabled) {
        return;
    }
    constexpr int G = 256 / GS;
    for (int j = 0; j < count; ++j) {
        for (int r = 0; r < rows; ++r) {
            const int       rec  = r * count + j;
            const uint8_t * vals = W + TILED_W_VALUES + (size_t) rec * 256;
            const int32_t * sc   = (const int32_t *) (W + TILED_W_SCALES) + G * rec;
            uint32_t        C    = 0;
            for (int k = 0; k < G; ++k) {
                uint32_t s = sum_bytes_16(vals + k * GS);
                if (GS == 32) {
                    s += sum_bytes_16(vals + k * GS + 16);
                }
                // Subtracting GS * offset turns the sum of stored bytes into the sum of signed
                // weights. Unsigned arithmetic lets negative sums wrap with a defined result, and
                // the cast below recovers the sign. For GS 16, offset 4, sixteen stored 5s and
                // scale 3: (80 - 64) * 3 * 128 = 6144.
                C += (s - (uint32_t) (GS * offset)) * (uint32_t) sc[k] * 128u;
            }
            const int32_t Cs = (int32_t) C;
            // Only the first of the record's G mins slots is written, the one the kernel reads.
            memcpy(W + TILED_W_MINS + 4 * (size_t) G * rec, &Cs, sizeof(Cs));
        }
    }
}

}  // namespace

void nabla_cpu_tiled_kernel_q2_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<16, MODE_MINS, 0>(W, A, w0, a0, count, index, out, ld);
}
// Needs activations already flipped and the 16-value shift correction run with offset 4.
void nabla_cpu_tiled_kernel_q3_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<16, MODE_CORR, 4>(W, A, w0, a0, count, index, out, ld);
}
// Same preparation as for q3_K, but with offset 32.
void nabla_cpu_tiled_kernel_q6_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<16, MODE_CORR, 32>(W, A, w0, a0, count, index, out, ld);
}
void nabla_cpu_tiled_kernel_iq2_xs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<16, MODE_CORR, 128>(W, A, w0, a0, count, index, out, ld);
}
void nabla_cpu_tiled_kernel_q4_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<8, MODE_MINS, 0>(W, A, w0, a0, count, index, out, ld);
}
// Eight scales per super-block, so its correction comes from the 32-value variant, with offset
// 128.
void nabla_cpu_tiled_kernel_iq2_xxs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<8, MODE_CORR, 128>(W, A, w0, a0, count, index, out, ld);
}
// Takes activations in plain signed form; flipped ones would give wrong products, as this mode
// subtracts no correction.
void nabla_cpu_tiled_kernel_iq4_xs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld) {
    entry<8, MODE_SIGNED, 128>(W, A, w0, a0, count, index, out, ld);
}

void nabla_cpu_tiled_shift_correction_16(uint8_t * W, int rows, int count, int offset, bool enabled) {
    shift_correction<16>(W, rows, count, offset, enabled);
}
void nabla_cpu_tiled_shift_correction_32(uint8_t * W, int rows, int count, int offset, bool enabled) {
    shift_correction<32>(W, rows, count, offset, enabled);
}

// Adds 128 to every activation byte of sixteen rows starting at a0, in place. A second call on the
// same rows undoes the first, so it must run exactly once before a MODE_CORR kernel.
void nabla_cpu_tiled_flip_activations(uint8_t * A, int a0, int count, bool enabled) {
    if (!enabled) {
        return;
    }
    // Toggling the top bit equals adding 128 modulo 256: -1 (0xFF) becomes 127 (0x7F), and -128
    // becomes 0.
    const __m256i flip = _mm256_set1_epi8((char) 0x80);
    const size_t  n    = (size_t) count * 256;
    for (int r = 0; r < 16; ++r) {
        uint8_t * p = A + TILED_A_VALUES + (size_t) (a0 + r) * n;
        for (size_t o = 0; o < n; o += 32) {
            _mm256_storeu_si256((__m256i *) (p + o), _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (p + o)), flip));
        }
    }
}
