/*
 * Launches the kernels that compute a banded attention node. The entry asserts support, picks a
 * road and either hands the node to the ordinary attention or runs one of two roads built alike:
 * make a plan, queue F16 copies of K and V where the plan asks for them, start the attention
 * kernel and, if the keys were split, merge the partial results into dst. All of this goes to the
 * context's current stream, whose order guarantees that each kernel finds its inputs finished.
 */
#include "cuda-fattn-banded.h"

#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "core/cuda-env.h"
#include "core/cuda-error.h"
#include "cuda-fattn-banded-args.h"
#include "cuda-fattn-banded-launch.h"
#include "cuda-fattn-banded-plan.h"
#include "cuda-fattn-banded-support.h"
#include "cuda-fattn-entry.h"
#include "ops/convert/cuda-convert.h"

#include <cstring>

namespace {

// Turns the runtime row length into a template argument. Any value other than 64 takes the 128
// branch, so callers depend on the support check having admitted only these two.
void merge_start(int d, const nabla_cuda_banded_merge_args & a, nabla_cuda_banded_dim grid, cudaStream_t stream) {
    if (d == 64) {
        nabla_cuda_banded_merge_start<64>(a, grid, stream);
    } else {
        nabla_cuda_banded_merge_start<128>(a, grid, stream);
    }
}

void f32_road(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    const int nsm = nabla_cuda_info().devices[ctx.device].nsm;
    const nabla_cuda_banded_f32_plan plan = nabla_cuda_fattn_banded_f32_plan_of(dst, nsm);

    nabla_cuda_pool_alloc<half> k_copy(pool);
    nabla_cuda_pool_alloc<half> v_copy(pool);
    // These records stay uninitialized unless the plan converts. They and the holders sit at
    // function scope because K and V may point into them until the last launch.
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K =
        plan.k.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[1], k_copy, k_rec) : dst->src[1];
    const nabla_tensor * V =
        plan.v.convert ? &fattn_banded_tensor_to_f16(ctx, dst->src[2], v_copy, v_rec) : dst->src[2];

    const int d = (int) dst->src[0]->ne[0];
    // Without a split the kernel writes its results straight to dst and no merge follows.
    if (!plan.split) {
        const nabla_cuda_banded_f32_args a = nabla_cuda_fattn_banded_f32_args_of(dst, K, V, plan, (float *) dst->data);
        if (d == 64) {
            nabla_cuda_banded_f32_start<64>(a, nabla_cuda_banded_dim_of(plan.grid), stream);
        } else {
            nabla_cuda_banded_f32_start<128>(a, nabla_cuda_banded_dim_of(plan.grid), stream);
        }
        return;
    }
    // The holder counts elements, not bytes: 4096 planned bytes become 1024 floats.
    nabla_cuda_pool_alloc<float> partial(pool, plan.partial_bytes / sizeof(float));
    const nabla_cuda_banded_f32_args a = nabla_cuda_fattn_banded_f32_args_of(dst, K, V, plan, partial.get());
    if (d == 64) {
        nabla_cuda_banded_f32_split_start<64>(a, nabla_cuda_banded_dim_of(plan.grid), stream);
    } else {
        nabla_cuda_banded_f32_split_start<128>(a, nabla_cuda_banded_dim_of(plan.grid), stream);
    }
    // The merge must get the same row and chunk counts the split kernel was planned with, since
    // they describe the partial buffer it reads.
    const nabla_cuda_banded_merge_args m =
        nabla_cuda_fattn_banded_merge_args_of(dst, partial.get(), plan.rows, plan.chunks);
    merge_start(d, m, nabla_cuda_banded_dim_of(plan.merge_grid), stream);
}

}   // namespace

void fattn_banded_convert_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                 nabla_cuda_pool_alloc<half> & holder, const char ** data, nabla_type * type,
                                 size_t nb[4]) {
    half * copy = holder.alloc((size_t) nabla_nelements(t));
    const nabla_cuda_to_fp16_nc_fn convert = nabla_cuda_get_to_fp16_nc(t->type);
    NABLA_ASSERT(convert != nullptr);
    const size_t ts = nabla_type_size(t->type);
    // The converter takes outer strides in units of the type size, not bytes. With 34-byte blocks,
    // a row stride of 68 bytes is passed as 2.
    convert(t->data, copy, t->ne[0], t->ne[1], t->ne[2], t->ne[3], (int64_t) (t->nb[1] / ts), (int64_t) (t->nb[2] / ts),
            (int64_t) (t->nb[3] / ts), stream_current(ctx));
    *data = (const char *) copy;
    *type = NABLA_TYPE_F16;
    // The copy is packed whatever gaps the source had: ne of 64, 1000, 8 gives strides of 2, 128,
    // 128000 and 1024000 bytes.
    nb[0] = 2;
    nb[1] = 2 * (size_t) t->ne[0];
    nb[2] = nb[1] * (size_t) t->ne[1];
    nb[3] = nb[2] * (size_t) t->ne[2];
}

const nabla_tensor & fattn_banded_tensor_to_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * t,
                                                nabla_cuda_pool_alloc<half> & holder, nabla_tensor & out) {
    // Copying the whole record first keeps the shape and remaining fields; data, type and strides
    // are then replaced. The result refers to out and to memory owned by holder, so both must
    // outlive its use.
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

// The order of steps matters: the flags are computed from the K chosen above them, the split needs
// the kernel's occupancy, and the partial buffer can be sized only after the split.
void fattn_banded_mma_launch(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    NABLA_ASSERT(dst->src[4] != nullptr);   // the tensor-core road is the road of nodes with sinks
    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    // The environment switch counts only when K and V share a type; for mixed types the plan is
    // always given false.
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
        const nabla_cuda_banded_flag_args f =
            nabla_cuda_fattn_banded_flag_args_of(dst, K, plan, flags.alloc(plan.flag_bytes));
        nabla_cuda_banded_tile_flags_start(f, nabla_cuda_banded_dim_of(plan.flag_grid), stream);
    }

    const nabla_cuda_banded_mma_instance * inst = nabla_cuda_banded_mma_instance_of(plan.d, plan.nwarps, plan.type);
    NABLA_ASSERT(inst != nullptr);
    int occ = 0;
    CUDA_CHECK_AS(inst->occupancy(&occ), inst->statement);
    // Takes the plan by reference together with the device's SM count and the occupancy just
    // queried, so splits, partial_bytes and grid are read only after this call.
    nabla_cuda_fattn_banded_mma_split(plan, dst, nabla_cuda_info().devices[ctx.device].nsm, occ);

    nabla_cuda_pool_alloc<float> partial(pool);
    if (plan.splits > 1) {
        partial.alloc(plan.partial_bytes / sizeof(float));
    }
    const nabla_cuda_banded_mma_args a =
        nabla_cuda_fattn_banded_mma_args_of(dst, K, V, plan, flags.get(), partial.get());
    inst->start(a, nabla_cuda_banded_dim_of(plan.grid), stream);
    // A kernel launch reports its errors through the runtime's last-error state. Reading it here
    // ties a failure to this kernel rather than to the merge; faults during execution surface
    // later.
    CUDA_CHECK_AS(cudaGetLastError(), "cudaGetLastError()");

    if (plan.splits > 1) {
        const nabla_cuda_banded_merge_args m =
            nabla_cuda_fattn_banded_merge_args_of(dst, partial.get(), plan.rows, plan.splits);
        // Rounds up to one block per four rows: 10 rows give 13 / 4 = 3 blocks, 8 rows give 2.
        merge_start(plan.d, m, {(plan.rows + 3) / 4, 1, 1}, stream);
    }
}

void nabla_cuda_flash_attn_ext_banded(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    NABLA_ASSERT(nabla_cuda_flash_attn_ext_banded_supported(ctx.device, dst));
    const nabla_cuda_banded_road road = nabla_cuda_fattn_banded_road_on(
        nabla_cuda_info().devices[ctx.device], nabla_cuda_compiled_archs(), dst, nabla_cuda_env_disable_banded_mma());
    // Returns before the device is set because the ordinary entry sets it itself.
    if (road == nabla_cuda_banded_road::ordinary) {
        nabla_cuda_flash_attn_ext(ctx, dst);
        return;
    }
    nabla_cuda_set_device(ctx.device);
    if (road == nabla_cuda_banded_road::mma) {
        fattn_banded_mma_launch(ctx, dst);
    } else {
        f32_road(ctx, dst);
    }
}
