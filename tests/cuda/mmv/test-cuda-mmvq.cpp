// The quantized matrix-vector products without a GPU: the path choice and expert token limits, the
// launch tables, the type switch's planner (paths, instances, grids, blocks, fast-division
// triples, its fatal checks) on fake device records of seven compute capabilities, the entry's
// checks in order with exact texts, its device fusion record, weight padding clear, q8_1 scratch
// and the queued plan over fake device services, the launcher table (every instance a planner can
// name links) and the launch bounds the instances are compiled with (read from their PTX).
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "fake-buft.h"
#include "mmv/cuda-mm-paths.h"
#include "mmv/cuda-mmvq-entry.h"
#include "mmv/cuda-mmvq-kernels.h"
#include "mmv/cuda-mmvq-params.h"
#include "mmv/cuda-mmvq-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-fastdiv.h"
#include "test-source-dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::make_ctx;

using kind = nabla_cuda_mmvq_kind;

// The seven architectures of the default build list: the launch tables are keyed by them.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
// The count 7 is written by hand and must follow the array above it. Tests pass this list
// explicitly, so their expected numbers stay fixed whatever architectures the build itself was
// configured for.
const nabla_cuda_arch_list seven = {all_archs, 7};

// Builds a zeroed device record and sets the fields these tests need. No GPU has to be present:
// the planners take the capability from cc, and a test picks a table or a limit just by choosing
// that number.
nabla_cuda_device_entry device(int cc, int warp_size = 32) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = 80;
    d.warp_size = warp_size;
    return d;
}

// uint3 has no equality operator, so grids, blocks and division triples are compared field by
// field here. The result is a plain bool, which is why failing expectations print the value
// through str.
bool same(const uint3 & a, const uint3 & b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::string str(const uint3 & v) {
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

uint3 u3(uint32_t x, uint32_t y, uint32_t z) {
    uint3 v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}

// ---------------------------------------------------------------------------------------------
// path choice
// ---------------------------------------------------------------------------------------------

// The column limits, written out as the tuning table states them (cc compared for equality).
int expected_column_limit(nabla_type t, int cc) {
    // A row maps one exact cc to five limits. There is no fallback to a nearby row: 890 has its
    // own limits, while 900 matches nothing and gets the default of 8.
    struct row {
        int cc;
        int lim[5];   // q2_K .. q6_K
    };
    // Reading example: q4_K at 700 has index 2 (q2_K is 0, q3_K is 1), so its limit is 5. Five
    // columns take the vector path and six do not.
    const row rows[] = {{700, {4, 6, 5, 6, 7}},
                        {870, {1, 1, 1, 1, 1}},
                        {890, {4, 6, 8, 8, 8}},
                        {1200, {5, 5, 5, 6, 7}},
                        {1210, {6, 8, 8, 8, 8}}};
    // The limits are indexed by the distance from q2_K, so this range check keeps the index
    // between 0 and 4. It relies on q2_K to q6_K being consecutive enum values; another value
    // placed between them would shift the lookup.
    if (t < NABLA_TYPE_Q2_K || t > NABLA_TYPE_Q6_K) {
        return 8;
    }
    for (const row & r : rows) {
        if (r.cc == cc) {
            return r.lim[t - NABLA_TYPE_Q2_K];
        }
    }
    // A K-type reaches this default when its cc has no row, for example 750, 860 or 1000. It is
    // the same 8 that the types outside the K range get at any cc.
    return 8;
}

// The 26 weight types with a case in the type switch. The launcher and PTX tests below count
// against the literal 26, so a type added here also needs that number changed, an instance file of
// its name and rows in the limit tests.
const nabla_type mmvq_types[] = {
    NABLA_TYPE_Q4_0,    NABLA_TYPE_Q4_1,     NABLA_TYPE_Q5_0,   NABLA_TYPE_Q5_1,  NABLA_TYPE_Q8_0,    NABLA_TYPE_Q2_K,
    NABLA_TYPE_Q3_K,    NABLA_TYPE_Q4_K,     NABLA_TYPE_Q5_K,   NABLA_TYPE_Q6_K,  NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS,
    NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ1_S,    NABLA_TYPE_IQ4_NL, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ2_S,   NABLA_TYPE_IQ4_XS,
    NABLA_TYPE_IQ1_M,   NABLA_TYPE_MXFP4,    NABLA_TYPE_NVFP4,  NABLA_TYPE_Q1_0,  NABLA_TYPE_Q2_0,    NABLA_TYPE_IQ1_XS,
    NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS,
};

// Probes each limit from both sides: the limit itself must be accepted and one more column
// refused. An off-by-one error in the comparison fails one of the two for each type and cc pair.
TEST(CudaMmvqChoice, ColumnLimitsOfEveryRow) {
    // Mixes capabilities that have a row of their own (700, 870, 890, 1200, 1210) with ones that
    // do not, so a lookup that wrongly picked the nearest lower row would show up, for instance at
    // 900 or 1000.
    const int ccs[] = {610, 700, 750, 800, 860, 870, 890, 900, 1000, 1200, 1210};
    for (nabla_type t : mmvq_types) {
        for (int cc : ccs) {
            const int lim = expected_column_limit(t, cc);
            EXPECT_TRUE(nabla_cuda_should_use_mmvq(t, cc, lim)) << nabla_type_name(t) << " cc " << cc;
            EXPECT_FALSE(nabla_cuda_should_use_mmvq(t, cc, lim + 1)) << nabla_type_name(t) << " cc " << cc;
        }
    }
    struct row {
        const char * name;
        nabla_type type;
        int cc;
        int64_t ne11;
        bool want;
    };
    // These literal cases do not go through expected_column_limit, so a mistake in that helper
    // cannot hide one in the code under test. The last five use a single column, the easiest count
    // to accept, and must still be refused because the type has no case.
    const row rows[] = {
        {"q2_K at 890, 4 columns", NABLA_TYPE_Q2_K, 890, 4, true},
        {"q2_K at 890, 5 columns", NABLA_TYPE_Q2_K, 890, 5, false},
        {"q4_K at 700, 5 columns", NABLA_TYPE_Q4_K, 700, 5, true},
        {"q4_K at 700, 6 columns", NABLA_TYPE_Q4_K, 700, 6, false},
        {"q4_K at 750 (no row), 8 columns", NABLA_TYPE_Q4_K, 750, 8, true},
        {"q3_K at 870, 1 column", NABLA_TYPE_Q3_K, 870, 1, true},
        {"q6_K at 870, 2 columns", NABLA_TYPE_Q6_K, 870, 2, false},
        {"q4_0 at 870, 8 columns", NABLA_TYPE_Q4_0, 870, 8, true},
        {"f16 never, 1 column", NABLA_TYPE_F16, 860, 1, false},
        {"f32 never", NABLA_TYPE_F32, 860, 1, false},
        {"q8_K: quantized without a case", NABLA_TYPE_Q8_K, 860, 1, false},
        {"tq2_0: quantized without a case", NABLA_TYPE_TQ2_0, 860, 1, false},
        {"q8_1: quantized without a case", NABLA_TYPE_Q8_1, 860, 1, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_should_use_mmvq(r.type, r.cc, r.ne11), r.want) << r.name;
    }
}

// The token limit depends on which compiled architecture's code the device would run, not on the
// raw cc. The probes therefore sit at the edges of the ranges: 749 and 750, 889 and 890.
TEST(CudaMmvqChoice, ExpertTokenLimits) {
    struct row {
        nabla_type type;
        int below_750, from_750;   // 890 and above: 8
    };
    // For example, q3_K allows 4 tokens below 750, 5 from 750 to 889 and 8 from 890 on. Types
    // whose middle column is already 8 only change at the first edge, and q1_0 and q2_0 allow 8
    // everywhere.
    const row rows[] = {
        {NABLA_TYPE_Q4_0, 6, 8},    {NABLA_TYPE_Q4_1, 6, 8},     {NABLA_TYPE_Q5_0, 6, 8},    {NABLA_TYPE_Q5_1, 6, 8},
        {NABLA_TYPE_Q8_0, 4, 8},    {NABLA_TYPE_Q2_K, 4, 7},     {NABLA_TYPE_Q3_K, 4, 5},    {NABLA_TYPE_Q4_K, 5, 8},
        {NABLA_TYPE_Q5_K, 5, 8},    {NABLA_TYPE_Q6_K, 4, 8},     {NABLA_TYPE_IQ2_XXS, 5, 8}, {NABLA_TYPE_IQ2_XS, 5, 8},
        {NABLA_TYPE_IQ3_XXS, 4, 7}, {NABLA_TYPE_IQ1_S, 6, 8},    {NABLA_TYPE_IQ4_NL, 6, 8},  {NABLA_TYPE_IQ3_S, 4, 6},
        {NABLA_TYPE_IQ2_S, 4, 7},   {NABLA_TYPE_IQ4_XS, 5, 8},   {NABLA_TYPE_IQ1_M, 6, 8},   {NABLA_TYPE_MXFP4, 4, 7},
        {NABLA_TYPE_NVFP4, 4, 8},   {NABLA_TYPE_Q1_0, 8, 8},     {NABLA_TYPE_Q2_0, 8, 8},    {NABLA_TYPE_IQ1_XS, 6, 8},
        {NABLA_TYPE_IQ1_XXS, 6, 8}, {NABLA_TYPE_IQ1_XXXS, 6, 8},
    };
    // Fixes the architecture list to the seven, so the expected limits do not move with the
    // build's own list.
    auto limit = [](nabla_type t, int cc) { return nabla_cuda_mmvq_mmid_max_batch_in(t, cc, seven); };
    for (const row & r : rows) {
        const char * n = nabla_type_name(r.type);
        EXPECT_EQ(limit(r.type, 610), r.below_750) << n;
        EXPECT_EQ(limit(r.type, 749), r.below_750) << n;
        // 870 and 889 are not in the list themselves. Both run the code built for 860, so they
        // share its limit although 889 is just one below the next step.
        for (int cc : {750, 800, 860, 870, 889}) {
            EXPECT_EQ(limit(r.type, cc), r.from_750) << n << " cc " << cc;
        }
        for (int cc : {890, 900, 1000, 1200, 1210}) {
            EXPECT_EQ(limit(r.type, cc), 8) << n << " cc " << cc;
        }
        // The process answers by its own build's architectures.
        for (int cc : {610, 750, 860, 890, 1200}) {
            // The public function has no list parameter. It must agree with the explicit form when
            // that one is given the compiled list, whatever that list holds.
            EXPECT_EQ(get_mmvq_mmid_max_batch(r.type, cc),
                      nabla_cuda_mmvq_mmid_max_batch_in(r.type, cc, nabla_cuda_compiled_archs()))
                << n;
        }
    }
    EXPECT_EQ(limit(NABLA_TYPE_Q3_K, 860), 5);
    EXPECT_EQ(limit(NABLA_TYPE_Q3_K, 890), 8);
    EXPECT_EQ(limit(NABLA_TYPE_Q3_K, 610), 4);
    // A device runs the code of the highest architecture built at or below it: a 1200 device with
    // only 750 and 860 built gets the 750 to 889 limits.
    const int old_archs[] = {750, 860};
    // With the full list a 1200 device would get 8 here. With this short list the highest entry at
    // or below 1200 is 860, whose kernel is compiled for 5 tokens, so planning 6 would exceed its
    // thread bound of 160.
    EXPECT_EQ(nabla_cuda_mmvq_mmid_max_batch_in(NABLA_TYPE_Q3_K, 1200, {old_archs, 2}), 5);
    // Types without a case: the path serves none of their expert products.
    EXPECT_EQ(get_mmvq_mmid_max_batch(NABLA_TYPE_F32, 860), 0);
    // A limit of 0 makes a test of the form tokens <= limit fail for any positive token count, so
    // a caller needs no separate type check.
    EXPECT_EQ(get_mmvq_mmid_max_batch(NABLA_TYPE_Q8_K, 890), 0);
}

// ---------------------------------------------------------------------------------------------
// launch tables
// ---------------------------------------------------------------------------------------------

TEST(CudaMmvqParams, TablesWarpsAndRows) {
    // Table 1 belongs to the code built for 750 and table 0 to the rest. The device's cc is first
    // resolved to a compiled architecture: 790 runs the 750 code and so gets table 1, while 870
    // resolves to 860 and gets table 0.
    EXPECT_EQ(nabla_cuda_mmvq_table_in(750, seven), 1);
    EXPECT_EQ(nabla_cuda_mmvq_table_in(790, seven), 1);
    EXPECT_EQ(nabla_cuda_mmvq_table_in(700, seven), 0);   // below every compiled architecture
    for (int cc : {800, 860, 870, 890, 1200, 1210}) {
        EXPECT_EQ(nabla_cuda_mmvq_table_in(cc, seven), 0) << cc;
    }
    // Two types are enough to show that the table matters for some types only: q3_K drops from 4
    // warps to 2 on table 1, and q4_0 keeps 4 on both.
    EXPECT_EQ(nabla_cuda_mmvq_warps_per_block(NABLA_TYPE_Q3_K, 1, 0), 4);
    EXPECT_EQ(nabla_cuda_mmvq_warps_per_block(NABLA_TYPE_Q3_K, 1, 1), 2);
    EXPECT_EQ(nabla_cuda_mmvq_warps_per_block(NABLA_TYPE_Q4_0, 1, 0), 4);
    EXPECT_EQ(nabla_cuda_mmvq_warps_per_block(NABLA_TYPE_Q4_0, 1, 1), 4);
    struct row {
        const char * name;
        nabla_type type;
        int ncols, table;
        bool short_row;
        int warps, rows;
    };
    // Warps set the block's thread count and rows set how many weight rows one block handles, so
    // both feed the launch shape. In the short-row cases the two are equal, 4 and 4 or 2 and 2.
    // More columns mean fewer warps: 4 at three columns, 2 at six and 1 at nine.
    const row rows[] = {
        {"q4_0 standard, table 0", NABLA_TYPE_Q4_0, 1, 0, false, 4, 1},
        {"q4_0 standard, table 1", NABLA_TYPE_Q4_0, 1, 1, false, 4, 1},
        {"q2_K standard, table 0", NABLA_TYPE_Q2_K, 1, 0, false, 4, 2},
        {"q2_K standard, table 1", NABLA_TYPE_Q2_K, 1, 1, false, 2, 1},
        {"q4_K standard, table 0", NABLA_TYPE_Q4_K, 1, 0, false, 4, 1},
        {"iq1_s standard, table 0", NABLA_TYPE_IQ1_S, 1, 0, false, 4, 2},
        {"iq1_m standard, table 0", NABLA_TYPE_IQ1_M, 1, 0, false, 4, 2},
        {"q1_0 standard, table 0", NABLA_TYPE_Q1_0, 1, 0, false, 4, 2},
        {"q1_0 standard, table 1", NABLA_TYPE_Q1_0, 1, 1, false, 4, 1},
        {"q4_0 short-row", NABLA_TYPE_Q4_0, 1, 0, true, 4, 4},
        {"q6_K short-row, table 1", NABLA_TYPE_Q6_K, 1, 1, true, 2, 2},
        {"3 columns", NABLA_TYPE_Q5_K, 3, 1, false, 4, 2},
        {"6 columns", NABLA_TYPE_Q5_K, 6, 0, false, 2, 2},
        {"9 columns", NABLA_TYPE_Q4_0, 9, 0, false, 1, 2},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_mmvq_warps_per_block(r.type, r.ncols, r.table), r.warps) << r.name;
        EXPECT_EQ(nabla_cuda_mmvq_rows_per_block(r.type, r.ncols, r.table, r.short_row), r.rows) << r.name;
    }
}

// Device code's launch bounds come from the same functions: the expert kernel of the 8.0
// architecture takes 32 threads per token of its limit.
static_assert(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_Q2_K, 800) == 224, "q2_K expert block");
// For q3_K the limit on 800 is 5 tokens, hence 32 x 5 = 160 threads. These checks run at compile
// time, which also proves that the functions can be used in constant expressions such as a
// kernel's launch bounds.
static_assert(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_Q3_K, 800) == 160, "q3_K expert block");
static_assert(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_IQ3_S, 800) == 192, "iq3_s expert block");
static_assert(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_Q4_K, 800) == 256, "q4_K expert block");
// Takes the architecture the code is compiled for directly, unlike nabla_cuda_mmvq_table_in, which
// first resolves a device's cc against a list. Device code knows its own architecture and needs no
// list.
static_assert(nabla_cuda_mmvq_table_of_arch(750) == 1 && nabla_cuda_mmvq_table_of_arch(800) == 0, "tables");

// ---------------------------------------------------------------------------------------------
// short-row choice
// ---------------------------------------------------------------------------------------------

bool short_row(nabla_type t, int cc, int64_t ncols_x, int ncols_dst = 1, int ncols = 1) {
    // Takes the row length in values, as the test rows state it, and derives the block count and
    // the per-iteration argument from the type's constants. The table is resolved from cc, so a
    // row only has to name the device.
    const nabla_cuda_mmvq_type_consts k = nabla_cuda_mmvq_consts(t);
    // The choice is made on whole blocks: 2016 q4_0 values divided by 32 give 63 blocks, one below
    // the limit, and 2048 give 64, which is refused.
    return nabla_cuda_mmvq_use_short_row(t, nabla_cuda_mmvq_table_in(cc, seven), (int) (ncols_x / k.qk),
                                         32 * k.vdr / k.qi, cc, ncols_dst, ncols);
}

// Covers both edges of the block limits and the exclusions by type, table, cc and column count.
// One reason can hide another, so neighbouring rows differ in as little as possible, often only in
// the cc or the length.
TEST(CudaMmvqShortRow, LimitsAndExclusions) {
    struct row {
        const char * name;
        nabla_type type;
        int cc;
        int64_t ncols_x;
        int ncols_dst, ncols;
        bool want;
    };
    // The K-type rows use 256-value blocks: 1536 values are 6 blocks and 3072 are 12, and both
    // counts are short on table 0 but not on table 1. The iq2_xs pair has equal lengths and
    // differs only by cc, 860 against 700. Column counts 0 and 9 are refused even for a one-block
    // row of 32 values.
    const row rows[] = {
        {"q4_0 63 blocks", NABLA_TYPE_Q4_0, 860, 2016, 1, 1, true},
        {"q4_0 64 blocks", NABLA_TYPE_Q4_0, 860, 2048, 1, 1, false},
        {"q8_0 31 blocks", NABLA_TYPE_Q8_0, 860, 992, 1, 1, true},
        {"q8_0 32 blocks", NABLA_TYPE_Q8_0, 860, 1024, 1, 1, false},
        {"q5_K 6 blocks, generic", NABLA_TYPE_Q5_K, 860, 1536, 1, 1, true},
        {"q5_K 6 blocks, table 1", NABLA_TYPE_Q5_K, 750, 1536, 1, 1, false},
        {"q2_K 12 blocks, generic", NABLA_TYPE_Q2_K, 1200, 3072, 1, 1, true},
        {"q2_K 12 blocks, table 1", NABLA_TYPE_Q2_K, 750, 3072, 1, 1, false},
        {"iq3_s 256 at 750", NABLA_TYPE_IQ3_S, 750, 256, 1, 1, false},
        {"iq3_s 256 at 890", NABLA_TYPE_IQ3_S, 890, 256, 1, 1, false},
        {"iq3_s 256 at 700", NABLA_TYPE_IQ3_S, 700, 256, 1, 1, false},
        {"iq3_xxs 256 at 1200", NABLA_TYPE_IQ3_XXS, 1200, 256, 1, 1, false},
        {"iq2_xs 256 at 860", NABLA_TYPE_IQ2_XS, 860, 256, 1, 1, true},
        {"iq2_xs 256 at 700", NABLA_TYPE_IQ2_XS, 700, 256, 1, 1, false},
        {"iq4_nl at 700", NABLA_TYPE_IQ4_NL, 700, 256, 1, 1, true},
        {"q3_K 256 at 610, 2 destination columns", NABLA_TYPE_Q3_K, 610, 256, 2, 1, false},
        {"iq3_s, 2 destination columns at 720", NABLA_TYPE_IQ3_S, 720, 256, 2, 1, true},
        {"iq3_s, 2 destination columns at 690", NABLA_TYPE_IQ3_S, 690, 256, 2, 1, false},
        {"column count 9", NABLA_TYPE_Q4_0, 860, 32, 1, 9, false},
        {"column count 0", NABLA_TYPE_Q4_0, 860, 32, 1, 0, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(short_row(r.type, r.cc, r.ncols_x, r.ncols_dst, r.ncols), r.want) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// type switch planner
// ---------------------------------------------------------------------------------------------

// A dense request: nrows weight rows of ncols_x values, ncols_dst columns (tokens with ids).
nabla_cuda_mmvq_request request(nabla_type t, int32_t ncols_x, int32_t nrows, int32_t ncols_dst, bool ids = false,
                                int32_t nchannels_dst = 1, int32_t nsamples = 1) {
    // The planner only does arithmetic on this record and copies the pointers, so made-up
    // addresses are enough. They are all different, which lets a test notice two operands being
    // swapped.
    nabla_cuda_mmvq_request r;
    r.vx = (const void *) 0x100000;
    r.type = t;
    r.vy = (const void *) 0x200000;
    // A non-null ids pointer is what turns a request into an expert product. The same ncols_dst
    // then counts tokens instead of activation columns.
    r.ids = ids ? (const int32_t *) 0x300000 : nullptr;
    r.dst = (float *) 0x400000;
    r.ncols_x = ncols_x;
    r.nrows_x = nrows;
    r.ncols_dst = ncols_dst;
    // Weight strides count blocks of the weight type, not bytes or values: 4096 values of q4_0
    // give 128, and of q4_K give 16. The division truncates, so a length that is not a whole
    // number of blocks yields a stride that is too small; such requests are only used where the
    // planner must abort.
    r.stride_row_x = ncols_x / (int32_t) nabla_blck_size(t);
    // Activation strides count 32-value blocks. No padding is added here, whereas the entry pads
    // the row first, so for lengths such as 2880 this stride differs from the one the entry
    // computes.
    r.stride_col_y = ncols_x / 32;
    // Results are packed: one column after another, each nrows floats long.
    r.stride_col_dst = nrows;
    // Sixteen stands for a set of expert matrices. With ids the destination channels need not be a
    // multiple of it, because the ratio check applies only without ids.
    r.nchannels_x = ids ? 16 : 1;
    r.nchannels_y = 1;
    r.nchannels_dst = nchannels_dst;
    r.stride_channel_x = r.stride_row_x * nrows;
    r.stride_channel_y = r.stride_col_y;
    r.stride_channel_dst = nrows;
    r.nsamples_x = 1;
    r.nsamples_dst = nsamples;
    r.stride_sample_x = r.stride_channel_x;
    r.stride_sample_y = r.stride_col_y;
    // Derived from the destination channels passed in, so a test that needs another channel count
    // should give it as an argument. Changing nchannels_dst on the finished record would leave
    // this stride stale.
    r.stride_sample_dst = nrows * nchannels_dst;
    // Counted in ids entries per token, which equals the number of destination channels because
    // each channel is one expert slot.
    r.ids_stride = ids ? nchannels_dst : 0;
    return r;
}

// Takes the request by value and returns the changed copy, so it can be nested inside the row
// tables. For the planner only the non-null pointer matters; nothing reads the scale.
nabla_cuda_mmvq_request with_x_scale(nabla_cuda_mmvq_request r) {
    r.fusion.x_scale = (const float *) 0x500000;
    return r;
}

// Sets gate along with the shared tensors. A record with shared_up alone does not count as having
// an epilogue, so without gate the fused kernel would not follow from the shared expert.
nabla_cuda_mmvq_request with_shared(nabla_cuda_mmvq_request r) {
    r.fusion.gate = (const void *) 0x510000;
    r.fusion.shared_up = (const void *) 0x520000;
    r.fusion.shared_gate = (const void *) 0x530000;
    r.fusion.shared_dst = (float *) 0x540000;
    return r;
}

// Grid x is the row count divided by the rows per block, rounded up; y is the destination channels
// and z the destination samples. For 4097 rows at 2 rows per block this gives 2049, and at 1 row
// per block 4097. Block x stays 32 while y holds the warps, or the tokens of an expert product.
TEST(CudaMmvqPlan, WorkedShapesOnSevenDevices) {
    struct row {
        const char * name;
        nabla_cuda_mmvq_request r;
        std::vector<int> ccs;
        kind k;
        int ncols_dst;
        bool has_fusion;
        uint3 grid, block;
    };
    // The capabilities that resolve to table 0. The next list adds 750, the one that selects table
    // 1, for shapes that must not depend on the table.
    const std::vector<int> generic = {800, 860, 890, 1200, 870, 1210};
    const std::vector<int> every = {750, 800, 860, 890, 1200, 870, 1210};
    // Some shapes by number: 10 short rows at 4 per block make 3 blocks, at 2 per block 5; 11 rows
    // in the 8-column kernel at 2 per block make 6. A shared expert adds one to grid y, so 8
    // expert slots become 9 and a single channel becomes 2. The sample count appears as grid z in
    // the last row.
    const row rows[] = {
        {"q2_K standard, 4097 rows, table 0", request(NABLA_TYPE_Q2_K, 4096, 4097, 1), generic, kind::standard, 1,
         false, u3(2049, 1, 1), u3(32, 4, 1)},
        {"q2_K standard, 4097 rows, table 1",
         request(NABLA_TYPE_Q2_K, 4096, 4097, 1),
         {750},
         kind::standard,
         1,
         false,
         u3(4097, 1, 1),
         u3(32, 2, 1)},
        {"q4_K standard, 4097 rows, table 0", request(NABLA_TYPE_Q4_K, 4096, 4097, 1), generic, kind::standard, 1,
         false, u3(4097, 1, 1), u3(32, 4, 1)},
        {"q4_0 standard, 4096 rows", request(NABLA_TYPE_Q4_0, 4096, 4096, 1), every, kind::standard, 1, false,
         u3(4096, 1, 1), u3(32, 4, 1)},
        {"q8_0 short-row, 10 rows", request(NABLA_TYPE_Q8_0, 512, 10, 1), every, kind::short_row, 1, false, u3(3, 1, 1),
         u3(32, 4, 1)},
        {"q5_K short-row, 10 rows, table 1",
         request(NABLA_TYPE_Q5_K, 512, 10, 1),
         {750},
         kind::short_row,
         1,
         false,
         u3(5, 1, 1),
         u3(32, 2, 1)},
        {"q6_K short-row, 4096 rows, table 1",
         request(NABLA_TYPE_Q6_K, 512, 4096, 1),
         {750},
         kind::short_row,
         1,
         false,
         u3(2048, 1, 1),
         u3(32, 2, 1)},
        {"iq3_s 256 values: never short-row", request(NABLA_TYPE_IQ3_S, 256, 64, 1), every, kind::standard, 1, false,
         u3(64, 1, 1), u3(32, 4, 1)},
        {"x_scale alone: the fused instance, grid y unchanged", with_x_scale(request(NABLA_TYPE_NVFP4, 4096, 64, 1)),
         every, kind::standard, 1, true, u3(64, 1, 1), u3(32, 4, 1)},
        {"shared expert, one token: one more channel", with_shared(request(NABLA_TYPE_Q4_K, 4096, 64, 1, true, 1)),
         generic, kind::standard, 1, true, u3(64, 2, 1), u3(32, 4, 1)},
        {"expert q4_K, 8 tokens, 4096 rows", request(NABLA_TYPE_Q4_K, 4096, 4096, 8, true, 8), every, kind::moe, 1,
         false, u3(2048, 8, 1), u3(32, 8, 1)},
        {"expert q4_K with the shared expert", with_shared(request(NABLA_TYPE_Q4_K, 4096, 4096, 8, true, 8)), every,
         kind::moe, 1, true, u3(2048, 9, 1), u3(32, 8, 1)},
        {"expert q4_K, 4097 rows", request(NABLA_TYPE_Q4_K, 4096, 4097, 8, true, 8), every, kind::moe, 1, false,
         u3(2049, 8, 1), u3(32, 8, 1)},
        {"expert, 2 tokens: one warp each", request(NABLA_TYPE_Q8_0, 4096, 64, 2, true, 4), every, kind::moe, 1, false,
         u3(32, 4, 1), u3(32, 2, 1)},
        {"expert x_scale alone: fused", with_x_scale(request(NABLA_TYPE_NVFP4, 4096, 64, 3, true, 2)), every, kind::moe,
         1, true, u3(32, 2, 1), u3(32, 3, 1)},
        {"3 columns, 4097 rows", request(NABLA_TYPE_Q4_K, 4096, 4097, 3), every, kind::multi, 3, false, u3(2049, 1, 1),
         u3(32, 4, 1)},
        {"4 columns", request(NABLA_TYPE_Q4_0, 4096, 64, 4), every, kind::multi, 4, false, u3(32, 1, 1), u3(32, 4, 1)},
        {"5 columns", request(NABLA_TYPE_Q4_0, 4096, 64, 5), every, kind::multi, 5, false, u3(32, 1, 1), u3(32, 2, 1)},
        {"6 columns", request(NABLA_TYPE_Q2_K, 4096, 4097, 6), every, kind::multi, 6, false, u3(2049, 1, 1),
         u3(32, 2, 1)},
        {"8 columns, 11 rows", request(NABLA_TYPE_IQ1_XXXS, 256, 11, 8), every, kind::multi, 8, false, u3(6, 1, 1),
         u3(32, 2, 1)},
        {"2 columns, 3 channels, 2 samples", request(NABLA_TYPE_Q5_0, 4096, 64, 2, false, 3, 2), every, kind::multi, 2,
         false, u3(32, 3, 2), u3(32, 4, 1)},
    };
    for (const row & r : rows) {
        for (int cc : r.ccs) {
            const std::string at = std::string(r.name) + " at cc " + std::to_string(cc);
            const nabla_cuda_mmvq_launch_plan p = nabla_cuda_mmvq_plan_launch(r.r, device(cc), seven);
            EXPECT_EQ(p.key.type, r.r.type) << at;
            EXPECT_EQ(p.key.kind, r.k) << at;
            // For an expert product this is 1 even with 8 tokens. The tokens are spread over the
            // block's warps at launch, so one instance serves every token count and the kernel key
            // does not carry it.
            EXPECT_EQ(p.key.ncols_dst, r.ncols_dst) << at;
            EXPECT_EQ(p.key.has_fusion, r.has_fusion) << at;
            EXPECT_TRUE(same(p.grid, r.grid)) << at << ": grid " << str(p.grid);
            EXPECT_TRUE(same(p.block, r.block)) << at << ": block " << str(p.block);
            // The grid is rounded up to whole blocks, so the kernel needs the exact row count to
            // know where the last block's rows end. With 4097 rows and 2 per block, 2049 blocks
            // could cover 4098 rows.
            EXPECT_EQ(p.args.nrows_x, (uint32_t) r.r.nrows_x) << at;
            // A correct plan is of no use if its key has no compiled kernel, so the lookup is
            // tried for each worked shape as well.
            EXPECT_NE(nabla_cuda_mmvq_launcher(p.key), nullptr) << at;
        }
    }
}

// Channel and sample indices are reduced with precomputed triples instead of hardware division.
// Which triples are filled depends on ids, and a triple the chosen path does not read stays zero.
TEST(CudaMmvqPlan, FastDivisionTriplesAndArguments) {
    auto zero = [](const uint3 & t) { return t.x == 0 && t.y == 0 && t.z == 0; };
    // With ids and one token: the activation channels divide, the channel ratio is not made.
    nabla_cuda_mmvq_request r = request(NABLA_TYPE_Q4_0, 4096, 64, 1, true, 6);
    // Three activation channels make the divisor 3, a value that is not a power of two and so
    // really exercises the multiply and shift.
    r.nchannels_y = 3;
    r.nsamples_x = 1;
    r.nsamples_dst = 1;
    nabla_cuda_mmvq_launch_plan p = nabla_cuda_mmvq_plan_launch(r, device(860), seven);
    EXPECT_TRUE(same(p.args.nchannels_y_fd, nabla_cuda_fastdiv_init(3)));
    EXPECT_TRUE(zero(p.args.channel_ratio_fd));
    EXPECT_TRUE(same(p.args.sample_ratio_fd, nabla_cuda_fastdiv_init(1)));
    // Checks the triple by using it, not just by comparing it with another init call. The last
    // value lies above the signed 32-bit range, where an intermediate kept in a signed int would
    // give a wrong remainder; the right answer there is 1.
    for (uint32_t n : {0u, 1u, 5u, 17u, 4000000000u}) {
        EXPECT_EQ(nabla_cuda_fastmodulo(n, p.args.nchannels_y_fd), n % 3) << n;
    }
    // Without ids: 8 destination channels over 2 weight channels, 6 samples over 3.
    r = request(NABLA_TYPE_Q4_0, 4096, 64, 1, false, 8, 6);
    // Only the weight side is changed after the request is built, so the destination strides stay
    // valid. The ratios become 8 / 2 = 4 and 6 / 3 = 2, and those quotients are the divisors
    // stored in the triples.
    r.nchannels_x = 2;
    r.nsamples_x = 3;
    p = nabla_cuda_mmvq_plan_launch(r, device(860), seven);
    EXPECT_TRUE(zero(p.args.nchannels_y_fd));
    EXPECT_TRUE(same(p.args.channel_ratio_fd, nabla_cuda_fastdiv_init(4)));
    EXPECT_TRUE(same(p.args.sample_ratio_fd, nabla_cuda_fastdiv_init(2)));
    EXPECT_EQ(p.args.ncols_x, 4096u);
    EXPECT_EQ(p.args.stride_row_x, 128u);
    EXPECT_EQ(p.args.stride_col_dst, 64u);
    // One sample spans all its channels: 64 rows times 8 channels gives 512 floats.
    EXPECT_EQ(p.args.stride_sample_dst, 64u * 8u);
    EXPECT_EQ(p.args.vx, r.vx);
    EXPECT_EQ(p.args.dst, r.dst);
}

// Each row must stop with the text of one particular check, which pins the order of the checks as
// well as their presence. The type, block and column checks need no further set-up; the ratio
// cases are prepared by hand first.
TEST(CudaMmvqPlan, FatalChecks) {
    const nabla_cuda_device_entry d = device(860);
    struct row {
        const char * name;
        nabla_cuda_mmvq_request r;
        std::string message;
    };
    // 6 % 4 is 2, so the weight channels cannot be repeated evenly over the destination channels.
    nabla_cuda_mmvq_request ratio = request(NABLA_TYPE_Q4_0, 4096, 64, 1, false, 6);
    ratio.nchannels_x = 4;
    // Here the weights have more channels than the result. 4 % 8 is 4, so the check refuses it;
    // the quotient 4 / 8 would otherwise be 0 and useless as a divisor.
    nabla_cuda_mmvq_request fewer = request(NABLA_TYPE_Q4_0, 4096, 64, 2, false, 4);
    fewer.nchannels_x = 8;
    nabla_cuda_mmvq_request samples = request(NABLA_TYPE_Q4_0, 4096, 64, 1, false, 1, 3);
    samples.nsamples_x = 2;
    // With ids the activation channel count is turned into a division triple, and the init refuses
    // a zero divisor. The expected text therefore comes from that function and not from a check of
    // the planner's own.
    nabla_cuda_mmvq_request no_channels = request(NABLA_TYPE_Q4_0, 4096, 64, 1, true, 2);
    no_channels.nchannels_y = 0;
    // 4000 is 15 whole q2_K blocks and 160 values over. Nine tokens fail on the general limit of
    // 8, before the limit of the type is looked at. The last row uses 6 tokens, which pass the
    // general limit and exceed only the 5 that q3_K allows at 860.
    const row rows[] = {
        {"f16 has no case", request(NABLA_TYPE_F16, 4096, 64, 1), "fatal error"},
        {"q8_1 has no case", request(NABLA_TYPE_Q8_1, 4096, 64, 1), "fatal error"},
        {"q2_K with 4000 values", request(NABLA_TYPE_Q2_K, 4000, 64, 1),
         assert_text("ncols_x % nabla_blck_size(type) == 0")},
        {"9 columns", request(NABLA_TYPE_Q4_0, 4096, 64, 9), assert_text("ncols_dst <= MMVQ_MAX_BATCH_SIZE")},
        {"9 tokens", request(NABLA_TYPE_Q4_0, 4096, 64, 9, true, 2), assert_text("ncols_dst <= MMVQ_MAX_BATCH_SIZE")},
        {"0 columns", request(NABLA_TYPE_Q4_0, 4096, 64, 0), "fatal error"},
        {"0 tokens", request(NABLA_TYPE_Q4_0, 4096, 64, 0, true, 2), "fatal error"},
        {"6 channels over 4 weight channels", ratio, assert_text("ids || nchannels_dst % nchannels_x == 0")},
        {"4 channels over 8 weight channels", fewer, assert_text("ids || nchannels_dst % nchannels_x == 0")},
        {"3 samples over 2", samples, assert_text("nsamples_dst % nsamples_x == 0")},
        {"no activation channel with ids", no_channels, assert_text("d_64 != 0")},
        {"2 columns with x_scale", with_x_scale(request(NABLA_TYPE_NVFP4, 4096, 64, 2)),
         assert_text("!has_fusion && \"fusion only supported for ncols_dst=1\"")},
        {"q3_K expert, 6 tokens at 860 (limit 5)", request(NABLA_TYPE_Q3_K, 4096, 64, 6, true, 2),
         assert_text("ncols_dst <= nabla_cuda_mmvq_mmid_max_batch_in(type, cc, archs)")},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The plan is discarded because the call must not return. The whole message is matched, so
        // a request that dies in a different check counts as a failure.
        expect_fatal([&] { nabla_cuda_mmvq_plan_launch(r.r, d, seven); }, r.message);
    }
    // q8_0 with 4000 values is 125 whole blocks.
    EXPECT_EQ(nabla_cuda_mmvq_plan_launch(request(NABLA_TYPE_Q8_0, 4000, 64, 1), d, seven).key.kind, kind::standard);
}

// Every key a planner can name on the seven devices has a linked launcher, and the table holds no
// instance a plan cannot name.
TEST(CudaMmvqPlan, EveryPlannedKeyLinks) {
    // Holds function addresses, not keys. Many plans share an instance and collapse into one
    // entry, so the size counts the distinct kernels that were named.
    std::set<nabla_cuda_mmvq_launch_fn> named;
    for (nabla_type t : mmvq_types) {
        const int qk = nabla_cuda_mmvq_consts(t).qk;
        for (int cc : {750, 800, 860, 890, 1200, 870, 1210}) {
            for (int ncols = 1; ncols <= MMVQ_MAX_BATCH_SIZE; ++ncols) {
                for (bool ids : {false, true}) {
                    // One block and 64 blocks per row lie on the two sides of the short-row
                    // limits, so both single-column shapes are reached for the types that have
                    // them. Using multiples of qk keeps the row length valid for each type.
                    for (int32_t ncols_x : {qk, 64 * qk}) {
                        for (bool fused : {false, true}) {
                            // Skips the combinations on which the planner aborts: fusion with
                            // several plain columns, and more tokens than the type allows on this
                            // device. Without it the loop would end the process instead of
                            // reporting a missing launcher.
                            if ((fused && ncols > 1 && !ids) ||
                                (ids && ncols > nabla_cuda_mmvq_mmid_max_batch_in(t, cc, seven))) {
                                continue;
                            }
                            nabla_cuda_mmvq_request r = request(t, ncols_x, 33, ncols, ids, 2);
                            if (fused) {
                                // Setting one epilogue operand is enough to select the fused
                                // instance, and gate is accepted by the planner for any weight
                                // type here.
                                r.fusion.gate = (const void *) 0x510000;
                            }
                            const nabla_cuda_mmvq_launch_plan p = nabla_cuda_mmvq_plan_launch(r, device(cc), seven);
                            const nabla_cuda_mmvq_launch_fn fn = nabla_cuda_mmvq_launcher(p.key);
                            ASSERT_NE(fn, nullptr) << nabla_type_name(t) << " cc " << cc << " ncols " << ncols;
                            named.insert(fn);
                        }
                    }
                }
            }
        }
    }
    // iq3_xxs and iq3_s never take the short-row shape with one column: they have no short-row
    // instances, and every instance the table holds is one a plan names.
    EXPECT_EQ(named.size(), 26u * NABLA_CUDA_MMVQ_INSTANCES_PER_TYPE - 4);
    // Now goes the other way, from the table instead of from the plans, by asking for each key
    // shape the table could hold. Per type these are three kinds with and without fusion, plus 2
    // to 8 columns, so 13 lookups.
    std::set<nabla_cuda_mmvq_launch_fn> all;
    for (nabla_type t : mmvq_types) {
        for (bool f : {false, true}) {
            all.insert(nabla_cuda_mmvq_launcher({t, kind::standard, 1, f}));
            all.insert(nabla_cuda_mmvq_launcher({t, kind::short_row, 1, f}));
            all.insert(nabla_cuda_mmvq_launcher({t, kind::moe, 1, f}));
        }
        for (int n = 2; n <= MMVQ_MAX_BATCH_SIZE; ++n) {
            all.insert(nabla_cuda_mmvq_launcher({t, kind::multi, n, false}));
        }
    }
    // The short-row lookups of iq3_xxs and iq3_s return null and put one null into the set. It has
    // to go before the comparison, because named never received one.
    all.erase(nullptr);
    // Equality fails in both directions: for a kernel that is compiled but that no plan reaches,
    // and for one that plans reach but this enumeration misses.
    EXPECT_EQ(all, named);
    for (nabla_type t : {NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S}) {
        for (bool f : {false, true}) {
            EXPECT_EQ(nabla_cuda_mmvq_launcher({t, kind::short_row, 1, f}), nullptr) << nabla_type_name(t);
        }
    }
    // Keys that combine valid parts in an unsupported way must give null and not a neighbouring
    // instance: a type without a case, several columns with fusion, and the standard kind with two
    // columns.
    EXPECT_EQ(nabla_cuda_mmvq_launcher({NABLA_TYPE_F16, kind::standard, 1, false}), nullptr);
    EXPECT_EQ(nabla_cuda_mmvq_launcher({NABLA_TYPE_Q4_0, kind::multi, 2, true}), nullptr);
    EXPECT_EQ(nabla_cuda_mmvq_launcher({NABLA_TYPE_Q4_0, kind::standard, 2, false}), nullptr);
}

// The launch bounds the device code is compiled with, read from the PTX that the build's compiler
// makes of all 26 instance files for the build's architectures and for 750 (the Turing table) and
// 800 (the expert token limits below 890): every mul_mat_vec_q instance declares 32 x the warps of
// its architecture's table, every mul_mat_vec_q_moe instance 32 x its token limit there, each with
// one resident block; 13 instances per weight type.
std::string ptx_of_instances(int arch, const std::string & dir) {
    std::vector<std::string> files;
    for (nabla_type t : mmvq_types) {
        // The path is made from the type's printed name, so an instance file must be named exactly
        // as nabla_type_name spells it.
        files.push_back(std::string("template-instances/mmvq-") + nabla_type_name(t) + ".cu");
    }
    return tarn_test::ptx_of_instance_files(files, arch, dir, "mmvq-all");
}

TEST(CudaMmvqKernels, CompiledLaunchBoundsMatchTheTables) {
    // A missing compiler fails the test instead of skipping it, so an unverified set of bounds
    // cannot pass unnoticed.
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    // A set, because the build may already include 750 or 800; each architecture is compiled once.
    // These two are added since they have limits that a build for newer devices alone would not
    // exercise.
    std::set<int> archs = {750, 800};
    const nabla_cuda_arch_list built = nabla_cuda_compiled_archs();
    for (size_t i = 0; i < built.n; ++i) {
        archs.insert(built.cc[i]);
    }
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/test-cuda-mmvq-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // All entries are added before a thread starts. The threads keep references to the elements,
    // and a later emplace_back could move the storage under them.
    std::vector<std::pair<int, std::string>> ptx;
    for (int arch : archs) {
        ptx.emplace_back(arch, "");
    }
    std::vector<std::thread> jobs;
    for (auto & p : ptx) {
        // Each thread writes only the string of its own pair and reads the shared directory name,
        // so no lock is needed. The strings may be read only after the joins below.
        jobs.emplace_back([&p, &dir] { p.second = ptx_of_instances(p.first, dir); });
    }
    for (std::thread & j : jobs) {
        j.join();
    }
    // Removal waits until the compilers have finished with the directory, and comes before the
    // checks so that a failing assertion does not leave it behind.
    std::system(("rm -rf " + dir).c_str());

    // one kernel: its mangled name's template arguments, then its bound lines
    struct kernel_bounds {
        bool moe;
        // The -1 defaults are values no correct kernel can have. A kernel whose bound lines are
        // absent therefore fails the comparisons instead of passing silently.
        int type, ncols, maxntid = -1, minctas = -1;
    };
    // Matches the mangled name: the number before a name is its length, 13 or 17, which keeps the
    // plain kernel's pattern from also accepting the expert one. The optional L marks internal
    // linkage. The two captured integers are the template arguments for weight type and column
    // count, so ILi2ELi1E means type 2 with one column.
    const std::regex name(R"(^\.entry _ZL?(13mul_mat_vec_q|17mul_mat_vec_q_moe)ILi(\d+)ELi(\d+)E)");
    for (const auto & p : ptx) {
        const int arch = p.first;
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(p.second.empty()) << "nvcc made no PTX";
        std::vector<kernel_bounds> kernels;
        std::istringstream lines(p.second);
        // In PTX the bound directives follow the .entry line they belong to. The loop therefore
        // opens a record at each matching entry and writes later bounds into the newest one;
        // bounds seen before the first match are ignored.
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, name)) {
                kernels.push_back({m[1] == "17mul_mat_vec_q_moe", std::stoi(m[2]), std::stoi(m[3])});
            } else if (!kernels.empty() && line.rfind(".maxntid ", 0) == 0) {
                // Nine is the length of the directive and its space. stoi stops at the first
                // non-digit, so if several dimensions are listed only the first is taken, and that
                // is the one holding the whole thread count.
                kernels.back().maxntid = std::stoi(line.substr(9));
            } else if (!kernels.empty() && line.rfind(".minnctapersm ", 0) == 0) {
                kernels.back().minctas = std::stoi(line.substr(14));
            }
        }
        // The PTX is made for one architecture, so the table comes straight from it with no device
        // or list involved, just as the kernel's own attributes derive it.
        const int table = nabla_cuda_mmvq_table_of_arch(arch);
        std::map<int, int> per_type;
        for (const kernel_bounds & k : kernels) {
            const nabla_type t = (nabla_type) k.type;
            // The minimum number of resident blocks per multiprocessor is checked as well, since
            // together with the thread bound it determines how many registers the compiler may
            // give each thread.
            EXPECT_EQ(k.minctas, 1) << nabla_type_name(t);
            if (k.moe) {
                // A launch with more threads than the compiled bound fails at run time. The
                // planner puts one warp per token in the block, so this bound and the token limit
                // have to come from the same number.
                EXPECT_EQ(k.maxntid, 32 * nabla_cuda_mmvq_mmid_max_batch(t, arch))
                    << nabla_type_name(t) << " expert kernel";
            } else {
                // The column count comes from the template argument. Standard and short-row
                // kernels with one column share the same warps, so they need no separate cases
                // here.
                EXPECT_EQ(k.maxntid, 32 * nabla_cuda_mmvq_warps_per_block(t, k.ncols, table))
                    << nabla_type_name(t) << " " << k.ncols << " columns";
            }
            per_type[k.type]++;
        }
        // Catches a type whose kernels are all absent: it would have no entry in the map, and the
        // loop below would pass over it in silence.
        EXPECT_EQ(per_type.size(), 26u);
        for (const auto & n : per_type) {
            // as many kernels as the launcher table names for the type (iq3_xxs and iq3_s have no
            // short-row instances)
            const nabla_type t = (nabla_type) n.first;
            // Adds one for each non-null lookup. The total is 13 for most types and 11 for iq3_xxs
            // and iq3_s, so a kernel that is compiled but not registered, or the reverse, makes
            // the two counts differ.
            int named = 0;
            for (bool f : {false, true}) {
                named += nabla_cuda_mmvq_launcher({t, kind::standard, 1, f}) != nullptr;
                named += nabla_cuda_mmvq_launcher({t, kind::short_row, 1, f}) != nullptr;
                named += nabla_cuda_mmvq_launcher({t, kind::moe, 1, f}) != nullptr;
            }
            for (int c = 2; c <= MMVQ_MAX_BATCH_SIZE; ++c) {
                named += nabla_cuda_mmvq_launcher({t, kind::multi, c, false}) != nullptr;
            }
            EXPECT_EQ(n.second, named) << nabla_type_name(t);
        }
    }
    // the worked limits: 224 threads for q2_K and 160 for q3_K on 8.0, 256 from 8.9 on
    EXPECT_EQ(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_Q2_K, 800), 224);
    // The same type goes from 7 tokens to 8 between these architectures, so code built for 800
    // must not be given the 256-thread block that is right on 890.
    EXPECT_EQ(32 * nabla_cuda_mmvq_mmid_max_batch(NABLA_TYPE_Q2_K, 890), 256);
}

// ---------------------------------------------------------------------------------------------
// entry
// ---------------------------------------------------------------------------------------------

// Device services that record what the entry queues: the scratch comes from host memory, the
// clearing writes host memory, the quantizer and the kernel are only recorded.
struct fake_pool : nabla_cuda_pool {
    // Keeps each block until the pool itself is destroyed. When the outer vector grows, the inner
    // vectors are moved and their storage stays where it is, so addresses already handed out
    // remain valid.
    std::vector<std::vector<char>> blocks;
    std::vector<size_t> requested;
    // Allocations minus frees. It must be 0 once an entry returns, and above 0 while the kernel
    // that reads the scratch is being queued.
    int outstanding = 0;
    void * alloc(size_t size, size_t * actual_size) override {
        requested.push_back(size);
        // The extra byte gives even a zero-size request a non-empty vector, and so a usable
        // address.
        blocks.emplace_back(size + 1);
        *actual_size = size;
        ++outstanding;
        return blocks.back().data();
    }
    // Only the count goes down. The memory stays allocated, so a test can still compare addresses
    // after the entry has returned its scratch.
    void free(void *, size_t) override { --outstanding; }
};

// Each service appends its name to one list, which gives the tests the order across all services.
// Arguments are stored separately and hold the latest call only, except for clears, which are
// collected.
struct fake_ops : nabla_cuda_mmvq_device_ops {
    fake_pool scratch;
    std::vector<std::string> calls;
    std::vector<std::pair<void *, size_t>> cleared;
    nabla_cuda_q8_1_request quantized;
    void * quantized_into = nullptr;
    nabla_cuda_mmvq_launch_plan queued{};
    // The value -1 tells a run that never queued a kernel apart from one that queued it with no
    // scratch held, which would record 0.
    int scratch_live_at_queue = -1;

    // The handle is a made-up number that is compared and never used as a stream. The other
    // services expect exactly this value, so work sent to any other stream is reported.
    cudaStream_t stream() override {
        calls.push_back("stream");
        return (cudaStream_t) 0x77;
    }
    nabla_cuda_pool & pool() override {
        calls.push_back("pool");
        return scratch;
    }
    // Writes for real, so the caller must pass host memory. The padding test relies on this to see
    // precisely which bytes changed.
    void clear(void * at, size_t n, cudaStream_t s) override {
        EXPECT_EQ(s, (cudaStream_t) 0x77);
        calls.push_back("clear");
        memset(at, 0, n);
        cleared.emplace_back(at, n);
    }
    void quantize_q8_1(const nabla_cuda_q8_1_request & q, void * vy, cudaStream_t s) override {
        EXPECT_EQ(s, (cudaStream_t) 0x77);
        calls.push_back("quantize");
        quantized = q;
        quantized_into = vy;
    }
    void queue(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t s) override {
        EXPECT_EQ(s, (cudaStream_t) 0x77);
        calls.push_back("queue");
        queued = plan;
        // Sampled at the moment of queuing. Afterwards the scratch has been returned, and whether
        // it was still held when the kernel was queued could no longer be told.
        scratch_live_at_queue = scratch.outstanding;
    }
};

// The operands of one product in a context without data: a weights buffer record for src0 (the
// padding rule reads its usage), fake device addresses for everything.
struct product {
    ctx_ptr ctx = make_ctx(16, true);
    // Declared before buffer so that it is destroyed after it; a buffer must not outlive the type
    // that allocated it.
    tarn_test::fake_buft buft{tarn_test::fake_buft_config{}};
    nabla_backend_buffer_holder buffer;
    nabla_tensor *src0 = nullptr, *src1 = nullptr, *ids = nullptr, *dst = nullptr;
    nabla_cuda_mm_fusion_args_host fusion;
    // Filling fusion has no effect until this is set, because fused() then still hands out null.
    // That allows testing an absent record and an empty one separately.
    bool with_fusion = false;
    int cc = 860;

    // The 64-byte buffer does not hold the weights. It exists to carry a usage flag, while the
    // tensors point at fake addresses that planning never reads.
    product(nabla_type type, int64_t ne00, int64_t ne01, int64_t cols) {
        buffer.reset(nabla_backend_buft_alloc_buffer(buft.get(), 64));
        nabla_backend_buffer_set_usage(buffer.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        src0 = weights(type, ne00, ne01);
        src1 = tarn_test::fake_data(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne00, cols), 0x200000);
        // The result comes from the library's own constructor, so its shape and strides are right
        // from the start: ne01 rows and one column for each activation column. A test then breaks
        // exactly what it wants to break.
        dst = tarn_test::fake_data(nabla_mul_mat(ctx.get(), src0, src1), 0x300000);
    }
    // An expert product: n_expert matrices, n_used slots per token, n_tokens tokens.
    product(nabla_type type, int64_t ne00, int64_t ne01, int64_t n_expert, int64_t n_used, int64_t n_tokens) {
        buffer.reset(nabla_backend_buft_alloc_buffer(buft.get(), 64));
        nabla_backend_buffer_set_usage(buffer.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        src0 = weights(type, ne00, ne01, n_expert);
        // Tokens are dimension 2 with a single activation row each, and ids has one row per token.
        // The result is therefore ne01 by n_used by n_tokens, the layout the entry swaps into
        // columns and channels.
        src1 = tarn_test::fake_data(nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, ne00, 1, n_tokens), 0x200000);
        ids = tarn_test::fake_data(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, n_used, n_tokens), 0x280000);
        dst = tarn_test::fake_data(nabla_mul_mat_id(ctx.get(), src0, src1, ids), 0x300000);
    }
    // The matrix count is added to the fake address, so a gate of 4 matrices and a shared tensor
    // of 1 do not coincide. Two tensors with equal counts do get the same address; a test that
    // must tell them apart has to set its own.
    nabla_tensor * weights(nabla_type type, int64_t ne00, int64_t ne01, int64_t ne02 = 1) {
        nabla_tensor * t =
            tarn_test::fake_data(nabla_new_tensor_3d(ctx.get(), type, ne00, ne01, ne02), 0x100000 + (uintptr_t) ne02);
        // The entry looks up the buffer's usage through src0, so a weights tensor needs a buffer
        // even though its data is fake.
        t->buffer = buffer.get();
        return t;
    }
    nabla_tensor * f32(int64_t ne0, int64_t ne1 = 1, uintptr_t at = 0x600000) {
        return tarn_test::fake_data(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne0, ne1), at);
    }
    // The pointer refers to this object's own record, so a plan has to be made while the product
    // is alive.
    const nabla_cuda_mm_fusion_args_host * fused() const { return with_fusion ? &fusion : nullptr; }
    nabla_cuda_mmvq_entry_plan plan() const { return nabla_cuda_mmvq_plan_entry(src0, src1, ids, dst, fused(), cc); }
};

// Each row takes a valid product, breaks it and names the check that must fire. Since the first
// violated check is the one that reports, rows with two faults also fix the order in which the
// checks run.
TEST(CudaMmvqEntry, ChecksInOrder) {
    struct row {
        const char * name;
        std::function<void(product &)> break_it;
        std::string expr;
        bool experts = false;
        nabla_type type = NABLA_TYPE_Q4_0;
    };
    auto fuse = [](product & p) { p.with_fusion = true; };
    // Sets up a complete, valid shared expert for the 4-expert, 2-token product: gate has four
    // matrices like src0, both shared weights have one, and the result has a row per token. Rows
    // call this first and then spoil one property, so the earlier checks pass.
    auto shared = [](product & p) {
        p.with_fusion = true;
        p.fusion.gate = p.weights(p.src0->type, 256, 64, 4);
        p.fusion.shared_up = p.weights(p.src0->type, 256, 64);
        p.fusion.shared_gate = p.weights(p.src0->type, 256, 64);
        p.fusion.shared_dst = p.f32(64, 2);
    };
    const row rows[] = {
        {"src1 f16", [](product & p) { p.src1->type = NABLA_TYPE_F16; }, "src1->type == NABLA_TYPE_F32"},
        {"src1 f16 and dst f16: the first",
         [](product & p) {
             // Both types are wrong and only the activation's is reported, which fixes its check
             // ahead of the destination's.
             p.src1->type = NABLA_TYPE_F16;
             p.dst->type = NABLA_TYPE_F16;
         },
         "src1->type == NABLA_TYPE_F32"},
        {"dst f16", [](product & p) { p.dst->type = NABLA_TYPE_F16; }, "dst->type == NABLA_TYPE_F32"},
        {"ids i64", [](product & p) { p.ids->type = NABLA_TYPE_I64; }, "!ids || ids->type == NABLA_TYPE_I32", true},
        {"strided weight rows", [](product & p) { p.src0->nb[0] *= 2; }, "nb00 == ts_src0"},
        {"strided activations", [](product & p) { p.src1->nb[0] = 8; }, "nb10 == ts_src1"},
        {"strided activations and dst: the first",
         [](product & p) {
             p.src1->nb[0] = 8;
             p.dst->nb[0] = 8;
         },
         "nb10 == ts_src1"},
        {"strided dst", [](product & p) { p.dst->nb[0] = 8; }, "nb0 == ts_dst"},
        {"strided ids", [](product & p) { p.ids->nb[0] = 8; }, "!ids || ids->nb[0] == nabla_type_size(ids->type)",
         true},
        {"9 tokens", [](product & p) { p.src1->ne[2] = 9; }, "!ids || ne12 <= MMVQ_MAX_BATCH_SIZE", true},
        {"fused expert batch over the q3_K limit at 860",
         [](product & p) {
             // Six is within the general limit of 8 and above the 5 that q3_K has at 860. It is a
             // fused product, so the row also reaches this check past the earlier token check.
             p.dst->ne[2] = 6;
             p.with_fusion = true;
         },
         "!ids || dst->ne[2] <= get_mmvq_mmid_max_batch(src0->type, cc)", true, NABLA_TYPE_Q3_K},
        {"fused product of 2 columns",
         [](product & p) {
             p.dst->ne[1] = 2;
             p.with_fusion = true;
         },
         "ids || dst->ne[1] == 1"},
        {"x_scale on q4_0",
         [](product & p) {
             p.with_fusion = true;
             // A scale is only accepted for nvfp4, and the row's default type is q4_0. The tensor
             // is otherwise well formed, so the type is the only thing left to object to.
             p.fusion.x_scale = p.f32(1);
         },
         "(fusion->x_scale == nullptr && fusion->gate_scale == nullptr) || src0->type == NABLA_TYPE_NVFP4"},
        {"shared expert without ids",
         [](product & p) {
             p.with_fusion = true;
             p.fusion.shared_up = p.src0;
         },
         "ids && fusion->gate && fusion->shared_gate && fusion->shared_dst"},
        {"shared expert without shared_dst",
         [&](product & p) {
             shared(p);
             // Everything except the destination is present. The check needs all the parts
             // together, because the epilogue of a shared expert has nowhere to write without it.
             p.fusion.shared_dst = nullptr;
         },
         "ids && fusion->gate && fusion->shared_gate && fusion->shared_dst", true},
        {"shared expert with a bias",
         [&](product & p) {
             shared(p);
             p.fusion.x_bias = p.f32(64, 4);
         },
         "!fusion->x_bias && !fusion->gate_bias && !fusion->x_scale && !fusion->gate_scale", true},
        {"shared expert, 2 activation rows",
         [&](product & p) {
             shared(p);
             p.src1->ne[1] = 2;
         },
         "ne11 == 1 && ne03 == 1 && ne13 == 1", true},
        {"shared up of another type",
         [&](product & p) {
             shared(p);
             p.fusion.shared_up = p.weights(NABLA_TYPE_Q8_0, 256, 64);
         },
         "fusion->shared_up->type == src0->type && fusion->shared_gate->type == src0->type", true},
        {"shared gate of another shape",
         [&](product & p) {
             shared(p);
             p.fusion.shared_gate = p.weights(p.src0->type, 256, 32);
         },
         "nabla_are_same_shape(fusion->shared_up, fusion->shared_gate)", true},
        {"shared up not contiguous",
         [&](product & p) {
             shared(p);
             nabla_tensor * up = p.weights(p.src0->type, 256, 64);
             // Stretching the strides leaves type and shape alone, so the preceding checks still
             // pass. The outer strides are doubled too, which keeps the tensor a consistent layout
             // with gaps between its rows.
             up->nb[1] *= 2;
             up->nb[2] *= 2;
             up->nb[3] *= 2;
             p.fusion.shared_up = up;
             nabla_tensor * gate = p.weights(p.src0->type, 256, 64);
             gate->nb[1] *= 2;
             p.fusion.shared_gate = gate;
         },
         "nabla_is_contiguous(fusion->shared_up) && nabla_is_contiguous(fusion->shared_gate)", true},
        {"shared up of other rows",
         [&](product & p) {
             shared(p);
             // Both shared tensors get 32 rows. Changing only one would trip the earlier check
             // that they have the same shape, and the comparison with src0 would not be reached.
             p.fusion.shared_up = p.weights(p.src0->type, 256, 32);
             p.fusion.shared_gate = p.weights(p.src0->type, 256, 32);
         },
         "fusion->shared_up->ne[0] == ne00 && fusion->shared_up->ne[1] == ne01", true},
        {"shared up of two matrices",
         [&](product & p) {
             shared(p);
             // Two matrices each: row length, row count and row stride all agree with src0, so
             // only the requirement to be a single matrix can fail.
             p.fusion.shared_up = p.weights(p.src0->type, 256, 64, 2);
             p.fusion.shared_gate = p.weights(p.src0->type, 256, 64, 2);
         },
         "fusion->shared_up->nb[1] == nb01 && nabla_is_matrix(fusion->shared_up)", true},
        {"shared dst f16",
         [&](product & p) {
             shared(p);
             nabla_tensor * t = p.f32(64, 2);
             t->type = NABLA_TYPE_F16;
             p.fusion.shared_dst = t;
         },
         "fusion->shared_dst->type == NABLA_TYPE_F32 && nabla_is_contiguous(fusion->shared_dst)", true},
        {"shared dst of 3 rows",
         [&](product & p) {
             shared(p);
             // Three rows against two tokens. The row length of 64 is right, so it is the second
             // half of the condition that fails.
             p.fusion.shared_dst = p.f32(64, 3);
         },
         "fusion->shared_dst->ne[0] == ne0 && fusion->shared_dst->ne[1] == ne2", true},
        {"x_bias f16",
         [&](product & p) {
             fuse(p);
             nabla_tensor * t = p.f32(64);
             t->type = NABLA_TYPE_F16;
             p.fusion.x_bias = t;
         },
         "fusion->x_bias->type == NABLA_TYPE_F32"},
        {"x_bias too short",
         [&](product & p) {
             fuse(p);
             p.fusion.x_bias = p.f32(63);
         },
         "fusion->x_bias->ne[0] == dst->ne[0]"},
        {"x_bias rows not per expert",
         [&](product & p) {
             fuse(p);
             // With ids the bias has one row per expert, and the product has 4. The row length is
             // correct, so the earlier length check passes.
             p.fusion.x_bias = p.f32(64, 3);
         },
         "!ids || fusion->x_bias->ne[1] == src0->ne[2]", true},
        {"gate of another type",
         [&](product & p) {
             fuse(p);
             p.fusion.gate = p.weights(NABLA_TYPE_Q8_0, 256, 64);
         },
         "fusion->gate->type == src0->type && nabla_are_same_stride(fusion->gate, src0)"},
        {"gate of other strides",
         [&](product & p) {
             fuse(p);
             // The same type and row layout with two matrices where src0 has one, so it is the
             // stride half of the condition that refuses it.
             p.fusion.gate = p.weights(p.src0->type, 256, 64, 2);
         },
         "fusion->gate->type == src0->type && nabla_are_same_stride(fusion->gate, src0)"},
        {"gate_bias f16",
         [&](product & p) {
             fuse(p);
             nabla_tensor * t = p.f32(64);
             t->type = NABLA_TYPE_F16;
             p.fusion.gate_bias = t;
         },
         "fusion->gate_bias->type == NABLA_TYPE_F32"},
        {"gate_bias too long",
         [&](product & p) {
             fuse(p);
             p.fusion.gate_bias = p.f32(65);
         },
         "fusion->gate_bias->ne[0] == dst->ne[0]"},
        {"gate_bias rows not per expert",
         [&](product & p) {
             fuse(p);
             p.fusion.gate_bias = p.f32(64, 1);
         },
         "!ids || fusion->gate_bias->ne[1] == src0->ne[2]", true},
        {"x_scale f16",
         [&](product & p) {
             fuse(p);
             nabla_tensor * t = p.f32(1);
             t->type = NABLA_TYPE_F16;
             p.fusion.x_scale = t;
         },
         "fusion->x_scale->type == NABLA_TYPE_F32", false, NABLA_TYPE_NVFP4},
        {"x_scale strided",
         [&](product & p) {
             fuse(p);
             nabla_tensor * t = p.f32(1, 2);
             // Without ids one value is expected and this tensor has two, so the count check would
             // refuse it as well. That makes the row fix the order: contiguity is tested before
             // the count.
             t->nb[1] *= 2;
             p.fusion.x_scale = t;
         },
         "nabla_is_contiguous(fusion->x_scale)", false, NABLA_TYPE_NVFP4},
        {"x_scale of 2 values without ids",
         [&](product & p) {
             fuse(p);
             p.fusion.x_scale = p.f32(2);
         },
         "nabla_nelements(fusion->x_scale) == (ids ? src0->ne[2] : 1)", false, NABLA_TYPE_NVFP4},
        {"gate_scale f16",
         [&](product & p) {
             fuse(p);
             nabla_tensor * t = p.f32(4);
             t->type = NABLA_TYPE_F16;
             p.fusion.gate_scale = t;
         },
         "fusion->gate_scale->type == NABLA_TYPE_F32", true, NABLA_TYPE_NVFP4},
        {"gate_scale strided",
         [&](product & p) {
             fuse(p);
             // Four values match the four experts, so here the stretched stride is the only fault.
             nabla_tensor * t = p.f32(2, 2);
             t->nb[1] *= 2;
             p.fusion.gate_scale = t;
         },
         "nabla_is_contiguous(fusion->gate_scale)", true, NABLA_TYPE_NVFP4},
        {"gate_scale of 1 value with 4 experts",
         [&](product & p) {
             fuse(p);
             p.fusion.gate_scale = p.f32(1);
         },
         "nabla_nelements(fusion->gate_scale) == (ids ? src0->ne[2] : 1)", true, NABLA_TYPE_NVFP4},
        {"gate with a unit the epilogues lack",
         [&](product & p) {
             fuse(p);
             // This gate is valid by itself and passes the type and stride checks. What remains to
             // fail is the gated unit set next.
             p.fusion.gate = p.weights(p.src0->type, 256, 64);
             p.fusion.glu_op = NABLA_GLU_OP_REGLU;
         },
         "!fusion->gate || nabla_cuda_mm_fusion_glu_supported(fusion->glu_op)"},
        {"ncols_x past 32 bits", [](product & p) { p.src0->ne[0] = (int64_t) 1 << 32; }, "ncols_x <= INT32_MAX"},
        {"weight channel stride past 32 bits", [](product & p) { p.src0->nb[2] = (size_t) 18 << 32; },
         "stride_channel_x <= INT32_MAX"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        expect_fatal(
            [&] {
                // Built inside the callable, so each row starts from an undamaged product. The
                // expert form has 4 matrices, 2 slots and 2 tokens, which are the counts the rows
                // above are written against.
                product p = r.experts ? product(r.type, 256, 64, 4, 2, 2) : product(r.type, 256, 64, 1);
                r.break_it(p);
                p.plan();
            },
            assert_text(r.expr));
    }
}

// The entry pads each activation row before it is quantized, and the scratch size and the column
// stride both follow from the padded length. Weight strides do not change with it.
TEST(CudaMmvqEntry, ScratchAndSwitchArguments) {
    struct row {
        int64_t ne10, cols;
        size_t bytes;
        int32_t s11q;
    };
    // The results match padding up to a multiple of 512 values, at 36 bytes for each 32-value
    // block. 2880 becomes 3072, which is 96 blocks and 3456 bytes; 96 becomes 512, which is 16
    // blocks and 576 bytes; 4096 needs no padding and takes 4608.
    const row rows[] = {{4096, 1, 4608, 128}, {2880, 1, 3456, 96}, {2880, 3, 3 * 3456, 96}, {96, 1, 576, 16}};
    for (const row & r : rows) {
        product p(NABLA_TYPE_Q8_0, r.ne10, 64, r.cols);
        const nabla_cuda_mmvq_entry_plan plan = p.plan();
        EXPECT_EQ(plan.q8_1_bytes, r.bytes) << r.ne10;
        EXPECT_EQ(plan.request.stride_col_y, r.s11q) << r.ne10;
        // The quantizer is told two lengths: ne0, the padded one it writes, and ne00, the real one
        // it reads. Mixing them up would read past the activations or leave the padding unwritten.
        EXPECT_EQ(plan.quantize.ne0, r.s11q * 32) << r.ne10;
        EXPECT_EQ(plan.quantize.ne00, r.ne10);
        EXPECT_EQ(plan.request.ncols_dst, r.cols);
    }
    // Plain product: columns are dim 1, channels dim 2.
    product plain(NABLA_TYPE_Q4_K, 2816, 64, 3);
    nabla_cuda_mmvq_entry_plan pp = plain.plan();
    EXPECT_EQ(pp.request.ncols_dst, 3);
    // 2816 values are padded to 3072, which gives 96 blocks, while the weight row in the next
    // lines stays at 2816 / 256 = 11 blocks.
    EXPECT_EQ(pp.request.stride_col_y, 96);
    EXPECT_EQ(pp.request.stride_col_dst, 64);
    EXPECT_EQ(pp.request.stride_row_x, 11);
    EXPECT_EQ(pp.request.nchannels_dst, 1);
    EXPECT_EQ(pp.request.stride_channel_y, 96 * 3);
    EXPECT_EQ(pp.request.ids, nullptr);
    EXPECT_EQ(pp.request.ids_stride, 0);
    // The source stride is in floats and without padding, because the activations in src1 are
    // packed.
    EXPECT_EQ(pp.quantize.s01, 2816);
    // Experts: 8 experts, 3 slots, 5 tokens; columns and channels swap for src1 and dst.
    product ex(NABLA_TYPE_Q4_0, 4096, 64, 8, 3, 5);
    nabla_cuda_mmvq_entry_plan ep = ex.plan();
    EXPECT_EQ(ep.request.ncols_dst, 5);       // dst ne2
    EXPECT_EQ(ep.request.nchannels_dst, 3);   // dst ne1
    EXPECT_EQ(ep.request.nchannels_y, 1);     // src1 ne11
    EXPECT_EQ(ep.request.nchannels_x, 8);
    EXPECT_EQ(ep.request.stride_col_y, 128);   // s12q = s11q * ne11
    EXPECT_EQ(ep.request.stride_channel_y, 128);
    // Consecutive tokens are a whole set of slots apart in the result, 64 rows times 3 slots.
    // Consecutive slots are only 64 floats apart, so the column stride is the larger of the two
    // here.
    EXPECT_EQ(ep.request.stride_col_dst, 64 * 3);
    EXPECT_EQ(ep.request.stride_channel_dst, 64);
    // One expert matrix is 64 rows of 4096 / 32 = 128 blocks.
    EXPECT_EQ(ep.request.stride_channel_x, 64 * 128);
    EXPECT_EQ(ep.request.ids_stride, 3);
    EXPECT_EQ(ep.request.stride_sample_y, 128 * 5);
    // One padded row of scratch for each of the 5 tokens. The number of slots does not matter,
    // since the experts a token uses all read the same activation row.
    EXPECT_EQ(ep.q8_1_bytes, 4608u * 5);
    EXPECT_EQ(ep.request.ids, (const int32_t *) ex.ids->data);
}

TEST(CudaMmvqEntry, DeviceFusionRecord) {
    // No record, and a record of nulls: all zero.
    for (bool with : {false, true}) {
        product p(NABLA_TYPE_Q4_0, 256, 64, 1);
        p.with_fusion = with;
        const nabla_cuda_mm_fusion_args_device d = p.plan().request.fusion;
        const nabla_cuda_mm_fusion_args_device zero{};
        // Compares the whole record at once, so a field added later is covered without touching
        // the test.
        EXPECT_EQ(memcmp(&d, &zero, sizeof(d)), 0) << with;
    }
    // Only x_bias, with the gated unit copied though unread.
    {
        product p(NABLA_TYPE_Q4_0, 256, 64, 1);
        p.with_fusion = true;
        p.fusion.x_bias = p.f32(64, 1, 0x610000);
        p.fusion.glu_op = NABLA_GLU_OP_SWIGLU_CLAMP;
        p.fusion.glu_param = 10.0f;
        const nabla_cuda_mm_fusion_args_device d = p.plan().request.fusion;
        EXPECT_EQ(d.x_bias, (const float *) 0x610000);
        EXPECT_EQ(d.gate, nullptr);
        EXPECT_EQ(d.gate_bias, nullptr);
        EXPECT_EQ(d.x_scale, nullptr);
        // The device record keeps the unit as a plain integer, and the literal 6 pins the number
        // device code receives for the clamped unit. Renumbering the enum would fail here.
        EXPECT_EQ(d.glu_op, 6);
        EXPECT_EQ(d.glu_param, 10.0f);
        EXPECT_EQ(d.shared_up, nullptr);
        EXPECT_EQ(d.shared_dst_stride, 0);
    }
    // The shared expert: the three tensors and the destination's row stride in floats.
    {
        product p(NABLA_TYPE_Q4_K, 256, 64, 4, 2, 3);
        p.with_fusion = true;
        p.fusion.gate = p.weights(NABLA_TYPE_Q4_K, 256, 64, 4);
        // Given its own address instead of going through weights(), which would place both
        // single-matrix shared tensors at the same one and hide a swap of the two.
        p.fusion.shared_up = tarn_test::fake_data(nabla_new_tensor_2d(p.ctx.get(), NABLA_TYPE_Q4_K, 256, 64), 0x700000);
        p.fusion.shared_gate =
            tarn_test::fake_data(nabla_new_tensor_2d(p.ctx.get(), NABLA_TYPE_Q4_K, 256, 64), 0x710000);
        p.fusion.shared_dst = p.f32(64, 3, 0x720000);
        p.fusion.glu_op = NABLA_GLU_OP_SWIGLU;
        const nabla_cuda_mmvq_entry_plan plan = p.plan();
        EXPECT_EQ(plan.request.fusion.shared_up, (const void *) 0x700000);
        EXPECT_EQ(plan.request.fusion.shared_gate, (const void *) 0x710000);
        EXPECT_EQ(plan.request.fusion.shared_dst, (float *) 0x720000);
        // The row stride is converted from bytes to floats: 64 floats take 256 bytes, and 256 / 4
        // is 64.
        EXPECT_EQ(plan.request.fusion.shared_dst_stride, 64);
        EXPECT_EQ(plan.request.fusion.gate, p.fusion.gate->data);
        // Feeds the entry's request into the launch planner, so the two stages are checked
        // together. 64 rows at 2 per block give 32, and 2 slots plus the shared expert give 3.
        const nabla_cuda_mmvq_launch_plan lp = nabla_cuda_mmvq_plan_launch(plan.request, device(890), seven);
        EXPECT_EQ(lp.key.kind, kind::moe);
        EXPECT_TRUE(same(lp.grid, u3(32, 3, 1))) << str(lp.grid);
    }
    // x_scale on nvfp4: one value without ids, one per expert with.
    {
        product p(NABLA_TYPE_NVFP4, 256, 64, 1);
        p.with_fusion = true;
        p.fusion.x_scale = p.f32(1, 1, 0x630000);
        EXPECT_EQ(p.plan().request.fusion.x_scale, (const float *) 0x630000);
        // With ids the scale is indexed by expert, so it needs 4 values for the 4 matrices. The
        // plan carries only the address; the count was already checked by the entry.
        product e(NABLA_TYPE_NVFP4, 256, 64, 4, 2, 2);
        e.with_fusion = true;
        e.fusion.x_scale = e.f32(4, 1, 0x640000);
        EXPECT_EQ(e.plan().request.fusion.x_scale, (const float *) 0x640000);
    }
}

// The filling both matrix-vector entries share: the five operands' data and the gated unit; the
// shared-expert fields only through their own setter (the float entry never calls it).
TEST(CudaMmvqEntry, FusionRecordFilling) {
    ctx_ptr c = make_ctx(1, true);
    nabla_tensor * bias = tarn_test::fake_data(nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 64), 0x10000);
    nabla_tensor * gate = tarn_test::fake_data(nabla_new_tensor_2d(c.get(), NABLA_TYPE_Q4_0, 256, 64), 0x20000);
    nabla_tensor * gbias = tarn_test::fake_data(nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 64), 0x30000);
    nabla_tensor * scale = tarn_test::fake_data(nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 1), 0x40000);
    nabla_tensor * gscale = tarn_test::fake_data(nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 1), 0x50000);
    nabla_tensor * up = tarn_test::fake_data(nabla_new_tensor_2d(c.get(), NABLA_TYPE_Q4_0, 256, 64), 0x60000);
    nabla_tensor * sgate = tarn_test::fake_data(nabla_new_tensor_2d(c.get(), NABLA_TYPE_Q4_0, 256, 64), 0x70000);
    // The row is 96 floats here, unlike the 64 rows of the weights, so a stride taken from the
    // wrong tensor would be noticed.
    nabla_tensor * sdst = tarn_test::fake_data(nabla_new_tensor_2d(c.get(), NABLA_TYPE_F32, 96, 3), 0x80000);
    nabla_cuda_mm_fusion_args_host h;
    h.x_bias = bias;
    h.gate = gate;
    h.gate_bias = gbias;
    h.x_scale = scale;
    h.gate_scale = gscale;
    h.glu_op = NABLA_GLU_OP_SWIGLU_CLAMP;
    h.glu_param = 10.0f;
    h.prec_src1 = 10;
    // Filled in before the conversion on purpose. The conversion must leave the device's shared
    // fields empty even though the host record has them, and the expectations below check that.
    h.shared_up = up;
    h.shared_gate = sgate;
    h.shared_dst = sdst;
    nabla_cuda_mm_fusion_args_device d = nabla_cuda_mm_fusion_device_of(&h);
    EXPECT_EQ(d.x_bias, (const float *) 0x10000);
    EXPECT_EQ(d.gate, (const void *) 0x20000);
    EXPECT_EQ(d.gate_bias, (const float *) 0x30000);
    EXPECT_EQ(d.x_scale, (const float *) 0x40000);
    EXPECT_EQ(d.gate_scale, (const float *) 0x50000);
    EXPECT_EQ(d.glu_op, 6);
    EXPECT_EQ(d.glu_param, 10.0f);
    EXPECT_EQ(d.shared_up, nullptr);
    EXPECT_EQ(d.shared_gate, nullptr);
    EXPECT_EQ(d.shared_dst, nullptr);
    EXPECT_EQ(d.shared_dst_stride, 0);
    EXPECT_TRUE(nabla_cuda_mm_fusion_has_epilogue(d));
    // The size argument divides the byte stride of the destination: 384 bytes / 4 gives 96. The
    // setter adds to a record that is already filled and leaves the other fields to the
    // conversion.
    nabla_cuda_mm_fusion_set_shared(d, h, sizeof(float));
    EXPECT_EQ(d.shared_up, (const void *) 0x60000);
    EXPECT_EQ(d.shared_gate, (const void *) 0x70000);
    EXPECT_EQ(d.shared_dst, (float *) 0x80000);
    EXPECT_EQ(d.shared_dst_stride, 96);
    // Only a scale: still the fused instance.
    nabla_cuda_mm_fusion_args_host only_scale;
    // The scale has to count as an epilogue. If it did not, the plain kernel would be chosen and
    // the scale would be dropped without any error.
    only_scale.gate_scale = gscale;
    EXPECT_TRUE(nabla_cuda_mm_fusion_has_epilogue(nabla_cuda_mm_fusion_device_of(&only_scale)));
    // The shared expert alone is no epilogue.
    nabla_cuda_mm_fusion_args_device shared_only{};
    shared_only.shared_up = up->data;
    EXPECT_FALSE(nabla_cuda_mm_fusion_has_epilogue(shared_only));
}

// Asks the question the graph matcher has to ask before fusing: whether the kernels' epilogue can
// compute this node. A wrong yes would lead to the entry's fatal check or to wrong results; a
// wrong no only loses the fusion.
TEST(CudaMmvqEntry, GatedUnitsTheMatcherMayFuse) {
    ctx_ptr c = make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_2d(c.get(), NABLA_TYPE_F32, 64, 1);
    nabla_tensor * b = nabla_new_tensor_2d(c.get(), NABLA_TYPE_F32, 64, 1);
    EXPECT_TRUE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_swiglu_split(c.get(), a, b)));
    EXPECT_TRUE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_geglu_split(c.get(), a, b)));
    EXPECT_TRUE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_swiglu_oai(c.get(), a, b, 1.702f, 7.0f)));
    // Only alpha differs from the accepted call above. The unit's kind alone is therefore not
    // enough to decide, and its parameters must be looked at too.
    EXPECT_FALSE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_swiglu_oai(c.get(), a, b, 1.5f, 7.0f)));
    EXPECT_FALSE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_reglu_split(c.get(), a, b)));
    // A swapped unit working on the halves of one tensor is refused, although the split form of
    // the same function is accepted.
    EXPECT_FALSE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_swiglu_swapped(c.get(), nabla_concat(c.get(), a, b, 0))));
    // The function must also cope with a node that is no gated unit at all and answer false.
    EXPECT_FALSE(nabla_cuda_mm_fusion_glu_node_fusable(nabla_add(c.get(), a, b)));
}

// The whole entry over fake device services: everything is planned before the first queue, the
// clearing comes first, the quantizer writes the pooled scratch that the queued kernel reads, and
// the scratch goes back to the pool after the kernel is queued.
TEST(CudaMmvqEntry, QueuesPlannedWork) {
    fake_ops ops;
    product p(NABLA_TYPE_Q4_K, 4096, 4097, 1);
    nabla_cuda_mul_mat_vec_q_with(ops, device(860), seven, p.src0, p.src1, nullptr, p.dst, nullptr);
    // There is no clear in the list because the product's weights sit in a buffer marked for
    // weights. The scratch is taken before the quantizer runs, as the quantizer needs somewhere to
    // write.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"stream", "pool", "quantize", "queue"}));
    ASSERT_EQ(ops.scratch.requested.size(), 1u);
    EXPECT_EQ(ops.scratch.requested[0], 4608u);
    EXPECT_EQ(ops.quantized.x, (const float *) p.src1->data);
    // The link between the two stages: the kernel must read the very memory the quantizer wrote.
    // The activations' own address would be float data read as quantized blocks.
    EXPECT_EQ(ops.queued.args.vy, ops.quantized_into);
    EXPECT_EQ(ops.queued.key.kind, kind::standard);
    EXPECT_EQ(ops.queued.key.type, NABLA_TYPE_Q4_K);
    EXPECT_TRUE(same(ops.queued.grid, u3(4097, 1, 1)));
    EXPECT_TRUE(same(ops.queued.block, u3(32, 4, 1)));
    EXPECT_EQ(ops.queued.args.nrows_x, 4097u);
    EXPECT_EQ(ops.scratch_live_at_queue, 1);
    // The pool may hand the memory out again as soon as it is returned. That is in order because
    // the work is queued on one stream, where anything queued later runs after this kernel.
    EXPECT_EQ(ops.scratch.outstanding, 0);

    // A failing type switch check stops before anything is asked of the device.
    product bad(NABLA_TYPE_Q2_K, 4000, 64, 1);
    // Asking for the stream is the first thing the entry does with its services. Aborting there
    // with another text means the expected message can only appear if the check ran before that.
    struct refusing_ops : fake_ops {
        cudaStream_t stream() override { NABLA_ABORT("the device was asked"); }
    };
    expect_fatal(
        [&] {
            refusing_ops o;
            nabla_cuda_mul_mat_vec_q_with(o, device(860), seven, bad.src0, bad.src1, nullptr, bad.dst, nullptr);
        },
        assert_text("ncols_x % nabla_blck_size(type) == 0"));
}

// Weights in a compute buffer allocated 1024 bytes past their data get those bytes zeroed before
// the products; the same weights in a weights buffer are left alone; a view aborts.
TEST(CudaMmvqEntry, PaddingClear) {
    tarn_test::fake_buft_config cfg;
    cfg.extra_alloc = 1024;
    tarn_test::fake_buft buft(cfg);
    ctx_ptr c = make_ctx(1, true);
    // Left without fake data, because this tensor is placed in a real host buffer below and its
    // bytes are inspected.
    nabla_tensor * w = nabla_new_tensor_2d(c.get(), NABLA_TYPE_Q4_0, 256, 8);
    nabla_tensor * x = tarn_test::fake_data(nabla_new_tensor_2d(c.get(), NABLA_TYPE_F32, 256, 1), 0x200000);
    nabla_tensor * d = tarn_test::fake_data(nabla_mul_mat(c.get(), w, x), 0x300000);
    const size_t data = nabla_nbytes(w);
    // Room for the weights, the 1024 bytes of padding and 64 more. The last part serves as a guard
    // that shows whether the clearing runs too far.
    nabla_backend_buffer_holder buf(nabla_backend_buft_alloc_buffer(buft.get(), data + 1024 + 64));
    uint8_t * base = (uint8_t *) nabla_backend_buffer_get_base(buf.get());
    // A non-zero pattern, so a cleared byte can be told from one that was never touched.
    memset(base, 0xAB, data + 1024 + 64);
    // Placed at the very start of the buffer, so base[data] is the first byte after the weights.
    ASSERT_EQ(nabla_backend_tensor_alloc(buf.get(), w, base), NABLA_STATUS_SUCCESS);

    // These two usages run before the compute case because that one changes the bytes for good.
    // Only a buffer marked for compute triggers the clearing; an unspecified usage does not.
    for (auto usage : {NABLA_BACKEND_BUFFER_USAGE_WEIGHTS, NABLA_BACKEND_BUFFER_USAGE_ANY}) {
        nabla_backend_buffer_set_usage(buf.get(), usage);
        fake_ops ops;
        nabla_cuda_mul_mat_vec_q_with(ops, device(890), seven, w, x, nullptr, d, nullptr);
        EXPECT_TRUE(ops.cleared.empty()) << usage;
        EXPECT_EQ(base[data], 0xAB);
    }
    nabla_backend_buffer_set_usage(buf.get(), NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    fake_ops ops;
    nabla_cuda_mul_mat_vec_q_with(ops, device(890), seven, w, x, nullptr, d, nullptr);
    ASSERT_EQ(ops.cleared.size(), 1u);
    EXPECT_EQ(ops.cleared[0].first, (void *) (base + data));
    EXPECT_EQ(ops.cleared[0].second, 1024u);
    // The clearing is queued on the stream ahead of the quantizer and the kernel, so the kernel
    // cannot read stale bytes after the last row.
    EXPECT_EQ(ops.calls.front(), "stream");
    EXPECT_EQ(ops.calls[1], "clear");
    for (size_t i = 0; i < data; ++i) {
        ASSERT_EQ(base[i], 0xAB) << "weight byte " << i;
    }
    for (size_t i = data; i < data + 1024; ++i) {
        ASSERT_EQ(base[i], 0) << "padding byte " << i;
    }
    // The first byte past the padding must keep its pattern: the range is the allocated size minus
    // the data size and no more.
    EXPECT_EQ(base[data + 1024], 0xAB);

    // Has the same shape and strides as the weights, so it is contiguous and gets as far as the
    // view check. The padding after a view may belong to its parent's other data, which is why a
    // view is not cleared.
    nabla_tensor * v = nabla_view_2d(c.get(), w, 256, 8, w->nb[1], 0);
    // Connects the view to the buffer of w, which is still marked for compute, so the padding rule
    // applies to it.
    ASSERT_EQ(nabla_backend_view_init(v), NABLA_STATUS_SUCCESS);
    expect_fatal(
        [&] {
            fake_ops o;
            nabla_cuda_mul_mat_vec_q_with(o, device(890), seven, v, x, nullptr, d, nullptr);
        },
        assert_text("!src0->view_src"));
    // Takes every second row, so it is a view and also has gaps. The contiguity text is the one
    // expected, which fixes that check ahead of the view check.
    nabla_tensor * part = nabla_view_2d(c.get(), w, 256, 4, w->nb[1] * 2, 0);
    ASSERT_EQ(nabla_backend_view_init(part), NABLA_STATUS_SUCCESS);
    // This view has 4 rows instead of 8, so it needs a result of its own shape; reusing d would
    // pair it with a destination of the wrong size.
    nabla_tensor * dp = tarn_test::fake_data(nabla_mul_mat(c.get(), part, x), 0x300000);
    expect_fatal(
        [&] {
            fake_ops o;
            nabla_cuda_mul_mat_vec_q_with(o, device(890), seven, part, x, nullptr, dp, nullptr);
        },
        assert_text("nabla_is_contiguously_allocated(src0)"));
}

}   // namespace
