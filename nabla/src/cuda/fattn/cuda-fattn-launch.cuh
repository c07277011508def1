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
#include "ops/cuda-convert.h"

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
        const int64_t ts = (int64_t) nabla_type_size(src->type);
        convert(src->data, to, src->ne[0], src->ne[1], src->ne[2], src->ne[3], (int64_t) src->nb[1] / ts,
                (int64_t) src->nb[2] / ts, (int64_t) src->nb[3] / ts, stream);
    }
}

template <int DV, int ncols1, int ncols2>
void launch_fattn(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_cuda_fattn_kernel_t fattn_kernel,
                  const nabla_cuda_fattn_launch_needs & needs) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * kv_rows = dst->op == NABLA_OP_FLASH_ATTN_EXT ? dst->src[5] : nullptr;

    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];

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
    if (plan.mask_pass == nabla_cuda_fattn_mask_pass::sparse) {
        mask_buf.alloc(plan.mask_ints);
        nabla_cuda_flash_attn_ext_compact_mask(mask, mask_buf.ptr, mask_buf.ptr + plan.sparse_rows * plan.sparse_D,
                                               Q->ne[1], ncols1, plan.sparse_D, stream);
    } else if (plan.mask_pass == nabla_cuda_fattn_mask_pass::kv_max) {
        mask_buf.alloc(plan.mask_ints);
        const nabla_cuda_launch_params lp = {plan.kv_max_grid, dim3(128, 1, 1), 0, stream};
        nabla_cuda_kernel_launch(flash_attn_mask_to_KV_max<ncols1>, lp, (const half2 *) mask->data, mask_buf.ptr,
                                 (int) (plan.n_kv / 256), (long long) (mask->nb[1] / 4), (long long) (mask->nb[3] / 4),
                                 (int) Q->ne[1], (int) mask->ne[3]);
        CUDA_CHECK(cudaGetLastError());
    }

    nabla_cuda_pool_alloc<float> dst_tmp(pool);
    nabla_cuda_pool_alloc<float2> dst_tmp_meta(pool);
    if (plan.dst_tmp_floats > 0) {
        dst_tmp.alloc(plan.dst_tmp_floats);
    }
    if (plan.dst_tmp_meta_float2s > 0) {
        dst_tmp_meta.alloc(plan.dst_tmp_meta_float2s);
    }

    const nabla_cuda_fattn_constants & c = plan.constants;
    const uint3 ne01 = nabla_cuda_fastdiv_init((uint64_t) Q->ne[1]);
    const char * extra = plan.extra_src != nullptr ? (const char *) plan.extra_src->data : nullptr;
    float * out = plan.dst_tmp_floats > 0 ? dst_tmp.ptr : (float *) dst->data;
    const nabla_cuda_launch_params lp = {plan.grid, plan.block, needs.nbytes_shared, stream};
    nabla_cuda_kernel_launch(fattn_kernel, lp, (const char *) Q->data, (const char *) (uintptr_t) plan.K.data,
                             (const char *) (uintptr_t) plan.V.data, mask ? (const char *) mask->data : nullptr, extra,
                             (const int *) mask_buf.ptr, kv_rows ? (const int *) kv_rows->data : nullptr, out,
                             dst_tmp_meta.ptr, c.scale, c.max_bias, c.m0, c.m1, c.n_head_log2, c.logit_softcap,
                             (int) Q->ne[0], ne01, (int) Q->ne[2], (int) Q->ne[3], (int) Q->nb[1], (int) Q->nb[2],
                             (int) Q->nb[3], (int) K->ne[0], (int) plan.ne11, (int) K->ne[2], (int) K->ne[3],
                             (int) plan.K.nb1, (int) plan.K.nb2, (long long) plan.K.nb3, (int) plan.V.nb1,
                             (int) plan.V.nb2, (long long) plan.V.nb3, mask ? (int) mask->ne[1] : 0,
                             mask ? (int) mask->ne[2] : 0, mask ? (int) mask->ne[3] : 0, mask ? (int) mask->nb[1] : 0,
                             mask ? (long long) mask->nb[2] : 0LL, mask ? (long long) mask->nb[3] : 0LL);
    CUDA_CHECK(cudaGetLastError());

    const nabla_cuda_launch_params mp = {plan.merge_grid, plan.merge_block, plan.merge_nbytes_shared, stream};
    switch (plan.merge) {
        case nabla_cuda_fattn_merge::fixup_uniform:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_uniform<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_tmp_meta.ptr, (int) Q->ne[1], (int) Q->ne[2], (int) K->ne[2], plan.nblocks,
                plan.gqa_ratio, plan.blocks_per_tile, nabla_cuda_fastdiv_init(plan.fixup_divisors[0]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[1]), nabla_cuda_fastdiv_init(plan.fixup_divisors[2]));
            break;
        case nabla_cuda_fattn_merge::fixup_general:
            nabla_cuda_kernel_launch(
                flash_attn_stream_k_fixup_general<DV, ncols1, ncols2>, mp, (float *) dst->data,
                (const float2 *) dst_tmp_meta.ptr, (int) Q->ne[1], (int) Q->ne[2], plan.gqa_ratio, plan.iter_total,
                nabla_cuda_fastdiv_init(plan.fixup_divisors[0]), nabla_cuda_fastdiv_init(plan.fixup_divisors[1]),
                nabla_cuda_fastdiv_init(plan.fixup_divisors[2]), nabla_cuda_fastdiv_init(plan.fixup_divisors[3]));
            break;
        case nabla_cuda_fattn_merge::combine:
            nabla_cuda_kernel_launch(flash_attn_combine_results<DV>, mp, (const float *) dst_tmp.ptr,
                                     (const float2 *) dst_tmp_meta.ptr, (float *) dst->data, plan.parallel_blocks);
            break;
        case nabla_cuda_fattn_merge::none: break;
    }
    CUDA_CHECK(cudaGetLastError());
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
