#pragma once
// The expert sort's kernel instances (template-instances/mm-ids-*.cu) and the table that names
// the instance of a slot count.
#include "cuda-mm-ids.h"

#include <vector_types.h>

using nabla_cuda_mm_ids_helper_fn = void (*)(const nabla_cuda_mm_ids_helper_plan & plan, const int32_t * ids,
                                             int32_t * ids_src1, int32_t * ids_dst, nabla_cuda_mm_id_tile_spec * tiles,
                                             int64_t n_tokens, int64_t n_expert_used, int64_t ne11, uint3 t_w_fd,
                                             int64_t si1, int64_t sis1, bool broadcast, size_t smpbo,
                                             cudaStream_t stream);
using nabla_cuda_mm_ids_counting_fn = void (*)(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1,
                                               int32_t * ids_dst, int32_t * bounds, int64_t n_experts, int64_t n_tokens,
                                               int64_t n_expert_used, int64_t ne11, int64_t si1, int64_t sis1,
                                               bool broadcast, int nsm, int warp_size, cudaStream_t stream);

// The one-launch sorter; sets the instance's dynamic shared memory limit to smpbo once per device.
template <int n_expert_used_template>
void launch_mm_ids_helper(const nabla_cuda_mm_ids_helper_plan & plan, const int32_t * ids, int32_t * ids_src1,
                          int32_t * ids_dst, nabla_cuda_mm_id_tile_spec * tiles, int64_t n_tokens,
                          int64_t n_expert_used, int64_t ne11, uint3 t_w_fd, int64_t si1, int64_t sis1, bool broadcast,
                          size_t smpbo, cudaStream_t stream);
// The counting sort's four launches, each checked.
template <int n_expert_used_template>
void launch_mm_ids_counting_sort(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                 int32_t * bounds, int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                 int64_t ne11, int64_t si1, int64_t sis1, bool broadcast, int nsm, int warp_size,
                                 cudaStream_t stream);
void nabla_cuda_mm_ids_tile_spec_launch(const int32_t * bounds, nabla_cuda_mm_id_tile_spec * tiles, int64_t n_experts,
                                        int64_t J, uint3 t_w_fd, cudaStream_t stream);
void nabla_cuda_mm_ids_invert_launch(const int32_t * in, int32_t * out, int64_t len, cudaStream_t stream);

// The instances of an instance number (nabla_cuda_mm_ids_instance); null for one that has none.
nabla_cuda_mm_ids_helper_fn nabla_cuda_mm_ids_helper_instance(int instance);
nabla_cuda_mm_ids_counting_fn nabla_cuda_mm_ids_counting_instance(int instance);
