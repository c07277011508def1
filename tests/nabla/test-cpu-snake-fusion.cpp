// The snake activation y = x + beta sin^2(alpha x), built as the audio decoders build it (MUL, SIN,
// SQR, MUL, ADD), computed by the CPU backend's one-pass fusion: against a double-precision
// reference and against the five nodes run one by one, on several team sizes, over ragged shapes,
// arguments far out on the sine and channels with alpha or x zero, alone and read channel-major
// through a transpose, and over a channel-major signal. A chain whose intermediate has a second reader is computed node by node.
#include "op-harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct snake_row {
    const char * name;
    int64_t T;           // samples per channel
    int64_t C;           // channels
    float x_scale;       // x uniform in [-x_scale, x_scale]
    float alpha_scale;   // alpha uniform in [-alpha_scale, alpha_scale]
    bool zero_alpha0;    // channel 0 has alpha 0: y = x there
};

const snake_row k_rows[] = {
    {"one_value", 1, 1, 1.0f, 1.0f, false},
    {"ragged_tail", 13, 3, 2.0f, 1.5f, false},
    {"fewer_rows_than_threads", 1003, 2, 3.0f, 2.0f, false},
    {"many_short_rows", 5, 67, 1.0f, 1.0f, true},
    {"wide", 257, 33, 4.0f, 3.0f, false},
    {"far_arguments", 40, 4, 3000.0f, 9.0f, false},
};

struct snake_graph {
    op_ctx oc{16u << 20};
    nabla_tensor * x;
    nabla_tensor * alpha;
    nabla_tensor * beta;
    nabla_tensor * sin_node = nullptr;
    nabla_tensor * y;

    explicit snake_graph(const snake_row & r) {
        x = oc.tensor(NABLA_TYPE_F32, {r.T, r.C});
        alpha = oc.tensor(NABLA_TYPE_F32, {1, r.C});
        beta = oc.tensor(NABLA_TYPE_F32, {1, r.C});
        fill_random(x, 11, -r.x_scale, r.x_scale);
        fill_random(alpha, 12, -r.alpha_scale, r.alpha_scale);
        fill_random(beta, 13, -2.0f, 2.0f);
        if (r.zero_alpha0) {
            std::vector<float> a = read_f32(alpha);
            a[0] = 0.0f;
            write_f32(alpha, a);
        }
        nabla_context * c = oc.ctx();
        sin_node = nabla_sin(c, nabla_mul(c, x, alpha));
        y = nabla_add(c, x, nabla_mul(c, nabla_sqr(c, sin_node), beta));
    }

    std::vector<double> reference() const {
        const std::vector<float> vx = read_f32(x);
        const std::vector<float> va = read_f32(alpha);
        const std::vector<float> vb = read_f32(beta);
        std::vector<double> out(vx.size());
        const int64_t T = x->ne[0];
        for (size_t i = 0; i < vx.size(); ++i) {
            const size_t ch = i / (size_t) T;
            const double s = std::sin((double) vx[i] * (double) va[ch]);
            out[i] = (double) vx[i] + (double) vb[ch] * s * s;
        }
        return out;
    }
};

}   // namespace

TEST(CpuSnakeFusion, OnePassEqualsTheReferenceAndTheFiveNodes) {
    for (const snake_row & r : k_rows) {
        for (int n_threads : {1, 3, 16}) {
            const std::string what = std::string(r.name) + " threads " + std::to_string(n_threads);
            snake_graph node_by_node(r);
            run_graph(node_by_node.y, n_threads, true);   // the reference path computes every node
            const std::vector<float> chain = read_f32(node_by_node.y);

            snake_graph g(r);
            // a marker in the SIN node's data: the fused pass never writes the intermediates
            std::vector<float> marker((size_t) (r.T * r.C), 12345.0f);
            write_f32(g.sin_node, marker);
            run_graph(g.y, n_threads);
            const std::vector<float> got = read_f32(g.y);
            EXPECT_EQ(read_f32(g.sin_node), marker) << what << ": the chain was not fused";

            const std::vector<double> ref = g.reference();
            const std::vector<float> vx = read_f32(g.x);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // the chain rounds x alpha, the sine, its square, the product and the sum to f32
                const double tol = 4e-7 * (std::fabs(ref[i]) + std::fabs((double) vx[i]) + 2.0) +
                                   (r.x_scale * r.alpha_scale > 1000.0f ? 2e-3 : 0.0);
                ASSERT_NEAR(got[i], ref[i], tol) << what << " at " << i;
                ASSERT_NEAR(got[i], chain[i], tol) << what << " at " << i;
                if (r.zero_alpha0 && i < (size_t) r.T) {
                    ASSERT_EQ(got[i], vx[i]) << what << ": alpha 0 leaves x";
                }
            }
        }
    }
}

// The chain read through a transpose by a copy or a zero padding of the time axis (as the
// convolutions after a snake read it): the one pass writes channel-major into that node, the
// padding rows zero, and leaves the chain's own result unwritten.
TEST(CpuSnakeFusion, TransposedReaderTakesTheChannelMajorResult) {
    struct reader {
        const char * name;
        int lead, trail;   // -1: a plain copy of the transpose
    };
    const reader readers[] = {{"copy", -1, -1}, {"padded", 3, 2}, {"padded_after_only", 0, 5}};
    for (const snake_row & r : k_rows) {
        for (const reader & rd : readers) {
            for (int n_threads : {1, 3, 16}) {
                const std::string what = std::string(r.name) + " " + rd.name + " threads " + std::to_string(n_threads);
                const auto build = [&](snake_graph & g) {
                    nabla_tensor * t = nabla_transpose(g.oc.ctx(), g.y);
                    return rd.lead < 0 ? nabla_cont(g.oc.ctx(), t)
                                       : nabla_pad_ext(g.oc.ctx(), t, 0, 0, rd.lead, rd.trail, 0, 0, 0, 0);
                };
                snake_graph node_by_node(r);
                nabla_tensor * chain_out = build(node_by_node);
                run_graph(chain_out, n_threads, true);
                const std::vector<float> chain = read_f32(chain_out);

                snake_graph g(r);
                nabla_tensor * out = build(g);
                std::vector<float> marker((size_t) (r.T * r.C), 12345.0f);
                write_f32(g.y, marker);
                run_graph(out, n_threads);
                EXPECT_EQ(read_f32(g.y), marker) << what << ": the chain's own result was written";
                const std::vector<float> got = read_f32(out);
                const std::vector<double> ref = g.reference();
                const std::vector<float> vx = read_f32(g.x);
                const int64_t lead = rd.lead < 0 ? 0 : rd.lead;
                const int64_t rows = r.T + lead + (rd.trail < 0 ? 0 : rd.trail);
                ASSERT_EQ(got.size(), (size_t) (rows * r.C)) << what;
                for (int64_t row = 0; row < rows; ++row) {
                    for (int64_t c = 0; c < r.C; ++c) {
                        const size_t o = (size_t) (row * r.C + c);
                        const int64_t t = row - lead;
                        if (t < 0 || t >= r.T) {
                            ASSERT_EQ(got[o], 0.0f) << what << " padding row " << row;
                            continue;
                        }
                        const size_t i = (size_t) (c * r.T + t);
                        const double tol = 4e-7 * (std::fabs(ref[i]) + std::fabs((double) vx[i]) + 2.0) +
                                           (r.x_scale * r.alpha_scale > 1000.0f ? 2e-3 : 0.0);
                        ASSERT_NEAR(got[o], ref[i], tol) << what << " row " << row << " channel " << c;
                        ASSERT_NEAR(got[o], chain[o], tol) << what << " row " << row << " channel " << c;
                    }
                }
            }
        }
    }
}

// Streamed and whole renders of one song must agree to the bit while the team follows the free
// cores: the fused pass gives the same bits whatever the thread count splits, on both paths.
// Channel-major x (C, T) with alpha and beta of C values broadcast along size 0, as the decoders
// that keep channels innermost build the chain: fused, against the reference and the five nodes.
TEST(CpuSnakeFusion, ChannelMajorChainIsFusedAndMatches) {
    for (const snake_row & r : k_rows) {
        if (r.C < 2) {
            continue;   // one channel is the time-major form
        }
        for (int n_threads : {1, 3, 16}) {
            const std::string what = std::string(r.name) + " threads " + std::to_string(n_threads);
            const auto build = [&](op_ctx & oc, nabla_tensor ** x, nabla_tensor ** sin_node) {
                *x = oc.tensor(NABLA_TYPE_F32, {r.C, r.T});
                nabla_tensor * alpha = oc.tensor(NABLA_TYPE_F32, {r.C});
                nabla_tensor * beta = oc.tensor(NABLA_TYPE_F32, {r.C});
                fill_random(*x, 21, -r.x_scale, r.x_scale);
                fill_random(alpha, 22, -r.alpha_scale, r.alpha_scale);
                fill_random(beta, 23, -2.0f, 2.0f);
                nabla_context * c = oc.ctx();
                *sin_node = nabla_sin(c, nabla_mul(c, *x, alpha));
                nabla_tensor * y = nabla_add(c, *x, nabla_mul(c, nabla_sqr(c, *sin_node), beta));
                return std::vector<nabla_tensor *>{y, alpha, beta};
            };
            op_ctx oc_chain{16u << 20};
            nabla_tensor * xc = nullptr;
            nabla_tensor * sc = nullptr;
            const std::vector<nabla_tensor *> chain_t = build(oc_chain, &xc, &sc);
            run_graph(chain_t[0], n_threads, true);
            const std::vector<float> chain = read_f32(chain_t[0]);

            op_ctx oc{16u << 20};
            nabla_tensor * x = nullptr;
            nabla_tensor * sin_node = nullptr;
            const std::vector<nabla_tensor *> t = build(oc, &x, &sin_node);
            std::vector<float> marker((size_t) (r.T * r.C), 12345.0f);
            write_f32(sin_node, marker);
            run_graph(t[0], n_threads);
            EXPECT_EQ(read_f32(sin_node), marker) << what << ": the chain was not fused";
            const std::vector<float> got = read_f32(t[0]);
            const std::vector<float> vx = read_f32(x);
            const std::vector<float> va = read_f32(t[1]);
            const std::vector<float> vb = read_f32(t[2]);
            ASSERT_EQ(got.size(), vx.size());
            for (size_t i = 0; i < got.size(); ++i) {
                const size_t ch = i % (size_t) r.C;
                const double sn = std::sin((double) vx[i] * (double) va[ch]);
                const double ref = (double) vx[i] + (double) vb[ch] * sn * sn;
                const double tol = 4e-7 * (std::fabs(ref) + std::fabs((double) vx[i]) + 2.0) +
                                   (r.x_scale * r.alpha_scale > 1000.0f ? 2e-3 : 0.0);
                ASSERT_NEAR(got[i], ref, tol) << what << " at " << i;
                ASSERT_NEAR(got[i], chain[i], tol) << what << " at " << i;
            }
        }
    }
}

TEST(CpuSnakeFusion, SameBitsAtEveryThreadCount) {
    for (const snake_row & r : k_rows) {
        for (int lead : {-1, 3}) {
            std::vector<float> first;
            for (int n_threads : {1, 2, 3, 5, 7, 16}) {
                const std::string what =
                    std::string(r.name) + (lead < 0 ? " rows" : " padded") + " threads " + std::to_string(n_threads);
                snake_graph g(r);
                nabla_tensor * out =
                    lead < 0 ? g.y
                             : nabla_pad_ext(g.oc.ctx(), nabla_transpose(g.oc.ctx(), g.y), 0, 0, lead, 2, 0, 0, 0, 0);
                run_graph(out, n_threads);
                const std::vector<float> got = read_f32(out);
                if (first.empty()) {
                    first = got;
                    continue;
                }
                ASSERT_EQ(got.size(), first.size()) << what;
                EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << what;
            }
        }
    }
}

TEST(CpuSnakeFusion, ZeroInputGivesZero) {
    snake_graph g({"zeros", 37, 5, 1.0f, 1.0f, false});
    write_f32(g.x, std::vector<float>(37 * 5, 0.0f));
    run_graph(g.y, 3);
    EXPECT_EQ(read_f32(g.y), std::vector<float>(37 * 5, 0.0f));
}

TEST(CpuSnakeFusion, IntermediateWithAnotherReaderIsComputedNodeByNode) {
    snake_graph g({"shared", 29, 3, 2.0f, 2.0f, false});
    // the sine is also an output of its own: it must be computed, so the chain is not fused
    nabla_tensor * both = nabla_add(g.oc.ctx(), g.y, g.sin_node);
    run_graph(both, 3);
    const std::vector<float> s = read_f32(g.sin_node);
    const std::vector<float> vx = read_f32(g.x);
    const std::vector<float> va = read_f32(g.alpha);
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(s[i], sinf(vx[i] * va[i / 29])) << i;
    }
}
