/*
 * Decides on the host how a conversion is launched, without touching the data: addresses are only
 * tested for alignment. The family choice sorts the source type with the three predicates below,
 * and the remaining functions give the fast-path tests and block counts. The switch in
 * nabla_cuda_dequant_shape_of ties runtime types to the compile-time rules, and the family choice
 * relies on it too.
 */
#include "cuda-convert-plan.h"

#include "core/cuda-arch.h"

#include <algorithm>

namespace {

using family = nabla_cuda_convert_family;

bool is_plain(nabla_type t) {
    return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16 || t == NABLA_TYPE_F8_E4M3;
}

bool has_pair_decoder(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0: return true;
        default: return false;
    }
}

// The count passed is only a probe, since the number of threads does not depend on k. Zero threads
// marks a type that the switch does not list.
bool has_dedicated(nabla_type t) { return nabla_cuda_dequant_shape_of(t, QK_K).threads != 0; }

}   // namespace

bool nabla_cuda_q8_0_f16_fast(int cc) {
    if (cc >= 0x100000 && cc <= 0xFFFFFF) {
        // Returning here keeps numbers of this range out of the architecture lookup below.
        return cc >= 1049360;
    }
    return nabla_cuda_highest_compiled_arch(cc) >= 600;
}

nabla_cuda_convert_family nabla_cuda_convert_choice(nabla_type src, nabla_type dst, bool strided, int cc) {
    if (dst != NABLA_TYPE_F16 && dst != NABLA_TYPE_BF16 && dst != NABLA_TYPE_F32) {
        return family::none;
    }
    if (is_plain(src)) {
        if (src == dst) {
            return family::none;
        }
        return strided ? family::S : family::V;
    }
    if (has_pair_decoder(src)) {
        // Must precede the q4_0 and q4_1 test: their dedicated dequantizers serve contiguous data
        // only.
        if (strided) {
            return family::G;
        }
        if (src == NABLA_TYPE_Q4_0 || src == NABLA_TYPE_Q4_1) {
            return family::D;
        }
        if (src == NABLA_TYPE_Q8_0 && dst == NABLA_TYPE_F16 && nabla_cuda_q8_0_f16_fast(cc)) {
            return family::H;
        }
        return family::C;
    }
    // Types without a pair decoder have no strided kernel, so a strided request ends in none.
    if (has_dedicated(src) && !strided) {
        return family::D;
    }
    return family::none;
}

bool nabla_cuda_convert_vec4_applies(int64_t k, const void * x, size_t src_size, const void * y, size_t dst_size) {
    // For f16 to f32 the source must be aligned to 8 bytes and the destination to 16.
    return k % 4 == 0 && (uintptr_t) x % (4 * src_size) == 0 && (uintptr_t) y % (4 * dst_size) == 0;
}

nabla_cuda_grid nabla_cuda_strided_grid(int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03, int values_per_thread) {
    const int64_t per_block = 256 * (int64_t) values_per_thread;
    nabla_cuda_grid g;
    // Rounds up: 1000 values at 2 per thread make 512 per block and 2 blocks. Dimensions 2 and 3
    // are folded into z, and 65535 is CUDA's grid limit for y and z.
    g.x = (uint32_t) ((ne00 + per_block - 1) / per_block);
    g.y = (uint32_t) std::min<int64_t>(ne01, 65535);
    g.z = (uint32_t) std::min<int64_t>(ne02 * ne03, 65535);
    return g;
}

nabla_cuda_q8_0_f16_plan nabla_cuda_plan_q8_0_f16(int64_t k, const void * x, const void * y) {
    nabla_cuda_q8_0_f16_plan plan;
    plan.generic = k >= (int64_t(1) << 32) || (uintptr_t) x % 4 != 0 || (uintptr_t) y % 4 != 0;
    // Both fields are filled even when generic is set. For k = 5000 the run is checked, with 3
    // blocks.
    plan.checked = k % NABLA_CUDA_Q8_0_F16_VALUES != 0;
    plan.blocks = (k + NABLA_CUDA_Q8_0_F16_VALUES - 1) / NABLA_CUDA_Q8_0_F16_VALUES;
    return plan;
}

nabla_cuda_dequant_shape nabla_cuda_dequant_shape_of(nabla_type type, int64_t k) {
    switch (type) {
#define NABLA_CUDA_SHAPE(T) \
    case T: return nabla_cuda_dequant_rule<T>::shape(k);
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q4_0)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q4_1)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q2_K)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q3_K)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q4_K)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q5_K)
        NABLA_CUDA_SHAPE(NABLA_TYPE_Q6_K)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ2_XXS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ2_XS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ2_S)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ3_XXS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ3_S)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ1_S)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ1_M)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ1_XS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ1_XXS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ1_XXXS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ4_NL)
        NABLA_CUDA_SHAPE(NABLA_TYPE_IQ4_XS)
        NABLA_CUDA_SHAPE(NABLA_TYPE_MXFP4)
        NABLA_CUDA_SHAPE(NABLA_TYPE_NVFP4)
#undef NABLA_CUDA_SHAPE
        default: return {0, 0};
    }
}
