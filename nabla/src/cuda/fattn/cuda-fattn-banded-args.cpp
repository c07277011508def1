/*
 * Flattens tensors into raw pointers, extents and strides, so that a kernel launch needs no tensor
 * structure. Queries, mask, sinks and relative logits come from sources 0, 3, 4 and 6 of the node,
 * while keys and values arrive as arguments, because a converted copy has its own type and
 * strides. Each record starts zeroed, so a missing mask leaves a null pointer and zero strides.
 * The plan decides where the sinks go: into the attention pass when it has one part, otherwise
 * into the merge. The records only borrow their pointers, so the buffers must stay valid until the
 * queued kernel has run.
 */
#include "cuda-fattn-banded-args.h"

#include <cstring>

namespace {

// Strides stay in bytes here, unlike the sink strides below, which count floats. The loop reads
// exactly the four entries a record holds, so NABLA_MAX_DIMS must not drop below 4.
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

// The scale is the first four bytes of op_params; memcpy reads them as a float without breaking
// the aliasing rules.
float scale_of(const nabla_tensor * dst) {
    float scale;
    std::memcpy(&scale, dst->op_params, sizeof(scale));
    return scale;
}

}   // namespace

nabla_cuda_banded_dim nabla_cuda_banded_dim_of(const int64_t (&grid)[3]) { return {grid[0], grid[1], grid[2]}; }

// K and V must be the tensors the kernel will really read: their types and strides go into the
// record, and those of a half copy differ from the node's own sources. Source 6 is read without a
// null test, so the node must have it.
nabla_cuda_banded_f32_args nabla_cuda_fattn_banded_f32_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                               const nabla_tensor * V,
                                                               const nabla_cuda_banded_f32_plan & plan, float * out) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    nabla_cuda_banded_f32_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.rel = (const char *) rel->data;
    a.dst = out;
    a.scale = scale_of(dst);
    a.k_type = K->type;
    a.v_type = V->type;
    a.rel_type = rel->type;
    a.n_q = Q->ne[1];
    a.n_kv = K->ne[1];
    a.n_head = Q->ne[2];
    a.n_head_kv = K->ne[2];
    a.n_seq = Q->ne[3];
    a.rel_extent = rel->ne[0];
    // Without a mask both extents are 1, which describes a single broadcast slice rather than an
    // empty one.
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
    // A split pass must not see the sinks. Each part would add the sink to its own sum, so three
    // parts would count it three times, whereas the merge adds it once per row.
    a.sinks = sinks != nullptr && !plan.split ? (const float *) sinks->data : nullptr;
    sink_strides(sinks, &a.sink_stride_q, &a.sink_stride_s);
    return a;
}

// Call this after nabla_cuda_fattn_banded_mma_split, since splits and tiles_per_split are copied
// from the plan. The record has no K and V types, which the instance's T fixes, and no sequence
// count, which is the z extent of the grid.
nabla_cuda_banded_mma_args nabla_cuda_fattn_banded_mma_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                               const nabla_tensor * V,
                                                               const nabla_cuda_banded_mma_plan & plan,
                                                               const uint8_t * tile_flags, float * partial) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    nabla_cuda_banded_mma_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.tile_flags = plan.tile_flags ? tile_flags : nullptr;
    a.rel = (const char *) rel->data;
    // With one split the sinks are read without a null test; this holds because the road choice
    // sends only nodes with source 4 here.
    a.sinks = plan.splits == 1 ? (const float *) sinks->data : nullptr;
    a.dst = (float *) dst->data;
    a.partial = plan.splits > 1 ? partial : nullptr;
    a.scale = scale_of(dst);
    a.rel_type = rel->type;
    a.n_q = Q->ne[1];
    a.n_kv = K->ne[1];
    a.n_head = Q->ne[2];
    a.n_head_kv = K->ne[2];
    a.splits = plan.splits;
    a.tiles_per_split = plan.tiles_per_split;
    a.rel_extent = rel->ne[0];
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
    return a;
}

// Only for plans with tile_flags set: the mask is read without a null test.
nabla_cuda_banded_flag_args nabla_cuda_fattn_banded_flag_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                                 const nabla_cuda_banded_mma_plan & plan,
                                                                 uint8_t * flags) {
    const nabla_tensor * mask = dst->src[3];
    nabla_cuda_banded_flag_args f = {};
    f.mask = (const char *) mask->data;
    f.flags = flags;
    f.n_q = dst->src[0]->ne[1];
    f.n_kv = K->ne[1];
    // Queries per flag tile, which must match the plan's q_tiles: 100 queries with 4 warps give
    // tiles of 64 and so 2 tiles.
    f.q_tile = 16 * plan.nwarps;
    f.mask_ne2 = mask->ne[2];
    copy_nb(f.mask_nb, mask->nb);
    return f;
}

// Serves both roads: parts is chunks of the f32 plan or splits of the tensor-core plan. rows and
// parts must be the values the partial buffer was sized with, or records are read from the wrong
// place.
nabla_cuda_banded_merge_args nabla_cuda_fattn_banded_merge_args_of(const nabla_tensor * dst, const float * partial,
                                                                   int64_t rows, int64_t parts) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * sinks = dst->src[4];
    nabla_cuda_banded_merge_args m = {};
    m.partial = partial;
    m.dst = (float *) dst->data;
    m.rows = rows;
    m.n_head = Q->ne[2];
    m.n_q = Q->ne[1];
    m.parts = parts;
    m.sinks = sinks != nullptr ? (const float *) sinks->data : nullptr;
    sink_strides(sinks, &m.sink_stride_q, &m.sink_stride_s);
    return m;
}
