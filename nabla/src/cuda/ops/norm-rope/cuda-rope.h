#pragma once
// The CUDA backend's rotary position embedding: ROPE and ROPE_BACK in the adjacent, neox,
// multi-section (contiguous and interleaved) and vision layouts with YaRN and frequency factors;
// the rotation written straight into the rows of a following SET_ROWS node; and RMS_NORM, MUL,
// ROPE (optionally into SET_ROWS rows) as one kernel. Each entry enqueues one kernel.
#include "core/cuda-context.h"
#include "nabla.h"

// set_rows (forward only): the SET_ROWS node that receives the rotated rows, or null.
// Whether the planner (cuda-rope-plan.cpp) takes a ROPE or ROPE_BACK node alone: a launcher for
// its mode and types, an even row within 32-bit element counts, a section for the multi-section
// modes, and for the vision mode half the row rotated from offset 0.
bool nabla_cuda_rope_supported(const nabla_tensor * node);

void nabla_cuda_op_rope_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * set_rows,
                             bool forward);
void nabla_cuda_op_rope(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_rope_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_rope_fused(nabla_backend_cuda_context & ctx, nabla_tensor * rope, nabla_tensor * set_rows);
void nabla_cuda_op_fused_rms_norm_mul_rope(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm,
                                           nabla_tensor * mul, nabla_tensor * rope, nabla_tensor * set_rows);
