// The quantized matrix-vector kernels' arithmetic on the host: the block-pair term of each of the 26
// weight types against q8_1 blocks of the CPU quantizer, compared with double dot products of the
// CPU dequantized weights; exact on power-of-two scales; the row walk of every thread of a block
// (standard, short-row, several columns, the expert warp) against CPU dot products, with the row
// bound; where a block reads and writes (experts, channels, samples, the shared expert, rows past
// the matrix); the fused epilogue against the CPU gated units; the packed iq1 grids' nesting.
#include "cuda-test-support.h"
#include "mmv/cuda-mmvq-elem.h"
#include "mmv/cuda-mmvq-params.h"
#include "seeded-quant-blocks.h"

#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::seeded_blocks;

using term_fn = float (*)(const void *, const block_q8_1 *, int);

// ---------------------------------------------------------------------------------------------
// seeded weight blocks and activations
// ---------------------------------------------------------------------------------------------

// q8_1 blocks of the CPU reference quantizer over n uniform values.
std::vector<block_q8_1> quantized_activations(int64_t n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> x(n);
    for (float & v : x) {
        v = u(rng);
    }
    std::vector<block_q8_1> y(n / QK8_1);
    nabla_quantize_row_q8_1_ref(x.data(), y.data(), n);
    return y;
}

// q8_1 blocks with the scale 2^-3 and values that are multiples of 8 (every truncation of the
// grid-type terms divides, every sum is exact in half precision).
std::vector<block_q8_1> exact_activations(int64_t n, std::mt19937 & rng) {
    std::vector<block_q8_1> y(n / QK8_1);
    for (block_q8_1 & b : y) {
        int sum = 0;
        for (int8_t & q : b.qs) {
            q = (int8_t) (8 * ((int) (rng() % 15) - 7));
            sum += q;
        }
        b.d = nabla_fp32_to_fp16(0.125f);
        b.s = nabla_fp32_to_fp16(0.125f * (float) sum);
        EXPECT_EQ(nabla_fp16_to_fp32(b.s), 0.125f * (float) sum);
    }
    return y;
}

std::vector<float> dequantized(nabla_type t, const std::vector<uint8_t> & data, int64_t n) {
    std::vector<float> w(n);
    nabla_get_type_traits(t)->to_float(data.data(), w.data(), n);
    return w;
}

// Σ w_e d_y q_e in double, and Σ |w_e d_y q_e|.
void double_dot(const std::vector<float> & w, const block_q8_1 * y, int64_t n, double & dot, double & mag) {
    dot = 0.0;
    mag = 0.0;
    for (int64_t e = 0; e < n; ++e) {
        const block_q8_1 & b = y[e / QK8_1];
        const double p = (double) w[e] * (double) nabla_fp16_to_fp32(b.d) * (double) b.qs[e % QK8_1];
        dot += p;
        mag += std::fabs(p);
    }
}

// |s_y - d_y Σ q| of a q8_1 block: the half-precision rounding of its sum.
double sum_rounding(const block_q8_1 & b) {
    int sum = 0;
    for (int8_t q : b.qs) {
        sum += q;
    }
    return std::fabs((double) nabla_fp16_to_fp32(b.s) - (double) nabla_fp16_to_fp32(b.d) * sum);
}

double half_at(const uint8_t * blk, size_t off) {
    uint16_t h;
    std::memcpy(&h, blk + off, 2);
    return std::fabs((double) nabla_fp16_to_fp32(h));
}

// ---------------------------------------------------------------------------------------------
// the 26 terms
// ---------------------------------------------------------------------------------------------

enum class bound_kind {
    plain,        // integer sums and float scaling only
    offset,       // q4_0, q5_0: d times the offset times s_y
    half_pair,    // q4_1, q5_1: d d_y and m s_y in half precision
    iq1_delta,    // iq1_s and the iq1 selections: delta times s_y
    truncation,   // iq2_xxs, iq2_xs, iq2_s, iq3_xxs: up to d d_y per slot
};

struct term_row {
    const char * name;
    nabla_type type;
    term_fn dot;
    bound_kind bound;
};

template <int T> constexpr term_row row(const char * name, bound_kind b) {
    return {name, (nabla_type) T, &nabla_cuda_mmvq_term<T>::dot, b};
}

const term_row term_rows[] = {
    row<NABLA_TYPE_Q4_0>("q4_0", bound_kind::offset),
    row<NABLA_TYPE_Q4_1>("q4_1", bound_kind::half_pair),
    row<NABLA_TYPE_Q5_0>("q5_0", bound_kind::offset),
    row<NABLA_TYPE_Q5_1>("q5_1", bound_kind::half_pair),
    row<NABLA_TYPE_Q8_0>("q8_0", bound_kind::plain),
    row<NABLA_TYPE_IQ4_NL>("iq4_nl", bound_kind::plain),
    row<NABLA_TYPE_MXFP4>("mxfp4", bound_kind::plain),
    row<NABLA_TYPE_NVFP4>("nvfp4", bound_kind::plain),
    row<NABLA_TYPE_Q1_0>("q1_0", bound_kind::plain),
    row<NABLA_TYPE_Q2_0>("q2_0", bound_kind::plain),
    row<NABLA_TYPE_Q2_K>("q2_K", bound_kind::plain),
    row<NABLA_TYPE_Q3_K>("q3_K", bound_kind::plain),
    row<NABLA_TYPE_Q4_K>("q4_K", bound_kind::plain),
    row<NABLA_TYPE_Q5_K>("q5_K", bound_kind::plain),
    row<NABLA_TYPE_Q6_K>("q6_K", bound_kind::plain),
    row<NABLA_TYPE_IQ2_XXS>("iq2_xxs", bound_kind::truncation),
    row<NABLA_TYPE_IQ2_XS>("iq2_xs", bound_kind::truncation),
    row<NABLA_TYPE_IQ2_S>("iq2_s", bound_kind::truncation),
    row<NABLA_TYPE_IQ3_XXS>("iq3_xxs", bound_kind::truncation),
    row<NABLA_TYPE_IQ3_S>("iq3_s", bound_kind::plain),
    row<NABLA_TYPE_IQ4_XS>("iq4_xs", bound_kind::plain),
    row<NABLA_TYPE_IQ1_S>("iq1_s", bound_kind::iq1_delta),
    row<NABLA_TYPE_IQ1_M>("iq1_m", bound_kind::plain),
    row<NABLA_TYPE_IQ1_XS>("iq1_xs", bound_kind::iq1_delta),
    row<NABLA_TYPE_IQ1_XXS>("iq1_xxs", bound_kind::iq1_delta),
    row<NABLA_TYPE_IQ1_XXXS>("iq1_xxxs", bound_kind::iq1_delta),
};

// The sum of a block's terms over all its slots, added in slot order.
float block_total(const term_row & r, const void * blk, const block_q8_1 * y) {
    const nabla_cuda_mmvq_type_consts k = nabla_cuda_mmvq_consts(r.type);
    float sum = 0.0f;
    for (int slot = 0; slot < k.qi / k.vdr; ++slot) {
        sum += r.dot(blk, y, slot);
    }
    return sum;
}

// What the term's half-precision steps (and the truncations of the grid types) may add to the
// exact dot product of one weight block.
double rounding_bound(const term_row & r, const uint8_t * blk, const block_q8_1 * y) {
    const int qk = (int) nabla_blck_size(r.type);
    double b = 0.0;
    for (int i = 0; i < qk / QK8_1; ++i) {
        const double sr = sum_rounding(y[i]);
        const double dy = nabla_fp16_to_fp32(y[i].d);
        switch (r.bound) {
            case bound_kind::plain: break;
            case bound_kind::offset: b += half_at(blk, 0) * (r.type == NABLA_TYPE_Q4_0 ? 8.0 : 16.0) * sr; break;
            case bound_kind::half_pair: {
                // d d_y rounded (relative 2^-11) times up to 31 x 127 x 32, and m s_y rounded
                const double d = half_at(blk, 0), m = half_at(blk, 2);
                b += d * dy * 31.0 * 127.0 * 32.0 / 2048.0 + m * (sr + std::fabs(nabla_fp16_to_fp32(y[i].s)) / 2048.0);
                break;
            }
            case bound_kind::iq1_delta: b += half_at(blk, 0) * 15.0 * 1.125 * sr; break;
            case bound_kind::truncation: b += half_at(blk, 0) * dy; break;
        }
    }
    return b;
}

TEST(CudaMmvqTerms, SlotsSumToTheCpuDotProduct) {
    for (const term_row & r : term_rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(17 + (uint32_t) r.type);
        const int64_t nb = 24, qk = nabla_blck_size(r.type), n = nb * qk;
        const std::vector<uint8_t> x = seeded_blocks(r.type, nb, rng, false);
        const std::vector<block_q8_1> y = quantized_activations(n, rng);
        const std::vector<float> w = dequantized(r.type, x, n);
        const size_t bs = nabla_type_size(r.type);
        for (int64_t ib = 0; ib < nb; ++ib) {
            const block_q8_1 * yb = y.data() + ib * qk / QK8_1;
            double want, mag;
            double_dot(std::vector<float>(w.begin() + ib * qk, w.begin() + (ib + 1) * qk), yb, qk, want, mag);
            const float got = block_total(r, x.data() + ib * bs, yb);
            const double tol = 4e-6 * mag + rounding_bound(r, x.data() + ib * bs, yb) + 1e-30;
            ASSERT_NEAR(got, want, tol) << "block " << ib;
        }
    }
}

TEST(CudaMmvqTerms, ExactOnPowerOfTwoScales) {
    for (const term_row & r : term_rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(91 + (uint32_t) r.type);
        const int64_t nb = 16, qk = nabla_blck_size(r.type), n = nb * qk;
        const std::vector<uint8_t> x = seeded_blocks(r.type, nb, rng, true);
        const std::vector<block_q8_1> y = exact_activations(n, rng);
        const std::vector<float> w = dequantized(r.type, x, n);
        const size_t bs = nabla_type_size(r.type);
        for (int64_t ib = 0; ib < nb; ++ib) {
            const block_q8_1 * yb = y.data() + ib * qk / QK8_1;
            double want, mag;
            double_dot(std::vector<float>(w.begin() + ib * qk, w.begin() + (ib + 1) * qk), yb, qk, want, mag);
            ASSERT_EQ(block_total(r, x.data() + ib * bs, yb), (float) want) << "block " << ib;
        }
    }
}

block_q8_1 q8_1_of(const std::vector<int> & q, float d) {
    block_q8_1 b{};
    int sum = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        b.qs[i] = (int8_t) q[i];
        sum += q[i];
    }
    b.d = nabla_fp32_to_fp16(d);
    b.s = nabla_fp32_to_fp16(d * (float) sum);
    return b;
}

TEST(CudaMmvqTerms, EdgeCases) {
    // mxfp4: exponent 127, all codes 2 (weight 1) against values 1 with d_y 1: 16 per slot, 32 in all
    block_mxfp4 mx{};
    mx.e = 127;
    std::memset(mx.qs, 0x22, sizeof(mx.qs));
    const block_q8_1 ones = q8_1_of(std::vector<int>(32, 1), 1.0f);
    EXPECT_EQ(nabla_cuda_mmvq_term<NABLA_TYPE_MXFP4>::dot(&mx, &ones, 0), 16.0f);
    EXPECT_EQ(nabla_cuda_mmvq_term<NABLA_TYPE_MXFP4>::dot(&mx, &ones, 1), 16.0f);
    // the mxfp4 scale is finite for every exponent byte
    EXPECT_EQ(nabla_e8m0_to_fp32_half(0), std::ldexp(1.0f, -128));
    EXPECT_EQ(nabla_e8m0_to_fp32_half(255), std::ldexp(1.0f, 127));
    EXPECT_EQ(nabla_e8m0_to_fp32_half(127), 0.5f);

    // nvfp4: a scale byte whose low seven bits are all ones contributes 0, the high bit ignored
    block_nvfp4 nv{};
    std::memset(nv.qs, 0x22, sizeof(nv.qs));
    nv.d[0] = 0x7F;
    nv.d[1] = 0x38;   // 1.0
    nv.d[2] = 0xFF;
    nv.d[3] = 0xB8;   // 1.0, sign bit ignored
    const block_q8_1 ones2[2] = {ones, ones};
    EXPECT_EQ(nabla_cuda_mmvq_term<NABLA_TYPE_NVFP4>::dot(&nv, ones2, 0), 16.0f * 0.5f * 2.0f);
    EXPECT_EQ(nabla_cuda_mmvq_term<NABLA_TYPE_NVFP4>::dot(&nv, ones2, 1), 16.0f * 0.5f * 2.0f);

    // q1_0: all one-bits against activations 1.0 give 128 d per block (d_y is 1/127 in half)
    std::vector<float> act(QK1_0 * 2, 1.0f);
    std::vector<block_q8_1> y(act.size() / QK8_1);
    nabla_quantize_row_q8_1_ref(act.data(), y.data(), (int64_t) act.size());
    block_q1_0 q1[2];
    const float d1[2] = {0.25f, -1.5f};
    float row = 0.0f;
    for (int b = 0; b < 2; ++b) {
        q1[b].d = nabla_fp32_to_fp16(d1[b]);
        std::memset(q1[b].qs, 0xFF, sizeof(q1[b].qs));
        for (int slot = 0; slot < 4; ++slot) {
            row += nabla_cuda_mmvq_term<NABLA_TYPE_Q1_0>::dot(&q1[b], y.data() + 4 * b, slot);
        }
    }
    EXPECT_NEAR(row, 128.0f * (d1[0] + d1[1]), 128.0f * 1.75f / 2048.0f);

    // iq2_xxs: grid row 1 (43, 8, 8, ...) with q = (1, -7, 0 ...) sums to -13; scale s = 1 makes it
    // -39 / 8, truncated to -4
    block_iq2_xxs g{};
    g.d = nabla_fp32_to_fp16(1.0f);
    g.qs[0] = 1;                       // group indices 1, 0
    g.qs[1] = 0;                       // groups 2, 3: row 0
    g.qs[2] = 0;                       // signs all positive
    g.qs[3] = (uint16_t) (1u << 12);   // s = 1 in bits 28..31 of the sub-block's word
    std::vector<int> q(32, 0);
    q[0] = 1;
    q[1] = -7;
    const block_q8_1 yq = q8_1_of(q, 1.0f);
    EXPECT_EQ(nabla_cuda_mmvq_term<NABLA_TYPE_IQ2_XXS>::dot(&g, &yq, 0), -4.0f);

    // q4_0 codes all 8 (weights 0): the two slots cancel up to the half rounding of d_y and s_y
    std::mt19937 rng(5);
    const std::vector<block_q8_1> ya = quantized_activations(QK8_1, rng);
    block_q4_0 z{};
    z.d = nabla_fp32_to_fp16(0.75f);
    std::memset(z.qs, 0x88, sizeof(z.qs));
    const float zero = nabla_cuda_mmvq_term<NABLA_TYPE_Q4_0>::dot(&z, ya.data(), 0) +
                       nabla_cuda_mmvq_term<NABLA_TYPE_Q4_0>::dot(&z, ya.data(), 1);
    EXPECT_LE(std::fabs(zero), 0.75 * 8.0 * sum_rounding(ya[0]) + 1e-6);
}

// ---------------------------------------------------------------------------------------------
// the packed iq1 grids (their unpacking is checked with the conversion tables)
// ---------------------------------------------------------------------------------------------

TEST(CudaMmvqGrids, Iq1SelectionsAreNestedAndAscending) {
    struct sel {
        const char * name;
        const uint32_t * grid;
        int n;
        const uint32_t * parent;
        int parent_n;
    };
    const sel rows[] = {
        {"iq1_xs in iq1s", nabla_cuda_iq1_xs_grid, 1024, nabla_cuda_iq1s_grid, 2048},
        {"iq1_xxs in iq1_xs", nabla_cuda_iq1_xxs_grid, 512, nabla_cuda_iq1_xs_grid, 1024},
        {"iq1_xxxs in iq1_xxs", nabla_cuda_iq1_xxxs_grid, 256, nabla_cuda_iq1_xxs_grid, 512},
    };
    for (const sel & s : rows) {
        SCOPED_TRACE(s.name);
        int at = 0;   // each entry is found after the previous one's place in the parent
        for (int i = 0; i < s.n; ++i) {
            while (at < s.parent_n && s.parent[at] != s.grid[i]) {
                ++at;
            }
            ASSERT_LT(at, s.parent_n) << "entry " << i;
            ++at;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the row walk: every thread of one block, reduced in the kernel's order
// ---------------------------------------------------------------------------------------------

// The totals of one block: thread sums of all nwarps x 32 threads, warp 0's own sum first, then the
// other warps in order, then the lanes (the butterfly's result, here summed in lane order).
template <int T, int ncols, int rows, int nwarps>
void block_totals(const void * x, uint32_t stride_row_x, const block_q8_1 * y, uint32_t stride_col_y,
                  int blocks_per_row, int rows_here, std::vector<float> & out) {
    out.assign((size_t) ncols * rows, 0.0f);
    std::vector<float> part((size_t) nwarps * 32 * ncols * rows);
    for (int tid = 0; tid < nwarps * 32; ++tid) {
        float acc[ncols][rows], gate[ncols][rows];
        nabla_cuda_mmvq_thread_sums<T, ncols, rows, nwarps * 32>(tid, x, nullptr, stride_row_x, y, stride_col_y,
                                                                 blocks_per_row, rows_here, acc, gate);
        for (int j = 0; j < ncols; ++j) {
            for (int i = 0; i < rows; ++i) {
                part[((size_t) tid * ncols + j) * rows + i] = acc[j][i];
                ASSERT_EQ(gate[j][i], 0.0f);
                if (i >= rows_here) {
                    ASSERT_EQ(acc[j][i], 0.0f) << "a row past the bound was summed";
                }
            }
        }
    }
    for (int j = 0; j < ncols; ++j) {
        for (int i = 0; i < rows; ++i) {
            float total = 0.0f;
            for (int lane = 0; lane < 32; ++lane) {
                float s = 0.0f;
                for (int w = 0; w < nwarps; ++w) {
                    s += part[((size_t) (w * 32 + lane) * ncols + j) * rows + i];
                }
                total += s;
            }
            out[(size_t) j * rows + i] = total;
        }
    }
}

struct walk_row {
    const char * name;
    nabla_type type;
    int ncols, rows, nwarps;
    void (*run)(const void *, uint32_t, const block_q8_1 *, uint32_t, int, int, std::vector<float> &);
};

template <int T, int ncols, int rows, int nwarps> walk_row walk(const char * name) {
    return {name, (nabla_type) T, ncols, rows, nwarps, &block_totals<T, ncols, rows, nwarps>};
}

TEST(CudaMmvqWalk, BlockTotalsMatchTheCpuDotProducts) {
    // shapes of the generic table: one column (1 or 2 rows, 4 warps), short rows (4 rows), 2 to 4
    // columns (2 rows, 4 warps), 5 to 8 columns (2 rows, 2 warps), the expert warp (2 rows, 1 warp)
    const walk_row rows[] = {
        walk<NABLA_TYPE_Q4_0, 1, 1, 4>("q4_0 one column"),
        walk<NABLA_TYPE_Q2_K, 1, 2, 4>("q2_K one column, two rows"),
        walk<NABLA_TYPE_Q1_0, 1, 2, 4>("q1_0 one column, two rows"),
        walk<NABLA_TYPE_IQ4_XS, 1, 4, 4>("iq4_xs short rows"),
        walk<NABLA_TYPE_Q2_0, 1, 4, 4>("q2_0 short rows"),
        walk<NABLA_TYPE_Q5_K, 3, 2, 4>("q5_K three columns"),
        walk<NABLA_TYPE_NVFP4, 4, 2, 4>("nvfp4 four columns"),
        walk<NABLA_TYPE_Q6_K, 7, 2, 2>("q6_K seven columns"),
        walk<NABLA_TYPE_IQ1_M, 8, 2, 2>("iq1_m eight columns"),
        walk<NABLA_TYPE_Q8_0, 1, 2, 1>("q8_0 expert warp"),
        walk<NABLA_TYPE_IQ3_S, 1, 2, 1>("iq3_s expert warp"),
    };
    for (const walk_row & r : rows) {
        const int64_t qk = nabla_blck_size(r.type);
        const size_t bs = nabla_type_size(r.type);
        // one weight block per row (the other threads add nothing), an uneven count, a long row
        for (int blocks_per_row : {1, 5, 67}) {
            for (int rows_here = 1; rows_here <= r.rows; ++rows_here) {
                SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(blocks_per_row) + " blocks, " +
                             std::to_string(rows_here) + " rows");
                std::mt19937 rng(7 + blocks_per_row + 31 * rows_here + (uint32_t) r.type);
                const int64_t n = blocks_per_row * qk;
                // the matrix holds exactly rows_here rows: a row past it is never touched
                const std::vector<uint8_t> x = seeded_blocks(r.type, (int64_t) rows_here * blocks_per_row, rng, false);
                const uint32_t stride_col_y = (uint32_t) (n / QK8_1 + 3);
                std::vector<block_q8_1> y((size_t) stride_col_y * r.ncols);
                for (int j = 0; j < r.ncols; ++j) {
                    const std::vector<block_q8_1> c = quantized_activations(n, rng);
                    std::copy(c.begin(), c.end(), y.begin() + (size_t) j * stride_col_y);
                }
                std::vector<float> got;
                r.run(x.data(), (uint32_t) blocks_per_row, y.data(), stride_col_y, blocks_per_row, rows_here, got);
                for (int i = 0; i < rows_here; ++i) {
                    const std::vector<uint8_t> xr(x.begin() + (size_t) i * blocks_per_row * bs,
                                                  x.begin() + (size_t) (i + 1) * blocks_per_row * bs);
                    const std::vector<float> w = dequantized(r.type, xr, n);
                    for (int j = 0; j < r.ncols; ++j) {
                        double want, mag;
                        double_dot(w, y.data() + (size_t) j * stride_col_y, n, want, mag);
                        // the rounding of the half steps is bounded by the terms test; here the
                        // walk's coverage: every value once
                        ASSERT_NEAR(got[(size_t) j * r.rows + i], want, 2e-3 * mag + 1e-6)
                            << "row " << i << " column " << j;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// where a block reads and writes
// ---------------------------------------------------------------------------------------------

uint3 fd(uint32_t d) { return nabla_cuda_fastdiv_init(d); }

// A product of q4_K weights (144-byte blocks): 4 blocks per row, 5 rows, experts 4 rows apart.
nabla_cuda_mmvq_args place_args(const int32_t * ids) {
    nabla_cuda_mmvq_args a{};
    a.vx = (const void *) 0x100000;
    a.vy = (const void *) 0x200000;
    a.ids = ids;
    a.dst = (float *) 0x300000;
    a.ncols_x = 4 * QK_K;
    a.nchannels_y_fd = fd(1);
    a.nrows_x = 5;
    a.stride_row_x = 4;
    a.stride_col_y = 8;
    a.stride_col_dst = 1000;   // with ids the token stride, far past the rows
    a.channel_ratio_fd = fd(1);
    a.stride_channel_x = 20;
    a.stride_channel_y = 8;
    a.stride_channel_dst = 5;
    a.sample_ratio_fd = fd(1);
    a.stride_sample_x = 400;
    a.stride_sample_y = 64;
    a.stride_sample_dst = 50;
    a.ids_stride = 2;
    a.ncols_dst = 1;
    return a;
}

ptrdiff_t off(const void * p, uintptr_t base) { return (ptrdiff_t) ((uintptr_t) p - base); }

TEST(CudaMmvqPlace, ChannelsExpertsRowsAndTheSharedExpert) {
    const int bytes = (int) sizeof(block_q4_K);
    // one token routed to experts (3, 0): channel 0 reads expert 3 and its bias row, channel 1 expert 0
    const int32_t ids[2] = {3, 0};
    nabla_cuda_mmvq_args a = place_args(ids);
    nabla_cuda_mmvq_place p = nabla_cuda_mmvq_place_of<true>(a, bytes, 1, 2, 0, 0, 2);
    EXPECT_EQ(off(p.x, 0x100000), (3 * 20 + 2 * 4) * bytes);
    EXPECT_EQ(p.bias, 3 * 5 + 2);
    EXPECT_EQ(p.expert, 3);
    EXPECT_EQ(off(p.dst, 0x300000), (0 * 5 + 2) * 4);
    p = nabla_cuda_mmvq_place_of<true>(a, bytes, 1, 2, 1, 0, 2);
    EXPECT_EQ(off(p.x, 0x100000), 2 * 4 * bytes);
    EXPECT_EQ(off(p.y, 0x200000), 0);   // one activation channel: every slot reads it
    EXPECT_EQ(off(p.dst, 0x300000), (5 + 2) * 4);
    EXPECT_EQ(p.expert, 0);

    // rows past the matrix: two-row blocks with ids bound by nrows_x, not the token stride
    p = nabla_cuda_mmvq_place_of<false>(a, bytes, 2, 2, 1, 0, 2);
    EXPECT_EQ(p.rows_here, 1);
    EXPECT_EQ(p.gate, nullptr);
    // the short-row shape (4 rows) over 5 rows: the second block holds row 4 only
    a.ids = nullptr;
    a.stride_col_dst = 5;
    EXPECT_EQ(nabla_cuda_mmvq_place_of<false>(a, bytes, 4, 0, 0, 0, 1).rows_here, 4);
    EXPECT_EQ(nabla_cuda_mmvq_place_of<false>(a, bytes, 4, 1, 0, 0, 1).rows_here, 1);

    // without ids: channel ratio 2, samples ratio 3 map destination (channel 3, sample 4) to
    // weights (1, 1); the bias follows the destination channel
    a.channel_ratio_fd = fd(2);
    a.sample_ratio_fd = fd(3);
    p = nabla_cuda_mmvq_place_of<false>(a, bytes, 1, 1, 3, 4, 4);
    EXPECT_EQ(off(p.x, 0x100000), (1 * 400 + 1 * 20 + 1 * 4) * bytes);
    EXPECT_EQ(off(p.y, 0x200000), (4 * 64 + 3 * 8) * (ptrdiff_t) sizeof(block_q8_1));
    EXPECT_EQ(off(p.dst, 0x300000), (4 * 50 + 3 * 5 + 1) * 4);
    EXPECT_EQ(p.bias, 4 * 50 + 3 * 5 + 1);

    // a shared expert with two slots: the grid has 3 channels, the last computes the shared expert
    // into shared_dst and reads no id
    const int32_t two_ids[2] = {1, 2};
    a = place_args(two_ids);
    a.fusion.gate = (const void *) 0x400000;
    a.fusion.shared_up = (const void *) 0x500000;
    a.fusion.shared_gate = (const void *) 0x600000;
    a.fusion.shared_dst = (float *) 0x700000;
    a.fusion.shared_dst_stride = 5;
    p = nabla_cuda_mmvq_place_of<true>(a, bytes, 1, 3, 2, 0, 3);
    EXPECT_EQ(off(p.x, 0x500000), 3 * 4 * bytes);
    EXPECT_EQ(off(p.gate, 0x600000), 3 * 4 * bytes);
    EXPECT_EQ(off(p.dst, 0x700000), 3 * 4);
    EXPECT_EQ(p.expert, 0);
    p = nabla_cuda_mmvq_place_of<true>(a, bytes, 1, 3, 1, 0, 3);
    EXPECT_EQ(off(p.x, 0x100000), (2 * 20 + 3 * 4) * bytes);
    EXPECT_EQ(off(p.gate, 0x400000), (2 * 20 + 3 * 4) * bytes);
    // the plain instance reads neither the gate nor the shared expert
    p = nabla_cuda_mmvq_place_of<false>(a, bytes, 1, 3, 1, 0, 2);
    EXPECT_EQ(off(p.x, 0x100000), (2 * 20 + 3 * 4) * bytes);
    EXPECT_EQ(p.gate, nullptr);
}

TEST(CudaMmvqPlace, ExpertKernelTokensAndSlots) {
    const int bytes = (int) sizeof(block_q4_K);
    // two tokens, two slots each: ids rows (3, 1) and (0, 2)
    const int32_t ids[4] = {3, 1, 0, 2};
    nabla_cuda_mmvq_args a = place_args(ids);
    a.nchannels_y_fd = fd(2);
    a.ncols_dst = 2;
    a.stride_col_dst = 10;   // between tokens
    nabla_cuda_mmvq_place p = nabla_cuda_mmvq_moe_place_of<false>(a, bytes, 1, 1, 1, 2);
    EXPECT_EQ(off(p.x, 0x100000), (2 * 20 + 2 * 4) * bytes);
    EXPECT_EQ(off(p.y, 0x200000), (1 * 8 + 1 * 8) * (ptrdiff_t) sizeof(block_q8_1));
    EXPECT_EQ(off(p.dst, 0x300000), (1 * 5 + 1 * 10 + 2) * 4);
    EXPECT_EQ(p.bias, 2 * 5 + 2);
    EXPECT_EQ(p.expert, 2);
    EXPECT_EQ(p.rows_here, 2);
    // rows 4 and 5 of a 5-row matrix: only row 4
    EXPECT_EQ(nabla_cuda_mmvq_moe_place_of<false>(a, bytes, 0, 2, 0, 2).rows_here, 1);
    // the shared expert takes a third slot and writes token t's column of shared_dst
    a.fusion.gate = (const void *) 0x400000;
    a.fusion.shared_up = (const void *) 0x500000;
    a.fusion.shared_gate = (const void *) 0x600000;
    a.fusion.shared_dst = (float *) 0x700000;
    a.fusion.shared_dst_stride = 7;
    p = nabla_cuda_mmvq_moe_place_of<true>(a, bytes, 1, 1, 2, 3);
    EXPECT_EQ(off(p.x, 0x500000), 2 * 4 * bytes);
    EXPECT_EQ(off(p.gate, 0x600000), 2 * 4 * bytes);
    EXPECT_EQ(off(p.y, 0x200000), 1 * 8 * (ptrdiff_t) sizeof(block_q8_1));
    EXPECT_EQ(off(p.dst, 0x700000), (1 * 7 + 2) * 4);
    EXPECT_EQ(p.expert, 0);
}

// ---------------------------------------------------------------------------------------------
// the fused epilogue
// ---------------------------------------------------------------------------------------------

TEST(CudaMmvqEpilogue, GatedUnitsAgreeWithTheCpu) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(8);
    nabla_context * c = ctx.get();
    const int n = 64;
    std::mt19937 rng(11);
    nabla_tensor * g = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n);
    nabla_tensor * v = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n);
    tarn_test::fill_uniform(g, rng, -12.0f, 12.0f);
    tarn_test::fill_uniform(v, rng, -12.0f, 12.0f);
    const struct {
        const char * name;
        int32_t op;
        float param;
        nabla_tensor * ref;
        float tol;   // the CPU's GELU reads a half-precision table
    } rows[] = {
        {"geglu", NABLA_GLU_OP_GEGLU, 0.0f, nabla_geglu_split(c, g, v), 4e-3f},
        {"swiglu", NABLA_GLU_OP_SWIGLU, 0.0f, nabla_swiglu_split(c, g, v), 1e-5f},
        {"swiglu_oai", NABLA_GLU_OP_SWIGLU_OAI, 0.0f, nabla_swiglu_oai(c, g, v, 1.702f, 7.0f), 1e-5f},
        {"swiglu_clamp", NABLA_GLU_OP_SWIGLU_CLAMP, 2.5f, nabla_swiglu_clamp_split(c, g, v, 2.5f), 1e-5f},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::cpu_compute(c, r.ref);
        nabla_cuda_mm_fusion_args_device f{};
        f.gate = (const void *) 0x100;   // present; the epilogue reads the totals only
        f.glu_op = r.op;
        f.glu_param = r.param;
        for (int i = 0; i < n; ++i) {
            const float gi = ((const float *) g->data)[i], vi = ((const float *) v->data)[i];
            const float want = ((const float *) r.ref->data)[i];
            EXPECT_NEAR(nabla_cuda_mmvq_epilogue<NABLA_TYPE_Q4_0>(f, vi, gi, 0, 0), want,
                        r.tol * std::fmax(1.0f, std::fabs(want)))
                << "g " << gi << " v " << vi;
        }
    }

    // worked values: SWIGLU_OAI clamps the gate to 7 and the value to 7, then (7 + 1) 7 sigmoid
    nabla_cuda_mm_fusion_args_device f{};
    f.gate = (const void *) 0x100;
    f.glu_op = NABLA_GLU_OP_SWIGLU_OAI;
    EXPECT_FLOAT_EQ(nabla_cuda_mmvq_epilogue<NABLA_TYPE_Q4_0>(f, 9.0f, 10.0f, 0, 0),
                    8.0f * 7.0f / (1.0f + std::exp(-11.914f)));
    f.glu_op = NABLA_GLU_OP_SWIGLU_CLAMP;
    f.glu_param = 2.0f;
    EXPECT_FLOAT_EQ(nabla_cuda_mmvq_epilogue<NABLA_TYPE_Q4_0>(f, -5.0f, -3.0f, 0, 0),
                    -2.0f * (-3.0f) / (1.0f + std::exp(3.0f)));

    // biases, and the scales of nvfp4 weights (by expert); other types ignore the scales
    const float x_bias[3] = {0.5f, 1.5f, 2.5f}, gate_bias[3] = {-1.0f, -2.0f, -3.0f};
    const float x_scale[2] = {2.0f, 4.0f}, gate_scale[2] = {0.5f, 0.25f};
    nabla_cuda_mm_fusion_args_device b{};
    b.x_bias = x_bias;
    b.gate = (const void *) 0x100;
    b.gate_bias = gate_bias;
    b.x_scale = x_scale;
    b.gate_scale = gate_scale;
    b.glu_op = NABLA_GLU_OP_SWIGLU;
    const float gs = 0.25f * 8.0f - 3.0f;
    EXPECT_FLOAT_EQ(nabla_cuda_mmvq_epilogue<NABLA_TYPE_NVFP4>(b, 3.0f, 8.0f, 1, 2),
                    (4.0f * 3.0f + 2.5f) * gs / (1.0f + std::exp(-gs)));
    const float gp = 8.0f - 3.0f;
    EXPECT_FLOAT_EQ(nabla_cuda_mmvq_epilogue<NABLA_TYPE_Q4_K>(b, 3.0f, 8.0f, 1, 2),
                    (3.0f + 2.5f) * gp / (1.0f + std::exp(-gp)));
}

}   // namespace
