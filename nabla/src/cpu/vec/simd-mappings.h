#pragma once
// Small AVX2/FMA/F16C building blocks shared by the CPU kernels. The build fixes the instruction
// set (AVX2, FMA, F16C, BMI2), so these are plain inline functions with no run-time dispatch.
#include <immintrin.h>
#include <cstdint>
#include <cstring>

// Small fixed-count loops over registers must be unrolled, or the accumulators live in memory.
#define NABLA_UNROLL _Pragma("GCC unroll 16")

namespace nabla_simd {

// Horizontal sum as (l0 + l1) + (l2 + l3) after folding lanes 4-7 onto 0-3.
static inline float hsum_pairs(__m256 v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_hadd_ps(t, t);
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(t);
}

// (l0 + l2) + (l1 + l3) of four lanes.
static inline float hsum_halves128(__m128 t) {
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    t = _mm_add_ss(t, _mm_movehdup_ps(t));
    return _mm_cvtss_f32(t);
}

// Horizontal sum as (l0 + l2) + (l1 + l3) after folding lanes 4-7 onto 0-3: the reduction of the
// quantized dot-product accumulators.
static inline float hsum_halves(__m256 v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    return hsum_halves128(t);
}

// Sum of eight 32-bit integer lanes.
static inline int hsum_i32_8(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

// Largest of eight lanes (none NaN).
static inline float hmax8(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// 32 int32 values (four vectors of 8, in element order) narrowed with saturation to 32 bytes
// in the same order.
static inline __m256i narrow_32(__m256i i0, __m256i i1, __m256i i2, __m256i i3) {
    const __m256i a = _mm256_packs_epi32(i0, i1);
    const __m256i b = _mm256_packs_epi32(i2, i3);
    const __m256i c = _mm256_packs_epi16(a, b);
    return _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 bytes from an address of any alignment.
static inline __m256i load32(const void * p) { return _mm256_loadu_si256((const __m256i *) p); }

// Pins v to a register at this point: the compiler would otherwise rebalance a chain of integer
// additions into a tree and keep every partial product of a group live on the stack.
static inline void keep_chain(__m256i & v) { __asm__("" : "+x"(v)); }

// 16 bytes of packed nibbles to 32 bytes: low nibbles in bytes 0-15, high nibbles in 16-31. The
// load fills both halves and only the upper one is shifted, which spares a lane insert.
static inline __m256i bytes_from_nibbles_32(const uint8_t * p) {
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) p));
    return _mm256_and_si256(_mm256_srlv_epi64(v, _mm256_set_epi64x(4, 4, 0, 0)), _mm256_set1_epi8(0x0F));
}

// Spreads the 32 bits of a word to 32 bytes: byte j is 0xFF when bit j is set, else 0.
static inline __m256i bytes_from_bits_32(const uint8_t * p) {
    uint32_t w;
    memcpy(&w, p, 4);
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303LL, 0x0202020202020202LL,
                                           0x0101010101010101LL, 0x0000000000000000LL);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int) w), shuf);
    const __m256i mask = _mm256_set1_epi64x(0x7fbfdfeff7fbfdfeLL);
    v = _mm256_or_si256(v, mask);
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi64x(-1));
}

// Unsigned bytes times signed bytes, pairs summed to 16 bits (saturating), then to 32 bits:
// lane k holds the products of bytes 4k..4k+3.
static inline __m256i mul_sum_us8_pairs(__m256i ax, __m256i sy) {
    const __m256i dot = _mm256_maddubs_epi16(ax, sy);
    return _mm256_madd_epi16(dot, _mm256_set1_epi16(1));
}

// Signed bytes times signed bytes through the sign step: |x| times (y with the sign of x).
static inline __m256i mul_sum_i8_pairs(__m256i x, __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return mul_sum_us8_pairs(ax, sy);
}

// 16-bit lanes summed pairwise into 32-bit lanes.
static inline __m256i sum_i16_pairs(__m256i x) {
    return _mm256_madd_epi16(x, _mm256_set1_epi16(1));
}

} // namespace nabla_simd
