#pragma once
// The CUDA backend's SET: dst starts as a copy of src[0] (or is src[0] when built in place) and
// src[1] is written into the strided region of op_params [0..3] (nb1, nb2, nb3, byte offset), both
// through the tensor copy on the context's current stream. f32 or i32, all contiguous.
#include "core/cuda-context.h"
#include "cuda-set-plan.h"
#include "nabla.h"

void nabla_cuda_op_set(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
