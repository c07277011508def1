#pragma once
// The plain gated delta net kernel and its launcher, included by the instance files
// gdn-plain-s<S_v>.cu. A state row lives in the registers of L lanes for the whole sequence; the
// row's sums meet by butterfly shuffles within those lanes.
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "cuda-gdn-kernels.h"
#include "cuda-gdn-threads.h"
#include "ptx/cuda-ptx-pdl.cuh"

// v summed over groups of `width` lanes (offsets width / 2 down to 1); every lane of a group gets
// the same sum.
template <int width> static __device__ __forceinline__ float gdn_xor_sum(float v, unsigned mask) {
#pragma unroll
    for (int off = width / 2; off > 0; off >>= 1) {
        v += __shfl_xor_sync(mask, v, off, width);
    }
    return v;
}

template <int S_v, bool kda, bool keep, int rows_per_warp>
static __global__ void __launch_bounds__((S_v < 32 ? S_v : 32) * 4, 2)
    gated_delta_net_cuda(const float * q, const float * k, const float * v, const float * g, const float * beta,
                         const float * state, float * output, float * state_target, const int64_t H,
                         const int64_t n_tokens, const int64_t n_seqs, const int64_t sq_h, const int64_t sq_t,
                         const int64_t sq_s, const int64_t sv_h, const int64_t sv_t, const int64_t sv_s,
                         const int64_t sb_h, const int64_t sb_t, const int64_t sb_s, const uint3 h_k_fd,
                         const uint3 ratio_fd, const float scale, const int64_t slot_stride, const int32_t K) {
    (void) n_seqs;
    // a programmatically dependent launch may start early: read nothing before the previous
    // kernel's results are visible
    nabla_cuda_wait_previous_kernel();
    constexpr int row_lanes = (S_v < 32 ? S_v : 32) / rows_per_warp;   // L
    constexpr int n = S_v / row_lanes;                                 // columns per lane
    const int64_t h = blockIdx.x;
    const int64_t seq = blockIdx.y;
    const int64_t r = ((int64_t) blockIdx.z * blockDim.y + threadIdx.y) * rows_per_warp + threadIdx.x / row_lanes;
    const int lane = (int) (threadIdx.x % row_lanes);
    // a block of one 16-thread row group fills half a warp
    const unsigned mask = (S_v == 16 && blockDim.y == 1) ? 0x0000FFFFu : 0xFFFFFFFFu;
    const uint32_t h_qk = nabla_cuda_fastmodulo((uint32_t) h, h_k_fd);
    const uint32_t seq_qk = nabla_cuda_fastdiv((uint32_t) seq, ratio_fd);

    const int64_t row0 = nabla_cuda_gdn_state_index(seq, h, H, S_v, r, 0);
    float s[n];
#pragma unroll
    for (int j = 0; j < n; ++j) {
        s[j] = state[row0 + lane + j * row_lanes];
    }
    const float * q_row = q + h_qk * sq_h + seq_qk * sq_s;
    const float * k_row = k + h_qk * sq_h + seq_qk * sq_s;
    const float * v_row = v + h * sv_h + seq * sv_s + r;
    const float * b_row = beta + h * sb_h + seq * sb_s;
    const float * g_row = kda ? g + (h * sb_h + seq * sb_s) * S_v : g + h * sb_h + seq * sb_s;
    const int64_t g_t = kda ? sb_t * S_v : sb_t;

    for (int64_t t = 0; t < n_tokens; ++t) {
        const float beta_t = b_row[t * sb_t];
        float d[n], qq[n], kk[n];
        nabla_cuda_gdn_decays<n, kda>(g_row + t * g_t, lane, row_lanes, d);
#pragma unroll
        for (int j = 0; j < n; ++j) {
            qq[j] = q_row[t * sq_t + lane + j * row_lanes];
            kk[j] = k_row[t * sq_t + lane + j * row_lanes];
        }
        const float v_t = v_row[t * sv_t];
        const float kv = gdn_xor_sum<row_lanes>(nabla_cuda_gdn_lane_kv<n, kda>(s, kk, d), mask);
        nabla_cuda_gdn_lane_update<n>(s, kk, d, nabla_cuda_gdn_delta<kda>(beta_t, v_t, kv, d[0]));
        const float o = gdn_xor_sum<row_lanes>(nabla_cuda_gdn_lane_dot<n>(s, qq), mask);
        if (lane == 0) {
            output[nabla_cuda_gdn_out_index(seq, t, n_tokens, h, H, S_v, r)] = o * scale;
        }
        if constexpr (keep) {
            const int32_t slot = (int32_t) (n_tokens - 1) - (int32_t) t;
            if (slot >= 0 && slot < K) {
                float * dst = state_target + slot * slot_stride + row0 + lane;
#pragma unroll
                for (int j = 0; j < n; ++j) {
                    dst[j * row_lanes] = s[j];
                }
            }
        }
    }
    if constexpr (!keep) {
        float * dst = state_target + row0 + lane;
#pragma unroll
        for (int j = 0; j < n; ++j) {
            dst[j * row_lanes] = s[j];
        }
    }
}

template <int S_v, bool kda, bool keep>
static void launch_gated_delta_net(const nabla_cuda_gdn_call & c, const nabla_cuda_gdn_plan & plan,
                                   cudaStream_t stream) {
    const nabla_cuda_gdn_params & p = c.params;
    const nabla_cuda_launch_params lp = {plan.grid, plan.block, 0, stream};
    nabla_cuda_kernel_launch(gated_delta_net_cuda<S_v, kda, keep, 4>, lp, c.q, c.k, c.v, c.g, c.beta, c.state, c.output,
                             p.state_target, p.H, p.n_tokens, p.n_seqs, p.sq_h, p.sq_t, p.sq_s, p.sv_h, p.sv_t, p.sv_s,
                             p.sb_h, p.sb_t, p.sb_s, c.h_k_fd, c.ratio_fd, p.scale, p.slot_stride, p.K);
}

template <int S_v, bool kda, bool keep> static nabla_cuda_gdn_plain_instance gdn_plain_instance() {
    return {(const void *) gated_delta_net_cuda<S_v, kda, keep, 4>, launch_gated_delta_net<S_v, kda, keep>};
}

#define NABLA_CUDA_GDN_PLAIN_INSTANCES(S_v)                                                  \
    const nabla_cuda_gdn_plain_instance * nabla_cuda_gdn_plain_s##S_v() {                    \
        static const nabla_cuda_gdn_plain_instance rows[4] = {                               \
            gdn_plain_instance<S_v, false, false>(), gdn_plain_instance<S_v, false, true>(), \
            gdn_plain_instance<S_v, true, false>(), gdn_plain_instance<S_v, true, true>()};  \
        return rows;                                                                         \
    }
