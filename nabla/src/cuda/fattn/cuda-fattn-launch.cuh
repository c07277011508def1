#pragma once
// The common flash-attention launcher: every family's case hands it the node, its attention
// kernel and its launch needs; it converts K and V into the space behind the output, runs the
// mask pass, launches the attention kernel on the planned grid and then the merge kernel. The
// decisions are the plan's (cuda-fattn-plan.h); this queues them on the context's stream.
// Instances are explicit (one per (DV, ncols1, ncols2)), in the launcher instance units.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "cuda-fattn-aux.cuh"
#include "cuda-fattn-kernel-args.h"
#include "cuda-fattn-plan.h"
#include "ops/convert/cuda-convert.h"

#include "base/nabla-impl.h"

// Queues the compaction of the sparse path (ncols1 1 or 8).
void nabla_cuda_flash_attn_ext_compact_mask(const nabla_tensor * mask, int * lists, int * counts, int64_t ne01,
                                            int ncols1, int64_t n_kv_max, cudaStream_t stream);

// Converts one source into its half copy as planned.
inline void nabla_cuda_fattn_convert_src(const nabla_tensor * src, const nabla_cuda_fattn_src_plan & p,
                                         cudaStream_t stream) {
    half * to = (half *) (uintptr_t) p.data;
    if (p.conv == nabla_cuda_fattn_conv::contiguous) {
        const nabla_cuda_to_fp16_fn convert = nabla_cuda_get_to_fp16(src->type);
        NABLA_ASSERT(convert != nullptr);
        convert(src->data, to, nabla_nelements(src), stream);
    } else if (p.conv == nabla_cuda_fattn_conv::strided) {
        const nabla_cuda_to_fp16_nc_fn convert = nabla_cuda_get_to_fp16_nc(src->type);
        NABLA_ASSERT(convert != nullptr);
        convert(src->data, to, src->ne[0], src->ne[1], src->ne[2], src->ne[3], p.src_s1, p.src_s2, p.src_s3, stream);
    }
}

// Queues the kernels of a planned node on `stream`: the mask pass into mask_buf, the attention
// kernel, then the merge. The caller made the half copies the plan asks for and holds the scratch
// (mask_buf, dst_tmp and dst_meta of the plan's sizes, null where the plan needs none).
template <int DV, int ncols1, int ncols2>
void nabla_cuda_fattn_queue(const nabla_tensor * dst, const nabla_cuda_fattn_plan & plan,
                            nabla_cuda_fattn_kernel_t fattn_kernel, const nabla_cuda_fattn_launch_needs & needs,
                            int * mask_buf, float * dst_tmp, float2 * dst_meta, cudaStream_t stream) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    if (plan.mask_pass == nabla_cuda_fattn_mask_pass::sparse) {
        nabla_cuda_flash_attn_ext_compact_mask(mask, mask_buf, mask_buf + plan.sparse_lists * plan.sparse_D, Q->ne[1],
                                               ncols1, plan.sparse_D, stream);
    } else if (plan.mask_pass == nabla_cuda_fattn_mask_pass::kv_max) {
        const nabla_cuda_launch_params lp = {plan.kv_max_grid, dim3(128, 1, 1), 0, stream};
        nabla_cuda_kernel_launch(flash_attn_mask_to_KV_max<ncols1>, lp, (const half2 *) mask->data, mask_buf,
                                 plan.kv_blocks, (long long) (mask->nb[1] / 4), (long long) (mask->nb[3] / 4),
                                 (int) Q->ne[1], (int) mask->ne[3]);
        CUDA_CHECK(cudaGetLastError());
    }

    const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, plan, mask_buf, dst_tmp, dst_meta);
    const nabla_cuda_launch_params lp = {plan.grid, plan.block, needs.nbytes_shared, stream};
    nabla_cuda_kernel_launch(fattn_kernel, lp, a.Q, a.K, a.V, a.mask, a.sinks, a.KV_max, a.kv_rows, a.dst, a.dst_meta,
                             a.scale, a.max_bias, a.m0, a.m1, a.n_head_log2, a.logit_softcap, a.ne00, a.ne01, a.ne02,
                             a.ne03, a.nb01, a.nb02, a.nb03, a.ne10, a.ne11, a.ne12, a.ne13, a.nb11, a.nb12, a.nb13,
                             a.nb21, a.nb22, a.nb23, a.ne31, a.ne32, a.ne33, a.nb31, a.nb32, a.nb33);
    CUDA_CHECK(cudaGetLastError());

    const nabla_cuda_launch_params mp = {plan.merge_grid, plan.merge_block, plan.merge_nbytes_shared, stream};
    switch (plan.merge) {
        case nabla_cuda_fattn_merge::fixup_uniform:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_uniform<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_meta, (int) Q->ne[1], (int) Q->ne[2], plan.nblocks, plan.gqa_ratio,
                plan.blocks_per_tile, nabla_cuda_fastdiv_init(plan.fixup_divisors[0]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[1]), nabla_cuda_fastdiv_init(plan.fixup_divisors[2]));
            break;
        case nabla_cuda_fattn_merge::fixup_general:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_general<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_meta, (int) Q->ne[1], (int) Q->ne[2], plan.gqa_ratio, plan.iter_total,
                nabla_cuda_fastdiv_init(plan.fixup_divisors[0]), nabla_cuda_fastdiv_init(plan.fixup_divisors[1]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[2]), nabla_cuda_fastdiv_init(plan.fixup_divisors[3]));
            break;
        case nabla_cuda_fattn_merge::combine:
            nabla_cuda_kernel_launch(flash_attn_combine_results<DV>, mp, (const float *) dst_tmp,
                                     (const float2 *) dst_meta, (float *) dst->data, plan.parallel_blocks);
            break;
        case nabla_cuda_fattn_merge::none: break;
    }
    CUDA_CHECK(cudaGetLastError());
}

template <int DV, int ncols1, int ncols2>
void launch_fattn(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_cuda_fattn_kernel_t fattn_kernel,
                  const nabla_cuda_fattn_launch_needs & needs) {
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];

    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    // a node without keys or output never gets here: the entry finishes it (cuda-fattn-entry.cpp)

    const auto occupancy = [&] {
        int max_blocks_per_sm = 1;
        CUDA_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&max_blocks_per_sm, fattn_kernel,
                                                                 needs.warp_size * needs.nwarps, needs.nbytes_shared));
        return max_blocks_per_sm;
    };
    const nabla_cuda_fattn_plan plan =
        nabla_cuda_fattn_plan_of(dst, needs, {DV, ncols1, ncols2}, dev.nsm, occupancy, dev.cc);

    nabla_cuda_fattn_convert_src(K, plan.K, stream);
    nabla_cuda_fattn_convert_src(V, plan.V, stream);

    nabla_cuda_pool_alloc<int> mask_buf(pool);
    if (plan.mask_pass != nabla_cuda_fattn_mask_pass::none) {
        mask_buf.alloc(plan.mask_ints);
    }
    nabla_cuda_pool_alloc<float> dst_tmp(pool);
    nabla_cuda_pool_alloc<float2> dst_tmp_meta(pool);
    if (plan.dst_tmp_floats > 0) {
        dst_tmp.alloc(plan.dst_tmp_floats);
    }
    if (plan.dst_tmp_meta_float2s > 0) {
        dst_tmp_meta.alloc(plan.dst_tmp_meta_float2s);
    }
    nabla_cuda_fattn_queue<DV, ncols1, ncols2>(dst, plan, fattn_kernel, needs, mask_buf.ptr, dst_tmp.ptr,
                                               dst_tmp_meta.ptr, stream);
    // the holders hand their memory back in reverse order: dst_tmp_meta, dst_tmp, the mask buffer
}

// The launcher instances the cases call; defined in the launcher and case instance units.
#define NABLA_CUDA_FATTN_LAUNCH_INSTANCE(DV, ncols1, ncols2)                                     \
    template void launch_fattn<DV, ncols1, ncols2>(nabla_backend_cuda_context &, nabla_tensor *, \
                                                   nabla_cuda_fattn_kernel_t, const nabla_cuda_fattn_launch_needs &)
#define NABLA_CUDA_FATTN_LAUNCH_EXTERN(DV, ncols1, ncols2) extern NABLA_CUDA_FATTN_LAUNCH_INSTANCE(DV, ncols1, ncols2)

NABLA_CUDA_FATTN_LAUNCH_EXTERN(64, 1, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(64, 2, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 1, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 2, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 1, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 2, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 2, 4);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 1, 8);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 2, 8);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 4, 8);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 8, 8);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 1, 16);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 2, 16);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 4, 16);
// the wide head pairs over 16 and 32 packed heads (512, 1, 16 also serves the 576/512 tile kernels)
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 1, 16);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 2, 16);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 1, 32);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 1, 32);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 4, 16);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 2, 32);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 2, 32);
// eight columns of the tensor-core kernels (the tile kernels of the same columns call these too)
NABLA_CUDA_FATTN_LAUNCH_EXTERN(40, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(64, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(72, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(80, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(96, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(112, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 8, 1);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(40, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(64, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(72, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(80, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(96, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(112, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(128, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(256, 4, 2);
NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 4, 2);
