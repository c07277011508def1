// Tiled matrix product of the 256-value super-block types: the packed weight form against the
// row dequantizers, MUL_MAT against a scalar model of the integer arithmetic (bit for bit, on
// 1, 3, 8 and 16 threads, across the big/small tile paths, k-chunk sizes and column tiles that end
// at matrix boundaries), a dequantized double reference, MUL_MAT_ID rows against the same expert's
// plain MUL_MAT, and the decisions and environment switches.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "op-harness.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/gemm/tiled/tiled.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the tiled product from the inside out. fill_blocks makes random weight blocks, and
// packing them is compared with the row dequantizers. decode_row and model_dot then rely on that
// same packed form to build an integer reference for whole MUL_MAT graphs. The micro-kernels are
// driven directly on hand-filled scratch tiles, and MUL_MAT_ID is measured against plain MUL_MAT.
// Tests that change an environment switch run their body in a child process, because the switches
// are latched. This environment runs the CPU initialisation before the first test.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// googletest owns the object and deletes it; the pointer exists only to trigger the call.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

// Drives both the packer test and the integer-model test. A type added here needs tiled traits, or
// the packer test stops at its null check, and a matching entry in the fill_blocks switch, whose
// default assumes one half-precision scale at byte 0.
const std::vector<nabla_type> k_tiled_types = {
    NABLA_TYPE_Q2_K,    NABLA_TYPE_Q3_K,   NABLA_TYPE_Q4_K,  NABLA_TYPE_Q5_K,    NABLA_TYPE_Q6_K,
    NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S, NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S,
    NABLA_TYPE_IQ1_S,   NABLA_TYPE_IQ1_M,  NABLA_TYPE_IQ4_XS,
};

// Random blocks whose half-precision scales are finite and of sane size.
void fill_blocks(nabla_type t, void * dst, int64_t nblocks, uint64_t seed) {
    // A fixed seed makes the blocks the same on each run, so a mismatch can be reproduced.
    std::mt19937_64 g(seed);
    uint8_t *       p   = (uint8_t *) dst;
    const size_t    bsz = nabla_type_size(t);
    // Every byte is random at first. The scales are overwritten afterwards, because random bits
    // could encode an infinity or a NaN and make a numeric comparison meaningless.
    for (size_t i = 0; i < bsz * (size_t) nblocks; ++i) {
        p[i] = (uint8_t) g();
    }
    std::vector<int> offs;
    // Byte offsets of the half-precision scales inside one block. Types with two offsets carry a
    // second scale for the minimums. For Q2_K they sit at 80 and 82, the last four bytes of the
    // 84-byte block. IQ1_M has no whole scale to overwrite and is patched below.
    switch (t) {
        case NABLA_TYPE_Q2_K: offs = { 80, 82 }; break;
        case NABLA_TYPE_Q3_K: offs = { 108 }; break;
        case NABLA_TYPE_Q4_K: case NABLA_TYPE_Q5_K: offs = { 0, 2 }; break;
        case NABLA_TYPE_Q6_K: offs = { 208 }; break;
        case NABLA_TYPE_IQ1_M: break;
        default: offs = { 0 }; break;
    }
    // Magnitudes run from 0.001 to 0.05, and the random sign below gives negative scales as well.
    std::uniform_real_distribution<float> ud(0.001f, 0.05f);
    for (int64_t b = 0; b < nblocks; ++b) {
        uint8_t * blk = p + b * bsz;
        for (int off : offs) {
            const nabla_fp16_t h = nabla_fp32_to_fp16((g() & 1) ? ud(g) : -ud(g));
            memcpy(blk + off, &h, 2);
        }
        // The low nibble is kept, and the top one becomes 2 or 10. That makes the exponent field
        // 010xx, that is 8 to 11, so the magnitude of d lies from 2^-7 up to just under 2^-3 with
        // either sign, which rules out infinities and NaNs.
        if (t == NABLA_TYPE_IQ1_M) {
            // the top nibble of the last scale word holds the sign and high exponent bits of d
            blk[55] = (uint8_t) ((blk[55] & 0x0F) | 0x20 | ((g() & 1) << 7));
        }
    }
}

// A view into a packed tile that owns nothing. The pointers go stale in meaning once the tile is
// packed again, and dangle once it is freed.
struct packed_block {
    const uint8_t * v;
    const int32_t * sc;
    const int32_t * mn;
    float           d, dmin;
};

// Finds the record of row j, block i. Values, scales and mins are stored record by record, while d
// and dmin are stored block by block with 16 rows each. With nb = 3, row 2, block 1 is record 7:
// its values start at byte 1792, but its d is float 18. For nb above 1 this needs at most 16 rows,
// since row 16 of block 0 would share the slot of row 0 of block 1.
packed_block packed(const std::vector<uint8_t> & tile, int groups, int j, int i, int nb) {
    const int rec = j * nb + i;
    return { tile.data() + 256 * rec, (const int32_t *) (tile.data() + TILED_W_SCALES) + groups * rec,
             (const int32_t *) (tile.data() + TILED_W_MINS) + groups * rec,
             ((const float *) (tile.data() + TILED_W_D))[16 * i + j], ((const float *) (tile.data() + TILED_W_DMIN))[16 * i + j] };
}

TEST(CpuTiled, PackersMatchDequantizer) {
    struct layout { int n_rows, nb; };
    for (nabla_type t : k_tiled_types) {
        SCOPED_TRACE(nabla_type_name(t));
        const nabla_cpu_tiled_traits * tr = nabla_cpu_tiled_get_traits(t);
        ASSERT_NE(tr, nullptr);
        // One full 256-row tile with a single block per row, 16 rows with several blocks, and a
        // short tile of 5 rows.
        for (layout L : { layout{ 256, 1 }, layout{ 16, 3 }, layout{ 5, 2 } }) {
            const int64_t stride = L.nb + 1;   // rows longer than the packed part
            std::vector<uint8_t> src(nabla_type_size(t) * L.n_rows * stride);
            fill_blocks(t, src.data(), L.n_rows * stride, 1000 + t + L.nb);
            // Only the weight part of the scratch is needed; it occupies the bytes below
            // TILED_A_OFFSET.
            std::vector<uint8_t> tile(TILED_A_OFFSET, 0);
            nabla_cpu_tiled_pack(t, src.data(), stride, L.n_rows, tile.data(), L.nb);
            // Elements that share one scale: 16 for types with 16 groups, 32 for types with 8.
            const int gs = 256 / tr->groups;
            int bad = 0;
            for (int j = 0; j < L.n_rows; ++j) {
                for (int i = 0; i < L.nb; ++i) {
                    std::vector<float> y(256);
                    // The source is addressed with the stride, not nb. In the 16 by 3 layout the
                    // stride is 4, so row 2, block 1 is source block 9, although it is record 7 in
                    // the tile.
                    nabla_get_type_traits(t)->to_float(src.data() + (j * stride + i) * nabla_type_size(t), y.data(), 256);
                    const packed_block pb = packed(tile, tr->groups, j, i, L.nb);
                    for (int e = 0; e < 256; ++e) {
                        const int    V   = (int) pb.v[e] - tr->bias;
                        const int    s   = e / gs;
                        // The value is rebuilt in double as d * scale * V, less dmin * min where
                        // the type has mins, and rounded to float once at the end, so the
                        // comparison with the dequantizer can be exact.
                        double       ref = (double) pb.d * pb.sc[s] * V;
                        if (tr->has_mins) ref -= (double) pb.dmin * pb.mn[s];
                        // The counter moves only on a mismatch. The first five are printed in
                        // detail, and the check after the loops reports the total for the layout.
                        if ((float) ref != y[e] && bad++ < 5) {
                            ADD_FAILURE() << "row " << j << " block " << i << " element " << e << ": " << ref << " vs " << y[e];
                        }
                    }
                }
            }
            EXPECT_EQ(bad, 0);
        }
    }
}

TEST(CpuTiled, PackerEdgeEncodings) {
    // q3_K: hmask bit clear with low bits 0 is V = -4 (stored 0); bit set with low bits 3 is V = 3 (stored 7)
    std::vector<uint8_t> b(110, 0), tile(TILED_A_OFFSET, 0);
    // The block is zero apart from the bytes set here, so the two expected stored values follow
    // from these bits alone: element 1 gets 3 from its low bits plus 4 from its hmask bit.
    b[0] = 0x00;          // hmask of element 0: clear
    b[32] = 0x00;         // low bits of element 0: 0
    b[1] = 0x01;          // hmask bit 0 of element 1: set
    b[33] = 0x03;         // low bits of element 1: 3
    nabla_cpu_tiled_pack(NABLA_TYPE_Q3_K, b.data(), 1, 1, tile.data(), 1);
    EXPECT_EQ(tile[0], 0);
    EXPECT_EQ(tile[1], 7);
    // iq4_xs: nibble 0 is stored as 1 (V = -127), nibble 15 as 241 (V = 113)
    std::vector<uint8_t> x(136, 0);
    // The low nibble of this byte belongs to element 0 and the high nibble to element 16, which is
    // why the second check reads tile[16]. Taking off 128 gives the two V values: 1 - 128 = -127
    // and 241 - 128 = 113.
    x[8] = 0xF0;
    nabla_cpu_tiled_pack(NABLA_TYPE_IQ4_XS, x.data(), 1, 1, tile.data(), 1);
    EXPECT_EQ(tile[0], 1);
    EXPECT_EQ(tile[16], 241);
    // iq1_s: a zero grid value gives V = +1 or -1, never 0
    std::vector<uint8_t> s(50, 0);
    nabla_cpu_tiled_pack(NABLA_TYPE_IQ1_S, s.data(), 1, 1, tile.data(), 1);
    // A stored 128 would stand for V = 0, the value this encoding must not produce.
    for (int e = 0; e < 256; ++e) EXPECT_NE(tile[e], 128) << e;
}

TEST(CpuTiled, PackerRowLimitIsFatal) {
    // The source really holds 257 blocks of 84 bytes, so the abort comes from the row check and
    // not from reading past the input. The expected text includes the assertion's expression, so
    // renaming the constant or the parameter means changing it here too.
    EXPECT_TRUE(tarn_test::aborts_with(
        [] {
            std::vector<uint8_t> src(84 * 257), tile(TILED_A_OFFSET);
            nabla_cpu_tiled_pack(NABLA_TYPE_Q2_K, src.data(), 1, 257, tile.data(), 1);
        },
        "NABLA_ASSERT(n_rows <= TILED_TILE_ROWS) failed"));
}

TEST(CpuTiled, ActivationPackerZeroFillsToSixteenRows) {
    // Three rows of two blocks each, stored row after row, so rows[3] is row 1, block 1.
    std::vector<block_q8_K> rows(3 * 2);
    std::mt19937_64 g(5);
    for (auto & b : rows) {
        b.d = 0.5f;
        for (auto & q : b.qs) q = (int8_t) g();
        // These sums are random and do not match qs. The last check of this test therefore shows
        // that the packer copies bsums and does not add up the values again.
        for (auto & s : b.bsums) s = (int16_t) g();
    }
    const void * tab[3] = { &rows[0], &rows[2], &rows[4] };
    // The non-zero fill makes the zero checks on rows 3 to 15 meaningful: those zeros can only
    // come from the packer.
    std::vector<uint8_t> A(TILED_ACC_OFFSET - TILED_A_OFFSET, 0xCC);
    nabla_cpu_tiled_pack_q8_K(tab, 3, A.data(), 1, 1);
    EXPECT_EQ(memcmp(A.data() + 256, rows[3].qs, 256), 0);   // row 1, block 1
    for (int m = 3; m < 16; ++m) {
        for (int e = 0; e < 256; ++e) ASSERT_EQ(A[256 * m + e], 0) << m;
        EXPECT_EQ(((const float *) (A.data() + TILED_A_D))[m], 0.0f);
        // With one block per row the sums are stored by group, then by row: group s of row m is at
        // 256 * s + m, already widened to 32 bits.
        for (int s = 0; s < 16; ++s) EXPECT_EQ(((const int32_t *) (A.data() + TILED_A_SUMS))[256 * s + m], 0);
    }
    EXPECT_EQ(((const int32_t *) (A.data() + TILED_A_SUMS))[256 * 7 + 1], rows[3].bsums[7]);
}

// ------------------------------------------------------------------------------------------------
// micro-kernels on hand-made tiles
// ------------------------------------------------------------------------------------------------

struct kernel_case {
    const char *             name;
    nabla_cpu_tiled_kernel_t fn;
    int                      groups, offset;   // offset 0: value times signed activation
    // mins marks kernels that subtract a separate minimum term. flipped marks kernels that need
    // the shift correction on the weights and the flip of the activations to be run first.
    bool                     mins, flipped;
    int                      vlo, vhi, slo, shi;  // stored value and scale ranges
};

TEST(CpuTiled, MicroKernelsMatchIntegerModel) {
    // The ranges are those of the stored bytes, before the offset is taken off: q3_K stores 0 to 7
    // with offset 4, meaning -4 to 3, and iq2_xs stores 85 to 171 with offset 128, meaning -43 to
    // 43. iq4_xs has an offset but is not flipped, so its kernel gets the signed activations and
    // must deal with the 128 itself.
    const kernel_case cases[] = {
        { "q2_K", nabla_cpu_tiled_kernel_q2_K, 16, 0, true, false, 0, 3, 0, 15 },
        { "q3_K", nabla_cpu_tiled_kernel_q3_K, 16, 4, false, true, 0, 7, -32, 31 },
        { "q6_K", nabla_cpu_tiled_kernel_q6_K, 16, 32, false, true, 0, 63, -128, 127 },
        { "iq2_xs", nabla_cpu_tiled_kernel_iq2_xs, 16, 128, false, true, 128 - 43, 128 + 43, 1, 31 },
        { "q4_K", nabla_cpu_tiled_kernel_q4_K, 8, 0, true, false, 0, 31, 0, 63 },
        { "iq2_xxs", nabla_cpu_tiled_kernel_iq2_xxs, 8, 128, false, true, 128 - 62, 128 + 62, 1, 31 },
        { "iq4_xs", nabla_cpu_tiled_kernel_iq4_xs, 8, 128, false, false, 1, 241, -32, 31 },
    };
    for (const auto & kc : cases) {
        for (int count : { 1, 3 }) {
            SCOPED_TRACE(std::string(kc.name) + " count " + std::to_string(count));
            // One block per record allows more than 16 rows, so that case uses 64 and puts the 16
            // by 16 window at weight row 16 and activation row 32, to show that the kernel honours
            // both starts. With three blocks the float slots hold 16 rows per block, so the window
            // starts at 0.
            const int rows = count == 1 ? 64 : 16;
            const int w0 = count == 1 ? 16 : 0, a0 = count == 1 ? 32 : 0;
            std::mt19937_64 g(77 + count);
            std::vector<uint8_t> scratch(TILED_ACC_OFFSET);
            // Weights and activations share one scratch buffer, as they do for the packers, with
            // the activation part starting at TILED_A_OFFSET.
            uint8_t * W = scratch.data();
            uint8_t * A = scratch.data() + TILED_A_OFFSET;
            std::uniform_int_distribution<int> vd(kc.vlo, kc.vhi), sd(kc.slo, kc.shi), xd(-127, 127), md(0, 63);
            std::uniform_real_distribution<float> fd(0.01f, 1.0f);
            const int G = kc.groups;
            for (int r = 0; r < rows; ++r) {
                for (int j = 0; j < count; ++j) {
                    const int rec = r * count + j;
                    for (int e = 0; e < 256; ++e) W[256 * rec + e] = (uint8_t) vd(g);
                    for (int k = 0; k < G; ++k) {
                        ((int32_t *) (W + TILED_W_SCALES))[G * rec + k] = sd(g);
                        ((int32_t *) (W + TILED_W_MINS))[G * rec + k]   = md(g);
                    }
                    ((float *) (W + TILED_W_D))[16 * j + r]    = fd(g);
                    ((float *) (W + TILED_W_DMIN))[16 * j + r] = fd(g);
                    for (int e = 0; e < 256; ++e) A[256 * rec + e] = (uint8_t) (int8_t) xd(g);
                    // The sums are taken here, while the activations are still signed, because the
                    // minimum term is defined on signed values. Their layout depends on count:
                    // with one block, group k of row r is at 256 * k + r; with several it is at
                    // 256 * j + 16 * k + r, so block 2, group 7, row 5 lands at 512 + 112 + 5 =
                    // 629.
                    for (int k = 0; k < 16; ++k) {
                        int32_t sum = 0;
                        for (int e = 16 * k; e < 16 * k + 16; ++e) sum += (int8_t) A[256 * rec + e];
                        ((int32_t *) (A + TILED_A_SUMS))[count == 1 ? 256 * k + r : 256 * j + 16 * k + r] = sum;
                    }
                    ((float *) (A + TILED_A_D))[16 * j + r] = fd(g);
                }
            }
            // The flip works in place on A, so the model needs its own copy of the signed
            // activations.
            std::vector<int8_t> x_signed(A, A + 256 * rows * count);
            // Both preparation steps take an enable flag. With false they must leave every byte
            // alone, which is checked against these copies before the real run.
            const std::vector<uint8_t> before_corr(W, W + TILED_A_OFFSET);
            (G == 16 ? nabla_cpu_tiled_shift_correction_16 : nabla_cpu_tiled_shift_correction_32)(W, rows, count, kc.offset, false);
            nabla_cpu_tiled_flip_activations(A, a0, count, false);
            EXPECT_EQ(memcmp(W, before_corr.data(), before_corr.size()), 0) << "disabled steps changed the tiles";
            EXPECT_EQ(memcmp(A, x_signed.data(), x_signed.size()), 0);
            // The two steps belong together: one adjusts the weight tile, the other the
            // activations. The model below still reads values, scales and d from W after the
            // correction, so the correction must leave those intact. It may change the mins, since
            // the flipped cases have none and the model skips them there.
            if (kc.flipped) {
                (G == 16 ? nabla_cpu_tiled_shift_correction_16 : nabla_cpu_tiled_shift_correction_32)(W, rows, count, kc.offset, true);
                nabla_cpu_tiled_flip_activations(A, a0, count, true);
            }

            // The output starts with random values because a kernel adds to what is there. One
            // that overwrote its window would fail the comparison.
            std::vector<float> out(256 * 256);
            for (auto & o : out) o = fd(g);
            std::vector<float> want = out;
            const int gs = 256 / G;
            // Each call adds one block. The model also finishes a block before starting the next,
            // since float additions in another order could differ in the last bit.
            for (int idx = 0; idx < count; ++idx) {
                kc.fn(W, A, w0, a0, count, idx, out.data(), 256);
                for (int i = 0; i < 16; ++i) {
                    for (int c = 0; c < 16; ++c) {
                        const int wr = w0 + i, ar = a0 + c;
                        const int wrec = wr * count + idx, arec = ar * count + idx;
                        const int32_t * sc = (const int32_t *) (W + TILED_W_SCALES) + G * wrec;
                        const int32_t * mn = (const int32_t *) (W + TILED_W_MINS) + G * wrec;
                        int64_t P = 0, M = 0;
                        for (int k = 0; k < G; ++k) {
                            int64_t inner = 0;
                            for (int e = k * gs; e < (k + 1) * gs; ++e) {
                                const int u = W[256 * wrec + e];
                                const int x = x_signed[256 * arec + e];
                                // With mins the stored value is used unsigned, and the minimum
                                // term makes up the difference. Otherwise the offset is taken off
                                // to get the signed weight.
                                inner += (int64_t) x * (kc.mins ? u : u - kc.offset);
                            }
                            P += sc[k] * inner;
                            if (kc.mins) {
                                int64_t sig = 0;
                                // Activation sums cover 16 elements each, so a group of 32
                                // elements adds two of them.
                                for (int e = k * gs; e < (k + 1) * gs; e += 16) {
                                    sig += ((const int32_t *) (A + TILED_A_SUMS))[count == 1 ? 256 * (e / 16) + ar : 256 * idx + 16 * (e / 16) + ar];
                                }
                                M += mn[k] * sig;
                            }
                        }
                        const float d  = ((const float *) (W + TILED_W_D))[16 * idx + wr];
                        const float dm = ((const float *) (W + TILED_W_DMIN))[16 * idx + wr];
                        const float dA = ((const float *) (A + TILED_A_D))[16 * idx + ar];
                        // The integer sums are narrowed to 32 bits before the conversion to float.
                        // They fit: the widest case, q6_K, is bounded by 256 * 32 * 127 * 128 =
                        // 133169152. The order of the float operations is part of the contract,
                        // because the result is compared bit for bit.
                        float f = kc.mins ? ((float) (int32_t) P * d - (float) (int32_t) M * dm) * dA : ((float) (int32_t) P * d) * dA;
                        float & wv = want[(size_t) wr * 256 + ar];
                        wv = f + wv;
                    }
                }
            }
            // The whole 256 by 256 buffer is compared, so a kernel that writes outside its 16 by
            // 16 window is caught as well.
            EXPECT_EQ(memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0);
        }
    }
}

// ------------------------------------------------------------------------------------------------
// MUL_MAT against the scalar model
// ------------------------------------------------------------------------------------------------

// Row (i1, i2, i3) of a tensor.
const char * row_ptr(const nabla_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    // The strides are in bytes, so one formula serves both quantized and float tensors. The
    // indices are not checked.
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// One weight block as the packer decodes it (checked against the dequantizers above).
struct decoded_block {
    // Unlike packed_block this owns its data and outlives the tile. For types with 8 groups only
    // the first 8 entries of sc and mn are filled.
    uint8_t v[256];
    int32_t sc[16], mn[16];
    float   d, dmin;
};

std::vector<decoded_block> decode_row(nabla_type t, const char * wrow, int64_t nblk) {
    const nabla_cpu_tiled_traits * tr = nabla_cpu_tiled_get_traits(t);
    std::vector<uint8_t> tile(TILED_A_OFFSET);
    std::vector<decoded_block> r((size_t) nblk);
    for (int64_t b = 0; b < nblk; ++b) {
        // Each block is packed alone as a tile of one row and one block, which makes it record 0.
        // The next pass reuses the tile, so everything is copied out before it.
        nabla_cpu_tiled_pack(t, wrow + b * nabla_type_size(t), 1, 1, tile.data(), 1);
        const packed_block pb = packed(tile, tr->groups, 0, 0, 1);
        memcpy(r[b].v, pb.v, 256);
        memcpy(r[b].sc, pb.sc, sizeof(int32_t) * tr->groups);
        memcpy(r[b].mn, pb.mn, sizeof(int32_t) * tr->groups);
        r[b].d = pb.d;
        r[b].dmin = pb.dmin;
    }
    return r;
}

// The integer model of one weight row against one q8_K activation row, blocks added in order.
float model_dot(nabla_type t, const std::vector<decoded_block> & wr, const block_q8_K * x) {
    const nabla_cpu_tiled_traits * tr = nabla_cpu_tiled_get_traits(t);
    const int gs = 256 / tr->groups;
    float acc = 0.0f;
    for (size_t b = 0; b < wr.size(); ++b) {
        const decoded_block & pb = wr[b];
        int64_t P = 0, M = 0;
        for (int s = 0; s < tr->groups; ++s) {
            int64_t inner = 0;
            for (int e = s * gs; e < (s + 1) * gs; ++e) {
                // The bias is taken off only for types without mins. Types with mins multiply the
                // stored value as it is and correct through M.
                const int w = tr->has_mins ? pb.v[e] : (int) pb.v[e] - tr->bias;
                inner += (int64_t) x[b].qs[e] * w;
            }
            P += pb.sc[s] * inner;
            if (tr->has_mins) {
                int64_t sig = 0;
                // bsums holds one sum per 16 activations, so a 32-element group reads two entries.
                for (int e = s * gs; e < (s + 1) * gs; e += 16) sig += x[b].bsums[e / 16];
                M += pb.mn[s] * sig;
            }
        }
        float f;
        if (tr->has_mins) {
            f = ((float) (int32_t) P * pb.d - (float) (int32_t) M * pb.dmin) * x[b].d;
        } else {
            f = ((float) (int32_t) P * pb.d) * x[b].d;
        }
        // One block at a time, in ascending order. Float addition is not associative, so another
        // order could break the bit-exact comparison with the product.
        acc = acc + f;
    }
    return acc;
}

struct mm_case {
    int64_t ne00, ne01, ne11, ne12;
};

// Builds one product and two references, then runs the graph at four thread counts. ne00 must be a
// multiple of 256. The weights have a single slice, which is broadcast when ne12 is above 1.
void check_mul_mat(nabla_type t, const mm_case & c) {
    SCOPED_TRACE(std::string(nabla_type_name(t)) + " k " + std::to_string(c.ne00) + " m " + std::to_string(c.ne01) +
                 " n " + std::to_string(c.ne11) + "x" + std::to_string(c.ne12));
    tarn_test::op_ctx oc(4u << 20);
    nabla_tensor * w = oc.tensor(t, { c.ne00, c.ne01, 1 });
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, { c.ne00, c.ne11, c.ne12 });
    fill_blocks(t, w->data, c.ne00 / 256 * c.ne01, 7 + t);
    const auto xv = tarn_test::random_uniform((size_t) nabla_nelements(x), -1.0f, 1.0f, 11 + c.ne11);
    memcpy(x->data, xv.data(), nabla_nbytes(x));
    nabla_tensor * out = oc.node(oc.tensor(NABLA_TYPE_F32, { c.ne01, c.ne11, c.ne12 }), NABLA_OP_MUL_MAT, { w, x });

    const int64_t nblk = c.ne00 / 256;
    std::vector<std::vector<decoded_block>> wdec;
    std::vector<std::vector<float>>         wflt;
    for (int64_t r = 0; r < c.ne01; ++r) {
        wdec.push_back(decode_row(t, row_ptr(w, r, 0, 0), nblk));
        wflt.emplace_back((size_t) c.ne00);
        nabla_get_type_traits(t)->to_float(row_ptr(w, r, 0, 0), wflt.back().data(), c.ne00);
    }
    // Laid out like the output tensor, with the weight row running fastest, then column, then
    // slice, so one memcmp can cover the result.
    std::vector<float> model((size_t) (c.ne01 * c.ne11 * c.ne12));
    double worst = 0;
    for (int64_t i2 = 0; i2 < c.ne12; ++i2) {
        for (int64_t i1 = 0; i1 < c.ne11; ++i1) {
            std::vector<block_q8_K> q((size_t) nblk);
            // The model quantizes the activations with the CPU converter for q8_K, because a
            // different rounding here would show up as a false mismatch.
            nabla_get_type_traits_cpu(NABLA_TYPE_Q8_K)->from_float((const float *) row_ptr(x, i1, i2, 0), q.data(), c.ne00);
            for (int64_t r = 0; r < c.ne01; ++r) {
                const float m = model_dot(t, wdec[r], q.data());
                model[(size_t) ((i2 * c.ne11 + i1) * c.ne01 + r)] = m;
                // dequantized double reference
                const std::vector<float> & wf = wflt[r];
                double ref = 0, mag = 0;
                for (int64_t e = 0; e < c.ne00; ++e) {
                    // The reference uses the quantized activation, not the original float, so the
                    // error measured is that of the arithmetic and not of the quantization.
                    const double xe = (double) q[e / 256].d * q[e / 256].qs[e % 256];
                    ref += wf[e] * xe;
                    mag += std::fabs(wf[e] * xe);
                }
                // The error is taken relative to the sum of the magnitudes. Terms of opposite sign
                // can cancel to almost nothing, and dividing by the result itself would then blow
                // up. The tiny constant avoids a division by zero.
                worst = std::max(worst, std::fabs(m - ref) / (mag + 1e-30));
            }
        }
    }
    EXPECT_LT(worst, 1e-5);

    for (int nth : { 1, 3, 8, 16 }) {
        // All bits set is a NaN as a float, so a cell that no thread writes cannot match the
        // finite model.
        memset(out->data, 0xFF, nabla_nbytes(out));
        tarn_test::run_graph(out, nth);
        EXPECT_EQ(memcmp(out->data, model.data(), model.size() * sizeof(float)), 0) << nth << " threads";
    }
}

TEST(CpuTiled, MulMatMatchesIntegerModel) {
    const std::vector<mm_case> cases = {
        { 512, 48, 40, 1 },     // big tiles, two blocks
        { 768, 32, 9, 1 },      // small tiles, kc 768
        { 1280, 32, 16, 1 },    // small tiles, kc 256
        { 1024, 16, 12, 1 },    // small tiles, kc 512 twice
        { 256, 24, 100, 3 },    // column tiles end at each matrix, broadcast weights
    };
    for (nabla_type t : k_tiled_types) {
        // Taken by value, because the slice count may be changed below for one type and must be
        // back to normal for the next.
        for (mm_case c : cases) {
            // one slice of 2 to 16 columns of a type with a one-pass few-column kernel goes to that
            // kernel, not to these: a second slice keeps the shape on the tiled kernels
            const bool few_columns =
                nabla_get_type_traits_cpu(t)->vec_dot_cols != nullptr && c.ne11 >= 2 && c.ne11 <= 16 && c.ne12 == 1;
            // Among the cases above this can affect those with 9, 16 and 12 columns. The ones with
            // 40 and with 3 times 100 columns stay as listed.
            if (few_columns) {
                c.ne12 = 2;
            }
            check_mul_mat(t, c);
            // Stops at the first failing combination, so one fault does not bury the log under
            // every later type and shape.
            if (HasFailure()) return;
        }
    }
}

TEST(CpuTiled, LargeTilesOneType) {
    // full 256-row and 256-column tiles and chunk sides from 256 down, on every thread count
    check_mul_mat(NABLA_TYPE_Q4_K, { 256, 512, 300, 1 });
}

TEST(CpuTiled, DecisionsAndWorkSize) {
    tarn_test::op_ctx oc(8u << 20);
    nabla_tensor * w  = oc.tensor(NABLA_TYPE_Q4_K, { 256, 16 });
    nabla_tensor * x7 = oc.tensor(NABLA_TYPE_F32, { 256, 7 });
    nabla_tensor * x1 = oc.tensor(NABLA_TYPE_F32, { 256, 1, 64 });
    nabla_tensor * n7 = oc.node(oc.tensor(NABLA_TYPE_F32, { 16, 7 }), NABLA_OP_MUL_MAT, { w, x7 });
    nabla_tensor * n1 = oc.node(oc.tensor(NABLA_TYPE_F32, { 16, 1, 64 }), NABLA_OP_MUL_MAT, { w, x1 });
    // For 4 threads this is 4 * 524288 + 64 = 2097216 bytes. The size is given although the same
    // node is declined below for having 7 columns: the column minimum plays no part in the work
    // size.
    EXPECT_EQ(nabla_cpu_tiled_work_size(4, n7), 4u * 524288u + 64u);

    // Everything except nth is zero, so no work buffer is set. The calls in this test must decide
    // to decline before they would need one.
    nabla_compute_params p = {};
    p.nth = 1;
    // A force switch set for the whole run can lift the column minimum, so these two checks hold
    // only when it is absent.
    if (getenv("NABLA_CPU_TILED_MM_FORCE") == nullptr) {
        EXPECT_FALSE(nabla_cpu_tiled_mul_mat(&p, n7));   // 7 columns
        EXPECT_FALSE(nabla_cpu_tiled_mul_mat(&p, n1));   // 64 rows, but ne11 = 1
    }
    // The node that follows has 8 columns, enough to pass the minimum that 7 misses, so use_ref is
    // what makes the call decline.
    p.use_ref = true;
    nabla_tensor * x8 = oc.tensor(NABLA_TYPE_F32, { 256, 8 });
    nabla_tensor * n8 = oc.node(oc.tensor(NABLA_TYPE_F32, { 16, 8 }), NABLA_OP_MUL_MAT, { w, x8 });
    EXPECT_FALSE(nabla_cpu_tiled_mul_mat(&p, n8));

    for (nabla_type t : { NABLA_TYPE_Q8_K, NABLA_TYPE_IQ4_NL, NABLA_TYPE_Q4_0, NABLA_TYPE_F16 }) {
        nabla_tensor * wt = oc.tensor(t, { 256, 16 });
        nabla_tensor * nt = oc.node(oc.tensor(NABLA_TYPE_F32, { 16, 8 }), NABLA_OP_MUL_MAT, { wt, x8 });
        EXPECT_EQ(nabla_cpu_tiled_work_size(4, nt), 0u) << nabla_type_name(t);
        // Reset so that the type is the reason for the refusal and not the reference flag left
        // over from above.
        p.use_ref = false;
        EXPECT_FALSE(nabla_cpu_tiled_mul_mat(&p, nt));
    }
    int dummy = 0;
    // A weight tensor with extra set must be left to others. Only the pointer being non-null
    // matters here. The same node is otherwise eligible, as use_ref is false by now.
    w->extra = &dummy;
    EXPECT_EQ(nabla_cpu_tiled_work_size(4, n8), 0u);
    EXPECT_FALSE(nabla_cpu_tiled_mul_mat(&p, n8));
    // Cleared because w lives in oc, which is destroyed after dummy and would otherwise hold a
    // dangling pointer for a moment.
    w->extra = nullptr;
}

// The switches are latched once per process, so each case runs in a fresh child process.
void expect_switches(const char * mm, const char * force, bool enabled, bool forced) {
    // The threadsafe style starts the test binary afresh for the child, so nothing latched in the
    // parent carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 1 for enabled, 2 for forced at 7 columns, 4 for
    // accepted at 8 columns. The last bit is expected in each case, since 8 columns need no
    // forcing. Defaults therefore give 5, a force value of 1 gives 7, and a disabled product gives
    // 4.
    EXPECT_EXIT(
        {
            if (mm) setenv("NABLA_CPU_TILED_MM", mm, 1); else unsetenv("NABLA_CPU_TILED_MM");
            if (force) setenv("NABLA_CPU_TILED_MM_FORCE", force, 1); else unsetenv("NABLA_CPU_TILED_MM_FORCE");
            tarn_test::op_ctx oc(1u << 20);
            nabla_tensor * w = oc.tensor(NABLA_TYPE_Q6_K, { 256, 16 });
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, { 256, 8 });
            nabla_tensor * n = oc.node(oc.tensor(NABLA_TYPE_F32, { 16, 8 }), NABLA_OP_MUL_MAT, { w, x });
            const bool e = nabla_cpu_tiled_work_size(2, n) != 0 && nabla_cpu_tiled_mm_enabled();
            const bool f = nabla_cpu_tiled_mm_force(7);
            const bool big = nabla_cpu_tiled_mm_force(8);
            exit((e ? 1 : 0) | (f ? 2 : 0) | (big ? 4 : 0));
        },
        ::testing::ExitedWithCode((enabled ? 1 : 0) | (forced ? 2 : 0) | 4), "")
        << "NABLA_CPU_TILED_MM=" << (mm ? mm : "(unset)") << " NABLA_CPU_TILED_MM_FORCE=" << (force ? force : "(unset)");
}

TEST(CpuTiled, EnvironmentSwitches) {
    expect_switches(nullptr, nullptr, true, false);
    expect_switches("0", nullptr, false, false);
    expect_switches("off", nullptr, false, false);
    // Other values leave the product on: of the settings tried here only 0 and off disable it.
    expect_switches("2", nullptr, true, false);
    expect_switches(nullptr, "1", true, true);
    // Forcing takes the value 1. Neither another number nor a word like yes turns it on.
    expect_switches(nullptr, "2", true, false);
    expect_switches(nullptr, "yes", true, false);
}

TEST(CpuTiled, ForcedSmallProductIsExact) {
    // Three columns are below the usual minimum of 8, so the force switch must be set, and set
    // before anything reads it. Failures recorded in the child are not seen by the parent, so they
    // are passed on as exit code 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("NABLA_CPU_TILED_MM_FORCE", "1", 1);
            check_mul_mat(NABLA_TYPE_Q5_K, { 512, 32, 3, 1 });
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------------------------------------
// MUL_MAT_ID
// ------------------------------------------------------------------------------------------------

// slot 0 of every token and slot 1 of tokens below 140 go to expert 0 (300 rows: batches of 256 and
// 44), slot 1 of tokens 140..149 to expert 1 (10 rows: small tiles), 150..155 to expert 2 (6 rows:
// declined), the rest unused
int32_t expert_for(int64_t slot, int64_t token) {
    if (slot == 0 || token < 140) return 0;
    if (token < 150) return 1;
    if (token < 156) return 2;
    // Marks a slot without an expert, which the comparison with the plain products skips.
    return -1;
}

TEST(CpuTiled, MulMatIdRowsEqualPlainProduct) {
    for (nabla_type t : { NABLA_TYPE_Q4_K, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ4_XS }) {
        SCOPED_TRACE(nabla_type_name(t));
        const int64_t K = 512, M = 72, NAS = 3, NU = 2, T = 160;
        // With 2 each slot has its own activation row; with 1 both slots of a token share the same
        // one.
        for (int64_t ne11 : { 2, 1 }) {
            tarn_test::op_ctx oc(64u << 20);
            nabla_tensor * w = oc.tensor(t, { K, M, NAS });
            fill_blocks(t, w->data, K / 256 * M * NAS, 3 + t);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, { K, ne11, T });
            const auto xv = tarn_test::random_uniform((size_t) nabla_nelements(x), -1.0f, 1.0f, 9);
            memcpy(x->data, xv.data(), nabla_nbytes(x));
            nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, { NU, T });
            for (int64_t tk = 0; tk < T; ++tk)
                for (int64_t s = 0; s < NU; ++s) ((int32_t *) ids->data)[tk * NU + s] = expert_for(s, tk);
            nabla_tensor * out = nabla_mul_mat_id(oc.ctx(), w, x, ids);

            // plain products of experts 0 and 1 over all activation rows
            std::vector<nabla_tensor *> plain;
            for (int64_t e = 0; e < 2; ++e) {
                // A view of expert e inside w, so the plain product reads the very same weight
                // bytes.
                nabla_tensor * we = nabla_view_2d(oc.ctx(), w, K, M, w->nb[1], e * w->nb[2]);
                // Flattens slots and tokens into one column index, (slot % ne11) + ne11 * token,
                // which the lookup below uses.
                nabla_tensor * xe = nabla_reshape_2d(oc.ctx(), x, K, ne11 * T);
                plain.push_back(nabla_mul_mat(oc.ctx(), we, xe));
            }
            for (nabla_tensor * pl : plain) tarn_test::run_graph(pl, 4);

            std::vector<float> first;
            for (int nth : { 1, 3, 16 }) {
                memset(out->data, 0xFF, nabla_nbytes(out));
                tarn_test::run_graph(out, nth);
                const float * o = (const float *) out->data;
                // Only the single-thread result is compared with the plain products. The runs on 3
                // and 16 threads are compared with that result, over the whole output including
                // the rows of expert 2 and of unused slots.
                if (nth == 1) {
                    first.assign(o, o + nabla_nelements(out));
                    for (int64_t tk = 0; tk < T; ++tk) {
                        for (int64_t s = 0; s < NU; ++s) {
                            const int32_t e = expert_for(s, tk);
                            // Expert 2 has no plain product to compare with: its 6 rows are
                            // declined by the tiled code.
                            if (e < 0 || e == 2) continue;
                            const float * got = (const float *) row_ptr(out, s, tk, 0);
                            // With ne11 = 2, slot 1 of token 3 is column 1 + 2 * 3 = 7, so its row
                            // starts at float 7 * 72 = 504. With ne11 = 1 both slots of token 3
                            // point to column 3.
                            const float * want = (const float *) plain[e]->data + ((s % ne11) + ne11 * tk) * M;
                            ASSERT_EQ(memcmp(got, want, M * sizeof(float)), 0) << "slot " << s << " token " << tk;
                        }
                    }
                } else {
                    EXPECT_EQ(memcmp(o, first.data(), first.size() * sizeof(float)), 0) << nth << " threads";
                }
            }
        }
    }
}

}  // namespace
