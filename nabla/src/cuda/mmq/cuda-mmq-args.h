#pragma once
// The argument record of one quantized tile product, filled by the product's entry and read by
// the instance entry of the weight type. Weight strides are in blocks of the weight type,
// destination strides in floats, quantized-activation strides in 32-bit words. The instance
// units name the record mmq_launch_args and the per-column activation scales y_scale.
#include "mmv/cuda-mm-fusion-args.h"
#include "nabla.h"
#include "ops/routing/cuda-mm-ids.h"

#include <cstdint>

struct nabla_cuda_mmq_args {
    const char * x = nullptr;   // weight data
    nabla_type type_x = NABLA_TYPE_COUNT;
    const int * y = nullptr;                                   // quantized activations
    const int * ids_dst = nullptr;                             // expert products only
    const nabla_cuda_mm_id_tile_spec * tile_specs = nullptr;   // expert products only
    float * dst = nullptr;
    union {   // one f32 per quantized activation row: nvfp4 weights with 4-bit activations only
        const float * y_scales = nullptr;
        const float * y_scale;
    };
    int64_t ncols_x = 0;
    int64_t nrows_x = 0;
    int64_t ncols_dst = 0;
    int64_t stride_row_x = 0;
    int64_t ncols_y = 0;
    int64_t stride_col_dst = 0;
    int64_t nchannels_x = 0;
    int64_t nchannels_y = 0;
    int64_t stride_channel_x = 0;
    int64_t stride_channel_y = 0;
    int64_t stride_channel_dst = 0;
    int64_t nsamples_x = 0;
    int64_t nsamples_y = 0;
    int64_t stride_sample_x = 0;
    int64_t stride_sample_y = 0;
    int64_t stride_sample_dst = 0;
    int64_t ntj = 0;   // column tiles (a 32-bit value)
    int32_t J_best = 0;
    nabla_cuda_mm_fusion_args_device fusion;
};

using mmq_launch_args = nabla_cuda_mmq_args;
