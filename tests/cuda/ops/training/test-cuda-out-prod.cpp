// OUT_PROD without a GPU: the choice among the single product, the strided-batched calls and the
// pointer arrays, with every argument the plan hands cuBLAS; the pointer kernel's threads run on the
// host; a column-major host product over the plan's arguments (the calls cuBLAS would make) matches
// the CPU backend on every path; the checks in order.
#include "cuda-test-support.h"
#include "ops/training/cuda-out-prod.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// C (m x n, column-major, ldc) = A (m x k, lda) * op(B); op_b T reads B as n x k (ldb), N as k x n.
void host_sgemm(cublasOperation_t op_b, int m, int n, int k, const float * A, int lda, const float * B, int ldb,
                float * C, int ldc) {
    // Overwrites C with the plain product, without scaling or adding to what was there. Cells
    // between m and ldc in a column are left alone.
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
            // Summing in double keeps the reference loop's own rounding well below the tolerance
            // of the comparison.
            double s = 0.0;
            for (int l = 0; l < k; ++l) {
                // The two layouts swap which index walks along a column of B. The size_t cast
                // makes the offset 64-bit before the multiplication, so large matrices do not
                // overflow an int.
                const float b = op_b == CUBLAS_OP_T ? B[j + (size_t) l * ldb] : B[l + (size_t) j * ldb];
                s += (double) A[i + (size_t) l * lda] * b;
            }
            C[i + (size_t) j * ldc] = (float) s;
        }
    }
}

// What the entry's cuBLAS calls compute, from the plan alone.
std::vector<float> run_plan(const nabla_cuda_out_prod_plan & p, const float * a, const float * b, size_t n_dst) {
    // NAN marks cells that no call writes; they then fail the comparison with the CPU result.
    std::vector<float> dst(n_dst, NAN);
    switch (p.path) {
        case NABLA_CUDA_OUT_PROD_SGEMM: host_sgemm(p.op_b, p.m, p.n, p.k, a, p.lda, b, p.ldb, dst.data(), p.ldc); break;
        case NABLA_CUDA_OUT_PROD_STRIDED:
            for (int64_t i3 = 0; i3 < p.ne3; ++i3) {
                // One strided call covers a single dimension-3 index. The offsets pick its first
                // matrices, and the strides, counted in floats, step through dimension 2 from
                // there.
                const nabla_cuda_out_prod_offsets o = nabla_cuda_out_prod_strided_call(p, i3);
                for (int bi = 0; bi < p.batch_count; ++bi) {
                    host_sgemm(p.op_b, p.m, p.n, p.k, a + o.a + bi * p.s02, p.lda, b + o.b + bi * p.s12, p.ldb,
                               dst.data() + o.c + bi * p.s2, p.ldc);
                }
            }
            break;
        case NABLA_CUDA_OUT_PROD_PTRS: {
            // One entry per destination matrix in each array. The thread function fills them from
            // its grid position, and the products below read them back by batch index.
            std::vector<const float *> pa(p.batch_count), pb(p.batch_count);
            std::vector<float *> pc(p.batch_count);
            for (unsigned gx = 0; gx < p.ptrs_grid.x; ++gx) {
                for (unsigned gy = 0; gy < p.ptrs_grid.y; ++gy) {
                    // The grid is rounded up to whole 16 x 16 blocks, so most threads can be idle:
                    // 8 x 2 matrices use 16 of 256. The function itself must skip the positions
                    // outside ne2 and ne3.
                    for (unsigned tx = 0; tx < 16; ++tx) {
                        for (unsigned ty = 0; ty < 16; ++ty) {
                            nabla_cuda_out_prod_ptrs_thread(a, b, dst.data(), pa.data(), pb.data(), pc.data(), p.ne2,
                                                            p.ne3, p.dps2, p.dps3, p.s02, p.s03, p.s12, p.s13, p.s2,
                                                            p.s3, gx * 16 + tx, gy * 16 + ty);
                        }
                    }
                }
            }
            // The products start after the thread loops are done, since each one needs its three
            // pointers in place.
            for (int j = 0; j < p.batch_count; ++j) {
                host_sgemm(p.op_b, p.m, p.n, p.k, pa[j], p.lda, pb[j], p.ldb, pc[j], p.ldc);
            }
            break;
        }
    }
    return dst;
}

// ne02 and ne03 belong to src0, while ne2 and ne3 are shared by src1 and the result. batch_count
// is the expected number of matrices in one call, not in the whole operation.
struct out_prod_row {
    const char * name;
    int64_t ne02, ne03, ne2, ne3;
    bool src1_transposed;
    nabla_cuda_out_prod_path path;
    int batch_count;
};

// The strided rows have ne2 equal to ne02 and count ne2 matrices per call: 8 for ne3 3, repeated
// three times. The pointer rows cover the whole operation at once, so ne2 8 and ne3 2 give a batch
// of 16.
TEST(CudaOutProd, CallChoiceArgumentsAndCpuReference) {
    const std::vector<out_prod_row> rows = {
        {"a single matrix: one Sgemm", 1, 1, 1, 1, false, NABLA_CUDA_OUT_PROD_SGEMM, 1},
        {"ne2 8 = ne02, ne3 3 over ne03 1: three strided calls", 8, 1, 8, 3, false, NABLA_CUDA_OUT_PROD_STRIDED, 8},
        {"dps2 4: pointer arrays", 2, 1, 8, 2, false, NABLA_CUDA_OUT_PROD_PTRS, 16},
        {"ne2 1, ne3 4: pointer arrays", 1, 2, 1, 4, false, NABLA_CUDA_OUT_PROD_PTRS, 4},
        {"a transposed src1", 1, 1, 1, 1, true, NABLA_CUDA_OUT_PROD_SGEMM, 1},
        {"a transposed src1, strided", 3, 1, 3, 2, true, NABLA_CUDA_OUT_PROD_STRIDED, 3},
    };
    // Three different sizes, so a swapped m, n or k cannot go unnoticed.
    const int64_t ne00 = 5, ne01 = 4, ne10 = 3;
    for (const out_prod_row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(8);
        nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, ne00, ne01, r.ne02, r.ne03);
        nabla_tensor * b_store = r.src1_transposed
                                     ? nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, ne01, ne10, r.ne2, r.ne3)
                                     : nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, ne10, ne01, r.ne2, r.ne3);
        // The transposed case is a view on b_store with its first two dimensions exchanged. Both
        // share the same data, so filling the store below also fills the view.
        nabla_tensor * b = r.src1_transposed ? nabla_transpose(ctx.get(), b_store) : b_store;
        nabla_tensor * node = nabla_out_prod(ctx.get(), a, b);
        std::mt19937 rng(43);
        tarn_test::fill_uniform(a, rng);
        tarn_test::fill_uniform(b_store, rng);
        tarn_test::cpu_compute(ctx.get(), node);
        const nabla_cuda_out_prod_plan p = nabla_cuda_plan_out_prod(node);
        EXPECT_EQ(p.path, r.path);
        EXPECT_EQ(p.batch_count, r.batch_count);
        EXPECT_EQ(p.m, ne00);
        EXPECT_EQ(p.n, ne10);
        EXPECT_EQ(p.k, ne01);
        EXPECT_EQ(p.lda, ne00);
        EXPECT_EQ(p.ldc, ne00);
        EXPECT_EQ(p.op_b, r.src1_transposed ? CUBLAS_OP_N : CUBLAS_OP_T);
        // The leading dimension comes from whichever stride is not the packed one. Untransposed,
        // nb[1] is 3 * 4 bytes and gives 3; transposed, nb[0] is 4 * 4 bytes and gives 4.
        EXPECT_EQ(p.ldb, (int) ((r.src1_transposed ? b->nb[0] : b->nb[1]) / 4));
        // Selects the strided row whose src0 has a single dimension-3 matrix. That matrix is
        // reused for all three calls, so its offset stays 0 while src1 and the result advance.
        if (r.path == NABLA_CUDA_OUT_PROD_STRIDED && r.ne3 == 3) {
            for (int64_t i3 = 0; i3 < 3; ++i3) {
                const nabla_cuda_out_prod_offsets o = nabla_cuda_out_prod_strided_call(p, i3);
                EXPECT_EQ(o.a, 0);   // src0's only dimension-3 matrix
                EXPECT_EQ(o.b, i3 * p.s13);
                EXPECT_EQ(o.c, i3 * p.s3);
            }
            EXPECT_EQ(p.s02, ne00 * ne01);
        }
        if (r.path == NABLA_CUDA_OUT_PROD_PTRS) {
            EXPECT_EQ(p.ptrs_block.x, 16u);
            EXPECT_EQ(p.ptrs_block.y, 16u);
            // Rounded up, so that 8 matrices still get one block of 16 threads.
            EXPECT_EQ(p.ptrs_grid.x, (unsigned) ((r.ne2 + 15) / 16));
            EXPECT_EQ(p.ptrs_grid.y, (unsigned) ((r.ne3 + 15) / 16));
        }
        const std::vector<float> got =
            run_plan(p, (const float *) a->data, (const float *) b->data, (size_t) nabla_nelements(node));
        // Rebuilding the result from the plan alone checks its pointers, strides and operation
        // together, which the single field checks above cannot do.
        tarn_test::expect_close(node, got.data(), 1e-5f);
    }
    EXPECT_NE(nabla_cuda_out_prod_ptrs_kernel(), nullptr);
}

TEST(CudaOutProd, PointerArraysBroadcastSrc0) {
    // Made-up addresses are enough because the thread function computes pointers without reading
    // through them.
    const float * src0 = (const float *) 0x10000;
    const float * src1 = (const float *) 0x20000;
    float * dst = (float *) 0x30000;
    std::vector<const float *> pa(8), pb(8);
    std::vector<float *> pc(8);
    for (int64_t i2 = 0; i2 < 8; ++i2) {
        nabla_cuda_out_prod_ptrs_thread(src0, src1, dst, pa.data(), pb.data(), pc.data(), 8, 1, 4, 1, 100, 0, 10, 0,
                                        1000, 0, i2, 0);
    }
    // threads outside the grid's extent write nothing
    nabla_cuda_out_prod_ptrs_thread(src0, src1, dst, pa.data(), pb.data(), pc.data(), 8, 1, 4, 1, 100, 0, 10, 0, 1000,
                                    0, 8, 0);
    for (int i2 = 0; i2 < 8; ++i2) {
        // dps2 is 4, so src0's index is i2 / 4: threads 0 to 3 share the first matrix and 4 to 7
        // the second, 100 floats further on. src1 and the result advance with each thread.
        EXPECT_EQ(pa[i2], src0 + (i2 < 4 ? 0 : 100));
        EXPECT_EQ(pb[i2], src1 + i2 * 10);
        EXPECT_EQ(pc[i2], dst + i2 * 1000);
    }
}

// spoil damages a valid node in place, and message is the assertion text expected to stop the plan
// first.
struct check_row {
    const char * name;
    std::function<void(nabla_tensor *)> spoil;
    std::string message;
};

TEST(CudaOutProd, AssertionOrder) {
    const std::vector<check_row> rows = {
        {"f16 src0", [](nabla_tensor * n) { n->src[0]->type = NABLA_TYPE_F16; },
         assert_text("src0->type == NABLA_TYPE_F32")},
        {"f16 src1", [](nabla_tensor * n) { n->src[1]->type = NABLA_TYPE_F16; },
         assert_text("src1->type == NABLA_TYPE_F32")},
        {"f16 dst", [](nabla_tensor * n) { n->type = NABLA_TYPE_F16; }, assert_text("dst->type == NABLA_TYPE_F32")},
        {"reduction length (and dst rows)",
         [](nabla_tensor * n) {
             // Breaks two conditions at once. The expected text names the reduction length, which
             // fixes that check as coming before the one on the result's rows.
             n->src[1]->ne[1] = 9;
             n->ne[0] = 1;
         },
         assert_text("ne01 == ne11")},
        {"dst rows", [](nabla_tensor * n) { n->ne[0] = 1; }, assert_text("ne0 == ne00")},
        {"dst columns", [](nabla_tensor * n) { n->ne[1] = 1; }, assert_text("ne1 == ne10")},
        {"dimension 2 ratio", [](nabla_tensor * n) { n->ne[2] = 3; }, assert_text("ne2 % src0->ne[2] == 0")},
        {"dimension 3 ratio", [](nabla_tensor * n) { n->ne[3] = 3; }, assert_text("ne3 % src0->ne[3] == 0")},
        {"src1 dimension 2", [](nabla_tensor * n) { n->src[1]->ne[2] = 4; }, assert_text("ne2 == src1->ne[2]")},
        {"src1 dimension 3", [](nabla_tensor * n) { n->src[1]->ne[3] = 4; }, assert_text("ne3 == src1->ne[3]")},
        {"neither src1 dimension packed", [](nabla_tensor * n) { n->src[1]->nb[0] = 8; },
         assert_text("(src1_T ? nb11 : nb10) == sizeof(float)")},
    };
    for (const check_row & r : rows) {
        SCOPED_TRACE(r.name);
        // Each row builds a fresh valid node, so damage from one case cannot reach the next.
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 5, 4, 2, 2);
        nabla_tensor * b = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 3, 4, 2, 2);
        nabla_tensor * node = nabla_out_prod(ctx.get(), a, b);
        r.spoil(node);
        expect_fatal([&] { nabla_cuda_plan_out_prod(node); }, r.message);
    }
    // the pointer-array path's batch limits: no dimension-3 matrix, and more matrices than an int counts
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * none = nabla_out_prod(ctx.get(), nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 5, 4, 2, 1),
                                         nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 3, 4, 4, 1));
    // Both extents become 0 together, so the equality with src1 and the ratio check (0 % 1 == 0)
    // still pass and the plan gets as far as the batch limit.
    none->ne[3] = none->src[1]->ne[3] = 0;
    expect_fatal([&] { nabla_cuda_plan_out_prod(none); }, assert_text("ne3 > 0"));
    // 65536 * 32768 is 2^31, one more than an int can hold. The check divides instead of
    // multiplying: 2147483647 / 32768 is 65535, which is below 65536. src0 has 2 matrices in
    // dimension 2, so the pointer path is the one taken.
    nabla_tensor * many = nabla_out_prod(ctx.get(), nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 5, 4, 2, 1),
                                         nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 3, 4, 1 << 16, 1 << 15));
    expect_fatal([&] { nabla_cuda_plan_out_prod(many); },
                 assert_text("ne2 <= (int64_t) std::numeric_limits<int>::max() / ne3"));
}

}   // namespace
