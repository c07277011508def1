// The radix selection of TOP_K: per row a state, four histogram and select passes that fix the
// k-th largest key 8 bits at a time, then a gather of the columns above it and of the
// lowest-indexed ties.
#include "cuda-topk.h"

#include <algorithm>

#define RADIX_THREADS NABLA_CUDA_TOP_K_RADIX_THREADS
#define RADIX_BINS    NABLA_CUDA_TOP_K_RADIX_BINS

static __global__ void top_k_radix_init(top_k_radix_state * state, const int rows, const int k) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= rows) {
        return;
    }
    top_k_radix_state s = {};
    s.remaining = k;
    state[t] = s;
}

static __global__ void top_k_radix_histogram(const float * __restrict__ src, const top_k_radix_state * state,
                                             uint32_t * histograms, const int64_t ncols, const int64_t chunk,
                                             const int blocks_per_row, const int shift) {
    __shared__ uint32_t histogram[RADIX_BINS];
    const int row = blockIdx.x / blocks_per_row;
    const int part = blockIdx.x % blocks_per_row;
    histogram[threadIdx.x] = 0;
    __syncthreads();
    const uint32_t prefix = state[row].prefix;
    const uint32_t mask = state[row].mask;
    const float * x = src + (int64_t) row * ncols;
    const int64_t begin = (int64_t) part * chunk;
    const int64_t end = min(begin + chunk, ncols);
    for (int64_t c = begin + threadIdx.x; c < end; c += RADIX_THREADS) {
        const uint32_t key = nabla_cuda_radix_key(__ldg(x + c));
        if ((key & mask) == prefix) {
            atomicAdd(&histogram[(key >> shift) & 0xFF], 1u);
        }
    }
    __syncthreads();
    histograms[((int64_t) row * blocks_per_row + part) * RADIX_BINS + threadIdx.x] = histogram[threadIdx.x];
}

static __global__ void top_k_radix_select(const uint32_t * histograms, top_k_radix_state * state,
                                          const int blocks_per_row, const int shift) {
    __shared__ uint32_t histogram[RADIX_BINS];
    const int row = blockIdx.x;
    uint32_t n = 0;
    for (int b = 0; b < blocks_per_row; ++b) {
        n += histograms[((int64_t) row * blocks_per_row + b) * RADIX_BINS + threadIdx.x];
    }
    histogram[threadIdx.x] = n;
    __syncthreads();
    if (threadIdx.x == 0) {
        nabla_cuda_radix_state_step(state[row], histogram, shift);
    }
}

static __device__ __forceinline__ int warp_sum_int(int v) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, offset, 32);
    }
    return v;
}

static __global__ void top_k_radix_gather(const float * __restrict__ src, int * __restrict__ dst,
                                          const uint32_t * histograms, top_k_radix_state * state, const int64_t ncols,
                                          const int64_t chunk, const int k, const int blocks_per_row) {
    __shared__ int warp_ties[32];
    const int row = blockIdx.x / blocks_per_row;
    const int part = blockIdx.x % blocks_per_row;
    const int warp = threadIdx.x / 32;
    const int lane = threadIdx.x % 32;
    const uint32_t threshold = state[row].prefix;
    const int remaining = state[row].remaining;
    const float * x = src + (int64_t) row * ncols;
    int * out = dst + (int64_t) row * k;

    const int64_t wchunk = chunk / (RADIX_THREADS / 32);
    const int64_t begin = (int64_t) part * chunk + warp * wchunk;
    const int64_t end = min(begin + wchunk, ncols);

    int ties = 0;
    for (int64_t c = begin + lane; c < end; c += 32) {
        const uint32_t key = nabla_cuda_radix_key(__ldg(x + c));
        if (key > threshold) {
            const uint32_t p = atomicAdd(&state[row].out_count, 1u);
            out[p] = (int) c;
        } else if (key == threshold) {
            ++ties;
        }
    }
    ties = warp_sum_int(ties);

    const uint32_t bin = threshold & 0xFF;
    const uint32_t * row_hist = histograms + (int64_t) row * blocks_per_row * RADIX_BINS;
    int before_block = 0;
    for (int b = lane; b < part; b += 32) {
        before_block += (int) row_hist[(int64_t) b * RADIX_BINS + bin];
    }
    before_block = warp_sum_int(before_block);
    // the same answer in every warp of the block, so the barrier below is reached by all or none
    if (before_block >= remaining || row_hist[(int64_t) part * RADIX_BINS + bin] == 0) {
        return;
    }
    if (lane == 0) {
        warp_ties[warp] = ties;
    }
    __syncthreads();
    int before = before_block;
    for (int w = 0; w < warp; ++w) {
        before += warp_ties[w];
    }
    const int limit = min(before + ties, remaining);
    if (before >= limit) {
        return;
    }
    for (int64_t c0 = begin; c0 < end && before < limit; c0 += 32) {
        const int64_t c = c0 + lane;
        const bool tie = c < end && nabla_cuda_radix_key(__ldg(x + c)) == threshold;
        const uint32_t marked = __ballot_sync(0xffffffffu, tie);
        if (tie) {
            const int q = before + __popc(marked & ((1u << lane) - 1u));
            if (q < limit) {
                out[(k - remaining) + q] = (int) c;
            }
        }
        before += __popc(marked);
    }
}

void top_k_radix_cuda(nabla_cuda_pool & pool, const float * src, int * dst, const nabla_cuda_top_k_plan & p,
                      cudaStream_t stream) {
    const int bpr = p.blocks_per_row;
    nabla_cuda_pool_alloc<top_k_radix_state> states(pool, (size_t) p.iter_nrows);
    nabla_cuda_pool_alloc<uint32_t> histograms(pool, (size_t) bpr * p.iter_nrows * RADIX_BINS);
    for (int64_t done = 0; done < p.nrows; done += p.iter_nrows) {
        const int o = (int) std::min<int64_t>(p.iter_nrows, p.nrows - done);
        top_k_radix_init<<<(o + RADIX_THREADS - 1) / RADIX_THREADS, RADIX_THREADS, 0, stream>>>(states.get(), o, p.k);
        for (int shift = 24; shift >= 0; shift -= 8) {
            top_k_radix_histogram<<<(unsigned) bpr * o, RADIX_THREADS, 0, stream>>>(src, states.get(), histograms.get(),
                                                                                    p.ncols, p.chunk, bpr, shift);
            top_k_radix_select<<<o, RADIX_THREADS, 0, stream>>>(histograms.get(), states.get(), bpr, shift);
        }
        top_k_radix_gather<<<(unsigned) bpr * o, RADIX_THREADS, 0, stream>>>(src, dst, histograms.get(), states.get(),
                                                                             p.ncols, p.chunk, p.k, bpr);
        src += (int64_t) o * p.ncols;
        dst += (int64_t) o * p.k;
    }
}
