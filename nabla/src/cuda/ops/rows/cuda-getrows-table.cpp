// The row gather's launcher table: every (table type, destination type) pair the planner accepts.
#include "cuda-getrows-kernels.h"

namespace {

// One table type with its launchers, one per destination. The slot order is a contract with
// nabla_cuda_get_rows_dst_index, whose result subscripts dst directly: reordering one side alone
// would run a kernel that writes another type.
struct launcher_row {
    nabla_type src;
    nabla_cuda_get_rows_launch_fn dst[4];   // i32, f32, f16, bf16
};

// Fills all four slots from one family L, so a listed table type accepts every destination in the
// row.
template <template <int, int> class L, int S> constexpr launcher_row row() {
    return {
        (nabla_type) S,
        {&L<S, NABLA_TYPE_I32>::fn, &L<S, NABLA_TYPE_F32>::fn, &L<S, NABLA_TYPE_F16>::fn, &L<S, NABLA_TYPE_BF16>::fn}};
}

// The launch functions are function templates, which cannot be passed as the template argument L;
// these class templates wrap them.
template <int S, int D> struct scalar {
    static void fn(const nabla_cuda_get_rows_plan & p, cudaStream_t s) { nabla_cuda_get_rows_float_launch<S, D>(p, s); }
};
template <int S, int D> struct blocks {
    static void fn(const nabla_cuda_get_rows_plan & p, cudaStream_t s) { nabla_cuda_get_rows_quant_launch<S, D>(p, s); }
};
template <int S, int D> struct super_blocks {
    static void fn(const nabla_cuda_get_rows_plan & p, cudaStream_t s) { nabla_cuda_get_rows_kq_launch<S, D>(p, s); }
};

// A source type appears in one row only, so the order of rows does not affect the lookup.
const launcher_row rows[] = {
    row<scalar, NABLA_TYPE_F32>(),           row<scalar, NABLA_TYPE_F16>(),
    row<scalar, NABLA_TYPE_BF16>(),          row<scalar, NABLA_TYPE_I32>(),
    row<scalar, NABLA_TYPE_F8_E4M3>(),       row<blocks, NABLA_TYPE_Q4_0>(),
    row<blocks, NABLA_TYPE_Q4_1>(),          row<blocks, NABLA_TYPE_Q5_0>(),
    row<blocks, NABLA_TYPE_Q5_1>(),          row<blocks, NABLA_TYPE_Q8_0>(),
    row<blocks, NABLA_TYPE_MXFP8>(),         row<blocks, NABLA_TYPE_Q2_0>(),
    row<blocks, NABLA_TYPE_Q1_0>(),          row<super_blocks, NABLA_TYPE_Q2_K>(),
    row<super_blocks, NABLA_TYPE_Q3_K>(),    row<super_blocks, NABLA_TYPE_Q4_K>(),
    row<super_blocks, NABLA_TYPE_Q5_K>(),    row<super_blocks, NABLA_TYPE_Q6_K>(),
    row<super_blocks, NABLA_TYPE_IQ2_XXS>(), row<super_blocks, NABLA_TYPE_IQ2_XS>(),
    row<super_blocks, NABLA_TYPE_IQ2_S>(),   row<super_blocks, NABLA_TYPE_IQ3_XXS>(),
    row<super_blocks, NABLA_TYPE_IQ3_S>(),   row<super_blocks, NABLA_TYPE_IQ1_S>(),
    row<super_blocks, NABLA_TYPE_IQ1_M>(),   row<super_blocks, NABLA_TYPE_IQ4_XS>(),
    row<super_blocks, NABLA_TYPE_IQ4_NL>(),  row<super_blocks, NABLA_TYPE_MXFP4>(),
};

}   // namespace

// Picks the column first, then scans for the source row. Q4_0 into f16, with index 2, gives dst[2]
// of the Q4_0 row. An unlisted source gives null.
nabla_cuda_get_rows_launch_fn nabla_cuda_get_rows_launcher(nabla_type src0, nabla_type dst) {
    const int d = nabla_cuda_get_rows_dst_index(dst);
    // A negative index means no such destination, and must be caught before it subscripts dst.
    if (d < 0) {
        return nullptr;
    }
    for (const launcher_row & r : rows) {
        if (r.src == src0) {
            return r.dst[d];
        }
    }
    return nullptr;
}
