// SOLVE_TRI, TRI and FILL without a GPU: the solve's path, instance and geometry by size, the
// cuBLAS sequence over a fake runtime (the copy, the pointer arrays, the math-mode switch around
// the batched solve, nothing for no batch), the packed-layout rule of the support answer; TRI's
// split by tri type and its per-thread rule run on the host against the CPU backend; FILL's host
// conversion and fatal checks; every instance a plan can name is built.
#include "cuda-test-support.h"
#include "ops/recurrent/cuda-solve-tri.h"
#include "ops/recurrent/cuda-tri-fill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// A SOLVE_TRI node over records only: A (n, n, ne2, ne3), B and X (k, n, ne2, ne3).
nabla_tensor * solve_tri_node(nabla_context * c, int64_t n, int64_t k, int64_t ne2 = 2, int64_t ne3 = 3) {
    // ne[0] is the contiguous dimension, so B and X hold n rows of k values and A holds n rows of
    // n. The default ne2 and ne3 give 2 * 3 = 6 systems, the count the geometry test expects as
    // grid.x.
    nabla_tensor * A = nabla_new_tensor_4d(c, NABLA_TYPE_F32, n, n, ne2, ne3);
    nabla_tensor * B = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k, n, ne2, ne3);
    nabla_tensor * X = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k, n, ne2, ne3);
    X->op = NABLA_OP_SOLVE_TRI;
    X->src[0] = A;
    X->src[1] = B;
    return X;
}

struct solve_row {
    const char * name;
    int n, k;
    bool fast;
    int fixed_k;   // the fixed instance's column count, 0 for the run-time one
};

TEST(CudaSolveTri, PathInstanceAndGeometry) {
    std::vector<solve_row> rows;
    for (int k : {1, 2, 4, 6, 8, 10, 12, 14, 16, 32}) {
        rows.push_back({"n 64, an unrolled column count", 64, k, true, k});
    }
    rows.push_back({"n 64 with k 3: run-time", 64, 3, true, 0});
    rows.push_back({"n 20: run-time", 20, 5, true, 0});
    // 32 does have a fixed instance, but that one goes with n 64; at n 20 the run-time kernel has
    // to be chosen, so matching k alone is not enough.
    rows.push_back({"n 20 with k 32: run-time", 20, 32, true, 0});
    rows.push_back({"n 1", 1, 1, true, 0});
    // The two cuBLAS rows sit one past each limit: n 65 with the smallest k, then k 33 with n
    // still at 64. Either one alone must leave the fast path.
    rows.push_back({"n 65: cuBLAS", 65, 1, false, 0});
    rows.push_back({"k 33: cuBLAS", 64, 33, false, 0});
    for (const solve_row & r : rows) {
        SCOPED_TRACE(std::string(r.name) + " k " + std::to_string(r.k));
        auto ctx = tarn_test::make_ctx(1, true);
        const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(solve_tri_node(ctx.get(), r.n, r.k));
        EXPECT_EQ(p.fast, r.fast);
        EXPECT_EQ(p.ne02, 2);
        EXPECT_EQ(p.ne03, 3);
        if (!r.fast) {
            continue;
        }
        // A fixed instance has its sizes compiled in, so the plan reports n and k as 0 and names
        // the kernel by index. The index is asserted first, since a negative one would read before
        // the start of the table.
        if (r.fixed_k != 0) {
            ASSERT_GE(p.instance, 0);
            EXPECT_EQ(nabla_cuda_solve_tri_fixed_k[p.instance], r.fixed_k);
            EXPECT_EQ(p.n, 0);
            EXPECT_EQ(p.k, 0);
        } else {
            EXPECT_EQ(p.instance, -1);
            EXPECT_EQ(p.n, r.n);
            EXPECT_EQ(p.k, r.k);
        }
        // One block per system, 2 * 3 = 6, and 32 by k threads in a block, so k 14 gives 32 * 14 =
        // 448.
        EXPECT_EQ(p.grid.x, 6u);
        EXPECT_EQ(p.block.x, 32u);
        EXPECT_EQ(p.block.y, (unsigned) r.k);
        EXPECT_EQ(p.block.z, 1u);
    }
}

// The cuBLAS path over a fake runtime that records its calls and fills the pointer arrays with the
// host copy of get_batch_pointers' thread.
struct recorded {
    std::vector<std::string> calls;
    void * copy_dst = nullptr;
    const void * copy_src = nullptr;
    size_t copy_bytes = 0;
    unsigned blocks = 0;
    nabla_cuda_strsm_batched_desc desc = {};
    std::vector<const float *> A_ptrs;
    std::vector<float *> X_ptrs;
    int fail_strsm = 0;
};
// The fakes capture nothing and share this one record. Each case resets it before its solve, or
// the calls of the case before would still be in the list.
recorded rec;

const nabla_cuda_solve_tri_blas_api fake_api = {
    [](void * dst, const void * src, size_t bytes, cudaStream_t) {
        rec.calls.push_back("copy");
        rec.copy_dst = dst;
        rec.copy_src = src;
        rec.copy_bytes = bytes;
        return 0;
    },
    [](const float * A, float * X, const float ** A_ptrs, float ** X_ptrs, int64_t ne02, int64_t count, uint64_t nbA2,
       uint64_t nbA3, uint64_t nbX2, uint64_t nbX3, unsigned blocks, cudaStream_t) {
        rec.calls.push_back("pointers");
        rec.blocks = blocks;
        // Each thread of each block runs, as on the device. 600 batches need 3 blocks, which makes
        // 768 threads, so 168 of them have a t past the last batch; count is passed along for
        // that.
        for (int64_t t = 0; t < (int64_t) blocks * 256; ++t) {
            nabla_cuda_solve_tri_batch_ptrs_thread(t, A, X, A_ptrs, X_ptrs, ne02, count, nbA2, nbA3, nbX2, nbX3);
        }
        rec.A_ptrs.assign(A_ptrs, A_ptrs + count);
        rec.X_ptrs.assign(X_ptrs, X_ptrs + count);
        return 0;
    },
    [](cublasHandle_t, cublasMath_t mode) {
        rec.calls.push_back(mode == CUBLAS_DEFAULT_MATH          ? "math default"
                            : mode == CUBLAS_TF32_TENSOR_OP_MATH ? "math tf32"
                                                                 : "math other");
        return 0;
    },
    [](cublasHandle_t, const nabla_cuda_strsm_batched_desc & d, const float * const *, float * const *) {
        rec.calls.push_back("strsm");
        // The call is recorded before the status is returned, so a failing solve is logged like a
        // good one. The pointer arrays are ignored here, having been captured in the pointer step.
        rec.desc = d;
        return rec.fail_strsm;
    },
};

// Host memory for the pointer arrays, counted.
struct host_pool : nabla_cuda_pool {
    int allocs = 0;
    void * alloc(size_t size, size_t * actual_size) override {
        ++allocs;
        *actual_size = size;
        return std::malloc(size + 8);
    }
    void free(void * ptr, size_t) override { std::free(ptr); }
};

TEST(CudaSolveTri, CublasSequence) {
    static float a[1], b[1], x[1];   // addresses only
    // Strides count floats, not bytes, since they are added to float pointers below. One A is 70 *
    // 70 = 4900 floats and 300 of them make the outer stride; B and X take 3 * 70 = 210 per
    // system.
    const nabla_cuda_solve_tri_strides s = {70 * 70, 70 * 70 * 300, 3 * 70, 3 * 70 * 300, 3 * 70, 3 * 70 * 300};
    cublasHandle_t handle = (cublasHandle_t) 0x1234;
    {
        rec = {};
        host_pool pool;
        solve_tri_f32_cublas(fake_api, pool, handle, a, b, x, 70, 3, 300, 2, s, nullptr);
        // The copy must come before the solve, because cuBLAS overwrites the right-hand side with
        // the solution: X has to hold B when strsm starts. The pointer arrays must be filled by
        // then as well, and the mode goes back to TF32 only afterwards.
        const std::vector<std::string> want = {"copy", "pointers", "math default", "strsm", "math tf32"};
        EXPECT_EQ(rec.calls, want);
        EXPECT_EQ(rec.copy_dst, (void *) x);
        EXPECT_EQ(rec.copy_src, (const void *) b);
        EXPECT_EQ(rec.copy_bytes, (size_t) 600 * 70 * 3 * sizeof(float));
        EXPECT_EQ(pool.allocs, 2);
        EXPECT_EQ(rec.blocks, 3u);   // 600 batches in blocks of 256
        // cuBLAS is column-major, so it reads n rows of k values as a k by n matrix and sees the
        // transposed system: A moves to the right side, and a lower triangle stored by rows reads
        // as an upper one without a transpose flag. Hence m is 3 and n is 70.
        EXPECT_EQ(rec.desc.side, (int) CUBLAS_SIDE_RIGHT);
        EXPECT_EQ(rec.desc.fill, (int) CUBLAS_FILL_MODE_UPPER);
        EXPECT_EQ(rec.desc.trans, (int) CUBLAS_OP_N);
        EXPECT_EQ(rec.desc.diag, (int) CUBLAS_DIAG_NON_UNIT);
        EXPECT_EQ(rec.desc.m, 3);
        EXPECT_EQ(rec.desc.n, 70);
        EXPECT_EQ(rec.desc.alpha, 1.0f);
        EXPECT_EQ(rec.desc.lda, 70);
        EXPECT_EQ(rec.desc.ldb, 3);
        EXPECT_EQ(rec.desc.batch_count, 600);
        ASSERT_EQ(rec.A_ptrs.size(), 600u);
        // 299 and 300 straddle the step to the next outer index: 299 gives i02 299 and i03 0, 300
        // gives i02 0 and i03 1. 0 and 599 are the two ends.
        for (int64_t t : {0, 1, 299, 300, 599}) {
            const int64_t i02 = t % 300, i03 = t / 300;
            EXPECT_EQ(rec.A_ptrs[t], a + i02 * s.a2 + i03 * s.a3) << t;
            EXPECT_EQ(rec.X_ptrs[t], x + i02 * s.x2 + i03 * s.x3) << t;
        }
    }
    {
        rec = {};
        host_pool pool;
        // b and x are the same address, so X already holds B. With 4 systems and ne03 1, i03 stays
        // 0 and the outer strides never come into play.
        solve_tri_f32_cublas(fake_api, pool, handle, a, x, x, 70, 3, 4, 1, s, nullptr);
        const std::vector<std::string> want = {"pointers", "math default", "strsm", "math tf32"};
        EXPECT_EQ(rec.calls, want) << "in place: no copy";
        EXPECT_EQ(rec.blocks, 1u);
    }
    // Each of the two dimensions is 0 once: 0 * 4 and 5 * 0. The solve has to return before the
    // pointer arrays are allocated and before the math mode is changed, not just before strsm.
    for (int64_t ne02 : {0, 5}) {
        rec = {};
        host_pool pool;
        solve_tri_f32_cublas(fake_api, pool, handle, a, b, x, 70, 3, ne02, ne02 == 0 ? 4 : 0, s, nullptr);
        EXPECT_TRUE(rec.calls.empty()) << "no batch: no call";
        EXPECT_EQ(pool.allocs, 0);
    }
    {
        const auto res = tarn_test::run_expect_abort([&] {
            rec = {};
            rec.fail_strsm = 13;
            host_pool pool;
            solve_tri_f32_cublas(fake_api, pool, handle, a, b, x, 70, 3, 4, 1, s, nullptr);
        });
        EXPECT_TRUE(res.aborted);
        // The call text must appear in the message character for character, spacing included, so a
        // change to the wording of that check in the solve needs the same change here.
        EXPECT_NE(res.err.find("cublasStrsmBatched(ctx.cublas_handle(), CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, "
                               "CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, k, n, &alpha, A_ptrs_dev, n, X_ptrs_dev, k, "
                               "total_batches)"),
                  std::string::npos)
            << res.err;
        EXPECT_NE(res.err.find("solve_tri_f32_cublas"), std::string::npos) << res.err;
    }
}

// Rows not packed are declined (both paths index them as packed); at the cuBLAS sizes B and X must
// also be packed as a whole, since that path copies them as one block.
TEST(CudaSolveTri, SupportNeedsPackedRows) {
    struct row {
        const char * name;
        int64_t n, k;
        int strided;   // 0 none, 1 A's rows, 2 B's batches, 3 X's batches, 4 B's rows
        bool supported;
    };
    // By size, n 16 goes to the fast path and n 80 to cuBLAS. Of the strided layouts listed, B's
    // batches at the small size are the only one accepted.
    const row rows[] = {
        {"small, packed", 16, 4, 0, true},
        {"cuBLAS size, packed", 80, 4, 0, true},
        {"small, A rows strided", 16, 4, 1, false},
        {"cuBLAS size, A rows strided", 80, 4, 1, false},
        {"small, B rows strided", 16, 4, 4, false},
        {"small, B batches strided", 16, 4, 2, true},
        {"cuBLAS size, B batches strided", 80, 4, 2, false},
        {"cuBLAS size, X batches strided", 80, 4, 3, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(4, true);
        nabla_context * c = ctx.get();
        nabla_tensor * X = solve_tri_node(c, r.n, r.k);
        nabla_tensor * A = X->src[0];
        nabla_tensor * B = X->src[1];
        switch (r.strided) {
            case 1:
                // The parent is 4 columns wider and the view keeps its row stride: for n 16 the
                // rows lie 20 * 4 = 80 bytes apart, where packed rows would be 64 apart.
                X->src[0] = nabla_view_4d(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.n + 4, r.n, 2, 3), r.n, r.n, 2, 3,
                                          (r.n + 4) * 4, (r.n + 4) * r.n * 4, (r.n + 4) * r.n * 8, 0);
                break;
            case 2:
                // One extra row in the parent leaves the rows packed but opens a gap between
                // batches: for n 16 and k 4 the batch stride is 16 * 17 = 272 bytes, not 256.
                X->src[1] = nabla_view_4d(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n + 1, 2, 3), r.k, r.n, 2, 3,
                                          B->nb[1], B->nb[1] * (r.n + 1), B->nb[1] * (r.n + 1) * 2, 0);
                break;
            case 3: {
                // X is the node itself, carrying the op and the sources, so its strides are
                // overwritten and no view replaces it; the taller tensor only lends them. For n 80
                // and k 4, nb[2] becomes 16 * 81 = 1296 bytes, not 1280.
                nabla_tensor * big = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n + 1, 2, 3);
                X->nb[2] = big->nb[2];
                X->nb[3] = big->nb[3];
                break;
            }
            case 4:
                X->src[1] = nabla_view_4d(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k + 1, r.n, 2, 3), r.k, r.n, 2, 3,
                                          (r.k + 1) * 4, (r.k + 1) * r.n * 4, (r.k + 1) * r.n * 8, 0);
                break;
            default: break;
        }
        (void) A;
        EXPECT_EQ(nabla_cuda_solve_tri_supported(X), r.supported);
    }
    // other types, a non-square A and a result of another shape are declined
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * X = solve_tri_node(ctx.get(), 8, 2);
    X->src[1]->type = NABLA_TYPE_F16;
    EXPECT_FALSE(nabla_cuda_solve_tri_supported(X));
    nabla_tensor * Y = solve_tri_node(ctx.get(), 8, 2);
    Y->src[0]->ne[0] = 9;
    EXPECT_FALSE(nabla_cuda_solve_tri_supported(Y));
}

// TRI: the split of each tri type, anything but 1 to 3 as 0.
TEST(CudaTri, SplitByTriType) {
    struct row {
        int32_t t;
        bool keep_lower;
        int offset;
    };
    // What offset does to the diagonal depends on the side: with keep_lower, 1 includes the
    // diagonal and 0 leaves it out; without keep_lower, 0 includes it and 1 leaves it out. So
    // types 0 and 2 keep the diagonal while 1 and 3 drop it, which the one-element case of the
    // host run checks.
    const row rows[] = {{0, false, 0}, {1, false, 1}, {2, true, 1}, {3, true, 0}, {7, false, 0}, {-1, false, 0}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.t);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * y = nabla_tri(ctx.get(), nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F16, 5, 5, 3, 2), r.t);
        const nabla_cuda_tri_plan p = nabla_cuda_plan_tri(y);
        EXPECT_EQ(p.split.keep_lower, r.keep_lower);
        EXPECT_EQ(p.split.offset, r.offset);
        EXPECT_EQ(p.grid.x, 5u);
        EXPECT_EQ(p.grid.y, 3u);
        EXPECT_EQ(p.grid.z, 2u);
        EXPECT_EQ(p.s[1], 5);
        // Strides are in elements: 5 * 5 * 3 = 75, where F16 bytes would be 150.
        EXPECT_EQ(p.s0[3], 75);
    }
}

TEST(CudaTri, FatalChecks) {
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * y = nabla_tri(ctx.get(), nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 4), 0);
            y->type = NABLA_TYPE_F16;
            nabla_cuda_plan_tri(y);
        },
        assert_text("src0->type == dst->type"));
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, 4, 4);
            nabla_tensor * y = tarn_test::dup_node(ctx.get(), NABLA_OP_TRI, a);
            nabla_cuda_plan_tri(y);
        },
        "fatal error");
}

template <int type> void run_tri_rows(const nabla_tensor * src, void * out, const nabla_cuda_tri_plan & p) {
    using T = typename nabla_cuda_elem<type>::storage;
    const T * x = (const T *) src->data;
    T * y = (T *) out;
    for (int64_t i3 = 0; i3 < p.ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < p.ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < p.ne[1]; ++i1) {
                const T * xr = x + i1 * p.s0[1] + i2 * p.s0[2] + i3 * p.s0[3];
                T * yr = y + i1 * p.s[1] + i2 * p.s[2] + i3 * p.s[3];
                for (int tid = 0; tid < 256; ++tid) {
                    // Side and offset are template arguments of the row thread, so the run-time
                    // split is turned into one of four instances here. An offset other than 1 runs
                    // as 0.
                    if (p.split.keep_lower) {
                        p.split.offset == 1 ? nabla_cuda_tri_row_thread<type, true, 1>(xr, yr, i1, p.ne[0], tid, 256)
                                            : nabla_cuda_tri_row_thread<type, true, 0>(xr, yr, i1, p.ne[0], tid, 256);
                    } else {
                        p.split.offset == 1 ? nabla_cuda_tri_row_thread<type, false, 1>(xr, yr, i1, p.ne[0], tid, 256)
                                            : nabla_cuda_tri_row_thread<type, false, 0>(xr, yr, i1, p.ne[0], tid, 256);
                    }
                }
            }
        }
    }
}

// The kept side, row by row on the host, against the CPU backend's TRI (7 against its 0, which is
// all the CPU takes).
TEST(CudaTri, HostRunsMatchTheCpuBackend) {
    std::mt19937 rng(236);
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        for (int64_t n : {1, 5}) {
            for (int32_t t : {0, 1, 2, 3, 7}) {
                SCOPED_TRACE(std::string(nabla_type_name(type)) + " n " + std::to_string(n) + " t " +
                             std::to_string(t));
                auto ctx = tarn_test::make_ctx(4);
                nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), type, n, n, 2, 1);
                tarn_test::fill_uniform(a, rng, 0.5f, 2.0f);   // no zero among the kept values
                nabla_tensor * ref = nabla_tri(ctx.get(), a, t == 7 ? 0 : t);
                tarn_test::cpu_compute(ctx.get(), ref);
                nabla_tensor * y = nabla_tri(ctx.get(), a, t);
                const nabla_cuda_tri_plan p = nabla_cuda_plan_tri(y);
                // The buffer starts with a nonzero pattern, so an element the threads fail to
                // clear shows up in the comparison instead of passing as zero.
                std::vector<uint8_t> got(nabla_nbytes(y), 0xAB);
                switch (type) {
                    case NABLA_TYPE_F32: run_tri_rows<NABLA_TYPE_F32>(a, got.data(), p); break;
                    case NABLA_TYPE_F16: run_tri_rows<NABLA_TYPE_F16>(a, got.data(), p); break;
                    default: run_tri_rows<NABLA_TYPE_BF16>(a, got.data(), p); break;
                }
                // TRI copies or clears values and does no arithmetic, so the bytes must match
                // exactly, with no tolerance.
                EXPECT_EQ(std::memcmp(got.data(), ref->data, got.size()), 0);
                if (n == 1) {
                    // With n 1 the sole element lies on the diagonal, and the source is at least
                    // 0.5, so a nonzero result means it was kept. This check does not lean on the
                    // CPU result.
                    const bool kept = tarn_test::value_at(type, got.data(), 0) != 0.0f;
                    EXPECT_EQ(kept, t == 0 || t == 2 || t == 7);
                }
            }
        }
    }
}

TEST(CudaFill, HostConversionAndGrid) {
    struct row {
        nabla_type type;
        float value;
        uint16_t f16;
    };
    // The half pattern is expected for the F32 row too: -3.5 is -1.75 * 2, so sign 1, exponent 15
    // + 1 = 16 and fraction 0.75, which gives 0xC300.
    const row rows[] = {{NABLA_TYPE_F16, 65520.0f, 0x7C00},   // rounds up past the largest half: infinity
                        {NABLA_TYPE_F16, 1e-8f, 0x0000},      // below half the smallest subnormal: zero
                        {NABLA_TYPE_F16, 1.0f, 0x3C00},
                        {NABLA_TYPE_F16, 65504.0f, 0x7BFF},
                        {NABLA_TYPE_F32, -3.5f, 0xC300}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.value);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * y = nabla_fill(ctx.get(), nabla_new_tensor_2d(ctx.get(), r.type, 100, 7), r.value);
        const nabla_cuda_fill_plan p = nabla_cuda_plan_fill(y);
        EXPECT_EQ(p.n, 700);
        EXPECT_EQ(p.grid.x, 3u);
        EXPECT_EQ(p.value, r.value);
        EXPECT_EQ(p.value_f16, r.f16);
    }
}

TEST(CudaFill, FatalChecks) {
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * y =
                tarn_test::dup_node(ctx.get(), NABLA_OP_FILL, nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_BF16, 8, 2));
            nabla_cuda_plan_fill(y);
        },
        "unsupported type");
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * y = nabla_fill(ctx.get(), nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 2), 1.0f);
            // Packed rows of 8 floats lie 32 bytes apart; 64 leaves gaps, which a fill over one
            // flat element count would write into.
            y->nb[1] = 64;
            nabla_cuda_plan_fill(y);
        },
        assert_text("nabla_is_contiguous(dst)"));
}

// Every plan names a built kernel: 11 solve instances (and the pointer kernel), 12 TRI, 2 FILL.
TEST(CudaTriangularInstances, EveryPlanResolves) {
    std::set<const void *> solve;
    // 2048 size pairs collapse to the ten fixed instances and the single run-time one, whose index
    // of -1 must resolve to a kernel as well.
    for (int n = 1; n <= 64; ++n) {
        for (int k = 1; k <= 32; ++k) {
            auto ctx = tarn_test::make_ctx(1, true);
            const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(solve_tri_node(ctx.get(), n, k, 1, 1));
            ASSERT_TRUE(p.fast);
            const void * kernel = nabla_cuda_solve_tri_kernel(p.instance);
            ASSERT_NE(kernel, nullptr);
            solve.insert(kernel);
        }
    }
    EXPECT_EQ(solve.size(), 11u);
    EXPECT_NE(nabla_cuda_solve_tri_batch_ptrs_kernel(), nullptr);
    EXPECT_EQ(solve.count(nabla_cuda_solve_tri_batch_ptrs_kernel()), 0u);

    std::set<const void *> tri;
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        // -1 and 4 to 8 fall back to the split of type 0, so these ten values yield four splits;
        // times three element types that makes 12 kernels.
        for (int32_t t = -1; t <= 8; ++t) {
            const void * kernel = nabla_cuda_tri_kernel(type, nabla_cuda_tri_split_of(t));
            ASSERT_NE(kernel, nullptr);
            tri.insert(kernel);
        }
    }
    EXPECT_EQ(tri.size(), 12u);
    EXPECT_EQ(nabla_cuda_tri_kernel(NABLA_TYPE_I32, nabla_cuda_tri_split_of(0)), nullptr);
    ASSERT_NE(nabla_cuda_fill_kernel(NABLA_TYPE_F32), nullptr);
    ASSERT_NE(nabla_cuda_fill_kernel(NABLA_TYPE_F16), nullptr);
    EXPECT_NE(nabla_cuda_fill_kernel(NABLA_TYPE_F32), nabla_cuda_fill_kernel(NABLA_TYPE_F16));
}

}   // namespace
