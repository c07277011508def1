#include "cuda-fattn-banded.h"

#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "core/cuda-env.h"
#include "core/cuda-error.h"
#include "cuda-fattn-banded-launch.h"
#include "cuda-fattn-banded-plan.h"
#include "cuda-fattn-banded-support.h"
#include "cuda-fattn-entry.h"
#include "ops/convert/cuda-convert.h"

#include <cstring>

namespace {

void copy_nb(uint64_t (&to)[4], const size_t (&from)[NABLA_MAX_DIMS]) {
    for (int i = 0; i < 4; ++i) {
        to[i] = (uint64_t) from[i];
    }
}

// Sink strides in floats, 0 where the sinks are broadcast.
void sink_strides(const nabla_tensor * sinks, int64_t * q, int64_t * s) {
    *q = sinks != nullptr && sinks->ne[1] > 1 ? (int64_t) (sinks->nb[1] / 4) : 0;
    *s = sinks != nullptr && sinks->ne[2] > 1 ? (int64_t) (sinks->nb[2] / 4) : 0;
}

void merge_start(int d, const nabla_cuda_banded_merge_args & a, nabla_cuda_banded_dim grid, cudaStream_t stream) {
    if (d == 64) {
        nabla_cuda_banded_merge_start<64>(a, grid, stream);
    } else {
        nabla_cuda_banded_merge_start<128>(a, grid, stream);
    }
}

nabla_cuda_banded_dim dim_of(const int64_t (&g)[3]) { return {g[0], g[1], g[2]}; }

void f32_road(nabla_backend_cuda_context & ctx, nabla_tensor * dst, float scale, int64_t rel_extent) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    const int nsm = nabla_cuda_info().devices[ctx.device].nsm;
    const nabla_cuda_banded_f32_plan plan = nabla_cuda_fattn_banded_f32_plan_of(dst, nsm);

    nabla_cuda_pool_alloc<half> k_copy(pool);
    nabla_cuda_pool_alloc<half> v_copy(pool);
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K =
        plan.k.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[1], k_copy, k_rec) : dst->src[1];
    const nabla_tensor * V =
        plan.v.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[2], v_copy, v_rec) : dst->src[2];

    const int d = (int) Q->ne[0];
    nabla_cuda_banded_f32_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.rel = (const char *) rel->data;
    a.scale = scale;
    a.k_type = K->type;
    a.v_type = V->type;
    a.rel_type = rel->type;
    a.n_q = Q->ne[1];
    a.n_kv = K->ne[1];
    a.n_head = Q->ne[2];
    a.n_head_kv = K->ne[2];
    a.n_seq = Q->ne[3];
    a.rel_extent = rel_extent;
    a.mask_ne2 = mask != nullptr ? mask->ne[2] : 1;
    a.mask_ne3 = mask != nullptr ? mask->ne[3] : 1;
    a.chunks = plan.chunks;
    a.keys_per_chunk = plan.keys_per_chunk;
    copy_nb(a.q_nb, Q->nb);
    copy_nb(a.k_nb, K->nb);
    copy_nb(a.v_nb, V->nb);
    if (mask != nullptr) {
        copy_nb(a.mask_nb, mask->nb);
    }
    copy_nb(a.rel_nb, rel->nb);
    a.rel_ne3 = rel->ne[3];
    a.sinks = sinks != nullptr ? (const float *) sinks->data : nullptr;
    sink_strides(sinks, &a.sink_stride_q, &a.sink_stride_s);

    if (!plan.split) {
        a.dst = (float *) dst->data;
        if (d == 64) {
            nabla_cuda_banded_f32_start<64>(a, dim_of(plan.grid), stream);
        } else {
            nabla_cuda_banded_f32_start<128>(a, dim_of(plan.grid), stream);
        }
        return;
    }
    nabla_cuda_pool_alloc<float> partial(pool, plan.partial_bytes / sizeof(float));
    a.dst = partial.get();
    a.sinks = nullptr;
    if (d == 64) {
        nabla_cuda_banded_f32_split_start<64>(a, dim_of(plan.grid), stream);
    } else {
        nabla_cuda_banded_f32_split_start<128>(a, dim_of(plan.grid), stream);
    }
    nabla_cuda_banded_merge_args m = {};
    m.partial = partial.get();
    m.dst = (float *) dst->data;
    m.rows = plan.rows;
    m.n_head = Q->ne[2];
    m.n_q = Q->ne[1];
    m.parts = plan.chunks;
    m.sinks = sinks != nullptr ? (const float *) sinks->data : nullptr;
    sink_strides(sinks, &m.sink_stride_q, &m.sink_stride_s);
    merge_start(d, m, dim_of(plan.merge_grid), stream);
}

}   // namespace

void fattn_banded_convert_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                 nabla_cuda_pool_alloc<half> & holder, const char ** data, nabla_type * type,
                                 size_t nb[4]) {
    half * copy = holder.alloc((size_t) nabla_nelements(t));
    const nabla_cuda_to_fp16_nc_fn convert = nabla_cuda_get_to_fp16_nc(t->type);
    NABLA_ASSERT(convert != nullptr);
    const size_t ts = nabla_type_size(t->type);
    convert(t->data, copy, t->ne[0], t->ne[1], t->ne[2], t->ne[3], (int64_t) (t->nb[1] / ts), (int64_t) (t->nb[2] / ts),
            (int64_t) (t->nb[3] / ts), stream_current(ctx));
    *data = (const char *) copy;
    *type = NABLA_TYPE_F16;
    nb[0] = 2;
    nb[1] = 2 * (size_t) t->ne[0];
    nb[2] = nb[1] * (size_t) t->ne[1];
    nb[3] = nb[2] * (size_t) t->ne[2];
}

const nabla_tensor & fattn_banded_tensor_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                                nabla_cuda_pool_alloc<half> & holder, nabla_tensor & out) {
    memcpy(&out, t, sizeof(out));
    const char * data = nullptr;
    size_t nb[4];
    fattn_banded_convert_to_f16(ctx, t, holder, &data, &out.type, nb);
    out.data = (void *) data;
    for (int i = 0; i < 4; ++i) {
        out.nb[i] = nb[i];
    }
    return out;
}

void fattn_banded_mma_launch(nabla_backend_cuda_context & ctx, nabla_tensor * dst, float scale, int64_t rel_extent) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    NABLA_ASSERT(sinks != nullptr);
    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    const bool same_type = dst->src[1]->type == dst->src[2]->type;
    nabla_cuda_banded_mma_plan plan =
        nabla_cuda_fattn_banded_mma_plan_of(dst, same_type && nabla_cuda_env_banded_no_quant_tiles());

    nabla_cuda_pool_alloc<half> k_copy(pool);
    nabla_cuda_pool_alloc<half> v_copy(pool);
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K =
        plan.k.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[1], k_copy, k_rec) : dst->src[1];
    const nabla_tensor * V =
        plan.v.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[2], v_copy, v_rec) : dst->src[2];

    nabla_cuda_pool_alloc<uint8_t> flags(pool);
    if (plan.tile_flags) {
        nabla_cuda_banded_flag_args f = {};
        f.mask = (const char *) mask->data;
        f.flags = flags.alloc(plan.flag_bytes);
        f.n_q = Q->ne[1];
        f.n_kv = K->ne[1];
        f.q_tile = 16 * plan.nwarps;
        f.mask_ne2 = mask->ne[2];
        copy_nb(f.mask_nb, mask->nb);
        nabla_cuda_banded_tile_flags_start(f, dim_of(plan.flag_grid), stream);
    }

    const nabla_cuda_banded_mma_instance * inst = nabla_cuda_banded_mma_instance_of(plan.d, plan.nwarps, plan.type);
    NABLA_ASSERT(inst != nullptr);
    int occ = 0;
    CUDA_CHECK_AS(inst->occupancy(&occ), inst->statement);
    nabla_cuda_fattn_banded_mma_split(plan, dst, nabla_cuda_info().devices[ctx.device].nsm, occ);

    nabla_cuda_pool_alloc<float> partial(pool);
    if (plan.splits > 1) {
        partial.alloc(plan.partial_bytes / sizeof(float));
    }
    nabla_cuda_banded_mma_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.tile_flags = plan.tile_flags ? flags.get() : nullptr;
    a.rel = (const char *) rel->data;
    a.sinks = plan.splits == 1 ? (const float *) sinks->data : nullptr;
    a.dst = (float *) dst->data;
    a.partial = plan.splits > 1 ? partial.get() : nullptr;
    a.scale = scale;
    a.rel_type = rel->type;
    a.n_q = Q->ne[1];
    a.n_kv = K->ne[1];
    a.n_head = Q->ne[2];
    a.n_head_kv = K->ne[2];
    a.splits = plan.splits;
    a.tiles_per_split = plan.tiles_per_split;
    a.rel_extent = rel_extent;
    a.mask_ne2 = mask != nullptr ? mask->ne[2] : 1;
    a.mask_ne3 = mask != nullptr ? mask->ne[3] : 1;
    copy_nb(a.q_nb, Q->nb);
    copy_nb(a.k_nb, K->nb);
    copy_nb(a.v_nb, V->nb);
    if (mask != nullptr) {
        copy_nb(a.mask_nb, mask->nb);
    }
    copy_nb(a.rel_nb, rel->nb);
    a.rel_ne3 = rel->ne[3];
    sink_strides(sinks, &a.sink_stride_q, &a.sink_stride_s);
    inst->start(a, dim_of(plan.grid), stream);
    CUDA_CHECK_AS(cudaGetLastError(), "cudaGetLastError()");

    if (plan.splits > 1) {
        nabla_cuda_banded_merge_args m = {};
        m.partial = partial.get();
        m.dst = (float *) dst->data;
        m.rows = plan.rows;
        m.n_head = Q->ne[2];
        m.n_q = Q->ne[1];
        m.parts = plan.splits;
        m.sinks = (const float *) sinks->data;
        sink_strides(sinks, &m.sink_stride_q, &m.sink_stride_s);
        merge_start(plan.d, m, {(plan.rows + 3) / 4, 1, 1}, stream);
    }
}

void nabla_cuda_flash_attn_ext_banded(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    NABLA_ASSERT(nabla_cuda_flash_attn_ext_banded_supported(ctx.device, dst));
    const nabla_cuda_banded_road road = nabla_cuda_fattn_banded_road_on(
        nabla_cuda_info().devices[ctx.device], nabla_cuda_compiled_archs(), dst, nabla_cuda_env_disable_banded_mma());
    if (road == nabla_cuda_banded_road::ordinary) {
        nabla_cuda_flash_attn_ext(ctx, dst);
        return;
    }
    nabla_cuda_set_device(ctx.device);
    float scale;
    memcpy(&scale, dst->op_params, sizeof(scale));
    const int64_t rel_extent = dst->src[6]->ne[0];
    if (road == nabla_cuda_banded_road::mma) {
        fattn_banded_mma_launch(ctx, dst, scale, rel_extent);
    } else {
        f32_road(ctx, dst, scale, rel_extent);
    }
}
