#pragma once
// The shapes the quantized matrix-vector kernels are compiled with and launched with: the per-type
// constants of the row walk, the warps and rows per block of the two launch tables, and the token
// limit of the expert kernel. Host planners and device code read the same constexpr functions, so
// a launch always matches the instance it names (device code picks its table per __CUDA_ARCH__).
#include "base/nabla-host-device.h"
#include "core/cuda-arch.h"
#include "nabla.h"

// The most destination columns of one product, and the most tokens of an expert product.
#define MMVQ_MAX_BATCH_SIZE 8

// qk: values per weight block; qi: 32-bit words of quantized data per block; vdr: words one thread
// takes per block and step. A type without a quantized matrix-vector case has qk 0.
struct nabla_cuda_mmvq_type_consts {
    int qk;
    int qi;
    int vdr;
};

NABLA_HOST_DEVICE constexpr nabla_cuda_mmvq_type_consts nabla_cuda_mmvq_consts(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_MXFP4: return {32, 4, 2};
        case NABLA_TYPE_Q8_0: return {32, 8, 2};
        case NABLA_TYPE_Q2_K:
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S: return {256, 16, 2};
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K: return {256, 32, 2};
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: return {256, 8, 1};
        case NABLA_TYPE_IQ4_XS: return {256, 32, 4};
        case NABLA_TYPE_NVFP4: return {64, 8, 4};
        case NABLA_TYPE_Q1_0: return {128, 4, 1};
        case NABLA_TYPE_Q2_0: return {64, 2, 1};
        default: return {0, 0, 0};
    }
}

NABLA_HOST_DEVICE constexpr bool nabla_cuda_mmvq_has_case(nabla_type type) {
    return nabla_cuda_mmvq_consts(type).qk != 0;
}

NABLA_HOST_DEVICE constexpr bool nabla_cuda_mmvq_is_k_type(nabla_type type) {
    return type == NABLA_TYPE_Q2_K || type == NABLA_TYPE_Q3_K || type == NABLA_TYPE_Q4_K || type == NABLA_TYPE_Q5_K ||
           type == NABLA_TYPE_Q6_K;
}

// Launch table of a compiled architecture: 1 (Turing) for 700 to 799, 0 (generic) otherwise.
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmvq_table_of_arch(int arch) { return arch >= 700 && arch <= 799 ? 1 : 0; }

NABLA_HOST_DEVICE constexpr int nabla_cuda_mmvq_warps_per_block(nabla_type type, int ncols_dst, int table) {
    if (ncols_dst == 1) {
        return table == 1 && nabla_cuda_mmvq_is_k_type(type) ? 2 : 4;
    }
    if (ncols_dst >= 2 && ncols_dst <= 4) {
        return 4;
    }
    if (ncols_dst >= 5 && ncols_dst <= 8) {
        return 2;
    }
    return 1;
}

NABLA_HOST_DEVICE constexpr int nabla_cuda_mmvq_rows_per_block(nabla_type type, int ncols_dst, int table,
                                                               bool short_row) {
    if (ncols_dst != 1) {
        return 2;
    }
    if (short_row) {
        return nabla_cuda_mmvq_warps_per_block(type, 1, table);
    }
    if (table == 1) {
        return 1;
    }
    return type == NABLA_TYPE_Q2_K || type == NABLA_TYPE_Q3_K || type == NABLA_TYPE_IQ1_S || type == NABLA_TYPE_IQ1_M ||
                   type == NABLA_TYPE_Q1_0
               ? 2
               : 1;
}

// Tokens one expert launch serves, by weight type and the architecture the device code was built
// for (its block holds one warp per token): below 750 (no compiled architecture applies), 750 to
// 889 (750, 800, 860) and 890 on. A type without a case gets 0: the path serves none of its
// products.
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmvq_mmid_max_batch(nabla_type type, int arch) {
    if (!nabla_cuda_mmvq_has_case(type)) {
        return 0;
    }
    if (arch >= 890) {
        return 8;
    }
    const bool old = arch < 750;
    switch (type) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: return old ? 6 : 8;
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q6_K:
        case NABLA_TYPE_NVFP4: return old ? 4 : 8;
        case NABLA_TYPE_Q2_K:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_MXFP4: return old ? 4 : 7;
        case NABLA_TYPE_Q3_K: return old ? 4 : 5;
        case NABLA_TYPE_IQ3_S: return old ? 4 : 6;
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ4_XS: return old ? 5 : 8;
        default: return 8;   // q1_0, q2_0
    }
}

// The launch table of a device: by the highest architecture of archs not above cc (the build's
// own list for nabla_cuda_mmvq_table_for_cc), not by cc itself.
inline int nabla_cuda_mmvq_table_in(int cc, nabla_cuda_arch_list archs) {
    return nabla_cuda_mmvq_table_of_arch(nabla_cuda_highest_arch_in(cc, archs));
}
inline int nabla_cuda_mmvq_table_for_cc(int cc) { return nabla_cuda_mmvq_table_in(cc, nabla_cuda_compiled_archs()); }

// The token limit of a device of compute capability cc, by the code it runs (the highest of archs
// not above cc), so the host never launches more warps than that code was built for.
inline int nabla_cuda_mmvq_mmid_max_batch_in(nabla_type type, int cc, nabla_cuda_arch_list archs) {
    return nabla_cuda_mmvq_mmid_max_batch(type, cc < 750 ? cc : nabla_cuda_highest_arch_in(cc, archs));
}

// What device code is compiled with; the host pass of nvcc sees the generic table.
#if defined(__CUDA_ARCH__)
#define NABLA_CUDA_MMVQ_DEVICE_TABLE nabla_cuda_mmvq_table_of_arch(__CUDA_ARCH__)
#define NABLA_CUDA_MMVQ_DEVICE_ARCH  __CUDA_ARCH__
#else
#define NABLA_CUDA_MMVQ_DEVICE_TABLE 0
#define NABLA_CUDA_MMVQ_DEVICE_ARCH  890
#endif
