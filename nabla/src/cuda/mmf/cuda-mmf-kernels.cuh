#pragma once
// The float tensor-core kernels of few columns (mul_mat_f and the expert form mul_mat_f_ids), their
// launcher, the case of a unit and the unit's entries; included by the instance files only, one per
// column count. A block computes 32 rows of the result for up to 16 columns: each warp walks its
// share of the row, stages 32 elements of x and of every y column in its own shared array, multiplies
// with the tensor cores into float accumulators, and the warps add their partial sums in warp order.
#include "ptx/cuda-ptx-mma.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-device-code.cuh"
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "cuda-mmf-plan.h"
#include "cuda-mmf-tile.h"
#include "cuda-mmf-units.h"

#include <cstring>
#include <utility>
#include <vector>

namespace nabla_cuda_mma {

template <typename T> using tile_a = mma_tile<16, 8, T, role_a>;
template <typename T> using tile_b = mma_tile<8, 8, T, role_b>;
using tile_acc = mma_tile<16, 8, float, role_acc>;

// One matrix load of an operand tile from the staging array (p: element (0, 0), stride in words).
template <typename T>
static __device__ __forceinline__ void mma_tile_load_shared(tile_a<T> & t, const int * p, int stride) {
    const int lane = (int) threadIdx.x;
    mmq_ldmatrix_x4(*(int(*)[4]) t.x, p + mma_load_row<role_a>(lane) * stride + mma_load_col<role_a>(lane));
}
template <typename T>
static __device__ __forceinline__ void mma_tile_load_shared(tile_b<T> & t, const int * p, int stride) {
    const int lane = (int) threadIdx.x;
    mmq_ldmatrix_x2(*(int(*)[2]) t.x, p + mma_load_row<role_b>(lane) * stride + mma_load_col<role_b>(lane));
}

template <typename T> static __device__ __forceinline__ const int * words(const T * p) { return (const int *) p; }

// c += A B^T over 8 elements of T along k.
static __device__ __forceinline__ void mma(tile_acc & c, const tile_a<float> & a, const tile_b<float> & b) {
    const int * A = words(a.x);
    const int * B = words(b.x);
    nabla_cuda_mma_tf32_f32(*reinterpret_cast<float(*)[4]>(c.x), *reinterpret_cast<const uint32_t(*)[4]>(A),
                            (uint32_t) B[0], (uint32_t) B[1]);
}

static __device__ __forceinline__ void mma(tile_acc & c, const tile_a<__half2> & a, const tile_b<__half2> & b) {
    const int * A = words(a.x);
    const int * B = words(b.x);
    nabla_cuda_mma_f16_f32(*reinterpret_cast<float(*)[4]>(c.x), *reinterpret_cast<const uint32_t(*)[4]>(A),
                           (uint32_t) B[0], (uint32_t) B[1]);
}

static __device__ __forceinline__ void mma(tile_acc & c, const tile_a<__nv_bfloat162> & a,
                                           const tile_b<__nv_bfloat162> & b) {
    const int * A = words(a.x);
    const int * B = words(b.x);
    nabla_cuda_mma_bf16_f32(*reinterpret_cast<float(*)[4]>(c.x), *reinterpret_cast<const uint32_t(*)[4]>(A),
                            (uint32_t) B[0], (uint32_t) B[1]);
}

}   // namespace nabla_cuda_mma

// One element of T as its 32-bit pattern.
template <typename T> static __device__ __forceinline__ int mmf_bits(const T v) {
    int w;
    memcpy(&w, &v, sizeof(w));
    return w;
}

// The y element of column j at element e, or zero: the read-only load of one float or of a pair.
template <typename T> static __device__ __forceinline__ int mmf_load_y(const float * p) {
    if constexpr (nabla_cuda_mmf_width<T>::value == 1) {
        return __float_as_int(__ldg(p));
    } else {
        const float2 v = __ldg((const float2 *) p);
        return mmf_bits(nabla_cuda_mmf_pair<T>(v.x, v.y));
    }
}

// Where column j's element e lies in y (floats), or -1 for a zero column: the plain product's
// columns, and the expert product's gathered ones (source id token * sis1 + channel).
template <int W> struct mmf_y_plain {
    int stride_col_y;
    __device__ __forceinline__ int operator()(int j, int e) const { return W * (j * stride_col_y + e); }
};

template <int W> struct mmf_y_gather {
    const int * src_ids;   // the tile's first compacted column
    int count;
    int ncols_dst;
    int stride_col_y;
    int stride_channel_y;
    uint3 sis1_fd;
    __device__ __forceinline__ int operator()(int j, int e) const {
        if (j >= count) {
            return -1;
        }
        const nabla_cuda_mmf_id_parts id = nabla_cuda_mmf_split_id((uint32_t) __ldg(src_ids + j), sis1_fd);
        return (int) id.col < ncols_dst ? W * ((int) id.col * stride_col_y + e) + (int) id.ch * stride_channel_y : -1;
    }
};

// The loop and the combine of one block. xb: the block's first x row; y_at(j, e) the float
// offset of column j's element e, or -1 for a zero column. Leaves the warps' summed results for
// row `lane` in sums[] (columns warp, warp + nwarps, ...).
template <typename T, int cols_per_block, int nwarps, typename y_fn>
static __device__ __forceinline__ void mmf_block(const T * __restrict__ xb, const float * __restrict__ y,
                                                 const int ncols_x, const int stride_row, y_fn y_at,
                                                 float (&sums)[(cols_per_block + nwarps - 1) / nwarps]) {
    using namespace nabla_cuda_mma;
    constexpr int ntc = nabla_cuda_mmf_col_tiles(cols_per_block);
    NABLA_CUDA_DYNAMIC_SHARED(int4, data_mmv_words);
    int * data_mmv = (int *) data_mmv_words;
    const int lane = (int) threadIdx.x, warp = (int) threadIdx.y;
    int * stage = data_mmv + nabla_cuda_mmf_stage_word(warp, 0, 0);

    tile_acc acc[2][ntc];
#pragma unroll
    for (int h = 0; h < 2; ++h) {
#pragma unroll
        for (int t = 0; t < ntc; ++t) {
#pragma unroll
            for (int l = 0; l < tile_acc::ne; ++l) {
                acc[h][t].x[l] = 0.0f;
            }
        }
    }

    for (int e = nabla_cuda_mmf_k_first(warp, lane); e < ncols_x; e += nabla_cuda_mmf_k_step(nwarps)) {
        tile_a<T> A[2][4];
#pragma unroll
        for (int h = 0; h < 2; ++h) {
            __syncwarp();
#pragma unroll
            for (int i = 0; i < 16; ++i) {
                stage[NABLA_CUDA_MMF_STAGE_ROW * i + lane] =
                    __ldg((const int *) (xb + (int64_t) (16 * h + i) * stride_row + e));
            }
            __syncwarp();
#pragma unroll
            for (int kk = 0; kk < 4; ++kk) {
                mma_tile_load_shared(A[h][kk], stage + 8 * kk, NABLA_CUDA_MMF_STAGE_ROW);
            }
        }
#pragma unroll
        for (int t = 0; t < ntc; ++t) {
            __syncwarp();
#pragma unroll
            for (int q = 0; q < 8; ++q) {
                const int j = 8 * t + q;
                const int off = j < cols_per_block ? y_at(j, e) : -1;
                stage[NABLA_CUDA_MMF_STAGE_ROW * q + lane] =
                    off >= 0 ? mmf_load_y<T>(y + off) : mmf_bits(nabla_cuda_mmf_zero<T>());
            }
            __syncwarp();
#pragma unroll
            for (int kk = 0; kk < 4; ++kk) {
                tile_b<T> B;
                mma_tile_load_shared(B, stage + 8 * kk, NABLA_CUDA_MMF_STAGE_ROW);
                mma(acc[0][t], A[0][kk], B);
                mma(acc[1][t], A[1][kk], B);
            }
        }
    }

    // the partial sums overwrite other warps' staging arrays
    if constexpr (nwarps > 1) {
        __syncthreads();
    } else {
        __syncwarp();
    }
    float * buf = (float *) data_mmv;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
#pragma unroll
        for (int t = 0; t < ntc; ++t) {
#pragma unroll
            for (int l = 0; l < tile_acc::ne; ++l) {
                const int j = 8 * t + mma_tile_col<role_acc>(lane, l);
                const int r = 16 * h + mma_tile_row<role_acc>(lane, l);
                buf[nabla_cuda_mmf_combine_word(nwarps, j, warp, r)] = acc[h][t].x[l];
            }
        }
    }
    if constexpr (nwarps > 1) {
        __syncthreads();
    } else {
        __syncwarp();
    }
#pragma unroll
    for (int i = 0; i * nwarps + warp < cols_per_block && i < (cols_per_block + nwarps - 1) / nwarps; ++i) {
        const int j = i * nwarps + warp;
        float sum = 0.0f;
#pragma unroll
        for (int w = 0; w < nwarps; ++w) {
            sum += buf[nabla_cuda_mmf_combine_word(nwarps, j, w, lane)];
        }
        sums[i] = sum;
    }
}

template <typename T, int rows_per_block, int cols_per_block, int nwarps>
static __global__ void __launch_bounds__(32 * nwarps, 1)
    mul_mat_f(const T * __restrict__ x, const float * __restrict__ y, float * __restrict__ dst, const int ncols_x,
              const int stride_row, const int stride_col_y, const int stride_col_dst, const int channel_ratio,
              const int stride_channel_x, const int stride_channel_y, const int stride_channel_dst,
              const int sample_ratio, const int stride_sample_x, const int stride_sample_y,
              const int stride_sample_dst) {
    static_assert(rows_per_block == NABLA_CUDA_MMF_ROWS, "32-row tiles");
    nabla_cuda_wait_previous_kernel();
    constexpr int W = nabla_cuda_mmf_width<T>::value;
    const int c = (int) blockIdx.y, s = (int) blockIdx.z, lane = (int) threadIdx.x, warp = (int) threadIdx.y;
    const int row0 = (int) blockIdx.x * rows_per_block;
    const T * xb = x + (int64_t) (s / sample_ratio) * stride_sample_x +
                   (int64_t) (c / channel_ratio) * stride_channel_x + (int64_t) row0 * stride_row;
    const float * yb = y + (int64_t) c * stride_channel_y + (int64_t) s * stride_sample_y;
    float * db = dst + (int64_t) c * stride_channel_dst + (int64_t) s * stride_sample_dst;
    float sums[(cols_per_block + nwarps - 1) / nwarps];
    mmf_block<T, cols_per_block, nwarps>(xb, yb, ncols_x, stride_row, mmf_y_plain<W>{stride_col_y}, sums);
#pragma unroll
    for (int i = 0; i * nwarps + warp < cols_per_block && i < (cols_per_block + nwarps - 1) / nwarps; ++i) {
        const int j = i * nwarps + warp;
        db[(uint32_t) (j * stride_col_dst + row0 + lane)] = sums[i];
    }
}

template <typename T, int rows_per_block, int cols_per_block, int nwarps>
static __global__ void __launch_bounds__(32 * nwarps, 1)
    mul_mat_f_ids(const T * __restrict__ x, const float * __restrict__ y, const int * __restrict__ src_ids_by_expert,
                  const int * __restrict__ dst_ids_by_expert,
                  const nabla_cuda_mm_id_tile_spec * __restrict__ tile_specs, float * __restrict__ dst,
                  const int ncols_x, const int ncols_dst, const int nchannels_dst, const int stride_row,
                  const int stride_col_y, const int stride_col_dst, const int channel_ratio, const int stride_channel_x,
                  const int stride_channel_y, const int stride_channel_dst, const int sample_ratio,
                  const int stride_sample_x, const int stride_sample_y, const int stride_sample_dst,
                  const uint3 sis1_fd, const uint3 nchannels_dst_fd) {
    static_assert(rows_per_block == NABLA_CUDA_MMF_ROWS, "32-row tiles");
    (void) nchannels_dst, (void) channel_ratio, (void) sample_ratio, (void) stride_sample_x, (void) stride_sample_y,
        (void) stride_sample_dst;
    nabla_cuda_wait_previous_kernel();
    constexpr int W = nabla_cuda_mmf_width<T>::value;
    const nabla_cuda_mm_id_tile_spec tile = tile_specs[blockIdx.y];
    const int first = tile.first;
    const int count = tile.end - first;
    if (count == 0) {
        return;
    }
    const int lane = (int) threadIdx.x, warp = (int) threadIdx.y;
    const int row0 = (int) blockIdx.x * rows_per_block;
    const T * xb = x + (int64_t) tile.expert * stride_channel_x + (int64_t) row0 * stride_row;
    float sums[(cols_per_block + nwarps - 1) / nwarps];
    mmf_block<T, cols_per_block, nwarps>(
        xb, y, ncols_x, stride_row,
        mmf_y_gather<W>{src_ids_by_expert + first, count, ncols_dst, stride_col_y, stride_channel_y, sis1_fd}, sums);
#pragma unroll
    for (int i = 0; i * nwarps + warp < cols_per_block && i < (cols_per_block + nwarps - 1) / nwarps; ++i) {
        const int j = i * nwarps + warp;
        if (j >= count) {
            break;
        }
        const nabla_cuda_mmf_id_parts id =
            nabla_cuda_mmf_split_id((uint32_t) __ldg(&dst_ids_by_expert[first + j]), nchannels_dst_fd);
        if ((int) id.col < ncols_dst) {
            dst[(uint32_t) ((int) id.col * stride_col_dst + (int) id.ch * stride_channel_dst + row0 + lane)] = sums[i];
        }
    }
}

template <typename T, int rows_per_block, int cols_per_block, int nwarps>
void nabla_cuda_mmf_launch(const T * x, const float * y, float * dst, const int ncols_x, const int ncols_dst,
                           const int nchannels_dst, const int stride_row, const int stride_col_y,
                           const int stride_col_dst, const int channel_ratio, const int stride_channel_x,
                           const int stride_channel_y, const int stride_channel_dst, const int sample_ratio,
                           const int stride_sample_x, const int stride_sample_y, const int stride_sample_dst,
                           const dim3 & block_nums, const dim3 & block_dims, const int nbytes_shared,
                           cudaStream_t stream, const nabla_cuda_mmf_ids_data * ids_data) {
    const nabla_cuda_mmf_launch_plan lp = nabla_cuda_mmf_plan_launch(block_nums, nchannels_dst, ids_data);
    if (!lp.launch) {
        return;
    }
    const nabla_cuda_launch_params params = {lp.grid, block_dims, (size_t) nbytes_shared, stream};
    if (!lp.expert) {
        nabla_cuda_kernel_launch(mul_mat_f<T, rows_per_block, cols_per_block, nwarps>, params, x, y, dst, ncols_x,
                                 stride_row, stride_col_y, stride_col_dst, channel_ratio, stride_channel_x,
                                 stride_channel_y, stride_channel_dst, sample_ratio, stride_sample_x, stride_sample_y,
                                 stride_sample_dst);
        return;
    }
    if constexpr (cols_per_block == NABLA_CUDA_MMF_MAX_COLS) {
        nabla_cuda_kernel_launch(mul_mat_f_ids<T, rows_per_block, cols_per_block, nwarps>, params, x, y,
                                 (const int *) ids_data->src_ids_by_expert, (const int *) ids_data->dst_ids_by_expert,
                                 ids_data->tile_specs, dst, ncols_x, ncols_dst, nchannels_dst, stride_row, stride_col_y,
                                 stride_col_dst, channel_ratio, stride_channel_x, stride_channel_y, stride_channel_dst,
                                 sample_ratio, stride_sample_x, stride_sample_y, stride_sample_dst, lp.sis1_fd,
                                 lp.nchannels_dst_fd);
    } else {
        // expert products go to the 16-column unit only
        NABLA_ABORT("fatal error");
    }
}

template <typename T, int rows_per_block, int cols_per_block>
void nabla_cuda_mmf_case(const T * x, const float * y, const int32_t * ids, float * dst, const int64_t ncols_x,
                         const int64_t nrows_x, const int64_t ncols_dst, const int64_t stride_row,
                         const int64_t stride_col_y, const int64_t stride_col_dst, const int64_t nchannels_x,
                         const int64_t nchannels_y, const int64_t nchannels_dst, const int64_t stride_channel_x,
                         const int64_t stride_channel_y, const int64_t stride_channel_dst, const int64_t nsamples_x,
                         const int64_t nsamples_dst, const int64_t stride_sample_x, const int64_t stride_sample_y,
                         const int64_t stride_sample_dst, cudaStream_t stream,
                         const nabla_cuda_mmf_ids_data * ids_data) {
    nabla_cuda_mmf_args a;
    a.x = x, a.y = y, a.ids = ids, a.dst = dst;
    a.ncols_x = ncols_x, a.nrows_x = nrows_x, a.ncols_dst = ncols_dst;
    a.stride_row = stride_row, a.stride_col_y = stride_col_y, a.stride_col_dst = stride_col_dst;
    a.nchannels_x = nchannels_x, a.nchannels_y = nchannels_y, a.nchannels_dst = nchannels_dst;
    a.stride_channel_x = stride_channel_x, a.stride_channel_y = stride_channel_y;
    a.stride_channel_dst = stride_channel_dst;
    a.nsamples_x = nsamples_x, a.nsamples_dst = nsamples_dst;
    a.stride_sample_x = stride_sample_x, a.stride_sample_y = stride_sample_y, a.stride_sample_dst = stride_sample_dst;
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[nabla_cuda_get_device()];
    const nabla_cuda_mmf_case_plan p = nabla_cuda_mmf_plan_case(a, rows_per_block, cols_per_block, dev);
    const int i_ncols_x = (int) ncols_x, i_ncols_dst = (int) ncols_dst, i_nch = (int) nchannels_dst;
    const int s_row = (int) stride_row, s_col_y = (int) stride_col_y, s_col_d = (int) stride_col_dst;
    const int cr = (int) p.channel_ratio, s_ch_x = (int) stride_channel_x, s_ch_y = (int) stride_channel_y;
    const int s_ch_d = (int) stride_channel_dst, sr = (int) p.sample_ratio, s_sm_x = (int) stride_sample_x;
    const int s_sm_y = (int) stride_sample_y, s_sm_d = (int) stride_sample_dst;
#define MMF_LAUNCH(n)                                                                                              \
    nabla_cuda_mmf_launch<T, rows_per_block, cols_per_block, n>(                                                   \
        x, y, dst, i_ncols_x, i_ncols_dst, i_nch, s_row, s_col_y, s_col_d, cr, s_ch_x, s_ch_y, s_ch_d, sr, s_sm_x, \
        s_sm_y, s_sm_d, p.block_nums, p.block_dims, p.nbytes_shared, stream, ids_data)
    switch (p.nwarps) {
        case 1: MMF_LAUNCH(1); break;
        case 2: MMF_LAUNCH(2); break;
        case 3: MMF_LAUNCH(3); break;
        case 4: MMF_LAUNCH(4); break;
        case 5: MMF_LAUNCH(5); break;
        case 6: MMF_LAUNCH(6); break;
        case 7: MMF_LAUNCH(7); break;
        case 8: MMF_LAUNCH(8); break;
        default: NABLA_ABORT("fatal error");
    }
#undef MMF_LAUNCH
}

template <typename T, int cols> void nabla_cuda_mmf_unit(const nabla_cuda_mmf_args & a) {
    nabla_cuda_mmf_case<T, NABLA_CUDA_MMF_ROWS, cols>(
        (const T *) a.x, a.y, a.ids, a.dst, a.ncols_x, a.nrows_x, a.ncols_dst, a.stride_row, a.stride_col_y,
        a.stride_col_dst, a.nchannels_x, a.nchannels_y, a.nchannels_dst, a.stride_channel_x, a.stride_channel_y,
        a.stride_channel_dst, a.nsamples_x, a.nsamples_dst, a.stride_sample_x, a.stride_sample_y, a.stride_sample_dst,
        a.stream, a.ids_data);
}

template <typename T, int cols, int... n>
static void mmf_unit_kernels_of(std::vector<nabla_cuda_mmf_kernel_entry> & out, std::integer_sequence<int, n...>) {
    const nabla_type type = nabla_cuda_mmf_type_of<T>::value;
    (out.push_back({nabla_cuda_mmf_kernel_label(false, type, NABLA_CUDA_MMF_ROWS, cols, n + 1),
                    (const void *) mul_mat_f<T, NABLA_CUDA_MMF_ROWS, cols, n + 1>}),
     ...);
    if constexpr (cols == NABLA_CUDA_MMF_MAX_COLS) {
        (out.push_back({nabla_cuda_mmf_kernel_label(true, type, NABLA_CUDA_MMF_ROWS, cols, n + 1),
                        (const void *) mul_mat_f_ids<T, NABLA_CUDA_MMF_ROWS, cols, n + 1>}),
         ...);
    }
}

template <int cols> void nabla_cuda_mmf_unit_kernels(std::vector<nabla_cuda_mmf_kernel_entry> & out) {
    mmf_unit_kernels_of<float, cols>(out, std::make_integer_sequence<int, 8>());
    mmf_unit_kernels_of<__half2, cols>(out, std::make_integer_sequence<int, 8>());
    mmf_unit_kernels_of<__nv_bfloat162, cols>(out, std::make_integer_sequence<int, 8>());
}

// The members of the unit of c columns.
#define NABLA_CUDA_MMF_UNIT(c)                                                         \
    template void nabla_cuda_mmf_unit<float, c>(const nabla_cuda_mmf_args &);          \
    template void nabla_cuda_mmf_unit<__half2, c>(const nabla_cuda_mmf_args &);        \
    template void nabla_cuda_mmf_unit<__nv_bfloat162, c>(const nabla_cuda_mmf_args &); \
    template void nabla_cuda_mmf_unit_kernels<c>(std::vector<nabla_cuda_mmf_kernel_entry> &)
