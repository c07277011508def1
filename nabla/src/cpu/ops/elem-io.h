#pragma once
// Loading and storing f32, f16 and bf16 elements as single-precision values, one at a time or
// eight at a time. Loads are exact; stores round to nearest even (bf16: a NaN keeps its upper 16
// bits with the quiet bit set). The eight-lane forms give exactly the one-element results.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <immintrin.h>
#include <cstdint>

namespace nabla_elem {

template <typename T> struct io;

template <> struct io<float> {
    static inline float load(const float * p) { return *p; }
    static inline void  store(float * p, float v) { *p = v; }
    static inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }
    static inline void   store8(float * p, __m256 v) { _mm256_storeu_ps(p, v); }
};

template <> struct io<nabla_fp16_t> {
    static inline float load(const nabla_fp16_t * p) { return nabla_table_f32_f16[*p]; }
    static inline void  store(nabla_fp16_t * p, float v) { *p = nabla_cpu_fp32_to_fp16(v); }
    static inline __m256 load8(const nabla_fp16_t * p) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
    }
    static inline void store8(nabla_fp16_t * p, __m256 v) {
        _mm_storeu_si128((__m128i *) p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
};

template <> struct io<nabla_bf16_t> {
    static inline float load(const nabla_bf16_t * p) { return nabla_compute_bf16_to_fp32(*p); }
    static inline void store(nabla_bf16_t * p, float v) { *p = nabla_compute_fp32_to_bf16(v); }
    static inline __m256 load8(const nabla_bf16_t * p) {
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) p));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    }
    static inline void store8(nabla_bf16_t * p, __m256 v) {
        _mm_storeu_si128((__m128i *) p, nabla_compute_fp32_to_bf16_x8(_mm256_castps_si256(v)));
    }
};

} // namespace nabla_elem
