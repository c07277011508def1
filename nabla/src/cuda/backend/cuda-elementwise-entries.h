/*
 * Binds short operation names to the CUDA entry functions as compile-time constants, so an entry
 * is picked through the type alone, with no object to create.
 */
#pragma once
// The entries of the element-wise, concatenation, set and sort family by the names the operation
// switch's rows function reads (nabla_cuda_op_rows_elementwise).
#include "ops/reduce/cuda-argsort.h"
#include "ops/elementwise/cuda-concat.h"
#include "ops/convert/cuda-set.h"
#include "ops/elementwise/cuda-unary.h"

struct nabla_cuda_elementwise_entries {
// Pastes a listed name into both sides: a name foo would give foo = nabla_cuda_op_foo. The
// semicolon is part of the macro, and the macro is undefined right after use so that it does not
// reach including code.
#define NABLA_CUDA_UNARY_MEMBER(name) static constexpr auto name = nabla_cuda_op_##name;
    NABLA_CUDA_UNARY_ENTRY_NAMES(NABLA_CUDA_UNARY_MEMBER)
#undef NABLA_CUDA_UNARY_MEMBER
    static constexpr auto xielu = nabla_cuda_op_xielu;
    static constexpr auto leaky_relu = nabla_cuda_op_leaky_relu;
    static constexpr auto reglu = nabla_cuda_op_reglu;
    static constexpr auto geglu = nabla_cuda_op_geglu;
    static constexpr auto swiglu = nabla_cuda_op_swiglu;
    static constexpr auto swiglu_oai = nabla_cuda_op_swiglu_oai;
    static constexpr auto geglu_erf = nabla_cuda_op_geglu_erf;
    static constexpr auto geglu_quick = nabla_cuda_op_geglu_quick;
    static constexpr auto swiglu_clamp = nabla_cuda_op_swiglu_clamp;
    static constexpr auto silu_back = nabla_cuda_op_silu_back;
    static constexpr auto clamp = nabla_cuda_op_clamp;
    static constexpr auto concat = nabla_cuda_op_concat;
    static constexpr auto set = nabla_cuda_op_set;
    static constexpr auto argsort = nabla_cuda_op_argsort;
    static constexpr auto argmax = nabla_cuda_op_argmax;
    // The function's name lacks the op_ part, so the pasting macro could not form it.
    static constexpr auto count_equal = nabla_cuda_count_equal;
};
