#pragma once
// Entries of the state-space, recurrent, hyper-connection, indexer, Walsh-Hadamard and custom
// operations that ops.h does not declare.
#include "ops.h"
#include "nabla-impl.h"

// The Walsh-Hadamard form of a marked matrix product: y = (H_n / sqrt(n)) x for every row of
// src[1], src[0] (the Hadamard matrix) unread. F32 or F16 activations.
void nabla_compute_forward_fwht(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// Divides each column of a row-major 4 x 4 matrix by its sum plus eps (sum started at eps).
void nabla_dsv4_hc_normalize_cols(float * m, float eps);

// Eight-lane horizontal sum: the 4-lane halves first, then the lanes.
static inline float nabla_cpu_hsum8(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}
