// The one-launch expert sorter, one instance per compiled slot count.
#include "core/cuda-device-code.cuh"
#include "core/cuda-device-info.h"
#include "core/cuda-error.h"
#include "ops/routing/cuda-mm-ids-kernels.h"
#include "ops/routing/cuda-mm-ids-threads.h"

// One block (one warp) per expert. One pass over the tokens in order, 32 at a time, counts the
// pairs of lower experts (the expert's first sorted position) and keeps the expert's own pairs,
// packed as token << 10 | slot, in shared memory; then the pairs are written at consecutive
// sorted positions. When more pairs than fit (a token choosing the expert in several slots), a
// second pass writes them from the ids directly. Lane 0 writes the expert's tile records last.
template <int n_expert_used_template>
static __global__ void mm_ids_helper(const int32_t * __restrict__ ids, int32_t * __restrict__ ids_src1,
                                     int32_t * __restrict__ ids_dst, nabla_cuda_mm_id_tile_spec * __restrict__ tiles,
                                     const int64_t n_tokens, const int64_t n_expert_used_var, const int64_t ne11,
                                     const uint3 t_w_fd, const int64_t si1, const int64_t sis1, const bool broadcast,
                                     const int smem_words) {
    NABLA_CUDA_DYNAMIC_SHARED(uint32_t, mm_ids_store);
    const int32_t expert = (int32_t) blockIdx.x;
    const int lane = threadIdx.x;
    const int64_t n_expert_used = nabla_cuda_mm_ids_slots<n_expert_used_template>(n_expert_used_var);
    int below = 0;
    int64_t count = 0;
    for (int64_t t0 = 0; t0 < n_tokens; t0 += warpSize) {
        const int64_t t = t0 + lane;
        int mine = 0;
        if (t < n_tokens) {
            for (int64_t k = 0; k < n_expert_used; ++k) {
                const int32_t e = ids[t * si1 + k];
                below += e >= 0 && e < expert;
                mine += e == expert;
            }
        }
        int incl = mine;   // inclusive prefix over the lanes: token order
        for (int offset = 1; offset < 32; offset <<= 1) {
            const int v = __shfl_up_sync(0xffffffffu, incl, offset, 32);
            if (lane >= offset) {
                incl += v;
            }
        }
        int64_t at = count + incl - mine;
        for (int64_t k = 0; mine > 0 && k < n_expert_used; ++k) {
            if (ids[t * si1 + k] == expert) {
                if (at < smem_words) {
                    mm_ids_store[at] = (uint32_t) t << 10 | (uint32_t) k;
                }
                ++at;
            }
        }
        count += __shfl_sync(0xffffffffu, incl, 31, 32);
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
        below += __shfl_xor_sync(0xffffffffu, below, offset, 32);
    }
    __syncwarp();
    if (count <= smem_words) {
        for (int64_t j = lane; j < count; j += warpSize) {
            const uint32_t v = mm_ids_store[j];
            nabla_cuda_mm_ids_store(ids_src1, ids_dst, below + j, v >> 10, v & 1023, n_expert_used, ne11, sis1,
                                    broadcast);
        }
    } else {
        int64_t pos = below;
        for (int64_t t0 = 0; t0 < n_tokens; t0 += warpSize) {
            const int64_t t = t0 + lane;
            int mine = 0;
            for (int64_t k = 0; t < n_tokens && k < n_expert_used; ++k) {
                mine += ids[t * si1 + k] == expert;
            }
            int incl = mine;
            for (int offset = 1; offset < 32; offset <<= 1) {
                const int v = __shfl_up_sync(0xffffffffu, incl, offset, 32);
                if (lane >= offset) {
                    incl += v;
                }
            }
            int64_t at = pos + incl - mine;
            for (int64_t k = 0; mine > 0 && k < n_expert_used; ++k) {
                if (ids[t * si1 + k] == expert) {
                    nabla_cuda_mm_ids_store(ids_src1, ids_dst, at++, t, k, n_expert_used, ne11, sis1, broadcast);
                }
            }
            pos += __shfl_sync(0xffffffffu, incl, 31, 32);
        }
    }
    if (lane == 0) {
        nabla_cuda_mm_ids_expert_tiles(tiles, expert, below, (int32_t) (below + count),
                                       (uint32_t) (n_tokens * n_expert_used), t_w_fd);
    }
}

template <int n_expert_used_template>
void launch_mm_ids_helper(const nabla_cuda_mm_ids_helper_plan & p, const int32_t * ids, int32_t * ids_src1,
                          int32_t * ids_dst, nabla_cuda_mm_id_tile_spec * tiles, int64_t n_tokens,
                          int64_t n_expert_used, int64_t ne11, uint3 t_w_fd, int64_t si1, int64_t sis1, bool broadcast,
                          size_t smpbo, cudaStream_t stream) {
    static bool shared_mem_set[NABLA_CUDA_MAX_DEVICES] = {};
    const int device = nabla_cuda_get_device();
    if (!shared_mem_set[device]) {
        CUDA_CHECK_AS(cudaFuncSetAttribute(mm_ids_helper<n_expert_used_template>,
                                           cudaFuncAttributeMaxDynamicSharedMemorySize, (int) smpbo),
                      "cudaFuncSetAttribute(mm_ids_helper<n_expert_used_template>, "
                      "cudaFuncAttributeMaxDynamicSharedMemorySize, smpbo)");
        shared_mem_set[device] = true;
    }
    mm_ids_helper<n_expert_used_template>
        <<<p.grid, p.block, p.nbytes_shared, stream>>>(ids, ids_src1, ids_dst, tiles, n_tokens, n_expert_used, ne11,
                                                       t_w_fd, si1, sis1, broadcast, (int) (p.nbytes_shared / 4));
}

#define NABLA_CUDA_MM_IDS_HELPER(n)                                                                                  \
    template void launch_mm_ids_helper<n>(const nabla_cuda_mm_ids_helper_plan &, const int32_t *, int32_t *,         \
                                          int32_t *, nabla_cuda_mm_id_tile_spec *, int64_t, int64_t, int64_t, uint3, \
                                          int64_t, int64_t, bool, size_t, cudaStream_t);

NABLA_CUDA_MM_IDS_HELPER(0)
NABLA_CUDA_MM_IDS_HELPER(2)
NABLA_CUDA_MM_IDS_HELPER(4)
NABLA_CUDA_MM_IDS_HELPER(6)
NABLA_CUDA_MM_IDS_HELPER(8)
NABLA_CUDA_MM_IDS_HELPER(10)
NABLA_CUDA_MM_IDS_HELPER(16)
NABLA_CUDA_MM_IDS_HELPER(32)
