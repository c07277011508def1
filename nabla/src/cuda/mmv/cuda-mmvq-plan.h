#pragma once
// The quantized matrix-vector launch decisions, without a CUDA call: from the entry's request and a
// device entry to the kernel instance (weight type, kind, destination columns, fusion), grid,
// block and the kernel arguments; the short-row choice of single-column products.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "cuda-mm-fusion-args.h"
#include "cuda-mmvq-params.h"

#include <vector_types.h>

#include <cstdint>

// What the entry hands the type switch (the stream apart): counts and strides in 32 bits, weight
// strides in weight blocks, activation strides in q8_1 blocks, destination strides in floats.
struct nabla_cuda_mmvq_request {
    const void * vx = nullptr;
    nabla_type type = NABLA_TYPE_F32;
    const void * vy = nullptr;
    const int32_t * ids = nullptr;
    nabla_cuda_mm_fusion_args_device fusion{};
    float * dst = nullptr;
    int32_t ncols_x = 0;
    int32_t nrows_x = 0;
    int32_t ncols_dst = 0;
    int32_t stride_row_x = 0;
    int32_t stride_col_y = 0;
    int32_t stride_col_dst = 0;
    int32_t nchannels_x = 0;
    int32_t nchannels_y = 0;
    int32_t nchannels_dst = 0;
    int32_t stride_channel_x = 0;
    int32_t stride_channel_y = 0;
    int32_t stride_channel_dst = 0;
    int32_t nsamples_x = 0;
    int32_t nsamples_dst = 0;
    int32_t stride_sample_x = 0;
    int32_t stride_sample_y = 0;
    int32_t stride_sample_dst = 0;
    int32_t ids_stride = 0;
};

enum class nabla_cuda_mmvq_kind : uint8_t {
    standard,    // mul_mat_vec_q, one column: the warps share a row's walk
    short_row,   // mul_mat_vec_q, one column: the warps walk as many rows as there are warps
    multi,       // mul_mat_vec_q, 2 to 8 columns
    moe,         // mul_mat_vec_q_moe: one warp per token
};

// The compiled instance a launch names.
struct nabla_cuda_mmvq_key {
    nabla_type type;
    nabla_cuda_mmvq_kind kind;
    int ncols_dst;   // 1 for standard and short_row; the tokens of moe are a run-time argument
    bool has_fusion;
};

// The kernels' arguments. mul_mat_vec_q takes vx .. nrows_x, stride_row_x .. ids_stride (20:
// nrows_x bounds the rows of multi-row blocks); mul_mat_vec_q_moe takes vx .. nrows_x,
// stride_row_x .. stride_col_dst, the channel strides, ncols_dst and ids_stride (16).
struct nabla_cuda_mmvq_args {
    const void * vx;
    const void * vy;
    const int32_t * ids;
    nabla_cuda_mm_fusion_args_device fusion;
    float * dst;
    uint32_t ncols_x;
    uint3 nchannels_y_fd;
    uint32_t nrows_x;
    uint32_t stride_row_x;
    uint32_t stride_col_y;
    uint32_t stride_col_dst;
    uint3 channel_ratio_fd;
    uint32_t stride_channel_x;
    uint32_t stride_channel_y;
    uint32_t stride_channel_dst;
    uint3 sample_ratio_fd;
    uint32_t stride_sample_x;
    uint32_t stride_sample_y;
    uint32_t stride_sample_dst;
    uint32_t ids_stride;
    uint32_t ncols_dst;
};

struct nabla_cuda_mmvq_launch_plan {
    nabla_cuda_mmvq_key key;
    uint3 grid;
    uint3 block;   // no dynamic shared memory: the kernels' partial sums are static
    int table;     // the device's launch table
    nabla_cuda_mmvq_args args;
};

// Whether a single-column product takes the short-row shape: a row of fewer weight blocks than the
// warps of a block consume in one step, unless the type is excluded on the device. blocks_per_row
// is ncols_x / qk, blocks_per_iter warp size * vdr / qi; ncols is the launch's column count and
// ncols_dst the product's.
bool nabla_cuda_mmvq_use_short_row(nabla_type type, int table, int blocks_per_row, int blocks_per_iter, int cc,
                                   int ncols_dst, int ncols);

// The type switch and per-type case: checks (fatal), fast-division triples, path, instance, grid
// and block, for the device `dev` and the architectures its code was built for.
nabla_cuda_mmvq_launch_plan nabla_cuda_mmvq_plan_launch(const nabla_cuda_mmvq_request & r,
                                                        const nabla_cuda_device_entry & dev,
                                                        nabla_cuda_arch_list archs = nabla_cuda_compiled_archs());
