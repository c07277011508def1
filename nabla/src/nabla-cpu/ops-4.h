#pragma once
// Helpers shared by the convolution, pooling, resampling and training operations.
#include "ops.h"
#include "vec.h"
#include "nabla-cpu-tables.h"

#include <immintrin.h>
#include <cstdint>
#include <cstring>

// n floats from x to y as halves (round to nearest even), eight at a time.
static inline void nabla_ops4_f32_to_f16_row(const float * x, nabla_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    for (; i < n; ++i) {
        y[i] = nabla_cpu_fp32_to_fp16(x[i]);
    }
}

