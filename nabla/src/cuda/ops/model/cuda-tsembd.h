#pragma once
// The CUDA backend's TIMESTEP_EMBEDDING: each timestep t becomes a row of dim sinusoids, cos(t w_i)
// in the first half and sin(t w_i) in the second, w_i = max_period^(-i / half), and a trailing 0
// for an odd dim. The plan is a host function; what one thread writes is written once for the
// device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "ops/elementwise/cuda-unary-elem.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <stdint.h>

#define NABLA_CUDA_LN_2 0.69314718f

struct nabla_cuda_tsembd_plan {
    int nb1;   // destination row stride in bytes
    int dim;   // embedding width
    int max_period;
    dim3 grid;   // (ceil(((dim + 1) / 2) / 256), timesteps, 1), blocks of 256 threads
};

// Fatal unless source and destination are F32 ("src0->type == NABLA_TYPE_F32", "dst->type ==
// NABLA_TYPE_F32"), unless the rows hold dim elements ("dim <= dst->ne[0]"), unless the
// timesteps fit grid y ("n <= 65535") and the row stride an int ("dst->nb[1] <= INT32_MAX").
// Whether the planner below takes a TIMESTEP_EMBEDDING node: f32 in and out, an embedding width
// within the row, at most 65535 timesteps (one grid row each) and a row stride within 32 bits.
bool nabla_cuda_timestep_embedding_supported(const nabla_tensor * node);
nabla_cuda_tsembd_plan nabla_cuda_plan_timestep_embedding(const nabla_tensor * dst);

// What thread i of row r writes: the cosine and sine pair of factor i, or the trailing 0.
NABLA_HOST_DEVICE inline void nabla_cuda_tsembd_thread(const float * timesteps, char * dst, int nb1, int dim,
                                                       int max_period, int i, int r) {
    float * row = (float *) (dst + (int64_t) r * nb1);
    const int half = dim / 2;
    if (dim % 2 != 0 && i == half) {
        row[2 * half] = 0.0f;
    }
    if (i >= half) {
        return;
    }
    const float ln_period = nabla_cuda_log2_fast((float) max_period) * NABLA_CUDA_LN_2;
    const float w = nabla_cuda_exp_fast(-ln_period * (float) i / (float) half);
    const float arg = timesteps[r] * w;
    row[i] = nabla_cuda_fcos(arg);
    row[i + half] = nabla_cuda_fsin(arg);
}

// The launcher (tsembd.cu).
void timestep_embedding_f32_cuda(const float * timesteps, float * dst, const nabla_cuda_tsembd_plan & p,
                                 cudaStream_t stream);
const void * nabla_cuda_tsembd_kernel();

void nabla_cuda_op_timestep_embedding(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
