// The quantized tile units of iq3_xxs, iq3_s, iq4_nl and iq4_xs and iq4_xs's gate-fused tiles
// without a GPU: the front reaches the four entries and the width dispatch names every launcher
// (iq4_xs's whole-tile dispatch switching on the gate), the stream-k plans on a device of 80
// multiprocessors with the fix-up buffer taken from the context's pool only when tiles are split,
// the fused plan; on the host the tile words each unit's loader makes, bit-exact against the CPU
// dequantizers, a k-step model over activation blocks from the front's quantizer against the
// double-precision dot, an iq4_nl row whose last k-step reads past its data into the buffer's row
// padding; and the instance tables: every launcher and kernel a selector can name links, the
// widths with a body are the configured ones, and the fused kernels' PTX.
#include "mmq-test-kernels.h"
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "fusion/cuda-fusion-test-graph.h"
#include "cuda-test-support.h"
#include "core/cuda-buffer.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-iq3_s.h"
#include "mmq/cuda-mmq-iq3_xxs.h"
#include "mmq/cuda-mmq-iq4_nl.h"
#include "mmq/cuda-mmq-iq4_xs.h"
#include "mmq/cuda-mmq-plan.h"
#include "fusion/cuda-mm-fusion.h"
#include "mmq/cuda-mmq-q5_0.h"
#include "mmq/cuda-mmq-q8_0.h"
#include "mmq/cuda-mmq-tile.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "ops/convert/cuda-quantize.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

using tarn_test::assert_text;
using tarn_test::expect_fatal;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type unit_types[] = {NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ4_NL, NABLA_TYPE_IQ4_XS};

bool same(dim3 a, unsigned x, unsigned y, unsigned z) { return a.x == x && a.y == y && a.z == z; }

nabla_cuda_mmq_launch_plan plan(nabla_type t, const mmq_launch_args & a, int nsm = 80) {
    return nabla_cuda_mmq_plan_launch(t, (int) nabla_blck_size(t), a.J_best, nabla_cuda_mmq_use_fallback(a.nrows_x), a,
                                      mmq_device(890, nsm), seven);
}

// ---------------------------------------------------------------------------------------------
// selection
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq3Iq4, FrontReachesTheFourEntries) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ3_XXS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ3_XXS>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ3_S, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ3_S>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ4_NL, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ4_NL>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ4_XS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ4_XS>);
    EXPECT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_IQ4_XS));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_IQ3_XXS));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_IQ3_S));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_IQ4_NL));
    for (nabla_type t : unit_types) {
        SCOPED_TRACE(nabla_type_name(t));
        EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(t), MMQ_Q8_1_DS_LAYOUT_D4);
        // 8-bit activations only: a 4-bit request takes the same entry
        EXPECT_EQ(nabla_cuda_mmq_resolve_prec_with(t, NABLA_PREC_Q4, 1200, NABLA_PREC_UNDEFINED, seven), NABLA_PREC_Q8);
        // With their entries in the build the four types take the tiles wherever the rule says so.
        for (int64_t ne11 : {9, 64, 512}) {
            for (int64_t n_experts : {0, 8}) {
                EXPECT_EQ(nabla_cuda_should_use_mmq_on(t, 890, ne11, n_experts, 99 * 1024),
                          nabla_cuda_mmq_rule_in(t, 890, ne11, n_experts, 99 * 1024, nabla_cuda_compiled_archs()));
            }
        }
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 64, 0, 99 * 1024));
    }
}

// The type switch hands each record to its type's entry: an invalid width is reported by the
// width dispatch, which only the entry reaches.
TEST(CudaMmqIq3Iq4, TypeSwitchHandsTheRecordToTheEntry) {
    for (nabla_type t : unit_types) {
        SCOPED_TRACE(nabla_type_name(t));
        mmq_launch_args a = mmq_plain_args(t, 4096, 256, 1, 12);
        nabla_backend_cuda_context ctx(0);
        const auto res =
            tarn_test::run_expect_abort([&] { nabla_cuda_mmq_type_switch(ctx, a, nullptr, NABLA_PREC_Q8); });
        EXPECT_NE(res.err.find("J_best=12\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
}

TEST(CudaMmqIq3Iq4, SelectionByRowsWidthAndGate) {
    const std::string gate_refused = assert_text("!args.fusion.gate");
    using row = tarn_test::mmq_selection_row;
    const row rows[] = {
        {"iq4_xs 4096 rows, gate, J 64: fused", NABLA_TYPE_IQ4_XS, 4096, true, 64,
         &launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 64>},
        {"iq4_xs 4096 rows, no gate, J 64: plain whole tiles", NABLA_TYPE_IQ4_XS, 4096, false, 64,
         &launch_mul_mat_q<NABLA_TYPE_IQ4_XS, 64, false>},
        {"iq4_xs 128 rows, gate, J 8", NABLA_TYPE_IQ4_XS, 128, true, 8, &launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 8>},
        {"iq4_xs gate, J 128", NABLA_TYPE_IQ4_XS, 256, true, 128, &launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 128>},
        {"iq4_xs gate, J 56", NABLA_TYPE_IQ4_XS, 128, true, 56, &launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 56>},
        {"iq4_xs 4000 rows, no gate", NABLA_TYPE_IQ4_XS, 4000, false, 64,
         &launch_mul_mat_q<NABLA_TYPE_IQ4_XS, 64, true>},
        {"iq4_nl 4096 rows, J 80", NABLA_TYPE_IQ4_NL, 4096, false, 80, &launch_mul_mat_q<NABLA_TYPE_IQ4_NL, 80, false>},
        {"iq3_s 4096 rows, J 80", NABLA_TYPE_IQ3_S, 4096, false, 80, &launch_mul_mat_q<NABLA_TYPE_IQ3_S, 80, false>},
        {"iq3_xxs 4096 rows, J 64", NABLA_TYPE_IQ3_XXS, 4096, false, 64,
         &launch_mul_mat_q<NABLA_TYPE_IQ3_XXS, 64, false>},
        {"iq3_xxs 4000 rows, J 64", NABLA_TYPE_IQ3_XXS, 4000, false, 64,
         &launch_mul_mat_q<NABLA_TYPE_IQ3_XXS, 64, true>},
        {"iq3_xxs 128 rows", NABLA_TYPE_IQ3_XXS, 128, false, 16, &launch_mul_mat_q<NABLA_TYPE_IQ3_XXS, 16, false>},
        {"iq3_xxs 127 rows", NABLA_TYPE_IQ3_XXS, 127, false, 16, &launch_mul_mat_q<NABLA_TYPE_IQ3_XXS, 16, true>},
        {"iq3_xxs 129 rows", NABLA_TYPE_IQ3_XXS, 129, false, 16, &launch_mul_mat_q<NABLA_TYPE_IQ3_XXS, 16, true>},
        {"iq4_nl 0 rows", NABLA_TYPE_IQ4_NL, 0, false, 8, &launch_mul_mat_q<NABLA_TYPE_IQ4_NL, 8, false>},
        {"iq3_s 1 row", NABLA_TYPE_IQ3_S, 1, false, 128, &launch_mul_mat_q<NABLA_TYPE_IQ3_S, 128, true>},
        {"iq4_xs 4000 rows, gate", NABLA_TYPE_IQ4_XS, 4000, true, 64, nullptr, gate_refused.c_str(), false},
        {"iq4_xs 4000 rows, gate, invalid width", NABLA_TYPE_IQ4_XS, 4000, true, 12, nullptr, gate_refused.c_str(),
         false},
        {"iq3_s gate, J 12", NABLA_TYPE_IQ3_S, 4096, true, 12, nullptr, gate_refused.c_str(), false},
        {"iq3_xxs gate", NABLA_TYPE_IQ3_XXS, 4096, true, 64, nullptr, gate_refused.c_str(), false},
        {"iq4_nl gate", NABLA_TYPE_IQ4_NL, 4096, true, 64, nullptr, gate_refused.c_str(), false},
        {"iq4_nl gate, checked rows", NABLA_TYPE_IQ4_NL, 100, true, 8, nullptr, gate_refused.c_str(), false},
        {"iq4_xs gate, invalid width", NABLA_TYPE_IQ4_XS, 4096, true, 12, nullptr, "fatal error", true},
        {"iq4_xs no gate, width 136", NABLA_TYPE_IQ4_XS, 4096, false, 136, nullptr, "fatal error", true},
        {"iq3_xxs width 0", NABLA_TYPE_IQ3_XXS, 4096, false, 0, nullptr, "fatal error", true},
        {"iq3_s width -8", NABLA_TYPE_IQ3_S, 4000, false, -8, nullptr, "fatal error", true},
        {"iq4_nl width 12", NABLA_TYPE_IQ4_NL, 4096, false, 12, nullptr, "fatal error", true},
    };
    tarn_test::expect_mmq_selection(rows, 4096);
    // The launchers divide the row length by the type's block: 4096 values are 128 iq4_nl blocks
    // and 16 of iq3_s.
    const mmq_launch_args nl = mmq_plain_args(NABLA_TYPE_IQ4_NL, 4096, 4096, 1, 80);
    const mmq_launch_args s = mmq_plain_args(NABLA_TYPE_IQ3_S, 4096, 4096, 1, 80);
    EXPECT_EQ(plan(NABLA_TYPE_IQ4_NL, nl).blocks_per_ne00_fd.z, 128u);
    EXPECT_EQ(plan(NABLA_TYPE_IQ3_S, s).blocks_per_ne00_fd.z, 16u);
}

// ---------------------------------------------------------------------------------------------
// stream-k plans and the fix-up buffer
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq3Iq4, StreamKPlansOn80Multiprocessors) {
    struct row {
        const char * name;
        int64_t row_tiles, ncols, ntj, nchannels;
        int64_t ntiles;
        int nblocks;
        bool fixup;
        size_t fixup_bytes;
    };
    const row rows[] = {
        {"160 row tiles: one block each", 160, 4096, 1, 1, 160, 160, false, 0},
        {"144 row tiles: 90 percent of two waves", 144, 4096, 1, 1, 144, 144, false, 0},
        {"143 row tiles: split over 80 blocks", 143, 4096, 1, 1, 143, 80, true, 2621440},
        {"40 row tiles: split over 80 blocks", 40, 4096, 1, 1, 40, 80, true, 2621440},
        {"2 tiles of 512-value rows: one block per k-step", 2, 512, 1, 1, 2, 4, true, 4 * 64 * 128 * 4},
        {"4 column tiles x 2 channels x 20 row tiles", 20, 4096, 4, 2, 160, 160, false, 0},
    };
    for (nabla_type t : unit_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            mmq_launch_args a = mmq_plain_args(t, 128 * r.row_tiles, r.ncols, r.ntj, 64);
            a.nchannels_x = a.nchannels_y = r.nchannels;
            const nabla_cuda_mmq_launch_plan p = plan(t, a);
            EXPECT_EQ(p.config.nthreads, 256);
            EXPECT_EQ(p.config.mmq_y, 128);
            EXPECT_EQ(p.config.mmq_x, 64);
            EXPECT_EQ(p.config.k_tile, 256);
            EXPECT_TRUE(p.stream_k);
            EXPECT_EQ(p.ntiles_dst, r.ntiles);
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_TRUE(same(p.grid, (unsigned) r.nblocks, 1, 1));
            EXPECT_TRUE(same(p.block, 32, 8, 1));
            EXPECT_EQ(p.fixup, r.fixup);
            EXPECT_EQ(p.fixup_floats * sizeof(float), r.fixup_bytes);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, (uint32_t) (r.ncols / nabla_blck_size(t)));
            if (r.fixup) {
                EXPECT_TRUE(same(p.fixup_grid, (unsigned) r.nblocks, 4, 1));
                EXPECT_TRUE(same(p.fixup_block, 32, 4, 1));
            }
        }
    }
}

// A pool that counts what the launch takes from it.
struct counting_pool : nabla_cuda_pool {
    int allocs = 0, frees = 0;
    size_t bytes = 0;
    std::vector<char> memory = std::vector<char>(4 << 20);
    void * alloc(size_t size, size_t * actual_size) override {
        std::fprintf(stderr, "pool alloc %zu\n", size);
        ++allocs;
        bytes = size;
        *actual_size = size;
        return memory.data();
    }
    void free(void * ptr, size_t size) override {
        EXPECT_EQ(ptr, memory.data());
        EXPECT_EQ(size, bytes);
        ++frees;
    }
};

// The stream-k form takes the context's pool for every launch and its memory only for a fix-up;
// the unit bound stops the launch before the pool is asked for anything.
TEST(CudaMmqIq3Iq4, FixupBufferComesFromThePoolOnlyWhenTilesAreSplit) {
    for (nabla_type t : unit_types) {
        SCOPED_TRACE(nabla_type_name(t));
        nabla_backend_cuda_context ctx(0);
        counting_pool * pool = new counting_pool;
        ctx.pools[0][ctx.curr_stream_no].reset(pool);
        {
            const nabla_cuda_mmq_launch_plan p = plan(t, mmq_plain_args(t, 128 * 160, 4096, 1, 64));
            ASSERT_FALSE(p.fixup);
            nabla_cuda_pool_alloc<float> holder;
            EXPECT_EQ(nabla_cuda_mmq_fixup_buffer(ctx, 0, p, holder), nullptr);
            EXPECT_EQ(holder.pool, pool);   // fetched all the same
            EXPECT_EQ(pool->allocs, 0);
        }
        EXPECT_EQ(pool->frees, 0);
        {
            const nabla_cuda_mmq_launch_plan p = plan(t, mmq_plain_args(t, 128 * 143, 4096, 1, 64));
            ASSERT_TRUE(p.fixup);
            nabla_cuda_pool_alloc<float> holder;
            EXPECT_EQ((void *) nabla_cuda_mmq_fixup_buffer(ctx, 0, p, holder), (void *) pool->memory.data());
            EXPECT_EQ(pool->allocs, 1);
            EXPECT_EQ(pool->bytes, 2621440u);
        }
        EXPECT_EQ(pool->frees, 1);   // returned when the launch's holder goes
        // 2^30 weight blocks in all: the plan stops the launch, the pool is never asked.
        const mmq_launch_args big = mmq_plain_args(t, 128, nabla_blck_size(t) << 30, 1, 64);
        const auto res = tarn_test::run_expect_abort([&] {
            nabla_cuda_pool_alloc<float> holder;
            nabla_cuda_mmq_fixup_buffer(ctx, 0, plan(t, big), holder);
        });
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text("ntiles_dst * blocks_per_ne00_fd.z < (1 << 30)")))
            << res.err;
        EXPECT_EQ(res.err.find("pool alloc"), std::string::npos) << res.err;
    }
}

// ---------------------------------------------------------------------------------------------
// the gate-fused plan
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq3Iq4, GatedPlanHalvesTheRowTiles) {
    int gate = 0;
    for (int J : {8, 64, 128}) {
        SCOPED_TRACE("J " + std::to_string(J));
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_IQ4_XS, 4096, 4096, 3, J);
        a.fusion.gate = &gate;
        const nabla_cuda_mmq_launch_plan p =
            nabla_cuda_mmq_plan_gated(NABLA_TYPE_IQ4_XS, QK_K, J, a, mmq_device(890), seven);
        EXPECT_EQ(p.config.mmq_y, 128);
        EXPECT_EQ(p.nti, 64);
        EXPECT_TRUE(same(p.grid, 3, 64, 1));
        EXPECT_TRUE(same(p.block, 32, 8, 1));
        EXPECT_FALSE(p.stream_k);
        EXPECT_FALSE(p.fixup);
        EXPECT_EQ(p.blocks_per_ne00_fd.z, 16u);
        EXPECT_EQ(plan(NABLA_TYPE_IQ4_XS, a).nbytes_shared, p.nbytes_shared);
    }
}

// A gated feed-forward block of iq4_xs weights (4096 rows, 64 tokens) on this build's decisions
// (the tile rule asked for the made-up device, there being no GPU): the matcher takes the gate
// product, the product and the GLU into the tiles, and the front's record reaches the fused
// launcher of the chosen width, one launch over 64-row tiles.
TEST(CudaMmqIq3Iq4, GatedFfnOfIq4XsIsOneFusedLaunch) {
    tarn_test::fusion_graph g;
    g.dev.smpbo = 99 * 1024;
    nabla_cuda_mm_fusion_decisions d = nabla_cuda_mm_fusion_decisions_get();
    d.families.mmq = [](nabla_type t, int cc, int64_t ne11, int64_t n_experts) {
        return nabla_cuda_should_use_mmq_on(t, cc, ne11, n_experts, 99 * 1024);
    };
    g.env.decisions = &d;
    nabla_context * c = g.c();
    nabla_tensor * x = tarn_test::fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4096, 64), 0x200000);
    nabla_tensor * xs = tarn_test::fake_data(nabla_scale(c, x, 1.0f), 0x300000);
    nabla_tensor * wg = tarn_test::fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_IQ4_XS, 4096, 4096), 0x1000000);
    nabla_tensor * wu = tarn_test::fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_IQ4_XS, 4096, 4096), 0x2000000);
    nabla_tensor * gate = nabla_mul_mat(c, wg, xs);
    nabla_tensor * up = nabla_mul_mat(c, wu, xs);
    nabla_tensor * glu = tarn_test::fake_data(nabla_swiglu_split(c, gate, up), 0x4000000);
    g.expand(glu);
    const nabla_cuda_fusion_match m = g.match(gate);
    ASSERT_EQ(m.mm_entry, nabla_cuda_fusion_mm_entry::mmq);
    EXPECT_EQ(m.n_fused, 2);
    EXPECT_EQ(m.src0, wu);
    EXPECT_EQ(m.dst, glu);
    EXPECT_EQ(m.args.gate, wg);
    EXPECT_EQ(m.args.glu_op, NABLA_GLU_OP_SWIGLU);

    const nabla_cuda_mmq_front_plan fp =
        nabla_cuda_mmq_plan_front(m.src0, m.src1, nullptr, m.dst, &m.args, g.dev, NABLA_PREC_UNDEFINED, seven);
    EXPECT_EQ(fp.prec, NABLA_PREC_Q8);
    EXPECT_FALSE(fp.fallback);
    const nabla_cuda_mm_fusion_args_device fd = nabla_cuda_mmq_fusion_of(&m.args, m.src0, nullptr);
    EXPECT_EQ(fd.gate, (const void *) 0x1000000);
    const nabla_cuda_mmq_args a = nabla_cuda_mmq_fill_args(fp, m.src0, m.src1, nullptr, m.dst, fd,
                                                           (const void *) 0x5000000, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.dst, (float *) 0x4000000);
    const nabla_cuda_mmq_launch_key key = nabla_cuda_mmq_select(NABLA_TYPE_IQ4_XS, fp.prec, a);
    EXPECT_TRUE(key.has_fusion);
    EXPECT_EQ(key.J, fp.J_best);
    EXPECT_EQ(nabla_cuda_mmq_launcher_of(key), nabla_cuda_mmq_gated_launcher(NABLA_TYPE_IQ4_XS, fp.J_best));
    const nabla_cuda_mmq_launch_plan p = nabla_cuda_mmq_plan_gated(NABLA_TYPE_IQ4_XS, QK_K, fp.J_best, a, g.dev, seven);
    EXPECT_EQ(p.nti, 64);
    EXPECT_TRUE(same(p.grid, (unsigned) fp.ntj, 64, 1));
    EXPECT_FALSE(p.stream_k);
    EXPECT_FALSE(p.fixup);
}

// ---------------------------------------------------------------------------------------------
// tile words on the host
// ---------------------------------------------------------------------------------------------

// One unit's loader pieces over a row of blocks: group g is the g-th 32 values of the row (a
// whole iq4_nl block, or sub-block g mod 8 of block g / 8).
struct unit_codec {
    const char * name;
    nabla_type type;
    size_t block_bytes;
    std::function<void(const uint8_t *, int64_t, int, uint32_t &, uint32_t &)> unpack;
    std::function<uint32_t(const uint8_t *, int64_t)> scale_word;
    void (*dequantize)(const void *, float *, int64_t);
    void (*quantize)(const float *, void *, int64_t);
};

template <void (*unpack)(const uint8_t *, int, int, uint32_t &, uint32_t &), uint32_t (*scale)(const uint8_t *, int),
          size_t bytes>
unit_codec codec_256(const char * name, nabla_type t, void (*deq)(const void *, float *, int64_t),
                     void (*q)(const float *, void *, int64_t)) {
    return {name,
            t,
            bytes,
            [](const uint8_t * row, int64_t g, int k, uint32_t & lo, uint32_t & hi) {
                unpack(row + bytes * (g / 8), (int) (g % 8), k, lo, hi);
            },
            [](const uint8_t * row, int64_t g) { return scale(row + bytes * (g / 8), (int) (g % 8)); },
            deq,
            q};
}

const std::vector<unit_codec> & codecs() {
    static const std::vector<unit_codec> c = {
        codec_256<mmq_iq3_xxs_unpack, mmq_iq3_xxs_scale_word, MMQ_IQ3_XXS_BLOCK_BYTES>(
            "iq3_xxs", NABLA_TYPE_IQ3_XXS, nabla_dequantize_row_iq3_xxs, nabla_quantize_row_iq3_xxs_ref),
        codec_256<mmq_iq3_s_unpack, mmq_iq3_s_scale_word, MMQ_IQ3_S_BLOCK_BYTES>(
            "iq3_s", NABLA_TYPE_IQ3_S, nabla_dequantize_row_iq3_s, nabla_quantize_row_iq3_s_ref),
        {"iq4_nl", NABLA_TYPE_IQ4_NL, MMQ_IQ4_NL_BLOCK_BYTES,
         [](const uint8_t * row, int64_t g, int k, uint32_t & lo, uint32_t & hi) {
             mmq_iq4_nl_unpack(row + MMQ_IQ4_NL_BLOCK_BYTES * g, k, lo, hi);
         },
         [](const uint8_t * row, int64_t g) { return mmq_f16_scale_word(row + MMQ_IQ4_NL_BLOCK_BYTES * g); },
         nabla_dequantize_row_iq4_nl, nabla_quantize_row_iq4_nl_ref},
        codec_256<mmq_iq4_xs_unpack, mmq_iq4_xs_scale_word, MMQ_IQ4_XS_BLOCK_BYTES>(
            "iq4_xs", NABLA_TYPE_IQ4_XS, nabla_dequantize_row_iq4_xs, nabla_quantize_row_iq4_xs_ref),
    };
    return c;
}

// A finite normal f16 of magnitude 2^-10 .. 2^3, either sign.
nabla_fp16_t normal_half(std::mt19937 & rng) {
    std::uniform_int_distribution<int> e(5, 18), m(0, 1023), sg(0, 1);
    return (nabla_fp16_t) ((sg(rng) << 15) | (e(rng) << 10) | m(rng));
}

// Seeded random blocks whose scale codes and sign fields sweep every value across the row's
// 32-value groups; grid indices of the iq3 types sweep every row of their grids.
std::vector<uint8_t> sweep_row(const unit_codec & u, int64_t ngroups, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    const int64_t nblocks = u.type == NABLA_TYPE_IQ4_NL ? ngroups : ngroups / 8;
    std::vector<uint8_t> data(nblocks * u.block_bytes);
    for (uint8_t & b : data) {
        b = (uint8_t) byte(rng);
    }
    for (int64_t n = 0; n < nblocks; ++n) {
        uint8_t * blk = data.data() + n * u.block_bytes;
        const nabla_fp16_t d = normal_half(rng);
        std::memcpy(blk, &d, 2);
        for (int b = 0; b < 8; ++b) {
            const int64_t sb = 8 * n + b;
            if (u.type == NABLA_TYPE_IQ3_XXS) {
                block_iq3_xxs * x = (block_iq3_xxs *) blk;
                uint32_t aux = (uint32_t) (sb % 16) << 28;
                for (int l = 0; l < 4; ++l) {
                    aux |= (uint32_t) ((4 * sb + l) % 128) << (7 * l);
                }
                std::memcpy(x->qs + QK_K / 4 + 4 * b, &aux, 4);
                for (int j = 0; j < 8; ++j) {
                    x->qs[8 * b + j] = (uint8_t) ((8 * sb + j) % 256);
                }
            } else if (u.type == NABLA_TYPE_IQ3_S) {
                block_iq3_s * x = (block_iq3_s *) blk;
                x->scales[b / 2] =
                    (uint8_t) ((x->scales[b / 2] & (0xF0 >> (4 * (b % 2)))) | (sb % 16) << (4 * (b % 2)));
                for (int l = 0; l < 4; ++l) {
                    x->signs[4 * b + l] = (uint8_t) ((4 * sb + l) % 256);
                }
                for (int j = 0; j < 8; ++j) {
                    x->qs[8 * b + j] = (uint8_t) ((8 * sb + j) % 256);
                }
                x->qh[b] = (uint8_t) ((sb / 32) % 2 ? 0xFF : 0x00);
            } else if (u.type == NABLA_TYPE_IQ4_XS) {
                block_iq4_xs * x = (block_iq4_xs *) blk;
                const int ls = (int) ((sb * 5) % 64);
                x->scales_l[b / 2] =
                    (uint8_t) ((x->scales_l[b / 2] & (0xF0 >> (4 * (b % 2)))) | (ls & 15) << (4 * (b % 2)));
                x->scales_h = (uint16_t) ((x->scales_h & ~(3u << (2 * b))) | (uint32_t) (ls >> 4) << (2 * b));
            }
        }
    }
    return data;
}

int scale_code_of(const unit_codec & u, const uint8_t * row, int64_t g) {
    const uint8_t * blk = row + u.block_bytes * (g / 8);
    const int b = (int) (g % 8);
    switch (u.type) {
        case NABLA_TYPE_IQ3_XXS: return (int) (mmq_iq3_xxs_aux(blk, b) >> 28);
        case NABLA_TYPE_IQ3_S: return (((const block_iq3_s *) blk)->scales[b / 2] >> (4 * (b % 2))) & 15;
        case NABLA_TYPE_IQ4_XS: return mmq_iq4_xs_scale_code((const block_iq4_xs *) blk, b);
        default: return 0;
    }
}

TEST(CudaMmqIq3Iq4, TileWordsDecodeLikeTheDequantizer) {
    const int64_t ngroups = 512;
    for (const unit_codec & u : codecs()) {
        SCOPED_TRACE(u.name);
        ASSERT_EQ(u.block_bytes, nabla_type_size(u.type));
        const std::vector<uint8_t> data = sweep_row(u, ngroups, 7 + (uint32_t) u.type);
        std::vector<float> deq(32 * ngroups);
        u.dequantize(data.data(), deq.data(), (int64_t) deq.size());
        std::set<int> scale_codes;
        std::set<int> codes;
        for (int64_t g = 0; g < ngroups; ++g) {
            scale_codes.insert(scale_code_of(u, data.data(), g));
            const uint32_t sw = u.scale_word(data.data(), g);
            float d;
            std::memcpy(&d, &sw, 4);
            for (int k = 0; k < 4; ++k) {
                uint32_t lo, hi;
                u.unpack(data.data(), g, k, lo, hi);
                for (int t = 0; t < 4; ++t) {
                    for (int half = 0; half < 2; ++half) {
                        const int j = 4 * k + t + 16 * half;
                        const int8_t code = (int8_t) ((half ? hi : lo) >> 8 * t);
                        codes.insert(code);
                        const float v = (float) code * d;
                        ASSERT_EQ(std::memcmp(&v, &deq[32 * g + j], 4), 0)
                            << "group " << g << " value " << j << ": " << v << " vs " << deq[32 * g + j];
                    }
                }
            }
        }
        // every scale code appeared, and both signs of the iq3 grid values
        switch (u.type) {
            case NABLA_TYPE_IQ3_XXS:
            case NABLA_TYPE_IQ3_S: EXPECT_EQ(scale_codes.size(), 16u); break;
            case NABLA_TYPE_IQ4_XS: EXPECT_EQ(scale_codes.size(), 64u); break;
            default: break;
        }
        if (u.type == NABLA_TYPE_IQ4_NL || u.type == NABLA_TYPE_IQ4_XS) {
            EXPECT_EQ(codes.size(), 16u);
            EXPECT_EQ(*codes.begin(), -127);
            EXPECT_EQ(*codes.rbegin(), 113);
        } else {
            EXPECT_LT(*codes.begin(), 0);
            EXPECT_GT(*codes.rbegin(), 0);
        }
    }
}

// The byte-permute lookup of iq4_nl's table (iq4_xs's too) gives the table value of every nibble
// in every byte position, for all 65536 selectors; the selector takes a word's low or high nibbles.
TEST(CudaMmqIq3Iq4, Iq4TableLookupByBytePermutes) {
    const int8_t kv[16] = NABLA_KVALUES_IQ4NL_INIT;
    for (uint32_t sel = 0; sel < 65536; ++sel) {
        const uint32_t r = mmq_iq4nl_lookup(sel);
        for (int b = 0; b < 4; ++b) {
            ASSERT_EQ((int8_t) (r >> 8 * b), kv[(sel >> 4 * b) & 15]) << "selector " << sel << " byte " << b;
        }
    }
    EXPECT_EQ(mmq_nibble_selector(0xA1B2C3D4u, 0), 0x1234u);
    EXPECT_EQ(mmq_nibble_selector(0xA1B2C3D4u, 4), 0xABCDu);
}

// The k-step walk's sum of one row against one activation column quantized in the front's
// layout 0: per 8-group k-step of the 32-value types (one block of the 256-value ones) each
// group's exact integer sum folded in f32, groups in the kernel's order. first/last: the groups
// read (last one past the end). Weight groups the walk reads past the data must be in `row`.
float kstep_sum(const unit_codec & u, const uint8_t * row, const uint8_t * yq, int64_t ngroups, int64_t * last) {
    float acc = 0.0f;
    for (int64_t kb = 0; kb < ngroups; kb += 8) {
        for (int64_t g = kb; g < kb + 8; ++g) {
            *last = g;
            const uint8_t * chunk = yq + 144 * (g / 4);
            uint32_t yw;
            std::memcpy(&yw, chunk + 4 * (g % 4), 4);
            const int8_t * ycodes = (const int8_t *) chunk + 16 + 32 * (g % 4);
            int32_t S = 0;
            for (int k = 0; k < 4; ++k) {
                uint32_t lo, hi;
                u.unpack(row, g, k, lo, hi);
                for (int t = 0; t < 4; ++t) {
                    S += (int8_t) (lo >> 8 * t) * ycodes[4 * k + t];
                    S += (int8_t) (hi >> 8 * t) * ycodes[16 + 4 * k + t];
                }
            }
            acc = mmq_d4_fold(acc, S, u.scale_word(row, g), yw);
        }
    }
    return acc;
}

std::vector<uint8_t> quantize_column(const std::vector<float> & act) {
    std::vector<uint8_t> yq(act.size() / 128 * 144);
    for (size_t c = 0; c < act.size() / 128; ++c) {
        nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_D4>(act.data() + 128 * c, yq.data() + 144 * c);
    }
    return yq;
}

TEST(CudaMmqIq3Iq4, KStepModelMatchesTheDoubleDot) {
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const unit_codec & u : codecs()) {
        SCOPED_TRACE(u.name);
        for (int64_t ncols : {256, 512, 4096}) {
            for (int trial = 0; trial < 4; ++trial) {
                const int64_t ng = ncols / 32;
                std::vector<float> w(ncols), act(ncols);
                for (float & v : w) {
                    v = nd(rng);
                }
                for (float & v : act) {
                    v = nd(rng);
                }
                std::vector<uint8_t> wq(ncols / nabla_blck_size(u.type) * u.block_bytes);
                u.quantize(w.data(), wq.data(), ncols);
                const std::vector<uint8_t> yq = quantize_column(act);
                int64_t last = 0;
                const float acc = kstep_sum(u, wq.data(), yq.data(), ng, &last);
                EXPECT_EQ(last, ng - 1);
                // The same sum term by term in double precision from the tile words and scales.
                double want = 0.0, mag = 0.0;
                for (int64_t g = 0; g < ng; ++g) {
                    const uint8_t * chunk = yq.data() + 144 * (g / 4);
                    float dy, dx;
                    std::memcpy(&dy, chunk + 4 * (g % 4), 4);
                    const uint32_t xw = u.scale_word(wq.data(), g);
                    std::memcpy(&dx, &xw, 4);
                    const int8_t * ycodes = (const int8_t *) chunk + 16 + 32 * (g % 4);
                    int64_t S = 0;
                    for (int k = 0; k < 4; ++k) {
                        uint32_t lo, hi;
                        u.unpack(wq.data(), g, k, lo, hi);
                        for (int t = 0; t < 4; ++t) {
                            S += (int8_t) (lo >> 8 * t) * ycodes[4 * k + t];
                            S += (int8_t) (hi >> 8 * t) * ycodes[16 + 4 * k + t];
                        }
                    }
                    want += (double) dx * dy * (double) S;
                    mag += std::fabs((double) dx * dy * (double) S);
                }
                const double tol = 4.0 * ng * std::numeric_limits<float>::epsilon() * std::max(mag, 1e-6);
                ASSERT_NEAR(acc, want, tol) << ncols << " values, trial " << trial;
                // And the dequantized values' dot agrees up to the activations' 8-bit rounding.
                std::vector<float> deq(ncols);
                u.dequantize(wq.data(), deq.data(), ncols);
                double exact = 0.0, emag = 0.0;
                for (int64_t v = 0; v < ncols; ++v) {
                    exact += (double) deq[v] * act[v];
                    emag += std::fabs((double) deq[v] * act[v]);
                }
                ASSERT_NEAR(acc, exact, 0.02 * emag) << ncols << " values, trial " << trial;
            }
        }
    }
}

// An iq4_nl row of 4128 values is 129 blocks: the walk's last k-step reads blocks 128..135, past
// the data into the row padding the CUDA buffer allocates after the tensor (480 values, 15
// blocks), which the front clears; the activations are padded with zeros to 4608 values. The
// seven blocks past the data add exact zeros: the result is the 129-block sum.
TEST(CudaMmqIq3Iq4, Iq4NlRowReadsIntoTheBufferPadding) {
    const unit_codec & u = codecs()[2];
    ASSERT_EQ(u.type, NABLA_TYPE_IQ4_NL);
    const int64_t ncols = 4128, nblocks = 129;
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_IQ4_NL, ncols, 1);
    const size_t alloc = nabla_cuda_tensor_alloc_size(0, t);
    ASSERT_EQ(nabla_nbytes(t), nblocks * u.block_bytes);
    EXPECT_EQ(alloc - nabla_nbytes(t), 15 * u.block_bytes);

    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> w(ncols), act(4608, 0.0f);
    for (float & v : w) {
        v = nd(rng);
    }
    for (int64_t v = 0; v < ncols; ++v) {
        act[v] = nd(rng);
    }
    std::vector<uint8_t> buffer(alloc, 0);   // the cleared tail after the data
    u.quantize(w.data(), buffer.data(), ncols);
    const std::vector<uint8_t> yq = quantize_column(act);

    int64_t last = 0;
    const float walked = kstep_sum(u, buffer.data(), yq.data(), nblocks, &last);
    EXPECT_EQ(last, 135);
    EXPECT_LE((size_t) (last + 1) * u.block_bytes, alloc);
    // The 129 blocks alone, folded in the same order.
    float sum = 0.0f;
    for (int64_t g = 0; g < nblocks; ++g) {
        const uint8_t * chunk = yq.data() + 144 * (g / 4);
        uint32_t yw;
        std::memcpy(&yw, chunk + 4 * (g % 4), 4);
        const int8_t * ycodes = (const int8_t *) chunk + 16 + 32 * (g % 4);
        int32_t S = 0;
        for (int k = 0; k < 4; ++k) {
            uint32_t lo, hi;
            u.unpack(buffer.data(), g, k, lo, hi);
            for (int v = 0; v < 4; ++v) {
                S += (int8_t) (lo >> 8 * v) * ycodes[4 * k + v];
                S += (int8_t) (hi >> 8 * v) * ycodes[16 + 4 * k + v];
            }
        }
        sum = mmq_d4_fold(sum, S, u.scale_word(buffer.data(), g), yw);
    }
    EXPECT_EQ(std::memcmp(&walked, &sum, 4), 0) << walked << " vs " << sum;
    EXPECT_NE(sum, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// instance tables
// ---------------------------------------------------------------------------------------------

// Every key a selector can name links: both variants' 16 launchers and their kernel pairs, and
// for iq4_xs the 16 fused launchers of whole tiles; 64 kernels for three units, 80 for iq4_xs.
TEST(CudaMmqIq3Iq4, InstanceTablesNameEveryKey) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_instance_tables(t, t == NABLA_TYPE_IQ4_XS);
    }
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_IQ4_XS, 8), (&launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 8>) );
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_IQ4_XS, 128),
              (&launch_mul_mat_q_gated<NABLA_TYPE_IQ4_XS, 128>) );
    EXPECT_EQ(nabla_cuda_mmq_gated_kernel_of(NABLA_TYPE_IQ4_XS, 64), (mmq_gated_kernel<NABLA_TYPE_IQ4_XS, 64>) ());
    // The fused instances have shared-memory flags of their own.
    nabla_cuda_mmq_raise_flags * fused_flags = &mmq_raise_flags<NABLA_TYPE_IQ4_XS, 64, false, NABLA_PREC_Q8, true>();
    nabla_cuda_mmq_raise_flags * plain_flags = &mmq_raise_flags<NABLA_TYPE_IQ4_XS, 64, false, NABLA_PREC_Q8, false>();
    EXPECT_NE(fused_flags, plain_flags);
}

// The kernels with a body are exactly the configured (width, variant) pairs on every
// architecture, in the row layout the row path writes.
TEST(CudaMmqIq3Iq4, BodiesAreTheConfiguredWidths) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_configured_bodies(t, 0, seven);
    }
}

// Every width the front can choose for a product has a launcher and a kernel body.
TEST(CudaMmqIq3Iq4, EveryChosenWidthHasALauncherAndABody) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_chosen_widths_linked(t, seven);
    }
}

// The PTX of the four bounds-checked instance files for the two portable targets: per type 16
// tile kernels, 5 of them with a body, and 16 fix-ups. A scale per 32 values: 16x8x32 products
// from 8.0, four 8x8x16 products each on 7.5; the iq4 tables are byte permutes. Nothing uses the
// 4-byte dot product; the widths without a body trap.
TEST(CudaMmqIq3Iq4, CheckedUnitsUseTheTensorCoreShapeOfTheirTarget) {
    tarn_test::expect_checked_mmq_ptx(
        unit_types, "test-cuda-mmq-iq3-iq4", {"prmt.b32"},
        [](int arch, int type, int J, const tarn_test::ptx_kernel & p) {
            // two k-halves, in the tile loop and in the block's last, unfinished tile
            const int products = 4 * 2 * 2 * mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k32_s8), arch == 800 ? products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m8n8k16_s8), arch == 750 ? 4 * products : 0);
            if (type == NABLA_TYPE_IQ4_NL || type == NABLA_TYPE_IQ4_XS) {
                EXPECT_GT(p.of("prmt.b32"), 0);
            }
        });
}

// The runtime registers the kernels by their mangled names, present in the library; fused
// kernels exist for iq4_xs's whole tiles only.
TEST(CudaMmqIq3Iq4, UnitsRegisterTheirKernelsByName) {
    tarn_test::expect_mmq_kernels_registered(
        unit_types, [](nabla_type t, bool fallback) { return t == NABLA_TYPE_IQ4_XS && !fallback; });
}

// The PTX the build's compiler makes of the fused iq4_xs files for the two portable targets: 16
// fused kernels; the bodied ones run one tile's two k-halves per k-step on the tensor cores
// (four 8x8x16 products per 16x8x32 product at 7.5) and end in the fast exponential of the gated
// units, the others trap.
TEST(CudaMmqIq3Iq4, FusedKernelsUseTheTensorCoresAndTheGatedUnits) {
    tarn_test::expect_gated_mmq_ptx(
        NABLA_TYPE_IQ4_XS,
        {"template-instances/mmq-iq4_xs-gated-8-48.cu", "template-instances/mmq-iq4_xs-gated-56-128.cu"},
        "test-cuda-mmq-iq4_xs-gated");
}

}   // namespace
