// The implicit GEMM launchers: the kernel-size instance of a node (instances in
// template-instances/conv*-igemm-*.cu, compiled in parallel).
#include "cuda-conv-igemm.cuh"

template <bool tensor_cores>
void conv2d_implicit_gemm_launch(const half * x_half, const half * kernel_f16, float * out, const conv_params & p,
                                 int S, dim3 grid, dim3 block, cudaStream_t stream) {
    const uint3 fd_kw = nabla_cuda_fastdiv_init((uint64_t) p.KW);
    const uint3 fd_khkw = nabla_cuda_fastdiv_init((uint64_t) (p.KH * p.KW));
    if (p.KW == 3 && p.KH == 3) {
        conv2d_igemm_instance_launch<3, 3, tensor_cores>(x_half, kernel_f16, out, p, S, fd_kw, fd_khkw, grid, block,
                                                         stream);
    } else if (p.KW == 1 && p.KH == 1) {
        conv2d_igemm_instance_launch<1, 1, tensor_cores>(x_half, kernel_f16, out, p, S, fd_kw, fd_khkw, grid, block,
                                                         stream);
    } else {
        conv2d_igemm_instance_launch<0, 0, tensor_cores>(x_half, kernel_f16, out, p, S, fd_kw, fd_khkw, grid, block,
                                                         stream);
    }
}

template <bool tensor_cores>
void conv3d_implicit_gemm_launch(const half * x_half, const half * kernel_f16, float * out, const conv3d_params & p,
                                 int S, dim3 grid, dim3 block, cudaStream_t stream) {
    const bool vec = nabla_cuda_conv_a_vector(kernel_f16, p.IC * p.KD * p.KH * p.KW);
    if (p.KW == 3 && p.KH == 3 && p.KD == 3) {
        conv3d_igemm_instance_launch<3, 3, 3, tensor_cores>(x_half, kernel_f16, out, p, S, vec, grid, block, stream);
    } else if (p.KW == 1 && p.KH == 1 && p.KD == 3) {
        conv3d_igemm_instance_launch<1, 1, 3, tensor_cores>(x_half, kernel_f16, out, p, S, vec, grid, block, stream);
    } else if (p.KW == 1 && p.KH == 1 && p.KD == 1) {
        conv3d_igemm_instance_launch<1, 1, 1, tensor_cores>(x_half, kernel_f16, out, p, S, vec, grid, block, stream);
    } else {
        conv3d_igemm_instance_launch<0, 0, 0, tensor_cores>(x_half, kernel_f16, out, p, S, vec, grid, block, stream);
    }
}

template void conv2d_implicit_gemm_launch<true>(const half *, const half *, float *, const conv_params &, int, dim3,
                                                dim3, cudaStream_t);
template void conv2d_implicit_gemm_launch<false>(const half *, const half *, float *, const conv_params &, int, dim3,
                                                 dim3, cudaStream_t);
template void conv3d_implicit_gemm_launch<true>(const half *, const half *, float *, const conv3d_params &, int, dim3,
                                                dim3, cudaStream_t);
template void conv3d_implicit_gemm_launch<false>(const half *, const half *, float *, const conv3d_params &, int, dim3,
                                                 dim3, cudaStream_t);

template <bool tc> static const void * conv_gemm_kernel_of(bool three_d, nabla_cuda_conv_instance instance) {
    if (!three_d) {
        switch (instance) {
            case NABLA_CUDA_CONV_K3X3: return conv2d_igemm_instance_kernel<3, 3, tc>();
            case NABLA_CUDA_CONV_K1X1: return conv2d_igemm_instance_kernel<1, 1, tc>();
            case NABLA_CUDA_CONV_KANY: return conv2d_igemm_instance_kernel<0, 0, tc>();
            default: return nullptr;
        }
    }
    switch (instance) {
        case NABLA_CUDA_CONV_K3X3X3: return conv3d_igemm_instance_kernel<3, 3, 3, tc>();
        case NABLA_CUDA_CONV_K1X1X3: return conv3d_igemm_instance_kernel<1, 1, 3, tc>();
        case NABLA_CUDA_CONV_K1X1X1: return conv3d_igemm_instance_kernel<1, 1, 1, tc>();
        case NABLA_CUDA_CONV_KANY: return conv3d_igemm_instance_kernel<0, 0, 0, tc>();
        default: return nullptr;
    }
}

const void * nabla_cuda_conv_gemm_kernel(bool three_d, nabla_cuda_conv_instance instance, bool tensor_cores) {
    return tensor_cores ? conv_gemm_kernel_of<true>(three_d, instance) : conv_gemm_kernel_of<false>(three_d, instance);
}
