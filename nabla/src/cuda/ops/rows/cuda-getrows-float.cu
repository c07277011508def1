// Row gathers of the scalar tables (f32, f16, bf16, i32, f8_e4m3) into the four destinations.
#include "cuda-getrows-kernels.cuh"

// One 16-byte copy kernel serves every aligned same-type gather of short rows.
static __global__ void k_get_rows_float_flat_vec(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_flat_thread<nabla_cuda_vec16, nabla_cuda_vec16>(nabla_cuda_pos_here(), a,
                                                                        [](nabla_cuda_vec16 v) { return v; });
}

template <int S, int D> static __global__ void k_get_rows_float(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_element_thread<S, D>(nabla_cuda_pos_here(), a);
}

template <int S, int D> static __global__ void k_get_rows_float_flat(const nabla_cuda_get_rows_args a) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    nabla_cuda_get_rows_flat_thread<src_t, dst_t>(nabla_cuda_pos_here(), a,
                                                  [](src_t v) { return nabla_cuda_cpy_convert<S, D>(v); });
}

template <int T> static __global__ void k_get_rows_float_vec(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_vec_thread(nabla_cuda_pos_here(), a, (int) sizeof(typename nabla_cuda_elem<T>::storage));
}

template <int S, int D, int N> static __global__ void k_get_rows_float_convert_vec(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_convert_vec_thread<S, D, N>(nabla_cuda_pos_here(), a);
}

template <int S, int D> void nabla_cuda_get_rows_float_launch(const nabla_cuda_get_rows_plan & p, cudaStream_t stream) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    if (!p.launch) {
        return;
    }
    const nabla_cuda_launch_params params = nabla_cuda_get_rows_params(p, stream);
    switch (p.kernel) {
        case nabla_cuda_get_rows_kernel::flat:
            nabla_cuda_kernel_launch(k_get_rows_float_flat<S, D>, params, p.args);
            return;
        case nabla_cuda_get_rows_kernel::flat_vec:
            if constexpr (S == D) {
                nabla_cuda_kernel_launch(k_get_rows_float_flat_vec, params, p.args);
            }
            return;
        case nabla_cuda_get_rows_kernel::vec:
            if constexpr (S == D) {
                nabla_cuda_kernel_launch(k_get_rows_float_vec<S>, params, p.args);
            }
            return;
        case nabla_cuda_get_rows_kernel::convert_vec:
            if constexpr (S != D) {
                constexpr int N = 16 / (sizeof(src_t) > sizeof(dst_t) ? sizeof(src_t) : sizeof(dst_t));
                nabla_cuda_kernel_launch(k_get_rows_float_convert_vec<S, D, N>, params, p.args);
            }
            return;
        default: nabla_cuda_kernel_launch(k_get_rows_float<S, D>, params, p.args); return;
    }
}

NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_float_launch, NABLA_TYPE_F32)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_float_launch, NABLA_TYPE_F16)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_float_launch, NABLA_TYPE_BF16)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_float_launch, NABLA_TYPE_I32)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_float_launch, NABLA_TYPE_F8_E4M3)
