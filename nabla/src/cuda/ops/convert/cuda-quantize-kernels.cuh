#pragma once
// The activation quantizers' kernels and their launch functions, included by the instance files.
// Groups of values that share a scale are reduced with shuffles among the threads that hold them;
// every thread of a warp takes part in the shuffles before any leaves.
#include "core/cuda-device-code.cuh"
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-quantize-kernels.h"
#include "cuda-quantize-threads.h"

// The largest |v| and the sum over the `width` consecutive lanes that hold a group.
template <int width> __device__ inline float nabla_cuda_group_max(float v) {
#pragma unroll
    for (int offset = width / 2; offset > 0; offset >>= 1) {
        v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, offset, 32));
    }
    return v;
}
template <int width> __device__ inline float nabla_cuda_group_sum(float v) {
#pragma unroll
    for (int offset = width / 2; offset > 0; offset >>= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, offset, 32);
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// tile blocks: 128 threads of 4 values, a block 512 values (four chunks, one warp each)
// ---------------------------------------------------------------------------------------------

template <int layout, bool bcast>
static __global__ void quantize_mmq_q8_1(const float * __restrict__ x, const int32_t * __restrict__ ids,
                                         void * __restrict__ vy, const int64_t ne00, const int64_t s01,
                                         const int64_t s02, const int64_t s03, const int64_t ne0, const uint32_t ne1,
                                         const uint32_t ne2, const uint32_t n_expert_used) {
    const int64_t i0 = (int64_t) blockIdx.y * 512 + 4 * threadIdx.x;
    const int64_t c = i0 / QK8_1_MMQ;
    const int lane = threadIdx.x % 32;
    const float * row;
    if constexpr (bcast) {
        row = x + (int64_t) blockIdx.x * s02;
    } else {
        const uint32_t i2 = blockIdx.z % ne2, i3 = blockIdx.z / ne2;
        const int64_t src = ids ? (int64_t) ids[blockIdx.x] : (int64_t) blockIdx.x;
        row = x + src * s01 + (int64_t) i2 * s02 + (int64_t) i3 * s03;
    }
    float v[4];
    float amax = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        v[k] = nabla_cuda_quantize_load(row, i0 + k, ne00);
        amax = fmaxf(amax, fabsf(v[k]));
    }
    amax = nabla_cuda_group_max < layout == MMQ_Q8_1_DS_LAYOUT_D2S6 ? 16 : 8 > (amax);
    const float iscale = nabla_cuda_mmq_iscale(amax);
    const float d = nabla_cuda_mmq_d(iscale);
    int8_t q[4];
    float sum = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        q[k] = nabla_cuda_mmq_code(v[k], iscale);
        sum += (float) q[k];
    }
    const float sum16 = nabla_cuda_group_sum<4>(sum);
    const float sum32 = sum16 + __shfl_xor_sync(0xffffffffu, sum16, 4, 32);
    if (c >= ne0 / QK8_1_MMQ) {
        return;   // whole warps
    }
    uint32_t word;
    memcpy(&word, q, sizeof(word));
    const uint32_t ncols = bcast ? n_expert_used : 1;
    for (uint32_t k = 0; k < ncols; ++k) {
        const int64_t col = bcast ? (int64_t) ids[(int64_t) blockIdx.x * n_expert_used + k] : (int64_t) blockIdx.x;
        const int64_t plane = bcast ? 0 : (int64_t) blockIdx.z;
        uint8_t * block = (uint8_t *) vy + 144 * nabla_cuda_mmq_q8_1_block_index(plane, c, col, ne0, ne1);
        *(uint32_t *) (block + 16 + i0 % QK8_1_MMQ) = word;
        if constexpr (layout == MMQ_Q8_1_DS_LAYOUT_D2S6) {
            if (lane % 16 == 0) {
                nabla_cuda_mmq_store_d2(block, lane / 16, d);
            }
            if (lane % 4 == 0 && lane / 4 < 6) {
                nabla_cuda_mmq_store_s6(block, lane / 4, d, sum16);
            }
        } else if (lane % 8 == 0) {
            nabla_cuda_mmq_store_group_scale<layout>(block, lane / 8, d, sum32);
        }
    }
}

template <int layout, bool bcast>
void nabla_cuda_quantize_mmq_q8_1_launch(const nabla_cuda_quantize_plan & p, const float * x, const int32_t * ids,
                                         void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                         uint32_t ne1, uint32_t ne2, uint32_t n_expert_used, cudaStream_t stream) {
    quantize_mmq_q8_1<layout, bcast>
        <<<p.grid, p.block, p.nbytes_shared, stream>>>(x, ids, vy, ne00, s01, s02, s03, ne0, ne1, ne2, n_expert_used);
}

// ---------------------------------------------------------------------------------------------
// mxfp4-style blocks: 256 threads (32 x 8) of 2 values, a block 512 values (two chunks)
// ---------------------------------------------------------------------------------------------

template <bool bcast>
static __global__ void quantize_mmq_mxfp4(const float * __restrict__ x, const int32_t * __restrict__ ids,
                                          void * __restrict__ vy, const int64_t ne00, const int64_t s01,
                                          const int64_t s02, const int64_t s03, const int64_t ne0, const uint32_t ne1,
                                          const uint32_t ne2, const uint32_t n_expert_used) {
    const int tid = threadIdx.y * 32 + threadIdx.x;
    const int64_t c = (int64_t) blockIdx.y * 2 + tid / 128;
    const int rt = tid % 128, g = rt / 16, j = rt % 16;
    const float * row;
    if constexpr (bcast) {
        row = x + (int64_t) blockIdx.x * s02;
    } else {
        const uint32_t i2 = blockIdx.z % ne2, i3 = blockIdx.z / ne2;
        const int64_t src = ids ? (int64_t) ids[blockIdx.x] : (int64_t) blockIdx.x;
        row = x + src * s01 + (int64_t) i2 * s02 + (int64_t) i3 * s03;
    }
    const int i = 32 * g + j;
    const float v0 = nabla_cuda_quantize_load(row, c * 256 + i, ne00);
    const float v1 = nabla_cuda_quantize_load(row, c * 256 + i + 16, ne00);
    const float amax = nabla_cuda_group_max<16>(fmaxf(fabsf(v0), fabsf(v1)));
    const uint8_t e = nabla_cuda_mxfp4_exponent(amax);
    const float unit = nabla_cuda_mxfp4_unit(e);
    const uint8_t byte = (uint8_t) (nabla_cuda_fp4_code(v0, unit) | (nabla_cuda_fp4_code(v1, unit) << 4));
    if (c >= (ne0 + 255) / 256) {
        return;
    }
    const uint32_t ncols = bcast ? n_expert_used : 1;
    for (uint32_t k = 0; k < ncols; ++k) {
        const int64_t col = bcast ? (int64_t) ids[(int64_t) blockIdx.x * n_expert_used + k] : (int64_t) blockIdx.x;
        const int64_t plane = bcast ? 0 : (int64_t) blockIdx.z;
        uint8_t * block = (uint8_t *) vy + 144 * nabla_cuda_mmq_fp4_block_index(plane, c, col, ne0, ne1);
        block[nabla_cuda_fp4_byte(i)] = byte;
        if (j == 0) {
            block[4 * (g / 2) + g % 2] = e;
            if (g % 2 == 0) {
                block[4 * (g / 2) + 2] = 0;
                block[4 * (g / 2) + 3] = 0;
            }
        }
    }
}

template <bool bcast>
void nabla_cuda_quantize_mxfp4_launch(const nabla_cuda_quantize_plan & p, const float * x, const int32_t * ids,
                                      void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                      uint32_t ne1, uint32_t ne2, uint32_t n_expert_used, cudaStream_t stream) {
    quantize_mmq_mxfp4<bcast>
        <<<p.grid, p.block, p.nbytes_shared, stream>>>(x, ids, vy, ne00, s01, s02, s03, ne0, ne1, ne2, n_expert_used);
}

// ---------------------------------------------------------------------------------------------
// nvfp4-style blocks: one block of 128 threads per row (the row scale needs the whole row)
// ---------------------------------------------------------------------------------------------

template <bool bcast, bool aligned>
static __global__ void quantize_mmq_nvfp4(const float * __restrict__ x, const int32_t * __restrict__ ids,
                                          void * __restrict__ vy, float * __restrict__ scale, const int64_t ne00,
                                          const int64_t s01, const int64_t s02, const int64_t s03, const int64_t ne0,
                                          const int64_t ne1, const int64_t ne2, const uint32_t n_expert_used) {
    __shared__ float buf[32];
    const int tid = threadIdx.x;
    const float * row;
    if constexpr (bcast) {
        row = x + (int64_t) blockIdx.x * s02;
    } else {
        const int64_t i2 = blockIdx.y % ne2, i3 = blockIdx.y / ne2;
        const int64_t src = ids ? (int64_t) ids[blockIdx.x] : (int64_t) blockIdx.x;
        row = x + src * s01 + i2 * s02 + i3 * s03;
    }
    float amax = 0.0f;
    if constexpr (aligned) {
        for (int64_t i = 4 * tid; i < ne00; i += 4 * 128) {   // ne00 is a multiple of 64
            const float4 q = *(const float4 *) (row + i);
            amax = fmaxf(amax, fmaxf(fmaxf(fabsf(q.x), fabsf(q.y)), fmaxf(fabsf(q.z), fabsf(q.w))));
        }
    } else {
        for (int64_t i = tid; i < ne00; i += 128) {
            amax = fmaxf(amax, fabsf(row[i]));
        }
    }
    amax = nabla_cuda_block_max<128>(amax, buf);
    const float row_scale = nabla_cuda_nvfp4_row_scale(amax);
    const uint32_t ncols = bcast ? n_expert_used : 1;
    const int64_t plane = bcast ? 0 : (int64_t) blockIdx.y;
    if (tid == 0) {
        for (uint32_t k = 0; k < ncols; ++k) {
            const int64_t col = bcast ? (int64_t) ids[(int64_t) blockIdx.x * n_expert_used + k] : (int64_t) blockIdx.x;
            scale[plane * ne1 + col] = row_scale;
        }
    }
    const int g = tid / 16, j = tid % 16, i = 32 * g + j;
    const int64_t nchunks = (ne0 + 255) / 256;
    for (int64_t c = 0; c < nchunks; ++c) {
        const float v0 = nabla_cuda_quantize_load(row, c * 256 + i, ne00);
        const float v1 = nabla_cuda_quantize_load(row, c * 256 + i + 16, ne00);
        const uint8_t b0 = nabla_cuda_nvfp4_scale_byte(nabla_cuda_group_max<16>(fabsf(v0)), row_scale);
        const uint8_t b1 = nabla_cuda_nvfp4_scale_byte(nabla_cuda_group_max<16>(fabsf(v1)), row_scale);
        const uint8_t byte = (uint8_t) (nabla_cuda_fp4_code(v0, nabla_cuda_nvfp4_unit(b0, row_scale)) |
                                        (nabla_cuda_fp4_code(v1, nabla_cuda_nvfp4_unit(b1, row_scale)) << 4));
        for (uint32_t k = 0; k < ncols; ++k) {
            const int64_t col = bcast ? (int64_t) ids[(int64_t) blockIdx.x * n_expert_used + k] : (int64_t) blockIdx.x;
            uint8_t * block = (uint8_t *) vy + 144 * nabla_cuda_mmq_fp4_block_index(plane, c, col, ne0, ne1);
            block[nabla_cuda_fp4_byte(i)] = byte;
            if (j == 0) {
                block[2 * g] = b0;
                block[2 * g + 1] = b1;
            }
        }
    }
}

template <bool bcast, bool aligned>
void nabla_cuda_quantize_nvfp4_launch(const nabla_cuda_quantize_plan & p, const float * x, const int32_t * ids,
                                      void * vy, float * scale, int64_t ne00, int64_t s01, int64_t s02, int64_t s03,
                                      int64_t ne0, int64_t ne1, int64_t ne2, uint32_t n_expert_used,
                                      cudaStream_t stream) {
    quantize_mmq_nvfp4<bcast, aligned><<<p.grid, p.block, p.nbytes_shared, stream>>>(x, ids, vy, scale, ne00, s01, s02,
                                                                                     s03, ne0, ne1, ne2, n_expert_used);
}

// ---------------------------------------------------------------------------------------------
// few-column groups: one block of 128 threads (4 values each) per column and 512 values
// ---------------------------------------------------------------------------------------------

// The 4 values at i (a multiple of 4) of unit u of column c into its block, with the scale of
// their 32-value group from the group's first thread.
template <int layout>
__device__ inline void nabla_cuda_few_store(uint8_t * block, int c, int i, const int8_t * q, float d, float sum32) {
    memcpy(block + nabla_cuda_few_value_byte(c, i), q, 4);
    if (i % 32 == 0) {
        uint8_t ds[4];
        nabla_cuda_mmq_store_group_scale<layout>(ds, 0, d, sum32);
        memcpy(block + nabla_cuda_few_scale_byte(c, i / 32), ds, 4);
    }
}

// Reads 4 values of row (null: zero values) at i0 and quantizes them with their 32-value group.
template <int layout>
__device__ inline void nabla_cuda_few_quantize4(const float * row, int64_t i0, int64_t ne00, int8_t * q, float * d,
                                                float * sum32) {
    float v[4];
    float amax = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        v[k] = row ? nabla_cuda_quantize_load(row, i0 + k, ne00) : 0.0f;
        amax = fmaxf(amax, fabsf(v[k]));
    }
    const float iscale = nabla_cuda_mmq_iscale(nabla_cuda_group_max<8>(amax));
    *d = nabla_cuda_mmq_d(iscale);
    float sum = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        q[k] = nabla_cuda_mmq_code(v[k], iscale);
        sum += (float) q[k];
    }
    *sum32 = nabla_cuda_group_sum<8>(sum);
}

template <int layout>
static __global__ void quantize_mmq_few_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int64_t ne00,
                                             const int64_t s01, const int64_t s02, const int64_t s03,
                                             const uint32_t ne1, const uint32_t ne2) {
    const uint32_t i1 = blockIdx.x;
    const int64_t u = (int64_t) blockIdx.y * 2 + threadIdx.x / 64;
    const int i = 4 * (threadIdx.x % 64);
    const uint32_t i2 = blockIdx.z % ne2, i3 = blockIdx.z / ne2;
    const float * row = i1 < ne1 ? x + (int64_t) i1 * s01 + (int64_t) i2 * s02 + (int64_t) i3 * s03 : nullptr;
    int8_t q[4];
    float d, sum32;
    nabla_cuda_few_quantize4<layout>(row, u * QK_K + i, ne00, q, &d, &sum32);
    const int64_t nunits = ne00 / QK_K;
    if (u >= nunits) {
        return;   // whole warps
    }
    const int64_t ncg = gridDim.x / 8;
    uint8_t * block = (uint8_t *) vy + 2304 * nabla_cuda_few_block_index(blockIdx.z, u, i1 / 8, nunits, ncg);
    nabla_cuda_few_store<layout>(block, (int) (i1 % 8), i, q, d, sum32);
}

template <int layout>
void nabla_cuda_quantize_few_launch(const nabla_cuda_quantize_plan & p, const float * x, void * vy, int64_t ne00,
                                    int64_t s01, int64_t s02, int64_t s03, uint32_t ne1, uint32_t ne2,
                                    cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, p.nbytes_shared, stream};
    nabla_cuda_kernel_launch(quantize_mmq_few_q8_1<layout>, params, x, vy, ne00, s01, s02, s03, ne1, ne2);
}

// ---------------------------------------------------------------------------------------------
// expert tiles of few-column groups: one block row per (token, slot) pair; every block forms the
// tiles of all experts in shared memory (a token mask and the first tile per expert, and the tile
// count) and writes its pair's column
// ---------------------------------------------------------------------------------------------

template <int layout>
static __global__ void quantize_mmq_few_id_q8_1(const float * __restrict__ x, const int32_t * __restrict__ ids,
                                                void * __restrict__ vy, int32_t * __restrict__ tiles,
                                                const int64_t ne00, const int64_t s01, const int64_t s02,
                                                const uint32_t ne11, const uint32_t n_experts,
                                                const uint32_t n_expert_used, const int64_t s_ids,
                                                const uint32_t max_tiles) {
    NABLA_CUDA_DYNAMIC_SHARED(uint32_t, few_id_shared);
    uint32_t * mask = few_id_shared;
    uint32_t * first = few_id_shared + n_experts;
    uint32_t * ntiles = few_id_shared + 2 * n_experts;
    const int tid = threadIdx.x;
    const uint32_t n_tokens = gridDim.x / n_expert_used;
    for (uint32_t e = tid; e < n_experts; e += blockDim.x) {
        mask[e] = 0;
    }
    __syncthreads();
    for (uint32_t pp = tid; pp < n_tokens * n_expert_used; pp += blockDim.x) {
        const uint32_t tt = pp / n_expert_used, kk = pp % n_expert_used;
        const int32_t e = ids[(int64_t) tt * s_ids + kk];
        if (e >= 0 && (uint32_t) e < n_experts) {
            atomicOr(&mask[e], 1u << tt);
        }
    }
    __syncthreads();
    if (tid == 0) {
        *ntiles = nabla_cuda_few_id_first_tiles(mask, n_experts, first);
    }
    __syncthreads();
    if (blockIdx.x == 0 && blockIdx.y == 0) {
        for (uint32_t t = *ntiles + tid; t < max_tiles; t += blockDim.x) {
            tiles[10 * (int64_t) t + 1] = 0;   // slots past the tiles formed: no columns
        }
    }
    const uint32_t t = blockIdx.x / n_expert_used, k = blockIdx.x % n_expert_used;
    if (!nabla_cuda_few_id_joins(ids, s_ids, t, k, n_experts)) {
        return;   // the whole block
    }
    const int32_t e = ids[(int64_t) t * s_ids + k];
    uint32_t tile;
    int col, ncols_used;
    const bool describe = blockIdx.y == 0 && tid == 0;
    if (!nabla_cuda_few_id_describe(describe ? tiles : nullptr, mask, first, e, t, k, n_expert_used, max_tiles, &tile,
                                    &col, &ncols_used)) {
        return;
    }
    const int64_t u = (int64_t) blockIdx.y * 2 + tid / 64;
    const int i = 4 * (tid % 64);
    const float * row = x + (int64_t) t * s02 + (int64_t) (k % ne11) * s01;
    int8_t q[4];
    float d, sum32;
    nabla_cuda_few_quantize4<layout>(row, u * QK_K + i, ne00, q, &d, &sum32);
    const int64_t nunits = ne00 / QK_K;
    if (u >= nunits) {
        return;
    }
    uint8_t * block = (uint8_t *) vy + 2304 * ((int64_t) tile * nunits + u);
    nabla_cuda_few_store<layout>(block, col, i, q, d, sum32);
    if (col == 0) {
        const int8_t zero[4] = {0, 0, 0, 0};
        for (int c = ncols_used; c < 8; ++c) {   // the tile's unused columns hold zero values
            nabla_cuda_few_store<layout>(block, c, i, zero, 0.0f, 0.0f);
        }
    }
}

template <int layout>
void nabla_cuda_quantize_few_id_launch(const nabla_cuda_quantize_plan & p, const float * x, const int32_t * ids,
                                       void * vy, int32_t * tiles, int64_t ne00, int64_t s01, int64_t s02,
                                       uint32_t ne11, uint32_t n_experts, uint32_t n_expert_used, int64_t s_ids,
                                       uint32_t max_tiles, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, p.nbytes_shared, stream};
    nabla_cuda_kernel_launch(quantize_mmq_few_id_q8_1<layout>, params, x, ids, vy, tiles, ne00, s01, s02, ne11,
                             n_experts, n_expert_used, s_ids, max_tiles);
}
