// The 4-bit-activation bodies of the mxfp4 and nvfp4 tile products (12.x) and the gate-fused nvfp4
// product at both activation precisions, without a GPU: the 4-bit tile configuration, whole
// 512-value k-steps run on the host thread by thread and lane by lane (loaders, operand
// expansions, the integer tensor-core sums as the instructions define them, the folds) on
// seeded weight rows and activation columns from the front's host 4-bit quantizer against the
// CPU dequantizer, the fused tile's loaders and epilogue factors, the gated plan and selection at
// both precisions, the launcher tables, and the PTX of the fused units (bodies with 4-bit
// activations in the 12.0 code only).
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-fp4.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-mma.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-tile.h"
#include "ops/convert/cuda-quantize-threads.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

int8_t byte_of(uint32_t w, int i) { return (int8_t) (w >> 8 * i); }

size_t block_bytes(nabla_type t) { return t == NABLA_TYPE_MXFP4 ? sizeof(block_mxfp4) : sizeof(block_nvfp4); }

int qk_of(nabla_type t) { return t == NABLA_TYPE_MXFP4 ? QK_MXFP4 : QK_NVFP4; }

// ---------------------------------------------------------------------------------------------
// the 4-bit tile configuration
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqFp4Q4, ConfigurationOnTwelve) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        SCOPED_TRACE(nabla_type_name(t));
        for (int cc : {1200, 1210}) {
            const nabla_cuda_mmq_config c = mmq_get_config_in(t, 128, false, cc, NABLA_PREC_Q4, seven);
            EXPECT_EQ(c.type, t);
            EXPECT_EQ(c.k_tile, MMQ_FP4_Q4_KSTEP);
            EXPECT_EQ(c.x_layout, 5);
            EXPECT_EQ(c.nthreads, 256);
            EXPECT_EQ(c.mmq_y, 128);
            EXPECT_TRUE(c.stream_k);
            EXPECT_EQ(mmq_get_nbytes_shared_in(c, cc, seven), 57856u);
            // the kernel's regions end where the size says, at its loaders' row pitch
            EXPECT_EQ(mmq_x_layout_row_words(c.x_layout), MMQ_FP4_Q4_ROW_WORDS);
            EXPECT_EQ(4 * (size_t) (mmq_x_tile_word0(128) + MMQ_TILE_ROWS * MMQ_FP4_Q4_ROW_WORDS), 57856u);
            // a k-step is 16 mxfp4 or 8 nvfp4 blocks
            EXPECT_EQ(c.k_tile / qk_of(t),
                      t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_Q4_BLOCKS_PER_K : MMQ_NVFP4_Q4_BLOCKS_PER_K);
        }
        // 13.x and 8.9 take the 8-bit configuration
        for (int cc : {1300, 890}) {
            const nabla_cuda_mmq_config c = mmq_get_config_in(t, 128, false, cc, NABLA_PREC_Q4, seven);
            EXPECT_EQ(c.k_tile, 256) << cc;
            EXPECT_EQ(c.x_layout, t == NABLA_TYPE_MXFP4 ? 1 : 6) << cc;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// one 512-value k-step on the host
// ---------------------------------------------------------------------------------------------

// The products as the instructions define them, over the fragment layouts of cuda-mmq-mma.h.
void mma_m16n8k32(const int (&a)[32][4], const int (&b)[32][2], int32_t (&c)[32][4]) {
    int A[16][32], B[32][8];
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                A[mmq_frag_a_row(l, i)][mmq_frag_a_k(l, i, j)] = byte_of((uint32_t) a[l][i], j);
            }
        }
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 4; ++j) {
                B[mmq_frag_b_k(l, i, j)][mmq_frag_b_col(l)] = byte_of((uint32_t) b[l][i], j);
            }
        }
    }
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 4; ++i) {
            c[l][i] = 0;
            for (int k = 0; k < 32; ++k) {
                c[l][i] += A[mmq_frag_c_row(l, i)][k] * B[k][mmq_frag_c_col(l, i)];
            }
        }
    }
}

void mma_m16n8k16(const int (&a0)[32], const int (&a1)[32], const int (&b)[32], int32_t (&c)[32][4]) {
    int A[16][16], B[16][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            A[l / 4][4 * (l % 4) + j] = byte_of((uint32_t) a0[l], j);
            A[l / 4 + 8][4 * (l % 4) + j] = byte_of((uint32_t) a1[l], j);
            B[4 * (l % 4) + j][l / 4] = byte_of((uint32_t) b[l], j);
        }
    }
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 4; ++i) {
            c[l][i] = 0;
            for (int k = 0; k < 16; ++k) {
                c[l][i] += A[mmq_frag_c_row(l, i)][k] * B[k][mmq_frag_c_col(l, i)];
            }
        }
    }
}

// Seeded weight rows of one type (finite scales) and activation columns quantized by the front's
// host 4-bit quantizer into chunk-major 256-value records, with nvfp4's per-column scale.
struct q4_case {
    nabla_type type;
    int nrows, ncols_x, ncols;
    std::vector<uint8_t> x;       // nrows rows of ncols_x / qk blocks
    std::vector<int> y;           // (chunk * ncols + column) * 36 words
    std::vector<float> y_scale;   // nvfp4 only
    std::vector<float> act;       // the columns' f32 values

    q4_case(nabla_type t, int rows, int k, int cols, uint32_t seed) : type(t), nrows(rows), ncols_x(k), ncols(cols) {
        std::mt19937 rng(seed);
        const int nb = k / qk_of(t);
        x.assign(block_bytes(t) * rows * nb + 64, 0);
        for (int r = 0; r < rows; ++r) {
            for (int b = 0; b < nb; ++b) {
                uint8_t * blk = x.data() + block_bytes(t) * (r * nb + b);
                for (size_t i = 0; i < block_bytes(t); ++i) {
                    blk[i] = (uint8_t) rng();
                }
                if (t == NABLA_TYPE_MXFP4) {
                    blk[0] = (uint8_t) (110 + rng() % 30);   // around 2^-17 .. 2^12
                } else {
                    for (int g = 0; g < 4; ++g) {
                        blk[g] = (uint8_t) (0x10 + rng() % 0x60);   // normal E4M3 scales
                    }
                }
            }
        }
        std::normal_distribution<float> nd(0.0f, 1.0f);
        act.resize((size_t) cols * k);
        for (float & v : act) {
            v = nd(rng);
        }
        for (int i = 0; i < k; i += 37) {
            act[i] = 0.0f;   // some zero groups' worth of sparsity
        }
        const int nchunks = k / 256;
        y.assign((size_t) nchunks * cols * MMQ_Y_WORDS, 0);
        if (t == NABLA_TYPE_NVFP4) {
            y_scale.resize(cols);
        }
        for (int c = 0; c < cols; ++c) {
            const float * v = act.data() + (size_t) c * k;
            float row_scale = 0.0f;
            if (t == NABLA_TYPE_NVFP4) {
                float amax = 0.0f;
                for (int i = 0; i < k; ++i) {
                    amax = std::fmax(amax, std::fabs(v[i]));
                }
                row_scale = nabla_cuda_nvfp4_row_scale(amax);
                y_scale[c] = row_scale;
            }
            for (int ch = 0; ch < nchunks; ++ch) {
                uint8_t * rec = (uint8_t *) (y.data() + ((size_t) ch * cols + c) * MMQ_Y_WORDS);
                if (t == NABLA_TYPE_MXFP4) {
                    nabla_cuda_mmq_mxfp4_block(v + 256 * ch, rec);
                } else {
                    nabla_cuda_mmq_nvfp4_block(v + 256 * ch, row_scale, rec);
                }
            }
        }
    }

    const uint8_t * block(int r, int b) const {
        return x.data() + block_bytes(type) * ((size_t) r * (ncols_x / qk_of(type)) + b);
    }

    // Code and decoded value of activation i of column c, read from its record.
    int act_code(int c, int i) const {
        const uint8_t * rec = (const uint8_t *) (y.data() + ((size_t) (i / 256) * ncols + c) * MMQ_Y_WORDS);
        const int v = i % 256;
        return (rec[16 + 16 * (v / 32) + v % 16] >> ((v % 32) < 16 ? 0 : 4)) & 0xF;
    }

    double act_value(int c, int i) const {
        const uint8_t * rec = (const uint8_t *) (y.data() + ((size_t) (i / 256) * ncols + c) * MMQ_Y_WORDS);
        const int v = i % 256;
        const double kv = kvalues_fp4[act_code(c, i)];
        if (type == NABLA_TYPE_MXFP4) {
            return kv * std::ldexp(1.0, rec[4 * (v / 64) + (v / 32) % 2] - 128);
        }
        return kv * 0.5 * (double) nabla_ue4m3_to_fp32(rec[v / 16]) * (double) y_scale[c];
    }

    // The doubled E2M1 value of weight i of row r.
    int weight_code_value(int r, int i) const {
        const uint8_t * blk = block(r, i / qk_of(type));
        const int v = i % qk_of(type);
        if (type == NABLA_TYPE_MXFP4) {
            return kvalues_fp4[(blk[1 + v % 16] >> (v < 16 ? 0 : 4)) & 0xF];
        }
        const int g = v / 16, j = v % 16;
        return kvalues_fp4[(blk[4 + 8 * g + j % 8] >> (j < 8 ? 0 : 4)) & 0xF];
    }
};

// A plain tile's rows for the loaders on the host.
mmq_fp4_rows<false, false> plain_rows(const q4_case & q) {
    return {q.x.data(), nullptr, (int64_t) block_bytes(q.type) * (q.ncols_x / qk_of(q.type)), q.nrows - 1};
}

template <typename Rows> std::vector<int> load_q4_tile(nabla_type t, const Rows & rows, int64_t kb) {
    std::vector<int> tile(MMQ_TILE_ROWS * MMQ_FP4_Q4_ROW_WORDS, 0x5A5A5A5A);
    for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
        for (int lane = 0; lane < 32; ++lane) {
            if (t == NABLA_TYPE_MXFP4) {
                mmq_mxfp4_q4_load_thread(rows, kb, warp, lane, tile.data());
            } else {
                mmq_nvfp4_q4_load_thread(rows, kb, warp, lane, tile.data());
            }
        }
    }
    return tile;
}

// The tile product of all steps for width J as every warp and lane of the kernel forms it:
// out[r * J + c] is the sum of tile row r and column c after nvfp4's factors (no weight scale).
// Every integer sum is checked against the doubled E2M1 values of both operands on the way.
std::vector<float> q4_tile_product(const q4_case & q, int J) {
    const nabla_type t = q.type;
    const int qk = qk_of(t);
    const int s = t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_Q4_BLOCKS_PER_K : MMQ_NVFP4_Q4_BLOCKS_PER_K;
    const int nb = q.ncols_x / qk;
    std::vector<float> acc((size_t) MMQ_TILE_ROWS * J, 0.0f);
    for (int kb = 0; kb < nb; kb += s) {
        const std::vector<int> xt = load_q4_tile(t, plain_rows(q), kb);
        const int64_t chunk0 = (int64_t) kb * qk / (MMQ_FP4_Q4_KSTEP / 2);
        for (int h = 0; h < 2; ++h) {
            // the activation tile: the J records of chunk chunk0 + h
            const int * yt = q.y.data() + (size_t) (chunk0 + h) * q.ncols * MMQ_Y_WORDS;
            const int v0 = (int) (chunk0 + h) * 256;   // first value of the half
            for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
                for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
                    const int C = mmq_warp_col0(J, warp, n);
                    for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
                        const int R = mmq_warp_row0(J, warp, r);
                        for (int g = 0; g < 8; ++g) {   // 32-value groups of the half
                            int b[32][2];
                            for (int l = 0; l < 32; ++l) {
                                mmq_fp4_q4_b(yt, C, l, g, b[l]);
                            }
                            int32_t S[2][32][4];
                            if (t == NABLA_TYPE_MXFP4) {
                                int a[32][4];
                                for (int l = 0; l < 32; ++l) {
                                    mmq_mxfp4_q4_a(xt.data(), R, l, 8 * h + g, a[l]);
                                }
                                mma_m16n8k32(a, b, S[0]);
                            } else {
                                for (int G = 0; G < 2; ++G) {
                                    int a0[32], a1[32], bg[32];
                                    for (int l = 0; l < 32; ++l) {
                                        mmq_nvfp4_q4_a(xt.data(), R, l, 4 * h + g / 2, 2 * (g % 2) + G, a0[l], a1[l]);
                                        bg[l] = b[l][G];
                                    }
                                    mma_m16n8k16(a0, a1, bg, S[G]);
                                }
                            }
                            for (int l = 0; l < 32; ++l) {
                                for (int e = 0; e < 4; ++e) {
                                    const int row = R + mmq_frag_c_row(l, e), col = C + mmq_frag_c_col(l, e);
                                    // the exact sums of the doubled E2M1 values, per 32 or per 16 values
                                    const int per = t == NABLA_TYPE_MXFP4 ? 32 : 16;
                                    for (int G = 0; G < 32 / per; ++G) {
                                        int32_t want = 0;
                                        for (int v = 0; v < per; ++v) {
                                            const int i = v0 + 32 * g + per * G + v;
                                            want += q.weight_code_value(row, i) * kvalues_fp4[q.act_code(col, i)];
                                        }
                                        EXPECT_EQ(S[G][l][e], want) << "row " << row << " column " << col;
                                    }
                                    float & a = acc[(size_t) row * J + col];
                                    if (t == NABLA_TYPE_MXFP4) {
                                        a = mmq_mxfp4_fold(a, S[0][l][e], mmq_mxfp4_q4_dx(xt.data(), row, 8 * h + g),
                                                           mmq_mxfp4_q4_dy(yt, col, g));
                                    } else {
                                        const int bb = 4 * h + g / 2, G0 = 2 * (g % 2);
                                        a = mmq_nvfp4_q4_fold(
                                            a, S[0][l][e], S[1][l][e], mmq_nvfp4_q4_dx(xt.data(), row, bb, G0),
                                            mmq_nvfp4_q4_dx(xt.data(), row, bb, G0 + 1),
                                            mmq_nvfp4_q4_dy(yt, col, 2 * g), mmq_nvfp4_q4_dy(yt, col, 2 * g + 1));
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    std::vector<float> out(acc.size());
    for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
        for (int c = 0; c < J; ++c) {
            const float * ys = t == NABLA_TYPE_NVFP4 ? q.y_scale.data() : nullptr;
            out[(size_t) r * J + c] = mmq_nvfp4_out(acc[(size_t) r * J + c], nullptr, 0, ys, c);
        }
    }
    return out;
}

// Two 512-value k-steps of 128 seeded rows times 4-bit activation columns, for the narrow and the
// wide warp layout: the integer sums are those of the doubled E2M1 values, and the output equals
// the double sum of CPU-dequantized weight times decoded activation within f32 rounding.
TEST(CudaMmqFp4Q4, KStepSumsEqualTheDequantizedProduct) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (int J : {16, 48}) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + " J " + std::to_string(J));
            const q4_case q(t, MMQ_TILE_ROWS, 2 * MMQ_FP4_Q4_KSTEP, J, 21 + J);
            const std::vector<float> got = q4_tile_product(q, J);
            std::vector<float> deq(q.ncols_x);
            for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
                if (t == NABLA_TYPE_MXFP4) {
                    nabla_dequantize_row_mxfp4(q.block(r, 0), deq.data(), q.ncols_x);
                } else {
                    nabla_dequantize_row_nvfp4(q.block(r, 0), deq.data(), q.ncols_x);
                }
                for (int c = 0; c < J; ++c) {
                    double want = 0.0, mag = 0.0;
                    for (int i = 0; i < q.ncols_x; ++i) {
                        const double p = (double) deq[i] * q.act_value(c, i);
                        want += p;
                        mag += std::fabs(p);
                    }
                    ASSERT_NEAR(got[(size_t) r * J + c], want, 1e-5 * mag + 1e-30) << "row " << r << " column " << c;
                }
            }
        }
    }
}

// The 4-bit loaders: every code byte and scale byte of the step lands once, where the dot reads it;
// a bounds-checked tile rereads its last row.
TEST(CudaMmqFp4Q4, LoadersPlaceCodesAndScales) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        SCOPED_TRACE(nabla_type_name(t));
        const q4_case q(t, 130, 2 * MMQ_FP4_Q4_KSTEP, 8, 3);
        const int s = t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_Q4_BLOCKS_PER_K : MMQ_NVFP4_Q4_BLOCKS_PER_K;
        const std::vector<int> xt = load_q4_tile(t, plain_rows(q), s);   // the second step
        for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
            const uint8_t * row = (const uint8_t *) (xt.data() + r * MMQ_FP4_Q4_ROW_WORDS);
            for (int b = 0; b < s; ++b) {
                const uint8_t * blk = q.block(r, s + b);
                if (t == NABLA_TYPE_MXFP4) {
                    ASSERT_EQ(std::memcmp(row + 16 * b, blk + 1, 16), 0) << "row " << r << " block " << b;
                    ASSERT_EQ(row[256 + b], blk[0]);
                } else {
                    ASSERT_EQ(std::memcmp(row + 32 * b, blk + 4, 32), 0) << "row " << r << " block " << b;
                    ASSERT_EQ(std::memcmp(row + 256 + 4 * b, blk, 4), 0);
                }
            }
        }
        // 130 rows: the second row tile (rows 128, 129) has i_max 1; rows past it read row 129
        const mmq_fp4_rows<true, false> tail = {q.block(128, 0), nullptr,
                                                (int64_t) block_bytes(t) * (q.ncols_x / qk_of(t)), 1};
        const std::vector<int> xf = load_q4_tile(t, tail, 0);
        for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
            const uint8_t * row = (const uint8_t *) (xf.data() + (r < 2 ? r : 1) * MMQ_FP4_Q4_ROW_WORDS);
            const uint8_t * blk = q.block(128 + (r < 2 ? r : 1), 0);
            ASSERT_EQ(std::memcmp(row, t == NABLA_TYPE_MXFP4 ? blk + 1 : blk + 4, 16), 0) << r;
            if (r >= 2) {
                ASSERT_EQ(xf[r * MMQ_FP4_Q4_ROW_WORDS], 0x5A5A5A5A) << "tile row " << r << " is not written";
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the fused nvfp4 tile
// ---------------------------------------------------------------------------------------------

// Both nvfp4 loaders fill a fused tile with x rows in the even and gate rows in the odd 8-row
// groups, each row as the plain loader makes it from its own matrix.
TEST(CudaMmqFp4Q4, FusedTileRowsComeFromXAndTheGate) {
    const q4_case x(NABLA_TYPE_NVFP4, MMQ_TILE_ROWS, MMQ_FP4_Q4_KSTEP, 8, 41);
    const q4_case gate(NABLA_TYPE_NVFP4, MMQ_TILE_ROWS, MMQ_FP4_Q4_KSTEP, 8, 43);
    const int64_t row_bytes = (int64_t) sizeof(block_nvfp4) * (x.ncols_x / QK_NVFP4);
    const mmq_fp4_rows<false, true> fused = {x.x.data(), gate.x.data(), row_bytes, 0};
    for (bool q4 : {true, false}) {
        SCOPED_TRACE(q4 ? "4-bit activations" : "8-bit activations");
        const int W = q4 ? MMQ_FP4_Q4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
        auto load = [&](const auto & rows) {
            std::vector<int> tile(MMQ_TILE_ROWS * W, 0x5A5A5A5A);
            for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
                for (int lane = 0; lane < 32; ++lane) {
                    q4 ? mmq_nvfp4_q4_load_thread(rows, 0, warp, lane, tile.data())
                       : mmq_nvfp4_load_rows(rows, 0, warp, lane, tile.data());
                }
            }
            return tile;
        };
        const std::vector<int> ft = load(fused), xt = load(plain_rows(x)), gt = load(plain_rows(gate));
        const int used = q4 ? 72 : 80;   // code and scale words of a row
        for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
            const std::vector<int> & src = mmq_gated_row_is_gate(r) ? gt : xt;
            const int sr = mmq_gated_source_row(r);
            for (int k = 0; k < used; ++k) {
                ASSERT_EQ(ft[r * W + k], src[sr * W + k]) << "tile row " << r << " word " << k;
            }
        }
    }
}

// The fused epilogue: both sums times the column's activation scale, then times their tensors'
// factors of the tile's expert (1 without a scale), then the gated unit; a zero activation scale
// gives 0 for every fused unit.
TEST(CudaMmqFp4Q4, FusedEpilogueFactors) {
    const float x_scale[] = {0.5f, 2.0f, 3.0f};
    const float gate_scale[] = {4.0f, 0.25f, -1.5f};
    const float y_scale[] = {0.0f, 1.5f, 0.75f};
    const mmq_gate_factors none = mmq_nvfp4_gate_factors(nullptr, nullptr, 2);
    EXPECT_EQ(none.x, 1.0f);
    EXPECT_EQ(none.gate, 1.0f);
    for (int e = 0; e < 3; ++e) {
        const mmq_gate_factors f = mmq_nvfp4_gate_factors(x_scale, gate_scale, e);
        EXPECT_EQ(f.x, x_scale[e]);
        EXPECT_EQ(f.gate, gate_scale[e]);
        EXPECT_EQ(mmq_nvfp4_gate_factors(x_scale, nullptr, e).gate, 1.0f);
        EXPECT_EQ(mmq_nvfp4_gate_factors(nullptr, gate_scale, e).x, 1.0f);
    }
    const int ops[] = {NABLA_GLU_OP_GEGLU, NABLA_GLU_OP_SWIGLU, NABLA_GLU_OP_SWIGLU_OAI, NABLA_GLU_OP_SWIGLU_CLAMP};
    for (int op : ops) {
        SCOPED_TRACE("gated unit " + std::to_string(op));
        for (int e = 0; e < 3; ++e) {
            const mmq_gate_factors f = mmq_nvfp4_gate_factors(x_scale, gate_scale, e);
            for (float u : {-3.0f, 0.5f, 9.0f}) {
                for (float g : {-2.0f, 0.0f, 1.25f, 11.0f}) {
                    // a zero activation scale: both sums vanish
                    EXPECT_EQ(mmq_nvfp4_gated_out(u, g, f, y_scale, 0, op, 10.0f), 0.0f);
                    for (int c = 1; c < 3; ++c) {
                        const float want =
                            mmq_gated_unit(op, x_scale[e] * (u * y_scale[c]), gate_scale[e] * (g * y_scale[c]), 10.0f);
                        EXPECT_EQ(mmq_nvfp4_gated_out(u, g, f, y_scale, c, op, 10.0f), want);
                    }
                    // 8-bit activations carry no activation scale
                    EXPECT_EQ(mmq_nvfp4_gated_out(u, g, f, nullptr, 1, op, 10.0f),
                              mmq_gated_unit(op, x_scale[e] * u, gate_scale[e] * g, 10.0f));
                    EXPECT_EQ(mmq_nvfp4_gated_out(u, g, none, nullptr, 1, op, 10.0f), mmq_gated_unit(op, u, g, 10.0f));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// gated plan, selection and tables at both precisions
// ---------------------------------------------------------------------------------------------

int gate_data = 0;

TEST(CudaMmqFp4Q4, GatedPlanAndSelectionAtBothPrecisions) {
    for (nabla_prec prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
        for (int cc : {1200, 890}) {
            for (int J : {8, 40, 128}) {
                SCOPED_TRACE("precision " + std::to_string(prec) + " cc " + std::to_string(cc) + " J " +
                             std::to_string(J));
                mmq_launch_args a = mmq_plain_args(NABLA_TYPE_NVFP4, 4096, 4096, 3, J);
                a.fusion.gate = &gate_data;
                const nabla_cuda_mmq_launch_plan p =
                    nabla_cuda_mmq_plan_gated(NABLA_TYPE_NVFP4, QK_NVFP4, J, a, mmq_device(cc), seven, prec);
                const nabla_cuda_mmq_config plain = mmq_get_config_in(NABLA_TYPE_NVFP4, J, false, cc, prec, seven);
                EXPECT_EQ(p.nti, 64);   // 64-row fused tiles
                EXPECT_EQ(p.grid.x, 3u);
                EXPECT_EQ(p.grid.y, 64u);
                EXPECT_FALSE(p.stream_k);
                EXPECT_FALSE(p.fixup);
                EXPECT_EQ(p.nbytes_shared, mmq_get_nbytes_shared_in(plain, cc, seven));
                EXPECT_EQ(p.config.k_tile, plain.k_tile);
                EXPECT_EQ(p.blocks_per_ne00_fd.z, 64u);
                // the type switch's precision reaches the gated launcher of that precision
                const nabla_cuda_mmq_launch_key k = nabla_cuda_mmq_select(NABLA_TYPE_NVFP4, prec, a);
                EXPECT_TRUE(k.has_fusion);
                EXPECT_EQ(k.prec, prec);
                EXPECT_FALSE(k.fallback);
                EXPECT_EQ(nabla_cuda_mmq_launcher_of(k), nabla_cuda_mmq_gated_launcher(NABLA_TYPE_NVFP4, J, prec));
                // its kernel has a body exactly on 12.0 for 4-bit activations: a placeholder at cc 890
                const bool body = mmq_instance_has_body(J, false, prec, nabla_cuda_highest_arch_in(cc, seven));
                EXPECT_EQ(body, prec == NABLA_PREC_Q8 || cc == 1200);
            }
        }
        // with 4-bit activations the 12.0 fused tile keeps the plain kernel's shared memory
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_NVFP4, 128, 4096, 1, 128);
        a.fusion.gate = &gate_data;
        const nabla_cuda_mmq_launch_plan p =
            nabla_cuda_mmq_plan_gated(NABLA_TYPE_NVFP4, QK_NVFP4, 128, a, mmq_device(1200), seven, prec);
        EXPECT_EQ(p.nbytes_shared, prec == NABLA_PREC_Q4 ? 57856u : 61952u);
        EXPECT_EQ(p.nti, 2);
    }
    EXPECT_EQ(nabla_cuda_mmq_launcher_of({NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4, true}),
              (&launch_mul_mat_q_gated<NABLA_TYPE_NVFP4, 8, NABLA_PREC_Q4>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher_of({NABLA_TYPE_NVFP4, 128, false, NABLA_PREC_Q8, true}),
              (&launch_mul_mat_q_gated<NABLA_TYPE_NVFP4, 128, NABLA_PREC_Q8>) );
    // a gate with checked rows never reaches a launcher
    mmq_launch_args a = mmq_plain_args(NABLA_TYPE_NVFP4, 4000, 4096, 1, 8);
    a.fusion.gate = &gate_data;
    tarn_test::expect_fatal([&] { nabla_cuda_mmq_select(NABLA_TYPE_NVFP4, NABLA_PREC_Q4, a); },
                            assert_text("!args.fusion.gate"));
    EXPECT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_NVFP4));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_MXFP4));
}

// Every fused key links: 16 gated launchers and kernels of nvfp4 per precision, each kernel its
// own instance with its own shared-memory flags, registered by name; none for mxfp4, none at 4
// bits for q8_0.
TEST(CudaMmqFp4Q4, GatedTablesOverBothPrecisions) {
    std::set<nabla_cuda_mmq_launch_fn> launchers;
    std::set<const void *> kernels;
    for (nabla_prec prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
        for (int J = 8; J <= 128; J += 8) {
            const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_gated_launcher(NABLA_TYPE_NVFP4, J, prec);
            ASSERT_NE(fn, nullptr) << J;
            launchers.insert(fn);
            const void * k = nabla_cuda_mmq_gated_kernel_of(NABLA_TYPE_NVFP4, J, prec);
            ASSERT_NE(k, nullptr);
            EXPECT_NE(k, nabla_cuda_mmq_kernels_of(NABLA_TYPE_NVFP4, J, false, prec).main);
            kernels.insert(k);
            EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_MXFP4, J, prec), nullptr);
        }
        for (int J : {0, 4, 12, 136}) {
            EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_NVFP4, J, prec), nullptr);
        }
    }
    EXPECT_EQ(launchers.size(), 32u);
    EXPECT_EQ(kernels.size(), 32u);
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q8_0, 8, NABLA_PREC_Q4), nullptr);
    EXPECT_NE(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q8_0, 8), nullptr);
    const void * gated_q4_flags = &mmq_raise_flags<NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4, true>();
    const void * gated_q8_flags = &mmq_raise_flags<NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q8, true>();
    const void * plain_q4_flags = &mmq_raise_flags<NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4, false>();
    EXPECT_NE(gated_q4_flags, gated_q8_flags);
    EXPECT_NE(gated_q4_flags, plain_q4_flags);

    Dl_info info{};
    ASSERT_NE(dladdr((const void *) &nabla_cuda_mmq_gated_kernel_of, &info), 0);
    std::ifstream f(info.dli_fname, std::ios::binary);
    ASSERT_TRUE(f) << info.dli_fname;
    const std::string lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (int prec : {30, 40}) {
        for (int J = 8; J <= 128; J += 8) {
            const std::string name =
                "_Z9mul_mat_qILi40ELi" + std::to_string(J) + "ELb0ELi" + std::to_string(prec) + "ELb1EEv";
            EXPECT_NE(lib.find(name), std::string::npos) << name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the compiled fused units
// ---------------------------------------------------------------------------------------------

// The PTX of the four fused nvfp4 files for 7.5, 8.0 and 12.0: 32 fused kernels; with 8-bit
// activations a body for the full-tile widths everywhere (two 16x8x16 products per 32 values,
// two 8x8x16 each on 7.5, fed by matrix loads), with 4-bit activations only on 12.0 (two
// 16x8x16 products per 32 values on operands expanded in registers, no matrix loads); every body
// ends in the gated units' fast exponential, every other kernel traps.
TEST(CudaMmqFp4Q4, FusedUnitsCompileWithBodiesOnlyWhereTheyRun) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    char tmpl[] = "/tmp/test-cuda-mmq-fp4-q4-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::vector<std::string> files;
    for (const char * prec : {"q8", "q4"}) {
        for (const char * part : {"8-48", "56-128"}) {
            files.push_back(std::string("template-instances/mmq-nvfp4-") + prec + "-gated-" + part + ".cu");
        }
    }
    const int archs[] = {750, 800, 1200};
    std::string ptx[3];
    std::vector<std::thread> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.emplace_back(
            [&, i] { ptx[i] = tarn_test::ptx_of_instance_files(files, archs[i], dir, "mmq-nvfp4-gated"); });
    }
    for (std::thread & j : jobs) {
        j.join();
    }
    std::system(("rm -rf " + dir).c_str());

    const std::regex entry(R"(^(?:\.visible )?\.entry _Z9mul_mat_qILi40ELi(\d+)ELb0ELi(\d+)ELb1E)");
    const std::regex other_entry(R"(^(?:\.visible )?\.entry )");
    for (int i = 0; i < 3; ++i) {
        const int arch = archs[i];
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        int others = 0, stubs = 0, n = 0;
        for (const tarn_test::ptx_kernel & p :
             tarn_test::ptx_kernels(ptx[i], entry,
                                    {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k16_s8,
                                     tarn_test::ptx_mma_m16n8k32_s8, tarn_test::ptx_ldmatrix_x4, "ex2.approx", "trap;"},
                                    &other_entry, &others)) {
            ++n;
            const int J = std::stoi(p.entry[1]), prec = std::stoi(p.entry[2]);
            SCOPED_TRACE("J " + std::to_string(J) + " precision " + std::to_string(prec));
            const bool body = mmq_instance_has_body(J, false, prec, arch);
            EXPECT_EQ(body, mmq_has_device_code(J, false) && (prec == NABLA_PREC_Q8 || arch == 1200));
            const int mma = p.of(tarn_test::ptx_mma_m8n8k16_s8) + p.of(tarn_test::ptx_mma_m16n8k16_s8) +
                            p.of(tarn_test::ptx_mma_m16n8k32_s8);
            if (!body) {
                ++stubs;
                EXPECT_EQ(p.of("trap;"), 1);
                EXPECT_EQ(mma + p.of(tarn_test::ptx_ldmatrix_x4) + p.of("ex2.approx"), 0);
                continue;
            }
            EXPECT_EQ(p.of("trap;"), 0);
            EXPECT_GT(p.of("ex2.approx"), 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k32_s8), 0);
            const int tiles = mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            if (prec == NABLA_PREC_Q4) {
                // 2 halves x 8 sub-blocks x 2 groups, one fused tile per block
                EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k16_s8), 32 * tiles);
                EXPECT_EQ(p.of(tarn_test::ptx_ldmatrix_x4), 0);
            } else {
                // 2 halves x 4 sub-blocks x 2 groups
                EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k16_s8), arch >= 800 ? 16 * tiles : 0);
                EXPECT_EQ(p.of(tarn_test::ptx_mma_m8n8k16_s8), arch >= 800 ? 0 : 32 * tiles);
                EXPECT_EQ(p.of(tarn_test::ptx_ldmatrix_x4), 2 * 4 * mmq_warp_row_tiles(J));
            }
        }
        EXPECT_EQ(others, 0);
        EXPECT_EQ(n, 32);
        // 5 widths without a tile configuration per precision; every 4-bit one below 12.0
        EXPECT_EQ(stubs, arch == 1200 ? 10 : 5 + 16);
    }
}

}   // namespace
