#pragma once
// Fused element-wise runs handed over by the fusion matcher, one kernel each:
// - softcap: SCALE, UNARY TANH, SCALE (c * tanh(s * x));
// - clip rows: [MUL], SQR, SUM_ROWS, SQRT, SCALE, [FILL], DIV, CLAMP, MUL (limits each row's L2 norm);
// - situ: the ten-node gated activation of feed-forward blocks.
// The matcher has checked each run's preconditions (types, links, layouts); the entries enqueue on
// the context's current stream.
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// dst is the last SCALE node, src the first (its source is x).
void nabla_cuda_op_softcap(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * src);
// w (weight of the leading MUL) and t (the DIV numerator per row, else the constant c) may be null.
void nabla_cuda_op_clip_rows(nabla_backend_cuda_context & ctx, const nabla_tensor * x, const nabla_tensor * w,
                             const nabla_tensor * t, float c, float b, float lo, float hi, nabla_tensor * dst);
// (s0, b0) ... (s8, b8): scale and bias of the first to fourth SCALE node of the run.
void nabla_cuda_op_situ(nabla_backend_cuda_context & ctx, const nabla_tensor * g, const nabla_tensor * u, float s0,
                        float b0, float s2, float b2, float s6, float b6, float s8, float b8, nabla_tensor * dst);

// Threads per row of clip rows: 512 with fewer than two rows per multiprocessor, else one warp
// below 1024 columns and 128 threads from there.
int nabla_cuda_clip_rows_block(int64_t nrows, int64_t ncols, int nsm);

// The launchers (softcap.cu, clip-rows.cu, situ.cu).
void softcap_f32_cuda(const float * x, float * dst, float scale, float softcap, int k, cudaStream_t stream);
template <bool has_weight>
void clip_rows_f32_cuda(const float * x, const float * w, const float * t, float * dst, int ncols, int64_t nrows,
                        int rows_w, float c, float b, float lo, float hi, int block, cudaStream_t stream);
void situ_f32_cuda(const float * g, const float * u, float * dst, int64_t k, int64_t ne0, int64_t stride, float s0,
                   float b0, float s2, float b2, float s6, float b6, float s8, float b8, cudaStream_t stream);
