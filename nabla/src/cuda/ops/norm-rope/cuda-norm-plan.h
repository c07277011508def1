#pragma once
// The normalizations' decisions as plain host functions: checks (fatal, with the entries' texts),
// kernel shape, grid and kernel arguments for NORM, RMS_NORM and their fused forms, L2_NORM,
// GROUP_NORM and RMS_NORM_BACK.
#include "ops/convert/cuda-convert-threads.h"
#include "cuda-norm-threads.h"
#include "nabla.h"

#include <cstddef>

// The RMS kernel's shape: vectorized with vpt vectors of 4 per thread, or scalar.
struct nabla_cuda_rms_shape {
    bool vec;
    int block;
    int vpt;
    size_t shmem;
};

// The eight compiled RMS forms: element type, what follows the normalization, bias type.
enum nabla_cuda_rms_variant {
    NABLA_CUDA_RMS_F32,
    NABLA_CUDA_RMS_BF16,
    NABLA_CUDA_RMS_F32_SCALE,
    NABLA_CUDA_RMS_F32_MUL,
    NABLA_CUDA_RMS_BF16_MUL,
    NABLA_CUDA_RMS_F32_MUL_ADD_F32,
    NABLA_CUDA_RMS_BF16_MUL_ADD_F32,
    NABLA_CUDA_RMS_BF16_MUL_ADD_BF16,
    NABLA_CUDA_RMS_VARIANTS,
};

struct nabla_cuda_rows_plan {
    int variant;   // RMS: nabla_cuda_rms_variant; NORM: 0 plain, 1 weight, 2 weight and bias
    nabla_cuda_rms_shape shape;
    nabla_cuda_grid grid;
    nabla_cuda_rows_args args;
};

// Shape of an RMS normalization of x into dst, with an optional weight and bias.
nabla_cuda_rms_shape nabla_cuda_rms_shape_for(const nabla_tensor * x, const void * dst, const nabla_tensor * weight,
                                              const nabla_tensor * bias);

nabla_cuda_rows_plan nabla_cuda_plan_rms_norm(const nabla_tensor * dst);
nabla_cuda_rows_plan nabla_cuda_plan_fused_norm_scale(const nabla_tensor * rms_norm, const nabla_tensor * scale);
// add null: RMS_NORM then MUL; else RMS_NORM, MUL, ADD
nabla_cuda_rows_plan nabla_cuda_plan_fused_rms_norm_mul(const nabla_tensor * rms_norm, const nabla_tensor * mul,
                                                        const nabla_tensor * add);
nabla_cuda_rows_plan nabla_cuda_plan_norm(const nabla_tensor * norm, const nabla_tensor * mul,
                                          const nabla_tensor * add);
nabla_cuda_rows_plan nabla_cuda_plan_l2_norm(const nabla_tensor * dst);

struct nabla_cuda_group_norm_plan {
    int block;
    size_t shmem;
    uint32_t blocks;
    nabla_cuda_group_norm_args args;
};
nabla_cuda_group_norm_plan nabla_cuda_plan_group_norm(const nabla_tensor * dst);

struct nabla_cuda_norm_back_plan {
    int block;
    uint32_t rows;
    nabla_cuda_norm_back_args args;
};
nabla_cuda_norm_back_plan nabla_cuda_plan_rms_norm_back(const nabla_tensor * dst);

// Launchers (norm-*.cu).
using nabla_cuda_rows_launch_fn = void (*)(const nabla_cuda_rows_plan & plan, cudaStream_t stream);
template <int variant> void nabla_cuda_rms_norm_launch(const nabla_cuda_rows_plan & plan, cudaStream_t stream);
nabla_cuda_rows_launch_fn nabla_cuda_rms_norm_launcher(int variant);
void nabla_cuda_norm_launch(const nabla_cuda_rows_plan & plan, cudaStream_t stream);
void nabla_cuda_l2_norm_launch(const nabla_cuda_rows_plan & plan, cudaStream_t stream);
void nabla_cuda_group_norm_launch(const nabla_cuda_group_norm_plan & plan, cudaStream_t stream);
void nabla_cuda_rms_norm_back_launch(const nabla_cuda_norm_back_plan & plan, cudaStream_t stream);
