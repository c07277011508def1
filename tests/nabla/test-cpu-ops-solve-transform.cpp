// Triangular solve, fast Walsh-Hadamard transform, hyper-connection operations, lightning indexer,
// user-function nodes and SLEEP on the CPU.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

using namespace tarn_test;

namespace {

// ---------------------------------------------------------------------------------------------
// SOLVE_TRI

TEST(CpuOpsSolveTri, ReproducesRightHandSide) {
    // Solves A X = B and checks the residual, not X itself: the lower triangle of A is multiplied
    // by the computed X and must give back B. Here n is the order of A, ne10 the number of
    // right-hand sides, and ne02 and ne03 the batch dimensions, so the first case holds four 20 by
    // 20 systems with five right-hand sides each.
    struct dims { int64_t n, ne10, ne02, ne03; };
    for (const dims d : {dims{20, 5, 2, 2}, dims{1, 3, 1, 1}, dims{7, 1, 3, 1}}) {
        op_ctx oc(4 << 20);
        nabla_tensor * A = oc.tensor(NABLA_TYPE_F32, {d.n, d.n, d.ne02, d.ne03});
        nabla_tensor * B = oc.tensor(NABLA_TYPE_F32, {d.ne10, d.n, d.ne02, d.ne03});
        nabla_tensor * X = oc.tensor(NABLA_TYPE_F32, {d.ne10, d.n, d.ne02, d.ne03});
        fill_random(A, 1, -0.3f, 0.3f);
        fill_random(B, 2);
        // a well-conditioned lower triangle; the upper part holds garbage that must not matter
        std::vector<float> va = read_f32(A);
        for (int64_t b = 0; b < d.ne02 * d.ne03; ++b) {
            for (int64_t j = 0; j < d.n; ++j) {
                // The diagonal cycles through 1.0, 1.5 and 2.0 (j = 1 gives 7 % 3 = 1, hence 1.5).
                // It stays well above the off-diagonal range of 0.3, so dividing by it during
                // substitution doesn't blow up rounding errors.
                va[(size_t) ((b * d.n + j) * d.n + j)] = 1.0f + 0.5f * (float) ((j * 7) % 3);
                for (int64_t c = j + 1; c < d.n; ++c) {
                    // A solver that read even one of these entries would miss the 1e-5 residual
                    // bound by orders of magnitude.
                    va[(size_t) ((b * d.n + j) * d.n + c)] = 1e6f;
                }
            }
        }
        write_f32(A, va);
        oc.node(X, NABLA_OP_SOLVE_TRI, {A, B});
        // Nothing else in this test computes X, so this call has to come before the read of X
        // below.
        expect_node_same_bytes(oc, X, {1, 6, 16});

        const std::vector<float> vx = read_f32(X), vb = read_f32(B);
        for (int64_t b = 0; b < d.ne02 * d.ne03; ++b) {
            for (int64_t j = 0; j < d.n; ++j) {
                for (int64_t c = 0; c < d.ne10; ++c) {
                    double s = 0;
                    // The sum stops at the diagonal, so the reference ignores the garbage above it
                    // just as the solver must. Summing in double keeps the check's own rounding
                    // far below the tolerance.
                    for (int64_t I = 0; I <= j; ++I) {
                        s += (double) va[(size_t) ((b * d.n + j) * d.n + I)] * vx[(size_t) ((b * d.n + I) * d.ne10 + c)];
                    }
                    EXPECT_NEAR(s, vb[(size_t) ((b * d.n + j) * d.ne10 + c)], 1e-5);
                }
            }
        }
    }
}

// A is 3 by 4 while B and X have the four rows that A has, so the squareness check is the one that
// fires. The tensors are built inside the lambda together with the call that is expected to abort.
TEST(CpuOpsSolveTri, NonSquareAAborts) {
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * A = oc.tensor(NABLA_TYPE_F32, {3, 4});
        nabla_tensor * B = oc.tensor(NABLA_TYPE_F32, {2, 4});
        nabla_tensor * X = oc.tensor(NABLA_TYPE_F32, {2, 4});
        oc.node(X, NABLA_OP_SOLVE_TRI, {A, B});
        run_direct(nabla_compute_forward_solve_tri, X, 1, 0);
    }, "NABLA_ASSERT(ne00 == ne01) failed"));
}

// ---------------------------------------------------------------------------------------------
// fast Walsh-Hadamard transform

std::vector<double> dense_hadamard(const std::vector<float> & x, int64_t n, int64_t rows) {
    // Quadratic-time reference for the transform: each row of x is multiplied by the full n by n
    // Hadamard matrix, whose entries are worked out on the fly instead of stored. Rows are
    // independent, so higher dimensions can be passed flattened into the row count.
    std::vector<double> y(x.size());
    // Scaling by 1/sqrt(n) makes the matrix orthonormal. As it is also symmetric, applying it
    // twice gives the input back, which the round-trip test relies on.
    const double s = 1.0 / std::sqrt((double) n);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < n; ++i) {
            double acc = 0;
            for (int64_t j = 0; j < n; ++j) {
                // The sign is the parity of the bits that i and j share. For i = 3, j = 1 they
                // share one bit, giving -1; for i = 3, j = 3 they share two, giving +1.
                acc += (__builtin_popcountll((unsigned long long) (i & j)) & 1 ? -1.0 : 1.0) * x[(size_t) (r * n + j)];
            }
            y[(size_t) (r * n + i)] = s * acc;
        }
    }
    return y;
}

// Checks one pass against the dense reference and a second pass against the original input. The
// sizes run from n = 1, where the transform is the identity, up to 256, and the tolerance grows
// with sqrt(n).
TEST(CpuOpsFwht, MatchesDenseHadamardAndIsItsOwnInverse) {
    for (nabla_type xt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        for (int64_t n : {1, 2, 4, 8, 16, 64, 256}) {
            op_ctx oc(8 << 20);
            const int64_t ne11 = 3, ne12 = 2;
            nabla_tensor * H  = oc.tensor(NABLA_TYPE_F32, {n, n});   // never read
            nabla_tensor * x  = oc.tensor(xt, {n, ne11, ne12});
            nabla_tensor * y  = oc.tensor(NABLA_TYPE_F32, {n, ne11, ne12});
            nabla_tensor * y2 = oc.tensor(NABLA_TYPE_F32, {n, ne11, ne12});
            fill_random(x, (uint64_t) n);
            oc.node(y, NABLA_OP_MUL_MAT, {H, x}, {0, 1});
            // The second node takes y as its input, so y has to be run before y2.
            oc.node(y2, NABLA_OP_MUL_MAT, {H, y}, {0, 1});
            run_direct(nabla_compute_forward_fwht, y, 4, 0);
            run_direct(nabla_compute_forward_fwht, y2, 5, 0);

            const std::vector<float> vx = read_f32(x), vy = read_f32(y), vy2 = read_f32(y2);
            // The reference works from values read back out of x. For F16 these are already
            // rounded to half precision, so the kernel and the reference start from the same
            // numbers.
            const std::vector<double> ref = dense_hadamard(vx, n, ne11 * ne12);
            for (size_t i = 0; i < vy.size(); ++i) {
                ASSERT_NEAR(vy[i], ref[i], 1e-5 * std::sqrt((double) n)) << "n=" << n << " i=" << i;
                ASSERT_NEAR(vy2[i], vx[i], 1e-5 * std::sqrt((double) n)) << "twice, n=" << n << " i=" << i;
            }
        }
    }
}

TEST(CpuOpsFwht, MarkedMatrixProductTakesTheTransform) {
    op_ctx oc(4 << 20);
    const int64_t n = 32, rows = 5;
    nabla_tensor * H = oc.tensor(NABLA_TYPE_F32, {n, n});   // left zero: a real product would give 0
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {n, rows});
    fill_random(x, 7);
    nabla_tensor * y = nabla_mul_mat(oc.ctx(), H, x);
    // The flag has to be set before the node runs. Without it this is an ordinary product with an
    // all-zero H, and the zeros it yields would fail the comparison below.
    nabla_mul_mat_set_flag(y, 1);
    expect_node_same_bytes(oc, y, {1, 3, 6});
    const std::vector<double> ref = dense_hadamard(read_f32(x), n, rows);
    const std::vector<float> got = read_f32(y);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-5) << i;
    }
}

// A unit vector picks out the first column of the matrix, which is all +1, scaled by 1/sqrt(4) =
// 0.5. The value is exact in binary, so equality is used instead of a tolerance.
TEST(CpuOpsFwht, SmallCasesExact) {
    op_ctx oc(1 << 20);
    nabla_tensor * H = oc.tensor(NABLA_TYPE_F32, {4, 4});
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4});
    nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {4});
    write_f32(x, {1, 0, 0, 0});
    oc.node(y, NABLA_OP_MUL_MAT, {H, x}, {0, 1});
    run_direct(nabla_compute_forward_fwht, y, 1, 0);
    EXPECT_EQ(read_f32(y), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
}

// Each block breaks one precondition of the kernel. The length 6 isn't a power of two: 6 & 5 is 4,
// not zero.
TEST(CpuOpsFwht, RejectsBadInput) {
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * H = oc.tensor(NABLA_TYPE_F32, {6, 6});
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {6, 2});
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {6, 2});
        oc.node(y, NABLA_OP_MUL_MAT, {H, x}, {0, 1});
        run_direct(nabla_compute_forward_fwht, y, 1, 0);
    }, "NABLA_ASSERT((n & (n - 1)) == 0) failed"));
    // Length 8 passes the power-of-two check (8 & 7 is 0), which leaves the BF16 input type as the
    // cause of the abort.
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * H = oc.tensor(NABLA_TYPE_F32, {8, 8});
        nabla_tensor * x = oc.tensor(NABLA_TYPE_BF16, {8});
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {8});
        oc.node(y, NABLA_OP_MUL_MAT, {H, x}, {0, 1});
        run_direct(nabla_compute_forward_fwht, y, 1, 0);
    }, "fatal error - fwht supports F32 and F16 input"));
}

// ---------------------------------------------------------------------------------------------
// hyper-connections

TEST(CpuOpsHc, CombIsSinkhornOfSoftmax) {
    // Recomputes in double, token by token, a 4 by 4 mixing matrix: a softmax over each row, then
    // alternating column and row normalisation. One iteration covers the column step alone and
    // three cover the alternation.
    const int64_t n_tokens = 7;
    for (int n_iter : {1, 3}) {
        op_ctx oc(1 << 20);
        nabla_tensor * mixes = oc.tensor(NABLA_TYPE_F32, {24, n_tokens});
        nabla_tensor * scale = oc.tensor(NABLA_TYPE_F32, {3});
        nabla_tensor * base  = oc.tensor(NABLA_TYPE_F32, {24});
        fill_random(mixes, 1, -2, 2);
        fill_random(scale, 2, 0.5f, 1.5f);
        fill_random(base, 3);
        const float eps = 1e-3f;
        nabla_tensor * node = nabla_dsv4_hc_comb(oc.ctx(), mixes, scale, base, eps, n_iter);
        expect_node_same_bytes(oc, node, {1, 3, 16});

        const std::vector<float> vm = read_f32(mixes), vs = read_f32(scale), vb = read_f32(base), got = read_f32(node);
        for (int64_t t = 0; t < n_tokens; ++t) {
            double M[4][4];
            for (int r = 0; r < 4; ++r) {
                double z[4], mx = -INFINITY, s = 0;
                for (int j = 0; j < 4; ++j) {
                    // Of the 24 values per token only 8 to 23 feed this matrix, scaled by the
                    // third scale entry and shifted by base at the same index. Row 1, column 2
                    // reads index 8 + 4 + 2 = 14.
                    z[j] = (double) vs[2] * vm[(size_t) (t * 24 + 8 + 4 * r + j)] + vb[(size_t) (8 + 4 * r + j)];
                    mx = std::max(mx, z[j]);
                }
                // Subtracting the row maximum makes the largest exponent 0, so exp can't overflow
                // and the sum is at least 1.
                for (int j = 0; j < 4; ++j) s += std::exp(z[j] - mx);
                // Adding eps after the softmax keeps every entry strictly positive, and leaves
                // each row summing to about 1 + 4 * eps, or 1.004 here.
                for (int j = 0; j < 4; ++j) M[r][j] = std::exp(z[j] - mx) / s + eps;
            }
            for (int it = 0; it < n_iter; ++it) {
                // The first pass skips the row step because the softmax has just normalised the
                // rows. Three iterations therefore run columns, rows, columns, rows, columns, and
                // a column step comes last whatever the count.
                if (it > 0) {
                    for (int r = 0; r < 4; ++r) {
                        double s = eps;
                        for (int j = 0; j < 4; ++j) s += M[r][j];
                        for (int j = 0; j < 4; ++j) M[r][j] /= s;
                    }
                }
                for (int j = 0; j < 4; ++j) {
                    // Starting the sum at eps is part of the expected result, not only a guard on
                    // the division: each column ends up summing to slightly less than 1.
                    double s = eps;
                    for (int i = 0; i < 4; ++i) s += M[i][j];
                    for (int i = 0; i < 4; ++i) M[i][j] /= s;
                }
            }
            for (int r = 0; r < 4; ++r) {
                for (int j = 0; j < 4; ++j) {
                    EXPECT_NEAR(got[(size_t) (t * 16 + r * 4 + j)], M[r][j], 1e-5);
                }
            }
        }
    }
}

// The first half checks folding the hc streams of a token into one vector, the second half checks
// spreading one vector back over the streams. An odd n_embd of 37 also exercises lengths that
// don't divide evenly into vector registers.
TEST(CpuOpsHc, PreAndPostMatchReference) {
    const int64_t n_embd = 37, hc = 4, n_tokens = 5;
    for (bool full : {false, true}) {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {n_embd, hc, n_tokens});
        // The two variants take weights of different shape: the full one has a weight for each
        // element of x, the other a single weight per stream and token.
        nabla_tensor * w = full ? oc.tensor(NABLA_TYPE_F32, {n_embd, hc, n_tokens}) : oc.tensor(NABLA_TYPE_F32, {hc, n_tokens});
        fill_random(x, 1);
        fill_random(w, 2, -2, 2);
        nabla_tensor * node = full ? nabla_dsv4_hc_pre_full(oc.ctx(), x, w, 0.75f) : nabla_dsv4_hc_pre(oc.ctx(), x, w);
        expect_node_same_bytes(oc, node, {1, 6});
        const std::vector<float> vx = read_f32(x), vw = read_f32(w), got = read_f32(node);
        for (int64_t t = 0; t < n_tokens; ++t) {
            for (int64_t e = 0; e < n_embd; ++e) {
                double s = 0;
                for (int64_t k = 0; k < hc; ++k) {
                    const double xv = vx[(size_t) ((t * hc + k) * n_embd + e)];
                    // Full weights are logits and go through a sigmoid, and their sum is then
                    // scaled by the 0.75 passed to the builder. The compact weights are used raw
                    // with no scale, hence the factor 1.0 in the comparison.
                    s += full ? xv / (1.0 + std::exp(-(double) vw[(size_t) ((t * hc + k) * n_embd + e)]))
                              : xv * vw[(size_t) (t * hc + k)];
                }
                EXPECT_NEAR(got[(size_t) (t * n_embd + e)], s * (full ? 0.75 : 1.0), 1e-5);
            }
        }
    }
    for (bool with_comb : {false, true}) {
        op_ctx oc(1 << 20);
        nabla_tensor * x    = oc.tensor(NABLA_TYPE_F32, {n_embd, n_tokens});
        nabla_tensor * res  = oc.tensor(NABLA_TYPE_F32, {n_embd, hc, n_tokens});
        nabla_tensor * post = oc.tensor(NABLA_TYPE_F32, {hc, n_tokens});
        nabla_tensor * comb = oc.tensor(NABLA_TYPE_F32, {hc, hc, n_tokens});
        fill_random(x, 1);
        fill_random(res, 2);
        fill_random(post, 3);
        fill_random(comb, 4);
        // A null comb selects the variant in which each stream keeps its own residual. With comb,
        // output stream j is a weighted sum over all the residual streams.
        nabla_tensor * node = nabla_dsv4_hc_post(oc.ctx(), x, res, post, with_comb ? comb : nullptr);
        expect_node_same_bytes(oc, node, {1, 6});
        const std::vector<float> vx = read_f32(x), vr = read_f32(res), vp = read_f32(post), vc = read_f32(comb),
                                 got = read_f32(node);
        for (int64_t t = 0; t < n_tokens; ++t) {
            for (int64_t j = 0; j < hc; ++j) {
                for (int64_t e = 0; e < n_embd; ++e) {
                    double v = (double) vx[(size_t) (t * n_embd + e)] * vp[(size_t) (t * hc + j)];
                    if (!with_comb) {
                        v += vr[(size_t) ((t * hc + j) * n_embd + e)];
                    } else {
                        for (int64_t k = 0; k < hc; ++k) {
                            // The source stream k picks the row of comb and the target stream j
                            // the column. For t = 0, k = 2, j = 1 the index is 2 * 4 + 1 = 9;
                            // swapping the two would read 6 and produce the transposed mix.
                            v += (double) vr[(size_t) ((t * hc + k) * n_embd + e)] * vc[(size_t) ((t * hc + k) * hc + j)];
                        }
                    }
                    EXPECT_NEAR(got[(size_t) ((t * hc + j) * n_embd + e)], v, 1e-5);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// lightning indexer

TEST(CpuOpsIndexer, MatchesReferenceWithF32AndF16Keys) {
    // For each query token and key, the reference takes a dot product per head, clamps it at zero,
    // sums the heads with the weights in w and adds the mask. The key tensor has one vector per
    // position, shared by all the heads.
    const int64_t D = 40, H = 3, T = 4, B = 4, n_kv = 11, B_m = 2;
    for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        op_ctx oc(2 << 20);
        nabla_tensor * q = oc.tensor(NABLA_TYPE_F32, {D, H, T, B});
        nabla_tensor * k = oc.tensor(kt, {D, 1, n_kv, B});
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {H, T, 1, B});
        // The mask has two batches against four in the queries and is reused cyclically through b
        // % B_m, so batches 0 and 2 share one mask and 1 and 3 the other.
        nabla_tensor * m = oc.tensor(NABLA_TYPE_F16, {n_kv, T, 1, B_m});
        fill_random(q, 1);
        fill_random(k, 2);
        fill_random(w, 3, -1, 1);
        fill_random(m, 4, -1, 0);
        // The mask is stored as F16, so it is read back to let the reference add the rounded
        // values that the kernel sees.
        std::vector<float> vm = read_f32(m);
        // Flat index 3 is key 3 of token 0 in the first mask batch, so it blocks that key for
        // batches 0 and 2.
        vm[3] = -INFINITY;
        write_f32(m, vm);
        nabla_tensor * node = nabla_lightning_indexer(oc.ctx(), q, k, w, m);
        expect_node_same_bytes(oc, node, {1, 6, 16});

        const std::vector<float> vq = read_f32(q), vk = read_f32(k), vw = read_f32(w), got = read_f32(node);
        for (int64_t b = 0; b < B; ++b) {
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t j = 0; j < n_kv; ++j) {
                    double s = 0;
                    for (int64_t h = 0; h < H; ++h) {
                        double d = 0;
                        for (int64_t i = 0; i < D; ++i) {
                            d += (double) vq[(size_t) (((b * T + t) * H + h) * D + i)] * vk[(size_t) ((b * n_kv + j) * D + i)];
                        }
                        // The clamp is applied to each head before weighting. Clamping the
                        // weighted sum instead would differ, since weights may be negative and one
                        // head could cancel another.
                        s += std::max(d, 0.0) * vw[(size_t) ((b * T + t) * H + h)];
                    }
                    const double mv = vm[(size_t) (((b % B_m) * T + t) * n_kv + j)];
                    const float  g  = got[(size_t) ((b * T + t) * n_kv + j)];
                    // The difference of two infinities isn't a number, so masked entries are
                    // checked by kind and sign instead of by distance.
                    if (std::isinf(mv)) {
                        EXPECT_TRUE(std::isinf(g) && g < 0);
                    } else {
                        EXPECT_NEAR(g, s + mv, 1e-4);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// MAP_CUSTOM and SLEEP

struct call_log {
    // The callback runs on several threads at once, so the mutex guards ith, nth and args_ok. The
    // expected pointers are filled in before the graph runs and are only read after that.
    std::mutex mu;
    std::vector<int> ith;
    std::set<int> nth;
    bool args_ok = true;
    const nabla_tensor * dst = nullptr, * a = nullptr, * b = nullptr;
};

// Records each call for the test to inspect once the graph is done. Thread indices go into a
// vector so that a repeated call would show up as a duplicate, and args_ok stays false after a
// single mismatch.
void custom2_fn(nabla_tensor * dst, const nabla_tensor * a, const nabla_tensor * b, int ith, int nth, void * ud) {
    call_log * log = (call_log *) ud;
    std::lock_guard<std::mutex> lock(log->mu);
    log->ith.push_back(ith);
    log->nth.insert(nth);
    log->args_ok = log->args_ok && dst == log->dst && a == log->a && b == log->b;
}

TEST(CpuOpsCustom, MapCustom2CalledOncePerThread) {
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {4});
    nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {4});
    nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {4});
    call_log log;
    log.dst = d;
    log.a   = a;
    log.b   = b;
    oc.node(d, NABLA_OP_MAP_CUSTOM2, {a, b});
    // The parameter slots are 32 bits wide, so each pointer is split, low half first. The function
    // goes into slots 0 and 1 and the user data into 4 and 5; the log must stay alive until the
    // graph has finished.
    const uint64_t fp = (uint64_t) (uintptr_t) &custom2_fn, up = (uint64_t) (uintptr_t) &log;
    d->op_params[0] = (int32_t) (uint32_t) fp;
    d->op_params[1] = (int32_t) (uint32_t) (fp >> 32);
    d->op_params[2] = -1;
    d->op_params[4] = (int32_t) (uint32_t) up;
    d->op_params[5] = (int32_t) (uint32_t) (up >> 32);
    run_graph(d, 5);
    std::vector<int> ith = log.ith;
    // Threads reach the callback in no fixed order, so the indices are sorted before they are
    // compared.
    std::sort(ith.begin(), ith.end());
    EXPECT_EQ(ith, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(log.nth, (std::set<int>{5}));
    EXPECT_TRUE(log.args_ok);
}

TEST(CpuOpsCustom, SleepWaitsOnThreadZero) {
    op_ctx oc(1 << 20);
    nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {1});
    oc.node(d, NABLA_OP_SLEEP, {}, {2000});
    const int64_t t0 = nabla_time_us();
    run_direct(nabla_compute_forward_sleep, d, 1, 0);
    // Only a lower bound is checked, because a sleep may overrun by an amount that depends on the
    // system's load.
    EXPECT_GE(nabla_time_us() - t0, 2000);
    // other threads return at once; a negative wait returns at once too
    d->op_params[0] = -5;
    run_direct(nabla_compute_forward_sleep, d, 2, 0);
}

}  // namespace
