// The q4_1, q1_0 and q2_0 units of the quantized tile products without a GPU: the byte-permute
// expansions of sign bits and 2-bit codes over every 16-bit word, the weight-tile loaders run on
// the host for all 256 threads against the CPU dequantizers, the q4_1 fold of the minimum term,
// a host model of the tile product on activations from the front's block quantizer against a
// double-precision product, the reads past a row's end against the padded allocation, the shared
// memory and configured widths against q4_0, the entry's checks, the front's plans of plain and
// expert products, the launcher table over every width the choice can name, and the compiled
// units' kernels and instructions.
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q1_0.h"
#include "mmq/cuda-mmq-q2_0.h"
#include "mmq/cuda-mmq-q4_0.h"
#include "mmq/cuda-mmq-q4_1.h"
#include "mmq/cuda-mmq-tile.h"
#include "mmq/cuda-mmq-unpack.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "core/cuda-buffer.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "ops/convert/cuda-quantize.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;

// Handed to the functions whose names end in _in, so their answers here rest on this fixed list of
// target architectures. The count 7 must follow the array when an entry is added or removed.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

// The multiplication binds before the shift, so t = 0 is the lowest byte and t must stay in 0..3,
// since a shift by 32 is undefined. The cast makes the byte signed: byte_of(0xFFFFFF01, 1) is -1.
int8_t byte_of(uint32_t w, int t) { return (int8_t) (w >> 8 * t); }

// ---------------------------------------------------------------------------------------------
// the three units as data
// ---------------------------------------------------------------------------------------------

using load_fn = void (*)(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max, int * tile, int warp,
                         int lane);
using quantize_fn = void (*)(const float * x, void * y, int64_t k);
using dequantize_fn = void (*)(const void * x, float * y, int64_t k);

// One row per weight type, so a single test body can run all three loaders. qk * s is 256 in each
// row: 32 * 8 for q4_1, 128 * 2 for q1_0 and 64 * 4 for q2_0.
struct unit {
    const char * name;
    nabla_type type;
    int qk;
    // Size of a whole block with its header in front: 4 bytes of scale and minimum for q4_1, 2
    // bytes of scale for the other two.
    int block_bytes;
    int s;   // blocks per 256-value k-step
    // Form of the four header words of an activation block. DS4 packs a 16-bit scale and a 16-bit
    // sum into each word, D4 stores one float scale per word, and the model below decodes the
    // header accordingly.
    int layout;
    // Indexed directly by a bool, so the order in the table matters: false picks entry 0, the
    // <false> instantiation, and true picks entry 1.
    load_fn load[2];   // [fallback]
    // Both CPU functions take k as the number of values in the whole run. The tests pass nrows *
    // ncols_x, which works because rows are stored back to back without padding between them.
    quantize_fn quantize;
    dequantize_fn dequantize;
};

const unit units[] = {
    {"q4_1",
     NABLA_TYPE_Q4_1,
     MMQ_Q4_1_QK,
     MMQ_Q4_1_BLOCK_BYTES,
     MMQ_Q4_1_BLOCKS_PER_K,
     MMQ_Q8_1_DS_LAYOUT_DS4,
     {&mmq_q4_1_load_lane<false>, &mmq_q4_1_load_lane<true>},
     &nabla_quantize_row_q4_1_ref,
     &nabla_dequantize_row_q4_1},
    {"q1_0",
     NABLA_TYPE_Q1_0,
     MMQ_Q1_0_QK,
     MMQ_Q1_0_BLOCK_BYTES,
     MMQ_Q1_0_BLOCKS_PER_K,
     MMQ_Q8_1_DS_LAYOUT_D4,
     {&mmq_q1_0_load_lane<false>, &mmq_q1_0_load_lane<true>},
     &nabla_quantize_row_q1_0_ref,
     &nabla_dequantize_row_q1_0},
    {"q2_0",
     NABLA_TYPE_Q2_0,
     MMQ_Q2_0_QK,
     MMQ_Q2_0_BLOCK_BYTES,
     MMQ_Q2_0_BLOCKS_PER_K,
     MMQ_Q8_1_DS_LAYOUT_D4,
     {&mmq_q2_0_load_lane<false>, &mmq_q2_0_load_lane<true>},
     &nabla_quantize_row_q2_0_ref,
     &nabla_dequantize_row_q2_0},
};

// Returns a reference into the static table, so callers may keep it for as long as they like. A
// type without a row there, q4_0 for example, ends the process instead of giving a wrong unit.
const unit & unit_of(nabla_type t) {
    for (const unit & u : units) {
        if (u.type == t) {
            return u;
        }
    }
    std::abort();
}

// A weight matrix in an allocation of the size the CUDA buffer gives it, the tail zeroed.
struct weights {
    std::vector<uint8_t> bytes;
    // Blocks per row, which is also the row stride in blocks that the loaders are given.
    int64_t bpr = 0;
};

// The tensor serves to ask for the allocation size of this shape; the bytes themselves live in the
// vector. ncols_x must be a multiple of the block length, or the division for bpr would drop the
// partial block.
weights alloc_weights(const unit & u, int64_t ncols_x, int64_t nrows) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
    const nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), u.type, ncols_x, nrows);
    weights w;
    w.bytes.assign(nabla_cuda_tensor_alloc_size(0, t), 0);
    w.bpr = ncols_x / u.qk;
    return w;
}

// Marks tile words that no thread wrote. Its byte 0x5A is 90, outside the 0..15 of q4_1 and the
// -1..2 of the other two types, so a forgotten word can't pass for weight data.
constexpr int SENTINEL = 0x5A5A5A5A;

// One k-step's tile as the 256 threads of the block leave it.
std::vector<int> load_tile(const unit & u, bool fallback, const weights & w, int64_t row0, int64_t kb, int i_max) {
    // Starts from a fresh sentinel tile for each k-step, so data left by an earlier step can't
    // hide a word that this step failed to write.
    std::vector<int> tile(MMQ_TILE_ROWS * MMQ_ROW_WORDS, SENTINEL);
    for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
        for (int lane = 0; lane < 32; ++lane) {
            // The first block is that of row row0 at k-step offset kb, and i_max is the last valid
            // row counted from row0. The threads run one after another here, so the result matches
            // a parallel run as long as no thread depends on what another one wrote.
            u.load[fallback](w.bytes.data(), row0 * w.bpr + kb, (int) w.bpr, i_max, tile.data(), warp, lane);
        }
    }
    return tile;
}

// Value v of row i sits in word v / 4, byte v % 4, lowest byte first: v = 130 is byte 2 of word
// 32. The word is made unsigned before the shift, and the caller decides whether the byte is
// signed.
uint8_t tile_byte(const std::vector<int> & tile, int i, int v) {
    return (uint8_t) ((uint32_t) tile[i * MMQ_ROW_WORDS + v / 4] >> 8 * (v % 4));
}

// Copies the bits instead of converting the integer. Meant for words 64..71 of q1_0 and q2_0 rows,
// which hold float scales; the same words of a q4_1 row hold two 16-bit floats and go through
// f16_bits.
float tile_float(const std::vector<int> & tile, int i, int word) {
    float f;
    std::memcpy(&f, &tile[i * MMQ_ROW_WORDS + word], 4);
    return f;
}

// Takes the 16 bits in the low half, so a packed pair must be split first: pair & 0xFFFF for the
// scale, pair >> 16 for the minimum or the sum.
float f16_bits(uint32_t bits) { return nabla_fp16_to_fp32((nabla_fp16_t) bits); }

// ---------------------------------------------------------------------------------------------
// byte permute and expansions
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqUnpack, BytePermPicksBytesOfThePair) {
    // Operands a and b form eight bytes, 0..3 from a and 4..7 from b, and s picks one of them for
    // each result byte, one hex digit each.
    struct row {
        const char * name;
        uint32_t a, b, s, want;
    };
    // The lowest digit of the selector fills the lowest result byte. In the interleave row, 0x5140
    // reads as 0, 4, 1, 5 from the bottom, which picks 0x00, 0x44, 0x11, 0x55 and gives
    // 0x55114400.
    const row rows[] = {
        {"identity", 0x33221100u, 0x77665544u, 0x3210u, 0x33221100u},
        {"second operand", 0x33221100u, 0x77665544u, 0x7654u, 0x77665544u},
        {"reversed", 0x33221100u, 0x77665544u, 0x0123u, 0x00112233u},
        {"interleave", 0x33221100u, 0x77665544u, 0x5140u, 0x55114400u},
        {"upper selector bits ignored", 0x33221100u, 0x77665544u, 0xFFFF3210u, 0x33221100u},
        {"one byte everywhere", 0xAABBCCDDu, 0u, 0x2222u, 0xBBBBBBBBu},
    };
    for (const row & r : rows) {
        EXPECT_EQ(mmq_byte_perm(r.a, r.b, r.s), r.want) << r.name;
    }
}

TEST(CudaMmqQ1_0, ExpansionOfEverySixteenBitWord) {
    // The input is only 16 bits wide, so all 65536 cases can be tried and no bit pattern is left
    // to sampling.
    for (uint32_t h = 0; h < 65536; ++h) {
        uint32_t out[4];
        mmq_q1_0_expand(h | 0xABCD0000u, out);   // the upper half is not read
        for (int t = 0; t < 16; ++t) {
            // A set bit becomes +1 and a clear bit -1, with bit t in byte t % 4 of word t / 4. For
            // h = 0x0001 the first word is 0xFFFFFF01 and the other three are 0xFFFFFFFF.
            ASSERT_EQ(byte_of(out[t / 4], t % 4), (h >> t & 1) ? 1 : -1) << std::hex << h << " bit " << t;
        }
    }
}

TEST(CudaMmqQ2_0, ExpansionOfEverySixteenBitWord) {
    for (uint32_t h = 0; h < 65536; ++h) {
        uint32_t lo, hi;
        // The set bits above bit 15 must have no effect on the eight results, because the caller
        // may pass a word whose upper half holds further codes.
        mmq_q2_0_expand(h | 0x12340000u, lo, hi);
        for (int c = 0; c < 8; ++c) {
            const int code = (int) (h >> 2 * c & 3);
            // A 2-bit code stands for code - 1, so the weights are -1, 0, 1 and 2. Codes 0..3 of
            // the word go to lo and codes 4..7 to hi.
            ASSERT_EQ(byte_of(c < 4 ? lo : hi, c % 4), code - 1) << std::hex << h << " code " << c;
        }
    }
    uint32_t lo, hi;
    mmq_q2_0_expand(0x1B, lo, hi);   // codes 3, 2, 1, 0 for values 0..3
    EXPECT_EQ(byte_of(lo, 0), 2);
    EXPECT_EQ(byte_of(lo, 1), 1);
    EXPECT_EQ(byte_of(lo, 2), 0);
    EXPECT_EQ(byte_of(lo, 3), -1);
    mmq_q2_0_expand(0x5555, lo, hi);   // all codes 1
    // Code 1 is the zero weight. Comparing whole words shows that no borrow from one byte leaks
    // into its neighbour.
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
}

// ---------------------------------------------------------------------------------------------
// loaders against the CPU dequantizers
// ---------------------------------------------------------------------------------------------

// Random block bytes with finite scales (and minimums), plus fixed edge blocks at the front.
void seed_blocks(const unit & u, weights & w, int64_t nblocks, uint32_t seed) {
    // A fixed seed gives the same blocks on each run, so a failure can be reproduced from the
    // printed row and value.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(-4.0f, 4.0f);
    for (int64_t n = 0; n < nblocks; ++n) {
        uint8_t * b = w.bytes.data() + n * u.block_bytes;
        for (int j = 0; j < u.block_bytes; ++j) {
            b[j] = (uint8_t) byte(rng);
        }
        // Overwrites the first two random bytes. Left random, they could encode an infinity or a
        // NaN, and the bitwise comparison of products would then say nothing useful.
        const nabla_fp16_t d = nabla_fp32_to_fp16(scale(rng));
        std::memcpy(b, &d, 2);
        // q4_1 has a second 16-bit float behind the scale. It needs the same treatment, since it
        // is added to each value of the block.
        if (u.type == NABLA_TYPE_Q4_1) {
            const nabla_fp16_t m = nabla_fp32_to_fp16(scale(rng));
            std::memcpy(b + 2, &m, 2);
        }
    }
    // edge blocks: single bits and codes in the first byte, all-set and all-clear bytes
    const uint8_t firsts[] = {0x01, 0x80, 0x1B, 0xFF, 0x00, 0x55, 0x0F, 0xF0};
    // The bound on nblocks keeps a matrix of fewer than eight blocks from being written past its
    // end. The scales set above stay as they are, because q starts behind the header.
    for (int64_t n = 0; n < nblocks && n < 8; ++n) {
        uint8_t * q = w.bytes.data() + n * u.block_bytes + (u.type == NABLA_TYPE_Q4_1 ? 4 : 2);
        const int nq = u.block_bytes - (u.type == NABLA_TYPE_Q4_1 ? 4 : 2);
        // Patterns 0..2 (0x01, 0x80, 0x1B) stand alone in a cleared block, so a misplaced bit or
        // code shows up by its position. From 0xFF on, the pattern fills the whole block.
        std::memset(q, n >= 3 ? firsts[n] : 0, nq);
        q[0] = firsts[n];
    }
}

struct load_case {
    const char * name;
    nabla_type type;
    int64_t nrows, ncols_x;
    int it;   // row tile
};

TEST(CudaMmqUnits, LoadersEqualTheCpuDequantizers) {
    // The cases named for their last tile use row counts that are not multiples of 128 and blocks
    // that end inside a k-step, so the row limit and the reads past the row are covered together.
    const load_case cases[] = {
        {"q4_1 one tile", NABLA_TYPE_Q4_1, 128, 512, 0},
        {"q4_1 9 blocks, last tile of 130 rows", NABLA_TYPE_Q4_1, 130, 288, 1},
        {"q1_0 one tile", NABLA_TYPE_Q1_0, 128, 512, 0},
        {"q1_0 3 blocks, last tile of 129 rows", NABLA_TYPE_Q1_0, 129, 384, 1},
        {"q2_0 one tile", NABLA_TYPE_Q2_0, 256, 256, 1},
        {"q2_0 6 blocks, last tile of 200 rows", NABLA_TYPE_Q2_0, 200, 384, 1},
    };
    for (const load_case & c : cases) {
        SCOPED_TRACE(c.name);
        const unit & u = unit_of(c.type);
        weights w = alloc_weights(u, c.ncols_x, c.nrows);
        seed_blocks(u, w, c.nrows * w.bpr, 11);
        std::vector<float> deq(c.nrows * c.ncols_x);
        u.dequantize(w.bytes.data(), deq.data(), c.nrows * c.ncols_x);
        // Tiles are 128 rows high. For 130 rows and tile 1 this gives row0 = 128 and i_max = 1, so
        // two rows of the tile are real.
        const int64_t row0 = 128 * c.it;
        const int i_max = (int) (c.nrows - 1 - row0);
        const bool fallback = nabla_cuda_mmq_use_fallback(c.nrows);
        int checked = 0;
        // Steps by whole k-steps, also when the last one is partly filled: 9 blocks of q4_1 with s
        // = 8 give kb = 0 and kb = 8, the second with one block of the row and seven beyond it.
        for (int64_t kb = 0; kb < w.bpr; kb += u.s) {
            const std::vector<int> tile = load_tile(u, fallback, w, row0, kb, i_max);
            for (int i = 0; i < MMQ_TILE_ROWS; ++i) {
                // The 256 value bytes take words 0..63 and the eight scale words 64..71. What
                // follows up to the row stride is padding that the loaders must leave alone.
                for (int word = 72; word < MMQ_ROW_WORDS; ++word) {
                    ASSERT_EQ(tile[i * MMQ_ROW_WORDS + word], SENTINEL) << "row " << i << " word " << word;
                }
                if (i > i_max) {   // never written: the write-back discards these rows
                    for (int word = 0; word < 72; ++word) {
                        ASSERT_EQ(tile[i * MMQ_ROW_WORDS + word], SENTINEL) << "row " << i;
                    }
                    continue;
                }
                const int64_t row = row0 + i;
                for (int v = 0; v < MMQ_KSTEP; ++v) {
                    const int64_t n = kb + v / u.qk;   // the value's block in the row
                    if (n >= w.bpr) {
                        continue;   // past the row: the next row's or the padding's bytes
                    }
                    // The dequantized matrix is dense, so the block index and the offset inside
                    // the block give the column: for q2_0, block 5 and offset 3 is column 323.
                    const float want = deq[row * c.ncols_x + n * u.qk + v % u.qk];
                    const uint8_t q = tile_byte(tile, i, v);
                    float got;
                    if (u.type == NABLA_TYPE_Q4_1) {
                        const uint32_t pair = (uint32_t) tile[i * MMQ_ROW_WORDS + 64 + v / 32];
                        ASSERT_LE(q, 15);
                        // Storing the product in a volatile forces it to be rounded before the
                        // minimum is added. A fused multiply-add would round once and could differ
                        // in the last bit, which the comparison below would report as an error.
                        volatile float scaled = (float) q * f16_bits(pair & 0xFFFF);   // unfused
                        got = scaled + f16_bits(pair >> 16);
                    } else {
                        // There is one scale word per 32 values whatever the block length, so a
                        // q1_0 block of 128 values must have its scale repeated in four words and
                        // a q2_0 block in two.
                        got = (float) (int8_t) q * tile_float(tile, i, 64 + v / 32);
                    }
                    // Compares bits instead of values, which is stricter than == in that 0.0 and
                    // -0.0 count as different.
                    ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                        << "row " << row << " k-step block " << kb << " value " << v << ": " << got << " vs " << want;
                    ++checked;
                }
            }
        }
        // Proves that the loops above really looked at each value of the tile's rows, as the
        // continue statements could otherwise hide an empty run. For 130 rows of 288 values in
        // tile 1 the count is 2 * 288 = 576.
        EXPECT_EQ(checked, (i_max < 127 ? i_max + 1 : 128) * c.ncols_x);
    }
}

// The bit and code order the dequantizer and the tile agree on, by single examples.
TEST(CudaMmqUnits, BitAndCodeOrderOfTheFirstByte) {
    const unit & u1 = unit_of(NABLA_TYPE_Q1_0);
    // The lowest bit of a byte is its first weight: 0x01 sets weight 0 and 0x80 sets weight 7.
    for (const auto & [byte, weight] : {std::pair<uint8_t, int>{0x01, 0}, {0x80, 7}}) {
        weights w = alloc_weights(u1, 256, 128);
        const nabla_fp16_t d = nabla_fp32_to_fp16(0.75f);
        // 0.75 is exact in 16 bits, so the products can be compared with == below. The bytes not
        // set here stay zero from the allocation.
        std::memcpy(w.bytes.data(), &d, 2);
        w.bytes[2] = byte;
        const std::vector<int> tile = load_tile(u1, false, w, 0, 0, 127);
        // Covers the 128 weights of the first block. One bit is set, so one weight is +0.75 and
        // the other 127 are -0.75.
        for (int v = 0; v < 128; ++v) {
            const float got = (float) (int8_t) tile_byte(tile, 0, v) * tile_float(tile, 0, 64 + v / 32);
            EXPECT_EQ(got, v == weight ? 0.75f : -0.75f) << "byte " << (int) byte << " weight " << v;
        }
    }
    const unit & u2 = unit_of(NABLA_TYPE_Q2_0);
    weights w = alloc_weights(u2, 256, 128);
    const nabla_fp16_t d = nabla_fp32_to_fp16(1.0f);
    std::memcpy(w.bytes.data(), &d, 2);
    // 0x55 is code 1 four times, the zero weight, so the byte written next is the only one in the
    // block with nonzero weights.
    std::memset(w.bytes.data() + 2, 0x55, 16);
    w.bytes[2] = 0x1B;
    const std::vector<int> tile = load_tile(u2, false, w, 0, 0, 127);
    // 0x1B holds codes 3, 2, 1, 0 from the lowest bits up, which gives 2, 1, 0, -1. The next four
    // values come from a 0x55 byte.
    const int want[8] = {2, 1, 0, -1, 0, 0, 0, 0};
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ((int8_t) tile_byte(tile, 0, v), want[v]) << v;
    }
    EXPECT_EQ(tile_float(tile, 0, 64), 1.0f);
    EXPECT_EQ(tile_float(tile, 0, 65), 1.0f);   // the block's scale for both of its sub-blocks
}

// ---------------------------------------------------------------------------------------------
// the q4_1 fold
// ---------------------------------------------------------------------------------------------

// One q4_1 block against one activation group through the loader's bytes and the fold.
TEST(CudaMmqQ4_1, FoldOfTheMinimumTerm) {
    // Inputs are chosen so that each intermediate result is exact, which lets the test ask for
    // equality instead of a tolerance.
    struct row {
        const char * name;
        uint8_t quants;   // every quants byte
        float dx, mx;     // weight scale and minimum
        bool ones;        // activation values 1 on values 0..15 (else all 0)
        float dy;         // activation scale (sum: 16 dy with ones, else 0)
        float acc0, want;
    };
    // exact in binary: (0.5 * 0.25) * 240 = 30, 1.5 * (16 * 0.25) = 6
    const row rows[] = {
        {"0x0F: (dx dy) 240 + mx sy", 0x0F, 0.5f, 1.5f, true, 0.25f, 0.0f, 36.0f},
        {"0xF0: the minimum term only", 0xF0, 0.5f, 1.5f, true, 0.25f, 0.0f, 6.0f},
        {"scale 0 still adds mx sy", 0x0F, 0.0f, 1.5f, true, 0.25f, 1.0f, 7.0f},
        {"scale and minimum 0 add nothing", 0x3C, 0.0f, 0.0f, true, 0.25f, 2.0f, 2.0f},
        {"all-zero activation group adds nothing", 0xFF, 3.0f, -2.0f, false, 0.0f, 5.0f, 5.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        block_q4_1 b;
        b.d = nabla_fp32_to_fp16(r.dx);
        b.m = nabla_fp32_to_fp16(r.mx);
        // Each byte holds two 4-bit weights, the low one for values 0..15 and the high one for
        // 16..31. With ones on values 0..15, 0x0F gives S = 16 * 15 = 240 and 0xF0 gives S = 0.
        std::memset(b.qs, r.quants, sizeof(b.qs));
        int8_t y[32];
        for (int v = 0; v < 32; ++v) {
            y[v] = r.ones && v < 16 ? 1 : 0;
        }
        int32_t S = 0;
        // Each unpack call yields eight weights from four bytes: lo for values 4k..4k + 3 and hi
        // for those 16 further on. Four calls cover the block's 32 values.
        for (int k = 0; k < 4; ++k) {
            uint32_t lo, hi;
            mmq_q4_1_unpack((const uint8_t *) &b, k, lo, hi);
            for (int t = 0; t < 4; ++t) {
                S += byte_of(lo, t) * y[4 * k + t] + byte_of(hi, t) * y[16 + 4 * k + t];
            }
        }
        const uint32_t pair = mmq_q4_1_pair((const uint8_t *) &b);
        // The scaled sum of the activation group, 16 * 0.25 = 4 for the rows with ones. The
        // minimum is multiplied by this sum instead of being added to each weight, so 1.5 * 4 = 6
        // comes in once.
        const float sy = r.ones ? 16.0f * r.dy : 0.0f;
        EXPECT_EQ(mmq_q4_1_fold(r.acc0, S, f16_bits(pair & 0xFFFF), f16_bits(pair >> 16), r.dy, sy), r.want);
    }
}

// ---------------------------------------------------------------------------------------------
// host model of the tile product
// ---------------------------------------------------------------------------------------------

// 144-byte activation blocks of ncols columns (each padded to whole 512 values), as the front's
// block quantizer makes them in the unit's layout; block b of column c at index b * ncols + c.
std::vector<uint8_t> quantize_activations(const unit & u, const std::vector<float> & a, int64_t ncols_x,
                                          int64_t ncols) {
    // Rounds up to whole 512 values, so 288 values become 512, or four blocks of 128. The loop
    // over k-steps may then read both blocks of a partly filled step.
    const int64_t padded = (ncols_x + 511) / 512 * 512;
    const int64_t kblocks = padded / 128;
    // A block is 16 header bytes, four for each group of 32 values, followed by 128 signed bytes.
    std::vector<uint8_t> y(kblocks * ncols * 144);
    std::vector<float> v(padded);
    for (int64_t c = 0; c < ncols; ++c) {
        std::fill(v.begin(), v.end(), 0.0f);
        std::copy(a.begin() + c * ncols_x, a.begin() + (c + 1) * ncols_x, v.begin());
        for (int64_t b = 0; b < kblocks; ++b) {
            // The blocks of all columns for one stretch of 128 values lie next to each other, so
            // moving on by one block in k means skipping ncols blocks.
            uint8_t * block = y.data() + (b * ncols + c) * 144;
            // The layout is a template argument and has to be known at compile time, hence a
            // branch on the unit's value with one instantiation on each side.
            if (u.layout == MMQ_Q8_1_DS_LAYOUT_DS4) {
                nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(v.data() + 128 * b, block);
            } else {
                nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_D4>(v.data() + 128 * b, block);
            }
        }
    }
    return y;
}

struct model_case {
    const char * name;
    nabla_type type;
    int ncols;   // activation columns (one tile of this width)
    int64_t nrows, ncols_x;
    // Index of the row tile, as in load_case; the tile starts at row 128 * it.
    int it;
    float w_offset;   // added to the weights before quantization
};

TEST(CudaMmqUnits, TileModelMatchesTheDoubleProduct) {
    const model_case cases[] = {
        {"q4_1 one k-step", NABLA_TYPE_Q4_1, 8, 128, 256, 0, 0.5f},
        {"q4_1 9 blocks, 130 rows", NABLA_TYPE_Q4_1, 40, 130, 288, 1, -0.25f},
        {"q4_1 4096 values", NABLA_TYPE_Q4_1, 16, 128, 4096, 0, 0.0f},
        {"q1_0 one k-step", NABLA_TYPE_Q1_0, 8, 128, 256, 0, 0.0f},
        {"q1_0 3 blocks, 200 rows", NABLA_TYPE_Q1_0, 16, 200, 384, 1, 0.0f},
        {"q1_0 1024 values", NABLA_TYPE_Q1_0, 24, 128, 1024, 0, 0.0f},
        {"q2_0 one k-step", NABLA_TYPE_Q2_0, 8, 128, 256, 0, 0.0f},
        {"q2_0 6 blocks, 129 rows", NABLA_TYPE_Q2_0, 32, 129, 384, 1, 0.0f},
        {"q2_0 640 values", NABLA_TYPE_Q2_0, 16, 256, 640, 1, 0.1f},
    };
    // The generator is shared by all cases and not reseeded, so adding or reordering a case
    // changes the random data of those after it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    for (const model_case & mc : cases) {
        SCOPED_TRACE(mc.name);
        const unit & u = unit_of(mc.type);
        ASSERT_EQ(nabla_cuda_mmq_q8_1_layout(mc.type), u.layout);   // the front's choice
        weights w = alloc_weights(u, mc.ncols_x, mc.nrows);
        std::vector<float> wf(mc.nrows * mc.ncols_x);
        for (float & v : wf) {
            v = uni(rng) + mc.w_offset;
        }
        u.quantize(wf.data(), w.bytes.data(), mc.nrows * mc.ncols_x);
        std::vector<float> deq(wf.size());
        // Both sides of the comparison start from the quantized weights and activations.
        // Quantization error therefore cancels out, and what is left is the rounding of the float
        // accumulation.
        u.dequantize(w.bytes.data(), deq.data(), (int64_t) wf.size());
        std::vector<float> af(mc.ncols * mc.ncols_x);
        for (float & v : af) {
            v = uni(rng);
        }
        const std::vector<uint8_t> y = quantize_activations(u, af, mc.ncols_x, mc.ncols);

        const int64_t row0 = 128 * mc.it;
        const int i_max = (int) (mc.nrows - 1 - row0);
        const bool fallback = nabla_cuda_mmq_use_fallback(mc.nrows);
        // One accumulator per row and column, stored column by column with 128 rows each, whether
        // or not the tile has that many valid rows.
        std::vector<float> acc(128 * mc.ncols, 0.0f);
        for (int64_t kb = 0; kb < w.bpr; kb += u.s) {
            const std::vector<int> tile = load_tile(u, fallback, w, row0, kb, i_max);
            // Converts a weight block index into an index of 128-value activation blocks. For
            // q2_0, kb = 4 is value 256, so 2 * 4 * 64 / 256 = 2.
            const int64_t kblock = 2 * kb * u.qk / MMQ_KSTEP;   // the skeleton's activation block
            // A k-step covers two activation blocks of four groups each. k = 4 * h + g numbers the
            // eight groups of 32 values in the same order as the tile's scale words.
            for (int h = 0; h < 2; ++h) {
                for (int g = 0; g < 4; ++g) {
                    const int k = 4 * h + g;
                    for (int c = 0; c < mc.ncols; ++c) {
                        const uint8_t * yb = y.data() + ((kblock + h) * mc.ncols + c) * 144;
                        for (int i = 0; i <= std::min(i_max, 127); ++i) {
                            // The integer sum stays far inside 32 bits: for q4_1, 32 products of
                            // at most 15 * 128 add up to 61440. Where the tile holds blocks from
                            // past the row, the activations are zero padding, so S is 0.
                            int32_t S = 0;
                            for (int t = 0; t < 32; ++t) {
                                S += (int8_t) tile_byte(tile, i, 32 * k + t) * (int8_t) yb[16 + 32 * g + t];
                            }
                            float & a = acc[c * 128 + i];
                            if (u.type == NABLA_TYPE_Q4_1) {
                                // The tile word packs the weight scale low and the minimum high,
                                // and the activation word packs its scale low and its sum high.
                                // Swapping either pair would still compile.
                                const uint32_t pair = (uint32_t) tile[i * MMQ_ROW_WORDS + 64 + k];
                                uint32_t ds;
                                std::memcpy(&ds, yb + 4 * g, 4);
                                a = mmq_q4_1_fold(a, S, f16_bits(pair & 0xFFFF), f16_bits(pair >> 16),
                                                  f16_bits(ds & 0xFFFF), f16_bits(ds >> 16));
                            } else {
                                float dy;
                                std::memcpy(&dy, yb + 4 * g, 4);
                                // q1_0 and q2_0 weights are a scale times a small integer with no
                                // minimum, so the q4_0 fold of acc, S and the two scales serves
                                // them as it is.
                                a = mmq_q4_0_fold(a, S, tile_float(tile, i, 64 + k), dy);
                            }
                        }
                    }
                }
            }
        }
        for (int c = 0; c < mc.ncols; ++c) {
            for (int i = 0; i <= std::min(i_max, 127); ++i) {
                const int64_t row = row0 + i;
                // mag adds up the absolute terms. The error of a long float sum grows with these,
                // not with the result, which may be close to zero after cancellation.
                double want = 0.0, mag = 0.0;
                for (int64_t v = 0; v < mc.ncols_x; ++v) {
                    // v / 128 picks the block and v % 128 the byte behind its 16-byte header, the
                    // same addressing as in the model above but for one value at a time.
                    const uint8_t * yb = y.data() + ((v / 128) * mc.ncols + c) * 144;
                    const int8_t qy = (int8_t) yb[16 + v % 128];
                    const int g = (int) (v % 128 / 32);
                    double dy, term;
                    if (u.layout == MMQ_Q8_1_DS_LAYOUT_DS4) {
                        uint32_t ds;
                        std::memcpy(&ds, yb + 4 * g, 4);
                        dy = f16_bits(ds & 0xFFFF);
                        const block_q4_1 & b = ((const block_q4_1 *) w.bytes.data())[row * w.bpr + v / 32];
                        const double m = nabla_fp16_to_fp32(b.m);
                        // Takes the minimum out again, leaving weight scale times code. The
                        // minimum must go through the stored 16-bit sum as in the fold, because
                        // that sum is rounded and can differ from adding up the quantized values.
                        term = (deq[row * mc.ncols_x + v] - m) * dy * qy;   // the minimum by the stored sum below
                        // The minimum term belongs to a block of 32 values, so it is added at the
                        // block's first value and not 32 times.
                        if (v % 32 == 0) {
                            const double sy = f16_bits(ds >> 16);
                            want += m * sy;
                            mag += std::fabs(m * sy);
                        }
                    } else {
                        float f;
                        std::memcpy(&f, yb + 4 * g, 4);
                        dy = f;
                        term = (double) deq[row * mc.ncols_x + v] * dy * qy;
                    }
                    want += term;
                    mag += std::fabs(term);
                }
                // Allows an error of 1e-5 of the summed magnitudes. The floor of 1e-3 keeps a
                // tolerance of 1e-8 when all the terms are tiny.
                ASSERT_NEAR(acc[c * 128 + i], want, 1e-5 * std::max(mag, 1e-3)) << "row " << row << " column " << c;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// shapes and plans
// ---------------------------------------------------------------------------------------------

// The loaders read whole k-steps of every row and the skeleton both activation blocks of every
// k-step; what lies past a row is inside the padded weight allocation and the padded activations.
TEST(CudaMmqUnits, ReadsPastTheRowStayInsideThePaddedAllocation) {
    for (const unit & u : units) {
        for (int64_t nrows : {1, 3, 128, 130}) {
            for (int64_t ncols_x : {256, 384, 640, 896, 4096, 4224}) {
                // alloc_weights counts whole blocks per row, so a width has to be a multiple of
                // the type's block length to mean anything here.
                if (ncols_x % u.qk != 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(u.name) + " " + std::to_string(nrows) + " x " + std::to_string(ncols_x));
                const weights w = alloc_weights(u, ncols_x, nrows);
                // Rounds up, as a partly filled k-step is still read whole. The last row is the
                // one that matters for the end of the allocation, since reads past earlier rows
                // land in the next row.
                const int64_t ksteps = (w.bpr + u.s - 1) / u.s;
                // For q1_0 with 2 rows of 384 values: bpr is 3, two k-steps read 4 blocks, and the
                // last read ends at (3 + 4) * 18 bytes, exactly the 7 blocks allocated.
                const int64_t end_read = ((nrows - 1) * w.bpr + ksteps * u.s) * u.block_bytes;
                EXPECT_LE(end_read, (int64_t) w.bytes.size());
                // Second activation block of the last k-step. 384 values of q1_0 give 2 * 2 * 128
                // / 256 + 1 = 3, below the 4 blocks that 512 padded values make.
                const int64_t last_kblock = 2 * ((ksteps - 1) * u.s) * u.qk / MMQ_KSTEP + 1;
                EXPECT_LT(last_kblock, (ncols_x + 511) / 512 * 4);
            }
        }
    }
    // 384 values: q1_0 reads a fourth block and q2_0 two more past the last row's end
    const weights w1 = alloc_weights(unit_of(NABLA_TYPE_Q1_0), 384, 2);
    EXPECT_EQ(w1.bpr, 3);
    // Row 1 starts at block 3 and its two k-steps read up to block 6, so the allocation needs one
    // block beyond the 6 of the data.
    EXPECT_EQ((int64_t) w1.bytes.size(), (2 * 3 + 1) * MMQ_Q1_0_BLOCK_BYTES);
    const weights w2 = alloc_weights(unit_of(NABLA_TYPE_Q2_0), 384, 2);
    EXPECT_EQ(w2.bpr, 6);
    // Row 1 starts at block 6 and reads two k-steps of 4 blocks, up to block 13, which makes 14
    // blocks in all.
    EXPECT_EQ((int64_t) w2.bytes.size(), (2 * 6 + 2) * MMQ_Q2_0_BLOCK_BYTES);
}

// Describes a device without asking for one. Fields that are not set here are zero through the
// braces, so a planner that starts to read another field needs it filled in here too.
nabla_cuda_device_entry device(int cc, size_t smpbo = 99 * 1024, int nsm = 80) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = nsm;
    d.warp_size = 32;
    d.smpbo = smpbo;
    return d;
}

// Shared-memory bytes for a width with 8-bit activations. Callers that loop over widths first
// check that a configuration exists for the width.
size_t nbytes(nabla_type t, int J, bool fallback, int cc) {
    return mmq_get_nbytes_shared_in(mmq_get_config_in(t, J, fallback, cc, NABLA_PREC_Q8, seven), cc, seven);
}

TEST(CudaMmqUnits, SharedMemoryAndWidthsAreThoseOfQ4_0) {
    for (const unit & u : units) {
        for (int cc : {750, 860, 890, 1200}) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    SCOPED_TRACE(std::string(u.name) + " cc " + std::to_string(cc) + " J " + std::to_string(J) +
                                 (fallback ? " checked" : ""));
                    const nabla_cuda_mmq_config c = mmq_get_config_in(u.type, J, fallback, cc, NABLA_PREC_Q8, seven);
                    // the configured set is the bodied set
                    EXPECT_EQ(c.type != NABLA_TYPE_COUNT, mmq_has_device_code(J, fallback));
                    // A type of NABLA_TYPE_COUNT means that this width and variant have no
                    // configuration, so there are no sizes to compare.
                    if (c.type == NABLA_TYPE_COUNT) {
                        continue;
                    }
                    EXPECT_EQ(c.x_layout, u.type == NABLA_TYPE_Q4_1 ? 1 : 0);
                    EXPECT_EQ(nbytes(u.type, J, fallback, cc), nbytes(NABLA_TYPE_Q4_0, J, fallback, cc));
                    // Counts in 4-byte words: the weight tile starts at mmq_x_tile_word0(J) and
                    // runs to the end, so what lies before it plus the tile is the whole size.
                    EXPECT_EQ(nbytes(u.type, J, fallback, cc),
                              4 * (size_t) (mmq_x_tile_word0(J) + MMQ_TILE_ROWS * MMQ_ROW_WORDS));
                }
            }
        }
    }
    // Absolute byte counts, because the comparisons above would still pass if a change moved all
    // the types together. From width 64 to 128 the size grows by 9472 bytes, 148 for each added
    // column.
    EXPECT_EQ(nbytes(NABLA_TYPE_Q1_0, 8, false, 890), 40992u);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q2_0, 64, false, 890), 48384u);
    EXPECT_EQ(nbytes(NABLA_TYPE_Q4_1, 128, false, 890), 57856u);
}

// Arguments of a dense product with one channel and one sample. The weight stride counts blocks,
// not bytes or values, so it depends on the type.
mmq_launch_args args_of(const unit & u, int64_t nrows_x, int64_t ncols_x, int64_t ncols, int J) {
    mmq_launch_args a;
    a.type_x = u.type;
    a.ncols_x = ncols_x;
    a.nrows_x = nrows_x;
    a.ncols_dst = ncols;
    a.ncols_y = ncols;
    a.stride_row_x = ncols_x / u.qk;
    a.stride_col_dst = nrows_x;
    a.nchannels_x = a.nchannels_y = a.nsamples_x = a.nsamples_y = 1;
    // Number of column tiles, rounded up: 100 columns at width 64 make 2. Width 0 is passed on
    // purpose by the entry test and must not reach the division.
    a.ntj = J > 0 ? (ncols + J - 1) / J : 1;
    a.J_best = J;
    return a;
}

TEST(CudaMmqUnits, LaunchPlansCountBlocksOfTheType) {
    struct row {
        const char * name;
        nabla_type type;
        int64_t ncols_x;
        uint32_t blocks_per_row;
    };
    const row rows[] = {
        {"q4_1 288 values", NABLA_TYPE_Q4_1, 288, 9},
        {"q1_0 384 values", NABLA_TYPE_Q1_0, 384, 3},
        {"q2_0 384 values", NABLA_TYPE_Q2_0, 384, 6},
        {"q1_0 4096 values", NABLA_TYPE_Q1_0, 4096, 32},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const unit & u = unit_of(r.type);
        for (int J : {8, 64}) {
            // With as many columns as the width there is a single column tile, so the plan depends
            // on the type and the width alone.
            const mmq_launch_args a = args_of(u, 256, r.ncols_x, J, J);
            const nabla_cuda_mmq_launch_plan p =
                nabla_cuda_mmq_plan_launch(r.type, u.qk, J, false, a, device(890), seven);
            // The z member is expected to hold the plain divisor, blocks per row. For q2_0 that is
            // 384 / 64 = 6, so a plan made with another type's block length would fail here.
            EXPECT_EQ(p.blocks_per_ne00_fd.z, r.blocks_per_row);
            EXPECT_EQ(p.nbytes_shared, nbytes(NABLA_TYPE_Q4_0, J, false, 890));
            EXPECT_TRUE(p.stream_k);
            // Must equal the 256 threads that the loaders are run for, MMQ_NWARPS warps of 32
            // lanes.
            EXPECT_EQ(p.block.x * p.block.y, 256u);
        }
    }
}

// The shared entry of each type: the variant by weight rows, then the width dispatch's checks,
// which refuse a gate before anything touches the context.
TEST(CudaMmqUnits, EntriesRunTheSharedChecksAndRefuseAGate) {
    using entry_fn = void (*)(nabla_backend_cuda_context &, const mmq_launch_args &, cudaStream_t);
    struct row {
        const char * name;
        nabla_type type;
        entry_fn entry;
    };
    const row rows[] = {
        {"q4_1", NABLA_TYPE_Q4_1, &mmq_type_entry<NABLA_TYPE_Q4_1>},
        {"q1_0", NABLA_TYPE_Q1_0, &mmq_type_entry<NABLA_TYPE_Q1_0>},
        {"q2_0", NABLA_TYPE_Q2_0, &mmq_type_entry<NABLA_TYPE_Q2_0>},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const unit & u = unit_of(r.type);
        EXPECT_EQ(nabla_cuda_mmq_entry_of(r.type, NABLA_PREC_Q8), r.entry);
        EXPECT_EQ(nabla_cuda_mmq_entry_of(r.type, NABLA_PREC_Q4), r.entry);   // 8-bit activations only
        nabla_backend_cuda_context * ctx = nullptr;
        // 128 rows fill one tile and 130 rows leave a partial one, so both variants behind the
        // entry go through the checks.
        for (int64_t nrows : {128, 130}) {
            // None of these is a tile width: 0 means that none was chosen, 12 is not a multiple of
            // 8 and 136 is above 128.
            for (int J : {0, 12, 136}) {
                const mmq_launch_args a = args_of(u, nrows, 512, 64, J);
                const auto res = tarn_test::run_expect_abort([&] { r.entry(*ctx, a, nullptr); });
                EXPECT_TRUE(res.aborted);
                // The newline in the search text ends the number, so a report of width 120 could
                // not pass for 12.
                EXPECT_NE(res.err.find("J_best=" + std::to_string(J) + "\n"), std::string::npos) << res.err;
                EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
            }
            // Width 64 is valid, which leaves the gate as the one thing the entry can object to.
            // The gate's value is irrelevant, as the assertion tests the pointer.
            mmq_launch_args gated = args_of(u, nrows, 512, 64, 64);
            int gate = 0;
            gated.fusion.gate = &gate;
            const auto res = tarn_test::run_expect_abort([&] { r.entry(*ctx, gated, nullptr); });
            EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text("!args.fusion.gate"))) << res.err;
        }
    }
}

// Plain and expert products of each type reach the tiles on every tensor-core device, with
// activations in the type's layout and a width that has a launcher.
TEST(CudaMmqUnits, FrontPlansOfPlainAndExpertProducts) {
    for (const unit & u : units) {
        for (int cc : {750, 860, 890, 1200}) {
            SCOPED_TRACE(std::string(u.name) + " cc " + std::to_string(cc));
            EXPECT_TRUE(nabla_cuda_mmq_rule_in(u.type, cc, 64, 0, 99 * 1024, seven));
            EXPECT_TRUE(nabla_cuda_mmq_rule_in(u.type, cc, 512, 8, 99 * 1024, seven));
            tarn_test::product_graph g;
            const int64_t k = 1024;
            nabla_tensor * plain = g.product(u.type, k, 256, 100);
            // 130 rows per expert, two more than a tile, so this product needs the checked variant
            // while the plain one with 256 rows does not.
            nabla_tensor * experts = g.experts(u.type, k, 130, 8, 2, 16, 1);
            for (nabla_tensor * dst : {plain, experts}) {
                const bool with_ids = dst == experts;
                // The ids tensor goes in for the expert product and null for the plain one.
                // Precision is left undefined, and the plan is expected to settle on 8-bit
                // activations by itself.
                const nabla_cuda_mmq_front_plan p =
                    nabla_cuda_mmq_plan_front(dst->src[0], dst->src[1], with_ids ? dst->src[2] : nullptr, dst, nullptr,
                                              device(cc), NABLA_PREC_UNDEFINED, seven);
                EXPECT_EQ(p.prec, NABLA_PREC_Q8);
                EXPECT_EQ(p.fallback, with_ids);   // 130 expert rows
                EXPECT_EQ(p.quantizer,
                          with_ids ? nabla_cuda_mmq_quantizer::q8_1_bcast : nabla_cuda_mmq_quantizer::q8_1);
                // The launcher and the kernel body are checked separately, because a launcher also
                // exists for widths whose kernel is a trapping stub.
                EXPECT_NE(nabla_cuda_mmq_launcher(u.type, p.J_best, p.fallback), nullptr) << p.J_best;
                EXPECT_TRUE(mmq_has_device_code(p.J_best, p.fallback)) << p.J_best;
            }
        }
    }
}

// Every (type, width, variant) the choice can name on the tensor-core classes, within the
// shared-memory limits of the devices, resolves to a launcher whose kernel has a body.
TEST(CudaMmqUnits, EveryChosenWidthResolvesToABodiedKernel) {
    int resolved = 0;
    for (nabla_type t : {NABLA_TYPE_Q1_0, NABLA_TYPE_Q2_0, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1}) {
        for (int cc : {750, 860, 890, 1200}) {
            for (size_t smpbo : {48 * 1024, 99 * 1024, 227 * 1024}) {
                for (bool fallback : {false, true}) {
                    // Many column counts share a width, so collecting them in a set runs the
                    // checks once per distinct width instead of 300 times.
                    std::set<int> widths;
                    for (int64_t ncols = 1; ncols <= 300; ++ncols) {
                        widths.insert(
                            nabla_cuda_mmq_get_j_best_in(t, ncols, fallback, cc, smpbo, NABLA_PREC_Q8, nullptr, seven));
                    }
                    for (int J : widths) {
                        SCOPED_TRACE(std::string(nabla_type_name(t)) + " cc " + std::to_string(cc) + " smpbo " +
                                     std::to_string(smpbo) + " J " + std::to_string(J) + (fallback ? " checked" : ""));
                        if (J == 0) {
                            // Width 0 is acceptable if even the narrowest tile, 8 columns, needs
                            // more shared memory than the device offers.
                            EXPECT_LT(smpbo, nbytes(t, 8, fallback, cc));   // nothing fits
                            continue;
                        }
                        EXPECT_TRUE(mmq_has_device_code(J, fallback));
                        EXPECT_NE(nabla_cuda_mmq_launcher(t, J, fallback), nullptr);
                        const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(t, J, fallback);
                        EXPECT_NE(k.main, nullptr);
                        EXPECT_NE(k.fixup, nullptr);
                        ++resolved;
                    }
                }
            }
        }
    }
    // Guards against a choice that returns 0 throughout, with which the loop would check no
    // kernel. On the limit tested next: 48 KiB is 49152 bytes, and width 64 takes 48384 of them.
    EXPECT_GT(resolved, 0);
    // 48 KiB admits widths up to 64 only
    EXPECT_EQ(nabla_cuda_mmq_get_j_best_in(NABLA_TYPE_Q1_0, 300, false, 890, 48 * 1024, NABLA_PREC_Q8, nullptr, seven),
              64);
}

// ---------------------------------------------------------------------------------------------
// the compiled units
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqUnits, UnitsRegisterTheirKernelsByName) {
    // Finds the file that the kernel table was loaded from by the address of one of its functions,
    // so the test needs no path to the library.
    Dl_info info{};
    ASSERT_NE(dladdr((const void *) &nabla_cuda_mmq_kernels_of, &info), 0);
    std::ifstream f(info.dli_fname, std::ios::binary);
    ASSERT_TRUE(f) << info.dli_fname;
    // Reads the whole file as raw bytes. The extra parentheses around the first iterator keep the
    // line from being parsed as a function declaration.
    const std::string lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const unit & u : units) {
        // Collects the host-side kernel addresses. If two instantiations shared an address, the
        // set would come out smaller than the number of kernels.
        std::set<const void *> stubs;
        for (bool fallback : {false, true}) {
            for (int J = 8; J <= 128; J += 8) {
                SCOPED_TRACE(std::string(u.name) + " J " + std::to_string(J) + (fallback ? " checked" : ""));
                const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(u.type, J, fallback);
                ASSERT_NE(k.main, nullptr);
                ASSERT_NE(k.fixup, nullptr);
                stubs.insert(k.main);
                stubs.insert(k.fixup);
                // Template arguments in mangled form: type, width, variant and 30. The letters
                // around the digits delimit them, so the pattern for width 8 does not match width
                // 80.
                const std::string args = "ILi" + std::to_string((int) u.type) + "ELi" + std::to_string(J) + "ELb" +
                                         (fallback ? "1" : "0") + "ELi30E";
                // The number after _Z is the length of the function name, 9 here and 24 for the
                // fix-up. Renaming a kernel or changing its template parameters or signature means
                // adapting these strings.
                EXPECT_NE(lib.find("_Z9mul_mat_q" + args + "Lb0EEv"), std::string::npos);
                EXPECT_NE(lib.find("_Z24mul_mat_q_stream_k_fixup" + args + "Ev"), std::string::npos);
            }
        }
        // 16 widths times two variants times two kernels, main and fix-up, make 64 distinct
        // addresses.
        EXPECT_EQ(stubs.size(), 64u) << u.name;
    }
}

std::string ptx_of_unit(const std::string & type, int arch, const std::string & dir) {
    std::vector<std::string> files;
    // The checked variant is in one file and the unchecked one is split by width: 6, 6 and 4
    // widths make the 16 from 8 to 128. A new split has to be listed here, or the kernel counts
    // below fall short.
    for (const char * part : {"checked", "unchecked-8-48", "unchecked-56-96", "unchecked-104-128"}) {
        files.push_back("template-instances/mmq-" + type + "-" + part + ".cu");
    }
    return tarn_test::ptx_of_instance_files(files, arch, dir, "mmq-" + type);
}

// Each unit holds 32 tile kernels (16 of them the trapping stubs) and 32 fix-ups; the bodied
// kernels take their sums from the tensor-core shape of the target, and the sign-bit and code
// expansions are byte permutes.
TEST(CudaMmqUnits, CompiledUnitsHoldTheirKernels) {
    // A missing compiler fails the test and does not skip it.
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/test-cuda-mmq-units-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct job {
        const unit * u;
        int arch;
        std::string ptx;
    };
    // Three units for two architectures give six compilations. The list must be complete before
    // the threads start, because they hold references to its elements and growth could move them.
    std::vector<job> jobs;
    for (const unit & u : units) {
        for (int arch : {750, 800}) {
            jobs.push_back({&u, arch, ""});
        }
    }
    std::vector<std::thread> threads;
    for (job & j : jobs) {
        // A thread writes the ptx of its own job and nothing else in the list, so no lock is
        // needed.
        threads.emplace_back([&j, &dir] { j.ptx = ptx_of_unit(j.u->name, j.arch, dir); });
    }
    for (std::thread & t : threads) {
        // All threads must be done before the directory is removed and the results are read.
        t.join();
    }
    // Removed before the first check on the results, so a failing assertion further down can't
    // leave the directory behind.
    std::system(("rm -rf " + dir).c_str());

    for (const job & j : jobs) {
        SCOPED_TRACE(std::string(j.u->name) + " architecture " + std::to_string(j.arch));
        ASSERT_FALSE(j.ptx.empty()) << "nvcc made no PTX";
        // Group 1 is the kernel name, group 2 the width and group 3 the variant. The type is fixed
        // in the pattern, so kernels of other types are not counted.
        const std::regex entry(R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi)" +
                               std::to_string((int) j.u->type) + R"(ELi(\d+)ELb([01])E)");
        struct kernel {
            bool fixup;
            int J;
            bool fallback;
            int m8n8k16 = 0, m16n8k32 = 0, prmt = 0, trap = 0;
        };
        std::vector<kernel> kernels;
        for (const tarn_test::ptx_kernel & p : tarn_test::ptx_kernels(
                 j.ptx, entry, {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k32_s8, "prmt.b32", "trap;"})) {
            // Filled by position, so this order must follow the members of kernel: fixup, J,
            // fallback, then the four instruction counts.
            kernels.push_back({p.entry[1] == "24mul_mat_q_stream_k_fixup", std::stoi(p.entry[2]), p.entry[3] == "1",
                               p.of(tarn_test::ptx_mma_m8n8k16_s8), p.of(tarn_test::ptx_mma_m16n8k32_s8),
                               p.of("prmt.b32"), p.of("trap;")});
        }
        int tiles = 0, fixups = 0, stubs = 0;
        for (const kernel & k : kernels) {
            SCOPED_TRACE(std::string(k.fixup ? "fix-up " : "tile kernel ") + std::to_string(k.J) +
                         (k.fallback ? " checked" : ""));
            if (k.fixup) {
                ++fixups;
                EXPECT_EQ(k.trap, 0);
                continue;
            }
            ++tiles;
            // Widths without device code still have an entry in the PTX, but it consists of a trap
            // and no tensor-core products.
            if (!mmq_has_device_code(k.J, k.fallback)) {
                ++stubs;
                EXPECT_EQ(k.trap, 1);
                EXPECT_EQ(k.m8n8k16 + k.m16n8k32, 0);
                continue;
            }
            // The count follows the warp's share of the tile, in column and row pieces, for the
            // given width, so a product that is dropped or unrolled differently changes it.
            const int products = 4 * 2 * 2 * mmq_warp_col_tiles(k.J) * mmq_warp_row_tiles(k.J);
            EXPECT_EQ(k.m16n8k32, j.arch == 800 ? products : 0);
            // The smaller shape covers 8 * 8 * 16 = 1024 products and the larger one 16 * 8 * 32 =
            // 4096, so architecture 750 needs four instructions for each one on 800.
            EXPECT_EQ(k.m8n8k16, j.arch == 750 ? 4 * products : 0);
            // The permutes come from expanding sign bits and 2-bit codes, so nothing is demanded
            // of q4_1, whose weights are 4 bits wide.
            if (j.u->type != NABLA_TYPE_Q4_1) {
                EXPECT_GT(k.prmt, 0);
            }
        }
        // 16 widths in two variants. An instance file that was not compiled, or an entry name that
        // no longer fits the pattern, shows up as a lower count.
        EXPECT_EQ(tiles, 32);
        EXPECT_EQ(fixups, 32);
        EXPECT_EQ(stubs, 16);
    }
}

}   // namespace
