// The TRI kernels (three element types, four splits) and the FILL kernels (float and half).
#include "core/cuda-launch.cuh"
#include "cuda-tri-fill.h"

// Block (x, y, z): row x of matrix (y, z).
template <int type, bool keep_lower, int offset>
static __global__ void tri_kernel(const typename nabla_cuda_elem<type>::storage * src,
                                  typename nabla_cuda_elem<type>::storage * dst, const int64_t ne0, const int64_t ne1,
                                  const int64_t ne2, const int64_t ne3, const int64_t s00, const int64_t s01,
                                  const int64_t s02, const int64_t s03, const int64_t s0, const int64_t s1,
                                  const int64_t s2, const int64_t s3) {
    const int64_t i1 = blockIdx.x, i2 = blockIdx.y, i3 = blockIdx.z;
    if (i1 >= ne1 || i2 >= ne2 || i3 >= ne3) {
        return;
    }
    (void) s00;
    (void) s0;
    nabla_cuda_tri_row_thread<type, keep_lower, offset>(
        src + i1 * s01 + i2 * s02 + i3 * s03, dst + i1 * s1 + i2 * s2 + i3 * s3, i1, ne0, threadIdx.x, blockDim.x);
}

template <int type, bool keep_lower, int offset>
static void tri_launch(const void * src, void * dst, const nabla_cuda_tri_plan & p, cudaStream_t stream) {
    using T = typename nabla_cuda_elem<type>::storage;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(tri_kernel<type, keep_lower, offset>, params, (const T *) src, (T *) dst, p.ne[0], p.ne[1],
                             p.ne[2], p.ne[3], p.s0[0], p.s0[1], p.s0[2], p.s0[3], p.s[0], p.s[1], p.s[2], p.s[3]);
}

template <int type>
void launch_tri_kernel(const void * src, void * dst, const nabla_cuda_tri_plan & p, cudaStream_t stream) {
    if (p.split.keep_lower) {
        p.split.offset == 1 ? tri_launch<type, true, 1>(src, dst, p, stream)
                            : tri_launch<type, true, 0>(src, dst, p, stream);
    } else {
        p.split.offset == 1 ? tri_launch<type, false, 1>(src, dst, p, stream)
                            : tri_launch<type, false, 0>(src, dst, p, stream);
    }
}

template void launch_tri_kernel<NABLA_TYPE_F32>(const void *, void *, const nabla_cuda_tri_plan &, cudaStream_t);
template void launch_tri_kernel<NABLA_TYPE_F16>(const void *, void *, const nabla_cuda_tri_plan &, cudaStream_t);
template void launch_tri_kernel<NABLA_TYPE_BF16>(const void *, void *, const nabla_cuda_tri_plan &, cudaStream_t);

template <int type> static const void * tri_kernel_of(nabla_cuda_tri_split split) {
    if (split.keep_lower) {
        return split.offset == 1 ? (const void *) tri_kernel<type, true, 1> : (const void *) tri_kernel<type, true, 0>;
    }
    return split.offset == 1 ? (const void *) tri_kernel<type, false, 1> : (const void *) tri_kernel<type, false, 0>;
}

const void * nabla_cuda_tri_kernel(nabla_type type, nabla_cuda_tri_split split) {
    switch (type) {
        case NABLA_TYPE_F32: return tri_kernel_of<NABLA_TYPE_F32>(split);
        case NABLA_TYPE_F16: return tri_kernel_of<NABLA_TYPE_F16>(split);
        case NABLA_TYPE_BF16: return tri_kernel_of<NABLA_TYPE_BF16>(split);
        default: return nullptr;
    }
}

template <typename T> static __global__ void fill_kernel(T * dst, const int64_t n, const T value) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        dst[i] = value;
    }
}

void fill_f32_cuda(float * dst, const nabla_cuda_fill_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(fill_kernel<float>, params, dst, p.n, p.value);
}

void fill_f16_cuda(void * dst, const nabla_cuda_fill_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    __half_raw raw;
    raw.x = p.value_f16;
    nabla_cuda_kernel_launch(fill_kernel<half>, params, (half *) dst, p.n, half(raw));
}

const void * nabla_cuda_fill_kernel(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_F32: return (const void *) fill_kernel<float>;
        case NABLA_TYPE_F16: return (const void *) fill_kernel<half>;
        default: return nullptr;
    }
}
