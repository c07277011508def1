// The quantized tile units of iq2_xxs, iq2_xs, iq2_s and iq1_m without a GPU: the front reaches
// their entries and the width dispatch names every launcher; shared memory and launch plans on
// worked devices; each instance's own shared-memory flags; the weight unpacking on the host,
// bit-exact against the CPU dequantizers; the kernel's dot step over layout-0 activations of the
// host quantizer against a double-precision sum; the link-time tables: every width the front can
// choose has a launcher and a kernel body; and the PTX of the four units' bounds-checked files
// for the two portable targets: their kernels and the tensor-core shapes the bodies use.
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "mmq-test-kernels.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-iq.h"
#include "mmq/cuda-mmq-mma.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q4_0.h"
#include "mmq/cuda-mmq-tile.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

using tarn_test::assert_text;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type iq_types[] = {NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S, NABLA_TYPE_IQ1_M};

nabla_cuda_mmq_config config(nabla_type t, int J, bool fallback, int cc) {
    return mmq_get_config_in(t, J, fallback, cc, NABLA_PREC_Q8, seven);
}

nabla_cuda_mmq_launch_plan plan(nabla_type t, const mmq_launch_args & a, int J, int cc = 890, int nsm = 80) {
    return nabla_cuda_mmq_plan_launch(t, MMQ_IQ_QK, J, nabla_cuda_mmq_use_fallback(a.nrows_x), a, mmq_device(cc, nsm),
                                      seven);
}

bool same(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

template <int type> int scales_per_32() { return mmq_iq_format<type>::scales_per_32; }

int scales_per_32_of(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_IQ2_XXS: return scales_per_32<NABLA_TYPE_IQ2_XXS>();
        case NABLA_TYPE_IQ2_XS: return scales_per_32<NABLA_TYPE_IQ2_XS>();
        case NABLA_TYPE_IQ2_S: return scales_per_32<NABLA_TYPE_IQ2_S>();
        default: return scales_per_32<NABLA_TYPE_IQ1_M>();
    }
}

// ---------------------------------------------------------------------------------------------
// selection: the front's entries, the width dispatch and its checks
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq, FrontReachesTheFourEntries) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ2_XXS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ2_XXS>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ2_XS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ2_XS>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ2_S, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ2_S>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ1_M, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ1_M>);
    for (nabla_type t : iq_types) {
        SCOPED_TRACE(nabla_type_name(t));
        EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(t), MMQ_Q8_1_DS_LAYOUT_D4);
        // 8-bit activations only: a 4-bit request takes the same entry
        EXPECT_EQ(nabla_cuda_mmq_resolve_prec_with(t, NABLA_PREC_Q4, 1200, NABLA_PREC_UNDEFINED, seven), NABLA_PREC_Q8);
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 16, 0, 99 * 1024));
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 512, 8, 99 * 1024));
    }
    // Plain iq1_m products of 128 or more columns stay off the tile path; expert ones take it.
    EXPECT_TRUE(nabla_cuda_mmq_rule_in(NABLA_TYPE_IQ1_M, 890, 127, 0, 99 * 1024, seven));
    EXPECT_FALSE(nabla_cuda_mmq_rule_in(NABLA_TYPE_IQ1_M, 890, 128, 0, 99 * 1024, seven));
    EXPECT_TRUE(nabla_cuda_mmq_rule_in(NABLA_TYPE_IQ1_M, 890, 128, 8, 99 * 1024, seven));
    EXPECT_TRUE(nabla_cuda_mmq_rule_in(NABLA_TYPE_IQ2_S, 890, 128, 0, 99 * 1024, seven));
}

// The type switch hands each record to its type's entry: an invalid width is reported by the
// width dispatch, which only the entry reaches.
TEST(CudaMmqIq, TypeSwitchHandsTheRecordToTheEntry) {
    for (nabla_type t : iq_types) {
        SCOPED_TRACE(nabla_type_name(t));
        mmq_launch_args a = mmq_plain_args(t, 4096, 256, 1, 12);
        nabla_backend_cuda_context ctx(0);
        const auto res =
            tarn_test::run_expect_abort([&] { nabla_cuda_mmq_type_switch(ctx, a, nullptr, NABLA_PREC_Q8); });
        EXPECT_NE(res.err.find("J_best=12\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
}

template <int type> void expect_width_dispatch() {
    SCOPED_TRACE(nabla_type_name((nabla_type) type));
    std::set<nabla_cuda_mmq_launch_fn> fns;
    std::set<const void *> stubs;
    for (bool fallback : {false, true}) {
        for (int J = 8; J <= 128; J += 8) {
            const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_launcher((nabla_type) type, J, fallback);
            ASSERT_NE(fn, nullptr) << J;
            fns.insert(fn);
            const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of((nabla_type) type, J, fallback);
            ASSERT_NE(k.main, nullptr);
            ASSERT_NE(k.fixup, nullptr);
            stubs.insert(k.main);
            stubs.insert(k.fixup);
        }
    }
    EXPECT_EQ(fns.size(), 32u);
    EXPECT_EQ(stubs.size(), 64u);
    EXPECT_EQ(nabla_cuda_mmq_launcher((nabla_type) type, 8, false), (&launch_mul_mat_q<type, 8, false>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher((nabla_type) type, 8, true), (&launch_mul_mat_q<type, 8, true>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher((nabla_type) type, 128, false), (&launch_mul_mat_q<type, 128, false>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher((nabla_type) type, 128, true), (&launch_mul_mat_q<type, 128, true>) );
    EXPECT_NE(nabla_cuda_mmq_launcher((nabla_type) type, 32, false),
              nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, 32, false));

    // Invalid widths: "J_best=%d" and the fatal report, before anything touches the context.
    for (int J : {12, 0, 136, -8}) {
        SCOPED_TRACE(J);
        mmq_launch_args a = mmq_plain_args((nabla_type) type, J == 0 ? 4000 : 4096, 256, 1, J);
        nabla_backend_cuda_context * ctx = nullptr;
        const auto res = tarn_test::run_expect_abort([&] { mmq_type_entry<type>(*ctx, a, nullptr); });
        EXPECT_NE(res.err.find("J_best=" + std::to_string(J) + "\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
    // A gate is refused first, whatever the width.
    for (int64_t nrows : {4096, 4000}) {
        mmq_launch_args a = mmq_plain_args((nabla_type) type, nrows, 256, 1, 12);
        int gate = 0;
        a.fusion.gate = &gate;
        nabla_backend_cuda_context * ctx = nullptr;
        const auto res = tarn_test::run_expect_abort([&] { mmq_type_entry<type>(*ctx, a, nullptr); });
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text("!args.fusion.gate"))) << res.err;
        EXPECT_EQ(res.err.find("J_best="), std::string::npos);
    }
}

TEST(CudaMmqIq, WidthDispatchNamesEveryLauncherAndRefusesAGate) {
    expect_width_dispatch<NABLA_TYPE_IQ2_XXS>();
    expect_width_dispatch<NABLA_TYPE_IQ2_XS>();
    expect_width_dispatch<NABLA_TYPE_IQ2_S>();
    expect_width_dispatch<NABLA_TYPE_IQ1_M>();
}

// ---------------------------------------------------------------------------------------------
// shared memory and plans
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq, SharedMemoryOfTheWeightTiles) {
    struct row {
        const char * name;
        nabla_type type;
        int J, cc;
        size_t bytes;
    };
    const row rows[] = {
        {"iq1_m J 8 at 890", NABLA_TYPE_IQ1_M, 8, 890, 45088},
        {"iq1_m J 128 at 890", NABLA_TYPE_IQ1_M, 128, 890, 61952},
        {"iq2_xxs J 8 at 890", NABLA_TYPE_IQ2_XXS, 8, 890, 40992},
        {"iq1_m J 8 below 750", NABLA_TYPE_IQ1_M, 8, 740, 22944},
        {"iq2_xs J 8 at 1200", NABLA_TYPE_IQ2_XS, 8, 1200, 45088},
        {"iq2_s J 64 at 800", NABLA_TYPE_IQ2_S, 64, 800, 4 * 64 + 9216 + 4 * 128 * 84},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(mmq_get_nbytes_shared_in(config(r.type, r.J, false, r.cc), r.cc, seven), r.bytes);
    }
    // The kernels' row pitch is the configuration's layout's.
    for (nabla_type t : iq_types) {
        SCOPED_TRACE(nabla_type_name(t));
        const nabla_cuda_mmq_config c = config(t, 32, false, 890);
        EXPECT_EQ(mmq_iq_row_words(scales_per_32_of(t)), mmq_x_layout_row_words(c.x_layout));
        EXPECT_EQ(c.x_layout, t == NABLA_TYPE_IQ2_XXS ? 0 : 3);
        EXPECT_EQ(c.k_tile, MMQ_KSTEP);
        EXPECT_EQ(c.mmq_y, MMQ_TILE_ROWS);
    }
}

TEST(CudaMmqIq, StreamKPlans) {
    struct row {
        const char * name;
        int64_t nrows_x;
        int nsm;
        int64_t ntiles;
        int efficiency, nblocks;
        bool fixup;
        size_t fixup_floats;
    };
    const row rows[] = {
        {"80 tiles on 80 SMs", 80 * 128, 80, 80, 100, 80, false, 0},
        {"100 tiles on 80 SMs", 100 * 128, 80, 100, 62, 80, true, 655360},
        {"9 tiles on 10 SMs", 9 * 128, 10, 9, 90, 9, false, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const mmq_launch_args a = mmq_plain_args(NABLA_TYPE_IQ2_XXS, r.nrows_x, 4096, 1, 64);
        const nabla_cuda_mmq_launch_plan p = plan(NABLA_TYPE_IQ2_XXS, a, 64, 890, r.nsm);
        EXPECT_EQ(p.config.nthreads, 256);
        EXPECT_EQ(p.config.mmq_y, 128);
        EXPECT_EQ(p.config.mmq_x, 64);
        EXPECT_EQ(p.config.k_tile, 256);
        EXPECT_TRUE(p.stream_k);
        EXPECT_EQ(p.blocks_per_ne00_fd.z, 16u);
        EXPECT_EQ(p.ntiles_dst, r.ntiles);
        EXPECT_EQ(p.efficiency, r.efficiency);
        EXPECT_EQ(p.nblocks, r.nblocks);
        EXPECT_EQ(p.fixup, r.fixup);
        EXPECT_EQ(p.fixup_floats, r.fixup_floats);
        EXPECT_EQ(p.fixup_floats * sizeof(float), r.fixup ? 2621440u : 0u);
        EXPECT_TRUE(same(p.grid, dim3(r.nblocks, 1, 1)));
        EXPECT_TRUE(same(p.block, dim3(32, 8, 1)));
        if (r.fixup) {
            EXPECT_TRUE(same(p.fixup_grid, dim3(r.nblocks, 4, 1)));
            EXPECT_TRUE(same(p.fixup_block, dim3(32, 4, 1)));
        }
    }
    // iq2_xxs and iq1_xs share their configurations: one shape gives one plan.
    for (int J : {8, 32, 64, 128}) {
        for (int64_t nrows : {4096, 4000, 12800}) {
            SCOPED_TRACE("J " + std::to_string(J) + " rows " + std::to_string(nrows));
            const mmq_launch_args a = mmq_plain_args(NABLA_TYPE_IQ2_XXS, nrows, 4096, 3, J);
            mmq_launch_args b = a;
            b.type_x = NABLA_TYPE_IQ1_XS;
            const nabla_cuda_mmq_launch_plan p = plan(NABLA_TYPE_IQ2_XXS, a, J);
            const nabla_cuda_mmq_launch_plan q = plan(NABLA_TYPE_IQ1_XS, b, J);
            EXPECT_EQ(p.nbytes_shared, q.nbytes_shared);
            EXPECT_EQ(p.stream_k, q.stream_k);
            EXPECT_EQ(p.nblocks, q.nblocks);
            EXPECT_EQ(p.fixup_floats, q.fixup_floats);
            EXPECT_TRUE(same(p.grid, q.grid) && same(p.block, q.block));
            EXPECT_TRUE(same(p.fixup_grid, q.fixup_grid) && same(p.fixup_block, q.fixup_block));
        }
    }
    // The fix-up block has half the main block's warps, truncated.
    EXPECT_EQ(nabla_cuda_mmq_fixup_nwarps(8), 4);
    EXPECT_EQ(nabla_cuda_mmq_fixup_nwarps(3), 1);
    // Rows: 4096 take the plain instances, 4000 the bounds-checked ones.
    EXPECT_FALSE(nabla_cuda_mmq_use_fallback(4096));
    EXPECT_TRUE(nabla_cuda_mmq_use_fallback(4000));
}

// Each instance owns its flags: an iq2_xxs product of J 32 over whole tiles raises its kernel once
// per device; no other instance's flags move, iq1_xs's of the same width and variant included.
TEST(CudaMmqIq, SharedMemoryFlagsBelongToOneInstance) {
    nabla_cuda_mmq_raise_flags & mine = mmq_raise_flags<NABLA_TYPE_IQ2_XXS, 32, false>();
    std::vector<nabla_cuda_mmq_raise_flags *> others = {
        &mmq_raise_flags<NABLA_TYPE_IQ2_XXS, 32, true>(), &mmq_raise_flags<NABLA_TYPE_IQ2_XXS, 24, false>(),
        &mmq_raise_flags<NABLA_TYPE_IQ2_XS, 32, false>(), &mmq_raise_flags<NABLA_TYPE_IQ2_S, 32, false>(),
        &mmq_raise_flags<NABLA_TYPE_IQ1_M, 32, false>(),  &mmq_raise_flags<NABLA_TYPE_IQ1_XS, 32, false>(),
        &mmq_raise_flags<NABLA_TYPE_Q4_0, 32, false>(),
    };
    for (nabla_cuda_mmq_raise_flags * o : others) {
        EXPECT_NE(o, &mine);
    }
    EXPECT_FALSE(nabla_cuda_mmq_use_fallback(4096));
    int calls = 0;
    const auto set = [&] {
        ++calls;
        return cudaSuccess;
    };
    nabla_cuda_mmq_raise_once(mine, 0, set);
    nabla_cuda_mmq_raise_once(mine, 0, set);
    EXPECT_EQ(calls, 1);
    nabla_cuda_mmq_raise_once(mine, 1, set);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(mine[0] && mine[1] && !mine[2]);
    nabla_cuda_mmq_raise_once(*others.back(), 0, set);   // another unit's product of the same width
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(mine[0] && mine[1] && !mine[2]);
    for (size_t o = 0; o + 1 < others.size(); ++o) {
        for (int d = 0; d < NABLA_CUDA_MAX_DEVICES; ++d) {
            EXPECT_FALSE((*others[o])[d]) << o << " device " << d;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// weight unpacking and the dot step on the host
// ---------------------------------------------------------------------------------------------

// Seeded random blocks whose fields sweep every sign pattern, every 4-bit (or 3-bit) scale and
// the top grid index.
template <int type> std::vector<uint8_t> sweep_blocks(int nblocks, uint32_t seed) {
    constexpr int bytes = mmq_iq_format<type>::block_bytes;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
    std::vector<uint8_t> data(bytes * nblocks);
    for (uint8_t & b : data) {
        b = (uint8_t) byte(rng);
    }
    for (int n = 0; n < nblocks; ++n) {
        uint8_t * blk = data.data() + bytes * n;
        const nabla_half d = nabla_fp32_to_fp16(scale(rng));
        for (int ib = 0; ib < 8; ++ib) {
            const int sb = 8 * n + ib;   // sub-block counter
            if constexpr (type == NABLA_TYPE_IQ2_XXS) {
                block_iq2_xxs * x = (block_iq2_xxs *) blk;
                x->d = d;
                uint8_t * q = (uint8_t *) x->qs + 8 * ib;
                uint32_t aux = (uint32_t) (sb % 16) << 28;
                for (int l = 0; l < 4; ++l) {
                    aux |= (uint32_t) ((4 * sb + l) % 128) << (7 * l);
                }
                if (sb == 0) {
                    q[0] = 255;
                }
                std::memcpy(q + 4, &aux, 4);
            } else if constexpr (type == NABLA_TYPE_IQ2_XS) {
                block_iq2_xs * x = (block_iq2_xs *) blk;
                x->d = d;
                for (int l = 0; l < 4; ++l) {
                    const uint16_t idx = sb == 0 && l == 0 ? 511 : (uint16_t) (x->qs[4 * ib + l] & 511);
                    x->qs[4 * ib + l] = (uint16_t) (idx | ((4 * sb + l) % 128) << 9);
                }
                x->scales[ib] = (uint8_t) ((sb % 16) | ((sb + 7) % 16) << 4);
            } else if constexpr (type == NABLA_TYPE_IQ2_S) {
                block_iq2_s * x = (block_iq2_s *) blk;
                x->d = d;
                for (int l = 0; l < 4; ++l) {
                    x->qs[QK_K / 8 + 4 * ib + l] = (uint8_t) ((4 * sb + l) % 256);
                }
                if (sb == 0) {
                    x->qs[0] = 255;
                    x->qh[0] |= 3;
                }
                x->scales[ib] = (uint8_t) ((sb % 16) | ((sb + 7) % 16) << 4);
            } else {
                block_iq1_m * x = (block_iq1_m *) blk;
                if (sb == 0) {
                    x->qs[0] = 255;
                    x->qh[0] |= 7;
                }
                // shift signs: both values in both nibbles across the sub-blocks
                x->qh[2 * ib] = (uint8_t) ((x->qh[2 * ib] & 0x77) | (sb % 4) << 3 | ((sb / 4) % 2) << 7);
                // d: the top nibbles of the four scale words
                for (int w2 = 0; w2 < 4; ++w2) {
                    x->scales[2 * w2 + 1] = (uint8_t) ((x->scales[2 * w2 + 1] & 0x0F) | ((d >> (4 * w2)) & 15) << 4);
                }
            }
        }
    }
    return data;
}

void dequantize(nabla_type t, const void * x, float * y, int64_t k) {
    switch (t) {
        case NABLA_TYPE_IQ2_XXS: nabla_dequantize_row_iq2_xxs(x, y, k); break;
        case NABLA_TYPE_IQ2_XS: nabla_dequantize_row_iq2_xs(x, y, k); break;
        case NABLA_TYPE_IQ2_S: nabla_dequantize_row_iq2_s(x, y, k); break;
        default: nabla_dequantize_row_iq1_m(x, y, k); break;
    }
}

int8_t byte_of(int w, int b) { return (int8_t) ((uint32_t) w >> (8 * b)); }

// Signed byte times scale of every value equals the CPU weight, bit for bit.
template <int type> void expect_unpack_matches_dequantizer() {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(nabla_type_name(t));
    constexpr int ns = mmq_iq_format<type>::scales_per_32;
    constexpr int bytes = mmq_iq_format<type>::block_bytes;
    const int nblocks = 64;
    const std::vector<uint8_t> data = sweep_blocks<type>(nblocks, 5 + type);
    std::vector<float> deq(QK_K * nblocks);
    dequantize(t, data.data(), deq.data(), (int64_t) deq.size());
    std::set<int> magnitudes;
    for (int n = 0; n < nblocks; ++n) {
        for (int ib = 0; ib < 8; ++ib) {
            int q[8];
            float d[ns];
            mmq_iq_unpack<type>(data.data() + bytes * n, ib, q, d);
            for (int w = 0; w < 8; ++w) {
                for (int b = 0; b < 4; ++b) {
                    const int j = 4 * w + b;
                    const int8_t v = byte_of(q[w], b);
                    magnitudes.insert(std::abs(v));
                    const float got = (float) v * d[j * ns / 32];
                    const float want = deq[QK_K * n + 32 * ib + j];
                    ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                        << "block " << n << " value " << 32 * ib + j << ": " << got << " vs " << want;
                }
            }
        }
    }
    if (t == NABLA_TYPE_IQ1_M) {
        EXPECT_EQ(magnitudes, (std::set<int>{1, 7, 9}));
    } else {
        EXPECT_EQ(magnitudes, (std::set<int>{8, 25, 43}));
    }
}

TEST(CudaMmqIq, UnpackMatchesTheDequantizersBitForBit) {
    expect_unpack_matches_dequantizer<NABLA_TYPE_IQ2_XXS>();
    expect_unpack_matches_dequantizer<NABLA_TYPE_IQ2_XS>();
    expect_unpack_matches_dequantizer<NABLA_TYPE_IQ2_S>();
    expect_unpack_matches_dequantizer<NABLA_TYPE_IQ1_M>();
}

// Grid entry 0 is eight 8s, sign pattern 0 is all positive and scale 0 is d / 8: every weight is d.
TEST(CudaMmqIq, ZeroCodesOfIq2XxsGiveD) {
    block_iq2_xxs x;
    std::memset(&x, 0, sizeof x);
    x.d = nabla_fp32_to_fp16(0.71875f);
    const float d = nabla_fp16_to_fp32(x.d);
    float deq[QK_K];
    nabla_dequantize_row_iq2_xxs(&x, deq, QK_K);
    for (int ib = 0; ib < 8; ++ib) {
        int q[8];
        float s;
        mmq_iq2_xxs_unpack(&x, ib, q, &s);
        for (int j = 0; j < 32; ++j) {
            EXPECT_EQ((float) byte_of(q[j / 4], j % 4) * s, d);
            EXPECT_EQ(deq[32 * ib + j], d);
        }
    }
}

// The two halves of the 16x8x32 operands are the 16x8x16 operands of values 0-15 and 16-31: A
// registers 0, 1 and B register 0 hold the first 16 values, and so do products 0 and 1 of the
// four 8x8x16 products of Turing.
TEST(CudaMmqIq, OperandHalvesHoldSixteenValuesEach) {
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(mmq_frag_a_k(l, i, j) < 16, i < 2);
            }
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(mmq_frag_b_k(l, i, j) < 16, i == 0);
            }
            for (int q = 0; q < 4; ++q) {
                EXPECT_EQ(mmq_frag_a_k(l, mmq_m8n8k16_a_reg(q), j) < 16, q < 2);
                EXPECT_EQ(mmq_frag_b_k(l, mmq_m8n8k16_b_reg(q), j) < 16, q < 2);
            }
        }
    }
}

// The dot step over one weight row and one activation column: the row as the loader unpacks it,
// the column as the host quantizer writes layout-0 blocks, the exact sums of each scale group
// folded in the kernel's order (k-halves, sub-blocks, first half before second).
template <int type> void expect_dot_step() {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(nabla_type_name(t));
    constexpr int ns = mmq_iq_format<type>::scales_per_32;
    constexpr int bytes = mmq_iq_format<type>::block_bytes;
    for (int nblocks : {1, 4, 16}) {
        SCOPED_TRACE(nblocks);
        const int64_t k = (int64_t) QK_K * nblocks;
        const std::vector<uint8_t> w = sweep_blocks<type>(nblocks, 17 * nblocks + type);
        std::vector<float> wf(k);
        dequantize(t, w.data(), wf.data(), k);
        std::mt19937 rng(23 + nblocks);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::vector<float> col(k);
        for (float & v : col) {
            v = u(rng);
        }
        std::vector<uint8_t> yq(144 * (k / 128));
        for (int64_t c = 0; c < k / 128; ++c) {
            nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_D4>(col.data() + 128 * c, yq.data() + 144 * c);
        }
        float acc = 0.0f;
        double want = 0.0, mag = 0.0;
        for (int n = 0; n < nblocks; ++n) {
            for (int h = 0; h < 2; ++h) {
                const uint8_t * yb = yq.data() + 144 * (2 * n + h);
                for (int g = 0; g < 4; ++g) {
                    const int ib = 4 * h + g;
                    int q[8];
                    float d[ns];
                    mmq_iq_unpack<type>(w.data() + bytes * n, ib, q, d);
                    float dy;
                    std::memcpy(&dy, yb + 4 * g, 4);
                    int32_t S[2] = {0, 0};
                    for (int j = 0; j < 32; ++j) {
                        const int8_t y = (int8_t) yb[16 + 32 * g + j];
                        S[j * ns / 32] += byte_of(q[j / 4], j % 4) * y;
                        const double term = (double) wf[QK_K * n + 32 * ib + j] * y * dy;
                        want += term;
                        mag += std::fabs(term);
                    }
                    for (int s = 0; s < ns; ++s) {
                        acc = mmq_q4_0_fold(acc, S[s], d[s], dy);
                    }
                }
            }
        }
        EXPECT_NEAR(acc, want, 1e-5 * std::max(mag, 1e-3)) << "sum " << want;
    }
}

TEST(CudaMmqIq, DotStepMatchesTheDequantizedSum) {
    expect_dot_step<NABLA_TYPE_IQ2_XXS>();
    expect_dot_step<NABLA_TYPE_IQ2_XS>();
    expect_dot_step<NABLA_TYPE_IQ2_S>();
    expect_dot_step<NABLA_TYPE_IQ1_M>();
}

// ---------------------------------------------------------------------------------------------
// link-time tables
// ---------------------------------------------------------------------------------------------

// Every width the front can choose has a launcher and a kernel body; the widths with a body are
// exactly the configured ones on tensor-core devices.
TEST(CudaMmqIq, EveryChosenWidthHasALauncherAndABody) {
    for (nabla_type t : iq_types) {
        SCOPED_TRACE(nabla_type_name(t));
        for (int cc : {750, 800, 860, 890, 900, 1000, 1200}) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    EXPECT_EQ(config(t, J, fallback, cc).type != NABLA_TYPE_COUNT, mmq_has_device_code(J, fallback))
                        << cc << " J " << J;
                }
            }
        }
        tarn_test::expect_mmq_chosen_widths_linked(t, seven);
    }
}

// ---------------------------------------------------------------------------------------------
// the compiled units
// ---------------------------------------------------------------------------------------------

// The PTX of the bounds-checked instance files for the two portable targets (the link-time tables
// show that the others exist): per type 16 tile kernels, 5 of them with a body, and 16 fix-ups. iq2_xxs (a scale per 32 values) takes 16x8x32 products from 8.0, the others (a scale
// per 16 values) two 16x8x16 products in their place; on 7.5 both are four 8x8x16 products.
// Nothing uses the 4-byte dot product; the widths without a body trap.
TEST(CudaMmqIq, PortableCodeUsesTheTensorCoreShapeOfItsTarget) {
    tarn_test::expect_checked_mmq_ptx(
        iq_types, "test-cuda-mmq-iq", {}, [](int arch, int type, int J, const tarn_test::ptx_kernel & p) {
            // two k-halves, in the tile loop and in the block's last, unfinished tile
            const int products = 4 * 2 * 2 * mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            const bool per_16 = type != NABLA_TYPE_IQ2_XXS;
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k32_s8), arch == 800 && !per_16 ? products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k16_s8), arch == 800 && per_16 ? 2 * products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m8n8k16_s8), arch == 750 ? 4 * products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_ldmatrix_x4), 4 * 2 * 2 * mmq_warp_row_tiles(J));
        });
}

}   // namespace
