// The CUDA softmax without a GPU: the plan (which kernel, geometry, shared memory) on fake device
// entries, the parameter record of nodes built with the tensor library, the ALiBi slope and the
// kernels' per-thread phases run on the host against the CPU backend's SOFT_MAX and
// SOFT_MAX_BACK, and every instance a plan can name resolved to a built kernel.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "ops/softmax/cuda-softmax-kernels.h"
#include "ops/softmax/cuda-softmax-threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using path = nabla_cuda_soft_max_path;

// Starts from a zeroed entry, so any field not set below reads as 0. The rows vary shared memory,
// multiprocessor count and cooperative launch, while the compute capability, the 48 KiB default
// and the warp size stay fixed.
nabla_cuda_device_entry device(size_t smpbo, int nsm, bool coop) {
    nabla_cuda_device_entry d = {};
    d.cc = 890;
    d.nsm = nsm;
    d.smpb = 48 * 1024;
    d.smpbo = smpbo;
    d.warp_size = 32;
    d.supports_coop_launch = coop;
    return d;
}

// A consumer GPU (99 KiB opt-in, no cooperative launch) and a data-center one with 132 SMs.
const nabla_cuda_device_entry k_plain = device(101376, 46, false);
// The opt-in memory is 227 KiB (232448 bytes). At 256 threads per block, one block on each of 132
// multiprocessors gives 33792 threads, the number behind the column-per-thread limits tested
// below.
const nabla_cuda_device_entry k_coop = device(232448, 132, true);

// Builds a record by hand for tests that need no tensors. n_head_pow2 and both slope bases stay 0,
// so a nonzero max_bias is good for planning but not for computing a slope.
nabla_cuda_soft_max_params params(int64_t ncols, int64_t ne01, int64_t ne02, int64_t ne03, float scale,
                                  float max_bias) {
    nabla_cuda_soft_max_params p = {};
    p.ncols = p.ne00 = ncols;
    p.ne01 = p.nrows_head = ne01;
    p.ne02 = p.n_heads = ne02;
    p.ne03 = ne03;
    p.nrows = ne01 * ne02 * ne03;
    // A mask of extent 1 in dimensions 2 and 3 is shared by all heads and sequences. The strides
    // of 1 are the values the record also gets for a node without a mask.
    p.nb11 = p.nb12 = p.nb13 = 1;
    p.ne12 = p.ne13 = 1;
    p.scale = scale;
    p.max_bias = max_bias;
    return p;
}

// An instance of 0 by 0 means the generic kernel, which takes its column count at run time. Shared
// memory is the row rounded up to a multiple of the block, in floats, plus 128 bytes: 33 columns
// with block 64 need 64 * 4 + 128 = 384. When the row is kept in the destination, just the 128
// bytes remain.
TEST(CudaSoftMaxPlan, PathInstanceAndGeometry) {
    const struct {
        const char * name;
        int64_t ncols, ne01, ne02, ne03;
        bool mask, sinks;
        float scale;
        nabla_cuda_device_entry dev;
        path expect;
        int inst_ncols, inst_block, block;
        size_t nbytes;
        dim3 grid;
        int cols_per_thread;
    } rows[] = {
        {"1 column: block 32, generic", 1, 1, 1, 1, false, false, 1.0f, k_plain, path::shared, 0, 0, 32, 256,
         dim3(1, 1, 1), 0},
        {"33 columns: block 64, generic", 33, 4, 2, 1, false, false, 1.0f, k_plain, path::shared, 0, 0, 64, 384,
         dim3(4, 2, 1), 0},
        {"32 columns: its own instance", 32, 2, 1, 1, true, false, 1.0f, k_plain, path::shared, 32, 32, 32, 256,
         dim3(2, 1, 1), 0},
        {"4096 with a mask: (4096, 1024)", 4096, 7, 12, 2, true, false, 0.125f, k_plain, path::shared, 4096, 1024, 1024,
         16512, dim3(7, 12, 2), 0},
        {"2048: (2048, 1024)", 2048, 3, 1, 1, false, true, 1.0f, k_plain, path::shared, 2048, 1024, 1024, 8320,
         dim3(3, 1, 1), 0},
        {"1000: block 1024, generic", 1000, 1, 1, 1, false, false, 1.0f, k_plain, path::shared, 0, 0, 1024, 4224,
         dim3(1, 1, 1), 0},
        {"a row beyond smpbo, scale 0.5: destination row", 60000, 2, 3, 1, false, false, 0.5f, k_coop, path::dst_row, 0,
         0, 1024, 128, dim3(2, 3, 1), 0},
        {"one long row, cooperative, 1e6 columns", 1000000, 1, 1, 1, false, false, 1.0f, k_coop, path::parallel_cols, 0,
         0, 256, 0, dim3(132, 1, 1), 32},
        {"one long row, cooperative, 1e7 columns", 10000000, 1, 1, 1, false, false, 1.0f, k_coop, path::parallel_cols,
         0, 0, 256, 0, dim3(132, 1, 1), 0},
        {"one long row without cooperative launch", 1000000, 1, 1, 1, false, false, 1.0f, k_plain, path::dst_row, 0, 0,
         1024, 128, dim3(1, 1, 1), 0},
        {"long rows but 8192 per row or fewer", 65536 * 4, 32, 1, 1, false, false, 1.0f, k_coop, path::dst_row, 0, 0,
         1024, 128, dim3(32, 1, 1), 0},
        {"one long row with a mask", 1000000, 1, 1, 1, true, false, 1.0f, k_coop, path::dst_row, 0, 0, 1024, 128,
         dim3(1, 1, 1), 0},
        {"one long row with sinks", 1000000, 1, 1, 1, false, true, 1.0f, k_coop, path::dst_row, 0, 0, 1024, 128,
         dim3(1, 1, 1), 0},
    };
    // The column-parallel path needs one long unscaled row with neither mask nor sinks, and
    // cooperative launch. The later rows each break one condition: 262144 columns over 32 rows is
    // exactly 8192 per row, which is not enough.
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_soft_max_plan plan =
            nabla_cuda_plan_soft_max(params(r.ncols, r.ne01, r.ne02, r.ne03, r.scale, 0.0f), r.mask, r.sinks, r.dev);
        EXPECT_EQ(plan.path, r.expect);
        EXPECT_EQ(plan.inst_ncols, r.inst_ncols);
        EXPECT_EQ(plan.inst_block, r.inst_block);
        EXPECT_EQ(plan.block.x, (unsigned) r.block);
        EXPECT_EQ(plan.nbytes_shared, r.nbytes);
        EXPECT_EQ(plan.grid.x, r.grid.x);
        EXPECT_EQ(plan.grid.y, r.grid.y);
        EXPECT_EQ(plan.grid.z, r.grid.z);
        EXPECT_EQ(plan.cols_per_thread, r.cols_per_thread);
    }
    // max_bias switches the column-parallel path off like a scale does
    const nabla_cuda_soft_max_plan biased =
        nabla_cuda_plan_soft_max(params(1000000, 1, 1, 1, 1.0f, 1.0f), false, false, k_coop);
    // The same row with zero bias is planned as column-parallel in the table above, so the bias
    // alone changes the path. Its 4,000,000 bytes exceed the opt-in memory, which leaves the
    // destination row.
    EXPECT_EQ(biased.path, path::dst_row);
}

// The share is ncols / (nsm * 256) rounded up, then raised to a power of two no larger than 32; a
// bigger share gives 0. For 16385 columns on 16 multiprocessors, 16385 / 4096 rounds up to 5 and
// becomes 8. The pairs 33792/33793 and 1081344/1081345 sit on either side of a limit.
TEST(CudaSoftMaxPlan, ColumnsPerThread) {
    const struct {
        int64_t ncols;
        int nsm;
        int expect;
    } rows[] = {
        {1, 132, 1},       {33792, 132, 1},    {33793, 132, 2}, {1000000, 132, 32}, {1081344, 132, 32},
        {1081345, 132, 0}, {10000000, 132, 0}, {300000, 8, 0},  {65536, 8, 32},     {16385, 16, 8},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_soft_max_cols_per_thread(r.ncols, r.nsm), r.expect) << r.ncols << " on " << r.nsm;
    }
}

nabla_tensor * new_f32(tarn_test::op_ctx & oc, std::vector<int64_t> ne) { return oc.tensor(NABLA_TYPE_F32, ne); }

// Reads the record back from real nodes, once with mask, scale and bias and once with none of
// them, so both the copied values and the defaults are pinned.
TEST(CudaSoftMaxParams, FromNodes) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    nabla_tensor * x = new_f32(oc, {8, 4, 12, 2});
    nabla_tensor * mask = oc.tensor(NABLA_TYPE_F16, {8, 4, 1, 1});
    const nabla_cuda_soft_max_params p = nabla_cuda_soft_max_params_of(nabla_soft_max_ext(c, x, mask, 0.5f, 8.0f));
    EXPECT_EQ(p.n_heads, 12);
    // The largest power of two not above the head count: 12 heads give 8. Heads from this index on
    // use the second slope base.
    EXPECT_EQ(p.n_head_pow2, 8u);
    EXPECT_EQ(p.ncols, 8);
    EXPECT_EQ(p.nrows, 4 * 12 * 2);
    EXPECT_EQ(p.nrows_head, 4);
    EXPECT_EQ(p.ne03, 2);
    // Mask strides are in bytes: 8 columns of 2-byte f16 make 16 per row, and 4 rows make 64 per
    // matrix.
    EXPECT_EQ(p.nb11, 16);
    EXPECT_EQ(p.nb12, 64);
    EXPECT_EQ(p.ne12, 1);
    EXPECT_EQ(p.ne13, 1);
    EXPECT_EQ(p.scale, 0.5f);
    EXPECT_EQ(p.max_bias, 8.0f);
    EXPECT_EQ(p.slope_base0, 0.5f);                // 2^(-8/8)
    EXPECT_FLOAT_EQ(p.slope_base1, 0.70710678f);   // 2^(-4/8)

    // Without a mask the strides and extents fall back to 1 instead of staying 0, and the plain
    // softmax carries scale 1 and bias 0.
    const nabla_cuda_soft_max_params q = nabla_cuda_soft_max_params_of(nabla_soft_max(c, new_f32(oc, {5, 3, 1, 1})));
    EXPECT_EQ(q.n_head_pow2, 1u);
    EXPECT_EQ(q.nb11, 1);
    EXPECT_EQ(q.nb12, 1);
    EXPECT_EQ(q.nb13, 1);
    EXPECT_EQ(q.ne12, 1);
    EXPECT_EQ(q.ne13, 1);
    EXPECT_EQ(q.scale, 1.0f);
    EXPECT_EQ(q.max_bias, 0.0f);
}

// Each abort is matched by its full assertion text, so a different check firing first would fail
// the test.
TEST(CudaSoftMaxParams, FatalChecks) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    nabla_tensor * f16_src = nabla_soft_max(c, oc.tensor(NABLA_TYPE_F16, {8, 2}));
    EXPECT_TRUE(tarn_test::aborts_with([&] { (void) nabla_cuda_soft_max_params_of(f16_src); },
                                       "NABLA_ASSERT(src0->type == NABLA_TYPE_F32) failed"));

    nabla_tensor * dy = new_f32(oc, {8, 2});
    nabla_tensor * y = new_f32(oc, {8, 2});
    nabla_tensor * back = tarn_test::make_node(c, NABLA_OP_SOFT_MAX_BACK, NABLA_TYPE_F32, {8, 2}, {dy, y});
    // Parameter 0 is the scale and parameter 1 the bias. The node is assembled by hand, so both
    // have to be set before the record is read.
    nabla_set_op_params_f32(back, 0, 1.0f);
    nabla_set_op_params_f32(back, 1, 0.0f);
    EXPECT_EQ(nabla_cuda_soft_max_back_scale_of(back), 1.0f);
    // The same node was accepted just above; changing the bias alone ties the abort to that
    // parameter.
    nabla_set_op_params_f32(back, 1, 2.0f);
    EXPECT_TRUE(tarn_test::aborts_with([&] { (void) nabla_cuda_soft_max_back_scale_of(back); },
                                       "NABLA_ASSERT(max_bias == 0.0f) failed"));
}

// The result lands in the node itself, so callers must run this before they read the reference
// with read_f32.
void cpu_compute(nabla_tensor * node) { tarn_test::run_graph(node, 1); }

// ALiBi: ln(p1 / p0) of a zero row with mask [0, 1] is the slope the CPU backend applied.
TEST(CudaSoftMaxSlope, MatchesTheCpuBackend) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    const int n_head = 12;
    const float max_bias = 8.0f;
    nabla_tensor * x = new_f32(oc, {2, 1, n_head, 1});
    nabla_tensor * mask = new_f32(oc, {2, 1, 1, 1});
    // The slope multiplies the mask before it is added to the row. Column 0 therefore gets nothing
    // and column 1 gets exactly one slope.
    tarn_test::write_f32(mask, {0.0f, 1.0f});
    nabla_tensor * sm = nabla_soft_max_ext(c, x, mask, 1.0f, max_bias);
    cpu_compute(sm);
    const std::vector<float> p = tarn_test::read_f32(sm);
    const nabla_cuda_soft_max_params prm = nabla_cuda_soft_max_params_of(sm);
    for (int h = 0; h < n_head; ++h) {
        SCOPED_TRACE(h);
        // Each head owns one row of two columns, hence the index 2 * h. Both probabilities share
        // the same denominator, so it cancels in the ratio and the logarithm returns the bare
        // slope.
        const float cpu_slope = logf(p[2 * h + 1] / p[2 * h]);
        const float slope =
            nabla_cuda_alibi_slope(max_bias, (uint32_t) h, prm.n_head_pow2, prm.slope_base0, prm.slope_base1);
        // The absolute part matters for small slopes: head 7 has 2^-8, about 0.0039, and the
        // logarithm of a ratio so close to 1 loses relative precision.
        EXPECT_NEAR(slope, cpu_slope, 2e-6 + 2e-5 * cpu_slope);
        // heads 0-7: base0^(h+1); heads 8-11: base1^1, ^3, ^5, ^7
        const float expect =
            h < 8 ? powf(prm.slope_base0, (float) (h + 1)) : powf(prm.slope_base1, (float) (2 * (h - 8) + 1));
        // No logarithm is involved here, so the tolerance is purely relative and much tighter.
        // Head 9, for example, expects base1^3 = 2^-1.5, about 0.354.
        EXPECT_NEAR(slope, expect, 4e-7f * expect);
    }
    // With no bias the slope must be 1 whatever the other arguments are, because the kernel
    // multiplies the mask by it in either case.
    EXPECT_EQ(nabla_cuda_alibi_slope(0.0f, 3, 8, 0.5f, 0.7f), 1.0f);
}

// Runs every block and thread of a row-kernel plan on the host: the phases with the block's max
// and sum between them, as the kernel does.
template <typename T>
std::vector<float> host_rows(const nabla_cuda_soft_max_plan & plan, const nabla_cuda_soft_max_params & p,
                             const float * x, const T * mask, const float * sinks) {
    // The fill value cannot come out of a softmax, so a cell that no thread stores shows up as a
    // mismatch.
    std::vector<float> dst((size_t) p.nrows * p.ncols, -12345.0f);
    const int nth = plan.block.x;
    // A specialised instance brings its own column count, which replaces the one in the record.
    // The two must agree, or the phases would cover the wrong part of the row.
    const int64_t ncols = plan.inst_ncols ? plan.inst_ncols : p.ncols;
    EXPECT_EQ(ncols, p.ncols);
    // One block handles one row: grid x is the row within a head, y the head and z the sequence.
    for (uint32_t i03 = 0; i03 < plan.grid.z; ++i03)
        for (uint32_t i02 = 0; i02 < plan.grid.y; ++i02)
            for (uint32_t i01 = 0; i01 < plan.grid.x; ++i01) {
                const nabla_cuda_soft_max_row row =
                    nabla_cuda_soft_max_row_of<T>(p, i01, i02, i03, plan.grid.x, plan.grid.y);
                std::vector<float> shared_vals((size_t) ncols);
                // On the destination-row path the intermediate values live in the output row
                // itself, so the store phase reads and overwrites the same cells. On the shared
                // path they stay in a separate buffer until the store.
                float * vals = plan.path == path::shared ? shared_vals.data() : dst.data() + row.x;
                const float slope =
                    nabla_cuda_alibi_slope(p.max_bias, i02, p.n_head_pow2, p.slope_base0, p.slope_base1);
                float max_val = -INFINITY;
                // All threads must finish loading before any exponential is taken, since each one
                // subtracts the maximum of the whole row. An absent sink is passed as -INFINITY,
                // which can never raise that maximum.
                for (int tid = 0; tid < nth; ++tid) {
                    const float m =
                        nabla_cuda_soft_max_load<T>(tid, nth, ncols, x + row.x, mask ? mask + row.mask : nullptr,
                                                    p.scale, slope, vals, sinks ? sinks[i02] : -INFINITY);
                    max_val = fmaxf(max_val, m);
                }
                float sum = 0.0f;
                for (int tid = 0; tid < nth; ++tid) {
                    sum += nabla_cuda_soft_max_exp(tid, nth, ncols, vals, max_val);
                }
                // The sink joins the sum once per row, after the threads' parts are added. Inside
                // the loop above it would be counted once per thread.
                sum = nabla_cuda_soft_max_sum_with_sink(sum, sinks, i02, max_val);
                // Storing divides by the sum, so it has to wait for the complete value, sink
                // included.
                for (int tid = 0; tid < nth; ++tid) {
                    nabla_cuda_soft_max_store(tid, nth, ncols, vals, dst.data() + row.x, sum);
                }
            }
    return dst;
}

// The allowed error is abs_tol + rel * |want|, so values near zero are judged by the absolute
// part. A failing ASSERT leaves this helper but not the test that called it.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, float rel, float abs_tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // A NaN compares unequal to everything, itself included, so an expected NaN needs its own
        // check. A NaN that was not expected still fails the comparison below.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
            continue;
        }
        ASSERT_NEAR(got[i], want[i], abs_tol + rel * std::fabs(want[i])) << i;
    }
}

// Compares the host phases with the CPU result over both mask types, masks shared or separate per
// head and sequence, sinks, ALiBi, and both places a row's values can live.
TEST(CudaSoftMaxRows, HostRunsMatchTheCpuBackend) {
    const struct {
        const char * name;
        int64_t ncols, ne01, ne02, ne03;
        nabla_type mask_type;   // NABLA_TYPE_COUNT: no mask
        int64_t mask_ne2, mask_ne3;
        bool sinks;
        float scale, max_bias;
        nabla_cuda_device_entry dev;
        path expect;
    } rows[] = {
        {"33 columns, f16 mask shared by all heads, ALiBi, sinks", 33, 3, 12, 2, NABLA_TYPE_F16, 1, 1, true, 0.5f, 8.0f,
         k_plain, path::shared},
        {"4096 columns, f32 mask per head and sequence", 4096, 2, 3, 2, NABLA_TYPE_F32, 3, 2, false, 0.125f, 0.0f,
         k_plain, path::shared},
        {"64 columns, f16 mask per head, sinks", 64, 5, 4, 1, NABLA_TYPE_F16, 4, 1, true, 1.0f, 0.0f, k_plain,
         path::shared},
        {"1 column with a sink", 1, 4, 2, 1, NABLA_TYPE_COUNT, 1, 1, true, 2.0f, 0.0f, k_plain, path::shared},
        {"3000 columns in the destination row (small opt-in memory)", 3000, 2, 2, 1, NABLA_TYPE_F32, 1, 1, false, 0.5f,
         0.0f, device(8192, 4, false), path::dst_row},
        {"1000 columns, no mask", 1000, 3, 1, 1, NABLA_TYPE_COUNT, 1, 1, false, 1.0f, 0.0f, k_plain, path::shared},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc(64u << 20);
        nabla_context * c = oc.ctx();
        nabla_tensor * x = new_f32(oc, {r.ncols, r.ne01, r.ne02, r.ne03});
        tarn_test::fill_random(x, 11, -4.0f, 4.0f);
        nabla_tensor * mask = nullptr;
        if (r.mask_type != NABLA_TYPE_COUNT) {
            // The mask has one row more than the input, so its matrix stride must come from its
            // own shape. With 33 f16 columns and 3 input rows the stride is 66 * 4 = 264 bytes; a
            // stride taken from the input's row count would be 198 and read the wrong rows for
            // later heads.
            mask = oc.tensor(r.mask_type, {r.ncols, r.ne01 + 1, r.mask_ne2, r.mask_ne3});
            tarn_test::fill_random(mask, 12, -3.0f, 0.0f);
        }
        nabla_tensor * sinks = nullptr;
        if (r.sinks) {
            // One sink value per head, shared by all rows and sequences of that head.
            sinks = new_f32(oc, {r.ne02});
            tarn_test::fill_random(sinks, 13, -2.0f, 2.0f);
        }
        nabla_tensor * sm = nabla_soft_max_ext(c, x, mask, r.scale, r.max_bias);
        // Sinks are attached after the node is built and before it is computed, so the reference
        // includes them.
        nabla_soft_max_add_sinks(sm, sinks);
        cpu_compute(sm);
        const std::vector<float> want = tarn_test::read_f32(sm);

        const nabla_cuda_soft_max_params p = nabla_cuda_soft_max_params_of(sm);
        const nabla_cuda_soft_max_plan plan = nabla_cuda_plan_soft_max(p, mask != nullptr, sinks != nullptr, r.dev);
        // Stops if a row no longer reaches the path it is meant to cover. The 3000-column case,
        // for instance, needs 12000 bytes for its values and has just 8192.
        ASSERT_EQ(plan.path, r.expect);
        const float * sk = sinks ? (const float *) sinks->data : nullptr;
        // The mask's element type selects the template. Without a mask the float version runs with
        // a null pointer, which host_rows passes on as null instead of offsetting it.
        const std::vector<float> got =
            mask && mask->type == NABLA_TYPE_F16
                ? host_rows<half>(plan, p, (const float *) x->data, (const half *) mask->data, sk)
                : host_rows<float>(plan, p, (const float *) x->data, mask ? (const float *) mask->data : nullptr, sk);
        expect_close(got, want, 2e-5f, 1e-8f);
    }
}

// With the sink, the maximum is 0.25 and the sum is exp(0.25 - 0.25) = 1, so each masked column
// gives 0 / 1 = 0. Without it the maximum is -INFINITY, and subtracting that from itself gives
// NaN.
TEST(CudaSoftMaxRows, SinksKeepAMaskedRowFinite) {
    nabla_cuda_soft_max_params p = params(4, 1, 1, 1, 1.0f, 0.0f);
    const nabla_cuda_soft_max_plan plan = nabla_cuda_plan_soft_max(p, true, true, k_plain);
    const float x[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float mask[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    const float sink = 0.25f;
    for (float v : host_rows<float>(plan, p, x, mask, &sink)) {
        EXPECT_EQ(v, 0.0f);
    }
    // The plan is reused although it was made with sinks on; the null pointer alone turns them off
    // in the host run.
    for (float v : host_rows<float>(plan, p, x, mask, nullptr)) {
        EXPECT_TRUE(std::isnan(v));
    }
}

// Every block and thread of the column-parallel grid on the host: the three phases with the
// grid's maximum and sum between them.
template <int cpt>
std::vector<float> host_cols(const nabla_cuda_soft_max_plan & plan, const nabla_cuda_soft_max_params & p,
                             const float * x) {
    // The number of threads in the whole grid, which is also the distance between two columns of
    // one thread: with 2 blocks of 256, thread 0 takes columns 0, 512, 1024 and so on.
    const int64_t stride = (int64_t) plan.grid.x * plan.block.x;
    const int64_t ncols = p.ncols;
    std::vector<float> dst((size_t) (p.nrows * ncols), -12345.0f);
    // Each thread keeps up to cpt values between phases. For cpt 0 there is no such storage, so
    // the intermediate values have to pass through the destination row; the single float just
    // gives data() something to point to.
    std::vector<std::vector<float>> vals((size_t) stride, std::vector<float>(cpt > 0 ? cpt : 1));
    for (int64_t r = 0; r < p.ne01 * p.ne02 * p.ne03; ++r) {
        const float * xr = x + r * ncols;
        float * dr = dst.data() + r * ncols;
        float m = -INFINITY;
        // The maximum spans all blocks, not one, so this loop must finish before the exponentials
        // start. The sum below has to be complete before the stores for the same reason.
        for (int64_t g = 0; g < stride; ++g) {
            m = fmaxf(m, nabla_cuda_soft_max_cols_max<cpt>(g, stride, ncols, xr, vals[g].data()));
        }
        float s = 0.0f;
        for (int64_t g = 0; g < stride; ++g) {
            s += nabla_cuda_soft_max_cols_exp<cpt>(g, stride, ncols, xr, vals[g].data(), dr, m);
        }
        for (int64_t g = 0; g < stride; ++g) {
            nabla_cuda_soft_max_cols_store<cpt>(g, stride, ncols, vals[g].data(), dr, s);
        }
    }
    return dst;
}

TEST(CudaSoftMaxCols, HostRunsMatchTheCpuBackend) {
    // on 2 multiprocessors (512 threads) the row lengths pick every columns-per-thread instance
    const struct {
        int64_t ncols, nrows;
        int expect_cpt;
    } rows[] = {{9000, 1, 32}, {16000, 1, 32}, {17000, 1, 0}, {40000, 2, 0}};
    // With 512 threads, 9000 columns need 18 per thread, raised to 32, while 17000 need 34 and
    // fall to 0. The last row puts two rows in dimension 3 to check that each gets its own maximum
    // and sum.
    for (const auto & r : rows) {
        SCOPED_TRACE(r.ncols);
        tarn_test::op_ctx oc(64u << 20);
        nabla_tensor * x = new_f32(oc, {r.ncols, 1, 1, r.nrows});
        tarn_test::fill_random(x, 17, -8.0f, 8.0f);
        nabla_tensor * sm = nabla_soft_max(oc.ctx(), x);
        cpu_compute(sm);
        const nabla_cuda_soft_max_params p = nabla_cuda_soft_max_params_of(sm);
        // An opt-in memory of 4096 bytes is too small for any of these rows, which keeps the
        // shared path out of reach.
        const nabla_cuda_soft_max_plan plan = nabla_cuda_plan_soft_max(p, false, false, device(4096, 2, true));
        ASSERT_EQ(plan.path, path::parallel_cols);
        ASSERT_EQ(plan.cols_per_thread, r.expect_cpt);
        const float * xd = (const float *) x->data;
        // The template argument must equal the planned share, and the assertion above limits that
        // to 0 or 32.
        expect_close(plan.cols_per_thread == 0 ? host_cols<0>(plan, p, xd) : host_cols<32>(plan, p, xd),
                     tarn_test::read_f32(sm), 2e-5f, 1e-9f);
    }
    // the other instances on a wide grid (rows of more than 8192 columns), each with a ragged end
    for (int cpt : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(cpt);
        tarn_test::op_ctx oc(64u << 20);
        const int nsm = 40;
        // The row ends 100 columns short of a full grid, so the last 100 threads hold one column
        // fewer. For a share of 1 that is 10240 - 100 = 10140 columns, and those threads have none
        // at all.
        const int64_t ncols = (int64_t) nsm * 256 * cpt - 100;
        nabla_tensor * x = new_f32(oc, {ncols});
        tarn_test::fill_random(x, 18, -8.0f, 8.0f);
        nabla_tensor * sm = nabla_soft_max(oc.ctx(), x);
        cpu_compute(sm);
        const nabla_cuda_soft_max_params p = nabla_cuda_soft_max_params_of(sm);
        nabla_cuda_soft_max_plan plan = nabla_cuda_plan_soft_max(p, false, false, device(64, nsm, true));
        ASSERT_EQ(plan.cols_per_thread, cpt);
        const float * xd = (const float *) x->data;
        // The share is a compile-time argument, so the loop value has to be mapped to an instance
        // by hand.
        const std::vector<float> got = cpt == 1   ? host_cols<1>(plan, p, xd)
                                       : cpt == 2 ? host_cols<2>(plan, p, xd)
                                       : cpt == 4 ? host_cols<4>(plan, p, xd)
                                       : cpt == 8 ? host_cols<8>(plan, p, xd)
                                                  : host_cols<16>(plan, p, xd);
        expect_close(got, tarn_test::read_f32(sm), 2e-5f, 1e-9f);
    }
}

TEST(CudaSoftMaxBack, HostRunMatchesTheCpuBackend) {
    tarn_test::op_ctx oc;
    // 77 columns do not divide evenly among 32 lanes (2 * 32 + 13), so the lanes carry unequal
    // loads.
    const int64_t ncols = 77, nrows = 6;
    nabla_tensor * dy = new_f32(oc, {ncols, nrows});
    nabla_tensor * y = new_f32(oc, {ncols, nrows});
    tarn_test::fill_random(dy, 21, -1.0f, 1.0f);
    tarn_test::fill_random(y, 22, 0.0f, 0.1f);
    nabla_tensor * back =
        tarn_test::make_node(oc.ctx(), NABLA_OP_SOFT_MAX_BACK, NABLA_TYPE_F32, {ncols, nrows}, {dy, y});
    nabla_set_op_params_f32(back, 0, 0.75f);
    nabla_set_op_params_f32(back, 1, 0.0f);
    cpu_compute(back);
    const std::vector<float> want = tarn_test::read_f32(back);

    const float scale = nabla_cuda_soft_max_back_scale_of(back);
    const float * pdy = (const float *) dy->data;
    const float * py = (const float *) y->data;
    std::vector<float> got((size_t) (ncols * nrows));
    for (int64_t r = 0; r < nrows; ++r) {
        // Each output element uses the dot product of its whole row, so the 32 partial sums are
        // added up before the first element is computed.
        float dot = 0.0f;
        for (int lane = 0; lane < 32; ++lane) {
            dot += nabla_cuda_soft_max_back_dot(lane, (int) ncols, pdy + r * ncols, py + r * ncols);
        }
        for (int64_t col = 0; col < ncols; ++col) {
            got[r * ncols + col] = nabla_cuda_soft_max_back_elem(pdy[r * ncols + col], py[r * ncols + col], dot, scale);
        }
    }
    expect_close(got, want, 1e-5f, 1e-7f);
}

// Every plan names a built kernel; the 28 instances are distinct kernels.
TEST(CudaSoftMaxInstances, EveryPlanResolves) {
    // Holds kernel addresses across all the loops below. A plan that resolves to an address
    // already present does not grow the set, so its size counts distinct kernels.
    std::set<const void *> seen;
    for (nabla_type mask_type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        // Runs past 4096, the largest specialised width checked above, so the generic kernel is
        // also reached from beyond it.
        for (int64_t ncols = 1; ncols <= 4200; ++ncols) {
            const nabla_cuda_soft_max_plan plan =
                nabla_cuda_plan_soft_max(params(ncols, 1, 1, 1, 1.0f, 0.0f), true, false, k_plain);
            const void * k = nabla_cuda_soft_max_kernel_of(plan, mask_type);
            ASSERT_NE(k, nullptr) << ncols;
            seen.insert(k);
        }
        // 200000 floats take 800000 bytes, beyond the opt-in memory, and the scale and mask rule
        // out the column-parallel path.
        const nabla_cuda_soft_max_plan dst_row =
            nabla_cuda_plan_soft_max(params(200000, 1, 1, 1, 0.5f, 0.0f), true, false, k_coop);
        ASSERT_EQ(dst_row.path, path::dst_row);
        ASSERT_NE(nabla_cuda_soft_max_kernel_of(dst_row, mask_type), nullptr);
        seen.insert(nabla_cuda_soft_max_kernel_of(dst_row, mask_type));
    }
    EXPECT_EQ(seen.size(), 20u);   // 9 shared-memory instances and the destination-row one, per mask type
    // The multiprocessor counts are spread so that all shares occur: 8 gives 8, 16 and 32 from
    // 16384 columns on, 132 gives 1, 2 and 4, and a single one gives 0.
    for (int nsm : {1, 8, 132, 300}) {
        // The limit is shifted as a 64-bit value because 2^31 does not fit in an int.
        for (int64_t ncols = 1 << 14; ncols <= ((int64_t) 1 << 31); ncols *= 2) {
            const nabla_cuda_soft_max_plan plan =
                nabla_cuda_plan_soft_max(params(ncols, 1, 1, 1, 1.0f, 0.0f), false, false, device(4096, nsm, true));
            ASSERT_EQ(plan.path, path::parallel_cols);
            const void * k = nabla_cuda_soft_max_kernel_of(plan, NABLA_TYPE_F32);
            ASSERT_NE(k, nullptr) << ncols << " on " << nsm;
            seen.insert(k);
        }
    }
    // These kernels add one set, not one per mask type, because their path is taken without a
    // mask.
    EXPECT_EQ(seen.size(), 27u);   // and the seven column-parallel ones
    ASSERT_NE(nabla_cuda_soft_max_back_kernel(), nullptr);
    // The backward kernel is not chosen by a plan, so it is added by hand; growth from 27 to 28
    // shows that it is distinct from the rest.
    seen.insert(nabla_cuda_soft_max_back_kernel());
    EXPECT_EQ(seen.size(), 28u);
}

}   // namespace
