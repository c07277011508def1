#pragma once
// What a product entry absorbs of the element-wise nodes after it: the host record the fusion
// matcher fills (null pointer: a plain product) and the device record the entries make of it,
// which every launcher passes by value as one kernel argument. One declaration for host and device.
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
