/*
 * Connects a quantize plan to the kernel that runs it, through function pointer types, launch
 * templates and lookup functions. The template arguments are compile-time choices, so a lookup
 * turns the run-time layout, bcast and aligned values into a pointer to one instance. That pointer
 * is then called with the same plan, which also carries the grid and block shape. The launch
 * families differ in who handles a launch error, so a caller must know which one it is using.
 */
#pragma once
// The activation quantizers' kernel instances (template-instances/quantize-*.cu) and the tables
// that name the instance of a plan.
#include "cuda-quantize.h"

#include <cstdint>

using nabla_cuda_quantize_mmq_q8_1_fn = void (*)(const nabla_cuda_quantize_plan & plan, const float * x,
                                                 const int32_t * ids, void * vy, int64_t ne00, int64_t s01, int64_t s02,
                                                 int64_t s03, int64_t ne0, uint32_t ne1, uint32_t ne2,
                                                 uint32_t n_expert_used, cudaStream_t stream);
using nabla_cuda_quantize_mxfp4_fn = nabla_cuda_quantize_mmq_q8_1_fn;
using nabla_cuda_quantize_nvfp4_fn = void (*)(const nabla_cuda_quantize_plan & plan, const float * x,
                                              const int32_t * ids, void * vy, float * scale, int64_t ne00, int64_t s01,
                                              int64_t s02, int64_t s03, int64_t ne0, int64_t ne1, int64_t ne2,
                                              uint32_t n_expert_used, cudaStream_t stream);
using nabla_cuda_quantize_few_fn = void (*)(const nabla_cuda_quantize_plan & plan, const float * x, void * vy,
                                            int64_t ne00, int64_t s01, int64_t s02, int64_t s03, uint32_t ne1,
                                            uint32_t ne2, cudaStream_t stream);
using nabla_cuda_quantize_few_id_fn = void (*)(const nabla_cuda_quantize_plan & plan, const float * x,
                                               const int32_t * ids, void * vy, int32_t * tiles, int64_t ne00,
                                               int64_t s01, int64_t s02, uint32_t ne11, uint32_t n_experts,
                                               uint32_t n_expert_used, int64_t s_ids, uint32_t max_tiles,
                                               cudaStream_t stream);

// Through the launch helper (programmatic dependent launch where allowed, fatal launch errors).
void nabla_cuda_quantize_q8_1_launch(const nabla_cuda_quantize_plan & plan, const float * x, void * vy, int64_t ne00,
                                     int64_t s01, int64_t s02, int64_t s03, int64_t ne0, uint32_t ne1,
                                     cudaStream_t stream);
// The layout should be D4 or DS4: a few-column block keeps one 32-bit scale word per 32 values,
// which has no room for the partial sums of D2S6.
template <int layout>
void nabla_cuda_quantize_few_launch(const nabla_cuda_quantize_plan & plan, const float * x, void * vy, int64_t ne00,
                                    int64_t s01, int64_t s02, int64_t s03, uint32_t ne1, uint32_t ne2,
                                    cudaStream_t stream);
// The tiles buffer receives 10 words per tile, as nabla_cuda_few_id_describe lays them out: the
// expert, the columns in use, then up to 8 pair indices t * n_expert_used + k. Tile 3 thus starts
// at word 30. Tiles at or past max_tiles get no descriptor.
template <int layout>
void nabla_cuda_quantize_few_id_launch(const nabla_cuda_quantize_plan & plan, const float * x, const int32_t * ids,
                                       void * vy, int32_t * tiles, int64_t ne00, int64_t s01, int64_t s02,
                                       uint32_t ne11, uint32_t n_experts, uint32_t n_expert_used, int64_t s_ids,
                                       uint32_t max_tiles, cudaStream_t stream);
// Plain launches; the caller checks the launch error.
template <int layout, bool bcast>
void nabla_cuda_quantize_mmq_q8_1_launch(const nabla_cuda_quantize_plan & plan, const float * x, const int32_t * ids,
                                         void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                         uint32_t ne1, uint32_t ne2, uint32_t n_expert_used, cudaStream_t stream);
// There is no layout parameter because mxfp4 activations have a single block format, 256 values in
// 144 bytes.
template <bool bcast>
void nabla_cuda_quantize_mxfp4_launch(const nabla_cuda_quantize_plan & plan, const float * x, const int32_t * ids,
                                      void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                      uint32_t ne1, uint32_t ne2, uint32_t n_expert_used, cudaStream_t stream);
// The scale output takes the f32 row scales, to which the scale bytes inside the blocks are
// relative; the blocks cannot be decoded without it.
template <bool bcast, bool aligned>
void nabla_cuda_quantize_nvfp4_launch(const nabla_cuda_quantize_plan & plan, const float * x, const int32_t * ids,
                                      void * vy, float * scale, int64_t ne00, int64_t s01, int64_t s02, int64_t s03,
                                      int64_t ne0, int64_t ne1, int64_t ne2, uint32_t n_expert_used,
                                      cudaStream_t stream);

// The instance a plan names; null for a combination that has none.
nabla_cuda_quantize_mmq_q8_1_fn nabla_cuda_quantize_mmq_q8_1_instance(int layout, bool bcast);
// This pointer type is an alias of the q8_1 one, so the compiler will not notice if the two
// instances are swapped.
nabla_cuda_quantize_mxfp4_fn nabla_cuda_quantize_mxfp4_instance(bool bcast);
// The aligned argument corresponds to the plan's aligned field, which the planner sets for NVFP4.
nabla_cuda_quantize_nvfp4_fn nabla_cuda_quantize_nvfp4_instance(bool bcast, bool aligned);
// The few-column planner aborts on layouts other than D4 and DS4, so its plans ask for no others.
nabla_cuda_quantize_few_fn nabla_cuda_quantize_few_instance(int layout);
// Takes the same two layouts as the lookup above, but the pointer has a different signature, with
// ids and tiles added.
nabla_cuda_quantize_few_id_fn nabla_cuda_quantize_few_id_instance(int layout);
