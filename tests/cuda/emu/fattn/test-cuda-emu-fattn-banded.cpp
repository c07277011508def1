// The banded flash-attention kernels of their own roads on the emulator against the CPU backend's
// FLASH_ATTN_EXT_BANDED: the f32 kernels (single pass, and split over the keys with their merge)
// for nodes off the tensor-core roads, and the banded tensor-core kernels (with their tile flags
// and KV split) for nodes with sinks. The road, the plans, the grids and the splits are the
// backend's; the launch sequence is its entry's, with the half copies made on the host. Then both
// roads at logits as real models' attention has them, tens apart within a row (the banded node
// takes no soft cap), and the tensor-core road with sinks far below those logits.
#include "fattn-emu-run.h"
#include "fattn/cuda-fattn-banded-args.h"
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
using fattn_emu::spread_kind;
using fattn_emu::with_sinks;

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
    const nabla_cuda_banded_f32_plan plan = nabla_cuda_fattn_banded_f32_plan_of(dst, nabla_emu_device().nsm);
    std::vector<nabla_fp16_t> k_store, v_store;
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K = plan.k.convert ? half_copy(dst->src[1], k_store, k_rec) : dst->src[1];
    const nabla_tensor * V = plan.v.convert ? half_copy(dst->src[2], v_store, v_rec) : dst->src[2];
    const int d = (int) Q->ne[0];
    if (!plan.split) {
        const nabla_cuda_banded_f32_args a = nabla_cuda_fattn_banded_f32_args_of(dst, K, V, plan, (float *) dst->data);
        EXPECT_EQ(d, 64);
        nabla_cuda_banded_f32_start<64>(a, nabla_cuda_banded_dim_of(plan.grid), nullptr);
        return {nabla_cuda_banded_road::f32, false, 1};
    }
    std::vector<float> partial(plan.partial_bytes / sizeof(float), NAN);
    const nabla_cuda_banded_f32_args a = nabla_cuda_fattn_banded_f32_args_of(dst, K, V, plan, partial.data());
    nabla_cuda_banded_f32_split_start<64>(a, nabla_cuda_banded_dim_of(plan.grid), nullptr);
    const nabla_cuda_banded_merge_args m =
        nabla_cuda_fattn_banded_merge_args_of(dst, partial.data(), plan.rows, plan.chunks);
    nabla_cuda_banded_merge_start<64>(m, nabla_cuda_banded_dim_of(plan.merge_grid), nullptr);
    return {nabla_cuda_banded_road::f32, true, plan.chunks};
}

template <int N> void mma_start(const nabla_cuda_banded_mma_args & a, nabla_cuda_banded_dim g) {
    nabla_cuda_banded_mma_start<64, N, NABLA_TYPE_F16>(a, g, nullptr);
}

// The entry's tensor-core road (F16 tiles at head size 64), resident blocks from the occupancy of
// a block of 32 N threads.
road_seen mma_road(nabla_tensor * dst, int blocks_per_sm) {
    nabla_cuda_banded_mma_plan plan = nabla_cuda_fattn_banded_mma_plan_of(dst, false);
    EXPECT_EQ(plan.d, 64);
    EXPECT_EQ((int) plan.type, (int) NABLA_TYPE_F16);
    std::vector<nabla_fp16_t> k_store, v_store;
    nabla_tensor k_rec, v_rec;
    const nabla_tensor * K = plan.k.convert ? half_copy(dst->src[1], k_store, k_rec) : dst->src[1];
    const nabla_tensor * V = plan.v.convert ? half_copy(dst->src[2], v_store, v_rec) : dst->src[2];
    std::vector<uint8_t> flags(plan.flag_bytes + 1, 0xa5);
    if (plan.tile_flags) {
        const nabla_cuda_banded_flag_args f = nabla_cuda_fattn_banded_flag_args_of(dst, K, plan, flags.data());
        nabla_cuda_banded_tile_flags_start(f, nabla_cuda_banded_dim_of(plan.flag_grid), nullptr);
    }
    const int occ = blocks_per_sm > 0 ? blocks_per_sm : fattn_emu::occupancy(32 * plan.nwarps, 0, nabla_emu_device());
    nabla_cuda_fattn_banded_mma_split(plan, dst, nabla_emu_device().nsm, occ);
    std::vector<float> partial(plan.splits > 1 ? plan.partial_bytes / sizeof(float) : 1, NAN);
    const nabla_cuda_banded_mma_args a =
        nabla_cuda_fattn_banded_mma_args_of(dst, K, V, plan, flags.data(), partial.data());
    switch (plan.nwarps) {
        case 1: mma_start<1>(a, nabla_cuda_banded_dim_of(plan.grid)); break;
        case 2: mma_start<2>(a, nabla_cuda_banded_dim_of(plan.grid)); break;
        default: mma_start<4>(a, nabla_cuda_banded_dim_of(plan.grid)); break;
    }
    if (plan.splits > 1) {
        const nabla_cuda_banded_merge_args m =
            nabla_cuda_fattn_banded_merge_args_of(dst, partial.data(), plan.rows, plan.splits);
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

// Peaked logits: the largest last (the running maximum rises from key to key), first, or one key
// alone above the level rest. The f32 kernels keep probabilities, sums and values in f32, whose
// exponentials hold about 88 of logit range: a running maximum that misses the row's largest
// logit shows only past that, so their rows that should show it lie 120 apart. The tensor-core
// kernel's probabilities are half (overflowing 11 above their maximum): its rows lie 48 apart.
banded_row spread_row(const char * name, spread_kind kind, float by, nabla_cuda_banded_road road, bool split,
                      const std::function<void(attn_case &)> & change) {
    banded_row r = {row(name, change), road, split};
    r.a.spread = kind;
    r.a.spread_by = by;
    return r;
}

TEST(CudaEmuFattnBanded, F32KernelsPeakedLogits) {
    // 32 rows: one pass over the keys
    const auto one_pass = [](attn_case & a) {
        a.dkq = 64;
        a.rows = 8;
        a.gqa = 4;
        a.n_kv = 300;
        a.rel_extent = 20;
        a.sinks = true;
        a.mask = mask_kind::causal;
    };
    // one query over many keys: chunks, their warps' records merged, then the chunks merged
    const auto split = [](attn_case & a) {
        a.dkq = 64;
        a.rows = 1;
        a.n_kv = 3000;
        a.rel_extent = 8;
        a.sinks = true;
        a.mask = mask_kind::padded;
    };
    const std::vector<banded_row> rows = {
        spread_row("one pass, largest logit last", spread_kind::late, 120.0f, F32, false, one_pass),
        spread_row("one pass, largest logit first", spread_kind::early, 48.0f, F32, false, one_pass),
        spread_row("one pass, one key above the rest", spread_kind::peaked, 120.0f, F32, false, one_pass),
        spread_row("split, largest logit last", spread_kind::late, 120.0f, F32, true, split),
        spread_row("split, largest logit first", spread_kind::early, 120.0f, F32, true, split),
        spread_row("split, one key above the rest", spread_kind::peaked, 120.0f, F32, true, split),
    };
    for (const banded_row & r : rows) {
        expect_banded(r);
    }
}

// The tensor-core road's spread nodes: one block a query tile over five KV tiles
void mma_whole(attn_case & a) {
    a.dkq = 64;
    a.rows = 16;
    a.gqa = 2;
    a.n_kv = 300;
    a.rel_extent = 40;
    a.sinks = true;
    a.mask = mask_kind::causal;
}

// and the ten KV tiles split in two over blocks and merged, the peak in the first split's fourth
// tile.
void mma_split(attn_case & a) {
    a.dkq = 64;
    a.rows = 40;
    a.n_kv = 600;
    a.rel_extent = 100;
    a.sinks = true;
    a.max_blocks_per_sm = 8;
    a.mask = mask_kind::full_row;
    a.peak_key = 200;
}

TEST(CudaEmuFattnBanded, TensorCoreKernelsPeakedLogits) {
    const std::vector<banded_row> rows = {
        spread_row("one block, largest logit last", spread_kind::late, 48.0f, MMA, false, mma_whole),
        spread_row("one block, largest logit first", spread_kind::early, 48.0f, MMA, false, mma_whole),
        spread_row("one block, one key above the rest", spread_kind::peaked, 48.0f, MMA, false, mma_whole),
        spread_row("split, largest logit last", spread_kind::late, 48.0f, MMA, true, mma_split),
        spread_row("split, largest logit first", spread_kind::early, 48.0f, MMA, true, mma_split),
        spread_row("split, one key above the rest", spread_kind::peaked, 48.0f, MMA, true, mma_split),
    };
    for (const banded_row & r : rows) {
        expect_banded(r);
    }
}

// Sinks far below the row's largest logit on the tensor-core road. Its accumulators, sums and
// the sink's fold (into the row's maximum and denominator, at the end of a block or in the merge
// of the splits) are f32: a fold that kept the smaller of the two would weigh the keys by e^d for a
// sink d below the maximum, infinite past 88, so these sinks lie 60 below the level keys, over 100
// below the largest logit. (A sink far above every key cannot show that fold here: the row's
// denominator then sums e^d to infinity and its output is 0, as it is, near enough, for the right
// fold.)
TEST(CudaEmuFattnBanded, TensorCoreKernelsSinksFarBelow) {
    const std::vector<banded_row> rows = {
        spread_row("one block, largest logit last, sinks 60 below the lowest keys", spread_kind::late, 48.0f, MMA,
                   false, with_sinks(mma_whole, -60.0f)),
        spread_row("one block, one key above the rest, sinks 60 below the level keys", spread_kind::peaked, 48.0f, MMA,
                   false, with_sinks(mma_whole, -60.0f)),
        spread_row("split, largest logit first, sinks 60 below the lowest keys", spread_kind::early, 48.0f, MMA, true,
                   with_sinks(mma_split, -60.0f)),
        spread_row("split, one key above the rest, sinks 60 below the level keys", spread_kind::peaked, 48.0f, MMA,
                   true, with_sinks(mma_split, -60.0f)),
    };
    for (const banded_row & r : rows) {
        expect_banded(r);
    }
}

}   // namespace
