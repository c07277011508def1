#pragma once
// The rotary embedding's decisions as plain host functions: kernel by mode, type pair, checks
// (fatal, in the order the entries make them), YaRN correction dims, theta scale and the launch
// shape; and the same for the fused RMS norm, multiply and rotate kernel.
#include "ops/convert/cuda-convert-threads.h"
#include "cuda-rope-threads.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

struct nabla_cuda_rope_plan;
using nabla_cuda_rope_launch_fn = void (*)(const nabla_cuda_rope_plan & plan, cudaStream_t stream);

struct nabla_cuda_rope_plan {
    int kernel;   // nabla_cuda_rope_kernel
    bool forward;
    nabla_type src_type, dst_type;
    nabla_cuda_grid grid;   // (rows, pair groups of 256, 1); blocks of (1, 256, 1)
    nabla_cuda_rope_launch_fn fn;
    nabla_cuda_rope_args args;
};

// The kernel a mode selects.
int nabla_cuda_rope_kernel_of(int mode);

// dst a ROPE or ROPE_BACK node; set_rows (forward only) the SET_ROWS node that receives the rows.
nabla_cuda_rope_plan nabla_cuda_plan_rope(const nabla_tensor * dst, const nabla_tensor * set_rows, bool forward);

struct nabla_cuda_norm_rope_plan;
using nabla_cuda_norm_rope_launch_fn = void (*)(const nabla_cuda_norm_rope_plan & plan, cudaStream_t stream);

struct nabla_cuda_norm_rope_plan {
    bool half;   // the output is an f16 SET_ROWS destination
    int block;
    size_t shmem;
    nabla_cuda_grid grid;
    nabla_cuda_norm_rope_launch_fn fn;
    nabla_cuda_norm_rope_args args;
};

nabla_cuda_norm_rope_plan nabla_cuda_plan_fused_rms_norm_mul_rope(const nabla_tensor * rms_norm,
                                                                  const nabla_tensor * mul, const nabla_tensor * rope,
                                                                  const nabla_tensor * set_rows);

// Launchers (rope-*.cu): one per kernel and type pair; forward or back and the frequency
// factors pick the instance at launch.
template <int K, int T, int D> void nabla_cuda_rope_launch(const nabla_cuda_rope_plan & plan, cudaStream_t stream);
// The launcher of a kernel and pair; null when the pair has no instance.
nabla_cuda_rope_launch_fn nabla_cuda_rope_launcher(int kernel, nabla_type src, nabla_type dst);
template <typename T> void rms_norm_mul_rope_f32_cuda(const nabla_cuda_norm_rope_plan & plan, cudaStream_t stream);
