// Dot products of the grid-based i-quant types with q8_K rows. Each 8-value group is a grid row
// (or two 4-value rows for iq3) read from the format's lattice tables; signs are applied to the
// activations so that unsigned grid bytes can stay the unsigned operand of the byte multiply-add.
#include "quant-dot.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/simd-mappings.h"

#include <cstring>

using namespace nabla_simd;

// ksigns_even_pm1, built at compile time from its rule.
namespace {
// Computes dot products block by block, with eight sub-blocks of 32 values in each. A sub-block's
// grid rows are multiplied with its activations as integers and weighted by small odd scales; the
// block's sum then becomes a float times both sides' block scales. The iq2 and iq3 kernels take
// signs apart from the grid, either from the 7-bit sign table built here or from explicit bits,
// while the iq1 kernels use signed grid rows plus a ±1/8 offset. Every kernel writes only s[0],
// ignores bs, bx, by and nrc, and drops values beyond the last whole block of n.
struct sign_table {
    uint64_t v[128];
    // Entry s holds eight ±1 bytes, with bit k of s negating byte k for k below 7. For s = 1 byte
    // 0 is negative and the parity is odd, giving 0xFF010101010101FF; for s = 3 the parity is
    // even, giving 0x010101010101FFFF.
    constexpr sign_table() : v() {
        for (int s = 0; s < 128; ++s) {
            int parity = 0;
            uint64_t e = 0;
            for (int k = 0; k < 8; ++k) {
                bool neg = false;
                if (k < 7) {
                    neg = (s >> k) & 1;
                    parity ^= neg;
                } else {
                    // The last byte takes the parity of the first seven, so the number of negative
                    // bytes is even. This needs k to rise, with byte 7 handled last.
                    neg = parity;
                }
                // Byte k sits at bits 8k, which puts it at element k of a vector lane. A byte is
                // never 0, because _mm256_sign_epi8 would then erase the activation instead of
                // keeping or negating it.
                e |= (uint64_t) (neg ? 0xFF : 0x01) << (8 * k);
            }
            v[s] = e;
        }
    }
};
constexpr sign_table k_sign_table;
} // namespace

// Sixteen S8 groups of eight fill the 128 entries. They are constant expressions, so the array is
// ready before any dynamic initialiser runs.
const uint64_t ksigns_even_pm1[128] = {
#define S8(i) k_sign_table.v[i], k_sign_table.v[i + 1], k_sign_table.v[i + 2], k_sign_table.v[i + 3], \
              k_sign_table.v[i + 4], k_sign_table.v[i + 5], k_sign_table.v[i + 6], k_sign_table.v[i + 7]
    S8(0), S8(8), S8(16), S8(24), S8(32), S8(40), S8(48), S8(56),
    S8(64), S8(72), S8(80), S8(88), S8(96), S8(104), S8(112), S8(120),
#undef S8
};

// Two 4-byte grid rows as one 64-bit lane, the first in the low half.
static inline int64_t pair32(uint32_t lo, uint32_t hi) {
    // hi is widened before the shift, since shifting a 32-bit value by 32 is undefined. With lo =
    // 1 and hi = 2 the result is 0x0000000200000001.
    return (int64_t) ((uint64_t) lo | ((uint64_t) hi << 32));
}

// ±1 bytes from 32 explicit sign bits (bit j negates element j).
static inline __m256i signs_from_bits(const uint8_t * p) {
    // The OR turns a clear byte into +1 and leaves 0xFF as -1, so no byte is 0 when used as a
    // sign.
    return _mm256_or_si256(bytes_from_bits_32(p), _mm256_set1_epi8(1));
}

// Puts lo in the lower 128 bits and hi in the upper. After _mm256_maddubs_epi16 those halves hold
// the pair sums of values 0..15 and 16..31, so each half of a sub-block gets its own scale.
static inline __m256i ls_pair16(int lo, int hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short) hi), _mm_set1_epi16((short) lo));
}

// A sub-block takes 8 bytes of qs: four grid indices, then a 32-bit word with four 7-bit sign
// codes and a 4-bit scale in the top bits.
void nabla_vec_dot_iq2_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    const block_q8_K    * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        const uint8_t * q = (const uint8_t *) x[i].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            const uint8_t * a = q + 8 * b;
            // For B = 0x30000001 the first group has sign code 1, which negates its elements 0 and
            // 7, the other groups have code 0, and the scale field 3 gives ls = 7.
            const uint32_t B = nabla_load_u32(a + 4);
            const __m256i grid = _mm256_set_epi64x((int64_t) iq2xxs_grid[a[3]], (int64_t) iq2xxs_grid[a[2]],
                                                   (int64_t) iq2xxs_grid[a[1]], (int64_t) iq2xxs_grid[a[0]]);
            const __m256i sgn  = _mm256_set_epi64x((int64_t) ksigns_even_pm1[(B >> 21) & 127], (int64_t) ksigns_even_pm1[(B >> 14) & 127],
                                                   (int64_t) ksigns_even_pm1[(B >> 7) & 127], (int64_t) ksigns_even_pm1[B & 127]);
            const __m256i qy = _mm256_sign_epi8(load32(y[i].qs + 32 * b), sgn);
            // The 4-bit field maps to the odd numbers 1 to 31, so a sub-block is never scaled to
            // zero.
            const int ls = 2 * (int) (B >> 28) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(grid, qy), _mm256_set1_epi16((short) ls)));
        }
        // sumi restarts with each block because d differs between blocks; within a block the sum
        // stays in integers and is converted once.
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    // The fixed factor differs by format: 0.125 here, 0.25 for iq3_xxs and none for iq3_s. Don't
    // carry it over when copying a kernel.
    s[0] = 0.125f * hsum_halves(acc);
}

void nabla_vec_dot_iq2_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq2_xs * x = (const block_iq2_xs *) vx;
    const block_q8_K   * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            // Four 16-bit words per sub-block, with the grid index in the low 9 bits and the sign
            // code in the top 7. For 0x0203 the index is 3 and the code is 1.
            const uint16_t * w = x[i].qs + 4 * b;
            const __m256i grid = _mm256_set_epi64x((int64_t) iq2xs_grid[w[3] & 511], (int64_t) iq2xs_grid[w[2] & 511],
                                                   (int64_t) iq2xs_grid[w[1] & 511], (int64_t) iq2xs_grid[w[0] & 511]);
            // the eighth sign is the parity of the seven stored ones
            const __m256i sgn  = _mm256_set_epi64x((int64_t) ksigns_even_pm1[w[3] >> 9], (int64_t) ksigns_even_pm1[w[2] >> 9],
                                                   (int64_t) ksigns_even_pm1[w[1] >> 9], (int64_t) ksigns_even_pm1[w[0] >> 9]);
            const __m256i qy = _mm256_sign_epi8(load32(y[i].qs + 32 * b), sgn);
            // The low nibble scales the first 16 values and the high nibble the last 16: a byte of
            // 0x52 gives ls0 = 5 and ls1 = 11.
            const int ls0 = 2 * (x[i].scales[b] & 15) + 1;
            const int ls1 = 2 * (x[i].scales[b] >> 4) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(grid, qy), ls_pair16(ls0, ls1)));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = 0.125f * hsum_halves(acc);
}

void nabla_vec_dot_iq2_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq2_s * x = (const block_iq2_s *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            const uint8_t * q  = x[i].qs + 4 * b;
            const int       qh = x[i].qh[b];
            // Indices have 10 bits: the qs byte plus two bits of qh, lowest pair for group 0. With
            // qh = 0xE4 the groups 0 to 3 get 0, 0x100, 0x200 and 0x300 added.
            const __m256i grid = _mm256_set_epi64x((int64_t) iq2s_grid[q[3] | ((qh << 2) & 0x300)],
                                                   (int64_t) iq2s_grid[q[2] | ((qh << 4) & 0x300)],
                                                   (int64_t) iq2s_grid[q[1] | ((qh << 6) & 0x300)],
                                                   (int64_t) iq2s_grid[q[0] | ((qh << 8) & 0x300)]);
            // The sign bits follow the 32 index bytes in qs, four bytes per sub-block. All 32 are
            // stored, so no parity rule applies and the sign table is not used.
            const __m256i qy = _mm256_sign_epi8(load32(y[i].qs + 32 * b), signs_from_bits(x[i].qs + 32 + 4 * b));
            const int ls0 = 2 * (x[i].scales[b] & 15) + 1;
            const int ls1 = 2 * (x[i].scales[b] >> 4) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(grid, qy), ls_pair16(ls0, ls1)));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = 0.125f * hsum_halves(acc);
}

void nabla_vec_dot_iq3_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq3_xxs * x = (const block_iq3_xxs *) vx;
    const block_q8_K    * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            const uint8_t * q = x[i].qs + 8 * b;
            // The 64 index bytes come first in qs, then one word per sub-block, laid out as in
            // iq2_xxs: sign codes in bits 0..27 and the scale in bits 28..31.
            const uint32_t B = nabla_load_u32(x[i].qs + 64 + 4 * b);
            // A grid row covers only 4 values here, so two make up a lane. _mm256_set_epi64x takes
            // the highest lane first, which is why q[0] and q[1] come last; another order would
            // pair weights with the wrong activations.
            const __m256i grid = _mm256_set_epi64x(pair32(iq3xxs_grid[q[6]], iq3xxs_grid[q[7]]), pair32(iq3xxs_grid[q[4]], iq3xxs_grid[q[5]]),
                                                   pair32(iq3xxs_grid[q[2]], iq3xxs_grid[q[3]]), pair32(iq3xxs_grid[q[0]], iq3xxs_grid[q[1]]));
            const __m256i sgn  = _mm256_set_epi64x((int64_t) ksigns_even_pm1[(B >> 21) & 127], (int64_t) ksigns_even_pm1[(B >> 14) & 127],
                                                   (int64_t) ksigns_even_pm1[(B >> 7) & 127], (int64_t) ksigns_even_pm1[B & 127]);
            const __m256i qy = _mm256_sign_epi8(load32(y[i].qs + 32 * b), sgn);
            const int ls = 2 * (int) (B >> 28) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(grid, qy), _mm256_set1_epi16((short) ls)));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = 0.25f * hsum_halves(acc);
}

void nabla_vec_dot_iq3_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq3_s * x = (const block_iq3_s *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            // 9-bit indices: qs byte plus bit e of qh[b] as bit 8
            const uint8_t * q  = x[i].qs + 8 * b;
            const int       qh = x[i].qh[b];
            // Bit e of qh is shifted left by 8 - e to reach bit 8. With qh = 0x80 only q[7] gets
            // 256 added.
            const __m256i grid = _mm256_set_epi64x(
                pair32(iq3s_grid[q[6] | ((qh << 2) & 256)], iq3s_grid[q[7] | ((qh << 1) & 256)]),
                pair32(iq3s_grid[q[4] | ((qh << 4) & 256)], iq3s_grid[q[5] | ((qh << 3) & 256)]),
                pair32(iq3s_grid[q[2] | ((qh << 6) & 256)], iq3s_grid[q[3] | ((qh << 5) & 256)]),
                pair32(iq3s_grid[q[0] | ((qh << 8) & 256)], iq3s_grid[q[1] | ((qh << 7) & 256)]));
            const __m256i qy = _mm256_sign_epi8(load32(y[i].qs + 32 * b), signs_from_bits(x[i].signs + 4 * b));
            // Two sub-blocks share a scales byte, the even one in the low nibble: b = 5 reads the
            // high nibble of scales[2].
            const int ls = 2 * ((x[i].scales[b / 2] >> (4 * (b % 2))) & 15) + 1;
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(grid, qy), _mm256_set1_epi16((short) ls)));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_iq1_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq1_s * x = (const block_iq1_s *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    __m256 acc = _mm256_setzero_ps();
    // Collects the offset part as a scalar, next to the grid part in acc. A weight works out as ls
    // * (g + delta / 8) times the block scale, with g its grid value.
    float T = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float scale = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i S1 = _mm256_setzero_si256();
        int     S2 = 0;
        for (int b = 0; b < 8; ++b) {
            // Bits 0..11 hold the upper index bits of the four groups, bits 12..14 the scale and
            // bit 15 the offset's sign.
            const uint32_t h = x[i].qh[b];
            // 11-bit indices: the qs byte in the low byte, three qh bits above it
            const uint64_t idx = _pdep_u64(nabla_load_u32(x[i].qs + 4 * b), 0x00FF00FF00FF00FFull) |
                                 _pdep_u64(h & 0xFFF, 0x0700070007000700ull);
            // idx holds one index per 16-bit field. If only bit 3 of h is set, the deposit moves
            // it to bit 24, so group 1 gets 256 added and the other groups nothing.
            const __m256i grid = _mm256_set_epi64x((int64_t) iq1s_grid[(idx >> 48) & 0x7FF], (int64_t) iq1s_grid[(idx >> 32) & 0x7FF],
                                                   (int64_t) iq1s_grid[(idx >> 16) & 0x7FF], (int64_t) iq1s_grid[idx & 0x7FF]);
            const __m256i qy = load32(y[i].qs + 32 * b);
            // These grid bytes are signed, so their absolute value becomes the unsigned operand
            // and their sign moves to the activation. The product is unchanged, and a zero grid
            // byte still gives zero.
            const __m256i p  = _mm256_maddubs_epi16(_mm256_sign_epi8(grid, grid), _mm256_sign_epi8(qy, grid));
            const int ls = 2 * ((h >> 12) & 7) + 1;
            S1 = _mm256_add_epi32(S1, _mm256_madd_epi16(p, _mm256_set1_epi16((short) ls)));
            const int delta = (h & 0x8000) ? -1 : 1;
            // The offset is the same for all 32 values, so it needs only the sum of their
            // activations, taken from two neighbouring bsums. These must agree with y[i].qs, or
            // the offset part is wrong.
            S2 += ls * delta * (y[i].bsums[2 * b] + y[i].bsums[2 * b + 1]);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(S1), acc);
        T += (float) S2 * scale;
    }
    s[0] = T * 0.125f + hsum_halves(acc);
}

void nabla_vec_dot_iq1_m_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq1_m * x = (const block_iq1_m *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 A1 = _mm256_setzero_ps();
    __m256 A2 = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        uint16_t sc[4];
        for (int k = 0; k < 4; ++k) {
            // Each word carries four 3-bit scales in its low 12 bits and a quarter of the block's
            // half-precision scale in its top 4.
            sc[k] = nabla_load_u16(x[i].scales + 2 * k);
        }
        // Joins the four top nibbles, sc[0] giving the lowest. Nibbles 0, 0, 0xC and 3 make
        // 0x3C00, which is 1.0 in half precision.
        const uint16_t dbits = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
        const float scale = nabla_cpu_fp16_to_fp32(dbits) * y[i].d;
        __m256i S1 = _mm256_setzero_si256();
        __m256i S2 = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            const uint8_t * q  = x[i].qs + 4 * b;
            const uint8_t * qh = x[i].qh + 2 * b;
            // One nibble per group: the low three bits extend the grid index to 11 bits and bit 3
            // is the offset's sign.
            const int nib[4] = {qh[0] & 15, qh[0] >> 4, qh[1] & 15, qh[1] >> 4};
            const __m256i grid = _mm256_set_epi64x((int64_t) iq1s_grid[q[3] | ((nib[3] & 7) << 8)], (int64_t) iq1s_grid[q[2] | ((nib[2] & 7) << 8)],
                                                   (int64_t) iq1s_grid[q[1] | ((nib[1] & 7) << 8)], (int64_t) iq1s_grid[q[0] | ((nib[0] & 7) << 8)]);
            // +1 bytes, or -1 bytes where bit 3 of the nibble is set (branch-free: the bit is random)
            const int64_t pos = 0x0101010101010101LL;
            // Negating a set bit gives all ones, which the OR keeps as eight -1 bytes; a clear bit
            // leaves pos, eight +1 bytes.
            const __m256i delta = _mm256_set_epi64x(pos | -(int64_t) ((nib[3] >> 3) & 1), pos | -(int64_t) ((nib[2] >> 3) & 1),
                                                    pos | -(int64_t) ((nib[1] >> 3) & 1), pos | -(int64_t) ((nib[0] >> 3) & 1));
            const __m256i qy = load32(y[i].qs + 32 * b);
            // Two sub-blocks share a word, the odd one starting at bit 6. For b = 3 this reads
            // sc[1], with ls0 from bits 6..8 and ls1 from bits 9..11.
            const int S = sc[b / 2];
            const int o = 6 * (b % 2);
            const int ls0 = 2 * ((S >> o) & 7) + 1;
            const int ls1 = 2 * ((S >> (o + 3)) & 7) + 1;
            const __m256i lsv = ls_pair16(ls0, ls1);
            const __m256i p1 = _mm256_maddubs_epi16(_mm256_sign_epi8(grid, grid), _mm256_sign_epi8(qy, grid));
            // The offset's sign can change every 8 values, so the bsums used in iq1_s are too
            // coarse here. Multiplying by ones adds the signed activations in pairs instead, and
            // lsv then scales them just like the grid part.
            const __m256i p2 = _mm256_maddubs_epi16(ones, _mm256_sign_epi8(qy, delta));
            S1 = _mm256_add_epi32(S1, _mm256_madd_epi16(p1, lsv));
            S2 = _mm256_add_epi32(S2, _mm256_madd_epi16(p2, lsv));
        }
        A1 = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(S1), A1);
        A2 = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(S2), A2);
    }
    // Only the offset sum A2 takes the 1/8; the grid sum A1 is used as it is.
    s[0] = 0.125f * hsum_halves(A2) + hsum_halves(A1);
}

// Shared body of the three small-grid iq1 types. idx(b, m) gives the grid row of group m of
// sub-block b, lsd(b, &ls, &delta) its odd scale and delta sign.
template <typename block_t, typename idx_fn, typename lsd_fn>
static inline float dot_iq1_small(int n, const block_t * x, const block_q8_K * y, const uint64_t * grid_tab, idx_fn idx, lsd_fn lsd) {
    const int nb = n / QK_K;
    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        // total gathers the grid part and B the offset part. Both are integers that restart with
        // each block, since the block scale is applied after the loop.
        int total = 0;
        int B     = 0;
        for (int b = 0; b < 8; ++b) {
            const __m256i grid = _mm256_set_epi64x((int64_t) grid_tab[idx(x[i], b, 3)], (int64_t) grid_tab[idx(x[i], b, 2)],
                                                   (int64_t) grid_tab[idx(x[i], b, 1)], (int64_t) grid_tab[idx(x[i], b, 0)]);
            const int P = hsum_i32_8(mul_sum_i8_pairs(grid, load32(y[i].qs + 32 * b)));
            int ls, delta;
            lsd(x[i], b, &ls, &delta);
            total += ls * P;
            // As in iq1_s, one offset sign covers the whole sub-block, so two bsums stand in for
            // its 32 activations.
            B     += ls * delta * (y[i].bsums[2 * b] + y[i].bsums[2 * b + 1]);
        }
        const float dd = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        sum += dd * ((float) B * 0.125f + (float) total);
    }
    return sum;
}

void nabla_vec_dot_iq1_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    // Two bits of qh per group extend the index to 10 bits, so iq1_xs_grid must cover indices 0 to
    // 1023.
    s[0] = dot_iq1_small(n, (const block_iq1_xs *) vx, (const block_q8_K *) vy, iq1_xs_grid,
        [](const block_iq1_xs & x, int b, int m) { return x.qs[4 * b + m] | (((x.qh[b] >> (2 * m)) & 3) << 8); },
        [](const block_iq1_xs & x, int b, int * ls, int * delta) {
            // Bit 3 of the nibble is the offset's sign and the low three bits are the scale: 0xB
            // gives ls = 7 and delta = -1.
            const int q = (x.scales[b / 2] >> (4 * (b % 2))) & 15;
            *ls    = 2 * (q & 7) + 1;
            *delta = (q & 8) ? -1 : 1;
        });
}

void nabla_vec_dot_iq1_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    // One qh byte holds everything beyond the index bytes: bits 0..3 are the ninth index bit of
    // each group, bits 4..6 the scale and bit 7 the offset's sign. For 0xA1 group 0 gets 256
    // added, ls is 5 and delta is -1.
    s[0] = dot_iq1_small(n, (const block_iq1_xxs *) vx, (const block_q8_K *) vy, iq1_xxs_grid,
        [](const block_iq1_xxs & x, int b, int m) { return x.qs[4 * b + m] | (((x.qh[b] >> m) & 1) << 8); },
        [](const block_iq1_xxs & x, int b, int * ls, int * delta) {
            *ls    = 2 * ((x.qh[b] >> 4) & 7) + 1;
            *delta = (x.qh[b] & 0x80) ? -1 : 1;
        });
}

void nabla_vec_dot_iq1_xxxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    // The index is the plain qs byte, so only grid rows 0 to 255 can be reached and there are no
    // upper bits to merge.
    s[0] = dot_iq1_small(n, (const block_iq1_xxxs *) vx, (const block_q8_K *) vy, iq1_xxxs_grid,
        [](const block_iq1_xxxs & x, int b, int m) { return (int) x.qs[4 * b + m]; },
        [](const block_iq1_xxxs & x, int b, int * ls, int * delta) {
            // Same nibble layout as iq1_xs, with even sub-blocks in the low half of the byte.
            const int q = (x.scales[b / 2] >> (4 * (b % 2))) & 15;
            *ls    = 2 * (q & 7) + 1;
            *delta = (q & 8) ? -1 : 1;
        });
}
