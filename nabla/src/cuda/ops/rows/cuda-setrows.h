#pragma once
// The CUDA backend's row scatter (SET_ROWS): each source row into the destination row its index
// names (indices broadcast over dimensions 2 and 3), converted or quantized into the destination
// type. Enqueues one kernel on the context's current stream and returns.
#include "core/cuda-context.h"
#include "nabla.h"

void nabla_cuda_op_set_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
