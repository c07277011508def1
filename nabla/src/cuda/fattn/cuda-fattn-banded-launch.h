#pragma once
// The banded attention kernels as the host starts them: one argument record per kernel (the
// kernel's parameters in order), a start function per instance that queues the kernel on a
// stream, and the table of the tensor-core instances by (D, N, T). The kernels and the start
// functions are in the instance files (template-instances/fattn-banded-*.cu).
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

struct nabla_cuda_banded_dim {
    int64_t x, y, z;
};

// flash_attn_ext_banded_f32 and, with part and chunk fields, flash_attn_ext_banded_f32_split.
struct nabla_cuda_banded_f32_args {
    const char * q;
    const char * k;
    const char * v;
    const char * mask;   // null without a mask
    const char * rel;
    float * dst;   // single pass: the output; split: the partial results
    float scale;
    int k_type, v_type, rel_type;
    int64_t n_q, n_kv, n_head, n_head_kv, n_seq, rel_extent, mask_ne2, mask_ne3;
    int64_t chunks, keys_per_chunk;   // split only
    uint64_t q_nb[4], k_nb[4], v_nb[4], mask_nb[4], rel_nb[4];
    const float * sinks;   // single pass only
    int64_t sink_stride_q, sink_stride_s;
    int64_t rel_ne3;
};

struct nabla_cuda_banded_merge_args {
    const float * partial;
    float * dst;
    int64_t rows, n_head, n_q, parts;
    const float * sinks;
    int64_t sink_stride_q, sink_stride_s;
};

struct nabla_cuda_banded_mma_args {
    const char * q;
    const char * k;
    const char * v;
    const char * mask;
    const uint8_t * tile_flags;
    const char * rel;
    const float * sinks;   // one split only
    float * dst;
    float * partial;   // several splits only
    float scale;
    int rel_type;
    int64_t n_q, n_kv, n_head, n_head_kv, splits, tiles_per_split, rel_extent, mask_ne2, mask_ne3;
    uint64_t q_nb[4], k_nb[4], v_nb[4], mask_nb[4], rel_nb[4];
    int64_t rel_ne3;
    int64_t sink_stride_q, sink_stride_s;
};

struct nabla_cuda_banded_flag_args {
    const char * mask;
    uint8_t * flags;
    int64_t n_q, n_kv;
    int q_tile;
    int64_t mask_ne2;
    uint64_t mask_nb[4];
};

template <int D>
void nabla_cuda_banded_f32_start(const nabla_cuda_banded_f32_args & a, nabla_cuda_banded_dim grid, cudaStream_t stream);
template <int D>
void nabla_cuda_banded_f32_split_start(const nabla_cuda_banded_f32_args & a, nabla_cuda_banded_dim grid,
                                       cudaStream_t stream);
template <int D>
void nabla_cuda_banded_merge_start(const nabla_cuda_banded_merge_args & a, nabla_cuda_banded_dim grid,
                                   cudaStream_t stream);
void nabla_cuda_banded_tile_flags_start(const nabla_cuda_banded_flag_args & a, nabla_cuda_banded_dim grid,
                                        cudaStream_t stream);

// One tensor-core instance: its occupancy query (32 N threads, no dynamic shared memory) and its
// start.
struct nabla_cuda_banded_mma_instance {
    int d;
    int nwarps;
    nabla_type type;
    cudaError_t (*occupancy)(int * blocks_per_sm);
    void (*start)(const nabla_cuda_banded_mma_args & a, nabla_cuda_banded_dim grid, cudaStream_t stream);
    const char * statement;   // the occupancy query as a fatal error reports it
};

template <int D, int N, int T> cudaError_t nabla_cuda_banded_mma_occupancy(int * blocks_per_sm);
template <int D, int N, int T>
void nabla_cuda_banded_mma_start(const nabla_cuda_banded_mma_args & a, nabla_cuda_banded_dim grid, cudaStream_t stream);

// The linked instance of (D, N, T), null when there is none.
const nabla_cuda_banded_mma_instance * nabla_cuda_banded_mma_instance_of(int d, int nwarps, nabla_type type);
int nabla_cuda_banded_mma_instance_count();
const nabla_cuda_banded_mma_instance & nabla_cuda_banded_mma_instance_at(int i);
