#pragma once
// The CUDA backend's broadcast binary operations: ADD, SUB, MUL, DIV and REPEAT through one type
// dispatch over the launcher instances, fused ADD and MUL chains of 2 to 8 nodes as one launch,
// and REPEAT_BACK. Entries enqueue on the context's current stream and return without waiting;
// a type triple without an instance is fatal (the support answer declines those nodes first).
#include "core/cuda-context.h"
#include "cuda-binbcast-launch.h"
#include "nabla.h"

// The launcher instance for (op, n) and the types of src0, src1 and dst. Fatal when src1 is not
// f32, f16 or bf16 or the triple has no instance.
nabla_cuda_bcast_launch_fn nabla_cuda_bin_bcast_select(nabla_cuda_bcast::op_code op, const nabla_tensor * src0,
                                                       const nabla_tensor * src1, const nabla_tensor * dst);
// The instance of a fused chain of n: fatal, for fusion, when the triple has none.
nabla_cuda_bcast_launch_fn nabla_cuda_fused_bin_bcast_select(nabla_cuda_bcast::op_code op, int n,
                                                             const nabla_tensor * src0, const nabla_tensor * src1,
                                                             const nabla_tensor * dst);

// The type dispatch of one operation (n = 1, n = 0 for repeat), then its launch.
template <typename op>
void nabla_cuda_op_bin_bcast(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                             const void * src0_dd, const void * src1_dd, void * dst_dd, cudaStream_t stream) {
    nabla_cuda_bin_bcast_select(op::code, src0, src1, dst)(src0, src1, dst, src0_dd, src1_dd, dst_dd, stream);
}

// Whether an ADD, SUB, MUL, DIV or REPEAT node has an instance; false for every other node.
bool nabla_cuda_bin_bcast_supported(const nabla_tensor * node);

void nabla_cuda_op_add(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_sub(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_mul(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_div(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
// dst = src[0] tiled over dst's shape.
void nabla_cuda_op_repeat(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
// dst = the sum of the tiles of src[0] that dst repeats into (f32 only).
void nabla_cuda_op_repeat_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The record a chain of n nodes (all ADD or all MUL, each after the first on the previous node)
// runs as: a copy of the first node whose src[0] is its first operand, src[1..n] the nodes'
// second operands in chain order, and whose data is the last node's.
nabla_tensor nabla_cuda_fused_binbcast_record(nabla_tensor * const * nodes, int n);

// A fused chain (op_add or op_mul) of n_fuse nodes from its record: one launch writing only the
// record's data.
template <typename op, int n_fuse>
void nabla_cuda_op_fused_binbcast_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
template <typename op>
void nabla_cuda_op_fused_binbcast(nabla_backend_cuda_context & ctx, nabla_tensor * dst, int n_fuse);
