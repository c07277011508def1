#pragma once
// The launchers of the state-space kernels and the instance tables their plans name. The kernels
// live in ssm-conv-silu.cu, ssm-conv-plain.cu, ssm-scan.cu, ssm-scan-group.cu, ssm-scan-ssd.cu and
// conv-res.cu; each table answers null for an instance that is not built.
#include "cuda-ssm-plan.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

// SSM_CONV: chooses the kernel of nc taps (short or long-token) and launches it.
template <bool silu>
void ssm_conv_f32_cuda(const float * src0, const float * src1, const float * bias, int64_t src0_nb0, int64_t src0_nb1,
                       int64_t src0_nb2, int64_t src1_nb1, float * dst, int64_t dst_nb0, int64_t dst_nb1,
                       int64_t dst_nb2, int64_t nc, int64_t nr, int64_t n_t, int64_t n_s, cudaStream_t stream);

// The kernel of nc taps with or without SiLU, short (ssm_conv_f32) or long-token.
const void * nabla_cuda_ssm_conv_kernel_of(int64_t nc, bool silu, bool long_token);
const void * nabla_cuda_ssm_conv_kernel_of_silu(int64_t nc, bool long_token);    // ssm-conv-silu.cu
const void * nabla_cuda_ssm_conv_kernel_of_plain(int64_t nc, bool long_token);   // ssm-conv-plain.cu

// SSM_SCAN through ssm_scan_f32 or ssm_scan_f32_group, as the plan names; state is the state
// target (the fused cache view, or the destination's state region).
void ssm_scan_f32_cuda(const nabla_cuda_ssm_scan_plan & plan, const float * s, const float * x, const float * dt,
                       const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                       char * state, cudaStream_t stream);

// The two kernels' launchers (ssm-scan.cu, ssm-scan-group.cu).
void ssm_scan_f32_channel_cuda(const nabla_cuda_ssm_scan_plan & plan, const float * s, const float * x,
                               const float * dt, const float * A, const float * B, const float * C, const int32_t * ids,
                               float * dst, cudaStream_t stream);
void ssm_scan_f32_group_cuda(const nabla_cuda_ssm_scan_plan & plan, const float * s, const float * x, const float * dt,
                             const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                             char * state, cudaStream_t stream);

// ssm_scan_f32 of L unrolled tokens (0: the count at run time), ssm_scan_f32_group of d_state.
const void * nabla_cuda_ssm_scan_kernel_of(int L);                   // ssm-scan.cu
const void * nabla_cuda_ssm_scan_group_kernel_of(int64_t d_state);   // ssm-scan-group.cu

// The chunked scan's four kernels (ssm-scan-ssd.cu), launched the ordinary way; the caller checks
// the launch.
void ssm_ssd_prepare_dt_launch(dim3 grid, cudaStream_t stream, const float * dt, float * dt_soft, float * dt_cumsum,
                               int n_head, int n_t, int dt_token_stride, int dt_seq_stride);
void ssm_ssd_init_state_launch(dim3 grid, cudaStream_t stream, const float * s, const int32_t * ids, float * state,
                               int block_elems, int64_t s_slot_stride);
void ssm_ssd_pre_matmul_launch(dim3 grid, cudaStream_t stream, const float * dt_cumsum, const float * dt_soft,
                               const float * A, const float * x, const float * B, const float * C, half * X_dt,
                               half * B_weighted, float * C_scaled, const float * CB_s, half * M_mat, int L,
                               int head_dim, int n_head, int n_group, int d_state, int a_head_stride,
                               int x_token_stride, int x_seq_stride, int b_token_stride, int b_seq_stride,
                               int c_token_stride, int c_seq_stride, int t0, int n_t);
void ssm_ssd_scale_state_launch(dim3 grid, cudaStream_t stream, float * state, const float * dt_cumsum, const float * A,
                                int d_state, int head_dim, int n_head, int t0, int L, int n_t, int a_head_stride);

// The four kernels by position (prepare, init, pre-matmul, scale), for the link-time check.
const void * nabla_cuda_ssd_kernel_of(int i);

// SSM_CONV -> ADD -> SCALE of K taps (3 or 4) through nabla_cuda_kernel_launch.
void conv_res_f32_cuda(const nabla_cuda_conv_res_plan & plan, const float * x, const float * w, const float * res,
                       float * dst, float scale, float bias, cudaStream_t stream);
const void * nabla_cuda_conv_res_kernel_of(int K);   // conv-res.cu
