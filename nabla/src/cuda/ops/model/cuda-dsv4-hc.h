#pragma once
// The hyper-connection operations over hc parallel residual streams: DSV4_HC_COMB (per token a
// softmax over each group of four logits, then alternating column and row normalisations into a
// nearly doubly stochastic 4 x 4 mixing matrix), DSV4_HC_PRE (the streams' weighted sum) and
// DSV4_HC_POST (a layer output spread back over the streams plus the old streams, unchanged or
// mixed). The post entry also takes the SCALE, SIGMOID, SCALE chain producing its weights. One
// thread per token or destination element, blocks of 256; what a thread does is written once for
// the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// The stream count the comb kernel is unrolled for, and the length of a row of mixing logits.
constexpr int DSV4_HC = 4;
constexpr int hc_mix_dim = DSV4_HC * (DSV4_HC + 2);

// Element strides throughout.
struct nabla_cuda_hc_comb_args {
    const float * mixes;
    const float * scale;
    const float * base;
    float * dst;
    int64_t n_tokens;
    int64_t mixes0, mixes1, scale0, base0, dst0, dst1, dst2;
    float eps;
    int n_iter;
};

struct nabla_cuda_hc_pre_args {
    const float * x;
    const float * weights;
    float * dst;
    int64_t n_embd, hc, n_tokens;
    int64_t x0, x1, x2, w0, w1, w2, dst0, dst1;
    float scale;
};

struct nabla_cuda_hc_post_args {
    const float * x;
    const float * residual;
    const float * post;
    const float * comb;   // null when absent
    float * dst;
    int64_t n_embd, hc, n_tokens;
    int64_t x0, x1, r0, r1, r2, p0, p1, c0, c1, c2, dst0, dst1, dst2;
    float scale_in, scale_out;
};

template <typename Args> struct nabla_cuda_hc_plan {
    Args args;
    dim3 grid, block;
};

struct nabla_cuda_hc_post_plan : nabla_cuda_hc_plan<nabla_cuda_hc_post_args> {
    bool has_comb;
    bool post_from_logits;
};

// Whether the planners below take a DSV4_HC_COMB, DSV4_HC_PRE or DSV4_HC_POST node (the plain
// form): f32 sources and result, and for COMB the mixing widths of DSV4_HC streams.
bool nabla_cuda_dsv4_hc_supported(const nabla_tensor * node);

// The launches, after the fatal checks of the sources' types and (comb) shapes.
nabla_cuda_hc_plan<nabla_cuda_hc_comb_args> nabla_cuda_plan_dsv4_hc_comb(const nabla_tensor * dst);
// full: slot 1 non-zero (per-element weights through a sigmoid).
nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> nabla_cuda_plan_dsv4_hc_pre(const nabla_tensor * dst, bool * full);
// scale1 and scale2 null: the plain form; else the chain's two SCALE nodes, the post weights from
// scale1's source (the logits) with scale_in and scale_out their slot 0.
nabla_cuda_hc_post_plan nabla_cuda_plan_dsv4_hc_post(const nabla_tensor * dst, const nabla_tensor * scale1,
                                                     const nabla_tensor * scale2);

NABLA_HOST_DEVICE inline float nabla_cuda_hc_sigmoid(float x) {
    return nabla_cuda_rcp_fast(1.0f + nabla_cuda_exp_fast(-x));
}

// Comb, token t: the matrix A(j0, j1) kept as a[j1][j0]; dst(j0, j1, t) receives it.
NABLA_HOST_DEVICE inline void nabla_cuda_hc_comb_token(const nabla_cuda_hc_comb_args & a, int64_t t) {
    if (t >= a.n_tokens) {
        return;
    }
    const float eps = a.eps;
    const float z = a.scale[2 * a.scale0];
    float m4[4][4];
    for (int j1 = 0; j1 < 4; ++j1) {
        float L[4];
        float m = -INFINITY;
        for (int j0 = 0; j0 < 4; ++j0) {
            const int64_t idx = 8 + 4 * j1 + j0;
            L[j0] = nabla_cuda_fma(z, a.mixes[idx * a.mixes0 + t * a.mixes1], a.base[idx * a.base0]);
            m = fmaxf(m, L[j0]);
        }
        float e[4];
        float S = 0.0f;
        for (int j0 = 0; j0 < 4; ++j0) {
            e[j0] = nabla_cuda_exp_fast(L[j0] - m);
            S = S + e[j0];
        }
        const float inv = nabla_cuda_rcp_fast(S);
        for (int j0 = 0; j0 < 4; ++j0) {
            m4[j1][j0] = nabla_cuda_fma(e[j0], inv, eps);
        }
    }
    for (int it = 0; it < a.n_iter; ++it) {
        if (it > 0) {
            // row step: over j0 for each j1
            for (int j1 = 0; j1 < 4; ++j1) {
                const float D = (((m4[j1][0] + eps) + m4[j1][1]) + m4[j1][2]) + m4[j1][3];
                const float inv = nabla_cuda_rcp_fast(D);
                for (int j0 = 0; j0 < 4; ++j0) {
                    m4[j1][j0] = m4[j1][j0] * inv;
                }
            }
        }
        // column step: over j1 for each j0
        for (int j0 = 0; j0 < 4; ++j0) {
            const float D = (((m4[0][j0] + eps) + m4[1][j0]) + m4[2][j0]) + m4[3][j0];
            const float inv = nabla_cuda_rcp_fast(D);
            for (int j1 = 0; j1 < 4; ++j1) {
                m4[j1][j0] = m4[j1][j0] * inv;
            }
        }
    }
    for (int j1 = 0; j1 < 4; ++j1) {
        for (int j0 = 0; j0 < 4; ++j0) {
            a.dst[j0 * a.dst0 + j1 * a.dst1 + t * a.dst2] = m4[j1][j0];
        }
    }
}

// Pre, destination element index = t * n_embd + i.
template <bool full>
NABLA_HOST_DEVICE inline void nabla_cuda_hc_pre_elem(const nabla_cuda_hc_pre_args & a, int64_t index) {
    if (index >= a.n_embd * a.n_tokens) {
        return;
    }
    const int64_t i = index % a.n_embd;
    const int64_t t = index / a.n_embd;
    float acc = 0.0f;
    for (int64_t h = 0; h < a.hc; ++h) {
        const float w =
            full ? nabla_cuda_hc_sigmoid(a.weights[i * a.w0 + h * a.w1 + t * a.w2]) : a.weights[h * a.w0 + t * a.w1];
        acc = nabla_cuda_fma(a.x[i * a.x0 + h * a.x1 + t * a.x2], w, acc);
    }
    a.dst[i * a.dst0 + t * a.dst1] = acc * a.scale;
}

// Post, destination element index = (t * hc + h) * n_embd + i.
template <bool has_comb, bool post_from_logits>
NABLA_HOST_DEVICE inline void nabla_cuda_hc_post_elem(const nabla_cuda_hc_post_args & a, int64_t index) {
    if (index >= a.n_embd * a.hc * a.n_tokens) {
        return;
    }
    const int64_t i = index % a.n_embd;
    const int64_t h = (index / a.n_embd) % a.hc;
    const int64_t t = index / (a.n_embd * a.hc);
    float g = a.post[h * a.p0 + t * a.p1];
    if (post_from_logits) {
        g = a.scale_out * nabla_cuda_hc_sigmoid(a.scale_in * g);
    }
    const float x = a.x[i * a.x0 + t * a.x1];
    float out;
    if (has_comb) {
        float acc = nabla_cuda_mul_rn(x, g);
        for (int64_t k = 0; k < a.hc; ++k) {
            acc =
                nabla_cuda_fma(a.residual[i * a.r0 + k * a.r1 + t * a.r2], a.comb[h * a.c0 + k * a.c1 + t * a.c2], acc);
        }
        out = acc;
    } else {
        out = nabla_cuda_fma(x, g, a.residual[i * a.r0 + h * a.r1 + t * a.r2]);
    }
    a.dst[i * a.dst0 + h * a.dst1 + t * a.dst2] = out;
}

// The instances (dsv4-hc.cu): one comb, pre by full, post by (has_comb, post_from_logits).
void dsv4_hc_comb_launch(const nabla_cuda_hc_plan<nabla_cuda_hc_comb_args> & plan, cudaStream_t stream);
template <bool full>
void dsv4_hc_pre_launch(const nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> & plan, cudaStream_t stream);
template <bool has_comb, bool post_from_logits>
void dsv4_hc_post_launch(const nabla_cuda_hc_post_plan & plan, cudaStream_t stream);

using nabla_cuda_hc_post_launch_fn = void (*)(const nabla_cuda_hc_post_plan & plan, cudaStream_t stream);
nabla_cuda_hc_post_launch_fn nabla_cuda_dsv4_hc_post_instance(bool has_comb, bool post_from_logits);

void nabla_cuda_op_dsv4_hc_comb(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_dsv4_hc_pre(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
// The operation switch passes two null nodes; the fusion matcher the chain's two SCALE nodes.
void nabla_cuda_op_dsv4_hc_post(nabla_backend_cuda_context & ctx, nabla_tensor * dst, const nabla_tensor * scale1,
                                const nabla_tensor * scale2);
