#pragma once
// The matrix-product fusions' tests and extractors: which product entry (float or quantized
// matrix-vector, quantized tiles) may absorb a gate product and gated unit, weight scales, biases
// or a shared expert, and which tensors fill the product record. All are pure functions of the
// tensors and a device entry, over a table of the families' decisions that tests fake.
#include "core/cuda-device-info.h"
#include "mmv/cuda-mm-fusion-args.h"
#include "backend/cuda-mul-mat.h"
#include "nabla.h"

#include <cstdint>

// The decisions the fusion tests ask of the product families.
struct nabla_cuda_mm_fusion_decisions {
    nabla_cuda_mm_family_tests families;
    // whether a tile launch of (weight type, activation precision, weight rows, columns, batch) on
    // the device fills at least 90 % of its waves' block slots
    bool (*mmq_wave_efficient)(nabla_type type, int32_t prec, int64_t nrows, int64_t ncols, int64_t nbatch,
                               const nabla_cuda_device_entry & dev);
    bool (*turing_mma)(int cc);
    // (whether a weight type's tile unit takes a fused gate is no decision to fake: the fusion rules
    // read the gated launcher table, nabla_cuda_mmq_fuses_gate, as the width dispatch does)
};

// The decisions of this build.
const nabla_cuda_mm_fusion_decisions & nabla_cuda_mm_fusion_decisions_get();

// gate and up products feeding glu (MUL_MAT or MUL_MAT_ID pairs), optionally through scale MULs
// and bias nodes (each pair both given or both null), as one gated product.
bool nabla_cuda_fused_ffn_up_gate(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                                  const nabla_tensor * up_bias_node, const nabla_tensor * gate_bias_node,
                                  const nabla_tensor * up_scale_node, const nabla_tensor * gate_scale_node);

bool nabla_cuda_mmvf_fusion_ok(const nabla_tensor * product, const nabla_tensor * gate_product,
                               const nabla_cuda_device_entry & dev, const nabla_cuda_mm_fusion_decisions & d);
bool nabla_cuda_mmvq_fusion_ok(const nabla_tensor * product, const nabla_cuda_device_entry & dev,
                               const nabla_cuda_mm_fusion_decisions & d);
bool nabla_cuda_mmq_glu_fusion_ok(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                                  const nabla_cuda_device_entry & dev, const nabla_tensor * up_scale_node,
                                  const nabla_tensor * gate_scale_node, const nabla_cuda_mm_fusion_decisions & d);
bool nabla_cuda_mmq_fusion_ok(const nabla_tensor * up, const nabla_tensor * gate, const nabla_tensor * glu,
                              const nabla_tensor * up_scale_node, const nabla_tensor * gate_scale_node,
                              const nabla_cuda_device_entry & dev, const nabla_cuda_mm_fusion_decisions & d);

// The one-value scale a MUL applies to an NVFP4 or F8_E4M3 product, or null.
const nabla_tensor * nabla_cuda_mul_mat_scale_of(const nabla_tensor * mul, const nabla_tensor * product);
// The per-expert scale gathered by the product's expert ids (RESHAPE, REPEAT, GET_ROWS) and
// applied by a MUL, or null.
const nabla_tensor * nabla_cuda_mul_mat_id_scale_of(const nabla_tensor * reshape, const nabla_tensor * repeat,
                                                    const nabla_tensor * get_rows, const nabla_tensor * mul,
                                                    const nabla_tensor * product);
// The bias bias_node (ADD or ADD_ID) adds to mul_node's result, or null.
const nabla_tensor * nabla_cuda_bias_of(const nabla_tensor * bias_node, const nabla_tensor * mul_node,
                                        nabla_op bias_op);
// node = full * row with row one value per row of full (either operand order), both f32 and
// contiguous.
bool nabla_cuda_split_row_operand(const nabla_tensor * node, const nabla_tensor ** full, const nabla_tensor ** row);

// The expert-weighted sum at i: one or two MULs scaling the expert outputs, then a VIEW per expert
// and the ADDs summing them.
struct nabla_cuda_moe_weighted_sum {
    const nabla_tensor * experts = nullptr;
    const nabla_tensor * expert_scale = nullptr;
    const nabla_tensor * weights = nullptr;
    nabla_tensor * out = nullptr;
    int run_length = 0;
};
bool nabla_cuda_moe_weighted_sum_match(const nabla_cgraph * cgraph, int i, nabla_cuda_moe_weighted_sum * match);

// The routed gated FFN at i (MUL_MAT_ID, MUL_MAT_ID, GLU) and the shared expert's at j (MUL_MAT,
// MUL_MAT, GLU) over the same activations, as one launch.
bool nabla_cuda_moe_shared_expert_match(const nabla_cgraph * cgraph, int i, int j);
