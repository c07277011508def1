#pragma once
// The butterflies of the fast Walsh-Hadamard transform, written once for the device and the host:
// a stage of half-width h pairs element i with i + h for every i whose bit h is clear, and stages
// h = 1, 2, ..., n/2 give H_n x in natural (Sylvester) order. A thread of t threads takes the pairs
// t0, t0 + t, t0 + 2t, ... of each stage; the pairs of one stage are disjoint, so the threads of a
// row need to meet only between stages.
#include "base/nabla-host-device.h"

#include <stdint.h>

// Pair p of the stage of half-width h (a power of two): (i, i + h) with i = (p / h) * 2h + p mod h.
NABLA_HOST_DEVICE inline void nabla_cuda_fwht_pair(float * v, int h, int p) {
    const int i = ((p & ~(h - 1)) << 1) | (p & (h - 1));
    const float a = v[i];
    const float b = v[i + h];
    v[i] = a + b;
    v[i + h] = a - b;
}

// The pairs of one stage that thread t0 of n_threads takes, for a row of n values.
NABLA_HOST_DEVICE inline void nabla_cuda_fwht_stage(float * v, int n, int h, int t0, int n_threads) {
    for (int p = t0; p < n / 2; p += n_threads) {
        nabla_cuda_fwht_pair(v, h, p);
    }
}

// The whole unscaled transform of a row by one thread: every stage in order.
NABLA_HOST_DEVICE inline void nabla_cuda_fwht_row(float * v, int n) {
    for (int h = 1; h < n; h <<= 1) {
        nabla_cuda_fwht_stage(v, n, h, 0, 1);
    }
}
