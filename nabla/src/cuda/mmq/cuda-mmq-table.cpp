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
    row<NABLA_TYPE_Q5_0>(),
    row<NABLA_TYPE_Q5_1>(),
    row<NABLA_TYPE_Q8_0>(),
};

// The gate-fused launchers: whole 128-row tiles, 16 widths per type with fused instances.
struct gated_row {
    nabla_type type;
    nabla_cuda_mmq_launch_fn fn[NWIDTHS];   // [J / 8 - 1]
    const void * (*kernel[NWIDTHS])();
};

template <int type, int... i> gated_row make_gated_row(std::integer_sequence<int, i...>) {
    return {
        (nabla_type) type, {&launch_mul_mat_q_gated<type, 8 * (i + 1)>...}, {&mmq_gated_kernel<type, 8 * (i + 1)>...}};
}

template <int type> gated_row gated() { return make_gated_row<type>(std::make_integer_sequence<int, NWIDTHS>()); }

const gated_row gated_rows[] = {
    gated<NABLA_TYPE_Q8_0>(),
};

const gated_row * gated_row_of(nabla_type type) {
    for (const gated_row & r : gated_rows) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

bool width_ok(int J) { return J >= 8 && J <= 128 && J % 8 == 0; }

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

bool nabla_cuda_mmq_has_gated(nabla_type type) { return gated_row_of(type) != nullptr; }

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_gated_launcher(nabla_type type, int J) {
    const gated_row * r = gated_row_of(type);
    return r && width_ok(J) ? r->fn[J / 8 - 1] : nullptr;
}

const void * nabla_cuda_mmq_gated_kernel_of(nabla_type type, int J) {
    const gated_row * r = gated_row_of(type);
    return r && width_ok(J) ? r->kernel[J / 8 - 1]() : nullptr;
}

template void mmq_type_entry<NABLA_TYPE_Q4_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q5_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q5_1>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q8_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
