// The launcher and kernel tables of the quantized tile products: 16 widths by both variants per
// weight type and activation precision. Naming every launcher and kernel pair here makes a
// missing instance a link error.
#include "cuda-mmq-entry.h"

#include "base/nabla-impl.h"

#include <utility>

namespace {

// Column i of each table stands for tile width J = 8 * (i + 1), so 16 columns run from 8 to 128.
// width_ok and the J / 8 - 1 indexing in the lookups rest on the same range and step, so all of
// them have to change together.
constexpr int NWIDTHS = 16;

// One table line, keyed by type and prec together. The first array index is the fallback flag used
// as 0 or 1. The entries of kernels are functions that return a pair, so building the table only
// takes their addresses and calls none of them.
struct type_row {
    nabla_type type;
    nabla_prec prec;
    nabla_cuda_mmq_launch_fn fn[2][NWIDTHS];   // [fallback][J / 8 - 1]
    nabla_cuda_mmq_kernel_pair (*kernels[2][NWIDTHS])();
};

// Fills one variant's half of both arrays with a comma fold over i = 0..15. For i = 3 it stores
// the J = 32 instances at [fallback][3]. The width is a template argument, so the pack has to be
// expanded at compile time; a run-time loop could not name the instances.
template <int type, bool fallback, int prec, int... i> void fill(type_row & r, std::integer_sequence<int, i...>) {
    ((r.fn[fallback][i] = &launch_mul_mat_q<type, 8 * (i + 1), fallback, prec>), ...);
    ((r.kernels[fallback][i] = &mmq_kernels<type, 8 * (i + 1), fallback, prec>), ...);
}

// Starts with null arrays and calls fill once per variant, which leaves no null entry in a
// finished row. A row named without a precision is a NABLA_PREC_Q8 row.
template <int type, int prec = NABLA_PREC_Q8> type_row row() {
    type_row r{(nabla_type) type, (nabla_prec) prec, {}, {}};
    fill<type, false, prec>(r, std::make_integer_sequence<int, NWIDTHS>());
    fill<type, true, prec>(r, std::make_integer_sequence<int, NWIDTHS>());
    return r;
}

// Searched from the top for type and prec together, so the order is free as long as no pair
// repeats. MXFP4 and NVFP4 stand here twice, once per precision; asking for NABLA_PREC_Q4 with
// another type finds nothing. Ordinary functions build the rows, so lookups should not run from
// static initializers of other translation units.
const type_row rows[] = {
    row<NABLA_TYPE_Q4_0>(),    row<NABLA_TYPE_Q4_1>(),
    row<NABLA_TYPE_Q5_0>(),    row<NABLA_TYPE_Q5_1>(),
    row<NABLA_TYPE_Q8_0>(),    row<NABLA_TYPE_Q1_0>(),
    row<NABLA_TYPE_Q2_0>(),
    row<NABLA_TYPE_Q4_K>(),      // 12
    row<NABLA_TYPE_Q5_K>(),      // 13
    row<NABLA_TYPE_IQ2_XXS>(),   // 16
    row<NABLA_TYPE_IQ2_XS>(),    // 17
    row<NABLA_TYPE_IQ2_S>(),     // 22
    row<NABLA_TYPE_IQ1_M>(),     // 29
    row<NABLA_TYPE_Q2_K>(),      // 10
    row<NABLA_TYPE_Q3_K>(),      // 11
    row<NABLA_TYPE_Q6_K>(),      // 14
    row<NABLA_TYPE_IQ3_XXS>(),   // 18
    row<NABLA_TYPE_IQ4_NL>(),    // 20
    row<NABLA_TYPE_IQ3_S>(),     // 21
    row<NABLA_TYPE_IQ4_XS>(),    // 23
    row<NABLA_TYPE_IQ1_S>(),   row<NABLA_TYPE_IQ1_XS>(),
    row<NABLA_TYPE_IQ1_XXS>(), row<NABLA_TYPE_IQ1_XXXS>(),
    row<NABLA_TYPE_MXFP4>(),   row<NABLA_TYPE_MXFP4, NABLA_PREC_Q4>(),
    row<NABLA_TYPE_NVFP4>(),   row<NABLA_TYPE_NVFP4, NABLA_PREC_Q4>(),
};

// The gate-fused launchers: whole 128-row tiles, 16 widths per type (and activation precision)
// with fused instances.
struct gated_row {
    nabla_type type;
    nabla_prec prec;
    // There is no fallback index, unlike type_row, because fused launches exist for whole tiles
    // only.
    nabla_cuda_mmq_launch_fn fn[NWIDTHS];   // [J / 8 - 1]
    const void * (*kernel[NWIDTHS])();
};

// Expands the pack inside the braces, so entry i of both arrays gets width 8 * (i + 1). It is
// separate from gated() because i... has to be deduced from the integer_sequence argument.
template <int type, int prec, int... i> gated_row make_gated_row(std::integer_sequence<int, i...>) {
    return {(nabla_type) type,
            (nabla_prec) prec,
            {&launch_mul_mat_q_gated<type, 8 * (i + 1), prec>...},
            {&mmq_gated_kernel<type, 8 * (i + 1), prec>...}};
}

template <int type, int prec = NABLA_PREC_Q8> gated_row gated() {
    return make_gated_row<type, prec>(std::make_integer_sequence<int, NWIDTHS>());
}

// Holds fewer types than rows. A type that is missing here, such as MXFP4, still has plain
// launchers, but its fused lookup gives null.
const gated_row gated_rows[] = {
    gated<NABLA_TYPE_Q8_0>(),
    gated<NABLA_TYPE_Q6_K>(),
    gated<NABLA_TYPE_IQ4_XS>(),
    gated<NABLA_TYPE_Q4_K>(),
    gated<NABLA_TYPE_Q5_K>(),
    gated<NABLA_TYPE_NVFP4>(),
    gated<NABLA_TYPE_NVFP4, NABLA_PREC_Q4>(),
};

// Guards the J / 8 - 1 index. Without it J = 12 would quietly pick the 8-wide entry, J = 0 would
// index -1, and J = 136 would index 16, one past the end.
bool width_ok(int J) { return J >= 8 && J <= 128 && J % 8 == 0; }

// Null means either a bad width or no row for this type and precision; callers cannot tell which.
// A non-null result points into the static table, so nobody frees it, and J is then known to be a
// valid index.
const gated_row * gated_row_of(nabla_type type, int J, nabla_prec prec) {
    if (!width_ok(J)) {
        return nullptr;
    }
    for (const gated_row & r : gated_rows) {
        if (r.type == type && r.prec == prec) {
            return &r;
        }
    }
    return nullptr;
}

// The same search as gated_row_of over the plain table, with the width checked first so that
// callers may index with J directly.
const type_row * row_of(nabla_type type, int J, nabla_prec prec) {
    if (!width_ok(J)) {
        return nullptr;
    }
    for (const type_row & r : rows) {
        if (r.type == type && r.prec == prec) {
            return &r;
        }
    }
    return nullptr;
}

}   // namespace

// J = 48 reads column 5. A non-null launcher does not prove that the kernel has a body: J = 56 has
// an entry here, although mmq_has_device_code rejects it for both variants.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher(nabla_type type, int J, bool fallback, nabla_prec prec) {
    const type_row * r = row_of(type, J, prec);
    return r ? r->fn[fallback][J / 8 - 1] : nullptr;
}

// Calls the stored function only for the one entry asked for. A failed lookup gives a pair of
// nulls, so test the members and not the pair.
nabla_cuda_mmq_kernel_pair nabla_cuda_mmq_kernels_of(nabla_type type, int J, bool fallback, nabla_prec prec) {
    const type_row * r = row_of(type, J, prec);
    return r ? r->kernels[fallback][J / 8 - 1]() : nabla_cuda_mmq_kernel_pair{nullptr, nullptr};
}

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_gated_launcher(nabla_type type, int J, nabla_prec prec) {
    const gated_row * r = gated_row_of(type, J, prec);
    return r ? r->fn[J / 8 - 1] : nullptr;
}

// Gives a single kernel pointer where the plain lookup gives a pair, and null when the row or
// width is missing.
const void * nabla_cuda_mmq_gated_kernel_of(nabla_type type, int J, nabla_prec prec) {
    const gated_row * r = gated_row_of(type, J, prec);
    return r ? r->kernel[J / 8 - 1]() : nullptr;
}

// Turns a launch key into one launcher. A key with both has_fusion and fallback set has no
// instance and is not quietly sent to the plain launcher, which would be chosen without regard to
// the fused operands.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher_of(const nabla_cuda_mmq_launch_key & key) {
    // the fused instances are whole tiles only
    const nabla_cuda_mmq_launch_fn fn =
        key.has_fusion ? (key.fallback ? nullptr : nabla_cuda_mmq_gated_launcher(key.type, key.J, key.prec))
                       : nabla_cuda_mmq_launcher(key.type, key.J, key.fallback, key.prec);
    // The lookups report a missing instance as null; here it is fatal, so callers get a launcher
    // they can call without a test.
    if (fn == nullptr) {
        NABLA_ABORT("fatal error");
    }
    return fn;
}

// Explicit instantiations emit mmq_type_entry for the same type and precision pairs that rows
// lists; keep the two lists in step when adding a type.
template void mmq_type_entry<NABLA_TYPE_Q4_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q4_1>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q1_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q5_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q5_1>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q8_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q2_0>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q4_K>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q5_K>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_XXS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_XS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ2_S>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_M>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q2_K>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q3_K>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_Q6_K>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ3_XXS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ4_NL>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ3_S>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ4_XS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_S>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_XS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_XXS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_IQ1_XXXS>(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
// Types with two rows name both precisions here, matching their pairs in rows.
template void mmq_type_entry<NABLA_TYPE_MXFP4, NABLA_PREC_Q8>(nabla_backend_cuda_context &, const mmq_launch_args &,
                                                              cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_MXFP4, NABLA_PREC_Q4>(nabla_backend_cuda_context &, const mmq_launch_args &,
                                                              cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_NVFP4, NABLA_PREC_Q8>(nabla_backend_cuda_context &, const mmq_launch_args &,
                                                              cudaStream_t);
template void mmq_type_entry<NABLA_TYPE_NVFP4, NABLA_PREC_Q4>(nabla_backend_cuda_context &, const mmq_launch_args &,
                                                              cudaStream_t);
