// CUSTOM nodes: nabla_custom_4d runs a caller's function once per thread, and the two library
// operations built on it (depth mixing, relative-position mask) match double-precision
// references with the same bytes for every thread count from 1 to 16.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

using namespace tarn_test;

namespace {

// Both library operations go through this before their values are compared, so the output read
// afterwards comes from these runs. The range includes more threads than there are tokens or mask
// rows in the cases below.
void expect_same_bytes_1_to_16(op_ctx & oc, nabla_tensor * node) {
    std::vector<int> threads;
    for (int n = 1; n <= 16; ++n) {
        threads.push_back(n);
    }
    expect_node_same_bytes(oc, node, threads);
}

// ---------------------------------------------------------------------------------------------
// nabla_custom_4d

struct thread_log {
    // Guards both vectors, because record_fn runs on several threads at once. Both pushes happen
    // under one lock, so entries at the same position come from the same call.
    std::mutex       mu;
    std::vector<int> ith;
    std::vector<int> nth;
};

// userdata must point to a live thread_log. The source is indexed flat, so it must be packed and
// hold at least as many elements as dst.
void record_fn(nabla_tensor * dst, int ith, int nth, void * userdata) {
    thread_log * log = (thread_log *) userdata;
    {
        std::lock_guard<std::mutex> lock(log->mu);
        log->ith.push_back(ith);
        log->nth.push_back(nth);
    }
    // each thread writes its own interleaved elements: src0 + ith
    const float * a = (const float *) dst->src[0]->data;
    float * y = (float *) dst->data;
    // No lock is needed here because the index sets are disjoint: with nth = 4, thread 1 writes
    // elements 1, 5, 9 and so on.
    for (int64_t i = ith; i < nabla_nelements(dst); i += nth) {
        // Adding ith marks each element with its writer, so the output itself shows which thread
        // produced it.
        y[i] = a[i] + (float) ith;
    }
}

TEST(CpuOpsCustomNode, CalledOncePerThreadWithItsIndex) {
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {10, 3});
    fill_random(a, 1);
    // The node keeps only the address of the log, so the log has to outlive every run_graph call
    // below.
    thread_log log;
    nabla_tensor * args[1] = {a};
    nabla_tensor * node = nabla_custom_4d(oc.ctx(), NABLA_TYPE_F32, 10, 3, 1, 1, args, 1, record_fn, -1, &log);

    ASSERT_EQ(node->op, NABLA_OP_CUSTOM);
    EXPECT_EQ(node->src[0], a);
    EXPECT_EQ(node->src[1], nullptr);
    const nabla_custom_params p = nabla_get_custom_params(node);
    EXPECT_EQ(p.fun, &record_fn);
    EXPECT_EQ(p.n_tasks, -1);
    EXPECT_EQ(p.userdata, &log);
    // With 8-byte pointers the function takes words 0-1, n_tasks word 2 and userdata words 4-5.
    // Word 3 is the alignment gap and words from 6 on are unused; all of them must be zero.
    EXPECT_EQ(node->op_params[3], 0);
    for (int w = 6; w < 16; ++w) {
        EXPECT_EQ(node->op_params[w], 0) << "word " << w;
    }

    // 30 elements do not divide evenly by 4 or 7: on 7 threads, threads 0 and 1 write five
    // elements and the others four.
    for (int n : {1, 4, 7}) {
        // The same node and log serve every thread count, so entries of the previous run must go
        // first.
        log.ith.clear();
        log.nth.clear();
        run_graph(node, n);
        std::vector<int> ith = log.ith;
        // Threads append in whatever order they get the lock. After sorting, a missing or repeated
        // index shows up as a difference from 0..n-1.
        std::sort(ith.begin(), ith.end());
        std::vector<int> want(n);
        for (int i = 0; i < n; ++i) want[i] = i;
        EXPECT_EQ(ith, want);
        EXPECT_TRUE(std::all_of(log.nth.begin(), log.nth.end(), [n](int v) { return v == n; }));
        const std::vector<float> va = read_f32(a), vy = read_f32(node);
        for (size_t i = 0; i < vy.size(); ++i) {
            // Exact comparison holds because both sides do the same single float addition. For n =
            // 7, element 9 belongs to thread 2 and must equal va[9] + 2.
            EXPECT_EQ(vy[i], va[i] + (float) (i % (size_t) n));
        }
    }
}

// The check fires while the node is being built, so record_fn never runs and the null userdata is
// never dereferenced.
TEST(CpuOpsCustomNode, TooManySourcesAborts) {
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * args[10];
        for (auto & t : args) t = oc.tensor(NABLA_TYPE_F32, {1});
        nabla_custom_4d(oc.ctx(), NABLA_TYPE_F32, 1, 1, 1, 1, args, 10, record_fn, -1, nullptr);
    }, "NABLA_ASSERT(n_args < NABLA_MAX_SRC) failed"));
}

// ---------------------------------------------------------------------------------------------
// depth mixing

std::vector<double> depth_mix_ref(const std::vector<std::vector<float>> & rows_in_order,   // R_0 .. R_(n-1)
                                  const std::vector<float> & query, int64_t n_embd, int64_t n_q, int64_t n_tokens,
                                  bool per_token_query, float eps) {
    // For every token the rows are scaled to unit mean square, each query scores them by a scaled
    // dot product, and a softmax over the scores weights the sum of the scaled rows.
    const size_t n = rows_in_order.size();
    std::vector<double> out((size_t) (n_embd * n_q * n_tokens));
    for (int64_t t = 0; t < n_tokens; ++t) {
        std::vector<std::vector<double>> r(n, std::vector<double>((size_t) n_embd));
        for (size_t j = 0; j < n; ++j) {
            double ss = 0;
            for (int64_t k = 0; k < n_embd; ++k) {
                const double x = rows_in_order[j][(size_t) (t * n_embd + k)];
                ss += x * x;
            }
            // eps keeps the scale finite for an all-zero row. Ignoring eps, the row (3, 4) has ss
            // = 25 and s = 1 / sqrt(12.5) = 0.283, giving about (0.85, 1.13).
            const double s = 1.0 / std::sqrt(ss / (double) n_embd + eps);
            for (int64_t k = 0; k < n_embd; ++k) r[j][(size_t) k] = s * rows_in_order[j][(size_t) (t * n_embd + k)];
        }
        for (int64_t q = 0; q < n_q; ++q) {
            // A shared query set always uses token index 0. With per-token queries, n_q = 2, t = 3
            // and q = 1 select query row 7.
            const float * y = &query[(size_t) (((per_token_query ? t : 0) * n_q + q) * n_embd)];
            std::vector<double> sc(n);
            double m = -INFINITY;
            for (size_t j = 0; j < n; ++j) {
                double d = 0;
                for (int64_t k = 0; k < n_embd; ++k) d += r[j][(size_t) k] * y[k];
                sc[j] = d / std::sqrt((double) n_embd);
                // Subtracting the largest score makes the top exponent 0, so exp cannot overflow
                // and S is at least 1. Scores 1000 and 999 become 1 and 0.368, which gives weights
                // 0.731 and 0.269.
                m = std::max(m, sc[j]);
            }
            double S = 0;
            for (size_t j = 0; j < n; ++j) S += std::exp(sc[j] - m);
            for (int64_t k = 0; k < n_embd; ++k) {
                double acc = 0;
                for (size_t j = 0; j < n; ++j) acc += std::exp(sc[j] - m) / S * r[j][(size_t) k];
                out[(size_t) ((t * n_q + q) * n_embd + k)] = acc;
            }
        }
    }
    return out;
}

TEST(CpuOpsDepthMix, MatchesReference) {
    struct dm_case { int64_t n_embd, n_q, n_tokens; int n_blocks; bool per_token; };
    // Seven blocks is the largest count accepted; eight abort in the test below. With zero blocks
    // cur is the only row, its weight is 1, and the result is cur after scaling.
    for (const dm_case c : {dm_case{37, 3, 5, 3, false}, dm_case{64, 2, 6, 7, true}, dm_case{9, 1, 4, 0, false}}) {
        op_ctx oc(4 << 20);
        const float eps = 1e-5f;
        nabla_tensor * cur = oc.tensor(NABLA_TYPE_F32, {c.n_embd, c.n_tokens});
        nabla_tensor * query = oc.tensor(NABLA_TYPE_F32, {c.n_embd, c.n_q, c.per_token ? c.n_tokens : 1});
        fill_random(cur, 1);
        fill_random(query, 2, -2, 2);
        std::vector<nabla_tensor *> blocks;
        for (int b = 0; b < c.n_blocks; ++b) {
            blocks.push_back(oc.tensor(NABLA_TYPE_F32, {c.n_embd, c.n_tokens}));
            fill_random(blocks.back(), 10 + b, -1.0f - b, 1.0f + b);
        }
        nabla_tensor * node = nabla_depth_mix(oc.ctx(), query, cur, blocks.data(), c.n_blocks, eps);
        ASSERT_EQ(node->ne[0], c.n_embd);
        ASSERT_EQ(node->ne[1], c.n_q);
        ASSERT_EQ(node->ne[2], c.n_tokens);
        EXPECT_EQ(nabla_get_custom_params(node).fun, &nabla_depth_mix_compute);
        // userdata carries the bits of eps itself rather than an address, so it must not be
        // dereferenced. The upper half, word 5, stays zero.
        EXPECT_EQ((uint32_t) (uintptr_t) nabla_get_custom_params(node).userdata, f32_bits(eps));
        EXPECT_EQ(node->op_params[5], 0);

        expect_same_bytes_1_to_16(oc, node);

        // the last block first, cur last
        std::vector<std::vector<float>> rows;
        for (int b = c.n_blocks - 1; b >= 0; --b) rows.push_back(read_f32(blocks[(size_t) b]));
        rows.push_back(read_f32(cur));
        const std::vector<double> ref = depth_mix_ref(rows, read_f32(query), c.n_embd, c.n_q, c.n_tokens, c.per_token, eps);
        const std::vector<float> got = read_f32(node);
        for (size_t i = 0; i < got.size(); ++i) {
            // The bound is absolute near zero and relative for large values: 2e-5 at 0, 8e-5 at 3.
            ASSERT_NEAR(got[i], ref[i], 2e-5 * (1.0 + std::fabs(ref[i]))) << "element " << i;
        }
    }
}

TEST(CpuOpsDepthMix, BadArgumentsAbort) {
    // All shapes are valid here, so only the block count can trip the check.
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * cur = oc.tensor(NABLA_TYPE_F32, {4, 2});
        nabla_tensor * q = oc.tensor(NABLA_TYPE_F32, {4, 1});
        nabla_tensor * blocks[8];
        for (auto & b : blocks) b = oc.tensor(NABLA_TYPE_F32, {4, 2});
        nabla_depth_mix(oc.ctx(), q, cur, blocks, 8, 1e-6f);
    }, "NABLA_ASSERT(n_blocks >= 0 && n_blocks <= NABLA_MAX_SRC - 3) failed"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * cur = oc.tensor(NABLA_TYPE_F32, {4, 2});
        nabla_tensor * q = oc.tensor(NABLA_TYPE_F32, {4, 1});
        // Three tokens against the two of cur: the same row length but a different shape.
        nabla_tensor * blocks[1] = {oc.tensor(NABLA_TYPE_F32, {4, 3})};
        nabla_depth_mix(oc.ctx(), q, cur, blocks, 1, 1e-6f);
    }, "NABLA_ASSERT(blocks[b]->type == NABLA_TYPE_F32 && nabla_are_same_shape(blocks[b], cur) && blocks[b]->nb[0] == sizeof(float)) failed"));
}

// ---------------------------------------------------------------------------------------------
// relative-position mask

TEST(CpuOpsRelPosMask, MatchesReference) {
    for (nabla_type mt : {NABLA_TYPE_F16, NABLA_TYPE_F32}) {
        op_ctx oc(4 << 20);
        // n_rows must equal n_stream * nr, here 2 * 3 = 6, because R, sinks and rp store the rows
        // of all streams one after another.
        const int64_t d = 13, n_bucket = 6, n_head = 3, n_rows = 6, n_stream = 2, nr = 3, n_kv = 21;
        nabla_tensor * W     = oc.tensor(NABLA_TYPE_F32, {d, n_bucket});
        nabla_tensor * R     = oc.tensor(NABLA_TYPE_F32, {d, n_head, n_rows});
        nabla_tensor * sinks = oc.tensor(NABLA_TYPE_F32, {n_head, n_rows});
        nabla_tensor * rp    = oc.tensor(NABLA_TYPE_I32, {n_kv, n_rows});
        nabla_tensor * mask  = oc.tensor(mt, {n_kv, nr + 1, 1, n_stream});   // more mask rows than needed
        fill_random(W, 1);
        fill_random(R, 2);
        fill_random(sinks, 3);
        fill_random(mask, 4, -2, 0);
        std::vector<float> vmask = read_f32(mask);
        // One masked position in row 0 of stream 0. It must stay minus infinity for every head,
        // whatever bias is added.
        vmask[5] = -INFINITY;
        write_f32(mask, vmask);
        std::vector<int32_t> vrp((size_t) (n_kv * n_rows));
        // i * 5 % 7 runs through 0, 5, 3, 1, 6, 4, 2, so every bucket occurs, and so does 6 =
        // n_bucket, which has no row in W.
        for (size_t i = 0; i < vrp.size(); ++i) vrp[i] = (int32_t) (i * 5 % (n_bucket + 1));
        // These two indices lie outside the range on either side: -5 is clamped to 0, and 9 to
        // n_bucket.
        vrp[0] = -5;
        vrp[1] = (int32_t) n_bucket + 3;
        memcpy(rp->data, vrp.data(), vrp.size() * sizeof(int32_t));

        nabla_tensor * node = nabla_kq_mask_rel_pos(oc.ctx(), W, R, sinks, rp, mask);
        ASSERT_EQ(node->type, NABLA_TYPE_F16);
        ASSERT_EQ(node->ne[0], n_kv);
        ASSERT_EQ(node->ne[1], nr);
        ASSERT_EQ(node->ne[2], n_head);
        ASSERT_EQ(node->ne[3], n_stream);
        EXPECT_EQ(nabla_get_custom_params(node).fun, &nabla_kq_mask_rel_pos_compute);

        expect_same_bytes_1_to_16(oc, node);

        const std::vector<float> vW = read_f32(W), vR = read_f32(R), vs = read_f32(sinks);
        const nabla_fp16_t * out = (const nabla_fp16_t *) node->data;
        for (int64_t s = 0; s < n_stream; ++s) {
            for (int64_t h = 0; h < n_head; ++h) {
                for (int64_t row = 0; row < nr; ++row) {
                    const int64_t l = s * nr + row;
                    const double sink = vs[(size_t) (l * n_head + h)];
                    for (int64_t x = 0; x < n_kv; ++x) {
                        int64_t b = vrp[(size_t) (l * n_kv + x)];
                        b = std::min<int64_t>(std::max<int64_t>(b, 0), n_bucket);
                        // The sink is subtracted even where the bucket adds no term, so an index
                        // of n_bucket gives exactly -sink.
                        double bias = -sink;
                        if (b < n_bucket) {
                            for (int64_t k = 0; k < d; ++k) {
                                bias += (double) vW[(size_t) (b * d + k)] * vR[(size_t) ((l * n_head + h) * d + k)];
                            }
                        }
                        // The mask has nr + 1 rows per stream, so stream 1 starts at mask row 4,
                        // while its rows in R, sinks and rp start at 3.
                        const double m   = vmask[(size_t) ((s * (nr + 1) + row) * n_kv + x)];
                        // The output holds only nr rows per head, with heads inside streams:
                        // stream 1, head 2, row 1 is output row (1 * 3 + 2) * 3 + 1 = 16.
                        const float  got = nabla_fp16_to_fp32(out[((s * n_head + h) * nr + row) * n_kv + x]);
                        if (std::isinf(m)) {
                            EXPECT_TRUE(std::isinf(got) && got < 0);
                        } else {
                            // one half-precision rounding of a single-precision sum
                            EXPECT_NEAR(got, m + bias, 1e-3 * (1.0 + std::fabs(m + bias)))
                                << "stream " << s << " head " << h << " row " << row << " x " << x;
                        }
                    }
                }
            }
        }
    }
}

// Six rows over two streams need three mask rows each, and the mask has two. The abort comes while
// the node is being built, so the tensors need no data.
TEST(CpuOpsRelPosMask, ShortMaskAborts) {
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * W     = oc.tensor(NABLA_TYPE_F32, {4, 3});
        nabla_tensor * R     = oc.tensor(NABLA_TYPE_F32, {4, 2, 6});
        nabla_tensor * sinks = oc.tensor(NABLA_TYPE_F32, {2, 6});
        nabla_tensor * rp    = oc.tensor(NABLA_TYPE_I32, {5, 6});
        nabla_tensor * mask  = oc.tensor(NABLA_TYPE_F16, {5, 2, 1, 2});   // nr = 3 rows needed
        nabla_kq_mask_rel_pos(oc.ctx(), W, R, sinks, rp, mask);
    }, "NABLA_ASSERT(mask->ne[1] >= nr && mask->nb[0] == nabla_type_size(mask->type)) failed"));
}

}  // namespace
