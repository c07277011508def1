// The launcher and kernel tables of the quantized tile products: 16 widths by both variants per
// weight type. Naming every launcher and kernel pair here makes a missing instance a link error.
#include "cuda-mmq-entry.h"

#include <utility>

namespace {

constexpr int NWIDTHS = 16;

struct type_row {
    nabla_type type;
    nabla_cuda_mmq_launch_fn fn[2][NWIDTHS];   // [fallback][J / 8 - 1]
    nabla_cuda_mmq_kernel_pair (*kernels[2][NWIDTHS])();
};

template <int type, bool fallback, int... i> void fill(type_row & r, std::integer_sequence<int, i...>) {
    ((r.fn[fallback][i] = &launch_mul_mat_q<type, 8 * (i + 1), fallback>), ...);
    ((r.kernels[fallback][i] = &mmq_kernels<type, 8 * (i + 1), fallback>), ...);
}

template <int type> type_row row() {
    type_row r{(nabla_type) type, {}, {}};
    fill<type, false>(r, std::make_integer_sequence<int, NWIDTHS>());
    fill<type, true>(r, std::make_integer_sequence<int, NWIDTHS>());
    return r;
}

const type_row rows[] = {
    row<NABLA_TYPE_Q4_0>(),
    row<NABLA_TYPE_Q4_1>(),
    row<NABLA_TYPE_Q1_0>(),
    row<NABLA_TYPE_Q2_0>(),
    row<NABLA_TYPE_IQ2_XXS>(),   // 16
    row<NABLA_TYPE_IQ2_XS>(),    // 17
    row<NABLA_TYPE_IQ2_S>(),     // 22
    row<NABLA_TYPE_IQ1_M>(),     // 29
};

const type_row * row_of(nabla_type type, int J) {
    if (J < 8 || J > 128 || J % 8 != 0) {
        return nullptr;
    }
    for (const type_row & r : rows) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

}   // namespace

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher(nabla_type type, int J, bool fallback) {
    const type_row * r = row_of(type, J);
    return r ? r->fn[fallback][J / 8 - 1] : nullptr;
}

nabla_cuda_mmq_kernel_pair nabla_cuda_mmq_kernels_of(nabla_type type, int J, bool fallback) {
    const type_row * r = row_of(type, J);
    return r ? r->kernels[fallback][J / 8 - 1]() : nabla_cuda_mmq_kernel_pair{nullptr, nullptr};
}

template void mmq_type_entry<NABLA_TYPE_Q4_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q4_1>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q1_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q2_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_XXS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_XS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_S>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_M>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
