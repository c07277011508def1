/*
 * Turns a runtime element type into a pointer to the matching converter, or null when the pair has
 * none. The public getters go through get_cont or get_nc, which ask nabla_cuda_convert_choice for
 * a kernel family and then switch on the type to reach a template instance. cont_instance and
 * nc_instance map the family to that instance and give null if the two do not fit. Nothing is
 * launched or stored here.
 */
#include "cuda-convert.h"

#include "core/cuda-device-info.h"
#include "cuda-convert-plan.h"

namespace {

using family = nabla_cuda_convert_family;

// Gives the destination's type id at compile time, so that it can be compared with the template
// argument T. The primary template has no body, so a destination without a specialization below
// does not compile.
template <typename dst_t> constexpr nabla_type dst_type_of();
template <> constexpr nabla_type dst_type_of<half>() { return NABLA_TYPE_F16; }
template <> constexpr nabla_type dst_type_of<nv_bfloat16>() { return NABLA_TYPE_BF16; }
template <> constexpr nabla_type dst_type_of<float>() { return NABLA_TYPE_F32; }

// The instance of family f for source type T (f is one the planner gives for T).
template <int T, typename dst_t> nabla_cuda_convert_fn<dst_t> cont_instance(family f) {
    // The branches must be if constexpr: a discarded branch names no converter, while a plain if
    // would make the link look for instances that need not exist.
    if constexpr (T == dst_type_of<dst_t>()) {
        return nullptr;   // no instance: a plain type is never converted to itself
    } else if constexpr (T == NABLA_TYPE_F32 || T == NABLA_TYPE_F16 || T == NABLA_TYPE_BF16 ||
                         T == NABLA_TYPE_F8_E4M3) {
        return f == family::V ? &nabla_cuda_convert_cont<T, dst_t> : nullptr;
    } else if constexpr (T == NABLA_TYPE_Q5_0 || T == NABLA_TYPE_Q5_1 || T == NABLA_TYPE_Q8_0 || T == NABLA_TYPE_Q1_0 ||
                         T == NABLA_TYPE_Q2_0) {
        return f == family::C ? &nabla_cuda_dequantize_cont<T, dst_t> : nullptr;
    } else {
        // Q4_0, Q4_1 and the types that only the contiguous list has end up here, so a newly
        // listed type needs a nabla_cuda_dequantize_typed instance unless it gets a branch above.
        return f == family::D ? &nabla_cuda_dequantize_typed<T, dst_t> : nullptr;
    }
}

// Strided counterpart of cont_instance with one family for plain types and one for quantized
// types.
template <int T, typename dst_t> nabla_cuda_convert_nc_fn<dst_t> nc_instance(family f) {
    if constexpr (T == dst_type_of<dst_t>()) {
        return nullptr;
    } else if constexpr (T == NABLA_TYPE_F32 || T == NABLA_TYPE_F16 || T == NABLA_TYPE_BF16 ||
                         T == NABLA_TYPE_F8_E4M3) {
        return f == family::S ? &nabla_cuda_convert_strided<T, dst_t> : nullptr;
    } else {
        return f == family::G ? &nabla_cuda_dequantize_strided<T, dst_t> : nullptr;
    }
}

// clang-format off
// The types the strided (non-contiguous) conversions take; the contiguous ones take these and more.
#define NABLA_CUDA_NC_TYPES(X) \
    X(NABLA_TYPE_F32) \
    X(NABLA_TYPE_F16) \
    X(NABLA_TYPE_BF16) \
    X(NABLA_TYPE_F8_E4M3) \
    X(NABLA_TYPE_Q4_0) \
    X(NABLA_TYPE_Q4_1) \
    X(NABLA_TYPE_Q5_0) \
    X(NABLA_TYPE_Q5_1) \
    X(NABLA_TYPE_Q8_0) \
    X(NABLA_TYPE_Q1_0) \
    X(NABLA_TYPE_Q2_0)

// An entry here makes get_cont refer to the type's converter for f16, bf16 and f32, so those
// instances must be defined in some kernel unit. Including the strided list keeps the contiguous
// types a superset of it.
#define NABLA_CUDA_CONT_TYPES(X) \
    NABLA_CUDA_NC_TYPES(X) \
    X(NABLA_TYPE_Q2_K) \
    X(NABLA_TYPE_Q3_K) \
    X(NABLA_TYPE_Q4_K) \
    X(NABLA_TYPE_Q5_K) \
    X(NABLA_TYPE_Q6_K) \
    X(NABLA_TYPE_IQ2_XXS) \
    X(NABLA_TYPE_IQ2_XS) \
    X(NABLA_TYPE_IQ2_S) \
    X(NABLA_TYPE_IQ3_XXS) \
    X(NABLA_TYPE_IQ3_S) \
    X(NABLA_TYPE_IQ1_S) \
    X(NABLA_TYPE_IQ1_M) \
    X(NABLA_TYPE_IQ1_XS) \
    X(NABLA_TYPE_IQ1_XXS) \
    X(NABLA_TYPE_IQ1_XXXS) \
    X(NABLA_TYPE_IQ4_NL) \
    X(NABLA_TYPE_IQ4_XS) \
    X(NABLA_TYPE_MXFP4) \
    X(NABLA_TYPE_NVFP4)
// clang-format on

template <typename dst_t> nabla_cuda_convert_fn<dst_t> get_cont(nabla_type type, int cc) {
    const family f = nabla_cuda_convert_choice(type, dst_type_of<dst_t>(), false, cc);
    if (f == family::none) {
        return nullptr;
    }
    // The half converter is not a template and writes half, so its address converts to the return
    // type for that destination alone. It has to be picked before the switch, where cont_instance
    // knows no family H.
    if constexpr (dst_type_of<dst_t>() == NABLA_TYPE_F16) {
        if (f == family::H) {
            return &nabla_cuda_dequantize_q8_0_half;
        }
    }
    // The case labels carry the runtime type over into a template argument.
    switch (type) {
#define NABLA_CUDA_CASE(T) \
    case T: return cont_instance<T, dst_t>(f);
        NABLA_CUDA_CONT_TYPES(NABLA_CUDA_CASE)
#undef NABLA_CUDA_CASE
        default: return nullptr;
    }
}

template <typename dst_t> nabla_cuda_convert_nc_fn<dst_t> get_nc(nabla_type type) {
    // The capability is passed as 0, so the strided choice does not depend on the device.
    const family f = nabla_cuda_convert_choice(type, dst_type_of<dst_t>(), true, 0);
    if (f == family::none) {
        return nullptr;
    }
    switch (type) {
#define NABLA_CUDA_CASE(T) \
    case T: return nc_instance<T, dst_t>(f);
        NABLA_CUDA_NC_TYPES(NABLA_CUDA_CASE)
#undef NABLA_CUDA_CASE
        default: return nullptr;
    }
}

}   // namespace

nabla_cuda_to_fp16_fn nabla_cuda_get_to_fp16_for_cc(nabla_type type, int cc) { return get_cont<half>(type, cc); }

nabla_cuda_to_fp16_fn nabla_cuda_get_to_fp16(nabla_type type) {
    // Only q8_0 looks at the device. Its result belongs to the device that is current during this
    // call, so fetch it again after switching devices.
    if (type != NABLA_TYPE_Q8_0) {
        return get_cont<half>(type, 0);
    }
    return get_cont<half>(type, nabla_cuda_info().devices[nabla_cuda_get_device()].cc);
}

nabla_cuda_to_bf16_fn nabla_cuda_get_to_bf16(nabla_type type) { return get_cont<nv_bfloat16>(type, 0); }
nabla_cuda_to_fp32_fn nabla_cuda_get_to_fp32(nabla_type type) { return get_cont<float>(type, 0); }
nabla_cuda_to_fp16_nc_fn nabla_cuda_get_to_fp16_nc(nabla_type type) { return get_nc<half>(type); }
nabla_cuda_to_bf16_nc_fn nabla_cuda_get_to_bf16_nc(nabla_type type) { return get_nc<nv_bfloat16>(type); }
nabla_cuda_to_fp32_nc_fn nabla_cuda_get_to_fp32_nc(nabla_type type) { return get_nc<float>(type); }
