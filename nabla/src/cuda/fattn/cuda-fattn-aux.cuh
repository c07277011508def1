#pragma once
// The kernels around every attention kernel: the mask scans before it (the key bound of each
// query tile, the compact key lists of the sparse path) and the merges after it (the combine of
// parallel blocks, the stream-k fix-ups). Their per-thread arithmetic is cuda-fattn-elem.h.
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-device-code.cuh"
#include "cuda-fattn-elem.h"

#include <cuda_fp16.h>

// The key bound of query tile blockIdx.x of sequence blockIdx.y: the end of the last block of 256
// keys that holds a key some row of the tile attends to (0 when none does). Rows past ne01 belong
// to no query and are not read; sequence s reads mask plane s mod ne33.
template <int ncols1>
__launch_bounds__(128, 1) __global__
    void flash_attn_mask_to_KV_max(const half2 * __restrict__ mask, int * __restrict__ KV_max, const int iter_k,
                                   const long long s31, const long long s33, const int ne01, const int ne33) {
    nabla_cuda_wait_previous_kernel();
    __shared__ int buf_iw[32];
    const int t = threadIdx.x;
    const int jt = blockIdx.x;
    const int s = blockIdx.y;
    if (t < 32) {
        buf_iw[t] = 1;
    }
    __syncthreads();
    const int nrows = nabla_cuda_fattn_tile_rows(jt, ncols1, ne01);
    const int64_t base = nabla_cuda_fattn_kv_max_base(jt, ncols1, s, ne33, s31, s33);
    const uint32_t * pairs = (const uint32_t *) mask;

    int end = iter_k * 256;
    while (end > 0) {
        const int start = end - 256;
        const bool excluded = nabla_cuda_fattn_kv_pair_excluded(pairs, base, s31, nrows, start, t);
        const bool warp_all = __all_sync(0xffffffffu, excluded);
        if (t % 32 == 0) {
            buf_iw[t / 32] = warp_all ? 1 : 0;
        }
        __syncthreads();
        const int v = buf_iw[t % 32];
        __syncthreads();
        if (!__all_sync(0xffffffffu, v != 0)) {
            break;
        }
        end = start;
    }
    if (t == 0) {
        KV_max[s * gridDim.x + jt] = end;
    }
}

// The compact key lists of the sparse path: for query tile blockIdx.x (ncols1 rows) and mask
// sequence s = blockIdx.y, list l = s * gridDim.x + blockIdx.x at lists[l * n_kv_max ...] holds the
// keys one of the tile's rows leaves open, in ascending order, at most n_kv_max of them, the rest
// -1, and counts[l] their number. need_check: the last tile is partial; rows past ne01 are not read.
template <int ncols1, bool need_check>
__launch_bounds__(256, 1) __global__
    void flash_attn_mask_to_sparse_indices(const half * __restrict__ mask, int * __restrict__ lists,
                                           int * __restrict__ counts, const int ne30, const int ne01,
                                           const int n_kv_max, const long long s31, const long long s33) {
    nabla_cuda_wait_previous_kernel();
    __shared__ int warp_counts[8];
    const int t = threadIdx.x;
    const int lane = t % 32;
    const int warp = t / 32;
    const int jt = blockIdx.x;
    const int s = blockIdx.y;
    const int nrows = need_check ? nabla_cuda_fattn_tile_rows(jt, ncols1, ne01) : ncols1;
    const uint16_t * tile = (const uint16_t *) mask + (int64_t) s * s33 + (int64_t) jt * ncols1 * s31;
    const int64_t l = (int64_t) s * gridDim.x + jt;
    int * list = lists + l * n_kv_max;
    int n = 0;   // entries so far, the same in every thread
    for (int k0 = 0; k0 < ne30 && n < n_kv_max; k0 += 256) {
        const int k = k0 + t;
        const bool open = k < ne30 && nabla_cuda_fattn_tile_key_open(tile, s31, nrows, k);
        const unsigned ballot = __ballot_sync(0xffffffffu, open);
        if (lane == 0) {
            warp_counts[warp] = __popc(ballot);
        }
        __syncthreads();
        const nabla_cuda_fattn_compact_slot slot = nabla_cuda_fattn_compact_slot_of(n, warp_counts, warp, ballot, lane);
        if (open && slot.at < n_kv_max) {
            list[slot.at] = k;
        }
        n += slot.total;
        __syncthreads();
    }
    const int kept = n < n_kv_max ? n : n_kv_max;
    for (int i = kept + t; i < n_kv_max; i += 256) {
        list[i] = -1;
    }
    if (t == 0) {
        counts[l] = kept;
    }
}

// The merge of the parallel blocks of one output row (blockIdx: row, head, sequence); thread d
// is element d. Records of the row's parts are staged in dynamic shared memory.
template <int DV>
__launch_bounds__(DV, 1) __global__
    void flash_attn_combine_results(const float * __restrict__ VKQ_parts, const float2 * __restrict__ VKQ_meta,
                                    float * __restrict__ dst, const int parallel_blocks) {
    nabla_cuda_wait_previous_kernel();
    NABLA_CUDA_DYNAMIC_SHARED(float2, fattn_combine_meta);
    const int64_t r = ((int64_t) blockIdx.z * gridDim.x + blockIdx.x) * gridDim.y + blockIdx.y;
    const int tid = threadIdx.x;
    const float * src = (const float *) (VKQ_meta + r * parallel_blocks);
    for (int i = tid; i < 2 * parallel_blocks; i += DV) {
        ((float *) fattn_combine_meta)[i] = src[i];
    }
    __syncthreads();
    dst[r * DV + tid] = nabla_cuda_fattn_combine_elem(fattn_combine_meta, VKQ_parts + r * parallel_blocks * DV,
                                                      parallel_blocks, DV, tid);
}

template <int DV, int ncols1, int ncols2>
__launch_bounds__(DV, 1) __global__
    void flash_attn_stream_k_fixup_uniform(float * __restrict__ dst, const float2 * __restrict__ dst_meta,
                                           const int ne01, const int ne02, const int nblocks, const int gqa_ratio,
                                           const int blocks_per_tile, const uint3 fd_seq, const uint3 fd_head,
                                           const uint3 fd_group) {
    nabla_cuda_wait_previous_kernel();
    nabla_cuda_fattn_fixup_uniform_elem(dst, dst_meta, ne01, ne02, nblocks, gqa_ratio, blocks_per_tile, fd_seq, fd_head,
                                        fd_group, ncols1, ncols2, DV, blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x);
}

template <int DV, int ncols1, int ncols2>
__launch_bounds__(DV, 1) __global__
    void flash_attn_stream_k_fixup_general(float * __restrict__ dst, const float2 * __restrict__ dst_meta,
                                           const int ne01, const int ne02, const int gqa_ratio, const int total,
                                           const uint3 fd_seq, const uint3 fd_head, const uint3 fd_group,
                                           const uint3 fd_tile) {
    nabla_cuda_wait_previous_kernel();
    nabla_cuda_fattn_fixup_general_elem(dst, dst_meta, ne01, ne02, gqa_ratio, total, fd_seq, fd_head, fd_group, fd_tile,
                                        ncols1, ncols2, DV, blockIdx.x, gridDim.x, blockIdx.y, blockIdx.z, threadIdx.x);
}
