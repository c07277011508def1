#pragma once
// The few-column kernel and its launcher, included by the instance files. A block of four warps
// serves its weight rows for all columns of one column group set (or one expert tile): each warp
// takes rows in turn, its lanes walk the row's 32-value groups, decode them once and add them
// against every column, and the lanes' sums meet in a warp reduction.
#include "core/cuda-launch.cuh"
#include "cuda-mmq-few-unit.h"
#include "cuda-mmq-few.h"

#include <atomic>

template <int type, int ncg, int nmt, bool has_ids>
static __global__ void __launch_bounds__(128)
    mul_mat_q_few(const char * __restrict__ x, const int4 * __restrict__ y, float * __restrict__ dst,
                  const int32_t nunits, const int32_t nrows_x, const int32_t ncols_dst, const int64_t stride_row_x,
                  const int32_t stride_col_dst, const int32_t channel_ratio, const int64_t stride_channel_x,
                  const int32_t stride_channel_dst, const int32_t sample_ratio, const int64_t stride_sample_x,
                  const int32_t stride_sample_dst, const bool x_is_weights, const int32_t * __restrict__ tiles) {
    (void) x_is_weights;
    constexpr int ncols = MMQ_FEW_NCOLS * ncg;
    const int rows_per_block = has_ids ? (nunits >= 8 ? 16 : 64) : 16 * nmt;
    const int lane = threadIdx.x;
    const int warp_size = blockDim.x;

    int ncols_used = ncols_dst;
    int64_t matrix_x;
    const uint8_t * act;
    if constexpr (has_ids) {
        const int32_t * desc = tiles + 10 * (int64_t) blockIdx.y;
        ncols_used = desc[1];
        if (ncols_used <= 0) {
            return;   // a tile slot past the tiles formed
        }
        matrix_x = (int64_t) desc[0] * stride_channel_x + (int64_t) (blockIdx.z / sample_ratio) * stride_sample_x;
        act = (const uint8_t *) y + 2304 * ((int64_t) blockIdx.y * nunits);
    } else {
        matrix_x = (int64_t) (blockIdx.y / channel_ratio) * stride_channel_x +
                   (int64_t) (blockIdx.z / sample_ratio) * stride_sample_x;
        const int64_t plane = (int64_t) blockIdx.z * gridDim.y + blockIdx.y;
        act = (const uint8_t *) y + 2304 * (plane * nunits * ncg);
    }

    for (int r = threadIdx.y; r < rows_per_block; r += blockDim.y) {
        const int row = blockIdx.x * rows_per_block + r;
        if (row >= nrows_x) {
            break;
        }
        const uint8_t * xr = (const uint8_t *) x + matrix_x + (int64_t) row * stride_row_x;
        float acc[ncols];
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            acc[j] = 0.0f;
        }
        nabla_cuda_few_lane_sums<type, ncg>(xr, act, nunits, ncols_used, lane, warp_size, acc);
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            for (int off = warp_size / 2; off > 0; off /= 2) {
                acc[j] += __shfl_xor_sync(0xFFFFFFFFu, acc[j], off, warp_size);
            }
        }
        if (lane != 0) {
            continue;
        }
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            if (j >= ncols_used) {
                break;
            }
            if constexpr (has_ids) {
                const int32_t pair = tiles[10 * (int64_t) blockIdx.y + 2 + j];
                const int k = pair % ncols_dst, t = pair / ncols_dst;
                dst[row + (int64_t) k * stride_col_dst + (int64_t) t * stride_channel_dst] = acc[j];
            } else {
                dst[row + (int64_t) j * stride_col_dst + (int64_t) blockIdx.y * stride_channel_dst +
                    (int64_t) blockIdx.z * stride_sample_dst] = acc[j];
            }
        }
    }
}

template <int type, int ncg, int nmt, bool has_ids>
void launch_mul_mat_q_few(const nabla_tensor * src0, const nabla_tensor * src1, nabla_tensor * dst, const void * y,
                          cudaStream_t stream, const int32_t * tiles, int64_t ntiles) {
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    const nabla_cuda_mmq_few_instance inst = {(nabla_type) type, ncg, nmt, has_ids};
    const nabla_cuda_mmq_few_launch_plan p =
        nabla_cuda_mmq_few_plan_launch(inst, src0, src1, dst, y, tiles, ntiles, dev.warp_size);
    auto * kernel = &mul_mat_q_few<type, ncg, nmt, has_ids>;
    static std::atomic<bool> raised[NABLA_CUDA_MAX_DEVICES];
    if (!raised[id].load(std::memory_order_acquire)) {
        const int nbytes_shared = (int) p.nbytes_shared;
        const cudaError_t err =
            cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, nbytes_shared);
        if (err != cudaSuccess) {
            nabla_cuda_error("cudaFuncSetAttribute((mul_mat_q_few<type, ncg, nmt, has_ids>), "
                             "cudaFuncAttributeMaxDynamicSharedMemorySize, nbytes_shared)",
                             "launch_mul_mat_q_few", __FILE__, __LINE__, cudaGetErrorString(err));
        }
        raised[id].store(true, std::memory_order_release);
    }
    const nabla_cuda_mmq_few_kernel_args & a = p.args;
    nabla_cuda_kernel_launch(kernel, {p.grid, p.block, p.nbytes_shared, stream}, a.x, (const int4 *) a.y, a.dst,
                             a.nunits, a.nrows_x, a.ncols_dst, a.stride_row_x, a.stride_col_dst, a.channel_ratio,
                             a.stride_channel_x, a.stride_channel_dst, a.sample_ratio, a.stride_sample_x,
                             a.stride_sample_dst, a.x_is_weights, a.tiles);
}

// The instances of one type: (1,1,ids), (1,1), (2,1), (2,2) where the type has it, (3,1).
#define NABLA_CUDA_MMQ_FEW_INSTANCE(type, ncg, nmt, has_ids)                                                \
    template void launch_mul_mat_q_few<type, ncg, nmt, has_ids>(const nabla_tensor *, const nabla_tensor *, \
                                                                nabla_tensor *, const void *, cudaStream_t, \
                                                                const int32_t *, int64_t);
#define NABLA_CUDA_MMQ_FEW_INSTANCES_ONE_TILE(type) \
    NABLA_CUDA_MMQ_FEW_INSTANCE(type, 1, 1, true)   \
    NABLA_CUDA_MMQ_FEW_INSTANCE(type, 1, 1, false)  \
    NABLA_CUDA_MMQ_FEW_INSTANCE(type, 2, 1, false)  \
    NABLA_CUDA_MMQ_FEW_INSTANCE(type, 3, 1, false)
#define NABLA_CUDA_MMQ_FEW_INSTANCES_TWO_TILES(type) \
    NABLA_CUDA_MMQ_FEW_INSTANCES_ONE_TILE(type)      \
    NABLA_CUDA_MMQ_FEW_INSTANCE(type, 2, 2, false)
