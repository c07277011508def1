// The banded flash-attention kernels of their own roads on the emulator against the CPU backend's
// FLASH_ATTN_EXT_BANDED: the f32 kernels (single pass, and split over the keys with their merge)
// for nodes off the tensor-core roads, and the banded tensor-core kernels (with their tile flags
// and KV split) for nodes with sinks. The road, the plans, the grids and the splits are the
// backend's; the launch sequence is its entry's, with the half copies made on the host.
#include "fattn-emu-run.h"
#include "fattn/cuda-fattn-banded-launch.h"
#include "fattn/cuda-fattn-banded-plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;

void copy_nb(uint64_t (&to)[4], const size_t (&from)[NABLA_MAX_DIMS]) {
    for (int i = 0; i < 4; ++i) {
        to[i] = (uint64_t) from[i];
    }
}

void sink_strides(const nabla_tensor * sinks, int64_t * q, int64_t * s) {
    *q = sinks != nullptr && sinks->ne[1] > 1 ? (int64_t) (sinks->nb[1] / 4) : 0;
    *s = sinks != nullptr && sinks->ne[2] > 1 ? (int64_t) (sinks->nb[2] / 4) : 0;
}

nabla_cuda_banded_dim dim_of(const int64_t (&g)[3]) { return {g[0], g[1], g[2]}; }

// A dense half copy of t in `store`, and t's record pointing at it.
const nabla_tensor * half_copy(const nabla_tensor * t, std::vector<nabla_fp16_t> & store, nabla_tensor & rec) {
    std::memcpy(&rec, t, sizeof(rec));
    store.assign((size_t) nabla_nelements(t), 0);
    std::vector<float> row(t->ne[0]);
    size_t at = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                const char * from = (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                nabla_get_type_traits(t->type)->to_float(from, row.data(), t->ne[0]);
                for (float x : row) {
                    store[at++] = nabla_fp32_to_fp16(x);
                }
            }
        }
    }
    rec.type = NABLA_TYPE_F16;
    rec.data = store.data();
    rec.nb[0] = 2;
    rec.nb[1] = 2 * (size_t) t->ne[0];
    rec.nb[2] = rec.nb[1] * (size_t) t->ne[1];
    rec.nb[3] = rec.nb[2] * (size_t) t->ne[2];
    return &rec;
}

struct road_seen {
    nabla_cuda_banded_road road;
    bool split;
    int64_t parts;
};

// The entry's f32 road.
road_seen f32_road(nabla_tensor * dst) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    const nabla_cuda_banded_f32_plan plan = nabla_cuda_fattn_banded_f32_plan_of(dst, nabla_emu_device().nsm);
    std::vector<nabla_fp16_t> k_store, v_store;
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K = plan.k.convert ? half_copy(dst->src[1], k_store, k_rec) : dst->src[1];
    const nabla_tensor * V = plan.v.convert ? half_copy(dst->src[2], v_store, v_rec) : dst->src[2];
    const int d = (int) Q->ne[0];
    nabla_cuda_banded_f32_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.rel = (const char *) rel->data;
    std::memcpy(&a.scale, dst->op_params, sizeof(float));
    a.k_type = K->type;
    a.v_type = V->type;
    a.rel_type = rel->type;
    a.n_q = Q->ne[1];
    a.n_kv = K->ne[1];
    a.n_head = Q->ne[2];
    a.n_head_kv = K->ne[2];
    a.n_seq = Q->ne[3];
    a.rel_extent = rel->ne[0];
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
        EXPECT_EQ(d, 64);
        nabla_cuda_banded_f32_start<64>(a, dim_of(plan.grid), nullptr);
        return {nabla_cuda_banded_road::f32, false, 1};
    }
    std::vector<float> partial(plan.partial_bytes / sizeof(float), NAN);
    a.dst = partial.data();
    a.sinks = nullptr;
    nabla_cuda_banded_f32_split_start<64>(a, dim_of(plan.grid), nullptr);
    nabla_cuda_banded_merge_args m = {};
    m.partial = partial.data();
    m.dst = (float *) dst->data;
    m.rows = plan.rows;
    m.n_head = Q->ne[2];
    m.n_q = Q->ne[1];
    m.parts = plan.chunks;
    m.sinks = sinks != nullptr ? (const float *) sinks->data : nullptr;
    sink_strides(sinks, &m.sink_stride_q, &m.sink_stride_s);
    nabla_cuda_banded_merge_start<64>(m, dim_of(plan.merge_grid), nullptr);
    return {nabla_cuda_banded_road::f32, true, plan.chunks};
}

template <int N> void mma_start(const nabla_cuda_banded_mma_args & a, nabla_cuda_banded_dim g) {
    nabla_cuda_banded_mma_start<64, N, NABLA_TYPE_F16>(a, g, nullptr);
}

// The entry's tensor-core road (F16 tiles at head size 64), resident blocks from the occupancy of
// a block of 32 N threads.
road_seen mma_road(nabla_tensor * dst, int blocks_per_sm) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    nabla_cuda_banded_mma_plan plan = nabla_cuda_fattn_banded_mma_plan_of(dst, false);
    EXPECT_EQ(plan.d, 64);
    EXPECT_EQ((int) plan.type, (int) NABLA_TYPE_F16);
    std::vector<nabla_fp16_t> k_store, v_store;
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K = plan.k.convert ? half_copy(dst->src[1], k_store, k_rec) : dst->src[1];
    const nabla_tensor * V = plan.v.convert ? half_copy(dst->src[2], v_store, v_rec) : dst->src[2];
    std::vector<uint8_t> flags(plan.flag_bytes + 1, 0xa5);
    if (plan.tile_flags) {
        nabla_cuda_banded_flag_args f = {};
        f.mask = (const char *) mask->data;
        f.flags = flags.data();
        f.n_q = Q->ne[1];
        f.n_kv = K->ne[1];
        f.q_tile = 16 * plan.nwarps;
        f.mask_ne2 = mask->ne[2];
        copy_nb(f.mask_nb, mask->nb);
        nabla_cuda_banded_tile_flags_start(f, dim_of(plan.flag_grid), nullptr);
    }
    const int occ = blocks_per_sm > 0 ? blocks_per_sm : fattn_emu::occupancy(32 * plan.nwarps, 0, nabla_emu_device());
    nabla_cuda_fattn_banded_mma_split(plan, dst, nabla_emu_device().nsm, occ);
    std::vector<float> partial(plan.splits > 1 ? plan.partial_bytes / sizeof(float) : 1, NAN);
    nabla_cuda_banded_mma_args a = {};
    a.q = (const char *) Q->data;
    a.k = (const char *) K->data;
    a.v = (const char *) V->data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.tile_flags = plan.tile_flags ? flags.data() : nullptr;
    a.rel = (const char *) rel->data;
    a.sinks = plan.splits == 1 ? (const float *) sinks->data : nullptr;
    a.dst = (float *) dst->data;
    a.partial = plan.splits > 1 ? partial.data() : nullptr;
    std::memcpy(&a.scale, dst->op_params, sizeof(float));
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
    switch (plan.nwarps) {
        case 1: mma_start<1>(a, dim_of(plan.grid)); break;
        case 2: mma_start<2>(a, dim_of(plan.grid)); break;
        default: mma_start<4>(a, dim_of(plan.grid)); break;
    }
    if (plan.splits > 1) {
        nabla_cuda_banded_merge_args m = {};
        m.partial = partial.data();
        m.dst = (float *) dst->data;
        m.rows = plan.rows;
        m.n_head = Q->ne[2];
        m.n_q = Q->ne[1];
        m.parts = plan.splits;
        m.sinks = (const float *) sinks->data;
        sink_strides(sinks, &m.sink_stride_q, &m.sink_stride_s);
        nabla_cuda_banded_merge_start<64>(m, {(plan.rows + 3) / 4, 1, 1}, nullptr);
    }
    return {nabla_cuda_banded_road::mma, plan.splits > 1, plan.splits};
}

struct banded_row {
    attn_case a;
    nabla_cuda_banded_road road;
    bool split;
};

void expect_banded(const banded_row & r) {
    road_seen seen = {};
    const fattn_emu::runner run = [&](nabla_tensor * dst, const fattn_emu::run_env & env) {
        const nabla_cuda_banded_road road =
            nabla_cuda_fattn_banded_road_on(nabla_emu_device(), fattn_emu::archs(), dst, false);
        EXPECT_EQ((int) road, (int) r.road);
        seen = road == nabla_cuda_banded_road::mma ? mma_road(dst, env.max_blocks_per_sm) : f32_road(dst);
        return nabla_cuda_fattn_plan{};
    };
    // the tensor-core blocks are large: warp by warp and shuffled only
    const std::vector<nabla_emu::schedule> mma_schedules = {{nabla_emu::order::warps, 1},
                                                            {nabla_emu::order::shuffled, 0x5eed}};
    fattn_emu::expect_row(r.a, run, nullptr,
                          r.road == nabla_cuda_banded_road::mma ? mma_schedules : fattn_emu::schedules());
    EXPECT_EQ(seen.split, r.split) << r.a.name << ": " << seen.parts << " parts";
}

constexpr auto F32 = nabla_cuda_banded_road::f32, MMA = nabla_cuda_banded_road::mma;

TEST(CudaEmuFattnBanded, F32Kernels) {
    const std::vector<banded_row> rows = {
        {row("f16 K/V with sinks, 32 rows: one pass",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 8;
                 a.gqa = 4;
                 a.n_kv = 90;
                 a.rel_extent = 20;
                 a.sinks = true;
                 a.mask = mask_kind::causal;
             }),
         F32, false},
        {row("f32 K/V, a row that sees no key",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 4;
                 a.k = NABLA_TYPE_F32;
                 a.n_kv = 50;
                 a.rel_extent = 64;
                 a.mask = mask_kind::full_row;
             }),
         F32, false},
        {row("f16 K/V with sinks, one query over many keys: split and merged",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 1;
                 a.n_kv = 3000;
                 a.rel_extent = 8;
                 a.sinks = true;
                 a.mask = mask_kind::padded;
             }),
         F32, true},
    };
    for (const banded_row & r : rows) {
        expect_banded(r);
    }
}

TEST(CudaEmuFattnBanded, TensorCoreKernels) {
    const std::vector<banded_row> rows = {
        {row("16 queries with sinks, one warp a block",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 16;
                 a.gqa = 2;
                 a.n_kv = 130;
                 a.rel_extent = 40;
                 a.rel_hi = 5.0f;
                 a.sinks = true;
                 a.mask = mask_kind::causal;
             }),
         MMA, false},
        {row("40 queries, two warps, keys split over blocks",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 40;
                 a.n_kv = 600;
                 a.rel_extent = 100;
                 a.sinks = true;
                 a.max_blocks_per_sm = 8;
                 a.mask = mask_kind::full_row;
             }),
         MMA, true},
    };
    for (const banded_row & r : rows) {
        expect_banded(r);
    }
}

}   // namespace
