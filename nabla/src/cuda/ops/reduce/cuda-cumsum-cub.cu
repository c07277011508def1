// The CUMSUM kernels that take CUB (its device scan per row and the 256-thread block scan) and the
// launcher of every method; the warp-scan kernel, which needs no CUB, is cumsum.cu's so that the
// host emulator of the tests can run it. Built with flush-to-zero arithmetic.
#include "core/cuda-device-code.cuh"
#include "cuda-cumsum.h"

#include <cub/cub.cuh>

// One block per row; tiles of 1024 elements (four per thread) with a carry between them.
template <typename T, int block_size>
static __global__ void cumsum_cub_kernel(const T * __restrict__ src, T * __restrict__ dst, const int64_t ne00,
                                         const int64_t ne01, const int64_t ne02, const int64_t ne03, const int64_t s01,
                                         const int64_t s02, const int64_t s03, const int64_t s1, const int64_t s2,
                                         const int64_t s3) {
    using block_scan = cub::BlockScan<T, block_size>;
    __shared__ typename block_scan::TempStorage temp_storage;
    __shared__ T block_carry;

    const int64_t i1 = blockIdx.x, i2 = blockIdx.y, i3 = blockIdx.z;
    if (i1 >= ne01 || i2 >= ne02 || i3 >= ne03) {
        return;
    }
    const T * x = src + i1 * s01 + i2 * s02 + i3 * s03;
    T * y = dst + i1 * s1 + i2 * s2 + i3 * s3;
    const int t = threadIdx.x;
    if (t == 0) {
        block_carry = 0;
    }
    __syncthreads();
    for (int64_t start = 0; start < ne00; start += 4 * block_size) {
        T r[4];
        T run = 0;
        for (int k = 0; k < 4; ++k) {
            const int64_t i = start + 4 * t + k;
            run += i < ne00 ? x[i] : T(0);
            r[k] = run;
        }
        T prefix, total;
        block_scan(temp_storage).InclusiveSum(r[3], prefix, total);
        const T offset = (prefix - r[3]) + block_carry;
        for (int k = 0; k < 4; ++k) {
            const int64_t i = start + 4 * t + k;
            if (i < ne00) {
                y[i] = offset + r[k];
            }
        }
        __syncthreads();
        if (t == 0) {
            block_carry += total;
        }
    }
}

void cumsum_f32_launch(nabla_backend_cuda_context & ctx, const float * src, float * dst,
                       const nabla_cuda_cumsum_plan & p, const size_t nb0[4], const size_t nb[4], cudaStream_t stream) {
    switch (p.method) {
        case NABLA_CUDA_CUMSUM_DEVICE_SCAN: {
            nabla_cuda_pool & pool = pool_current(ctx);
            const int64_t ne01 = p.ne[1], ne02 = p.ne[2];
            for (int64_t i = 0; i < p.nrows; ++i) {
                const int64_t i1 = i % ne01, i2 = (i / ne01) % ne02, i3 = i / (ne01 * ne02);
                const float * x = (const float *) ((const char *) src + i1 * nb0[1] + i2 * nb0[2] + i3 * nb0[3]);
                float * y = (float *) ((char *) dst + i1 * nb[1] + i2 * nb[2] + i3 * nb[3]);
                size_t bytes = 0;
                cub::DeviceScan::InclusiveSum(nullptr, bytes, x, y, p.ne[0], stream);
                nabla_cuda_pool_alloc<uint8_t> storage(pool, bytes);
                cub::DeviceScan::InclusiveSum(storage.get(), bytes, x, y, p.ne[0], stream);
            }
            break;
        }
        case NABLA_CUDA_CUMSUM_BLOCK_SCAN:
            cumsum_cub_kernel<float, NABLA_CUDA_CUMSUM_CUB_THREADS><<<p.grid, p.block, 0, stream>>>(
                src, dst, p.ne[0], p.ne[1], p.ne[2], p.ne[3], p.s0[1], p.s0[2], p.s0[3], p.s[1], p.s[2], p.s[3]);
            break;
        case NABLA_CUDA_CUMSUM_WARP_SCAN: cumsum_f32_warp_scan_launch(src, dst, p, stream); break;
    }
}

const void * nabla_cuda_cumsum_kernel(nabla_cuda_cumsum_method method) {
    switch (method) {
        case NABLA_CUDA_CUMSUM_BLOCK_SCAN:
            return (const void *) cumsum_cub_kernel<float, NABLA_CUDA_CUMSUM_CUB_THREADS>;
        case NABLA_CUDA_CUMSUM_WARP_SCAN: return nabla_cuda_cumsum_warp_scan_kernel();
        default: return nullptr;
    }
}
