#pragma once
// The float matrix-vector kernel and its launcher members, included by the instance files only.
// One block computes one weight row (up to eight short rows, one warp each) against one to eight
// activation columns for one destination channel and one sample or token.
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-device-code.cuh"
#include "core/cuda-device-info.h"
#include "core/cuda-launch.cuh"
#include "cuda-mmvf-launch.h"
#include "core/cuda-block-reduce.cuh"

#include <type_traits>

template <typename T, typename acc_t, int ncols_dst, int block_size, bool has_fusion, bool multi_token_ids>
__global__ void mul_mat_vec_f(const T * __restrict__ x, const float * __restrict__ y, const int32_t * __restrict__ ids,
                              const nabla_cuda_mm_fusion_args_device fusion, float * __restrict__ dst, const int ncols2,
                              const uint3 nchannels_y_fd, const int stride_row, const int stride_col_y2,
                              const int stride_col_dst, const uint3 channel_ratio_fd, const int stride_channel_x,
                              const int stride_channel_y, const int stride_channel_dst, const uint3 sample_ratio_fd,
                              const int stride_sample_x, const int stride_sample_y, const int stride_sample_dst,
                              const int ids_stride) {
    static_assert(!has_fusion || ncols_dst == 1, "fusion has one destination column");
    static_assert(!multi_token_ids || ncols_dst == 1, "one token per grid slice");
    nabla_cuda_wait_previous_kernel();
    NABLA_CUDA_DYNAMIC_SHARED(float, data_mmv);
    float * data_gate = data_mmv + 32;   // the gate's group, present only when the record has a gate

    const int tid = (int) threadIdx.x;
    const nabla_cuda_mmvf_block_pos pos = {blockIdx.x, blockIdx.y, blockIdx.z, blockDim.y, threadIdx.y};
    const nabla_cuda_mmvf_coords c = nabla_cuda_mmvf_coords_of<multi_token_ids>(pos, ids, ids_stride, nchannels_y_fd,
                                                                                channel_ratio_fd, sample_ratio_fd);
    const nabla_cuda_mmvf_offsets o = nabla_cuda_mmvf_offsets_of<multi_token_ids>(
        c, ids != nullptr, stride_row, stride_col_y2, stride_col_dst, stride_channel_x, stride_channel_y,
        stride_channel_dst, stride_sample_x, stride_sample_y, stride_sample_dst);

    const T * gate_row = nullptr;
    if constexpr (has_fusion) {
        if (fusion.gate != nullptr) {
            gate_row = (const T *) fusion.gate + o.x;
        }
    }
    const bool with_gate = gate_row != nullptr;

    if constexpr (block_size > 32) {
        if (tid < 32) {
            data_mmv[tid] = 0.0f;
            if (with_gate) {
                data_gate[tid] = 0.0f;
            }
        }
        __syncthreads();
    }

    float sums[ncols_dst];
    float gate_sums[ncols_dst];
    nabla_cuda_mmvf_thread_sums<T, acc_t, ncols_dst, block_size>(tid, x + o.x, gate_row, (const float2 *) (y + o.y),
                                                                 stride_col_y2, ncols2, sums, gate_sums);

#pragma unroll
    for (int j = 0; j < ncols_dst; ++j) {
        sums[j] = nabla_cuda_warp_sum(sums[j]);
        if (with_gate) {
            gate_sums[j] = nabla_cuda_warp_sum(gate_sums[j]);
        }
        if constexpr (block_size > 32) {
            data_mmv[tid / 32] = sums[j];
            if (with_gate) {
                data_gate[tid / 32] = gate_sums[j];
            }
            __syncthreads();
            if (tid < 32) {
                sums[j] = nabla_cuda_warp_sum(data_mmv[tid]);
                if (with_gate) {
                    gate_sums[j] = nabla_cuda_warp_sum(data_gate[tid]);
                }
            }
            __syncthreads();
        }
    }

    constexpr bool scaled = std::is_same<T, nabla_fp8_e4m3_t>::value;
#pragma unroll
    for (int j = 0; j < ncols_dst; ++j) {
        if (tid == j) {
            float v = sums[j];
            if constexpr (has_fusion) {
                v = nabla_cuda_mmvf_epilogue<scaled>(fusion, v, gate_sums[j], ids != nullptr ? c.channel_x : 0,
                                                     o.bias + j * stride_col_dst);
            }
            dst[o.dst + j * stride_col_dst] = v;
        }
    }
}

template <typename T>
using nabla_cuda_mmvf_kernel_fn = void (*)(const T *, const float *, const int32_t *, nabla_cuda_mm_fusion_args_device,
                                           float *, int, uint3, int, int, int, uint3, int, int, int, uint3, int, int,
                                           int, int);

template <typename T, typename acc_t> constexpr nabla_cuda_mmvf_pair nabla_cuda_mmvf_pair_of() {
    if constexpr (std::is_same<T, float>::value) {
        return nabla_cuda_mmvf_pair::f32_f32;
    } else if constexpr (std::is_same<T, half>::value) {
        return std::is_same<acc_t, half>::value ? nabla_cuda_mmvf_pair::f16_f16 : nabla_cuda_mmvf_pair::f16_f32;
    } else if constexpr (std::is_same<T, nv_bfloat16>::value) {
        return nabla_cuda_mmvf_pair::bf16_f32;
    } else {
        static_assert(std::is_same<T, nabla_fp8_e4m3_t>::value, "a float weight type");
        return nabla_cuda_mmvf_pair::f8_e4m3_f32;
    }
}

template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids, int block_size>
nabla_cuda_mmvf_kernel_fn<T> nabla_cuda_mmvf_kernel_of_block(bool has_fusion) {
    if constexpr (ncols_dst == 1) {
        return has_fusion ? mul_mat_vec_f<T, acc_t, 1, block_size, true, multi_token_ids>
                          : mul_mat_vec_f<T, acc_t, 1, block_size, false, multi_token_ids>;
    } else {
        static_assert(!multi_token_ids, "several columns take no tokens");
        return has_fusion ? nullptr : mul_mat_vec_f<T, acc_t, ncols_dst, block_size, false, false>;
    }
}

template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids>
nabla_cuda_mmvf_kernel_fn<T> nabla_cuda_mmvf_typed_kernel(int block_size, bool has_fusion) {
    switch (block_size) {
        case 32: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 32>(has_fusion);
        case 64: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 64>(has_fusion);
        case 96: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 96>(has_fusion);
        case 128: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 128>(has_fusion);
        case 160: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 160>(has_fusion);
        case 192: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 192>(has_fusion);
        case 224: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 224>(has_fusion);
        case 256: return nabla_cuda_mmvf_kernel_of_block<T, acc_t, ncols_dst, multi_token_ids, 256>(has_fusion);
        default: return nullptr;
    }
}

template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids>
const void * nabla_cuda_mmvf_member_kernel(int block_size, bool has_fusion) {
    return (const void *) nabla_cuda_mmvf_typed_kernel<T, acc_t, ncols_dst, multi_token_ids>(block_size, has_fusion);
}

template <typename T, typename acc_t, int ncols_dst, bool multi_token_ids>
void nabla_cuda_mmvf_launch(const nabla_cuda_mmvf_args & args, cudaStream_t stream) {
    const int warp_size = nabla_cuda_info().devices[nabla_cuda_get_device()].warp_size;
    const nabla_cuda_mmvf_launch_plan plan =
        nabla_cuda_mmvf_plan_launch(args, nabla_cuda_mmvf_pair_of<T, acc_t>(), ncols_dst, multi_token_ids, warp_size);
    const nabla_cuda_mmvf_kernel_fn<T> kernel = nabla_cuda_mmvf_typed_kernel<T, acc_t, ncols_dst, multi_token_ids>(
        plan.variant.block_size, plan.variant.has_fusion);
    if (kernel == nullptr) {
        NABLA_ABORT("fatal error");
    }
    const nabla_cuda_launch_params params = {plan.grid, plan.block, plan.nbytes_shared, stream};
    const nabla_cuda_mmvf_kernel_args & k = plan.kargs;
    nabla_cuda_kernel_launch(kernel, params, (const T *) args.x, args.y, args.ids, args.fusion, args.dst, k.ncols2,
                             k.nchannels_y_fd, k.stride_row, k.stride_col_y2, k.stride_col_dst, k.channel_ratio_fd,
                             k.stride_channel_x, k.stride_channel_y, k.stride_channel_dst, k.sample_ratio_fd,
                             k.stride_sample_x, k.stride_sample_y, k.stride_sample_dst, k.ids_stride);
}

// The two instances of one launcher member.
#define NABLA_CUDA_MMVF_MEMBER(T, acc_t, ncols_dst, multi_token_ids)                                         \
    template void nabla_cuda_mmvf_launch<T, acc_t, ncols_dst, multi_token_ids>(const nabla_cuda_mmvf_args &, \
                                                                               cudaStream_t);                \
    template const void * nabla_cuda_mmvf_member_kernel<T, acc_t, ncols_dst, multi_token_ids>(int, bool);
