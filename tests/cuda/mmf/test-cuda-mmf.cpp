// The float tensor-core products without a GPU: the applicability rule over shapes, strides,
// column limits and devices, the one argument record of MUL_MAT and MUL_MAT_ID on tensors of the
// tensor library (halved fields of the half types, a shared activation row, the sorter's bound),
// the type case's choice of unit over a set of recording units, the case and launch plans of a
// unit (checks, warps, shared memory, grids, fast-division triples), the instance a product runs
// and the link table of every unit's kernels.
#include "cuda-test-support.h"
#include "core/cuda-fastdiv.h"
#include "mmf/cuda-mmf-plan.h"
#include "mmf/cuda-mmf-units.h"
#include "mmf/cuda-mmf.h"
#include "mmv/cuda-mm-paths.h"
#include "backend/cuda-mul-mat.h"

#include "base/nabla-impl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

using graph = tarn_test::product_graph;

// Fixes 32 rows per block and the list of seven architectures. Type, sizes and strides are all
// that is read from the weights, so the tensors need no data.
bool rule(const nabla_tensor * w, int cc, int64_t ncols, bool id) {
    return nabla_cuda_mmf_rule_in(w->type, cc, 32, w->ne, w->nb, ncols, id, seven);
}

// What the recording units saw.
struct seen_call {
    int unit;
    nabla_cuda_mmf_args args;
};
// The units are plain function pointers without a user argument, so the calls are collected in a
// global. Clear it before a call whose record is to be checked, or older entries stay in front.
std::vector<seen_call> seen;
template <int n> void record(const nabla_cuda_mmf_args & args) { seen.push_back({n, args}); }

// The sequence starts at 0 and the units at 1, so by_cols[i] holds the unit for i + 1 columns.
template <int... n> nabla_cuda_mmf_cases recording(std::integer_sequence<int, n...>) { return {{&record<n + 1>...}}; }

}   // namespace

TEST(CudaMmf, ApplicabilityRule) {
    graph g;
    struct row {
        const char * name;
        nabla_tensor * w;
        int cc;
        int64_t ncols;
        bool id;
        bool expect;
    };
    // For half types the row length counts in pairs: 96 halves are 48 pairs, not a multiple of 32,
    // while 128 are 64 pairs. Rows must be multiples of 32, so 4000 = 125 x 32 passes and 4016
    // does not. With ids the column limit depends on the rows: 512 tokens pass at 1024 rows, but
    // at 1056 rows 128 pass and 512 do not.
    const row rows[] = {
        {"q8_0 is quantized", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_Q8_0, 128, 64), 890, 8, false, false},
        {"f16 rows of 96: not two warps", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 96, 64), 890, 8, false,
         false},
        {"f16 rows of 128", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64), 890, 8, false, true},
        {"f32 rows of 32", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 32, 64), 890, 8, false, true},
        {"f32 with 4016 rows", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 64, 4016), 890, 8, false, false},
        {"f32 with 4000 rows is 125 x 32", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 64, 4000), 890, 8, false,
         true},
        {"f32 with 4001 rows", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 64, 4001), 890, 8, false, false},
        {"16 columns", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64), 890, 16, false, true},
        {"17 columns", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64), 890, 17, false, false},
        {"experts: 512 tokens, 1024 rows", nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F16, 128, 1024, 8), 890, 512,
         true, true},
        {"experts: 513 tokens, 1024 rows", nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F16, 128, 1024, 8), 890, 513,
         true, false},
        {"experts: 512 tokens, 1056 rows", nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F16, 128, 1056, 8), 890, 512,
         true, false},
        {"experts: 128 tokens, 1056 rows", nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F16, 128, 1056, 8), 890, 128,
         true, true},
        {"f32 on Turing", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 128, 64), 750, 8, false, false},
        {"f16 on Turing", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64), 750, 8, false, true},
        {"bf16 on Turing", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_BF16, 128, 64), 750, 8, false, false},
        {"bf16 on Ampere", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_BF16, 128, 64), 860, 8, false, true},
        {"f16 on Pascal", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64), 610, 8, false, false},
        {"f8_e4m3 has no tiles", nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F8_E4M3, 128, 64), 890, 8, false, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rule(r.w, r.cc, r.ncols, r.id), r.expect);
    }
    // the 1025-row case: rows must be 32-multiples, so the 128-token limit shows on 1056 rows above
    nabla_tensor * rows_1025 = nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F16, 128, 1025, 8);
    EXPECT_FALSE(rule(rows_1025, 890, 128, true));
    // strides of whole element pairs
    nabla_tensor * w = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F16, 128, 64);
    nabla_tensor odd = *w;
    // Two more bytes make the row stride 258 bytes, or 129 halves, so rows would start in the
    // middle of a 4-byte pair. The tensor struct is copied first, which leaves w itself as it was.
    odd.nb[1] += 2;
    EXPECT_FALSE(rule(&odd, 890, 8, false));
    nabla_tensor gapped = *w;
    // Elements 4 bytes apart leave a gap after each half, and two neighbours can no longer be read
    // as one pair.
    gapped.nb[0] = 4;
    EXPECT_FALSE(rule(&gapped, 890, 8, false));

    EXPECT_FALSE(ampere_mma_available_in(750, seven));
    EXPECT_TRUE(ampere_mma_available_in(800, seven));
    // 1210 is not in the list of seven, yet the answer is true, so this is no plain membership
    // test. The next line shows that a code whose low part is 800 does not pass on that part
    // alone.
    EXPECT_TRUE(ampere_mma_available_in(1210, seven));
    EXPECT_FALSE(ampere_mma_available_in(0x100000 + 800, seven));
    // every unit is in this build: the front's test answers with the rule
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        nabla_tensor * m = nabla_new_tensor_2d(g.ctx.get(), t, 128, 64);
        ASSERT_TRUE(rule(m, 890, 8, false));
        EXPECT_TRUE(nabla_cuda_mmf_units_built(t));
        // The activation strides are passed as null here, which leaves the rule on the weights to
        // decide.
        EXPECT_TRUE(nabla_cuda_should_use_mmf(t, 890, 32, m->ne, m->nb, nullptr, 8, false));
    }
    EXPECT_FALSE(nabla_cuda_mmf_units_built(NABLA_TYPE_Q4_0));
}

TEST(CudaMmf, RecordOfAPlainProduct) {
    graph g;
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        SCOPED_TRACE(nabla_type_name(t));
        // The data pointers are invented addresses that tell the operands apart in the record.
        // Planning must copy them without reading through them.
        nabla_tensor * w = tarn_test::fake_data(nabla_new_tensor_4d(g.ctx.get(), t, 256, 64, 2, 3), 0x100000);
        nabla_tensor * a =
            tarn_test::fake_data(nabla_new_tensor_4d(g.ctx.get(), NABLA_TYPE_F32, 256, 12, 4, 3), 0x200000);
        nabla_tensor * dst = tarn_test::fake_data(nabla_mul_mat(g.ctx.get(), w, a), 0x300000);
        const nabla_cuda_mmf_plan p = nabla_cuda_mmf_plan_product(w, a, nullptr, dst, (cudaStream_t) 0x7);
        const nabla_cuda_mmf_args & r = p.args;
        // Used as a shift: for the two half types a record element is a pair, so lengths and
        // strides of the weights are half their scalar counts.
        const int half = t == NABLA_TYPE_F32 ? 0 : 1;
        EXPECT_EQ(r.x, (const void *) 0x100000);
        EXPECT_EQ(r.y, (const float *) 0x200000);
        EXPECT_EQ(r.ids, nullptr);
        EXPECT_EQ(r.dst, (float *) 0x300000);
        EXPECT_EQ(r.ncols_x, 256 >> half);
        EXPECT_EQ(r.nrows_x, 64);
        EXPECT_EQ(r.ncols_dst, 12);
        EXPECT_EQ(r.stride_row, 256 >> half);
        // The column stride of y is halved although y holds floats, because the kernel steps
        // through y in elements of two floats. 256 floats are 128 elements for f16 and bf16.
        EXPECT_EQ(r.stride_col_y, 256 >> half);   // halved with the weights
        EXPECT_EQ(r.stride_col_dst, 64);
        EXPECT_EQ(r.nchannels_x, 2);
        EXPECT_EQ(r.nchannels_y, 4);
        EXPECT_EQ(r.nchannels_dst, 4);
        EXPECT_EQ(r.stride_channel_x, (256 * 64) >> half);
        // The channel and sample strides of y stay in floats, the unit of the y pointer: 256 x 12
        // = 3072 for all three types. Halving them along with the column stride would make the
        // second channel start in the middle of the first.
        EXPECT_EQ(r.stride_channel_y, 256 * 12);   // not halved
        EXPECT_EQ(r.stride_channel_dst, 64 * 12);
        EXPECT_EQ(r.nsamples_x, 3);
        EXPECT_EQ(r.nsamples_dst, 3);
        EXPECT_EQ(r.stride_sample_x, (256 * 64 * 2) >> half);
        EXPECT_EQ(r.stride_sample_y, 256 * 12 * 4);
        EXPECT_EQ(r.stride_sample_dst, 64 * 12 * 4);
        EXPECT_EQ(r.stream, (cudaStream_t) 0x7);
        EXPECT_EQ(r.ids_data, nullptr);
    }
    nabla_tensor * dst = g.product(NABLA_TYPE_F16, 128, 64, 8);
    nabla_tensor strided = *dst->src[1];
    strided.nb[0] = 8;
    // The activations must be packed floats. An element stride of 8 bytes fails an assertion while
    // planning, before a record exists.
    expect_fatal([&] { nabla_cuda_mmf_plan_product(dst->src[0], &strided, nullptr, dst, nullptr); },
                 assert_text("nb10 == ts_src1"));
    nabla_tensor f16_dst = *dst;
    f16_dst.type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_mmf_plan_product(dst->src[0], dst->src[1], nullptr, &f16_dst, nullptr); },
                 assert_text("dst->type == NABLA_TYPE_F32"));
}

TEST(CudaMmf, RecordOfAnExpertProduct) {
    graph g;
    // 20 tokens, 4 of 8 experts, one activation row per token (shared by every slot)
    nabla_tensor * shared = g.experts(NABLA_TYPE_BF16, 256, 64, 8, 4, 20, 1);
    const nabla_cuda_mmf_plan p =
        nabla_cuda_mmf_plan_product(shared->src[0], shared->src[1], shared->src[2], shared, nullptr);
    // With ids the axes change their meaning: tokens become the columns, slots the channels of y
    // and dst, and experts the channels of the weights. The checks below read best with that
    // mapping in mind.
    EXPECT_EQ(p.args.ids, (const int32_t *) 0x400000);
    EXPECT_EQ(p.args.ncols_dst, 20);
    EXPECT_EQ(p.args.stride_col_y, 256 >> 1);   // a token's row, halved
    // All four slots of a token lie between two columns of the result, so the column stride is 64
    // x 4 = 256 floats while neighbouring slots are 64 apart.
    EXPECT_EQ(p.args.stride_col_dst, 64 * 4);
    EXPECT_EQ(p.args.nchannels_x, 8);
    EXPECT_EQ(p.args.nchannels_y, 4);   // the slots
    // A stride of 0 lets all four slots read the token's single row without a special case in the
    // address.
    EXPECT_EQ(p.args.stride_channel_y, 0);
    EXPECT_EQ(p.args.nchannels_dst, 4);
    EXPECT_EQ(p.args.stride_channel_dst, 64);
    EXPECT_EQ(p.n_expert_used, 4);
    EXPECT_EQ(p.ids_entries, 80);
    // 20 tokens with 4 slots make 80 entries, or 80 / 16 = 5 full tiles. Each of the 8 experts can
    // add one partly filled tile, which gives the bound of 13.
    EXPECT_EQ(p.n_tiles_max, 8 + 5);
    // sis1 is the distance between tokens in activation rows: 1 when the slots share a row, 4
    // below where each slot has its own. It is the divisor that splits the packed source ids.
    EXPECT_EQ(p.sis1, 1);
    EXPECT_EQ(p.si1, 4);

    nabla_tensor * own = g.experts(NABLA_TYPE_F32, 256, 64, 8, 4, 20, 4);
    const nabla_cuda_mmf_plan po = nabla_cuda_mmf_plan_product(own->src[0], own->src[1], own->src[2], own, nullptr);
    EXPECT_EQ(po.args.nchannels_y, 4);
    EXPECT_EQ(po.args.stride_channel_y, 256);
    EXPECT_EQ(po.args.stride_col_y, 256 * 4);
    EXPECT_EQ(po.sis1, 4);
    EXPECT_EQ(po.n_tiles_max, 8 + 5);

    // rows packed so tightly that a token's stride is below a row's
    nabla_tensor packed = *own->src[1];
    // The token stride becomes half a row stride, which is 0 in whole rows. A divisor of 0 could
    // not split the source ids, so the plan has to refuse the node.
    packed.nb[2] = packed.nb[1] / 2;
    expect_fatal([&] { nabla_cuda_mmf_plan_product(own->src[0], &packed, own->src[2], own, nullptr); },
                 assert_text("sis1 > 0"));
}

TEST(CudaMmf, TypeCaseChoosesTheUnit) {
    // Builds a set whose 16 entries only note their unit number and the record, so the choice can
    // be observed without a kernel or a device.
    const nabla_cuda_mmf_cases cases = recording(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
    for (int n = 1; n <= 16; ++n) {
        seen.clear();
        nabla_cuda_mmf_args a;
        a.ncols_dst = n;
        nabla_cuda_mmf_type_case_with(cases, a);
        // Exactly one unit may run. A second call would compute the product twice and show up as a
        // second entry.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].unit, n);
        EXPECT_EQ(seen[0].args.ncols_dst, n);   // the record unchanged
    }
    // with ids, the sorter's 16-column tiles
    seen.clear();
    nabla_cuda_mmf_args ids;
    ids.ids = (const int32_t *) 0x400000;
    // The column count is ignored once ids are set, since a launch then works on tiles of up to 16
    // columns: 300 tokens still go to unit 16. The same count without ids would be refused.
    ids.ncols_dst = 300;
    nabla_cuda_mmf_type_case_with(cases, ids);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].unit, 16);
    nabla_cuda_mmf_args wide;
    wide.ncols_dst = 17;
    expect_fatal([&] { nabla_cuda_mmf_type_case_with(cases, wide); }, assert_text("ids || ncols_dst <= 16"));
    nabla_cuda_mmf_args none;
    none.ncols_dst = 0;
    expect_fatal([&] { nabla_cuda_mmf_type_case_with(cases, none); }, "fatal error");
    // a unit not in the set
    nabla_cuda_mmf_cases missing = cases;
    // Index 4 is the unit for 5 columns. The choice must end in a fatal error and not call through
    // the null pointer.
    missing.by_cols[4] = nullptr;
    nabla_cuda_mmf_args five;
    five.ncols_dst = 5;
    expect_fatal([&] { nabla_cuda_mmf_type_case_with(missing, five); }, "fatal error");
    // The type is looked up before the columns, so the message names the type although five is a
    // valid record.
    expect_fatal([&] { nabla_cuda_mmf_type_case(NABLA_TYPE_Q4_0, five); }, "unsupported type: q4_0");
    EXPECT_NE(nabla_cuda_mmf_cases_of(NABLA_TYPE_F32), nullptr);
    EXPECT_NE(nabla_cuda_mmf_cases_of(NABLA_TYPE_F16), nullptr);
    EXPECT_NE(nabla_cuda_mmf_cases_of(NABLA_TYPE_BF16), nullptr);
}

namespace {

// All other fields are zero. The case plan takes its limits from the device entry, so a test can
// ask for any architecture and warp size.
nabla_cuda_device_entry device(int cc, int warp_size = 32) {
    nabla_cuda_device_entry d = {};
    d.cc = cc;
    d.warp_size = warp_size;
    return d;
}

// A plain product's record: rows of ncols_x elements of T, one channel and sample unless set.
nabla_cuda_mmf_args case_args(int64_t ncols_x, int64_t nrows_x = 4096) {
    nabla_cuda_mmf_args a;
    a.ncols_x = ncols_x;
    a.nrows_x = nrows_x;
    a.stride_row = ncols_x;
    a.stride_col_y = ncols_x;
    // One channel and one sample on both sides satisfy the divisibility checks, so a test can
    // break one condition at a time. Both strides equal the row length and are odd whenever
    // ncols_x is odd.
    a.nchannels_x = a.nchannels_y = a.nchannels_dst = 1;
    a.nsamples_x = a.nsamples_dst = 1;
    return a;
}

bool same_dim(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}   // namespace

TEST(CudaMmfCase, WarpsSharedMemoryAndGrid) {
    struct row {
        int64_t ncols_x;
        int nwarps;
    };
    // The listed counts equal n / (64 s) rounded up, with s the smallest whole number that keeps
    // the result within 8 warps. 449 gives 8 with s = 1; 513 would give 9, so s = 2 and the count
    // drops to 5; 2049 needs s = 5 and gives 7.
    const row rows[] = {{32, 1},  {64, 1},  {65, 2},  {96, 2},   {128, 2},  {320, 5},  {449, 8},
                        {512, 8}, {513, 5}, {640, 5}, {1025, 6}, {1152, 6}, {2049, 7}, {4096, 8}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.ncols_x);
        EXPECT_EQ(nabla_cuda_mmf_nwarps(r.ncols_x, 32, 256), r.nwarps);
        // the case checks even values; the warp count and sizes are those of the next even length
        for (int cols = 1; cols <= 16; ++cols) {
            // The case plan refuses odd lengths, so 65 is planned as 66 and 2049 as 2050.
            const int64_t even = r.ncols_x + (r.ncols_x % 2);
            const nabla_cuda_mmf_case_plan p = nabla_cuda_mmf_plan_case(case_args(even), 32, cols, device(890));
            EXPECT_EQ(p.nwarps, nabla_cuda_mmf_nwarps(even, 32, 256));
            // The size depends on the warps alone, not on the columns: 5 warps take 11520 bytes
            // for 1 column as for 16. The partial sums of 16 columns by 32 rows, 2048 bytes a
            // warp, fit into it.
            EXPECT_EQ(p.nbytes_shared, 2304 * p.nwarps) << cols << " columns";
        }
    }
    // the same for every weight type: the case plan never sees T, and the instance is chosen by name
    nabla_cuda_mmf_args a = case_args(256);
    a.nchannels_x = a.nchannels_dst = 3;
    a.nsamples_x = a.nsamples_dst = 2;
    const nabla_cuda_mmf_case_plan p = nabla_cuda_mmf_plan_case(a, 32, 16, device(1200));
    EXPECT_EQ(p.nwarps, 4);
    // The grid follows the result: 4096 rows / 32 = 128 blocks, then 3 channels and 2 samples. The
    // block is 32 lanes by 256 / 64 = 4 warps.
    EXPECT_TRUE(same_dim(p.block_nums, dim3(128, 3, 2)));
    EXPECT_TRUE(same_dim(p.block_dims, dim3(32, 4, 1)));
    EXPECT_EQ(p.channel_ratio, 1);
    EXPECT_EQ(p.sample_ratio, 1);
    // the 64-row tiles of the wide codes: 512-thread blocks, 2-word pads
    EXPECT_EQ(nabla_cuda_mmf_rows_per_block(0x1000908), 64);
    EXPECT_EQ(nabla_cuda_mmf_rows_per_block(0x1000909), 32);
    EXPECT_EQ(nabla_cuda_mmf_rows_per_block(0x100090C), 32);
    EXPECT_EQ(nabla_cuda_mmf_rows_per_block(1200), 32);
    // warps of 64: staging rows of 64 + 2 words; partial-sum columns of 64 nwarps + 2
    const nabla_cuda_mmf_case_plan one = nabla_cuda_mmf_plan_case(case_args(128), 64, 16, device(0x1000908, 64));
    EXPECT_EQ(one.nwarps, 1);
    // One warp stages 16 rows of 66 words, or 4224 bytes.
    EXPECT_EQ(one.nbytes_shared, 16 * (64 + 2) * 4);
    const nabla_cuda_mmf_case_plan eight = nabla_cuda_mmf_plan_case(case_args(1024), 64, 16, device(0x1000908, 64));
    // 1024 elements at 128 for each warp of 64 lanes make 8 warps, so a block has 512 threads
    // here. The shared memory grows in step to 8 x 4224 = 33792 bytes.
    EXPECT_EQ(eight.nwarps, 8);
    EXPECT_EQ(eight.nbytes_shared, 8 * 16 * (64 + 2) * 4);
    // The plan above can describe blocks of 64 rows, but the units hold kernels for 32 rows, so
    // such a device is stopped here. The call after it has to return normally.
    expect_fatal([] { nabla_cuda_mmf_require_rows(0x1000908); }, "fatal error");
    nabla_cuda_mmf_require_rows(890);
}

TEST(CudaMmfCase, ChecksInOrder) {
    // 4098 halves are 2049 pairs: the row length fails before the odd row stride
    nabla_cuda_mmf_args odd = case_args(2049);
    // Row length and stride are both odd, so the message also shows which of the two checks comes
    // first.
    odd.stride_row = 2049;
    expect_fatal([&] { nabla_cuda_mmf_plan_case(odd, 32, 8, device(890)); }, assert_text("ncols_x % 2 == 0"));
    nabla_cuda_mmf_args row = case_args(2048);
    row.stride_row = 2049;
    // The length is even and both strides are odd. The row stride has to be the one reported,
    // which fixes the order of the last two evenness checks.
    row.stride_col_y = 2049;
    expect_fatal([&] { nabla_cuda_mmf_plan_case(row, 32, 8, device(890)); }, assert_text("stride_row % 2 == 0"));
    nabla_cuda_mmf_args col = case_args(2048);
    col.stride_col_y = 2049;
    expect_fatal([&] { nabla_cuda_mmf_plan_case(col, 32, 8, device(890)); }, assert_text("stride_col_y % 2 == 0"));

    // Both ratios are broken at once: 6 mod 4 = 2 for the channels and 3 mod 2 = 1 for the
    // samples. The channels are reported first; the sample count is then repaired to test the
    // channels alone.
    nabla_cuda_mmf_args ch = case_args(256);
    ch.nchannels_dst = 6;
    ch.nchannels_x = 4;
    ch.nsamples_dst = 3;
    ch.nsamples_x = 2;
    expect_fatal([&] { nabla_cuda_mmf_plan_case(ch, 32, 8, device(890)); },
                 assert_text("ids || nchannels_dst % nchannels_x == 0"));
    ch.nsamples_dst = 2;
    // With ids the expert picks the weight channel, so the 6 slots need not be a multiple of the 4
    // weight channels. The ratio is set to 1, and the grid still has one layer for each slot.
    nabla_cuda_mmf_args with_ids = ch;
    with_ids.ids = (const int32_t *) 0x400000;
    const nabla_cuda_mmf_case_plan p = nabla_cuda_mmf_plan_case(with_ids, 32, 16, device(890));
    EXPECT_EQ(p.channel_ratio, 1);
    EXPECT_EQ(p.block_nums.y, 6u);
    // The ids lift the channel check but not the sample check, so both kinds of record must fail
    // here.
    for (bool ids : {false, true}) {
        nabla_cuda_mmf_args s = case_args(256);
        s.ids = ids ? (const int32_t *) 0x400000 : nullptr;
        s.nsamples_dst = 3;
        s.nsamples_x = 2;
        expect_fatal([&] { nabla_cuda_mmf_plan_case(s, 32, 16, device(890)); },
                     assert_text("nsamples_dst % nsamples_x == 0"));
    }
    // a warp of 16 lanes allows 16 warps, and a row of 4096 asks for all of them
    expect_fatal([] { nabla_cuda_mmf_plan_case(case_args(4096), 32, 16, device(890, 16)); }, "fatal error");
}

TEST(CudaMmfLaunch, PlainOrExpertGridAndTriples) {
    // no source ids: the plain kernel on the case's grid, whatever the record says
    nabla_cuda_mmf_ids_data no_src;
    // A tile count alone must not switch to the expert kernel; the source id array decides. The
    // grid therefore keeps its y of 4 and does not become 12.
    no_src.n_tiles = 12;
    for (const nabla_cuda_mmf_ids_data * rec :
         {(const nabla_cuda_mmf_ids_data *) nullptr, (const nabla_cuda_mmf_ids_data *) &no_src}) {
        const nabla_cuda_mmf_launch_plan p = nabla_cuda_mmf_plan_launch(dim3(8, 4, 2), 4, rec);
        EXPECT_TRUE(p.launch);
        EXPECT_FALSE(p.expert);
        EXPECT_TRUE(same_dim(p.grid, dim3(8, 4, 2)));
    }
    nabla_cuda_mmf_ids_data rec;
    rec.src_ids_by_expert = (const int32_t *) 0x500000;
    rec.dst_ids_by_expert = (const int32_t *) 0x600000;
    // An empty tile list is a valid outcome, not an error: the plan says not to launch, and it
    // must do so before making a triple for the channel count 0 passed here.
    rec.n_tiles = 0;
    // no tiles: nothing is launched or checked, not even the divisor 0
    const nabla_cuda_mmf_launch_plan none = nabla_cuda_mmf_plan_launch(dim3(8, 4, 2), 0, &rec);
    EXPECT_FALSE(none.launch);

    rec.n_tiles = 12;
    struct row {
        const char * name;
        int32_t sis1;
        int nchannels_dst;
        uint3 sis1_fd;
        uint3 nch_fd;
    };
    // The multiplier for a division by 3: 2^32 / 3 is 1431655765 in whole numbers, and adding one
    // gives 1431655766. The last field of a triple is the divisor itself.
    const uint32_t third = (uint32_t) ((1ull << 32) / 3 + 1);
    // A source stride of 0 or less is planned as divisor 1 and does not stop the launch, with a
    // multiplier of 0 where a real stride of 1 has 1. The channel count keeps its usual triple in
    // all three rows.
    const row rows[] = {
        {"sis1 0", 0, 4, {0, 0, 1}, {1, 2, 4}},
        {"sis1 negative", -3, 4, {0, 0, 1}, {1, 2, 4}},
        {"sis1 1", 1, 3, {1, 0, 1}, {third, 2, 3}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        rec.sis1 = r.sis1;
        const nabla_cuda_mmf_launch_plan p = nabla_cuda_mmf_plan_launch(dim3(8, 4, 1), r.nchannels_dst, &rec);
        EXPECT_TRUE(p.launch);
        EXPECT_TRUE(p.expert);
        // The expert launch keeps the row blocks in x and puts the 12 tiles where the channels
        // were. A tile already names its expert, so no axis is needed for the slots.
        EXPECT_TRUE(same_dim(p.grid, dim3(8, 12, 1)));
        EXPECT_EQ(p.sis1_fd.x, r.sis1_fd.x);
        EXPECT_EQ(p.sis1_fd.y, r.sis1_fd.y);
        EXPECT_EQ(p.sis1_fd.z, r.sis1_fd.z);
        EXPECT_EQ(p.nchannels_dst_fd.x, r.nch_fd.x);
        EXPECT_EQ(p.nchannels_dst_fd.y, r.nch_fd.y);
        EXPECT_EQ(p.nchannels_dst_fd.z, r.nch_fd.z);
    }
    // The record is still a valid expert record; what fails is the second sample. The tiles take
    // up the y axis and carry no sample, so a z other than 1 is refused.
    expect_fatal([&] { nabla_cuda_mmf_plan_launch(dim3(8, 4, 2), 4, &rec); }, assert_text("block_nums.z == 1"));
}

TEST(CudaMmfInstances, EveryKernelASelectionNamesIsLinked) {
    const std::vector<nabla_cuda_mmf_kernel_entry> & all = nabla_cuda_mmf_kernels();
    std::set<std::string> names;
    // Pointers are collected as well as names, since two labels bound to the same instance would
    // pass a check of the names alone.
    std::set<const void *> fns;
    for (const nabla_cuda_mmf_kernel_entry & k : all) {
        EXPECT_NE(k.fn, nullptr) << k.name;
        names.insert(k.name);
        fns.insert(k.fn);
    }
    // 16 column counts times 24 kernels (3 types by 8 warp counts), plus 24 with ids, make 408.
    // The loops below look up 384 plain and 24 ids labels, so together with this count the table
    // holds those and nothing more.
    EXPECT_EQ(all.size(), 16u * 24u + 24u);
    EXPECT_EQ(names.size(), all.size());
    EXPECT_EQ(fns.size(), all.size());
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        for (int n = 1; n <= 8; ++n) {
            for (int c = 1; c <= 16; ++c) {
                EXPECT_EQ(names.count(nabla_cuda_mmf_kernel_label(false, t, 32, c, n)), 1u);
            }
            EXPECT_EQ(names.count(nabla_cuda_mmf_kernel_label(true, t, 32, 16, n)), 1u);
        }
    }
    struct row {
        const char * name;
        nabla_type type;
        int cc;
        int64_t ncols_x;   // elements of the weight row
        int64_t ncols_dst;
        bool ids;
        const char * kernel;
    };
    // The last template argument is the warp count, derived from the length in kernel elements:
    // 512 halves are 256 pairs and give 4 warps, 4096 bf16 values are 2048 pairs and give 8. With
    // ids the column argument is 16 even though 14 columns were asked for.
    const row rows[] = {
        {"f16, 14 columns, 8.6", NABLA_TYPE_F16, 860, 512, 14, false, "mul_mat_f<__half2, 32, 14, 4>"},
        {"f16 with ids, 8.6", NABLA_TYPE_F16, 860, 512, 14, true, "mul_mat_f_ids<__half2, 32, 16, 4>"},
        {"bf16, 9 columns, 12.0", NABLA_TYPE_BF16, 1200, 4096, 9, false, "mul_mat_f<__nv_bfloat162, 32, 9, 8>"},
        {"f32, 1 column", NABLA_TYPE_F32, 890, 64, 1, false, "mul_mat_f<float, 32, 1, 1>"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string k = nabla_cuda_mmf_kernel_name(r.type, r.cc, 32, r.ncols_x, r.ncols_dst, r.ids);
        EXPECT_EQ(k, r.kernel);
        EXPECT_EQ(names.count(k), 1u);
    }
    // Turing reaches the f16 instances only
    graph g;
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        nabla_tensor * w = nabla_new_tensor_2d(g.ctx.get(), t, 512, 64);
        // The f16 products also have a form in 16x8x8 halves that runs on Turing; the f32 and bf16
        // kernels stop at their products there, so the rule has to keep those types away.
        EXPECT_EQ(rule(w, 750, 14, false), t == NABLA_TYPE_F16) << nabla_type_name(t);
    }
}

namespace {
// These five answer no, or 0, for the other kernel families. A path other than mmf then means that
// the float tensor-core test itself has declined.
bool no_mmvf(const nabla_tensor *, int, int, int64_t) { return false; }
bool no_few(const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, int) { return false; }
bool no_mmvq(nabla_type, int, int64_t) { return false; }
int no_batch(nabla_type, int) { return 0; }
bool no_mmq(nabla_type, int, int64_t, int64_t) { return false; }
}   // namespace

TEST(CudaMmf, ActivationStridesTheKernelsCannotTakeNeverReachThem) {
    // the front's path order with this build's float tensor-core test and no other family
    const nabla_cuda_mm_family_tests mmf_only = {no_mmvf, nabla_cuda_should_use_mmf, no_few, no_mmvq, no_batch, no_mmq};
    graph g;
    nabla_cuda_device_entry dev = {};
    dev.cc = 890;
    dev.warp_size = 32;
    dev.nsm = 80;
    struct row {
        const char * name;
        // Counted in floats and at least the 128 floats of a row; whatever exceeds 128 is a gap
        // between rows.
        int64_t row_floats;     // the activations' row stride
        int64_t floats_apart;   // extra floats between channels
        bool f32_fits;
        bool pairs_fit;
    };
    // The column stride must be even in kernel elements, the channel stride just whole elements.
    // 130 floats are even for f32 but 65 pairs for the half types. A channel stride of 132 x 12 +
    // 1 = 1585 floats splits a pair, while 1586 makes 793 whole pairs and fits.
    const row rows[] = {
        {"packed rows", 128, 0, true, true},
        {"odd row stride", 129, 0, false, false},
        {"row stride of an odd number of pairs", 130, 0, true, false},
        {"odd channel stride", 132, 1, true, false},
        {"channel stride of an odd number of pairs", 132, 2, true, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        nabla_tensor * base = tarn_test::fake_data(
            nabla_new_tensor_1d(g.ctx.get(), NABLA_TYPE_F32, r.row_floats * 12 * 2 + 2 * r.floats_apart), 0x200000);
        const size_t nb1 = (size_t) r.row_floats * 4, nb2 = nb1 * 12 + (size_t) r.floats_apart * 4;
        // A view over a larger buffer gives the activations free row and channel strides while
        // their shape stays 128 x 12 x 2, so the strides are all that varies between the rows of
        // the table.
        nabla_tensor * y = nabla_view_3d(g.ctx.get(), base, 128, 12, 2, nb1, nb2, 0);
        for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            nabla_tensor * w = tarn_test::fake_data(nabla_new_tensor_3d(g.ctx.get(), t, 128, 64, 2));
            nabla_tensor * dst = tarn_test::fake_data(nabla_mul_mat(g.ctx.get(), w, y), 0x300000);
            const bool fits = t == NABLA_TYPE_F32 ? r.f32_fits : r.pairs_fit;
            // The same answer is wanted at three levels: the stride test, the front's test that
            // includes it, and the path chosen for the whole node. If the path ignored the
            // strides, the record would reach the case's evenness checks and end in a fatal error.
            EXPECT_EQ(nabla_cuda_mmf_y_fits(t, y->nb, false), fits) << nabla_type_name(t);
            EXPECT_EQ(nabla_cuda_should_use_mmf(t, 890, 32, w->ne, w->nb, y->nb, 12, false), fits);
            EXPECT_EQ(nabla_cuda_mul_mat_path(w, y, dst, dev, mmf_only) == nabla_cuda_mm_path::mmf, fits)
                << nabla_type_name(t);
        }
    }
    // with ids the tokens are the columns (nb_y[2]) and a token's rows the channels (nb_y[1])
    const size_t odd_slot[4] = {4, 4 * 129, 4 * 129 * 8, 4 * 129 * 8 * 20};
    const size_t odd_token[4] = {4, 4 * 130, 4 * (130 * 8 + 2), 4 * (130 * 8 + 2) * 20};
    // The slots are 129 floats apart and the tokens 129 x 8 = 1032. For f32 the column stride 1032
    // is even and the slot stride may be odd; for f16 a slot would start in the middle of a pair.
    EXPECT_TRUE(nabla_cuda_mmf_y_fits(NABLA_TYPE_F32, odd_slot, true));
    EXPECT_FALSE(nabla_cuda_mmf_y_fits(NABLA_TYPE_F16, odd_slot, true));
    EXPECT_TRUE(nabla_cuda_mmf_y_fits(NABLA_TYPE_F32, odd_token, true));
    // The slots are 65 whole pairs apart, which is enough for a channel, but the tokens are 1042
    // floats or 521 pairs apart, an odd column stride. f32 counts the same stride as 1042 and
    // accepts it.
    EXPECT_FALSE(nabla_cuda_mmf_y_fits(NABLA_TYPE_BF16, odd_token, true));
    EXPECT_FALSE(nabla_cuda_mmf_y_fits(NABLA_TYPE_BF16, odd_token, false));   // 130 floats: 65 pairs
    // Null strides count as fitting, so a caller that knows only the weights can still ask for the
    // rule.
    EXPECT_TRUE(nabla_cuda_mmf_y_fits(NABLA_TYPE_F16, nullptr, true));
}
