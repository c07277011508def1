// The fast Walsh-Hadamard transform kernels and their 16 instances (8 row lengths, f32 and f16
// rows). Each row is transformed in shared memory by the host-device stages and scaled on store.
#include "core/cuda-launch.cuh"
#include "ops/convert/cuda-cpy-elem.h"
#include "cuda-fwht-threads.h"
#include "cuda-fwht.h"

namespace {

constexpr int rows_per_warp_block = 4;

// One warp per row, four rows per block; the lanes of a row meet between stages.
template <int n, int type>
__global__ void fwht_cuda(const typename nabla_cuda_elem<type>::storage * x, float * dst, const int64_t nrows,
                          const float scale) {
    constexpr int lanes = nabla_cuda_fwht_warp_size;
    static_assert(n % (2 * lanes) == 0, "every lane takes whole pairs");
    __shared__ float rows[rows_per_warp_block][n];
    const int64_t row = (int64_t) blockIdx.x * rows_per_warp_block + threadIdx.y;
    if (row >= nrows) {
        return;   // the whole warp: no other warp waits for it
    }
    const int lane = threadIdx.x;
    float * v = rows[threadIdx.y];
    const typename nabla_cuda_elem<type>::storage * xr = x + row * n;
    for (int i = lane; i < n; i += lanes) {
        v[i] = nabla_cuda_elem_to_f32<type>(xr[i]);
    }
    __syncwarp();
    for (int h = 1; h < n; h <<= 1) {
        nabla_cuda_fwht_stage(v, n, h, lane, lanes);
        __syncwarp();
    }
    float * yr = dst + row * n;
    for (int i = lane; i < n; i += lanes) {
        yr[i] = v[i] * scale;
    }
}

// One block per row.
template <int n, int block_size, int type>
__global__ void fwht_cuda_block(const typename nabla_cuda_elem<type>::storage * x, float * dst, const int64_t nrows,
                                const float scale) {
    static_assert(n % (2 * block_size) == 0, "every thread takes whole pairs");
    __shared__ float v[n];
    const int64_t row = blockIdx.x;
    if (row >= nrows) {
        return;   // the whole block
    }
    const typename nabla_cuda_elem<type>::storage * xr = x + row * n;
    for (int i = threadIdx.x; i < n; i += block_size) {
        v[i] = nabla_cuda_elem_to_f32<type>(xr[i]);
    }
    __syncthreads();
    for (int h = 1; h < n; h <<= 1) {
        nabla_cuda_fwht_stage(v, n, h, threadIdx.x, block_size);
        __syncthreads();
    }
    float * yr = dst + row * n;
    for (int i = threadIdx.x; i < n; i += block_size) {
        yr[i] = v[i] * scale;
    }
}

template <int n, int type> const void * kernel_of() {
    if constexpr (n <= 512) {
        return (const void *) fwht_cuda<n, type>;
    } else {
        return (const void *) fwht_cuda_block<n, nabla_cuda_fwht_block_threads, type>;
    }
}

template <int n, int type>
void fwht_launch(const void * x, float * dst, const nabla_cuda_fwht_plan & plan, cudaStream_t stream) {
    using T = typename nabla_cuda_elem<type>::storage;
    const nabla_cuda_launch_params params = {plan.grid, plan.block, 0, stream};
    if constexpr (n <= 512) {
        nabla_cuda_kernel_launch(fwht_cuda<n, type>, params, (const T *) x, dst, plan.nrows, plan.scale);
    } else {
        nabla_cuda_kernel_launch(fwht_cuda_block<n, nabla_cuda_fwht_block_threads, type>, params, (const T *) x, dst,
                                 plan.nrows, plan.scale);
    }
}

struct instance {
    nabla_type type;
    int n;
    nabla_cuda_fwht_launch_fn launch;
    const void * kernel;
};

template <int n, int type> instance row() { return {(nabla_type) type, n, fwht_launch<n, type>, kernel_of<n, type>()}; }

const instance instances[] = {
    row<64, NABLA_TYPE_F32>(),   row<128, NABLA_TYPE_F32>(),  row<256, NABLA_TYPE_F32>(),  row<512, NABLA_TYPE_F32>(),
    row<1024, NABLA_TYPE_F32>(), row<2048, NABLA_TYPE_F32>(), row<4096, NABLA_TYPE_F32>(), row<8192, NABLA_TYPE_F32>(),
    row<64, NABLA_TYPE_F16>(),   row<128, NABLA_TYPE_F16>(),  row<256, NABLA_TYPE_F16>(),  row<512, NABLA_TYPE_F16>(),
    row<1024, NABLA_TYPE_F16>(), row<2048, NABLA_TYPE_F16>(), row<4096, NABLA_TYPE_F16>(), row<8192, NABLA_TYPE_F16>(),
};

const instance * find(nabla_type type, int n) {
    for (const instance & r : instances) {
        if (r.type == type && r.n == n) {
            return &r;
        }
    }
    return nullptr;
}

}   // namespace

nabla_cuda_fwht_launch_fn nabla_cuda_fwht_launcher(nabla_type type, int n) {
    const instance * r = find(type, n);
    return r != nullptr ? r->launch : nullptr;
}

const void * nabla_cuda_fwht_kernel_of(nabla_type type, int n) {
    const instance * r = find(type, n);
    return r != nullptr ? r->kernel : nullptr;
}
