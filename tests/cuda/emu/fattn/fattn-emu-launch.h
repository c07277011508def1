#pragma once
// The common flash-attention launcher's sequence for the emulated units: the backend's plan for
// the node on the emulated device, then the launcher's own queue of the kernels the plan names
// (the key-bound scan or the sparse compaction, the attention kernel, the combine or a stream-k
// fix-up) on the emulator, into host scratch. What the launcher does beside launching is done on
// the host: the half-precision copies of K and V where the plan puts them (the occupancy too).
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
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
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
    std::vector<float> dst_tmp(plan.dst_tmp_floats + 1, NAN);
    std::vector<float2> dst_meta(plan.dst_tmp_meta_float2s + 1, make_float2(NAN, NAN));
    const bool with_mask_buf = plan.mask_pass != nabla_cuda_fattn_mask_pass::none;
    nabla_cuda_fattn_queue<DV, ncols1, ncols2>(dst, plan, kernel, needs, with_mask_buf ? mask_buf.data() : nullptr,
                                               plan.dst_tmp_floats ? dst_tmp.data() : nullptr,
                                               plan.dst_tmp_meta_float2s ? dst_meta.data() : nullptr, nullptr);
    return plan;
}

}   // namespace fattn_emu
