// The quantized tile products without a GPU: the tile configurations and shared-memory sizes by
// GPU class, the tile-width choice, the entry's variant and width dispatch with their fatal
// checks, the launch plans of the plain and stream-k forms with the fix-up, the raise of the
// shared-memory limit once per device, the producers' slack for the kernels' unchecked reads,
// the stream-k split and fix-up walk against a brute-force model, and the q4_0 loader and tile
// product on the host against the CPU backend's dequantizer and dot product; the tensor-core
// fragment layouts run on the host against the tile model's exact sums, and the compiled code
// of the q4_0 unit is read for its instructions and kernels. The launcher and kernel tables name
// every instance, so a missing one fails the link.
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-mma.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q1_0.h"
#include "mmq/cuda-mmq-q2_0.h"
#include "mmq/cuda-mmq-q4_0.h"
#include "mmq/cuda-mmq-q4_1.h"
#include "mmq/cuda-mmq-stream-k.h"
#include "mmq/cuda-mmq-tile.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "core/cuda-fastdiv.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "quant/nabla-quants.h"
#include "test-source-dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
using tarn_test::expect_fatal;

// The `_in` functions of the mmq headers take the list of device classes that kernel code exists
// for as an argument. The tests pass this fixed list, so their expectations do not depend on the
// architectures a build was configured with. The 7 in `seven` must equal the number of entries
// here.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

// Looks a configuration up with 8-bit activations unless a test asks for another precision. A
// combination without kernels still returns a struct, so callers compare its `type` with
// NABLA_TYPE_COUNT before they rely on the other fields.
nabla_cuda_mmq_config config(nabla_type t, int J, bool fallback, int cc, int prec = NABLA_PREC_Q8) {
    return mmq_get_config_in(t, J, fallback, cc, prec, seven);
}

size_t nbytes(nabla_type t, int J, bool fallback, int cc, int prec = NABLA_PREC_Q8) {
    return mmq_get_nbytes_shared_in(config(t, J, fallback, cc, prec), cc, seven);
}

// Passes the shared-memory limit in bytes and hands back the widest tile that pays off, or 0 when
// no width fits. The thread count comes back through `nthreads` only when a caller asks for it;
// `prec` sits last so that most calls can leave both out.
int j_best(nabla_type t, int64_t ncols, bool fallback, int cc, size_t smpbo, int * nthreads = nullptr,
           int prec = NABLA_PREC_Q8) {
    return nabla_cuda_mmq_get_j_best_in(t, ncols, fallback, cc, smpbo, prec, nthreads, seven);
}

// Plans a q4_0 launch (32 values per block) on a described device, 80 multiprocessors of class 890
// by default. The checked variant is derived from the weight rows, as in the dispatch: 4096 rows
// are 32 whole tiles and take the unchecked kernel, 130 rows take the checked one. `J` must agree
// with the width given to mmq_plain_args. Other weight types call the planner directly, since type
// and block size are fixed here.
nabla_cuda_mmq_launch_plan plan(const mmq_launch_args & a, int J, int cc = 890, int nsm = 80) {
    return nabla_cuda_mmq_plan_launch(NABLA_TYPE_Q4_0, 32, J, nabla_cuda_mmq_use_fallback(a.nrows_x), a,
                                      mmq_device(cc, nsm), seven);
}

bool same(dim3 a, unsigned x, unsigned y, unsigned z) { return a.x == x && a.y == y && a.z == z; }

// ---------------------------------------------------------------------------------------------
// configurations, shared memory, tile width
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqConfig, TileWidthOnAmpereFillsOneTileWithTheNarrowestWidth) {
    // Of the widths that cover the columns with the fewest tiles, the narrowest wins. 100 columns
    // fit one tile of 112, because 104 has no unchecked configuration; the checked variant has
    // nothing between 100 and 128 and takes 128. Zero columns are accepted and give the narrowest
    // width, 8.
    int nthreads = 0;
    EXPECT_EQ(j_best(NABLA_TYPE_Q4_K, 100, false, 860, 99 * 1024, &nthreads), 112);
    EXPECT_EQ(nthreads, 256);
    EXPECT_EQ(j_best(NABLA_TYPE_Q4_K, 100, true, 860, 99 * 1024), 128);
    EXPECT_EQ(j_best(NABLA_TYPE_Q4_0, 0, false, 890, 99 * 1024), 8);
    // 56 and 120 are never configured, so never chosen.
    for (int64_t ncols = 1; ncols <= 600; ++ncols) {
        const int J = j_best(NABLA_TYPE_Q4_0, ncols, false, 890, 99 * 1024);
        EXPECT_NE(J, 56);
        EXPECT_NE(J, 120);
    }
}

// The widest usable tile is the last whose size stays within the limit. With 49152 bytes q4_0
// stops at 64, which needs 48384, while 80 would need 51520. The q2_K tile needs 53280 bytes even
// at width 8, so nothing fits and the answer is 0. With 65536 bytes q2_K reaches 80 at 63808; 96
// misses by 384 bytes.
TEST(CudaMmqConfig, SharedMemoryBoundsTheWidth) {
    EXPECT_EQ(nbytes(NABLA_TYPE_Q4_0, 128, false, 890), 57856u);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q2_K, 8, false, 890), 53280u);
    EXPECT_EQ(j_best(NABLA_TYPE_Q2_K, 1000, false, 890, 49152), 0);
    EXPECT_EQ(j_best(NABLA_TYPE_Q4_0, 1000, false, 890, 49152), 64);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q4_0, 64, false, 890), 48384u);
    EXPECT_EQ(j_best(NABLA_TYPE_Q2_K, 1000, false, 890, 65536), 80);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q2_K, 80, false, 890), 63808u);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q2_K, 96, false, 890), 65920u);
}

// One row per lookup, chosen to sit on either side of each class boundary in the tables: 740
// against 750, 1190 against 1200. In rows with `configured` false the last five fields are
// placeholders that the loop does not compare.
TEST(CudaMmqConfig, TablesByGpuClass) {
    struct row {
        const char * name;
        nabla_type type;
        int J;
        bool fallback;
        int cc;
        int prec;
        bool configured;
        int mmq_y, x_layout, k_tile, blocks_per_sm;
        bool stream_k;
    };
    const row rows[] = {
        {"cc 610 below-610 table", NABLA_TYPE_Q4_0, 8, false, 610, NABLA_PREC_Q8, true, 64, 0, 256, 2, false},
        {"cc 740 below-610 table", NABLA_TYPE_Q4_0, 64, false, 740, NABLA_PREC_Q8, true, 64, 0, 256, 2, false},
        {"cc 740 k-quant one block per sm", NABLA_TYPE_Q4_K, 8, false, 740, NABLA_PREC_Q8, true, 64, 1, 256, 1, false},
        {"cc 740 no width 80", NABLA_TYPE_Q4_0, 80, false, 740, NABLA_PREC_Q8, false, 0, 0, 0, 0, false},
        {"cc 750 tensor-core table", NABLA_TYPE_Q4_0, 8, false, 750, NABLA_PREC_Q8, true, 128, 0, 256, 1, true},
        {"cc 1190 q4_1", NABLA_TYPE_Q4_1, 16, true, 1190, NABLA_PREC_Q8, true, 128, 1, 256, 1, true},
        {"cc 1200 nvfp4 Q4 24 checked", NABLA_TYPE_NVFP4, 24, true, 1200, NABLA_PREC_Q4, false, 0, 0, 0, 0, false},
        {"cc 1200 nvfp4 Q4 24 unchecked", NABLA_TYPE_NVFP4, 24, false, 1200, NABLA_PREC_Q4, true, 128, 5, 512, 1, true},
        {"cc 1200 nvfp4 Q8", NABLA_TYPE_NVFP4, 24, false, 1200, NABLA_PREC_Q8, true, 128, 6, 256, 1, true},
        {"cc 1200 mxfp4 Q8", NABLA_TYPE_MXFP4, 32, false, 1200, NABLA_PREC_Q8, true, 128, 1, 256, 1, true},
        {"cc 1200 q4_0 Q4", NABLA_TYPE_Q4_0, 32, false, 1200, NABLA_PREC_Q4, true, 128, 0, 256, 1, true},
        {"cc 1200 q2_K", NABLA_TYPE_Q2_K, 32, false, 1200, NABLA_PREC_Q8, true, 128, 2, 256, 1, true},
        {"cc 890 q3_K", NABLA_TYPE_Q3_K, 32, false, 890, NABLA_PREC_Q8, true, 128, 3, 256, 1, true},
        {"cc 890 q6_K", NABLA_TYPE_Q6_K, 32, false, 890, NABLA_PREC_Q8, true, 128, 4, 256, 1, true},
        {"cc 890 q4_0 24 checked", NABLA_TYPE_Q4_0, 24, true, 890, NABLA_PREC_Q8, false, 0, 0, 0, 0, false},
        {"cc 890 f16 has none", NABLA_TYPE_F16, 32, false, 890, NABLA_PREC_Q8, false, 0, 0, 0, 0, false},
        {"reserved code has none", NABLA_TYPE_Q4_0, 32, false, 0x1000000, NABLA_PREC_Q8, false, 0, 0, 0, 0, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_mmq_config c = config(r.type, r.J, r.fallback, r.cc, r.prec);
        EXPECT_EQ(c.type != NABLA_TYPE_COUNT, r.configured);
        EXPECT_EQ(c.nthreads, 256);
        // A failed lookup returns the same defaults whatever was asked: width 64, no stream-k,
        // checked. Asking for q4_0 at width 80 on class 740 therefore yields `mmq_x` 64, which
        // looks like a usable width; only `type` tells that nothing was found.
        if (!r.configured) {
            EXPECT_EQ(c.mmq_x, 64);
            EXPECT_FALSE(c.stream_k);
            EXPECT_TRUE(c.fallback);
            continue;
        }
        EXPECT_EQ(c.type, r.type);
        EXPECT_EQ(c.mmq_x, r.J);
        EXPECT_EQ(c.fallback, r.fallback);
        EXPECT_EQ(c.mmq_y, r.mmq_y);
        EXPECT_EQ(c.x_layout, r.x_layout);
        EXPECT_EQ(c.k_tile, r.k_tile);
        EXPECT_EQ(c.blocks_per_sm, r.blocks_per_sm);
        EXPECT_EQ(c.stream_k, r.stream_k);
    }
    // The same type and width cost 12640 bytes here and 40992 on class 890, because the table for
    // older devices uses tiles of 64 weight rows where the tensor-core table uses 128.
    EXPECT_EQ(nbytes(NABLA_TYPE_Q4_0, 8, false, 610), 12640u);
    EXPECT_TRUE(fp4_mma_available_in(1200, seven));
    EXPECT_TRUE(fp4_mma_available_in(1210, seven));
    EXPECT_FALSE(fp4_mma_available_in(1190, seven));
    // the device's own class counts: 13.x runs older code without the fp4 path
    EXPECT_FALSE(fp4_mma_available_in(1300, seven));
    EXPECT_FALSE(fp4_mma_available_in(0x100000, seven));
    const int to_890[] = {750, 800, 860, 890};
    // The device is new enough but the list ends at 890, so the device would run the 890 code.
    // Availability depends on the newest listed class the device can run, not on the device's own
    // class alone.
    EXPECT_FALSE(fp4_mma_available_in(1200, {to_890, 4}));
    // and so its tile configurations are the 8-bit ones
    EXPECT_EQ(mmq_get_config_in(NABLA_TYPE_NVFP4, 128, false, 1300, NABLA_PREC_Q4, seven).x_layout, 6);
    // On class 1200 the unchecked Q4 lookup gives layout 5 and a k-tile of 512. A 13.x device runs
    // older code, so the same request must fall back to 256; planning with 512 would not match the
    // kernel that is launched.
    EXPECT_EQ(mmq_get_config_in(NABLA_TYPE_NVFP4, 128, false, 1300, NABLA_PREC_Q4, seven).k_tile, 256);
}

// Ties the byte count the launcher reserves to the offsets the kernel computes. The weight region
// takes 38912 bytes at both ends of the range: 40992 - 2080 at width 8 and 57856 - 18944 at width
// 128. What changes with the width is the part in front of it. If the two formulas drifted apart,
// the kernel would write past its dynamic shared memory.
TEST(CudaMmqConfig, Q4_0SizesAndWeightTileOffsetsByWidth) {
    const std::map<int, size_t> want = {{8, 40992},  {16, 42048}, {24, 43104}, {32, 44160},  {40, 45216}, {48, 46272},
                                        {64, 48384}, {80, 51520}, {96, 53632}, {112, 55744}, {128, 57856}};
    for (const auto & [J, bytes] : want) {
        SCOPED_TRACE(J);
        EXPECT_EQ(nbytes(NABLA_TYPE_Q4_0, J, false, 890), bytes);
        // The kernel's regions end where the size says.
        EXPECT_EQ(4 * (size_t) (mmq_x_tile_word0(J) + MMQ_TILE_ROWS * MMQ_ROW_WORDS), bytes);
    }
    EXPECT_EQ(4 * mmq_x_tile_word0(8), 2080);
    EXPECT_EQ(4 * mmq_x_tile_word0(128), 18944);
}

// The widths the tensor-core tables configure are exactly those whose kernels have a body.
TEST(CudaMmqConfig, ConfiguredWidthsAreTheBodiedWidths) {
    // The check runs in both directions. A configured width without a body would launch a kernel
    // that only traps, and a body without a configuration could not be chosen. The three classes
    // are samples of the tensor-core tables.
    for (int cc : {750, 890, 1200}) {
        for (bool fallback : {false, true}) {
            for (int J = 8; J <= 128; J += 8) {
                SCOPED_TRACE(std::to_string(cc) + " J " + std::to_string(J) + (fallback ? " checked" : ""));
                EXPECT_EQ(config(NABLA_TYPE_Q4_0, J, fallback, cc).type != NABLA_TYPE_COUNT,
                          mmq_has_device_code(J, fallback));
            }
        }
    }
    // 12 is not a multiple of 8 and 136 lies past the widest tile; both must miss the table, not
    // be rounded to a neighbour.
    EXPECT_EQ(config(NABLA_TYPE_Q4_0, 12, false, 890).type, NABLA_TYPE_COUNT);
    EXPECT_EQ(config(NABLA_TYPE_Q4_0, 136, false, 890).type, NABLA_TYPE_COUNT);
}

// ---------------------------------------------------------------------------------------------
// entry: variant and width dispatch
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqEntry, VariantByWeightRows) {
    // The unchecked kernel needs whole tiles of 128 weight rows, so the rule is a remainder test.
    // 0 and -128 leave no remainder and count as whole; 192 leaves 64 and needs the checked
    // kernel, although it would be whole for a 64-row tile.
    for (int64_t n : {0, 128, -128, 256, 4096}) {
        EXPECT_FALSE(nabla_cuda_mmq_use_fallback(n)) << n;
    }
    for (int64_t n : {1, -1, 64, 100, 127, 129, 192, 4000, 4095, 4097}) {
        EXPECT_TRUE(nabla_cuda_mmq_use_fallback(n)) << n;
    }
}

// Every width the choice can name has a launcher of its own (the table's entries link).
TEST(CudaMmqEntry, LauncherTableNamesEveryChosenWidth) {
    // Collecting the function addresses in a set finds a table entry that repeats another: 16
    // widths in 2 variants must give 32 distinct launchers. Widths whose kernels have no body,
    // such as 56, have a launcher too, so a non-null result does not mean that the width may be
    // used.
    std::set<nabla_cuda_mmq_launch_fn> seen;
    for (bool fallback : {false, true}) {
        for (int J = 8; J <= 128; J += 8) {
            const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, J, fallback);
            ASSERT_NE(fn, nullptr) << J;
            seen.insert(fn);
        }
    }
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, 8, false), (&launch_mul_mat_q<NABLA_TYPE_Q4_0, 8, false>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, 128, true), (&launch_mul_mat_q<NABLA_TYPE_Q4_0, 128, true>) );
    for (int J : {0, 4, 12, 127, 132, 136, -8}) {
        EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, J, false), nullptr) << J;
    }
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_F16, 8, false), nullptr);
    // Joins the two halves of the dispatch: whatever width the choice returns must be one the
    // launcher table knows. A returned 0 would fail here, since the table has no entry for it.
    for (int64_t ncols : {1, 9, 40, 100, 1000}) {
        for (bool fallback : {false, true}) {
            const int J = j_best(NABLA_TYPE_Q4_0, ncols, fallback, 890, 99 * 1024);
            EXPECT_NE(nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, J, fallback), nullptr);
        }
    }
}

// Widths the dispatch accepts return quietly; the others must stop with the width in the report.
// The second list holds values beside valid ones (4, 12, 127, 132), the first step past the end
// (136), zero and a negative value.
TEST(CudaMmqEntry, WidthDispatchChecks) {
    for (int J : {8, 16, 128}) {
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, 256, 1, J);
        nabla_cuda_mmq_check_case(a);   // returns
    }
    for (int J : {0, 4, 12, 127, 132, 136, -8}) {
        SCOPED_TRACE(J);
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 4096, 256, 1, J);
        nabla_backend_cuda_context * ctx = nullptr;
        const auto res = tarn_test::run_expect_abort([&] {
            // The checks run before anything touches the context or a device.
            mmq_type_entry<NABLA_TYPE_Q4_0>(*ctx, a, nullptr);
        });
        EXPECT_TRUE(res.aborted);
        // The newline after the number makes the match exact. Without it a report of width 127 or
        // 128 would also satisfy a search for width 12.
        EXPECT_NE(res.err.find("J_best=" + std::to_string(J) + "\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
    // A gate is refused before the width is looked at.
    mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 100, 256, 1, 12);
    // Width 12 is invalid as well, so both checks could fire. That the report names the gate and
    // holds no `J_best=` is what proves their order.
    int gate = 0;
    a.fusion.gate = &gate;
    const auto res = tarn_test::run_expect_abort([&] { nabla_cuda_mmq_check_case(a); });
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text("!args.fusion.gate"))) << res.err;
    EXPECT_EQ(res.err.find("J_best="), std::string::npos);
}

// Weight channels and samples are reused for several activation ones, which needs whole ratios. 6
// over 4 leaves 2 and stops, unless `ids_dst` is set: then the channel check is waived and the
// ratio is recorded as 1. The `z` member of each fast-division constant holds the divisor itself,
// which is what the assertions read.
TEST(CudaMmqEntry, ChannelAndSampleRatios) {
    mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, 256, 1, 8);
    a.nchannels_y = 6;
    a.nchannels_x = 4;
    expect_fatal([&] { plan(a, 8); }, assert_text("args.ids_dst || args.nchannels_y % args.nchannels_x == 0"));
    int ids = 0;
    a.ids_dst = &ids;
    const nabla_cuda_mmq_launch_plan p = plan(a, 8);
    EXPECT_EQ(p.channel_ratio_fd.z, 1u);
    a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, 256, 1, 8);
    a.nsamples_y = 3;
    a.nsamples_x = 2;
    expect_fatal([&] { plan(a, 8); }, assert_text("args.nsamples_y % args.nsamples_x == 0"));
    a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, 256, 1, 8);
    a.nchannels_y = 6;
    a.nchannels_x = 3;
    a.nsamples_y = 4;
    a.nsamples_x = 2;
    const nabla_cuda_mmq_launch_plan q = plan(a, 8);
    // 6 activation channels times 4 samples give 24 slices. With 128 rows and one column tile,
    // each slice is one output tile, so the tile count is 24 too. The ratios are 6 / 3 and 4 / 2,
    // and 256 values make 8 weight blocks per row.
    EXPECT_EQ(q.nz, 24);
    EXPECT_EQ(q.channel_ratio_fd.z, 2u);
    EXPECT_EQ(q.sample_ratio_fd.z, 2u);
    EXPECT_EQ(q.blocks_per_ne00_fd.z, 8u);
    EXPECT_EQ(q.ntiles_dst, 24);
    // Empty counts never reach a launch.
    a = mmq_plain_args(NABLA_TYPE_Q4_0, 0, 256, 1, 8);
    // First no weight rows, then no column tiles. The test asks only for an abort and not for a
    // particular message, so the caller must filter empty products out before planning.
    EXPECT_TRUE(tarn_test::run_expect_abort([&] { plan(a, 8); }).aborted);
    a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, 256, 0, 8);
    EXPECT_TRUE(tarn_test::run_expect_abort([&] { plan(a, 8); }).aborted);
}

// ---------------------------------------------------------------------------------------------
// launch plans
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqPlan, StreamKBlocksAndFixup) {
    // Efficiency is the tile count over the next multiple of the 80 multiprocessors, in percent,
    // rounded down: 100 tiles fill 160 slots to 62, 150 tiles to 93. At 93 and above these rows
    // get one block per tile and no fix-up; at 62 and below the tiles are split. A split uses 80
    // blocks, or fewer when there are fewer k-steps: 2 tiles of 512 values have 4 steps of 256 and
    // so get 4 blocks.
    struct row {
        const char * name;
        int64_t nrows_x, ncols_x, ntj;
        int J;
        int64_t ntiles;
        int efficiency, nblocks;
        bool fixup;
    };
    const row rows[] = {
        {"4096 rows, J 8", 4096, 4096, 1, 8, 32, 40, 80, true},
        {"12800 rows", 12800, 4096, 1, 8, 100, 62, 80, true},
        {"19200 rows", 19200, 4096, 1, 8, 150, 93, 150, false},
        {"5 column tiles, J 64", 4096, 4096, 5, 64, 160, 100, 160, false},
        {"one tile of one k-step", 128, 256, 1, 8, 1, 1, 1, false},
        {"two tiles of two k-steps", 256, 512, 1, 8, 2, 2, 4, true},
        {"one tile of 4096 values", 128, 4096, 1, 8, 1, 1, 16, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_mmq_launch_plan p =
            plan(mmq_plain_args(NABLA_TYPE_Q4_0, r.nrows_x, r.ncols_x, r.ntj, r.J), r.J);
        EXPECT_TRUE(p.stream_k);
        EXPECT_EQ(p.ntiles_dst, r.ntiles);
        EXPECT_EQ(p.efficiency, r.efficiency);
        EXPECT_EQ(p.nblocks, r.nblocks);
        EXPECT_EQ(p.fixup, r.fixup);
        // Each block gets room for one whole partial tile, J columns of 128 floats, at a place
        // that depends only on its block number. For width 8 and 80 blocks that is 8 * 80 * 128 =
        // 81920 floats. Without a fix-up nothing is reserved.
        EXPECT_EQ(p.fixup_floats, r.fixup ? (size_t) r.J * r.nblocks * 128 : 0u);
        EXPECT_TRUE(same(p.grid, r.nblocks, 1, 1));
        EXPECT_TRUE(same(p.block, 32, 8, 1));
        EXPECT_EQ(p.nbytes_shared, nbytes(NABLA_TYPE_Q4_0, r.J, nabla_cuda_mmq_use_fallback(r.nrows_x), 890));
        // The fix-up grid is filled in even for rows whose `fixup` is false, so its presence says
        // nothing; `fixup` alone decides whether the second launch happens.
        EXPECT_TRUE(same(p.fixup_grid, r.nblocks, 4, 1));
        EXPECT_TRUE(same(p.fixup_block, 32, 4, 1));
    }
    EXPECT_EQ(plan(mmq_plain_args(NABLA_TYPE_Q4_0, 4096, 4096, 1, 8), 8).fixup_floats, 8u * 80 * 128);
}

// Positions in the split are counted in weight blocks over all tiles, so the product of tiles and
// blocks per row has to stay below 2^30. The last case uses 2^16 row tiles by 2^16 column tiles,
// which makes 2^32.
TEST(CudaMmqPlan, UnitBoundIsCheckedIn64Bits) {
    const std::string bound = assert_text("ntiles_dst * blocks_per_ne00_fd.z < (1 << 30)");
    // One tile of 2^30 - 1 weight blocks passes; 2^30 stops.
    const nabla_cuda_mmq_launch_plan p = plan(mmq_plain_args(NABLA_TYPE_Q4_0, 128, 32 * ((1ll << 30) - 1), 1, 8), 8);
    EXPECT_EQ(p.blocks_per_ne00_fd.z, (1u << 30) - 1);
    expect_fatal([] { plan(mmq_plain_args(NABLA_TYPE_Q4_0, 128, 32ll << 30, 1, 8), 8); }, bound);
    // 2^32 tiles of one block would wrap to 0 in 32 bits and pass.
    expect_fatal([] { plan(mmq_plain_args(NABLA_TYPE_Q4_0, 128ll << 16, 32, 1ll << 16, 8), 8); }, bound);
}

// Class 740 has no stream-k and 64-row tiles: 4096 rows make 64 row tiles, and the grid is 3
// column tiles by 64 row tiles. CUDA limits the second and third grid dimensions to 65535, so
// 65535 row tiles pass and one more must stop before the launch.
TEST(CudaMmqPlan, PlainLaunchBelowTuring) {
    mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 4096, 4096, 3, 8);
    const nabla_cuda_mmq_launch_plan p = plan(a, 8, 740);
    EXPECT_FALSE(p.stream_k);
    EXPECT_EQ(p.config.mmq_y, 64);
    EXPECT_TRUE(same(p.grid, 3, 64, 1));
    EXPECT_FALSE(p.fixup);
    EXPECT_EQ(plan(mmq_plain_args(NABLA_TYPE_Q4_0, 64 * 65535, 4096, 1, 8), 8, 740).nti, 65535);
    expect_fatal([] { plan(mmq_plain_args(NABLA_TYPE_Q4_0, 64 * 65536, 4096, 1, 8), 8, 740); },
                 assert_text("(rows_innermost ? args.ntj : nti) <= 65535"));
}

// Counts how often the limit is set for each device number. The second call for device 0 must not
// reach `set`, while device 3 still does: a flag belongs to one device, and a limit raised on one
// says nothing about the others.
TEST(CudaMmqPlan, SharedMemoryLimitRaisedOncePerInstanceAndDevice) {
    static nabla_cuda_mmq_raise_flags flags;
    int calls = 0;
    const auto set = [&] {
        // Runs inside the raise, so it sees the flag before success is recorded. The first call is
        // for device 0 and the second for device 3, hence the choice by `calls`. A flag set too
        // early would let another thread launch before the limit is raised.
        EXPECT_FALSE(flags[calls == 0 ? 0 : 3].load());
        ++calls;
        return cudaSuccess;
    };
    nabla_cuda_mmq_raise_once(flags, 0, set);
    nabla_cuda_mmq_raise_once(flags, 0, set);
    EXPECT_EQ(calls, 1);
    nabla_cuda_mmq_raise_once(flags, 3, set);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(flags[0] && flags[3] && !flags[1]);

    // Static storage lets the lambdas without captures reach the flags. The call reports failure,
    // which has to end in the usual CUDA error report; if the flag were already set, the bare
    // abort() inside would end the run without that report and the next check would fail.
    static nabla_cuda_mmq_raise_flags fresh;
    const auto res = tarn_test::run_expect_abort([] {
        nabla_cuda_mmq_raise_once(fresh, 2, [] {
            // The flag stays clear until the call has succeeded.
            if (fresh[2]) {
                abort();
            }
            return cudaErrorInvalidValue;
        });
    });
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "CUDA error")) << res.err;
    EXPECT_NE(res.err.find("in function launch_mul_mat_q"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("cudaFuncSetAttribute((mul_mat_q<type, J, fallback, prec_src1, has_fusion>)"),
              std::string::npos);
    EXPECT_FALSE(fresh[2]);
}

// The kernels read without bounds checks: whole activation tiles from each tile's first column,
// J ids per tile record, whole k-steps of every weight row. The producers' allocations cover it.
TEST(CudaMmqPlan, ProducerSlackCoversUncheckedReads) {
    for (int J = 8; J <= 128; J += 8) {
        for (int64_t ncols : {32, 33, 100, 127, 128, 129, 500, 1000, 4095, 4096, 8191, 8192}) {
            for (int64_t ncols_x : {256, 288, 384, 512, 4096}) {
                SCOPED_TRACE("J " + std::to_string(J) + " columns " + std::to_string(ncols) + " values " +
                             std::to_string(ncols_x));
                // Activations: padded to whole 512-value blocks per column, 36 words per 128 values.
                const int64_t kblocks = (ncols_x + 511) / 512 * 4;
                // A column holds 36 words per 128 values, and the columns of one 128-value group
                // lie next to each other before the next group starts. For 288 values the padding
                // to 512 gives 4 groups, so 33 columns take 4 * 33 * 36 = 4752 words before the
                // slack.
                const int64_t words = kblocks * ncols * 36;
                const int64_t alloc_words = words + (int64_t) nabla_cuda_mmq_y_slack_bytes(J) / 4;
                const int64_t ntj = (ncols + J - 1) / J;
                const int64_t bpr = ncols_x / 32;
                // The kernel reads whole k-steps of 8 weight blocks, and each takes two 128-value
                // activation groups. 288 values are 9 blocks, which round up to 2 k-steps, so the
                // last group read is number 3. That is still inside the 4 groups the padding
                // provides.
                const int64_t last_kblock = 2 * ((bpr + 7) / 8) - 1;
                // The farthest word is the end of the last tile in the last group: the offset of
                // the tile's first column, plus the offset of the group, plus a full tile of J
                // columns. With 33 columns and J 128 there is one tile, the last of 4 groups
                // starts at word 36 * 33 * 3 = 3564, and the read runs 95 columns past the real
                // ones.
                const int64_t last_read = 36 * J * (ntj - 1) + 36 * ncols * last_kblock + mmq_y_tile_words(J) - 1;
                EXPECT_LT(last_read, alloc_words);
                EXPECT_LT(last_kblock, kblocks);
                // Expert products: a record may start at the last position and still reads J ids.
                EXPECT_LE(ncols - 1 + J, nabla_cuda_mmq_ids_dst_entries(ncols, J));
            }
        }
    }
    // Weights: every row is read to the end of its last k-step; past the last row the rows are
    // padded to whole 512 values.
    for (int64_t nrows : {1, 32, 130, 8192}) {
        for (int64_t ncols_x : {32, 256, 288, 384, 4096, 4128}) {
            const int64_t bpr = ncols_x / 32;
            // Only the last row matters, because an earlier row that is read too far merely runs
            // into the next one. A row of 4128 values has 129 blocks and is read to block 136,
            // which is 7 too many. The padding to 4608 values adds 15 blocks behind the last row.
            const int64_t last_block_read = (nrows - 1) * bpr + (bpr + 7) / 8 * 8 - 1;
            const int64_t pad_values = ncols_x % 512 ? 512 - ncols_x % 512 : 0;
            const int64_t alloc_blocks = nrows * bpr + pad_values / 32;
            EXPECT_LT(last_block_read, alloc_blocks) << nrows << " x " << ncols_x;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// stream-k split and fix-up walk
// ---------------------------------------------------------------------------------------------

struct split_model {
    // Share boundaries in weight blocks counted over all tiles: block b owns the range from
    // `start[b]` up to, not including, `start[b + 1]`. There is one entry more than there are
    // blocks, and the last is the total.
    std::vector<uint32_t> start;
    std::map<uint32_t, int> stored;                  // tile -> stores into dst
    std::map<int, uint32_t> entry_tile;              // block -> tile of its fix-up entry
    std::map<uint32_t, std::vector<int>> fixed_by;   // tile -> blocks whose entries its fixer adds
    std::map<uint32_t, int> fixers;                  // tile -> fix-up blocks
    std::vector<int> kstep_owner;                    // per (tile, k-step)
};

// Replays on the host what the main kernel and then the fix-up would do for one split, using the
// same cursor functions the kernels use, and records who computes, stores and adds what. `bpr` is
// the number of weight blocks in a row and `s` the number in one k-step.
split_model run_split(uint32_t ntiles, uint32_t bpr, uint32_t s, int nblocks) {
    split_model m;
    const uint3 fd = nabla_cuda_fastdiv_init(bpr);
    const uint32_t units = ntiles * bpr;
    for (int b = 0; b <= nblocks; ++b) {
        m.start.push_back(mmq_stream_k_start(b, units, nblocks, fd, s));
    }
    // Rounded up, since the last k-step of a row may be short: 12 blocks in steps of 8 make two,
    // starting at blocks 0 and 8. The owner counters depend on this count as the stride between
    // tiles.
    const uint32_t ksteps = (bpr + s - 1) / s;
    m.kstep_owner.assign(ntiles * ksteps, 0);
    const auto run = [&](int b, uint32_t tile, uint32_t kb_start, uint32_t kb_stop) {
        for (uint32_t kb = kb_start; kb < kb_stop; kb += s) {
            m.kstep_owner[tile * ksteps + kb / s]++;
        }
    };
    for (int b = 0; b < nblocks; ++b) {
        mmq_stream_k_cursor c = mmq_stream_k_begin(m.start[b], m.start[b + 1], fd);
        // A block that reaches the end of a tile stores it into dst, even when an earlier block
        // began that tile; the missing part is added later by the fix-up. The cursor must be
        // advanced after each finished tile, or the loop would not end.
        while (mmq_stream_k_finishes(c, fd)) {
            const uint32_t T = mmq_stream_k_tile(c, fd);
            run(b, T, c.kb_start, c.kb_stop);
            m.stored[T]++;
            mmq_stream_k_next(c, fd);
        }
        // What remains is a tile the share ends inside of, which goes to the block's own fix-up
        // entry. A share that stops exactly on a tile boundary, or is empty, leaves nothing and
        // writes no entry.
        if (c.u < c.e) {
            const uint32_t T = mmq_stream_k_tile(c, fd);
            run(b, T, c.kb_start, c.kb_stop);
            m.entry_tile[b] = T;
        }
    }
    for (int b = 0; b < nblocks; ++b) {
        // A block is the fixer of a tile when it starts inside that tile and also finishes it. In
        // the split 0, 8, 24, 32, 48 with rows of 16, blocks 1 and 2 are fixers of tiles 0 and 1;
        // block 3 starts on a boundary and fixes nothing.
        if (!mmq_fixup_completes(m.start[b], m.start[b + 1], fd)) {
            continue;
        }
        const uint32_t T = nabla_cuda_fastdiv(m.start[b], fd);
        m.fixers[T]++;
        std::vector<int> & v = m.fixed_by[T];
        uint32_t next = m.start[b];
        // Walks backwards from the fixer over the blocks that worked on the same tile. `next` is
        // the end of the share being looked at, so the visit can recognise an empty share and pass
        // over it. The walk must end at the block whose share reaches back to the tile's start;
        // going on would add entries of other tiles.
        for (int bp = b - 1; bp >= 0; --bp) {
            const mmq_fixup_step step = mmq_fixup_visit(m.start[bp], next, T, fd);
            next = m.start[bp];
            if (step == MMQ_FIXUP_SKIP) {
                continue;
            }
            v.push_back(bp);
            if (step == MMQ_FIXUP_ADD_LAST) {
                break;
            }
        }
    }
    return m;
}

// Tries 230400 splits, small enough to include rows shorter than a k-step and far more blocks than
// k-steps, where many shares are empty. ASSERT is used throughout so that the first bad split
// stops the test and `at` names it.
TEST(CudaMmqStreamK, SharesAndFixupWalkMatchBruteForce) {
    for (uint32_t ntiles = 1; ntiles <= 24; ++ntiles) {
        for (uint32_t bpr = 1; bpr <= 40; ++bpr) {
            for (uint32_t s : {1u, 2u, 4u, 8u}) {
                for (int nblocks = 1; nblocks <= 60; ++nblocks) {
                    const split_model m = run_split(ntiles, bpr, s, nblocks);
                    const std::string at = std::to_string(ntiles) + " tiles, " + std::to_string(bpr) +
                                           " blocks per row, s " + std::to_string(s) + ", " + std::to_string(nblocks) +
                                           " blocks";
                    ASSERT_EQ(m.start.front(), 0u) << at;
                    ASSERT_EQ(m.start.back(), ntiles * bpr) << at;
                    for (int b = 0; b < nblocks; ++b) {
                        ASSERT_LE(m.start[b], m.start[b + 1]) << at;
                        // Checked within the row, because row lengths need not be multiples of
                        // `s`: with 12 blocks per row, unit 12 is a legal start as block 0 of the
                        // second tile, although 12 is no multiple of 8.
                        ASSERT_EQ(m.start[b] % bpr % s, 0u) << at;
                    }
                    for (int owners : m.kstep_owner) {
                        ASSERT_EQ(owners, 1) << at;
                    }
                    // A tile is stored by one block only, the one that computes its last k-step.
                    // Two stores would overwrite each other, and a missing one would leave old
                    // data in dst for the fix-up to add to.
                    ASSERT_EQ(m.stored.size(), ntiles) << at;
                    for (const auto & [tile, n] : m.stored) {
                        ASSERT_EQ(n, 1) << at;
                    }
                    // The writers of each tile's entries, by brute force.
                    std::map<uint32_t, std::vector<int>> writers;
                    for (const auto & [b, tile] : m.entry_tile) {
                        // The map yields blocks in rising order, so inserting at the front gives
                        // them falling, which is the order the fix-up walk records. That lets the
                        // two lists be compared as they are, and checks the order of the additions
                        // along with the set.
                        writers[tile].insert(writers[tile].begin(), b);
                    }
                    for (const auto & [tile, v] : writers) {
                        ASSERT_EQ(m.fixers.count(tile), 1u) << at << " tile " << tile;
                        ASSERT_EQ(m.fixers.at(tile), 1) << at;
                        ASSERT_EQ(m.fixed_by.at(tile), v) << at << " tile " << tile;
                    }
                    // The opposite direction: a fixer must have at least one entry to add.
                    // Together with the loop above, the tiles that have entries and the tiles that
                    // have a fixer are the same set.
                    for (const auto & [tile, v] : m.fixed_by) {
                        ASSERT_EQ(writers.count(tile), 1u) << at << " tile " << tile;
                    }
                }
            }
        }
    }
}

// Each weight type's k-step of s blocks: shares start on whole k-steps within their row (q1_0 on
// even blocks, q2_0 on multiples of 4) and every k-step has one owner, by the brute-force model.
TEST(CudaMmqStreamK, SharesAlignToTheKStepOfEachType) {
    struct row {
        const char * name;
        uint32_t s;
    };
    const row rows[] = {
        {"q4_0", MMQ_Q4_0_BLOCKS_PER_K},
        {"q4_1", MMQ_Q4_1_BLOCKS_PER_K},
        {"q1_0", MMQ_Q1_0_BLOCKS_PER_K},
        {"q2_0", MMQ_Q2_0_BLOCKS_PER_K},
    };
    // Pins two step sizes by their place in the table, so reordering `rows` or changing a constant
    // is noticed. Rows of 33 blocks end in a short k-step for all even step sizes, and rows of one
    // block are a single short step.
    EXPECT_EQ(rows[2].s, 2u);
    EXPECT_EQ(rows[3].s, 4u);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        for (uint32_t ntiles : {1u, 3u, 7u}) {
            for (uint32_t bpr : {1u, 2u, 3u, 5u, 6u, 9u, 32u, 33u}) {
                for (int nblocks : {1, 2, 5, 16, 80}) {
                    const split_model m = run_split(ntiles, bpr, r.s, nblocks);
                    for (int b = 0; b <= nblocks; ++b) {
                        ASSERT_EQ(m.start[b] % bpr % r.s, 0u) << bpr << " blocks per row, " << nblocks << " blocks";
                    }
                    for (int owners : m.kstep_owner) {
                        ASSERT_EQ(owners, 1) << bpr << " blocks per row, " << nblocks << " blocks";
                    }
                }
            }
        }
    }
}

TEST(CudaMmqStreamK, WorkedSplits) {
    // 3 tiles of 16 blocks on 4 blocks.
    split_model m = run_split(3, 16, 8, 4);
    // The 48 units divide into even shares at 12, 24 and 36. Each boundary is then lowered to a
    // k-step within its row: 12 becomes 8, 24 is block 8 of tile 1 and stays, and 36 is block 4 of
    // tile 2 and becomes 32.
    EXPECT_EQ(m.start, (std::vector<uint32_t>{0, 8, 24, 32, 48}));
    EXPECT_EQ(m.fixed_by.at(0), std::vector<int>{0});
    EXPECT_EQ(m.fixed_by.at(1), std::vector<int>{1});
    EXPECT_EQ(m.fixed_by.size(), 2u);
    // 4096 values on 80 multiprocessors: 16 blocks of one k-step; fixer 15 adds 14 down to 0.
    const nabla_cuda_mmq_launch_plan p = plan(mmq_plain_args(NABLA_TYPE_Q4_0, 128, 4096, 1, 8), 8);
    ASSERT_EQ(p.nblocks, 16);
    m = run_split(1, 128, 8, p.nblocks);
    std::vector<int> want;
    for (int b = 14; b >= 0; --b) {
        want.push_back(b);
    }
    EXPECT_EQ(m.fixed_by.at(0), want);
    // Blocks 0 to 14 each leave a partial tile, while block 15 reaches the end, stores the tile
    // and so needs no entry of its own.
    EXPECT_EQ(m.entry_tile.size(), 15u);
    // 384 values: two blocks, block 0's share is empty, block 1 does the whole tile.
    const nabla_cuda_mmq_launch_plan q = plan(mmq_plain_args(NABLA_TYPE_Q4_0, 128, 384, 1, 8), 8);
    // The middle of 12 units is 6, which lies inside the first k-step of 8 and is lowered to 0.
    // The plan is made from the counts of tiles and blocks alone, so `fixup` is true although no
    // block leaves an entry.
    ASSERT_EQ(q.nblocks, 2);
    EXPECT_TRUE(q.fixup);
    m = run_split(1, 12, 8, 2);
    EXPECT_EQ(m.start, (std::vector<uint32_t>{0, 0, 12}));
    EXPECT_TRUE(m.entry_tile.empty());
    EXPECT_TRUE(m.fixed_by.empty());
    // rows of 9 mxfp4 blocks (k-steps of 8) and of 5 nvfp4 blocks (k-steps of 4): the alignment
    // empties block 0's share and block 1 does the whole tile; the fix-up is launched for nothing
    struct fp4_row {
        nabla_type type;
        int qk, s;
        int64_t ncols_x;
    };
    for (const fp4_row & r : {fp4_row{NABLA_TYPE_MXFP4, 32, 8, 288}, fp4_row{NABLA_TYPE_NVFP4, 64, 4, 320}}) {
        SCOPED_TRACE(nabla_type_name(r.type));
        // The arguments are built for q4_0 and then changed to the other type. The row stride
        // counts weight blocks, so it has to be set again: 320 values are 5 blocks of 64, not 10
        // of 32.
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_Q4_0, 128, r.ncols_x, 1, 8);
        a.type_x = r.type;
        a.stride_row_x = r.ncols_x / r.qk;
        const nabla_cuda_mmq_launch_plan pf =
            nabla_cuda_mmq_plan_launch(r.type, r.qk, 8, false, a, mmq_device(890), seven);
        ASSERT_EQ(pf.nblocks, 2);
        EXPECT_TRUE(pf.fixup);
        const uint32_t bpr = (uint32_t) (r.ncols_x / r.qk);
        EXPECT_EQ(pf.blocks_per_ne00_fd.z, bpr);
        m = run_split(1, bpr, r.s, pf.nblocks);
        EXPECT_EQ(m.start, (std::vector<uint32_t>{0, 0, bpr}));
        EXPECT_TRUE(m.entry_tile.empty());
        EXPECT_TRUE(m.fixed_by.empty());
        // three tiles on four blocks: every k-step once, the empty shares skipped by the walk
        m = run_split(3, bpr, r.s, 4);
        // For rows of 9 the even boundaries near 6, 13 and 20 are lowered to the row starts 0, 9
        // and 18. The shares are then empty, tile 0, tile 1 and tile 2, with nothing split.
        std::vector<int> owners(m.kstep_owner.begin(), m.kstep_owner.end());
        EXPECT_EQ(owners, std::vector<int>(m.kstep_owner.size(), 1));
        EXPECT_EQ(m.stored.size(), 3u);
    }
}

// Expert products: a tile whose spec is empty is neither computed nor stored, its unfinished share
// writes no entry and its fix-up adds nothing; the other tiles' walks never read such an entry.
TEST(CudaMmqStreamK, EmptyExpertTilesAreSkipped) {
    for (uint32_t ntiles = 1; ntiles <= 12; ++ntiles) {
        for (uint32_t bpr : {5u, 9u, 12u, 16u}) {
            for (uint32_t s : {4u, 8u}) {
                for (int nblocks = 1; nblocks <= 30; ++nblocks) {
                    const split_model m = run_split(ntiles, bpr, s, nblocks);
                    // Makes tiles 1, 4, 7 and 10 empty, so an empty tile has computed neighbours
                    // on its left and, unless it is the last, on its right. That is the
                    // arrangement in which a walk that goes one block too far would meet an entry
                    // nobody wrote.
                    const auto empty = [](uint32_t tile) { return tile % 3 == 1; };
                    std::map<int, uint32_t> written;   // the entries an expert product writes
                    for (const auto & [b, tile] : m.entry_tile) {
                        if (!empty(tile)) {
                            written[b] = tile;
                        }
                    }
                    for (const auto & [tile, v] : m.fixed_by) {
                        if (empty(tile)) {
                            continue;   // the fix-up block reads its spec and writes nothing
                        }
                        for (int b : v) {
                            // The fix-up buffer is not filled for skipped tiles, so reading such
                            // an entry would add whatever the memory held. The second check makes
                            // sure the entry belongs to the tile being fixed and not to a
                            // neighbour.
                            ASSERT_EQ(written.count(b), 1u) << ntiles << " " << bpr << " " << s << " " << nblocks;
                            ASSERT_EQ(written.at(b), tile);
                        }
                    }
                    int stores = 0;
                    for (const auto & [tile, n] : m.stored) {
                        stores += empty(tile) ? 0 : n;
                    }
                    uint32_t nonempty = 0;
                    for (uint32_t t = 0; t < ntiles; ++t) {
                        nonempty += empty(t) ? 0 : 1;
                    }
                    ASSERT_EQ(stores, (int) nonempty);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// q4_0 loader and tile product
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqQ4_0, OffsetBytesWithoutBorrow) {
    // Runs through all combinations of four 4-bit values, one in the low half of each byte; n =
    // 0x4321 gives 0x04030201. The hard case is small values: for w = 0 the result must be
    // 0xF8F8F8F8, four times -8, while a plain 32-bit subtraction of 0x08080808 gives 0xF7F7F7F8
    // because the borrow crosses bytes.
    for (uint32_t n = 0; n < 65536; ++n) {
        const uint32_t w = (n & 0xF) | ((n >> 4 & 0xF) << 8) | ((n >> 8 & 0xF) << 16) | ((n >> 12 & 0xF) << 24);
        const uint32_t got = mmq_q4_0_offset_bytes(w);
        for (int t = 0; t < 4; ++t) {
            ASSERT_EQ((int8_t) (got >> 8 * t), (int) (w >> 8 * t & 0xF) - 8) << std::hex << w;
        }
    }
}

// Every byte value in every byte position, unpacked and scaled, equals the CPU dequantizer.
TEST(CudaMmqQ4_0, LoaderMatchesDequantizer) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> scale(-3.0f, 3.0f);
    for (int rot = 0; rot < 16; ++rot) {
        std::vector<block_q4_0> blocks(16);
        for (int i = 0; i < 16; ++i) {
            blocks[i].d = nabla_fp32_to_fp16(scale(rng));
            for (int j = 0; j < 16; ++j) {
                // Block i fixes the high half of its bytes at i, and the low half runs through 0
                // to 15, shifted by `rot`. Over the 16 rotations each of the 256 byte values
                // therefore stands once at each of the 16 positions.
                blocks[i].qs[j] = (uint8_t) (16 * i + (j + rot) % 16);
            }
        }
        std::vector<float> deq(16 * 32);
        nabla_dequantize_row_q4_0(blocks.data(), deq.data(), 16 * 32);
        for (int i = 0; i < 16; ++i) {
            const float d = nabla_fp16_to_fp32(blocks[i].d);
            for (int k = 0; k < 4; ++k) {
                uint32_t lo, hi;
                mmq_q4_0_unpack((const uint8_t *) &blocks[i], k, lo, hi);
                for (int t = 0; t < 4; ++t) {
                    // Byte j of a block holds two values: the low half is value j and the high
                    // half is value j + 16. The unpacking returns the four low halves in `lo` and
                    // the four high halves in `hi`, hence the offset of 16 in the second
                    // comparison. Comparing the bits also tells -0 from 0, which occurs when a
                    // zero value meets a negative scale.
                    const int j = 4 * k + t;
                    const float vlo = (float) (int8_t) (lo >> 8 * t) * d;
                    const float vhi = (float) (int8_t) (hi >> 8 * t) * d;
                    ASSERT_EQ(std::memcmp(&vlo, &deq[32 * i + j], 4), 0) << i << " value " << j;
                    ASSERT_EQ(std::memcmp(&vhi, &deq[32 * i + j + 16], 4), 0) << i << " value " << j + 16;
                }
            }
        }
    }
}

// The host model of one tile: the q4_0 weight tile as the loader fills it, layout-1 activation
// blocks, the warp map, exact 32-value sums and the fold in the kernel's order.
struct tile_case {
    int J;
    int64_t nrows;   // weight rows of the matrix (the model computes row tile it)
    int it;
    int64_t ncols_x;
};

// Runs the kernel's index functions through plain loops over k-steps, warps and lanes, then checks
// each accumulator element against a sum in double precision and against the CPU backend's dot
// product. The last case has 130 rows and asks for row tile 1, so only 2 of its 128 rows exist.
TEST(CudaMmqQ4_0, TileModelMatchesReferenceProducts) {
    nabla_cpu_init();
    const tile_case cases[] = {{8, 128, 0, 256}, {40, 128, 0, 512}, {48, 256, 1, 256}, {128, 130, 1, 768}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> q(-127, 127);
    for (const tile_case & tc : cases) {
        SCOPED_TRACE("J " + std::to_string(tc.J));
        const int64_t bpr = tc.ncols_x / 32;
        std::vector<float> w(tc.nrows * tc.ncols_x);
        for (float & v : w) {
            v = u(rng);
        }
        std::vector<block_q4_0> wq(tc.nrows * bpr);
        nabla_quantize_row_q4_0_ref(w.data(), wq.data(), tc.nrows * tc.ncols_x);
        // Activations: int8 values and f16 scales per 32 values (layout 1, the sum half unused here).
        std::vector<int8_t> aq(tc.J * tc.ncols_x);
        std::vector<nabla_fp16_t> ad(tc.J * bpr);
        for (int8_t & v : aq) {
            v = (int8_t) q(rng);
        }
        for (nabla_fp16_t & d : ad) {
            d = nabla_fp32_to_fp16(u(rng) / 127.0f);
        }
        const int row0 = 128 * tc.it;
        // Last valid row inside this tile, counted from `row0`. With 130 rows and tile 1 it is 129
        // - 128 = 1.
        const int i_max = (int) (tc.nrows - 1 - row0);
        std::vector<float> acc(128 * tc.J, 0.0f);
        std::vector<int> cover(128 * tc.J, 0);
        // The k-step loop is outermost and the block loop lies inside the lanes. Since an
        // accumulator element belongs to one lane, its additions still happen in rising block
        // order. Floating-point sums depend on that order, so the loops should not be swapped
        // freely.
        for (int64_t kb0 = 0; kb0 < bpr; kb0 += 8) {
            for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
                for (int lane = 0; lane < 32; ++lane) {
                    for (int n = 0; n < mmq_warp_col_tiles(tc.J); ++n) {
                        for (int b = 0; b < 8 && kb0 + b < bpr; ++b) {
                            for (int r = 0; r < mmq_warp_row_tiles(tc.J); ++r) {
                                for (int e = 0; e < 4; ++e) {
                                    const int i = mmq_warp_row0(tc.J, warp, r) + mmq_acc_row(lane, e);
                                    const int c = mmq_warp_col0(tc.J, warp, n) + mmq_acc_col(lane, e);
                                    // Rows past the end of the matrix reread the last row, which
                                    // keeps the access inside `wq`. Their sums are meaningless,
                                    // and the comparison below leaves them out.
                                    const int row = std::min(i, i_max);   // the loader's clamp
                                    const block_q4_0 & blk = wq[(row0 + row) * bpr + kb0 + b];
                                    int32_t S = 0;
                                    for (int k = 0; k < 4; ++k) {
                                        uint32_t lo, hi;
                                        mmq_q4_0_unpack((const uint8_t *) &blk, k, lo, hi);
                                        for (int t = 0; t < 4; ++t) {
                                            const int64_t v = (kb0 + b) * 32 + 4 * k + t;
                                            S += (int8_t) (lo >> 8 * t) * aq[c * tc.ncols_x + v];
                                            S += (int8_t) (hi >> 8 * t) * aq[c * tc.ncols_x + v + 16];
                                        }
                                    }
                                    float & a = acc[c * 128 + i];
                                    a = mmq_q4_0_fold(a, S, nabla_fp16_to_fp32(blk.d),
                                                      nabla_fp16_to_fp32(ad[c * bpr + kb0 + b]));
                                    // Counts an element only at the first weight block, so a
                                    // correct warp map gives exactly 1 everywhere. A 0 would be an
                                    // element no lane computes, and a 2 one that two lanes both
                                    // hold.
                                    if (kb0 == 0 && b == 0) {
                                        cover[c * 128 + i]++;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        int written = 0;
        for (int c = 0; c < tc.J; ++c) {
            for (int i = 0; i < 128; ++i) {
                ASSERT_EQ(cover[c * 128 + i], 1) << "row " << i << " column " << c;
                if (i > i_max) {
                    continue;   // the write-back skips rows past the matrix
                }
                ++written;
                const int64_t row = row0 + i;
                double want = 0.0, mag = 0.0;
                for (int64_t v = 0; v < tc.ncols_x; ++v) {
                    // Decodes the weight without the loader, straight from the block. Value 53 is
                    // value 21 of block 1: byte 5, and the high half because 21 is at least 16.
                    // Keeping this path separate means an error in the unpacking cannot cancel
                    // out.
                    const double x =
                        (double) ((int) (wq[row * bpr + v / 32].qs[v % 32 % 16] >> (v % 32 >= 16 ? 4 : 0) & 0xF) - 8) *
                        nabla_fp16_to_fp32(wq[row * bpr + v / 32].d);
                    const double y = aq[c * tc.ncols_x + v] * (double) nabla_fp16_to_fp32(ad[c * bpr + v / 32]);
                    want += x * y;
                    mag += std::fabs(x * y);
                }
                // Positive and negative products can cancel to nearly nothing, so the tolerance
                // follows the sum of their magnitudes instead of the result. The floor of 1e-3
                // keeps it above zero for tiny sums.
                ASSERT_NEAR(acc[c * 128 + i], want, 1e-5 * std::max(mag, 1e-3)) << "row " << row << " column " << c;
                // The CPU backend's q4_0 x q8_0 dot product over the same blocks.
                std::vector<block_q8_0> yq(bpr);
                for (int64_t k = 0; k < bpr; ++k) {
                    yq[k].d = ad[c * bpr + k];
                    std::memcpy(yq[k].qs, &aq[c * tc.ncols_x + 32 * k], 32);
                }
                float cpu = 0.0f;
                nabla_vec_dot_q4_0_q8_0((int) tc.ncols_x, &cpu, 0, &wq[row * bpr], 0, yq.data(), 0, 1);
                ASSERT_NEAR(acc[c * 128 + i], cpu, 1e-5 * std::max(mag, 1e-3));
            }
        }
        // Guards against a loop that skips too much: the last case has to compare 128 columns of 2
        // rows, 256 elements.
        EXPECT_EQ(written, tc.J * std::min<int64_t>(128, tc.nrows - row0));
    }
}

// ---------------------------------------------------------------------------------------------
// tensor-core fragments
// ---------------------------------------------------------------------------------------------

int8_t byte_of(int32_t w, int j) { return (int8_t) ((uint32_t) w >> 8 * j); }

// Elements the instruction shapes put in given places, as the instruction set states them.
struct fragment_row {
    // `row` and `col` are the expected results and mean different things per operand: for A the
    // tile row and the value index, for B the value index and the column. For C the byte is
    // unused, as an accumulator element fills a whole register.
    const char * name;
    int lane, reg, byte;
    int row, col;   // A: row, value; B: value, column; C: row, column
    char operand;
};

// First fixes single elements by hand, then shows that the layouts are complete. In the second row
// lane 5 is 4 * 1 + 1, so it holds row 1 and values from 4 on; byte 1 makes that 5, and register 2
// moves it to the second group of 16: value 21.
TEST(CudaMmqMma, FragmentLayoutsOfTheInstructionShapes) {
    const fragment_row rows[] = {
        {"A lane 0 register 0 byte 0", 0, 0, 0, 0, 0, 'A'},
        {"A lane 5 register 2 byte 1: second group of values", 5, 2, 1, 1, 21, 'A'},
        {"A lane 31 register 3 byte 3", 31, 3, 3, 15, 31, 'A'},
        {"A lane 6 register 1: rows 8-15", 6, 1, 0, 9, 8, 'A'},
        {"B lane 9 register 0 byte 2", 9, 0, 2, 6, 2, 'B'},
        {"B lane 31 register 1 byte 3", 31, 1, 3, 31, 7, 'B'},
        {"C lane 13 register 3", 13, 3, 0, 11, 3, 'C'},
        {"C lane 2 register 0", 2, 0, 0, 0, 4, 'C'},
    };
    for (const fragment_row & r : rows) {
        SCOPED_TRACE(r.name);
        if (r.operand == 'A') {
            EXPECT_EQ(mmq_frag_a_row(r.lane, r.reg), r.row);
            EXPECT_EQ(mmq_frag_a_k(r.lane, r.reg, r.byte), r.col);
        } else if (r.operand == 'B') {
            EXPECT_EQ(mmq_frag_b_k(r.lane, r.reg, r.byte), r.row);
            EXPECT_EQ(mmq_frag_b_col(r.lane), r.col);
        } else {
            EXPECT_EQ(mmq_frag_c_row(r.lane, r.reg), r.row);
            EXPECT_EQ(mmq_frag_c_col(r.lane, r.reg), r.col);
        }
    }
    // Every element of A (16 x 32), B (32 x 8) and C (16 x 8) has exactly one holder, and the
    // four 8x8x16 products cover A, B and C of the 16x8x32 shape in their quarters.
    std::map<std::pair<int, int>, int> a, b, c;
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                a[{mmq_frag_a_row(l, i), mmq_frag_a_k(l, i, j)}]++;
            }
            for (int i = 0; i < 2; ++i) {
                b[{mmq_frag_b_k(l, i, j), mmq_frag_b_col(l)}]++;
            }
            for (int q = 0; q < 4; ++q) {
                // The low bit of q picks the row half and the high bit the value half, so q = 3
                // covers rows 8 to 15 and values 16 to 31. Products q and q + 2 share their rows
                // and differ in the values, which is why both add into the same result registers.
                const int i = mmq_m8n8k16_a_reg(q);
                EXPECT_EQ(mmq_frag_a_row(l, i), 8 * (q % 2) + mmq_m8n8k16_a_row(l));
                EXPECT_EQ(mmq_frag_a_k(l, i, j), 16 * (q / 2) + mmq_m8n8k16_a_k(l, j));
                EXPECT_EQ(mmq_frag_b_k(l, mmq_m8n8k16_b_reg(q), j), 16 * (q / 2) + mmq_m8n8k16_b_k(l, j));
                EXPECT_EQ(mmq_frag_b_col(l), mmq_m8n8k16_b_col(l));
            }
        }
        for (int i = 0; i < 4; ++i) {
            c[{mmq_frag_c_row(l, i), mmq_frag_c_col(l, i)}]++;
        }
        for (int q = 0; q < 4; ++q) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(mmq_frag_c_row(l, mmq_m8n8k16_c_reg(q, i)), 8 * (q % 2) + mmq_m8n8k16_c_row(l));
                EXPECT_EQ(mmq_frag_c_col(l, mmq_m8n8k16_c_reg(q, i)), mmq_m8n8k16_c_col(l, i));
            }
        }
    }
    // The right number of distinct places, each counted once, shows that the fragments cover a
    // matrix without gaps or overlap: 32 lanes of 4 registers of 4 bytes are the 512 elements of
    // A. The host products further down rely on this, because they fill local matrices that have
    // no initial values.
    EXPECT_EQ(a.size(), 16u * 32);
    EXPECT_EQ(b.size(), 32u * 8);
    EXPECT_EQ(c.size(), 16u * 8);
    for (const auto * m : {&a, &b, &c}) {
        for (const auto & e : *m) {
            EXPECT_EQ(e.second, 1);
        }
    }
}

// The warp-collective instructions on the host: the matrix load delivers to each lane the words
// its source lane's row address points at; the products multiply the matrices the fragments hold.
struct warp_regs {
    // One warp's registers, first index the lane. Both product functions add to `c`, so it has to
    // be zero before the first one; the test gets that from the empty braces.
    int32_t a[32][4], b[32][2], c[32][4];
};

// A lane does not get the words at its own address: each of its four registers comes from the row
// another lane points at. All 32 addresses must therefore be known before the first result is
// formed, and so the model handles a whole warp per call.
void ldmatrix_x4(const int32_t * shared, const int (&addr)[32], int32_t (&a)[32][4]) {
    for (int l = 0; l < 32; ++l) {
        for (int m = 0; m < 4; ++m) {
            a[l][m] = shared[addr[mmq_ldmatrix_source_lane(l, m)] + mmq_ldmatrix_word(l)];
        }
    }
}

// Gathers the scattered fragments into whole matrices first and only then multiplies, so that lane
// order has no effect. Each lane then sums 32 products for each of the four elements it holds.
void mma_m16n8k32(warp_regs & w) {
    int A[16][32], B[32][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                A[mmq_frag_a_row(l, i)][mmq_frag_a_k(l, i, j)] = byte_of(w.a[l][i], j);
            }
            for (int i = 0; i < 2; ++i) {
                B[mmq_frag_b_k(l, i, j)][mmq_frag_b_col(l)] = byte_of(w.b[l][i], j);
            }
        }
    }
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 32; ++k) {
                w.c[l][i] += A[mmq_frag_c_row(l, i)][k] * B[k][mmq_frag_c_col(l, i)];
            }
        }
    }
}

// Builds the same 16x8x32 result from four smaller products. An element of `c` is written by two
// of them, one for values 0 to 15 and one for 16 to 31, and only the sum of both equals the result
// of the large product.
void mma_four_m8n8k16(warp_regs & w) {
    for (int q = 0; q < 4; ++q) {
        int A[8][16], B[16][8];
        for (int l = 0; l < 32; ++l) {
            for (int j = 0; j < 4; ++j) {
                A[mmq_m8n8k16_a_row(l)][mmq_m8n8k16_a_k(l, j)] = byte_of(w.a[l][mmq_m8n8k16_a_reg(q)], j);
                B[mmq_m8n8k16_b_k(l, j)][mmq_m8n8k16_b_col(l)] = byte_of(w.b[l][mmq_m8n8k16_b_reg(q)], j);
            }
        }
        for (int l = 0; l < 32; ++l) {
            for (int i = 0; i < 2; ++i) {
                for (int k = 0; k < 16; ++k) {
                    w.c[l][mmq_m8n8k16_c_reg(q, i)] += A[mmq_m8n8k16_c_row(l)][k] * B[k][mmq_m8n8k16_c_col(l, i)];
                }
            }
        }
    }
}

// The tile model's sum of one accumulator element: 8 weight words of sub-block k against the 8
// activation words of group k mod 4, four bytes at a time.
int32_t tile_sum(const int32_t * xt, const int32_t * yt, int row, int col, int k) {
    // The activation tile has 4 scale words in front of its 32 value words, hence the 4 in the
    // index. It holds four groups, while a weight row holds eight sub-blocks, so k wraps: k = 6
    // pairs weight words 48 to 55 with activation words 20 to 27.
    int32_t s = 0;
    for (int q = 0; q < 8; ++q) {
        const int32_t xw = xt[row * MMQ_ROW_WORDS + 8 * k + q], yw = yt[col * MMQ_Y_WORDS + 4 + 8 * (k % 4) + q];
        for (int j = 0; j < 4; ++j) {
            s += byte_of(xw, j) * byte_of(yw, j);
        }
    }
    return s;
}

// Every warp of every layout, through both instruction forms: the matrix loads from the weight
// tile as the q4_0 loader fills it and the activation words of the tile give each lane exactly
// the tile model's integer sums of its accumulator elements, with extreme bytes included; the
// addresses of the matrix loads and of the 16-byte scale reads are 16-byte aligned.
TEST(CudaMmqMma, TensorCoreSumsEqualTheTileModel) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int J : {8, 40, 48, 128}) {
        SCOPED_TRACE("J " + std::to_string(J));
        // The dynamic shared memory as the kernel lays it out; weight rows from random q4_0 blocks.
        std::vector<int32_t> shared(mmq_x_tile_word0(J) + MMQ_TILE_ROWS * MMQ_ROW_WORDS, 0);
        // The activation tile starts after J leading words and the weight tile at the offset the
        // size test pins. Keeping everything in one buffer, as the kernel does, lets the real word
        // addresses be checked for alignment below.
        int32_t * yt = shared.data() + J;
        int32_t * xt = shared.data() + mmq_x_tile_word0(J);
        for (int i = 0; i < MMQ_TILE_ROWS; ++i) {
            for (int b = 0; b < 8; ++b) {
                uint8_t blk[MMQ_Q4_0_BLOCK_BYTES];
                for (uint8_t & v : blk) {
                    v = (uint8_t) byte(rng);
                }
                for (int k = 0; k < 4; ++k) {
                    uint32_t lo, hi;
                    mmq_q4_0_unpack(blk, k, lo, hi);
                    // Block b becomes eight words in a row: four with its first 16 values and four
                    // with its last 16. That is sub-block b in the numbering of tile_sum.
                    xt[i * MMQ_ROW_WORDS + 8 * b + k] = (int32_t) lo;
                    xt[i * MMQ_ROW_WORDS + 8 * b + 4 + k] = (int32_t) hi;
                }
            }
        }
        for (int c = 0; c < J; ++c) {
            // Starts at word 4 because the integer sums do not use the scale words, which stay
            // zero. Column 0 is filled with 0x807F807F, alternating 127 and -128, so that a byte
            // taken as unsigned or a saturating sum would show.
            for (int w = 4; w < MMQ_Y_WORDS; ++w) {
                uint32_t v = 0;
                for (int j = 0; j < 4; ++j) {
                    v |= (uint32_t) (c == 0 ? (j % 2 ? 0x80 : 0x7F) : byte(rng)) << 8 * j;   // -128 and 127 too
                }
                yt[c * MMQ_Y_WORDS + w] = (int32_t) v;
            }
        }
        int checked = 0;
        for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
            for (int k = 0; k < 8; ++k) {
                for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
                    const int R = mmq_warp_row0(J, warp, r);
                    int addr[32];
                    for (int l = 0; l < 32; ++l) {
                        // Addresses are counted in 4-byte words, so a multiple of 4 is the 16-byte
                        // alignment the matrix load requires. This rests on the row width and the
                        // tile offset both being multiples of 4 words, for each of the tested
                        // widths.
                        addr[l] = mmq_x_tile_word0(J) + (R + mmq_a_load_row(l)) * MMQ_ROW_WORDS + mmq_a_load_word(l, k);
                        ASSERT_EQ(addr[l] % 4, 0) << "matrix row address of lane " << l;
                        ASSERT_EQ(
                            (mmq_x_tile_word0(J) + (R + mmq_frag_c_row(l, 2)) * MMQ_ROW_WORDS + 64 + 4 * (k / 4)) % 4,
                            0);
                    }
                    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
                        const int C = mmq_warp_col0(J, warp, n);
                        warp_regs w80{}, w75{};
                        ldmatrix_x4(shared.data(), addr, w80.a);
                        for (int l = 0; l < 32; ++l) {
                            for (int i = 0; i < 2; ++i) {
                                // The activation words are fetched with ordinary indexed reads,
                                // one column per lane. The wrap to k % 4 matches tile_sum; the
                                // test reuses one activation tile for both halves of the weight
                                // row.
                                w80.b[l][i] = yt[(C + mmq_b_load_col(l)) * MMQ_Y_WORDS + mmq_b_load_word(l, k % 4, i)];
                            }
                        }
                        // Both forms start from the same fragments, so a difference between them
                        // can come only from the product and its result layout, not from the
                        // loads.
                        std::memcpy(w75.a, w80.a, sizeof w80.a);
                        std::memcpy(w75.b, w80.b, sizeof w80.b);
                        mma_m16n8k32(w80);
                        mma_four_m8n8k16(w75);
                        for (int l = 0; l < 32; ++l) {
                            for (int e = 0; e < 4; ++e) {
                                const int row = R + mmq_acc_row(l, e), col = C + mmq_acc_col(l, e);
                                const int32_t want = tile_sum(xt, yt, row, col, k);
                                ASSERT_EQ(w80.c[l][e], want)
                                    << "8.0 form, lane " << l << " row " << row << " col " << col;
                                ASSERT_EQ(w75.c[l][e], want)
                                    << "7.5 form, lane " << l << " row " << row << " col " << col;
                                ++checked;
                            }
                        }
                    }
                }
            }
        }
        // Makes sure the warp and lane loops reach the whole tile. With 8 warps of 128 results per
        // product, width 8 needs one product per warp and sub-block, and width 128 needs 16.
        EXPECT_EQ(checked, 8 * MMQ_TILE_ROWS * J);   // every (sub-block, row, column) once
    }
}

// ---------------------------------------------------------------------------------------------
// the compiled unit
// ---------------------------------------------------------------------------------------------

// The runtime registers each kernel at start-up under its mangled name: the table names the 64
// kernels of the q4_0 unit by their distinct host stubs, and the library carries each name.
TEST(CudaMmqEntry, UnitRegistersItsKernelsByName) {
    std::set<const void *> stubs;
    for (bool fallback : {false, true}) {
        for (int J = 8; J <= 128; J += 8) {
            const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(NABLA_TYPE_Q4_0, J, fallback);
            ASSERT_NE(k.main, nullptr) << J;
            ASSERT_NE(k.fixup, nullptr) << J;
            // A shared stub would mean that two table entries start the same kernel. 16 widths, 2
            // variants and 2 kernels each must leave 64 distinct addresses.
            stubs.insert(k.main);
            stubs.insert(k.fixup);
        }
    }
    EXPECT_EQ(stubs.size(), 64u);
    EXPECT_EQ(nabla_cuda_mmq_kernels_of(NABLA_TYPE_Q4_0, 12, false).main, nullptr);
    EXPECT_EQ(nabla_cuda_mmq_kernels_of(NABLA_TYPE_F16, 8, false).fixup, nullptr);

    Dl_info info{};
    // Finds the file that contains the table function, which is the library the kernels were
    // linked into, so the test needs no path from the build.
    ASSERT_NE(dladdr((const void *) &nabla_cuda_mmq_kernels_of, &info), 0);
    std::ifstream f(info.dli_fname, std::ios::binary);
    ASSERT_TRUE(f) << info.dli_fname;
    const std::string lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (bool fallback : {false, true}) {
        for (int J = 8; J <= 128; J += 8) {
            // Spells the template arguments as they appear in a mangled C++ symbol, as plain int
            // and bool literals: type 2, the width, the checked flag and 30. The tile kernel
            // carries one more bool for fusion, false here, which the fix-up does not have.
            // Changing the parameters' types or order changes these names.
            const std::string args = "ILi2ELi" + std::to_string(J) + "ELb" + (fallback ? "1" : "0") + "ELi30E";
            EXPECT_NE(lib.find("_Z9mul_mat_q" + args + "Lb0EEv"), std::string::npos) << "mul_mat_q " << J;
            EXPECT_NE(lib.find("_Z24mul_mat_q_stream_k_fixup" + args + "Ev"), std::string::npos) << "fix-up " << J;
        }
    }
}

// The PTX the build's compiler makes of the q4_0 unit for the two portable targets: 32 tile
// kernels and 32 fix-ups; the bodied tile kernels take their integer sums from the tensor cores
// (four 8x8x16 products per 16x8x32 product at 7.5, one 16x8x32 product from 8.0), fed by matrix
// loads, and nothing in the unit uses the 4-byte dot product.
std::string ptx_of_q4_0_unit(int arch, const std::string & dir) {
    // The unit is split over four instance files, one for the checked kernels and three for ranges
    // of unchecked widths. All four are needed to reach the 32 tile kernels and 32 fix-ups counted
    // below.
    std::vector<std::string> files;
    for (const char * part : {"checked", "unchecked-8-48", "unchecked-56-96", "unchecked-104-128"}) {
        files.push_back(std::string("template-instances/mmq-q4_0-") + part + ".cu");
    }
    return tarn_test::ptx_of_instance_files(files, arch, dir, "mmq-q4_0");
}

TEST(CudaMmqKernels, PortableCodeUsesTheTensorCoreShapeOfItsTarget) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    char tmpl[] = "/tmp/test-cuda-mmq-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string ptx75, ptx80;
    // The two targets compile at the same time, each thread writing only its own string. Both must
    // be joined before the strings are read and before the directory is deleted. A failed
    // compilation shows as an empty string, which is asserted later on the test's own thread.
    std::thread j75([&] { ptx75 = ptx_of_q4_0_unit(750, dir); });
    std::thread j80([&] { ptx80 = ptx_of_q4_0_unit(800, dir); });
    j75.join();
    j80.join();
    std::system(("rm -rf " + dir).c_str());

    // Group 1 is the function name with its length prefix, group 2 the width and group 3 the
    // checked flag. The loop below reads them by these numbers, so adding a group shifts what it
    // sees.
    const std::regex entry(
        R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi2ELi(\d+)ELb([01])E)");
    for (const auto & [arch, ptx] : {std::pair<int, const std::string &>{750, ptx75}, {800, ptx80}}) {
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(ptx.empty()) << "nvcc made no PTX";
        struct kernel {
            bool fixup;
            int J;
            bool fallback;
            int m8n8k16 = 0, m16n8k32 = 0, ldmatrix = 0, dp4a = 0, trap = 0;
        };
        std::vector<kernel> kernels;
        for (const tarn_test::ptx_kernel & p :
             tarn_test::ptx_kernels(ptx, entry,
                                    {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k32_s8,
                                     tarn_test::ptx_ldmatrix_x4, "dp4a", "trap;"})) {
            kernels.push_back({p.entry[1] == "24mul_mat_q_stream_k_fixup", std::stoi(p.entry[2]), p.entry[3] == "1",
                               p.of(tarn_test::ptx_mma_m8n8k16_s8), p.of(tarn_test::ptx_mma_m16n8k32_s8),
                               p.of(tarn_test::ptx_ldmatrix_x4), p.of("dp4a"), p.of("trap;")});
        }
        int tiles = 0, fixups = 0, stubs = 0;
        for (const kernel & k : kernels) {
            SCOPED_TRACE(std::string(k.fixup ? "fix-up " : "tile kernel ") + std::to_string(k.J) +
                         (k.fallback ? " checked" : ""));
            // Checked before the fix-ups are set apart, so it holds for both kinds of kernel:
            // neither may fall back to the 4-byte dot product.
            EXPECT_EQ(k.dp4a, 0);
            if (k.fixup) {
                ++fixups;
                EXPECT_EQ(k.trap, 0);
                continue;
            }
            ++tiles;
            // A width without a body still has a kernel, so that the tables link, but it consists
            // of a trap. Exactly one trap and no tensor-core work tells such a stub from a real
            // kernel that lost its products.
            if (!mmq_has_device_code(k.J, k.fallback)) {
                ++stubs;
                EXPECT_EQ(k.trap, 1);
                EXPECT_EQ(k.m8n8k16 + k.m16n8k32 + k.ldmatrix, 0);
                continue;
            }
            // two k-halves, in the tile loop and in the block's last, unfinished tile
            const int products = 4 * 2 * 2 * mmq_warp_col_tiles(k.J) * mmq_warp_row_tiles(k.J);
            // For width 8 a warp has one product per sub-block, so the formula gives 4 * 2 * 2 =
            // 16 large products on 800, or 64 small ones on 750. The counts are of instructions in
            // the text, so they hold only while the compiler unrolls the loops over sub-blocks and
            // tiles fully.
            EXPECT_EQ(k.m16n8k32, arch == 800 ? products : 0);
            EXPECT_EQ(k.m8n8k16, arch == 750 ? 4 * products : 0);
            // The number of column tiles is absent on purpose: the weight fragments are loaded
            // once per row tile and reused for all columns of the warp. A count that grew with the
            // columns would mean repeated loads.
            EXPECT_EQ(k.ldmatrix, 4 * 2 * 2 * mmq_warp_row_tiles(k.J));
        }
        EXPECT_EQ(tiles, 32);
        EXPECT_EQ(fixups, 32);
        EXPECT_EQ(stubs, 16);
    }
}

}   // namespace
