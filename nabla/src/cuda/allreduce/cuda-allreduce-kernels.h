#pragma once
// Launches of the all-reduce kernels, one instance per transport: the chunked exchange through
// mapped host staging with arrival flags, and the copy-engine path's add.
#include "cuda-allreduce-plan.h"

#include <cuda_runtime_api.h>

struct nabla_cuda_ar_kernel_args {
    void * data = nullptr;   // read and written in place
    void * own_stage = nullptr;
    const void * peer_stage = nullptr;
    int n = 0;
    int * own_cell = nullptr;
    int * peer_cell = nullptr;
    int sequence = 0;
};

struct nabla_cuda_ar_add_args {
    void * dst = nullptr;
    const void * src = nullptr;
    int n = 0;
};

// Enqueue only; the caller checks the launch.
void nabla_cuda_ar_launch_kernel(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_kernel_args & a,
                                 cudaStream_t stream);
void nabla_cuda_ar_launch_add(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_add_args & a,
                              cudaStream_t stream);
