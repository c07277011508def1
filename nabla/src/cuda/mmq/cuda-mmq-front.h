#pragma once
// The front of the quantized tile products: whether a product takes them, the activation precision
// (NABLA_CUDA_MMQ_PREC against the node's request), the tile-occupancy test of the fusion code, the
// plan of one call (checks, tile width, buffer sizes, which quantizer) and the argument record it
// fills, and the table of instance entries by weight type and precision. All plain functions of
// tensors and a device entry; nabla_cuda_mul_mat_q (mmv/cuda-mm-paths.h) only queues what they say.
#include "core/cuda-arch.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "cuda-mmq-args.h"
#include "mmv/cuda-mm-fusion-args.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

// The 26 weight types the tiled kernels are specified for (whether this build has their instance
// unit is nabla_cuda_mmq_entry_of's answer).
bool nabla_cuda_mmq_type_served(nabla_type type);

// The applicability rule over the served types, for a device of opt-in shared memory smpbo.
// ne11: activation columns (tokens with ids); n_experts: 0 for a plain product.
bool nabla_cuda_mmq_rule_in(nabla_type type, int cc, int64_t ne11, int64_t n_experts, size_t smpbo,
                            nabla_cuda_arch_list archs);
// The rule, also asking that the type's instance entry is in this build.
bool nabla_cuda_should_use_mmq_on(nabla_type type, int cc, int64_t ne11, int64_t n_experts, size_t smpbo);

// NABLA_CUDA_MMQ_PREC: "q4" 40, "q8" 30, "auto" or unset 0, case-insensitive; anything else warns
// and counts as 0. The parse alone, and the value read once per process.
nabla_prec nabla_cuda_mmq_parse_prec(const char * value);
nabla_prec nabla_cuda_mmq_get_prec_env();

// The precision a launch uses, env being the environment's value: env wins over the request; a
// request other than 0, 30, 40 is fatal; 4-bit activations only for mxfp4 and nvfp4 on devices with
// the fp4 path (fp4_mma_available_in: cc 12.x with 12.x code listed), 8-bit otherwise.
nabla_prec nabla_cuda_mmq_resolve_prec_with(nabla_type type, int32_t requested, int cc, nabla_prec env,
                                            nabla_cuda_arch_list archs);
nabla_prec nabla_cuda_mmq_resolve_prec(nabla_type type, int32_t requested, int cc);

// Whether the tiles of a (gated) product counted at half the tile height fill at least 90 % of
// the block slots of the waves they need on dev.
bool nabla_cuda_mmq_wave_efficient_on(nabla_type type, int32_t requested, int64_t nrows, int64_t ncols, int64_t nbatch,
                                      const nabla_cuda_device_entry & dev, nabla_prec env, nabla_cuda_arch_list archs);
bool nabla_cuda_mmq_wave_efficient(nabla_type type, int32_t requested, int64_t nrows, int64_t ncols, int64_t nbatch,
                                   int device);

// How the activations are quantized.
enum class nabla_cuda_mmq_quantizer {
    q8_1,
    q8_1_bcast,
    fp4,
    fp4_bcast,
};

// One call of nabla_cuda_mul_mat_q, decided on the host.
struct nabla_cuda_mmq_front_plan {
    nabla_prec prec = NABLA_PREC_Q8;
    bool fallback = false;   // the bounds-checked kernels
    int64_t ne10_padded = 0;
    int64_t n_for_width = 0;   // columns the tile width is chosen for (mean per expert with ids)
    int J_best = 0;
    int nthreads = 0;
    size_t pad_y = 0;               // bytes after the activation blocks
    int64_t ncols_y = 0;            // quantized activation columns
    size_t y_bytes = 0;             // with pad_y
    size_t y_scales_floats = 0;     // nvfp4 at 4 bits only
    int64_t ids_src1_entries = 0;   // expert products only
    int64_t ids_dst_entries = 0;
    int64_t ntiles = 0;   // tile records (expert products) ...
    int64_t ntj = 0;      // ... or column tiles; the record's ntj
    bool broadcast = false;
    bool aligned = false;   // 4-bit activations: 32-byte aligned rows
    nabla_cuda_mmq_quantizer quantizer = nabla_cuda_mmq_quantizer::q8_1;
    int64_t s11 = 0, s12 = 0, s13 = 0;   // activation strides in floats
    int64_t si1 = 0, sis1 = 0;           // id token stride; activation rows per token
};

// The entry's checks (fatal, in order) and decisions for dev. A record's precision, else the
// node's request for source 1, is resolved against env.
nabla_cuda_mmq_front_plan nabla_cuda_mmq_plan_front(const nabla_tensor * src0, const nabla_tensor * src1,
                                                    const nabla_tensor * ids, const nabla_tensor * dst,
                                                    const nabla_cuda_mm_fusion_args_host * fusion,
                                                    const nabla_cuda_device_entry & dev, nabla_prec env,
                                                    nabla_cuda_arch_list archs);

// The device fusion record of a tile product: checks the host record (fatal) and takes its gate,
// scales and gated unit; biases never reach these kernels.
nabla_cuda_mm_fusion_args_device nabla_cuda_mmq_fusion_of(const nabla_cuda_mm_fusion_args_host * fusion,
                                                          const nabla_tensor * src0, const nabla_tensor * ids);

// The kernels read weight rows up to the allocation's end: in a compute buffer the bytes past the
// data may hold what an earlier tensor left there, so they are cleared first (at, n; n 0: none).
// Such a tensor must be contiguously allocated and not a view (fatal).
void nabla_cuda_mmq_tail_to_clear(const nabla_tensor * t, void ** at, size_t * n);

// The argument record of the plan over the pool buffers.
nabla_cuda_mmq_args nabla_cuda_mmq_fill_args(const nabla_cuda_mmq_front_plan & plan, const nabla_tensor * src0,
                                             const nabla_tensor * src1, const nabla_tensor * ids,
                                             const nabla_tensor * dst, const nabla_cuda_mm_fusion_args_device & fusion,
                                             const void * y, const int32_t * ids_dst,
                                             const nabla_cuda_mm_id_tile_spec * tile_specs, const float * y_scales);

// The instance entry of a weight type at a precision (the 4-bit entry exists for mxfp4 and nvfp4
// only); null when this build has no unit for it.
using nabla_cuda_mmq_entry_fn = void (*)(nabla_backend_cuda_context & ctx, const nabla_cuda_mmq_args & args,
                                         cudaStream_t stream);
nabla_cuda_mmq_entry_fn nabla_cuda_mmq_entry_of(nabla_type type, nabla_prec prec);

// Whether the tile unit of a weight type has gated launchers, so that a gate product may be fused
// into its products (a unit without them refuses a gate): the gated launcher table's answer, the
// only one the fusion rules and the width dispatch read.
bool nabla_cuda_mmq_fuses_gate(nabla_type type);

// Hands the record to its entry; a type without one is fatal ("fatal error").
void nabla_cuda_mmq_type_switch(nabla_backend_cuda_context & ctx, const nabla_cuda_mmq_args & args, cudaStream_t stream,
                                nabla_prec prec);
