// The float matrix-vector path as the matrix-product front sees it: its test and its entry, and the
// per-type and column-count steps down to the launcher members.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "cuda-mm-paths.h"
#include "cuda-mmvf-launch.h"

// Turns run-time decisions into template arguments. The entry gets a plan made of plain values,
// picks the weight type from its pair, and goes down through the type step (accumulator) and the
// column step (member) to a launcher instantiated for that exact combination. The request travels
// by value or const reference, so each step completes its own copy: the fusion record in the type
// step, the z extent in the column step. The kernel lookup at the end walks the same type and
// column choices without launching and answers with a pointer, or null where no member fits.
bool nabla_cuda_should_use_mmvf(const nabla_tensor * src0, int cc, int warp_size, int64_t ne11) {
    // only the bf16 wide-row rule reads the multiprocessor count
    const int nsm = src0->type == NABLA_TYPE_BF16 ? nabla_cuda_info().devices[nabla_cuda_get_device()].nsm : 0;
    return nabla_cuda_mmvf_path_choice(src0, cc, warp_size, ne11, nsm, nabla_cuda_compiled_archs(),
                                       nabla_cuda_should_use_mmf);
}

template <typename T, typename acc_t>
void nabla_cuda_mmvf_ncols_switch(nabla_cuda_mmvf_args args, cudaStream_t stream) {
    const nabla_cuda_mmvf_member m = nabla_cuda_mmvf_switch_choice(args);
    // The plan leaves the z extent open, so it must be set before any launch below; args is a
    // by-value copy, so the caller's request stays unchanged.
    args.nblocks_z = m.nblocks_z;
    // This branch must come before the column switch: several tokens run through the one-column
    // member, with the z extent of the grid carrying the request's size.
    if (m.multi_token_ids) {
        nabla_cuda_mmvf_launch<T, acc_t, 1, true>(args, stream);
        return;
    }
    // A template argument must be a compile-time constant, so each count needs its own case.
    // Raising MMVF_MAX_BATCH_SIZE above 8 needs new cases here and in kernel_of_pair.
    switch (m.ncols_dst) {
        case 1: nabla_cuda_mmvf_launch<T, acc_t, 1, false>(args, stream); break;
        case 2: nabla_cuda_mmvf_launch<T, acc_t, 2, false>(args, stream); break;
        case 3: nabla_cuda_mmvf_launch<T, acc_t, 3, false>(args, stream); break;
        case 4: nabla_cuda_mmvf_launch<T, acc_t, 4, false>(args, stream); break;
        case 5: nabla_cuda_mmvf_launch<T, acc_t, 5, false>(args, stream); break;
        case 6: nabla_cuda_mmvf_launch<T, acc_t, 6, false>(args, stream); break;
        case 7: nabla_cuda_mmvf_launch<T, acc_t, 7, false>(args, stream); break;
        case 8: nabla_cuda_mmvf_launch<T, acc_t, 8, false>(args, stream); break;
        default: NABLA_ABORT("fatal error");
    }
}

// The template body lives in this source file, so other translation units can link only to the
// pairs listed here, one for each nabla_cuda_mmvf_pair value.
template void nabla_cuda_mmvf_ncols_switch<float, float>(nabla_cuda_mmvf_args, cudaStream_t);
template void nabla_cuda_mmvf_ncols_switch<half, float>(nabla_cuda_mmvf_args, cudaStream_t);
template void nabla_cuda_mmvf_ncols_switch<half, half>(nabla_cuda_mmvf_args, cudaStream_t);
template void nabla_cuda_mmvf_ncols_switch<nv_bfloat16, float>(nabla_cuda_mmvf_args, cudaStream_t);
template void nabla_cuda_mmvf_ncols_switch<nabla_fp8_e4m3_t, float>(nabla_cuda_mmvf_args, cudaStream_t);

// The record behind fusion replaces the one inside args, so the pointer must not be null even for
// a product without fusion.
template <typename T>
void nabla_cuda_mmvf_type_launch(const nabla_cuda_mmvf_args & args, const nabla_cuda_mm_fusion_args_device * fusion,
                                 int32_t prec, cudaStream_t stream) {
    nabla_cuda_mmvf_args a = args;
    a.fusion = *fusion;
    // Only half weights have two accumulators; the compile-time test keeps a half accumulator from
    // being instantiated for the other types.
    if constexpr (std::is_same<T, half>::value) {
        // Zero alone selects half accumulation. Any other value, such as the entry's default of
        // 10, accumulates in float.
        if (prec != 0) {
            nabla_cuda_mmvf_ncols_switch<half, float>(a, stream);
        } else {
            nabla_cuda_mmvf_ncols_switch<half, half>(a, stream);
        }
    } else {
        (void) prec;
        nabla_cuda_mmvf_ncols_switch<T, float>(a, stream);
    }
}

template void nabla_cuda_mmvf_type_launch<float>(const nabla_cuda_mmvf_args &, const nabla_cuda_mm_fusion_args_device *,
                                                 int32_t, cudaStream_t);
template void nabla_cuda_mmvf_type_launch<half>(const nabla_cuda_mmvf_args &, const nabla_cuda_mm_fusion_args_device *,
                                                int32_t, cudaStream_t);
template void nabla_cuda_mmvf_type_launch<nv_bfloat16>(const nabla_cuda_mmvf_args &,
                                                       const nabla_cuda_mm_fusion_args_device *, int32_t, cudaStream_t);

void nabla_cuda_mul_mat_vec_f(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst,
                              const nabla_cuda_mm_fusion_args_host * fusion) {
    const nabla_cuda_mmvf_entry_plan plan = nabla_cuda_mmvf_plan_entry(
        src0, src1, ids, dst, fusion, [] { return nabla_cuda_info().devices[nabla_cuda_get_device()].cc; },
        nabla_cuda_compiled_archs());
    cudaStream_t stream = stream_current(ctx);
    switch (plan.pair) {
        case nabla_cuda_mmvf_pair::f32_f32:
            nabla_cuda_mmvf_type_launch<float>(plan.args, &plan.args.fusion, plan.prec, stream);
            break;
        // Both f16 pairs share one call because the type step chooses the accumulator again from
        // prec, so the plan's pair and prec have to agree.
        case nabla_cuda_mmvf_pair::f16_f32:
        case nabla_cuda_mmvf_pair::f16_f16:
            nabla_cuda_mmvf_type_launch<half>(plan.args, &plan.args.fusion, plan.prec, stream);
            break;
        case nabla_cuda_mmvf_pair::bf16_f32:
            nabla_cuda_mmvf_type_launch<nv_bfloat16>(plan.args, &plan.args.fusion, plan.prec, stream);
            break;
        // This type goes straight to the column switch: its accumulator is fixed, plan.args
        // already holds the fusion record, and the type step has no explicit instantiation for it.
        case nabla_cuda_mmvf_pair::f8_e4m3_f32:
            nabla_cuda_mmvf_ncols_switch<nabla_fp8_e4m3_t, float>(plan.args, stream);
            break;
    }
}

namespace {

// Block size and fusion stay run-time values, resolved by the member's own lookup; only types,
// column count and token mode become template arguments.
template <typename T, typename acc_t> const void * kernel_of_pair(const nabla_cuda_mmvf_variant & v) {
    const int bs = v.block_size;
    const bool f = v.has_fusion;
    if (v.ncols_dst == 1) {
        return v.multi_token_ids ? nabla_cuda_mmvf_member_kernel<T, acc_t, 1, true>(bs, f)
                                 : nabla_cuda_mmvf_member_kernel<T, acc_t, 1, false>(bs, f);
    }
    // Without this test a variant of 4 columns with multi_token_ids set would get the plain
    // 4-column kernel instead of null.
    if (v.multi_token_ids) {
        return nullptr;
    }
    switch (v.ncols_dst) {
        case 2: return nabla_cuda_mmvf_member_kernel<T, acc_t, 2, false>(bs, f);
        case 3: return nabla_cuda_mmvf_member_kernel<T, acc_t, 3, false>(bs, f);
        case 4: return nabla_cuda_mmvf_member_kernel<T, acc_t, 4, false>(bs, f);
        case 5: return nabla_cuda_mmvf_member_kernel<T, acc_t, 5, false>(bs, f);
        case 6: return nabla_cuda_mmvf_member_kernel<T, acc_t, 6, false>(bs, f);
        case 7: return nabla_cuda_mmvf_member_kernel<T, acc_t, 7, false>(bs, f);
        case 8: return nabla_cuda_mmvf_member_kernel<T, acc_t, 8, false>(bs, f);
        // A count such as 0 or 9 yields null here, whereas the launching switch aborts.
        default: return nullptr;
    }
}

}   // namespace

const void * nabla_cuda_mmvf_kernel_of(const nabla_cuda_mmvf_variant & v) {
    switch (v.pair) {
        case nabla_cuda_mmvf_pair::f32_f32: return kernel_of_pair<float, float>(v);
        case nabla_cuda_mmvf_pair::f16_f32: return kernel_of_pair<half, float>(v);
        case nabla_cuda_mmvf_pair::f16_f16: return kernel_of_pair<half, half>(v);
        case nabla_cuda_mmvf_pair::bf16_f32: return kernel_of_pair<nv_bfloat16, float>(v);
        case nabla_cuda_mmvf_pair::f8_e4m3_f32: return kernel_of_pair<nabla_fp8_e4m3_t, float>(v);
    }
    // Reached only when pair holds a value outside the enumerators.
    return nullptr;
}
