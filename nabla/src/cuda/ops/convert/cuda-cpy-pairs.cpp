// The copy's pair table: every (source, destination) pair a copy converts, with its launchers.
#include "cuda-cpy-kernels.h"

#include <climits>

namespace {

using kind = nabla_cuda_cpy_kind;

// The builders fill the row by position: contiguous, strided, tile, blocks. These fields share one
// pointer type, so a launcher in the wrong slot would still compile.
template <int s, int d> constexpr nabla_cuda_cpy_pair element() {
    return {(nabla_type) s,         (nabla_type) d, kind::element, &nabla_cuda_cpy_scalar_contiguous<s, d>,
            &cpy_scalar_cuda<s, d>, nullptr,        nullptr};
}

// A copy within one type. It has no contiguous launcher, because the same-type fast paths are
// expected to have run before the table is used.
template <int t> constexpr nabla_cuda_cpy_pair transposable() {
    return {(nabla_type) t, (nabla_type) t,         kind::transposable,
            nullptr,        &cpy_scalar_cuda<t, t>, &nabla_cuda_cpy_transpose<t>,
            nullptr};
}

// The source is fixed to f32, so other element types have no direct way into a block.
template <int t> constexpr nabla_cuda_cpy_pair quantize() {
    return {NABLA_TYPE_F32, (nabla_type) t, kind::quantize, nullptr, nullptr, nullptr, &nabla_cuda_cpy_f32_q<t>};
}

template <int t> constexpr nabla_cuda_cpy_pair dequantize() {
    return {(nabla_type) t, NABLA_TYPE_F32, kind::dequantize, nullptr, nullptr, nullptr, &nabla_cuda_cpy_q_f32<t>};
}

// Pairs are directional: f16 to E4M3 is listed, E4M3 to f16 is not, and IQ4_NL can be written but
// not read back to f32. The E4M3 copy is spelled out because no builder makes a byte_copy row.
// Naming a launcher here requires its instance in a kernel unit.
const nabla_cuda_cpy_pair pairs[] = {
    {NABLA_TYPE_F8_E4M3, NABLA_TYPE_F8_E4M3, kind::byte_copy, nullptr,
     &cpy_scalar_cuda<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F8_E4M3>, nullptr, nullptr},
    element<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(),
    element<NABLA_TYPE_F32, NABLA_TYPE_F8_E4M3>(),
    element<NABLA_TYPE_F16, NABLA_TYPE_F8_E4M3>(),
    element<NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3>(),
    transposable<NABLA_TYPE_F32>(),
    element<NABLA_TYPE_F32, NABLA_TYPE_BF16>(),
    element<NABLA_TYPE_F32, NABLA_TYPE_F16>(),
    quantize<NABLA_TYPE_Q8_0>(),
    quantize<NABLA_TYPE_Q4_0>(),
    quantize<NABLA_TYPE_Q4_1>(),
    quantize<NABLA_TYPE_Q5_0>(),
    quantize<NABLA_TYPE_Q5_1>(),
    quantize<NABLA_TYPE_IQ4_NL>(),
    dequantize<NABLA_TYPE_Q8_0>(),
    dequantize<NABLA_TYPE_Q4_0>(),
    dequantize<NABLA_TYPE_Q4_1>(),
    dequantize<NABLA_TYPE_Q5_0>(),
    dequantize<NABLA_TYPE_Q5_1>(),
    transposable<NABLA_TYPE_F16>(),
    element<NABLA_TYPE_F16, NABLA_TYPE_BF16>(),
    element<NABLA_TYPE_F16, NABLA_TYPE_F32>(),
    transposable<NABLA_TYPE_BF16>(),
    element<NABLA_TYPE_BF16, NABLA_TYPE_F16>(),
    element<NABLA_TYPE_BF16, NABLA_TYPE_F32>(),
    transposable<NABLA_TYPE_I32>(),
    transposable<NABLA_TYPE_I16>(),
    element<NABLA_TYPE_F32, NABLA_TYPE_I32>(),
    element<NABLA_TYPE_I32, NABLA_TYPE_F32>(),
};

}   // namespace

// The table has static storage, so the caller must not free it; n must not be null.
const nabla_cuda_cpy_pair * nabla_cuda_cpy_pairs(size_t * n) {
    *n = sizeof(pairs) / sizeof(pairs[0]);
    return pairs;
}

// Scans the rows in order. Since no pair is listed twice, the order of the rows does not affect
// the result.
const nabla_cuda_cpy_pair * nabla_cuda_cpy_find_pair(nabla_type src, nabla_type dst) {
    for (const nabla_cuda_cpy_pair & p : pairs) {
        if (p.src == src && p.dst == dst) {
            return &p;
        }
    }
    return nullptr;
}

// Columns go to x, rows to y and matrices to z, each rounded up so that a partial tile still gets
// a block: one column more than a tile gives x = 2.
nabla_cuda_grid nabla_cuda_cpy_tile_grid(int64_t A, int64_t B, int64_t M) {
    const int64_t grid_x = (B + NABLA_CUDA_TILE - 1) / NABLA_CUDA_TILE;
    // Checked in 64 bits, before the cast below could drop high bits.
    NABLA_ASSERT(grid_x <= INT_MAX);
    return {(uint32_t) grid_x, (uint32_t) ((A + NABLA_CUDA_TILE - 1) / NABLA_CUDA_TILE),
            (uint32_t) ((M + NABLA_CUDA_TILE_MATRICES - 1) / NABLA_CUDA_TILE_MATRICES)};
}
