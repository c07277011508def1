// Flash attention (one-row, split-KV and tiled paths) against a double-precision reference, and
// SOFT_MAX / SOFT_MAX_BACK.
#include "op-harness.h"
#include "test-support.h"

#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tarn_test;

namespace {

// ---------------------------------------------------------------------------------------------
// flash attention
// ---------------------------------------------------------------------------------------------

struct fa_case {
    const char * name;
    int DK, DV, N, n_head, n_head_kv, ne3, n_kv;
    nabla_type kv_type;
    bool mask;
    float max_bias;
    float softcap;
    bool sinks;
    int rel_extent;   // > 0: banded node with relative logits of rel_type
    nabla_type rel_type;
    int n_sel;             // > 0: kv_rows with n_sel entries per sequence (some negative)
    bool full_mask_rows;   // mask some rows entirely
};

struct fa_graph {
    nabla_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *sinks = nullptr;
    nabla_tensor *rel = nullptr, *kv_rows = nullptr, *out = nullptr;
    float scale = 0.0f;
};

fa_graph build(op_ctx & oc, const fa_case & c, uint64_t seed) {
    fa_graph g;
    const int n_keys = c.n_sel > 0 ? c.n_sel : c.n_kv;
    const int kv_ne3 = c.n_sel > 0 ? 1 : c.ne3;
    g.q = oc.tensor(NABLA_TYPE_F32, {c.DK, c.N, c.n_head, c.ne3});
    g.k = oc.tensor(c.kv_type, {c.DK, c.n_kv, c.n_head_kv, kv_ne3});
    g.v = oc.tensor(c.kv_type, {c.DV, c.n_kv, c.n_head_kv, kv_ne3});
    fill_random(g.q, seed + 1, -1.0f, 1.0f);
    fill_random(g.k, seed + 2, -1.0f, 1.0f);
    fill_random(g.v, seed + 3, -1.0f, 1.0f);
    g.scale = 1.0f / std::sqrt((float) c.DK) * 2.0f;

    if (c.mask) {
        // causal-like band plus random values; mask rows padded beyond N
        g.mask = oc.tensor(NABLA_TYPE_F16, {n_keys, c.N + 3, 1, 1});
        std::vector<float> m((size_t) n_keys * (c.N + 3));
        std::vector<float> r = random_uniform(m.size(), -1.5f, 0.0f, seed + 4);
        for (int i = 0; i < c.N + 3; ++i) {
            for (int j = 0; j < n_keys; ++j) {
                const size_t ix = (size_t) i * n_keys + j;
                const bool causal_out = j > n_keys - c.N + i;
                m[ix] = causal_out ? -INFINITY : r[ix];
                if (c.full_mask_rows && (i % 7 == 3)) {
                    m[ix] = -INFINITY;
                }
            }
        }
        write_f32(g.mask, m);
    }
    if (c.n_sel > 0) {
        g.kv_rows = oc.tensor(NABLA_TYPE_I32, {c.n_sel, c.ne3});
        std::vector<float> ids((size_t) c.n_sel * c.ne3);
        for (int s = 0; s < c.ne3; ++s) {
            for (int j = 0; j < c.n_sel; ++j) {
                // a permutation-like choice of rows, every fifth slot empty
                ids[(size_t) s * c.n_sel + j] = (j % 5 == 2) ? -1.0f : (float) ((j * 7 + s * 3) % c.n_kv);
            }
        }
        write_f32(g.kv_rows, ids);
    }
    if (c.rel_extent > 0) {
        g.rel = oc.tensor(c.rel_type, {c.rel_extent, c.n_head, c.N, c.ne3});
        fill_random(g.rel, seed + 5, -1.0f, 1.0f);
        g.out = nabla_flash_attn_ext_banded(oc.ctx(), g.q, g.k, g.v, g.mask, g.rel, g.scale, c.rel_extent);
    } else if (c.n_sel > 0) {
        g.out =
            nabla_flash_attn_ext_kv_rows(oc.ctx(), g.q, g.k, g.v, g.mask, g.kv_rows, g.scale, c.max_bias, c.softcap);
    } else {
        g.out = nabla_flash_attn_ext(oc.ctx(), g.q, g.k, g.v, g.mask, g.scale, c.max_bias, c.softcap);
    }
    if (c.sinks) {
        g.sinks = oc.tensor(NABLA_TYPE_F32, {c.n_head});
        fill_random(g.sinks, seed + 6, -1.0f, 2.0f);
        nabla_flash_attn_ext_add_sinks(g.out, g.sinks);
    }
    return g;
}

double alibi_slope(int n_head, float max_bias, int h) {
    if (max_bias <= 0.0f) {
        return 1.0;
    }
    const int n_pow2 = 1 << (int) std::floor(std::log2((double) n_head));
    const float m0 = powf(2.0f, -max_bias / n_pow2);
    const float m1 = powf(2.0f, -(max_bias * 0.5f) / n_pow2);
    return h < n_pow2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_pow2) + 1));
}

// softmax(scale * q.k (soft-capped) + rel + slope * mask) . v with the sink in the normaliser.
std::vector<float> reference(const fa_case & c, const fa_graph & g) {
    const std::vector<float> q = read_f32(g.q), k = read_f32(g.k), v = read_f32(g.v);
    const std::vector<float> m = g.mask ? read_f32(g.mask) : std::vector<float>();
    const std::vector<float> snk = g.sinks ? read_f32(g.sinks) : std::vector<float>();
    const std::vector<float> rel = g.rel ? read_f32(g.rel) : std::vector<float>();
    const std::vector<float> ids = g.kv_rows ? read_f32(g.kv_rows) : std::vector<float>();

    const int n_keys = c.n_sel > 0 ? c.n_sel : c.n_kv;
    const int rk2 = c.n_head / c.n_head_kv;
    std::vector<float> out((size_t) c.DV * c.n_head * c.N * c.ne3, 0.0f);

    for (int i3 = 0; i3 < c.ne3; ++i3) {
        for (int h = 0; h < c.n_head; ++h) {
            const double slope = alibi_slope(c.n_head, c.max_bias, h);
            const int kh = h / rk2;
            const int kb = c.n_sel > 0 ? 0 : i3;
            for (int i1 = 0; i1 < c.N; ++i1) {
                const float * qr = &q[(((size_t) i3 * c.n_head + h) * c.N + i1) * c.DK];
                std::vector<double> s((size_t) n_keys, -INFINITY);
                std::vector<int> rows((size_t) n_keys, -1);
                double mx = -INFINITY;
                for (int j = 0; j < n_keys; ++j) {
                    const size_t mrow = g.mask ? (size_t) (i3 % g.mask->ne[3]) * g.mask->ne[1] + i1 : 0;
                    const double mv = g.mask ? slope * (double) m[mrow * n_keys + j] : 0.0;
                    const int P = c.n_sel > 0 ? (int) ids[(size_t) i3 * c.n_sel + j] : j;
                    if (mv == -INFINITY || P < 0) {
                        continue;
                    }
                    const float * kr = &k[(((size_t) kb * c.n_head_kv + kh) * c.n_kv + P) * c.DK];
                    double dot = 0.0;
                    for (int d = 0; d < c.DK; ++d) {
                        dot += (double) qr[d] * (double) kr[d];
                    }
                    double sc = dot * g.scale;
                    if (c.softcap != 0.0f) {
                        sc = c.softcap * std::tanh(sc / c.softcap);
                    }
                    const int r = i1 + c.n_kv - c.N - j;
                    if (g.rel && r >= 0 && r < c.rel_extent) {
                        sc += rel[(((size_t) i3 * c.N + i1) * c.n_head + h) * c.rel_extent + r];
                    }
                    sc += mv;
                    s[j] = sc;
                    rows[j] = P;
                    mx = std::max(mx, sc);
                }
                double sink = -INFINITY;
                if (g.sinks) {
                    sink = snk[h];
                    mx = std::max(mx, sink);
                }
                if (mx == -INFINITY) {
                    continue;   // fully masked: zeros
                }
                double denom = g.sinks ? std::exp(sink - mx) : 0.0;
                std::vector<double> acc((size_t) c.DV, 0.0);
                for (int j = 0; j < n_keys; ++j) {
                    if (rows[j] < 0) {
                        continue;
                    }
                    const double w = std::exp(s[j] - mx);
                    denom += w;
                    const float * vr = &v[(((size_t) kb * c.n_head_kv + kh) * c.n_kv + rows[j]) * c.DV];
                    for (int e = 0; e < c.DV; ++e) {
                        acc[e] += w * vr[e];
                    }
                }
                float * o = &out[(((size_t) i3 * c.N + i1) * c.n_head + h) * c.DV];
                for (int e = 0; e < c.DV; ++e) {
                    o[e] = denom > 0 ? (float) (acc[e] / denom) : 0.0f;
                }
            }
        }
    }
    return out;
}

const fa_case k_fa_cases[] = {
    // name              DK   DV   N   nh nkv ne3 n_kv type              mask  bias  cap    sink   rel rel_type          sel  full
    {"f32_gqa", 64, 64, 5, 4, 2, 2, 37, NABLA_TYPE_F32, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    {"f16_alibi12", 32, 32, 3, 12, 4, 1, 40, NABLA_TYPE_F16, true, 8.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    {"f16_softcap_sink", 64, 48, 4, 4, 1, 1, 50, NABLA_TYPE_F16, true, 0.0f, 20.0f, true, 0, NABLA_TYPE_F32, 0, true},
    {"nomask_sink", 16, 16, 2, 2, 2, 1, 9, NABLA_TYPE_F32, false, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, false},
    {"banded_f32", 32, 32, 6, 4, 2, 2, 20, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 5, NABLA_TYPE_F32, 0, false},
    {"banded_f16", 32, 32, 6, 2, 2, 1, 20, NABLA_TYPE_F32, true, 0.0f, 0.0f, false, 8, NABLA_TYPE_F16, 0, true},
    {"banded_bf16", 32, 32, 6, 2, 1, 1, 20, NABLA_TYPE_F16, false, 0.0f, 0.0f, false, 3, NABLA_TYPE_BF16, 0, false},
    {"kv_rows", 32, 32, 4, 4, 2, 2, 30, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 25, false},
    {"tiled_kv_rows", 32, 24, 70, 2, 1, 2, 90, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 77, true},
    {"tiled_f16_sink", 64, 64, 100, 2, 1, 1, 150, NABLA_TYPE_F16, true, 8.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, true},
    {"tiled_f32_odd", 40, 20, 64, 3, 3, 1, 70, NABLA_TYPE_F32, true, 0.0f, 30.0f, false, 0, NABLA_TYPE_F32, 0, false},
    {"tiled_nomask", 16, 16, 65, 1, 1, 1, 33, NABLA_TYPE_F32, false, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    {"split_f16", 64, 64, 1, 8, 2, 1, 700, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, false},
    {"split_f32_cap", 32, 40, 1, 3, 3, 1, 512, NABLA_TYPE_F32, false, 0.0f, 10.0f, false, 0, NABLA_TYPE_F32, 0, false},
    {"split_banded", 32, 32, 1, 2, 1, 1, 600, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 40, NABLA_TYPE_F32, 0, false},
    // split-KV with more query heads per key/value head than one group takes
    {"split_banded_mqa", 64, 32, 1, 12, 1, 1, 530, NABLA_TYPE_F32, true, 0.0f, 0.0f, true, 100, NABLA_TYPE_F16, 0,
     false},
    {"split_alibi_mqa", 32, 32, 1, 12, 1, 1, 520, NABLA_TYPE_F16, true, 8.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    // split-KV at the widest heads a slice holds: absorbed latent attention, 16 heads on one key head
    {"split_latent_wide", 576, 512, 1, 16, 1, 1, 600, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0,
     false},
    // split-KV below 512 keys for heads that share one key head: latent attention's narrow form on
    // an f32 cache, and widths that are not whole vectors
    {"split_shared_short", 288, 256, 1, 16, 1, 1, 300, NABLA_TYPE_F32, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0,
     false},
    {"split_shared_odd", 36, 20, 1, 6, 2, 1, 200, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    // a decode row of a 1B-shaped layer at short contexts: 32 query heads over 8 key/value heads of
    // 64, a last key block of fewer than 64 keys and of fewer than 8, no mask, slopes
    {"split_short_gqa", 64, 64, 1, 32, 8, 1, 200, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, false},
    {"split_short_nomask", 64, 64, 1, 32, 8, 1, 131, NABLA_TYPE_F16, false, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0,
     false},
    {"split_short_alibi", 64, 64, 1, 32, 8, 1, 150, NABLA_TYPE_F32, true, 8.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0,
     false},
    // tiled with a head size and a last key tile that are not multiples of 8
    {"tiled_f16_odd", 20, 16, 70, 2, 1, 1, 75, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0, false},
    // tiled rows with relative logits: bands wider than a key tile, f16 logits on two sequences, no mask
    {"tiled_banded_f32", 64, 64, 100, 4, 2, 1, 200, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 130, NABLA_TYPE_F32, 0,
     true},
    {"tiled_banded_f16", 32, 32, 70, 2, 1, 2, 90, NABLA_TYPE_F32, true, 0.0f, 0.0f, true, 20, NABLA_TYPE_F16, 0, false},
    {"tiled_banded_nomask", 16, 16, 64, 2, 2, 1, 64, NABLA_TYPE_F32, false, 0.0f, 0.0f, false, 7, NABLA_TYPE_BF16, 0,
     false},
    // tiles of fewer than 64 rows: a streaming window's few queries a head over f32 values read in
    // place, a last key tile of 29, and heads whose rows are shared among tiles of 12
    {"tiled_f32_few_rows", 64, 64, 8, 8, 8, 1, 157, NABLA_TYPE_F32, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0,
     true},
    {"tiled_f32_split_head", 32, 32, 24, 1, 1, 1, 90, NABLA_TYPE_F32, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0,
     false},
    {"tiled_f16_few_rows", 48, 40, 13, 3, 1, 2, 70, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0, NABLA_TYPE_F32, 0,
     true},
    // whole tiles of 64 rows and several a head on one thread, with a last key tile of 44
    {"tiled_f32_full_tiles", 64, 64, 256, 2, 1, 1, 300, NABLA_TYPE_F32, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0,
     true},
};

class FlashAttn : public ::testing::TestWithParam<fa_case> {};

TEST_P(FlashAttn, MatchesDoubleReferenceOnEveryThreadCount) {
    const fa_case & c = GetParam();
    op_ctx oc(64u << 20);
    fa_graph g = build(oc, c, 100);
    const std::vector<float> ref = reference(c, g);
    for (int n : {1, 3, 16}) {
        run_graph(g.out, n);
        const std::vector<float> got = read_f32(g.out);
        ASSERT_EQ(got.size(), ref.size());
        EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 3e-5) << c.name << " threads " << n;
        if (c.full_mask_rows) {
            // row i1 = 3 is masked everywhere: zeros, with or without sinks
            for (int i3 = 0; i3 < c.ne3; ++i3) {
                for (int h = 0; h < c.n_head; ++h) {
                    for (int e = 0; e < c.DV; ++e) {
                        EXPECT_EQ(got[(((size_t) i3 * c.N + 3) * c.n_head + h) * c.DV + e], 0.0f);
                    }
                }
            }
        }
    }
}

TEST_P(FlashAttn, ReferenceModeAgrees) {
    // use_ref turns off the split-KV and tiled paths: the one-row path must give the same rows
    const fa_case & c = GetParam();
    op_ctx oc(64u << 20);
    fa_graph g = build(oc, c, 200);
    run_graph(g.out, 4, true);
    const std::vector<float> one_row = read_f32(g.out);
    run_graph(g.out, 4, false);
    const std::vector<float> fast = read_f32(g.out);
    EXPECT_LT(max_abs_diff(fast.data(), one_row.data(), fast.size()), 1e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashAttn, ::testing::ValuesIn(k_fa_cases),
                         [](const ::testing::TestParamInfo<fa_case> & i) { return std::string(i.param.name); });

TEST(FlashAttnPaths, GeneralAndTiledAreThreadInvariant) {
    for (int N : {5, 8, 63, 64, 100}) {
        op_ctx oc(64u << 20);
        const fa_case c = {"inv",          64, 64,  N, 4, 2, 2, 130, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0,
                           NABLA_TYPE_F32, 0,  true};
        fa_graph g = build(oc, c, 300 + N);
        expect_thread_invariant(oc, [&](int n) { run_graph(g.out, n); });
    }
}

// The tiled path's cut of the query rows: every row of every head in exactly one tile of at most 64
// rows within its head, tiles of one head within a row of each other, at least two tiles a thread
// unless that would take a tile below 8 rows.
TEST(FlashAttnPaths, TilePlanCoversEveryRowOnce) {
    struct row {
        int64_t N, heads;
        int nth;
        int64_t tiles_per_head, tile_rows;   // 0: checked by the rules alone
    };
    const row rows[] = {
        {8, 8, 4, 1, 8},    {16, 8, 4, 1, 16},  {64, 8, 4, 1, 64},  {128, 8, 4, 2, 64},
        {100, 1, 4, 8, 13}, {64, 1, 4, 8, 8},   {24, 1, 16, 2, 12}, {70, 2, 1, 2, 35},
        {9, 1, 16, 1, 9},   {1000, 3, 7, 0, 0}, {65, 5, 16, 0, 0},  {8, 1, 1, 1, 8},
    };
    for (const row & r : rows) {
        const nabla_fa_tile_plan tp = nabla_fa_plan_tiles(r.N, r.heads, r.nth);
        const std::string at = std::to_string(r.N) + "x" + std::to_string(r.heads) + "/" + std::to_string(r.nth);
        if (r.tile_rows > 0) {
            EXPECT_EQ(tp.tiles_per_head, r.tiles_per_head) << at;
            EXPECT_EQ(tp.tile_rows, r.tile_rows) << at;
        }
        EXPECT_EQ(tp.n_tiles, tp.tiles_per_head * r.heads) << at;
        EXPECT_LE(tp.tile_rows, 64) << at;
        EXPECT_GE(tp.tile_rows * tp.tiles_per_head, r.N) << at;
        EXPECT_LT((tp.tiles_per_head - 1) * tp.tile_rows, r.N) << at;   // no empty tile
        if (tp.n_tiles < 2 * r.nth) {
            EXPECT_LT(tp.tile_rows, 16) << at;
        }
    }
    EXPECT_EQ(nabla_fa_plan_tiles(0, 4, 4).n_tiles, 0);
}

TEST(FlashAttnPaths, SplitKvAcrossThreadCountsWithinRounding) {
    // the key slices follow the team size, so only the rounding may differ
    op_ctx oc(64u << 20);
    const fa_case c = {"split",        128, 128,  1, 8, 8, 1, 1000, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0,
                       NABLA_TYPE_F32, 0,   false};
    fa_graph g = build(oc, c, 400);
    run_graph(g.out, 1);
    const std::vector<float> one = read_f32(g.out);
    for (int n : {2, 3, 16}) {
        run_graph(g.out, n);
        const std::vector<float> got = read_f32(g.out);
        EXPECT_LT(max_abs_diff(got.data(), one.data(), one.size()), 1e-6) << n;
    }
}

TEST(FlashAttnPaths, BoundariesAgree) {
    // two heads on one key head: n_kv 127 (one-row) vs 128 (split-KV) and on to 512, and N 7
    // (one-row) vs 8, 63, 64 and 100 (tiled), each against the one-row path of the same node
    struct b {
        int N;
        int n_kv;
    };
    for (b x : {b{1, 127}, b{1, 128}, b{1, 511}, b{1, 512}, b{7, 80}, b{8, 80}, b{63, 80}, b{64, 80}, b{100, 80}}) {
        op_ctx oc(64u << 20);
        const fa_case c = {
            "b", 64, 64, x.N, 2, 1, 1, x.n_kv, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, false};
        fa_graph g = build(oc, c, 500 + x.N + x.n_kv);
        run_graph(g.out, 5, true);
        const std::vector<float> ref = read_f32(g.out);
        run_graph(g.out, 5, false);
        const std::vector<float> got = read_f32(g.out);
        EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 1e-5) << x.N << " " << x.n_kv;
    }
}

TEST(FlashAttnPaths, FullyMaskedAndEmptyKeyRangesGiveZeros) {
    // split-KV (one query over 600 keys, all masked), and no keys at all on the one-row and tiled
    // paths: zeros, with a sink as well, and no division by an empty extent
    struct e {
        int N;
        int n_kv;
        bool mask;
    };
    for (e x : {e{1, 600, true}, e{3, 0, false}, e{64, 0, false}}) {
        op_ctx oc(64u << 20);
        const fa_case c = {
            "z", 32, 32, x.N, 2, 1, 1, x.n_kv, NABLA_TYPE_F16, x.mask, 0.0f, 0.0f, true, 0, NABLA_TYPE_F32, 0, false};
        fa_graph g = build(oc, c, 650);
        if (g.mask) {
            write_f32(g.mask, std::vector<float>((size_t) nabla_nelements(g.mask), -INFINITY));
        }
        for (int n : {1, 3}) {
            std::vector<float> junk((size_t) nabla_nelements(g.out), 5.0f);
            write_f32(g.out, junk);
            run_graph(g.out, n);
            for (float v : read_f32(g.out)) {
                ASSERT_EQ(v, 0.0f) << x.N << " " << x.n_kv;
            }
        }
    }
}

TEST(FlashAttnPaths, SplitKvOverAWindowOfKeys) {
    // one query row that sees only keys 300 .. 649 (a sliding window with padding after it): the
    // key slices cover the window only, the sinks still count once, on every team size
    for (int rel : {0, 64}) {
        op_ctx oc(64u << 20);
        const fa_case c = {"window",       64, 64,   1, 8, 2, 1, 700, NABLA_TYPE_F16, true, 0.0f, 0.0f, true, rel,
                           NABLA_TYPE_F32, 0,  false};
        fa_graph g = build(oc, c, 700 + rel);
        std::vector<float> m = read_f32(g.mask);
        for (int j = 0; j < c.n_kv; ++j) {
            if (j < 300 || j >= 650) {
                m[(size_t) j] = -INFINITY;
            }
        }
        write_f32(g.mask, m);
        const std::vector<float> ref = reference(c, g);
        for (int n : {1, 3, 16}) {
            run_graph(g.out, n);
            const std::vector<float> got = read_f32(g.out);
            EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 3e-5) << rel << " threads " << n;
        }
    }
}

// A decode step of several streams: query row i of cache s is stream s * n_rows + i's token and
// sees only that stream's cells. The streams share one cache (caches = 1: their cells laid out one
// after another or interleaved cell by cell, as a cache that took their tokens in turn holds them;
// the mask tells them apart) or each cache holds some of them (the batch dimension). Each row must
// match the double-precision reference and, bit for bit, the same row computed alone over its own
// cache and mask row: the split path cuts a row's keys alike in both.
struct fa_streams_case {
    const char * name;
    int n_rows;   // query rows a cache
    int caches;
    bool interleaved;
    int n_kv;   // the cache window; cells after the streams' are padding
    nabla_type kv_type;
    int n_head, n_head_kv;
    bool sinks;
    std::vector<int> lens;   // cells of each stream (cycled over the streams)
};

const fa_streams_case k_fa_streams[] = {
    {"one_contiguous", 1, 1, false, 640, NABLA_TYPE_F16, 8, 2, true, {500}},
    {"two_interleaved", 2, 1, true, 768, NABLA_TYPE_F16, 8, 2, false, {300, 420}},
    {"three_contiguous", 3, 1, false, 1024, NABLA_TYPE_F16, 8, 2, true, {200, 1, 700}},
    {"five_interleaved_one_cell", 5, 1, true, 700, NABLA_TYPE_F32, 4, 1, true, {150, 90, 1, 260, 130}},
    {"eight_interleaved", 8, 1, true, 1024, NABLA_TYPE_F16, 8, 2, true, {100, 140, 70, 160, 40, 120, 90, 110}},
    {"eight_contiguous", 8, 1, false, 1024, NABLA_TYPE_F16, 8, 2, false, {100, 140, 70, 160, 1, 120, 90, 110}},
    {"sixteen_interleaved", 16, 1, true, 2048, NABLA_TYPE_F16, 8, 2, true, {120, 64, 1, 90, 200, 33, 150, 77}},
    // more slices' records than a single row's work buffer holds, on every team size
    {"eight_interleaved_wide", 8, 1, true, 2304, NABLA_TYPE_F16, 32, 8, true, {300, 200, 260, 180}},
    {"sixteen_contiguous_mha", 16, 1, false, 1600, NABLA_TYPE_F16, 4, 4, false, {80, 1, 60, 120}},
    // a cache of its own for each stream, or for each pair of them
    {"two_caches", 1, 2, false, 512, NABLA_TYPE_F16, 8, 2, true, {300, 1}},
    {"five_caches", 1, 5, false, 600, NABLA_TYPE_F32, 4, 1, false, {150, 600, 1, 260, 130}},
    {"sixteen_caches", 1, 16, false, 256, NABLA_TYPE_F16, 8, 2, true, {200, 64, 1, 90, 256, 33, 150, 77}},
    {"four_caches_of_two_interleaved", 2, 4, true, 640, NABLA_TYPE_F16, 8, 2, true, {300, 1, 250, 320}},
    // a 1B-shaped layer's short contexts in a cache window padded to 256 cells
    {"one_short_context", 1, 1, false, 256, NABLA_TYPE_F16, 32, 8, true, {150}},
    {"two_short_interleaved", 2, 1, true, 256, NABLA_TYPE_F16, 32, 8, false, {100, 37}},
    {"three_caches_short", 1, 3, false, 256, NABLA_TYPE_F16, 32, 8, true, {128, 70, 203}},
    // one key slice: head groups of parts of a key/value head, each merged by its writer alone
    {"one_very_short_context", 1, 1, false, 256, NABLA_TYPE_F16, 32, 8, true, {16}},
    // three query heads a key/value head: groups of one, of whole key/value heads or across two
    // of them, as the team size makes it cheapest
    {"short_groups_across_key_heads", 1, 1, false, 256, NABLA_TYPE_F16, 12, 4, false, {40}},
    // one key head for all the query heads at a short context (latent attention's form)
    {"short_one_key_head", 2, 1, true, 256, NABLA_TYPE_F16, 16, 1, true, {100, 9}},
};

// Which of its rows each cell of cache s holds (-1: padding after them all).
std::vector<int> fa_stream_cells(const fa_streams_case & c, int s) {
    std::vector<int> left((size_t) c.n_rows);
    for (int i = 0; i < c.n_rows; ++i) {
        left[(size_t) i] = c.lens[(size_t) (s * c.n_rows + i) % c.lens.size()];
    }
    std::vector<int> owner((size_t) c.n_kv, -1);
    size_t cell = 0;
    if (c.interleaved) {
        for (bool any = true; any;) {
            any = false;
            for (int i = 0; i < c.n_rows; ++i) {
                if (left[(size_t) i] > 0) {
                    owner.at(cell++) = i;
                    --left[(size_t) i];
                    any = true;
                }
            }
        }
    } else {
        for (int i = 0; i < c.n_rows; ++i) {
            for (; left[(size_t) i] > 0; --left[(size_t) i]) {
                owner.at(cell++) = i;
            }
        }
    }
    return owner;
}

class FlashAttnStreams : public ::testing::TestWithParam<fa_streams_case> {};

TEST_P(FlashAttnStreams, EachRowOverItsOwnCellsAsAlone) {
    const fa_streams_case & c = GetParam();
    op_ctx oc(256u << 20);
    const int DK = 64, DV = 64;
    const fa_case shape = {c.name, DK,   DV,   c.n_rows, c.n_head, c.n_head_kv,    c.caches, c.n_kv, c.kv_type,
                           true,   0.0f, 0.0f, c.sinks,  0,        NABLA_TYPE_F32, 0,        false};
    fa_graph g = build(oc, shape, 900);
    // a mask for each cache: row i sees its stream's cells, with mask values of their own
    const int mask_rows = c.n_rows + 3;
    nabla_tensor * mask = oc.tensor(NABLA_TYPE_F16, {c.n_kv, mask_rows, 1, c.caches});
    std::vector<float> m = random_uniform((size_t) c.n_kv * mask_rows * c.caches, -1.5f, 0.0f, 901);
    for (int s = 0; s < c.caches; ++s) {
        const std::vector<int> owner = fa_stream_cells(c, s);
        for (int i = 0; i < mask_rows; ++i) {
            for (int j = 0; j < c.n_kv; ++j) {
                if (owner[(size_t) j] != i) {
                    m[((size_t) s * mask_rows + i) * c.n_kv + j] = -INFINITY;
                }
            }
        }
    }
    write_f32(mask, m);
    g.mask = mask;
    g.out = nabla_flash_attn_ext(oc.ctx(), g.q, g.k, g.v, mask, g.scale, 0.0f, 0.0f);
    if (c.sinks) {
        nabla_flash_attn_ext_add_sinks(g.out, g.sinks);
    }
    const std::vector<float> ref = reference(shape, g);

    // each row alone: its query, its cache, its mask row, the same sinks
    const std::vector<float> q = read_f32(g.q);
    const int n_streams = c.n_rows * c.caches;
    std::vector<nabla_tensor *> alone((size_t) n_streams);
    for (int r = 0; r < n_streams; ++r) {
        const int i = r % c.n_rows, s = r / c.n_rows;
        nabla_tensor * q1 = oc.tensor(NABLA_TYPE_F32, {DK, 1, c.n_head, 1});
        nabla_tensor * m1 = oc.tensor(NABLA_TYPE_F16, {c.n_kv, 1, 1, 1});
        std::vector<float> qv((size_t) DK * c.n_head);
        for (int h = 0; h < c.n_head; ++h) {
            memcpy(&qv[(size_t) h * DK], &q[(((size_t) s * c.n_head + h) * c.n_rows + i) * DK], sizeof(float) * DK);
        }
        write_f32(q1, qv);
        const ptrdiff_t row0 = ((ptrdiff_t) s * mask_rows + i) * c.n_kv;
        write_f32(m1, std::vector<float>(m.begin() + row0, m.begin() + row0 + c.n_kv));
        nabla_tensor * k1 = nabla_view_4d(oc.ctx(), g.k, DK, c.n_kv, c.n_head_kv, 1, g.k->nb[1], g.k->nb[2], g.k->nb[3],
                                          (size_t) s * g.k->nb[3]);
        nabla_tensor * v1 = nabla_view_4d(oc.ctx(), g.v, DV, c.n_kv, c.n_head_kv, 1, g.v->nb[1], g.v->nb[2], g.v->nb[3],
                                          (size_t) s * g.v->nb[3]);
        alone[(size_t) r] = nabla_flash_attn_ext(oc.ctx(), q1, k1, v1, m1, g.scale, 0.0f, 0.0f);
        if (c.sinks) {
            nabla_flash_attn_ext_add_sinks(alone[(size_t) r], g.sinks);
        }
    }

    const size_t row_floats = (size_t) DV * c.n_head;
    // each team's rows written anew: none left over from the team before
    const std::vector<float> junk((size_t) nabla_nelements(g.out), 5.0f);
    for (int n : {1, 2, 3, 7, 16}) {
        write_f32(g.out, junk);
        run_graph(g.out, n);
        const std::vector<float> got = read_f32(g.out);
        ASSERT_EQ(got.size(), ref.size());
        EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 3e-5) << c.name << " threads " << n;
        for (int r = 0; r < n_streams; ++r) {
            write_f32(alone[(size_t) r], std::vector<float>(row_floats, 5.0f));
            run_graph(alone[(size_t) r], n);
            const std::vector<float> one = read_f32(alone[(size_t) r]);
            EXPECT_EQ(memcmp(one.data(), &got[(size_t) r * row_floats], sizeof(float) * row_floats), 0)
                << c.name << " stream " << r << " threads " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashAttnStreams, ::testing::ValuesIn(k_fa_streams),
                         [](const ::testing::TestParamInfo<fa_streams_case> & i) { return std::string(i.param.name); });

TEST(FlashAttnPaths, QuantizedKeysAndValues) {
    // Q8_0 keys are multiplied against the query quantized to Q8_0: compare with a loose bound
    op_ctx oc(64u << 20);
    const fa_case c = {"q8",           64, 64,   3, 2, 1, 1, 40, NABLA_TYPE_Q8_0, true, 0.0f, 0.0f, false, 0,
                       NABLA_TYPE_F32, 0,  false};
    fa_graph g = build(oc, c, 600);
    const std::vector<float> ref = reference(c, g);
    run_graph(g.out, 3);
    const std::vector<float> got = read_f32(g.out);
    EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 2e-2);
}

TEST(FlashAttnPaths, NegativeKvRowsSkippedAlikeEvenUnmasked) {
    // an empty slot whose mask entry is finite still contributes nothing, in both paths
    for (int N : {4, 64}) {
        op_ctx oc(64u << 20);
        const fa_case c = {"neg",          32, 32,   N, 2, 1, 1, 40, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0,
                           NABLA_TYPE_F32, 30, false};
        fa_graph g = build(oc, c, 700);
        write_f32(g.mask, std::vector<float>((size_t) nabla_nelements(g.mask), 0.0f));
        const fa_case & cm = c;
        const std::vector<float> ref = reference(cm, g);
        run_graph(g.out, 3);
        const std::vector<float> got = read_f32(g.out);
        EXPECT_LT(max_abs_diff(got.data(), ref.data(), ref.size()), 3e-5) << N;
    }
}

TEST(FlashAttnPaths, KvRowOutOfRangeAborts) {
    for (int N : {4, 64}) {
        EXPECT_TRUE(aborts_containing(
            [N] {
                op_ctx oc(64u << 20);
                const fa_case c = {"oob",          32, 32,   N, 2, 1, 1, 40, NABLA_TYPE_F16, true, 0.0f, 0.0f, false, 0,
                                   NABLA_TYPE_F32, 10, false};
                fa_graph g = build(oc, c, 800);
                std::vector<float> ids = read_f32(g.kv_rows);
                ids[4] = 40.0f;   // one past the last key row
                write_f32(g.kv_rows, ids);
                run_graph(g.out, 1);   // no thread team inside a forked child
            },
            "NABLA_ASSERT(p < k->ne[1] && p < v->ne[1]) failed"))
            << N;
    }
}

TEST(FlashAttnPaths, BadPrecisionAborts) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(8u << 20);
            const fa_case c = {"prec",         16, 16,   2, 1, 1, 1, 8, NABLA_TYPE_F32, false, 0.0f, 0.0f, false, 0,
                               NABLA_TYPE_F32, 0,  false};
            fa_graph g = build(oc, c, 900);
            g.out->op_params[3] = 7;
            run_graph(g.out, 1);
        },
        "fatal error"));
}

// Dense, and with rows further apart than their lengths (a tile's first columns, values read in
// place from a wider tensor): the padding between rows must come out as it went in.
TEST(GemmAcc, MatchesFusedScalarOrderForAllBlockShapes) {
    for (const int pad : {0, 5}) {
        for (int M : {1, 5, 6, 13, 64}) {
            for (int N : {3, 8, 16, 20, 24, 64, 128}) {
                const int K = 37;
                const int lda = K + pad, ldb = N + 2 * pad, ldc = N + pad;
                std::vector<float> A = random_uniform((size_t) M * lda, -1, 1, 1 + M);
                std::vector<float> B = random_uniform((size_t) K * ldb, -1, 1, 2 + N);
                std::vector<float> C = random_uniform((size_t) M * ldc, -1, 1, 3);
                std::vector<float> R = C;
                for (int i = 0; i < M; ++i) {
                    for (int j = 0; j < N; ++j) {
                        for (int k = 0; k < K; ++k) {
                            R[(size_t) i * ldc + j] =
                                std::fma(A[(size_t) i * lda + k], B[(size_t) k * ldb + j], R[(size_t) i * ldc + j]);
                        }
                    }
                }
                nabla_gemm_acc_f32(C.data(), ldc, A.data(), lda, B.data(), ldb, M, K, N);
                EXPECT_EQ(0, memcmp(C.data(), R.data(), C.size() * sizeof(float))) << M << "x" << N << " pad " << pad;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// soft-max
// ---------------------------------------------------------------------------------------------

TEST(SoftMax, SlopesOfTwelveHeadsWithMaxBias8) {
    // x = 0 and mask row [0, 1, 2, ...]: y[1] / y[0] = exp(slope)
    op_ctx oc;
    const int n = 9, heads = 12;
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {n, 2, heads, 1});
    nabla_tensor * mask = oc.tensor(NABLA_TYPE_F16, {n, 2, 1, 1});
    std::vector<float> mv((size_t) n * 2);
    for (int i = 0; i < n * 2; ++i)
        mv[i] = (float) (i % n) * 0.25f;
    write_f32(mask, mv);
    nabla_tensor * y = nabla_soft_max_ext(oc.ctx(), x, mask, 1.0f, 8.0f);
    run_graph(y, 3);
    const std::vector<float> out = read_f32(y);
    const float m0 = 0.5f, m1 = powf(2.0f, -0.5f);
    for (int h = 0; h < heads; ++h) {
        const double expect = h < 8 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - 8) + 1);
        const double got = std::log((double) out[(size_t) h * 2 * n + 1] / out[(size_t) h * 2 * n]) / 0.25;
        EXPECT_NEAR(got, expect, 2e-5) << h;
    }
}

TEST(SoftMax, MatchesReferenceWithBroadcastMaskAndScale) {
    for (nabla_type mt : {NABLA_TYPE_F16, NABLA_TYPE_F32}) {
        op_ctx oc;
        const int n = 45, rows = 5, heads = 4, seqs = 2;
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {n, rows, heads, seqs});
        nabla_tensor * mask = oc.tensor(mt, {n, rows + 2, 2, 1});
        fill_random(x, 1, -3, 3);
        fill_random(mask, 2, -2, 0);
        nabla_tensor * y = nabla_soft_max_ext(oc.ctx(), x, mask, 0.7f, 0.0f);
        const std::vector<float> xv = read_f32(x), mvv = read_f32(mask);
        expect_thread_invariant(oc, [&](int t) { run_graph(y, t); });
        const std::vector<float> out = read_f32(y);
        for (int s = 0; s < seqs; ++s)
            for (int h = 0; h < heads; ++h)
                for (int r = 0; r < rows; ++r) {
                    const size_t xo = (((size_t) s * heads + h) * rows + r) * n;
                    const size_t mo = (((size_t) (h % 2)) * (rows + 2) + r) * n;
                    double mx = -INFINITY, sum = 0;
                    std::vector<double> e(n);
                    for (int i = 0; i < n; ++i)
                        mx = std::max(mx, (double) (xv[xo + i] * 0.7f) + mvv[mo + i]);
                    for (int i = 0; i < n; ++i)
                        sum += e[i] = std::exp((double) (xv[xo + i] * 0.7f) + mvv[mo + i] - mx);
                    for (int i = 0; i < n; ++i)
                        EXPECT_NEAR(out[xo + i], e[i] / sum, 2e-6);
                }
    }
}

TEST(SoftMax, SinkShareAndFullyMaskedRows) {
    op_ctx oc;
    const int n = 20;
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {n, 2, 2, 1});
    nabla_tensor * mask = oc.tensor(NABLA_TYPE_F16, {n, 2, 1, 1});
    nabla_tensor * sinks = oc.tensor(NABLA_TYPE_F32, {2});
    fill_random(x, 3, -1, 1);
    std::vector<float> mv((size_t) 2 * n, 0.0f);
    for (int i = n; i < 2 * n; ++i)
        mv[i] = -INFINITY;   // row 1 fully masked
    write_f32(mask, mv);
    write_f32(sinks, {0.5f, 3.0f});
    nabla_tensor * with_sink = nabla_soft_max_ext(oc.ctx(), x, mask, 1.0f, 0.0f);
    nabla_soft_max_add_sinks(with_sink, sinks);
    nabla_tensor * without = nabla_soft_max_ext(oc.ctx(), x, mask, 1.0f, 0.0f);
    run_graph(with_sink, 2);
    run_graph(without, 2);
    const std::vector<float> a = read_f32(with_sink), b = read_f32(without), xv = read_f32(x);
    for (int h = 0; h < 2; ++h) {
        const float sink = h == 0 ? 0.5f : 3.0f;
        double sum = 0, mx = sink;
        for (int i = 0; i < n; ++i)
            mx = std::max(mx, (double) xv[(size_t) h * 2 * n + i]);
        double denom = std::exp(sink - mx);
        for (int i = 0; i < n; ++i)
            denom += std::exp(xv[(size_t) h * 2 * n + i] - mx);
        for (int i = 0; i < n; ++i)
            sum += a[(size_t) h * 2 * n + i];
        EXPECT_NEAR(sum, 1.0 - std::exp(sink - mx) / denom, 1e-5);   // the remainder is the sink's share
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(a[(size_t) h * 2 * n + n + i], 0.0f);           // fully masked with a sink: zeros
            EXPECT_TRUE(std::isnan(b[(size_t) h * 2 * n + n + i]));   // without a sink: NaN, kept as is
        }
        double s2 = 0;
        for (int i = 0; i < n; ++i)
            s2 += b[(size_t) h * 2 * n + i];
        EXPECT_NEAR(s2, 1.0, 1e-6);
    }
}

TEST(SoftMaxBack, MatchesAnalyticGradient) {
    op_ctx oc;
    const int n = 37, rows = 6;
    nabla_tensor * dy = oc.tensor(NABLA_TYPE_F32, {n, rows});
    nabla_tensor * yv = oc.tensor(NABLA_TYPE_F32, {n, rows});
    nabla_tensor * dx = oc.tensor(NABLA_TYPE_F32, {n, rows});
    fill_random(dy, 4, -1, 1);
    fill_random(yv, 5, 0, 1);
    const float scale = 0.8f;
    oc.node(dx, NABLA_OP_SOFT_MAX_BACK, {dy, yv}, {(int32_t) f32_bits(scale), 0});
    expect_thread_invariant(oc, [&](int t) { run_graph(dx, t); });
    const std::vector<float> g = read_f32(dy), y = read_f32(yv), out = read_f32(dx);
    for (int r = 0; r < rows; ++r) {
        double dot = 0;
        for (int i = 0; i < n; ++i)
            dot += (double) g[r * n + i] * y[r * n + i];
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(out[r * n + i], scale * y[r * n + i] * (g[r * n + i] - dot), 1e-6);
        }
    }
}

TEST(SoftMaxBack, NonzeroMaxBiasAborts) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc;
            nabla_tensor * dy = oc.tensor(NABLA_TYPE_F32, {4, 2});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {4, 2});
            nabla_tensor * dx = oc.tensor(NABLA_TYPE_F32, {4, 2});
            oc.node(dx, NABLA_OP_SOFT_MAX_BACK, {dy, y}, {(int32_t) f32_bits(1.0f), (int32_t) f32_bits(1.0f)});
            run_graph(dx, 1);
        },
        "NABLA_ASSERT(max_bias == 0.0f) failed"));
}

}   // namespace
