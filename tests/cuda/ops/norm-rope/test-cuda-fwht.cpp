// The Hadamard-rotated product without a GPU: the butterflies the kernels run, on the host against
// a double-precision Walsh-Hadamard transform and the CPU backend's product with the stored
// matrix; the threads' split of each stage; the launch plan; which nodes take the path; the entry's
// declines and its fatal shape check; and the 16 instances.
#include "cuda-test-support.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "ops/norm-rope/cuda-fwht-threads.h"
#include "ops/norm-rope/cuda-fwht.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The eight powers of two the plan accepts as a row length. With the two row types, f32 and f16,
// they make the 16 instances counted in SixteenInstances, so adding a size here changes that count
// too.
const int all_sizes[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192};

// (1/sqrt(n)) H_n x with H_n(i, j) = (-1)^popcount(i & j), in double.
std::vector<double> reference_wht(const std::vector<float> & x) {
    // Direct O(n * n) sum that shares no code with the butterflies, so an error in their pairing
    // cannot hide in the reference.
    const size_t n = x.size();
    std::vector<double> y(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // The sign comes from the parity of the bits i and j have in common. For i = 3, j = 1
            // one bit is shared and x[j] is subtracted; for i = 3, j = 3 two bits are shared and
            // it is added.
            s += (__builtin_popcountll(i & j) & 1) ? -(double) x[j] : (double) x[j];
        }
        y[i] = s / std::sqrt((double) n);
    }
    return y;
}

// What a kernel computes for a row: the stages split over n_threads (run one after another, as
// their pairs are disjoint), then the scale on store.
std::vector<float> kernel_row(std::vector<float> v, int n_threads) {
    // v is taken by value, so the in-place stages leave the caller's row as it was and the same x
    // can be run again with another thread count.
    const int n = (int) v.size();
    // h is the distance between the two elements of a pair and doubles from 1 to n / 2, which
    // gives log2(n) stages: 7 for n = 128. Every thread's share of a stage has to be done before h
    // doubles, because the next stage reads what this one wrote.
    for (int h = 1; h < n; h <<= 1) {
        for (int t = 0; t < n_threads; ++t) {
            nabla_cuda_fwht_stage(v.data(), n, h, t, n_threads);
        }
    }
    // Only the scale is wanted from the plan, so a row count of 1 serves for every n; zero rows
    // would give a plan with no kernel.
    const float scale = nabla_cuda_plan_fwht(n, 1).scale;
    for (float & e : v) {
        e *= scale;
    }
    return v;
}

// Follows the split LaunchPlan checks: rows of up to 512 elements belong to one warp, longer ones
// to a whole block. If the plan's threshold moves, this has to move with it, or the host runs a
// split that the kernels do not use.
int threads_of(int n) { return n <= 512 ? nabla_cuda_fwht_warp_size : nabla_cuda_fwht_block_threads; }

// Random input with a fixed seed, so a failure repeats. The sum of absolute values is gathered
// while filling because the error bound scales with it.
TEST(CudaFwht, ButterflyIsTheNormalisedTransform) {
    std::mt19937 rng(203);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n : all_sizes) {
        SCOPED_TRACE(n);
        std::vector<float> x((size_t) n);
        double abs_sum = 0.0;
        for (float & e : x) {
            e = u(rng);
            abs_sum += std::fabs(e);
        }
        const std::vector<double> want = reference_wht(x);
        const std::vector<float> got = kernel_row(x, threads_of(n));
        // each output adds every input through log2(n) rounded stages
        const double tol = 2.0 * std::log2((double) n) * FLT_EPSILON * abs_sum / std::sqrt((double) n);
        // For n = 128 the absolute values add up to about 64, so the bound is near 2 * 7 * 1.19e-7
        // * 64 / 11.3, or 9.4e-6.
        int bad = 0;
        for (int i = 0; i < n; ++i) {
            // Written as a negated <= so that a NaN counts as bad. The increment runs for each bad
            // element, while only the first three are printed.
            if (!(std::fabs(got[(size_t) i] - want[(size_t) i]) <= tol) && bad++ < 3) {
                ADD_FAILURE() << "element " << i << ": want " << want[(size_t) i] << " got " << got[(size_t) i];
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

// Ones add up to n in element 0, and n / sqrt(n) is sqrt(n). Every other row of H has as many
// minus as plus signs, and sums of whole numbers up to 8192 are exact in float, so the rest must
// be exactly zero with no tolerance.
TEST(CudaFwht, RowOfOnesGivesSqrtNThenZeros) {
    for (int n : all_sizes) {
        SCOPED_TRACE(n);
        const std::vector<float> got = kernel_row(std::vector<float>((size_t) n, 1.0f), threads_of(n));
        EXPECT_NEAR(got[0], std::sqrt((double) n), 2.0 * FLT_EPSILON * std::sqrt((double) n));
        for (int i = 1; i < n; ++i) {
            ASSERT_EQ(got[(size_t) i], 0.0f) << i;
        }
    }
    // The expected value written out for one length with the warp's 32 threads: sqrt(128) is about
    // 11.3137.
    const std::vector<float> got = kernel_row(std::vector<float>(128, 1.0f), 32);
    EXPECT_FLOAT_EQ(got[0], std::sqrt(128.0f));
}

// Any split of the stages over threads gives the one-thread transform bit for bit.
TEST(CudaFwht, ThreadSplitIsExact) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int n : all_sizes) {
        SCOPED_TRACE(n);
        std::vector<float> x((size_t) n);
        for (float & e : x) {
            e = u(rng);
        }
        std::vector<float> whole = x;
        // The row function runs all the stages on one thread but does not scale, so the scale is
        // applied here before comparing with kernel_row, which has already applied the plan's.
        nabla_cuda_fwht_row(whole.data(), n);
        const float scale = 1.0f / std::sqrt((float) n);
        for (float & e : whole) {
            e *= scale;
        }
        for (int threads : {1, 32, 256}) {
            // A stage has n / 2 pairs, so more threads than that would leave some with nothing to
            // do. For n = 64 there are 32 pairs and the 256-thread split is skipped; 512 is the
            // shortest row that runs it.
            if (threads <= n / 2) {
                EXPECT_EQ(kernel_row(x, threads), whole) << threads << " threads";
            }
        }
    }
}

// The flagged product of the CPU backend with H_n / sqrt(n) stored: f32 rows and f16 rows (read as
// the kernels read them).
TEST(CudaFwht, AgreesWithTheStoredMatrixProduct) {
    // H_n is symmetric, since i & j equals j & i, so it does not matter which index of the stored
    // matrix is the row and which the column.
    const int n = 128;
    const int rows = 5;
    for (nabla_type xt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        SCOPED_TRACE(nabla_type_name(xt));
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
        nabla_context * c = ctx.get();
        nabla_tensor * h = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                ((float *) h->data)[i * n + j] =
                    ((__builtin_popcount((unsigned) (i & j)) & 1) ? -1.0f : 1.0f) / std::sqrt((float) n);
            }
        }
        nabla_tensor * x = nabla_new_tensor_2d(c, xt, n, rows);
        std::mt19937 rng(11);
        tarn_test::fill_uniform(x, rng, -1.0f, 1.0f);
        nabla_tensor * y = nabla_mul_mat(c, h, x);
        // The flag value 1 is what marks the matrix as a Hadamard one for the fast path;
        // WhichNodesApply shows that 0 and 2 do not. The CPU backend is then run on that same
        // flagged node.
        nabla_mul_mat_set_flag(y, 1);
        EXPECT_TRUE(nabla_cuda_mul_mat_fwht_applies(y));
        tarn_test::cpu_compute(c, y);
        for (int r = 0; r < rows; ++r) {
            std::vector<float> row((size_t) n);
            for (int i = 0; i < n; ++i) {
                // f16 elements go through the kernels' own conversion, so the butterflies start
                // from the values a kernel would load.
                row[(size_t) i] = xt == NABLA_TYPE_F16
                                      ? nabla_cuda_elem_to_f32<NABLA_TYPE_F16>(((const half *) x->data)[r * n + i])
                                      : ((const float *) x->data)[r * n + i];
            }
            tarn_test::expect_close(NABLA_TYPE_F32, (const float *) y->data + r * n, kernel_row(row, 32).data(), n,
                                    2e-3f);
        }
    }
}

// A warp block is 32 threads by 4 rows, so its grid is nrows / 4 rounded up: 10 rows need 3 blocks
// and 5 rows need 2. A block kernel takes one row per block, so 7 rows need 7.
TEST(CudaFwht, LaunchPlan) {
    struct row {
        const char * name;
        int n;
        int64_t nrows;
        nabla_cuda_fwht_kernel kernel;
        unsigned grid;
        unsigned block_x, block_y;
    };
    // The grid may not pass INT32_MAX. At one row per block 2^31 rows are one too many and the
    // plan names no kernel, while at four rows per block 4 * INT32_MAX rows just fit.
    const row rows[] = {
        {"128 one row", 128, 1, nabla_cuda_fwht_kernel::warp, 1, 32, 4},
        {"256 ten rows", 256, 10, nabla_cuda_fwht_kernel::warp, 3, 32, 4},
        {"64 four rows", 64, 4, nabla_cuda_fwht_kernel::warp, 1, 32, 4},
        {"512 five rows", 512, 5, nabla_cuda_fwht_kernel::warp, 2, 32, 4},
        {"1024 one row", 1024, 1, nabla_cuda_fwht_kernel::block, 1, 256, 1},
        {"2048 seven rows (f16 rows alike)", 2048, 7, nabla_cuda_fwht_kernel::block, 7, 256, 1},
        {"8192 three rows", 8192, 3, nabla_cuda_fwht_kernel::block, 3, 256, 1},
        {"96", 96, 8, nabla_cuda_fwht_kernel::none, 0, 0, 0},
        {"16384", 16384, 8, nabla_cuda_fwht_kernel::none, 0, 0, 0},
        {"32", 32, 8, nabla_cuda_fwht_kernel::none, 0, 0, 0},
        {"no rows", 128, 0, nabla_cuda_fwht_kernel::none, 0, 0, 0},
        {"rows beyond the grid", 1024, (int64_t) 1 << 31, nabla_cuda_fwht_kernel::none, 0, 0, 0},
        {"warp rows at the grid limit", 64, (int64_t) 4 * INT32_MAX, nabla_cuda_fwht_kernel::warp, INT32_MAX, 32, 4},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_fwht_plan p = nabla_cuda_plan_fwht(r.n, r.nrows);
        EXPECT_EQ(p.kernel, r.kernel);
        EXPECT_EQ(p.grid.x, r.grid);
        EXPECT_EQ(p.block.x, r.block_x);
        EXPECT_EQ(p.block.y, r.block_y);
        // A plan without a kernel is held only to a zero grid and block here; its remaining
        // dimensions and counts are not part of the contract.
        if (r.kernel != nabla_cuda_fwht_kernel::none) {
            EXPECT_EQ(p.grid.y, 1u);
            EXPECT_EQ(p.grid.z, 1u);
            EXPECT_EQ(p.block.z, 1u);
            EXPECT_EQ(p.nrows, r.nrows);
            EXPECT_EQ(p.n, r.n);
        }
        // Checked for rows without a kernel as well, and for exact equality: ThreadSplitIsExact
        // computes the scale with this same expression and would fail on a difference in the last
        // bit.
        EXPECT_EQ(p.scale, 1.0f / std::sqrt((float) r.n));
    }
}

// Every (type, n) the plan can name has an instance: 16 distinct kernels.
TEST(CudaFwht, SixteenInstances) {
    std::set<const void *> kernels;
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        for (int n : all_sizes) {
            EXPECT_NE(nabla_cuda_fwht_launcher(t, n), nullptr) << nabla_type_name(t) << " " << n;
            kernels.insert(nabla_cuda_fwht_kernel_of(t, n));
        }
    }
    // A null from a failed lookup is taken out first, so it cannot stand in for one of the 16
    // kernels. Two entries sharing a kernel would also bring the count below 16.
    kernels.erase(nullptr);
    EXPECT_EQ(kernels.size(), 16u);
    EXPECT_EQ(nabla_cuda_fwht_launcher(NABLA_TYPE_BF16, 128), nullptr);
    EXPECT_EQ(nabla_cuda_fwht_launcher(NABLA_TYPE_F32, 96), nullptr);
    EXPECT_EQ(nabla_cuda_fwht_kernel_of(NABLA_TYPE_F16, 16384), nullptr);
}

// Builds nodes that are inspected but not computed. They belong to ctx, so the struct has to
// outlive the pointers it hands out.
struct product_nodes {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);

    // A MUL_MAT of an n x n matrix of type w by rows of type x, flagged as given.
    nabla_tensor * product(nabla_type w, nabla_type x, int n = 128, int64_t rows = 10, int32_t flag = 1) {
        nabla_tensor * h = nabla_new_tensor_2d(ctx.get(), w, n, n);
        nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), x, n, rows);
        nabla_tensor * y = nabla_mul_mat(ctx.get(), h, a);
        nabla_mul_mat_set_flag(y, flag);
        return y;
    }
};

TEST(CudaFwht, WhichNodesApply) {
    product_nodes g;
    nabla_context * c = g.ctx.get();
    nabla_tensor * strided = g.product(NABLA_TYPE_F32, NABLA_TYPE_F32);
    // Each bad node starts as one that applies and has a single field changed, so just one
    // condition can reject it. Here the rows are 128 floats, 512 bytes, laid 1024 bytes apart.
    strided->src[1] = nabla_view_2d(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 10), 128, 10, 256 * 4, 0);
    nabla_tensor * other_shape = g.product(NABLA_TYPE_F32, NABLA_TYPE_F32);
    other_shape->src[1] = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 128, 11);
    nabla_tensor * not_mul_mat = g.product(NABLA_TYPE_F32, NABLA_TYPE_F32);
    not_mul_mat->op = NABLA_OP_OUT_PROD;
    nabla_tensor * f16_result = g.product(NABLA_TYPE_F32, NABLA_TYPE_F32);
    f16_result->type = NABLA_TYPE_F16;
    const struct {
        const char * name;
        nabla_tensor * node;
        bool applies;
    } rows[] = {
        {"f32 rows", g.product(NABLA_TYPE_F32, NABLA_TYPE_F32), true},
        {"f16 rows", g.product(NABLA_TYPE_F32, NABLA_TYPE_F16), true},
        {"any row length", g.product(NABLA_TYPE_F32, NABLA_TYPE_F32, 96), true},
        {"not flagged", g.product(NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 10, 0), false},
        {"flag 2", g.product(NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 10, 2), false},
        {"f16 matrix", g.product(NABLA_TYPE_F16, NABLA_TYPE_F32), false},
        {"bf16 rows", g.product(NABLA_TYPE_F32, NABLA_TYPE_BF16), false},
        {"strided rows", strided, false},
        {"rows of another shape", other_shape, false},
        {"not a product", not_mul_mat, false},
        {"f16 result", f16_result, false},
    };
    // Row length is not part of this predicate: 96 applies here, and the entry itself declines it,
    // as EntryDeclinesWithoutLaunching checks.
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_mul_mat_fwht_applies(r.node), r.applies) << r.name;
    }
}

// The declines return before any CUDA call, so they run here; a launch would need a device.
TEST(CudaFwht, EntryDeclinesWithoutLaunching) {
    product_nodes g;
    nabla_context * c = g.ctx.get();
    nabla_backend_cuda_context ctx(0);
    struct row {
        const char * name;
        nabla_type src_type;
        int64_t n;
        nabla_type dst_type;
    };
    const row rows[] = {
        {"row length 96", NABLA_TYPE_F32, 96, NABLA_TYPE_F32},
        {"row length 16384", NABLA_TYPE_F32, 16384, NABLA_TYPE_F32},
        {"f16 rows of 96", NABLA_TYPE_F16, 96, NABLA_TYPE_F32},
        {"bf16 rows", NABLA_TYPE_BF16, 128, NABLA_TYPE_F32},
        {"f16 result", NABLA_TYPE_F32, 128, NABLA_TYPE_F16},
    };
    // The tensors carry made-up addresses, which is enough because a decline has to come before
    // the data is touched. Source and destination have the same shape in every row, so the fatal
    // shape check stays out of the way.
    for (const row & r : rows) {
        nabla_tensor * src = tarn_test::fake_data(nabla_new_tensor_2d(c, r.src_type, r.n, 4));
        nabla_tensor * dst = tarn_test::fake_data(nabla_new_tensor_2d(c, r.dst_type, r.n, 4), 0x200000);
        EXPECT_FALSE(nabla_cuda_mul_mat_fwht(ctx, src, dst)) << r.name;
    }
    nabla_tensor * base = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 4);
    nabla_tensor * strided = tarn_test::fake_data(nabla_view_2d(c, base, 128, 4, 256 * 4, 0));
    nabla_tensor * dst = tarn_test::fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 128, 4), 0x200000);
    EXPECT_FALSE(nabla_cuda_mul_mat_fwht(ctx, strided, dst));
}

// Both tensors are dense f32 with a row length that has a kernel, so no reason to decline applies.
// Only the row counts differ, 4 against 5, and that has to stop the program instead of returning
// false.
TEST(CudaFwht, ShapeMismatchIsFatal) {
    tarn_test::expect_fatal(
        [] {
            product_nodes g;
            nabla_backend_cuda_context ctx(0);
            nabla_tensor * src = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 128, 4);
            nabla_tensor * dst = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 128, 5);
            nabla_cuda_mul_mat_fwht(ctx, src, dst);
        },
        tarn_test::assert_text("nabla_are_same_shape(src, dst)"));
}

}   // namespace
