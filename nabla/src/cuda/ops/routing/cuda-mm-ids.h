#pragma once
// Expert-id sorting of indexed products on the device: the (token, slot) pairs are ordered by
// expert, so that consecutive columns of the sorted order share one expert, and cut into tile
// records of at most t_w pairs. Small batches are sorted by one launch with one block per expert;
// large ones by a four-launch counting sort. The choices are the plain functions below.
// nabla_cuda_mm_ids_use_counting_sort, nabla_cuda_mm_ids_counting_sort and nabla_cuda_mm_ids_invert
// are defined here and declared with the other product families in mmv/cuda-mm-paths.h.
#include "core/cuda-pool.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

// One tile of the sorted order: pairs [first, end) of one expert (end == first: nothing).
struct nabla_cuda_mm_id_tile_spec {
    int32_t expert;
    int32_t first;
    int32_t end;
    int32_t unused;   // written as 0
};
static_assert(sizeof(nabla_cuda_mm_id_tile_spec) == 16, "tile records are 16 bytes");

// Fills ids_src1 (activation row of each sorted pair, or with broadcast the sorted position of
// each pair), ids_dst (destination row t * n_expert_used + k of each sorted pair) and the
// ceil(J / t_w) + n_experts tile records.
void nabla_cuda_launch_mm_ids_helper(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                     nabla_cuda_mm_id_tile_spec * tile_specs, int64_t n_experts, int64_t n_tokens,
                                     int64_t n_expert_used, int64_t ne11, int64_t t_w, int64_t si1, int64_t sis1,
                                     bool broadcast, cudaStream_t stream);

// NABLA_CUDA_MM_IDS_SORT, read once: -1 unset (automatic), else atoi of the value (0 never sort
// by counting, positive always where possible).
int nabla_cuda_mm_ids_sort_env();
int nabla_cuda_mm_ids_parse_sort_env(const char * value);

// ---------------------------------------------------------------------------------------------
// decisions
// ---------------------------------------------------------------------------------------------

// The compiled slot counts: n_expert_used itself when it has an instance, else 0 (any, at run time).
int nabla_cuda_mm_ids_instance(int64_t n_expert_used);

// The counting sort keeps one count per expert in shared memory.
bool nabla_cuda_mm_ids_counting_sort_possible(int64_t n_experts, size_t smpb);

// Whether the helper takes the counting sort (env: the sort switch's value).
bool nabla_cuda_mm_ids_choose_counting_sort(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used, size_t smpb,
                                            size_t smpbo, int env);

// Whether the expert-gather path sorts on the device, for a device's smpb and the switch.
bool nabla_cuda_mm_ids_use_counting_sort_on(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used, size_t smpb,
                                            int env);

// The counting sort's token chunks: 16 tokens, doubled while more than 8 chunks per multiprocessor.
struct nabla_cuda_mm_ids_chunks {
    int64_t chunk;
    int64_t n_chunks;
};
nabla_cuda_mm_ids_chunks nabla_cuda_mm_ids_chunking(int64_t n_tokens, int nsm);

// The one-launch sorter: instance, checks (fatal) and shared memory.
struct nabla_cuda_mm_ids_helper_plan {
    int instance;
    dim3 grid;
    dim3 block;
    size_t nbytes_shared;
};
nabla_cuda_mm_ids_helper_plan nabla_cuda_plan_mm_ids_helper(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                                            size_t smpbo, int warp_size);

// Number of tile records for J pairs, tiles of t_w and n_experts experts.
int64_t nabla_cuda_mm_ids_n_tile_specs(int64_t J, int64_t t_w, int64_t n_experts);
