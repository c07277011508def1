// The concatenation kernels for carriers of 1, 2, 4 and 8 bytes.
#include "core/cuda-launch.cuh"
#include "cuda-concat-plan.h"

template <typename T, int dim>
static __global__ void concat_cont(const T * __restrict__ x, const T * __restrict__ y, T * __restrict__ dst,
                                   const int64_t ne00, const int64_t ne01, const int64_t ne02, const int64_t ne0,
                                   const int64_t ne1, const int64_t ne2) {
    const int64_t n = ne0 * ne1 * ne2;
    for (int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x; i < n; i += (int64_t) blockDim.x * gridDim.x) {
        nabla_cuda_concat_cont_elem<T>(dim, i, x, y, dst, ne00, ne01, ne02, ne0, ne1, ne2);
    }
}

template <typename T, int dim>
static __global__ void concat_non_cont(const char * __restrict__ src0, const char * __restrict__ src1,
                                       char * __restrict__ dst, const nabla_cuda_concat_strided_args a) {
    for (int64_t i3 = blockIdx.z; i3 < a.ne3; i3 += gridDim.z) {
        for (int64_t i2 = blockIdx.y; i2 < a.ne2; i2 += gridDim.y) {
            for (int64_t i1 = blockIdx.x; i1 < a.ne1; i1 += gridDim.x) {
                nabla_cuda_concat_strided_row<T>(dim, i1, i2, i3, threadIdx.x, blockDim.x, src0, src1, dst, a);
            }
        }
    }
}

template <typename T, int dim>
static void concat_slices(const nabla_cuda_concat_plan & p, const char * src0, const char * src1, char * dst,
                          cudaStream_t stream) {
    for (int64_t i3 = 0; i3 < p.ne3; ++i3) {
        const T * x = (const T *) (src0 + i3 * p.nb03);
        const T * y = (const T *) (src1 + i3 * p.nb13);
        T * d = (T *) (dst + i3 * p.nb3);
        if (dim == 0) {
            const nabla_cuda_launch_params params = {dim3(p.grid.x), dim3(NABLA_CUDA_CONCAT_BLOCK), 0, stream};
            nabla_cuda_kernel_launch(concat_cont<T, dim>, params, x, y, d, p.ne00c, p.ne01, p.ne02, p.ne0c, p.ne1,
                                     p.ne2);
        } else {
            concat_cont<T, dim><<<p.grid.x, NABLA_CUDA_CONCAT_BLOCK, 0, stream>>>(x, y, d, p.ne00c, p.ne01, p.ne02,
                                                                                  p.ne0c, p.ne1, p.ne2);
        }
    }
}

template <typename T>
void concat_cuda(const nabla_cuda_concat_plan & p, const char * src0, const char * src1, char * dst,
                 cudaStream_t stream) {
    if (p.path == nabla_cuda_concat_path::dense) {
        switch (p.dim) {
            case 0: concat_slices<T, 0>(p, src0, src1, dst, stream); return;
            case 1: concat_slices<T, 1>(p, src0, src1, dst, stream); return;
            default: concat_slices<T, 2>(p, src0, src1, dst, stream); return;
        }
    }
    const dim3 grid(p.grid.x, p.grid.y, p.grid.z);
    switch (p.dim) {
        case 0: concat_non_cont<T, 0><<<grid, NABLA_CUDA_CONCAT_BLOCK, 0, stream>>>(src0, src1, dst, p.strided); return;
        case 1: concat_non_cont<T, 1><<<grid, NABLA_CUDA_CONCAT_BLOCK, 0, stream>>>(src0, src1, dst, p.strided); return;
        case 2: concat_non_cont<T, 2><<<grid, NABLA_CUDA_CONCAT_BLOCK, 0, stream>>>(src0, src1, dst, p.strided); return;
        default:
            concat_non_cont<T, 3><<<grid, NABLA_CUDA_CONCAT_BLOCK, 0, stream>>>(src0, src1, dst, p.strided);
            return;
    }
}

template void concat_cuda<uint8_t>(const nabla_cuda_concat_plan &, const char *, const char *, char *, cudaStream_t);
template void concat_cuda<uint16_t>(const nabla_cuda_concat_plan &, const char *, const char *, char *, cudaStream_t);
template void concat_cuda<uint32_t>(const nabla_cuda_concat_plan &, const char *, const char *, char *, cudaStream_t);
template void concat_cuda<uint64_t>(const nabla_cuda_concat_plan &, const char *, const char *, char *, cudaStream_t);
