// The launcher table of the quantized tile products: 16 widths by both variants per weight type.
// Naming every launcher here makes a missing instance a link error.
#include "cuda-mmq-entry.h"

#include <utility>

namespace {

constexpr int NWIDTHS = 16;

template <int type, bool fallback, int... i>
constexpr void fill(nabla_cuda_mmq_launch_fn * row, std::integer_sequence<int, i...>) {
    ((row[i] = &launch_mul_mat_q<type, 8 * (i + 1), fallback>), ...);
}

struct type_row {
    nabla_type type;
    nabla_cuda_mmq_launch_fn fn[2][NWIDTHS];   // [fallback][J / 8 - 1]
};

template <int type> type_row row() {
    type_row r{(nabla_type) type, {}};
    fill<type, false>(r.fn[0], std::make_integer_sequence<int, NWIDTHS>());
    fill<type, true>(r.fn[1], std::make_integer_sequence<int, NWIDTHS>());
    return r;
}

const type_row rows[] = {row<NABLA_TYPE_Q4_0>()};

}   // namespace

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher(nabla_type type, int J, bool fallback) {
    if (J < 8 || J > 128 || J % 8 != 0) {
        return nullptr;
    }
    for (const type_row & r : rows) {
        if (r.type == type) {
            return r.fn[fallback ? 1 : 0][J / 8 - 1];
        }
    }
    return nullptr;
}

template void mmq_type_entry<NABLA_TYPE_Q4_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
