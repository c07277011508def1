#pragma once
// The CUDA backend's GATED_DELTA_NET: the operation switch's entry (snapshots into the node's state
// region) and the fused entry (snapshots straight into the recurrent-cache view). Both offer the
// node to the tensor-core kernel first and otherwise run the plain kernel.
#include "core/cuda-context.h"
#include "cuda-gdn-plan.h"
#include "nabla.h"

void nabla_cuda_op_gated_delta_net(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_gated_delta_net_fused(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                         const nabla_cuda_gdn_state_dst & state_dst);
void nabla_cuda_op_gated_delta_net_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                        const nabla_cuda_gdn_state_dst * state_dst);
