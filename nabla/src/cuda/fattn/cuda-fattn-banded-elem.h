#pragma once
// The per-element rules of the banded attention kernels, written once for the device and the host
// so that tests run them against the CPU backend: which key gets a relative logit, one step of the
// online softmax, a value of a plain-float source, and the merge of per-part records.
//
// A part record (the partial-result slot one KV range writes for one output row) is D + 2 floats:
// the unnormalised output vector, then the running maximum and the sum of exponentials relative to
// it. A part that no key reached holds zeros, -inf and 0.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(__CUDACC__)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

// Whether key j takes a relative logit for a query at key position p: only keys 0 to extent - 1
// behind it, never keys after it.
NABLA_HOST_DEVICE inline bool nabla_cuda_banded_rel_applies(int64_t p, int64_t j, int64_t extent) {
    const int64_t r = p - j;
    return r >= 0 && r < extent;
}

// A value of an F32, F16 or BF16 source (type code).
NABLA_HOST_DEVICE inline float nabla_cuda_banded_load(const char * p, int type) {
    if (type == NABLA_TYPE_F32) {
        float v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    uint16_t bits;
    memcpy(&bits, p, sizeof(bits));
    if (type == NABLA_TYPE_BF16) {
        const uint32_t w = (uint32_t) bits << 16;
        float v;
        memcpy(&v, &w, sizeof(v));
        return v;
    }
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(bits));
#else
    return nabla_fp16_to_fp32(bits);
#endif
}

// The running statistics of one softmax row.
struct nabla_cuda_banded_stats {
    float m;   // maximum logit so far, -inf before the first
    float s;   // sum of e^(x - m)
};

NABLA_HOST_DEVICE inline nabla_cuda_banded_stats nabla_cuda_banded_stats_empty() { return {-INFINITY, 0.0f}; }

// Takes logit x into st: returns the weight of x's value, and in *rescale the factor the values
// summed so far are to be multiplied by.
NABLA_HOST_DEVICE inline float nabla_cuda_banded_stats_add(nabla_cuda_banded_stats & st, float x, float * rescale) {
    if (x > st.m) {
        const float f = st.m == -INFINITY ? 0.0f : expf(st.m - x);
        st.s = st.s * f + 1.0f;
        st.m = x;
        *rescale = f;
        return 1.0f;
    }
    const float w = expf(x - st.m);
    st.s += w;
    *rescale = 1.0f;
    return w;
}

// The factor a part (or the sink) with maximum m enters a row whose common maximum is M.
NABLA_HOST_DEVICE inline float nabla_cuda_banded_factor(float m, float M) {
    return m == -INFINITY ? 0.0f : expf(m - M);
}

// The merge of n parts of one row (records of D + 2 floats, stride D + 2 apart), with a sink logit
// when has_sink: the common maximum in *M and 1 / denominator in *inv (0 when no key of any part
// reached the row: its output is zeros, sink or not).
NABLA_HOST_DEVICE inline void nabla_cuda_banded_merge_stats(const float * parts, int64_t n, int D, bool has_sink,
                                                            float sink, float * M, float * inv) {
    float mx = -INFINITY;
    for (int64_t p = 0; p < n; ++p) {
        const float * r = parts + p * (D + 2);
        if (r[D + 1] > 0.0f) {
            mx = fmaxf(mx, r[D]);
        }
    }
    if (mx == -INFINITY) {
        *M = -INFINITY;
        *inv = 0.0f;
        return;
    }
    if (has_sink) {
        mx = fmaxf(mx, sink);
    }
    float den = 0.0f;
    for (int64_t p = 0; p < n; ++p) {
        const float * r = parts + p * (D + 2);
        if (r[D + 1] > 0.0f) {
            den += r[D + 1] * nabla_cuda_banded_factor(r[D], mx);
        }
    }
    if (has_sink) {
        den += expf(sink - mx);
    }
    *M = mx;
    *inv = 1.0f / den;
}

// Element d of the merged row, given the merge statistics.
NABLA_HOST_DEVICE inline float nabla_cuda_banded_merge_value(const float * parts, int64_t n, int D, int d, float M,
                                                             float inv) {
    if (inv == 0.0f) {
        return 0.0f;
    }
    float acc = 0.0f;
    for (int64_t p = 0; p < n; ++p) {
        const float * r = parts + p * (D + 2);
        if (r[D + 1] > 0.0f) {
            acc += r[d] * nabla_cuda_banded_factor(r[D], M);
        }
    }
    return acc * inv;
}

// The sink logit of head h, query i, sequence s (strides in floats, 0 where broadcast).
NABLA_HOST_DEVICE inline float nabla_cuda_banded_sink(const float * sinks, int64_t h, int64_t i, int64_t s,
                                                      int64_t stride_q, int64_t stride_s) {
    return sinks[h + i * stride_q + s * stride_s];
}

// Output vector index of (head h, query i, sequence s): rows run over heads fastest, then queries,
// then sequences, as the output tensor [D, n_head, n_q, n_seq] stores them.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_banded_row(int64_t h, int64_t i, int64_t s, int64_t n_head, int64_t n_q) {
    return (s * n_q + i) * n_head + h;
}
