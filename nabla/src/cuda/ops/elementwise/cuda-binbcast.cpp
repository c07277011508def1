// The broadcast entries: the selected instance of each operation and chain, launched on the
// context's stream (the selection is in cuda-binbcast-select.cpp).
#include "cuda-binbcast.h"

#include "cuda-binbcast-plan.h"

using namespace nabla_cuda_bcast;

namespace {

// Tensors give shapes, strides and types, while the data pointers go separately; that split is
// what lets repeat pass a null first pointer.
template <typename op> void run_binary(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_bin_bcast<op>(dst->src[0], dst->src[1], dst, dst->src[0]->data, dst->src[1]->data, dst->data,
                                stream_current(ctx));
}

}   // namespace

void nabla_cuda_op_add(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_add>(ctx, dst); }
void nabla_cuda_op_sub(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_sub>(ctx, dst); }
void nabla_cuda_op_mul(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_mul>(ctx, dst); }
void nabla_cuda_op_div(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_div>(ctx, dst); }

// The node stands as the first operand: its shape, strides and type, and no data read.
void nabla_cuda_op_repeat(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    // With a null first pointer nabla_cuda_bcast_elem starts from 0.0f, and op_repeat returns its
    // second argument whatever the first is.
    nabla_cuda_op_bin_bcast<op_repeat>(dst, dst->src[0], dst, nullptr, dst->src[0]->data, dst->data,
                                       stream_current(ctx));
}

// Each destination element sums its tiles: with ne00 = 6 and ne0 = 2, the thread at t0 = 1 adds
// source columns 1, 3 and 5.
void nabla_cuda_op_repeat_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(dst);
    nabla_cuda_repeat_back_launch((const float *) dst->src[0]->data, (float *) dst->data, p.args, p.grid,
                                  stream_current(ctx));
}

// Expects dst to be the record from nabla_cuda_fused_binbcast_record, not a node of the chain: a
// plain node lacks the later second operands and has its own data as target.
template <typename op, int n_fuse>
void nabla_cuda_op_fused_binbcast_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    cudaStream_t stream = stream_current(ctx);
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    // The first call returns the launcher that the second argument list calls. Only the first
    // second operand has a pointer parameter; the others travel in dst->src[2..n_fuse].
    nabla_cuda_fused_bin_bcast_select(op::code, n_fuse, src0, src1, dst)(src0, src1, dst, src0->data, src1->data,
                                                                         dst->data, stream);
}

// Turns the chain length known at run time into the template argument that fixes the size of the
// pointer list.
template <typename op>
void nabla_cuda_op_fused_binbcast(nabla_backend_cuda_context & ctx, nabla_tensor * dst, int n_fuse) {
    NABLA_ASSERT(2 <= n_fuse && n_fuse <= 8);
    switch (n_fuse) {
        case 2: nabla_cuda_op_fused_binbcast_impl<op, 2>(ctx, dst); break;
        case 3: nabla_cuda_op_fused_binbcast_impl<op, 3>(ctx, dst); break;
        case 4: nabla_cuda_op_fused_binbcast_impl<op, 4>(ctx, dst); break;
        case 5: nabla_cuda_op_fused_binbcast_impl<op, 5>(ctx, dst); break;
        case 6: nabla_cuda_op_fused_binbcast_impl<op, 6>(ctx, dst); break;
        case 7: nabla_cuda_op_fused_binbcast_impl<op, 7>(ctx, dst); break;
        // Past the assert above, only 8 is left for this case.
        default: nabla_cuda_op_fused_binbcast_impl<op, 8>(ctx, dst); break;
    }
}

// The template bodies are in this file, so other files can link only against what is instantiated
// here; fusing another operation needs its own line.
template void nabla_cuda_op_fused_binbcast<op_add>(nabla_backend_cuda_context &, nabla_tensor *, int);
template void nabla_cuda_op_fused_binbcast<op_mul>(nabla_backend_cuda_context &, nabla_tensor *, int);
