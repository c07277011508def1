// The expert counting sort (histogram per token chunk, row scans, expert prefix, scatter), one
// instance per compiled slot count, and the tile records and index inversion it shares.
#include "core/cuda-device-code.cuh"
#include "core/cuda-error.h"
#include "ops/routing/cuda-mm-ids-kernels.h"
#include "ops/routing/cuda-mm-ids-threads.h"

// Counts per (expert, chunk of tokens): the slots of a token go to the lanes, the tokens of the
// chunk in order.
template <int n_expert_used_template>
static __global__ void mm_ids_hist(const int32_t * __restrict__ ids, int32_t * __restrict__ hist,
                                   const int64_t n_experts, const int64_t n_tokens, const int64_t n_expert_used_var,
                                   const int64_t si1, const int64_t chunk, const int64_t n_chunks) {
    NABLA_CUDA_DYNAMIC_SHARED(int32_t, counts);
    const int64_t n_expert_used = nabla_cuda_mm_ids_slots<n_expert_used_template>(n_expert_used_var);
    for (int64_t e = threadIdx.x; e < n_experts; e += blockDim.x) {
        counts[e] = 0;
    }
    __syncthreads();
    const int64_t t_end = min(n_tokens, (int64_t) (blockIdx.x + 1) * chunk);
    for (int64_t t = (int64_t) blockIdx.x * chunk; t < t_end; ++t) {
        for (int64_t k = threadIdx.x; k < n_expert_used; k += blockDim.x) {
            const int32_t e = ids[t * si1 + k];
            if (e >= 0 && e < n_experts) {
                atomicAdd(&counts[e], 1);
            }
        }
    }
    __syncthreads();
    for (int64_t e = threadIdx.x; e < n_experts; e += blockDim.x) {
        hist[e * n_chunks + blockIdx.x] = counts[e];
    }
}

// One block per expert: its row of counts becomes exclusive offsets over the chunks.
static __global__ void mm_ids_scan_rows(int32_t * __restrict__ hist, int32_t * __restrict__ totals,
                                        const int64_t n_chunks) {
    if (threadIdx.x != 0) {
        return;
    }
    int32_t * row = hist + (int64_t) blockIdx.x * n_chunks;
    int32_t acc = 0;
    for (int64_t c = 0; c < n_chunks; ++c) {
        const int32_t v = row[c];
        row[c] = acc;
        acc += v;
    }
    totals[blockIdx.x] = acc;
}

static __global__ void mm_ids_expert_prefix(const int32_t * __restrict__ totals, int32_t * __restrict__ bounds,
                                            const int64_t n_experts, const int64_t J) {
    if (threadIdx.x != 0) {
        return;
    }
    int32_t acc = 0;
    for (int64_t e = 0; e < n_experts; ++e) {
        bounds[e] = acc;
        acc += totals[e];
    }
    bounds[n_experts] = (int32_t) J;
}

template <int n_expert_used_template>
static __global__ void mm_ids_scatter(const int32_t * __restrict__ ids, int32_t * __restrict__ ids_src1,
                                      int32_t * __restrict__ ids_dst, const int32_t * __restrict__ bounds,
                                      const int32_t * __restrict__ hist, const int64_t n_experts,
                                      const int64_t n_tokens, const int64_t n_expert_used_var, const int64_t ne11,
                                      const int64_t si1, const int64_t sis1, const bool broadcast, const int64_t chunk,
                                      const int64_t n_chunks) {
    NABLA_CUDA_DYNAMIC_SHARED(int32_t, counts);
    const int64_t n_expert_used = nabla_cuda_mm_ids_slots<n_expert_used_template>(n_expert_used_var);
    for (int64_t e = threadIdx.x; e < n_experts; e += blockDim.x) {
        counts[e] = 0;
    }
    __syncthreads();
    const int64_t t_end = min(n_tokens, (int64_t) (blockIdx.x + 1) * chunk);
    for (int64_t t = (int64_t) blockIdx.x * chunk; t < t_end; ++t) {
        for (int64_t k = threadIdx.x; k < n_expert_used; k += blockDim.x) {
            const int32_t e = ids[t * si1 + k];
            if (e >= 0 && e < n_experts) {
                const int64_t pos = bounds[e] + hist[e * n_chunks + blockIdx.x] + atomicAdd(&counts[e], 1);
                nabla_cuda_mm_ids_store(ids_src1, ids_dst, pos, t, k, n_expert_used, ne11, sis1, broadcast);
            }
        }
        __syncwarp();   // the next token's slots count after this token's
    }
}

static __global__ void mm_ids_tile_spec(const int32_t * __restrict__ bounds,
                                        nabla_cuda_mm_id_tile_spec * __restrict__ tiles, const int64_t n_experts,
                                        const int64_t J, const uint3 t_w_fd) {
    const int64_t e = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= n_experts) {
        return;
    }
    nabla_cuda_mm_ids_expert_tiles(tiles, (int32_t) e, bounds[e], bounds[e + 1], (uint32_t) J, t_w_fd);
}

static __global__ void mm_ids_invert(const int32_t * __restrict__ in, int32_t * __restrict__ out, const int64_t len) {
    const int64_t j = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (j < len) {
        nabla_cuda_mm_ids_invert_elem(in, out, j);
    }
}

template <int n_expert_used_template>
void launch_mm_ids_counting_sort(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                 int32_t * bounds, int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                 int64_t ne11, int64_t si1, int64_t sis1, bool broadcast, int nsm, int warp_size,
                                 cudaStream_t stream) {
    const nabla_cuda_mm_ids_chunks c = nabla_cuda_mm_ids_chunking(n_tokens, nsm);
    nabla_cuda_pool_alloc<int32_t> hist(pool, (size_t) (c.n_chunks * n_experts));
    nabla_cuda_pool_alloc<int32_t> totals(pool, (size_t) n_experts);
    const size_t nbytes_counts = 4 * (size_t) n_experts;
    mm_ids_hist<n_expert_used_template><<<(uint32_t) c.n_chunks, warp_size, nbytes_counts, stream>>>(
        ids, hist.get(), n_experts, n_tokens, n_expert_used, si1, c.chunk, c.n_chunks);
    CUDA_CHECK(cudaGetLastError());
    mm_ids_scan_rows<<<(uint32_t) n_experts, 256, 0, stream>>>(hist.get(), totals.get(), c.n_chunks);
    CUDA_CHECK(cudaGetLastError());
    mm_ids_expert_prefix<<<1, 256, 0, stream>>>(totals.get(), bounds, n_experts, n_tokens * n_expert_used);
    CUDA_CHECK(cudaGetLastError());
    mm_ids_scatter<n_expert_used_template><<<(uint32_t) c.n_chunks, warp_size, nbytes_counts, stream>>>(
        ids, ids_src1, ids_dst, bounds, hist.get(), n_experts, n_tokens, n_expert_used, ne11, si1, sis1, broadcast,
        c.chunk, c.n_chunks);
    CUDA_CHECK(cudaGetLastError());
    // the holders give back the totals, then the histogram
}

void nabla_cuda_mm_ids_tile_spec_launch(const int32_t * bounds, nabla_cuda_mm_id_tile_spec * tiles, int64_t n_experts,
                                        int64_t J, uint3 t_w_fd, cudaStream_t stream) {
    mm_ids_tile_spec<<<(uint32_t) ((n_experts + 255) / 256), 256, 0, stream>>>(bounds, tiles, n_experts, J, t_w_fd);
}

void nabla_cuda_mm_ids_invert_launch(const int32_t * in, int32_t * out, int64_t len, cudaStream_t stream) {
    mm_ids_invert<<<(uint32_t) ((len + 255) / 256), 256, 0, stream>>>(in, out, len);
}

#define NABLA_CUDA_MM_IDS_COUNTING(n)                                                                                  \
    template void launch_mm_ids_counting_sort<n>(nabla_cuda_pool &, const int32_t *, int32_t *, int32_t *, int32_t *,  \
                                                 int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, bool, int, int, \
                                                 cudaStream_t);

NABLA_CUDA_MM_IDS_COUNTING(0)
NABLA_CUDA_MM_IDS_COUNTING(2)
NABLA_CUDA_MM_IDS_COUNTING(4)
NABLA_CUDA_MM_IDS_COUNTING(6)
NABLA_CUDA_MM_IDS_COUNTING(8)
NABLA_CUDA_MM_IDS_COUNTING(10)
NABLA_CUDA_MM_IDS_COUNTING(16)
NABLA_CUDA_MM_IDS_COUNTING(32)
