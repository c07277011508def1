#pragma once
// The CUDA backend's CUMSUM: the inclusive prefix sum of every F32 row. The plan chooses between
// CUB's device-wide scan (one row at a time), a 256-thread block scan with a carry between 1024-
// element tiles, and a block kernel with its own warp-level scan for short or unpacked rows.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

enum nabla_cuda_cumsum_method {
    NABLA_CUDA_CUMSUM_DEVICE_SCAN,   // cub::DeviceScan, one launch per row
    NABLA_CUDA_CUMSUM_BLOCK_SCAN,    // cumsum_cub_kernel, 256 threads
    NABLA_CUDA_CUMSUM_WARP_SCAN,     // cumsum_kernel, B threads
};

struct nabla_cuda_cumsum_plan {
    nabla_cuda_cumsum_method method;
    int64_t ne[4];
    int64_t nrows;
    int64_t s0[4];   // source strides in floats
    int64_t s[4];    // destination strides in floats
    dim3 grid;       // (ne01, ne02, ne03) for both block kernels
    dim3 block;
    size_t smem;   // dynamic shared memory of the warp-scan kernel
};

// The block-scan kernel's tile: 256 threads of four elements.
constexpr int NABLA_CUDA_CUMSUM_CUB_THREADS = 256;

// The method, geometry and shared memory for dst (its src[0] the rows) on device dev. Rows are
// packed when the elements of every source and destination row are adjacent; only packed rows
// take the device scan or the block scan. dst must have at least one row.
nabla_cuda_cumsum_plan nabla_cuda_plan_cumsum(const nabla_tensor * dst, const nabla_cuda_device_entry & dev);

// The launcher of every method (cumsum-cub.cu); the device scan takes its temporary storage from the
// context's pool.
void cumsum_f32_launch(nabla_backend_cuda_context & ctx, const float * src, float * dst,
                       const nabla_cuda_cumsum_plan & plan, const size_t nb0[4], const size_t nb[4],
                       cudaStream_t stream);
const void * nabla_cuda_cumsum_kernel(nabla_cuda_cumsum_method method);
// The warp-scan method alone (cumsum.cu, no CUB): what cumsum_f32_launch runs for it.
void cumsum_f32_warp_scan_launch(const float * src, float * dst, const nabla_cuda_cumsum_plan & plan,
                                 cudaStream_t stream);
const void * nabla_cuda_cumsum_warp_scan_kernel();

// Fatal when the types differ ("src0->type == dst->type"), are not F32 ("fatal error"), or when a
// row's elements are not adjacent in the source or destination, which the CPU refuses too.
void nabla_cuda_op_cumsum(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
