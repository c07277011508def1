#pragma once
// The CUDA backend's state-space operations: SSM_CONV (alone, or with the bias addition and SiLU
// that follow it), SSM_SCAN (states into the destination, or straight into a recurrent-cache view),
// and the SSM_CONV -> ADD -> SCALE run as one kernel. Everything is queued on the context's current
// stream.
#include "core/cuda-context.h"
#include "cuda-ssm-plan.h"
#include "nabla.h"

// bias_add: the ADD consuming the convolution, or null; silu: the UNARY SILU that ends the run
// (the output), or null.
void nabla_cuda_op_ssm_conv(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * bias_add,
                            nabla_tensor * silu);

void nabla_cuda_op_ssm_scan(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_ssm_scan_fused(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                  const nabla_cuda_ssm_state_dst & target);
void nabla_cuda_op_ssm_scan_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                 const nabla_cuda_ssm_state_dst * target);

// The chunked scan: element strides (byte strides / 4), state the dense per-sequence state blocks
// that end holding the final states.
void ssm_scan_ssd_f32_cuda(nabla_backend_cuda_context & ctx, const float * s, const float * x, const float * dt,
                           const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                           int64_t s_slot_stride, int64_t x_token_stride, int64_t x_seq_stride, int64_t dt_token_stride,
                           int64_t dt_seq_stride, int64_t a_head_stride, int64_t b_token_stride, int64_t b_seq_stride,
                           int64_t c_token_stride, int64_t c_seq_stride, float * state, int64_t d_state,
                           int64_t head_dim, int64_t n_head, int64_t n_group, int64_t n_t, int64_t n_s);

// conv: the SSM_CONV node; res the addition's other operand; scale and bias the SCALE node's
// parameters; dst the SCALE node; copy_x: dst overlaps x, which is copied first.
void nabla_cuda_op_conv_res_fused(nabla_backend_cuda_context & ctx, const nabla_tensor * conv, const nabla_tensor * res,
                                  float scale, float bias, nabla_tensor * dst, bool copy_x);
