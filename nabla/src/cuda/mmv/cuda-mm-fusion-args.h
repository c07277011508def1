#pragma once
// What a product entry absorbs of the element-wise nodes after it: the host record the fusion
// matcher fills (null pointer: a plain product) and the device record the entries make of it,
// which every launcher passes by value as one kernel argument. One declaration for host and device.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <cstdint>

struct nabla_cuda_mm_fusion_args_host {
    const nabla_tensor * x_bias = nullptr;   // f32, one value per result row (per expert with ids)
    const nabla_tensor * gate = nullptr;     // gate weights: the main weights' type and strides
    const nabla_tensor * gate_bias = nullptr;
    const nabla_tensor * x_scale = nullptr;   // f32, one value (per expert with ids)
    const nabla_tensor * gate_scale = nullptr;
    nabla_glu_op glu_op = NABLA_GLU_OP_REGLU;   // meaningful only with gate
    float glu_param = 0.0f;                     // op_params[3] of the gated-unit node (the SWIGLU_CLAMP limit)
    int32_t prec_src1 = 0;   // the quantized tile path's activation precision; ignored by matrix-vector
    const nabla_tensor * shared_up = nullptr;   // a shared expert's up and gate weights and its result
    const nabla_tensor * shared_gate = nullptr;
    const nabla_tensor * shared_dst = nullptr;
};

struct nabla_cuda_mm_fusion_args_device {
    const float * x_bias = nullptr;
    const void * gate = nullptr;
    const float * gate_bias = nullptr;
    const float * x_scale = nullptr;
    const float * gate_scale = nullptr;
    int32_t glu_op = 0;
    float glu_param = 0.0f;
    const void * shared_up = nullptr;
    const void * shared_gate = nullptr;
    float * shared_dst = nullptr;
    int32_t shared_dst_stride = 0;   // elements between rows of shared_dst
};

// The device record of a host record, once the entry's checks have passed: every field zero, then
// with a host record the data of each fused operand it names and the gated unit (copied also
// without a gate; kernels read it only with one). The shared-expert fields stay zero. Both
// matrix-vector entries fill their record through this.
nabla_cuda_mm_fusion_args_device nabla_cuda_mm_fusion_device_of(const nabla_cuda_mm_fusion_args_host * fusion);

// The checks both matrix-vector entries make of the fused operands against the product (fatal):
// f32 biases of one row per result (per expert with ids), gate weights of the main weights' type
// and strides, contiguous f32 scales of one value (per expert with ids).
void nabla_cuda_mm_fusion_check_operands(const nabla_cuda_mm_fusion_args_host * fusion, const nabla_tensor * src0,
                                         const nabla_tensor * ids, const nabla_tensor * dst);

// The shared-expert fields, for an entry that computes the shared expert (fusion.shared_up set and
// checked): the three tensors' data and shared_dst's row stride in elements of the product's
// destination type.
void nabla_cuda_mm_fusion_set_shared(nabla_cuda_mm_fusion_args_device & args,
                                     const nabla_cuda_mm_fusion_args_host & fusion, size_t dst_type_size);

// Whether a launch takes the fused instance: any of the five operands. The shared expert alone never
// reaches a kernel (it comes with a gate).
NABLA_HOST_DEVICE inline bool nabla_cuda_mm_fusion_has_epilogue(const nabla_cuda_mm_fusion_args_device & args) {
    return args.x_bias != nullptr || args.gate != nullptr || args.gate_bias != nullptr || args.x_scale != nullptr ||
           args.gate_scale != nullptr;
}

// The gated units the fused epilogues compute: GEGLU, SWIGLU, SWIGLU_OAI, SWIGLU_CLAMP.
NABLA_HOST_DEVICE constexpr bool nabla_cuda_mm_fusion_glu_supported(int glu_op) {
    return glu_op == NABLA_GLU_OP_GEGLU || glu_op == NABLA_GLU_OP_SWIGLU || glu_op == NABLA_GLU_OP_SWIGLU_OAI ||
           glu_op == NABLA_GLU_OP_SWIGLU_CLAMP;
}

// Whether the matcher may fold a GLU node into a product: a supported unit, not swapped, and a
// SWIGLU_OAI only with the constants the kernels use (sigmoid factor 1.702, limit 7.0).
bool nabla_cuda_mm_fusion_glu_node_fusable(const nabla_tensor * glu);
