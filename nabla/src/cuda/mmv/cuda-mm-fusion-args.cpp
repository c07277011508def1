/*
 * Prepares and checks the operands that a matrix product absorbs from the nodes after it. The GLU
 * test decides whether a gated unit may be folded in. The operand checks then compare the fused
 * tensors with the product, and only after them is the host record flattened into raw pointers for
 * the kernels. The shared-expert fields are added by a separate call on that device record.
 */
#include "cuda-mm-fusion-args.h"

#include "base/nabla-impl.h"

nabla_cuda_mm_fusion_args_device nabla_cuda_mm_fusion_device_of(const nabla_cuda_mm_fusion_args_host * fusion) {
    nabla_cuda_mm_fusion_args_device args{};
    if (fusion == nullptr) {
        return args;
    }
    // An absent operand stays a null pointer, which is what nabla_cuda_mm_fusion_has_epilogue
    // tests.
    auto data = [](const nabla_tensor * t) { return t != nullptr ? t->data : nullptr; };
    args.x_bias = (const float *) data(fusion->x_bias);
    args.gate = data(fusion->gate);
    args.gate_bias = (const float *) data(fusion->gate_bias);
    args.x_scale = (const float *) data(fusion->x_scale);
    args.gate_scale = (const float *) data(fusion->gate_scale);
    args.glu_op = (int32_t) fusion->glu_op;
    args.glu_param = fusion->glu_param;
    return args;
}

// All three shared tensors must be set, since they are dereferenced without a test.
void nabla_cuda_mm_fusion_set_shared(nabla_cuda_mm_fusion_args_device & args,
                                     const nabla_cuda_mm_fusion_args_host & fusion, size_t dst_type_size) {
    args.shared_up = fusion.shared_up->data;
    args.shared_gate = fusion.shared_gate->data;
    args.shared_dst = (float *) fusion.shared_dst->data;
    // nb[1] counts bytes: 16384 with 4-byte elements gives a stride of 4096. The range is checked
    // before the narrowing cast.
    const size_t stride = fusion.shared_dst->nb[1] / dst_type_size;
    NABLA_ASSERT(stride <= (size_t) INT32_MAX);
    args.shared_dst_stride = (int32_t) stride;
}

bool nabla_cuda_mm_fusion_glu_node_fusable(const nabla_tensor * glu) {
    if (glu->op != NABLA_OP_GLU) {
        return false;
    }
    const int32_t op = nabla_get_op_params_i32(glu, 0);
    if (!nabla_cuda_mm_fusion_glu_supported(op) || nabla_get_op_params_i32(glu, 1) != 0) {
        return false;
    }
    // The constants are compared exactly, because the kernels have them built in and would ignore
    // other values.
    if (op == NABLA_GLU_OP_SWIGLU_OAI) {
        return nabla_get_op_params_f32(glu, 2) == 1.702f && nabla_get_op_params_f32(glu, 3) == 7.0f;
    }
    return true;
}

// The record itself must not be null; only its operands are optional.
void nabla_cuda_mm_fusion_check_operands(const nabla_cuda_mm_fusion_args_host * fusion, const nabla_tensor * src0,
                                         const nabla_tensor * ids, const nabla_tensor * dst) {
    if (fusion->x_bias) {
        NABLA_ASSERT(fusion->x_bias->type == NABLA_TYPE_F32);
        NABLA_ASSERT(fusion->x_bias->ne[0] == dst->ne[0]);
        NABLA_ASSERT(!ids || fusion->x_bias->ne[1] == src0->ne[2]);
    }
    if (fusion->gate) {
        NABLA_ASSERT(fusion->gate->type == src0->type && nabla_are_same_stride(fusion->gate, src0));
    }
    if (fusion->gate_bias) {
        NABLA_ASSERT(fusion->gate_bias->type == NABLA_TYPE_F32);
        NABLA_ASSERT(fusion->gate_bias->ne[0] == dst->ne[0]);
        NABLA_ASSERT(!ids || fusion->gate_bias->ne[1] == src0->ne[2]);
    }
    if (fusion->x_scale) {
        NABLA_ASSERT(fusion->x_scale->type == NABLA_TYPE_F32);
        NABLA_ASSERT(nabla_is_contiguous(fusion->x_scale));
        // With ids and 8 experts this demands 8 values, otherwise exactly one.
        NABLA_ASSERT(nabla_nelements(fusion->x_scale) == (ids ? src0->ne[2] : 1));
    }
    if (fusion->gate_scale) {
        NABLA_ASSERT(fusion->gate_scale->type == NABLA_TYPE_F32);
        NABLA_ASSERT(nabla_is_contiguous(fusion->gate_scale));
        NABLA_ASSERT(nabla_nelements(fusion->gate_scale) == (ids ? src0->ne[2] : 1));
    }
}
