// The block choice of block-sparse attention: the block maxima of key scores in position order
// against a double-precision scalar reference, and the rows and mask values of the chosen blocks
// against plain index arithmetic, on random data, with the same bytes for every thread count.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace tarn_test;

namespace {

// Three graph nodes are tested here: the per-block maxima of key scores, and the two gathers that
// fetch the rows and the mask values of chosen blocks. Each test fills tensors from fixed seeds,
// builds its node and hands it to expect_node_same_bytes for the listed thread counts. It then
// reads the node's result and compares it with plain loops over the same inputs. The read must
// follow that call, since nothing else in these tests runs the graph. Both gather tests draw their
// indices through fill_choice, which plants out-of-range values on purpose.
struct block_case {
    nabla_type kt;
    int64_t D, n_cells, H, n_stream, n_pos, d;
    bool strided;   // keys with a cell stride wider than a row, queries with padded rows
};

TEST(CpuBlockMaxScores, MatchesReference) {
    // The number of blocks is n_pos / d: 256 / 64 = 4 in the first case, 12 / 1 = 12 in the last,
    // and 32 / 32 = 1 in the fifth, where no second block exists to be masked whole. D of 37 and
    // 19 gives odd vector lengths.
    const block_case cases[] = {
        {NABLA_TYPE_F16, 64, 300, 2, 1, 256, 64, true}, {NABLA_TYPE_F32, 64, 300, 2, 2, 256, 16, false},
        {NABLA_TYPE_BF16, 37, 50, 3, 2, 64, 8, true},   {NABLA_TYPE_F16, 128, 40, 9, 1, 48, 16, false},
        {NABLA_TYPE_F32, 19, 10, 1, 3, 32, 32, true},   {NABLA_TYPE_F16, 8, 5, 4, 2, 12, 1, false},
    };
    for (const block_case & c : cases) {
        SCOPED_TRACE(::testing::Message() << nabla_type_name(c.kt) << " D " << c.D << " H " << c.H << " d " << c.d);
        op_ctx oc(16 << 20);
        const size_t ts = nabla_type_size(c.kt);
        nabla_tensor * k = nullptr;
        nabla_tensor * q = nullptr;
        if (c.strided) {
            // Rows lie five elements further apart than their data needs. For F16 with D = 64 that
            // is 2 * 69 = 138 bytes for 128 bytes of keys, and 32 more bytes separate the streams,
            // so a kernel that assumed packed rows would read the wrong keys.
            const size_t row = ts * (size_t) (c.D + 5);
            k = oc.view(
                c.kt, {c.D, c.n_cells, c.n_stream},
                {ts, row, row * (size_t) c.n_cells + 32, (row * (size_t) c.n_cells + 32) * (size_t) c.n_stream});
            q = oc.padded(NABLA_TYPE_F32, {c.D, c.H, c.n_stream});
        } else {
            k = oc.tensor(c.kt, {c.D, c.n_cells, c.n_stream});
            q = oc.tensor(NABLA_TYPE_F32, {c.D, c.H, c.n_stream});
        }
        fill_random(k, 1, -1.0f, 1.0f);
        fill_random(q, 2, -1.0f, 1.0f);
        // the last cell holds NaN keys that only masked positions point at: they must not reach the result
        {
            // read_f32 and write_f32 work in packed element order whatever the strides are, so the
            // index uses c.D and not the padded row length.
            std::vector<float> kv = read_f32(k);
            for (int64_t s = 0; s < c.n_stream; ++s) {
                for (int64_t i = 0; i < c.D; ++i) {
                    kv[(size_t) ((s * c.n_cells + c.n_cells - 1) * c.D + i)] = NAN;
                }
            }
            write_f32(k, kv);
        }
        nabla_tensor * cells = oc.tensor(NABLA_TYPE_I32, {c.n_pos, c.n_stream});
        nabla_tensor * mask = oc.tensor(NABLA_TYPE_F32, {c.n_pos, c.n_stream});

        // cells anywhere in the cache but the last (a few outside it); the mask open, masked
        // (then pointing at the NaN cell), or an additive value; the second block of every stream
        // is masked whole
        std::mt19937 g(3);
        std::vector<float> cv((size_t) (c.n_pos * c.n_stream)), mv(cv.size());
        for (size_t i = 0; i < cv.size(); ++i) {
            const uint32_t r = g() % 100;
            // Of 100 draws, 0 to 2 give n_cells (one past the end), 3 and 4 give -1, and the rest
            // give 0 to n_cells - 2, which leaves the NaN cell out.
            cv[i] = r < 3 ? (float) c.n_cells : r < 5 ? -1.0f : (float) (g() % (uint32_t) (c.n_cells - 1));
            const uint32_t m = g() % 10;
            // Three draws in ten mask the position, five leave it open with 0, and two add a value
            // from -1.0 to 0.98.
            mv[i] = m < 3 ? -INFINITY : m < 8 ? 0.0f : (float) (g() % 100) / 50.0f - 1.0f;
            const int64_t p = (int64_t) i % c.n_pos;
            if (c.n_pos / c.d > 1 && p / c.d == 1) {
                mv[i] = -INFINITY;
            }
            // This must come after the whole-block masking above, so that those positions point at
            // the NaN cell too. Any kernel that lets a masked key into its maximum then risks a
            // NaN in the result.
            if (mv[i] == -INFINITY) {
                cv[i] = (float) (c.n_cells - 1);
            }
        }
        write_f32(cells, cv);
        write_f32(mask, mv);

        nabla_tensor * node = nabla_block_max_scores(oc.ctx(), k, q, cells, mask, c.d);
        const int64_t n_blocks = c.n_pos / c.d;
        // The result is [n_blocks, H, 1, n_stream], the layout that the index of got relies on
        // below.
        ASSERT_EQ(node->ne[0], n_blocks);
        ASSERT_EQ(node->ne[1], c.H);
        ASSERT_EQ(node->ne[2], 1);
        ASSERT_EQ(node->ne[3], c.n_stream);
        EXPECT_EQ(nabla_get_custom_params(node).fun, &nabla_block_max_scores_compute);

        expect_node_same_bytes(oc, node, threads_1_to_16());

        const std::vector<float> kv = read_f32(k), qv = read_f32(q), got = read_f32(node);
        for (int64_t s = 0; s < c.n_stream; ++s) {
            for (int64_t h = 0; h < c.H; ++h) {
                for (int64_t b = 0; b < n_blocks; ++b) {
                    // A block without a usable position keeps best at -INFINITY, which is the
                    // expected output for it. Starting scale at 1.0 keeps the tolerance from
                    // shrinking to nothing when the products are tiny.
                    double best = -INFINITY, scale = 1.0;
                    for (int64_t p = b * c.d; p < (b + 1) * c.d; ++p) {
                        const float m = mv[(size_t) (s * c.n_pos + p)];
                        const int64_t cell = (int64_t) cv[(size_t) (s * c.n_pos + p)];
                        // The skip has to happen before the keys are read: a cell of -1 or n_cells
                        // would index another stream's keys or leave the vector, and a masked
                        // position would bring in NaN.
                        if (m == -INFINITY || cell < 0 || cell >= c.n_cells) {
                            continue;
                        }
                        double dot = 0.0, mag = 0.0;
                        for (int64_t i = 0; i < c.D; ++i) {
                            const double x = kv[(size_t) ((s * c.n_cells + cell) * c.D + i)];
                            const double y = qv[(size_t) ((s * c.H + h) * c.D + i)];
                            dot += x * y;
                            // The sum of absolute products bounds the rounding error better than
                            // the dot product itself, which can be near zero after large terms
                            // cancel.
                            mag += std::fabs(x * y);
                        }
                        // The mask value is added per position before the maximum is taken, so an
                        // additive mask can change which position wins. scale takes the largest
                        // magnitude in the block, so the tolerance covers whichever position that
                        // is.
                        best = std::max(best, dot + (double) m);
                        scale = std::max(scale, mag);
                    }
                    const float v = got[(size_t) ((s * c.H + h) * n_blocks + b)];
                    // Equality is used here because subtracting two equal infinities gives NaN,
                    // not a distance.
                    if (best == -INFINITY) {
                        EXPECT_EQ(v, -INFINITY) << "stream " << s << " head " << h << " block " << b;
                    } else {
                        EXPECT_NEAR(v, best, 2e-6 * scale) << "stream " << s << " head " << h << " block " << b;
                    }
                }
            }
        }
    }
}

// Random top-k indices [B, H, 1, n_stream] in [0, n_blocks), the first one of stream 0 outside
// them; random cells in [0, n_cells) with a few outside.
void fill_choice(nabla_tensor * top, nabla_tensor * cells, int64_t n_blocks, int64_t n_cells, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<float> tv((size_t) nabla_nelements(top));
    for (float & v : tv) {
        // Blocks are drawn with replacement, so one head may choose the same block twice, and the
        // gathers must then repeat it.
        v = (float) (g() % (uint32_t) n_blocks);
    }
    // n_blocks is one past the last valid index. It lands on the first choice of head 0 in stream
    // 0.
    tv[0] = (float) n_blocks;
    write_f32(top, tv);
    std::vector<float> cv((size_t) nabla_nelements(cells));
    for (float & v : cv) {
        const uint32_t r = g() % 100;
        // Unlike in the block maxima test, the last cell can be drawn here, as it holds ordinary
        // data.
        v = r < 3 ? (float) n_cells : r < 5 ? -1.0f : (float) (g() % (uint32_t) n_cells);
    }
    write_f32(cells, cv);
}

TEST(CpuGatherBlockRows, MatchesIndexArithmetic) {
    struct rows_case {
        nabla_type t;
        int64_t D, G, n_cells, n_stream, B, d;
    };
    const rows_case cases[] = {
        {NABLA_TYPE_F16, 64, 2, 90, 1, 4, 16},
        {NABLA_TYPE_F32, 24, 3, 40, 2, 2, 8},
        {NABLA_TYPE_BF16, 40, 1, 30, 3, 3, 4},
        {NABLA_TYPE_Q8_0, 64, 2, 50, 2, 2, 8},
    };
    for (const rows_case & c : cases) {
        SCOPED_TRACE(nabla_type_name(c.t));
        op_ctx oc(16 << 20);
        // The positions are derived from the block count, so they divide evenly: d = 16 gives 96
        // positions.
        const int64_t n_blocks = 6, n_pos = n_blocks * c.d;
        // a cache view: the stream stride leaves a gap after the cells
        const size_t row = nabla_row_size(c.t, c.D);
        const size_t cell = row * (size_t) c.G, stream = cell * (size_t) c.n_cells + 64;
        nabla_tensor * src = oc.view(c.t, {c.D, c.G, c.n_cells, c.n_stream}, {nabla_type_size(c.t), row, cell, stream});
        fill_random(src, 5, -2.0f, 2.0f);
        nabla_tensor * top = oc.tensor(NABLA_TYPE_I32, {c.B, c.G, 1, c.n_stream});
        nabla_tensor * cells = oc.tensor(NABLA_TYPE_I32, {n_pos, c.n_stream});
        fill_choice(top, cells, n_blocks, c.n_cells, 6);

        nabla_tensor * node = nabla_gather_block_rows(oc.ctx(), src, top, cells, c.d);
        // Quantized sources come out as F16, while the other types keep their own.
        const nabla_type want_type = nabla_is_quantized(c.t) ? NABLA_TYPE_F16 : c.t;
        ASSERT_EQ(node->type, want_type);
        ASSERT_EQ(node->ne[0], c.D);
        ASSERT_EQ(node->ne[1], c.d * c.B);
        // Heads and streams share the last dimension, with the head running fastest: index h + G *
        // s.
        ASSERT_EQ(node->ne[3], c.G * c.n_stream);
        expect_node_same_bytes(oc, node, threads_1_to_16());

        const std::vector<float> sv = read_f32(src), tv = read_f32(top), cv = read_f32(cells), got = read_f32(node);
        for (int64_t s = 0; s < c.n_stream; ++s) {
            for (int64_t h = 0; h < c.G; ++h) {
                for (int64_t j = 0; j < c.B; ++j) {
                    const int64_t blk = (int64_t) tv[(size_t) (j + c.B * (h + c.G * s))];
                    for (int64_t o = 0; o < c.d; ++o) {
                        // A choice leads to a cell in two steps: block 2 with d = 8 and offset 3
                        // is position 19, and cells names the cache cell for it. An out-of-range
                        // block becomes -1 without reading cv.
                        const int64_t cl = blk < n_blocks ? (int64_t) cv[(size_t) (s * n_pos + blk * c.d + o)] : -1;
                        // A bad block and a bad cell have the same outcome, a row of zeros.
                        const bool none = cl < 0 || cl >= c.n_cells;
                        for (int64_t i = 0; i < c.D; ++i) {
                            float want = none ? 0.0f : sv[(size_t) (i + c.D * (h + c.G * (cl + c.n_cells * s)))];
                            // The round trip reproduces the rounding of a quantized source to F16.
                            // Values from an F16 source pass through it unchanged, so the exact
                            // comparison holds for both.
                            if (want_type == NABLA_TYPE_F16) {
                                want = nabla_fp16_to_fp32(nabla_fp32_to_fp16(want));
                            }
                            // Rows are ordered by offset within the block, then by choice j, then
                            // by head and stream, so the chosen blocks keep the order of top.
                            const size_t at = (size_t) (i + c.D * (o + c.d * j + c.d * c.B * (h + c.G * s)));
                            ASSERT_EQ(got[at], want) << "stream " << s << " head " << h << " j " << j << " o " << o;
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuGatherBlockValues, MatchesIndexArithmetic) {
    op_ctx oc(4 << 20);
    const int64_t d = 8, n_blocks = 5, n_pos = d * n_blocks, H = 3, n_stream = 2, B = 2;
    nabla_tensor * values = oc.padded(NABLA_TYPE_F32, {n_pos, n_stream});
    std::mt19937 g(7);
    std::vector<float> vv((size_t) (n_pos * n_stream));
    for (float & v : vv) {
        // About a third of the values are -INFINITY, and the others run from -1.5 to about 1.83.
        v = g() % 3 == 0 ? -INFINITY : (float) (g() % 1000) / 300.0f - 1.5f;
    }
    write_f32(values, vv);
    nabla_tensor * top = oc.tensor(NABLA_TYPE_I32, {B, H, 1, n_stream});
    nabla_tensor * cells = oc.tensor(NABLA_TYPE_I32, {n_pos, n_stream});
    fill_choice(top, cells, n_blocks, 4, 8);

    nabla_tensor * node = nabla_gather_block_values(oc.ctx(), values, top, d);
    ASSERT_EQ(node->type, NABLA_TYPE_F16);
    ASSERT_EQ(node->ne[0], d * B);
    ASSERT_EQ(node->ne[3], H * n_stream);
    expect_node_same_bytes(oc, node, threads_1_to_16());

    const std::vector<float> tv = read_f32(top), got = read_f32(node);
    for (int64_t s = 0; s < n_stream; ++s) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t j = 0; j < B; ++j) {
                const int64_t blk = (int64_t) tv[(size_t) (j + B * (h + H * s))];
                for (int64_t o = 0; o < d; ++o) {
                    // An out-of-range block yields -INFINITY, not 0, since 0 would leave those
                    // positions open in an additive mask.
                    const float v = blk < n_blocks ? vv[(size_t) (s * n_pos + blk * d + o)] : -INFINITY;
                    const size_t at = (size_t) (o + d * j + d * B * (h + H * s));
                    // The node stores F16, so the expected value is rounded the same way.
                    // -INFINITY survives the conversion and still compares equal.
                    EXPECT_EQ(got[at], nabla_fp16_to_fp32(nabla_fp32_to_fp16(v))) << s << " " << h << " " << j;
                }
            }
        }
    }
}

}   // namespace
