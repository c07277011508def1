#pragma once
// The common flash-attention launcher's sequence for the emulated units: the backend's plan for
// the node on the emulated device, then each kernel the plan names (the key-bound scan or the
// sparse compaction, the attention kernel, the combine or a stream-k fix-up) on the emulator with
// the plan's grid, block and shared bytes, into host scratch. What the launcher does beside
// launching is done on the host: the half-precision copies of K and V where the plan puts them.
// Included by emulated units only (compiled with emu-device.h first).
#include "fattn-emu-test.h"
#include "fattn/cuda-fattn-launch.cuh"

#include <cstring>
#include <vector>

namespace fattn_emu {

// The half-precision copy of src the plan asks for, written at the plan's address.
inline void convert_on_host(const nabla_tensor * src, const nabla_cuda_fattn_src_plan & p) {
    if (p.conv != nabla_cuda_fattn_conv::contiguous && p.conv != nabla_cuda_fattn_conv::strided) {
        return;
    }
    const nabla_type_traits * tt = nabla_get_type_traits(src->type);
    nabla_fp16_t * to = (nabla_fp16_t *) (uintptr_t) p.data;
    std::vector<float> row(src->ne[0]);
    int64_t at = 0;
    for (int64_t i3 = 0; i3 < src->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src->ne[1]; ++i1) {
                const char * from = (const char *) src->data + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
                if (src->type == NABLA_TYPE_F32) {
                    std::memcpy(row.data(), from, row.size() * sizeof(float));
                } else {
                    tt->to_float(from, row.data(), src->ne[0]);
                }
                // a contiguous copy keeps the memory order, which is the logical one here
                for (int64_t i0 = 0; i0 < src->ne[0]; ++i0) {
                    to[at++] = nabla_fp32_to_fp16(row[i0]);
                }
            }
        }
    }
}

template <int DV, int ncols1, int ncols2>
nabla_cuda_fattn_plan launch(nabla_tensor * dst, nabla_cuda_fattn_kernel_t kernel,
                             const nabla_cuda_fattn_launch_needs & needs, const run_env & env) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const nabla_cuda_device_entry dev = nabla_emu_device();
    const int blocks = env.max_blocks_per_sm > 0 ? env.max_blocks_per_sm
                                                 : occupancy(needs.warp_size * needs.nwarps, needs.nbytes_shared, dev);
    const nabla_cuda_fattn_plan plan =
        nabla_cuda_fattn_plan_of(dst, needs, {DV, ncols1, ncols2}, dev.nsm, blocks, dev.cc);
    if (env.plan_seen) {
        env.plan_seen(plan);
    }

    convert_on_host(K, plan.K);
    if (plan.V.conv != nabla_cuda_fattn_conv::shared) {
        convert_on_host(V, plan.V);
    }

    // scratch poisoned as the pool's memory may be
    std::vector<int> mask_buf(plan.mask_ints + 1, -7);
    if (plan.mask_pass == nabla_cuda_fattn_mask_pass::sparse) {
        nabla_cuda_flash_attn_ext_compact_mask(mask, mask_buf.data(),
                                               mask_buf.data() + plan.sparse_lists * plan.sparse_D, Q->ne[1], ncols1,
                                               plan.sparse_D, nullptr);
    } else if (plan.mask_pass == nabla_cuda_fattn_mask_pass::kv_max) {
        const nabla_cuda_launch_params lp = {plan.kv_max_grid, dim3(128, 1, 1), 0, nullptr};
        nabla_cuda_kernel_launch(flash_attn_mask_to_KV_max<ncols1>, lp, (const half2 *) mask->data, mask_buf.data(),
                                 plan.kv_blocks, (long long) (mask->nb[1] / 4), (long long) (mask->nb[3] / 4),
                                 (int) Q->ne[1], (int) mask->ne[3]);
    }
    std::vector<float> dst_tmp(plan.dst_tmp_floats + 1, NAN);
    std::vector<float2> dst_meta(plan.dst_tmp_meta_float2s + 1, make_float2(NAN, NAN));
    const bool with_mask_buf = plan.mask_pass != nabla_cuda_fattn_mask_pass::none;
    const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(
        dst, plan, with_mask_buf ? mask_buf.data() : nullptr, plan.dst_tmp_floats ? dst_tmp.data() : nullptr,
        plan.dst_tmp_meta_float2s ? dst_meta.data() : nullptr);
    const nabla_cuda_launch_params lp = {plan.grid, plan.block, needs.nbytes_shared, nullptr};
    nabla_cuda_kernel_launch(kernel, lp, a.Q, a.K, a.V, a.mask, a.sinks, a.KV_max, a.kv_rows, a.dst, a.dst_meta,
                             a.scale, a.max_bias, a.m0, a.m1, a.n_head_log2, a.logit_softcap, a.ne00, a.ne01, a.ne02,
                             a.ne03, a.nb01, a.nb02, a.nb03, a.ne10, a.ne11, a.ne12, a.ne13, a.nb11, a.nb12, a.nb13,
                             a.nb21, a.nb22, a.nb23, a.ne31, a.ne32, a.ne33, a.nb31, a.nb32, a.nb33);

    const nabla_cuda_launch_params mp = {plan.merge_grid, plan.merge_block, plan.merge_nbytes_shared, nullptr};
    switch (plan.merge) {
        case nabla_cuda_fattn_merge::fixup_uniform:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_uniform<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_meta.data(), (int) Q->ne[1], (int) Q->ne[2], plan.nblocks, plan.gqa_ratio,
                plan.blocks_per_tile, nabla_cuda_fastdiv_init(plan.fixup_divisors[0]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[1]), nabla_cuda_fastdiv_init(plan.fixup_divisors[2]));
            break;
        case nabla_cuda_fattn_merge::fixup_general:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_general<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_meta.data(), (int) Q->ne[1], (int) Q->ne[2], plan.gqa_ratio, plan.iter_total,
                nabla_cuda_fastdiv_init(plan.fixup_divisors[0]), nabla_cuda_fastdiv_init(plan.fixup_divisors[1]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[2]), nabla_cuda_fastdiv_init(plan.fixup_divisors[3]));
            break;
        case nabla_cuda_fattn_merge::combine:
            nabla_cuda_kernel_launch(flash_attn_combine_results<DV>, mp, (const float *) dst_tmp.data(),
                                     (const float2 *) dst_meta.data(), (float *) dst->data, plan.parallel_blocks);
            break;
        case nabla_cuda_fattn_merge::none: break;
    }
    return plan;
}

}   // namespace fattn_emu
