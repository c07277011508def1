// The 4-bit-activation tile products' operands on the emulator: the kernels issue no block-scaled
// fp4 instruction; they expand the E2M1 codes of both operands into signed bytes (twice the
// values) right before the signed 8-bit products and apply the scales to the exact sums. One warp
// builds its fragments with the kernels' own functions (cuda-mmq-fp4.h) from a shared tile of
// codes and scale bytes, multiplies them with the emulated m16n8k32 (mxfp4) or m16n8k16 (nvfp4)
// instruction and scales each sum with the scales the kernels' selectors pick for its row and
// column (the accumulators' layout of the PTX ISA: c_i row g + 8 (i / 2), column 2t + i mod 2).
// The reference decodes the same bytes by the tiles' documented layout and forms the scaled sums
// in double; every scaled sum is exact in f32 (at most 13 bits of sum times the scales'
// mantissas), so they must agree bit for bit.
#include "emu-device.h"

#include "base/nabla-quant-blocks.h"
#include "mmq/cuda-mmq-fp4.h"
#include "mmq/cuda-mmq-tile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int W = MMQ_FP4_Q4_ROW_WORDS;   // words of one weight-tile row
constexpr int Y = MMQ_Y_WORDS;            // words of one column's activation record

// mxfp4: step block bb of the 16 weight rows against 32-value group g of the 8 columns' records.
// nvfp4: 16-value group G of step block bb against half h of 32-value group s (the kernel pairs
// weight values 64 bb + 16 G .. with activation values 32 s + 16 h .. of a record, s 0..7).
struct fp4_pick {
    bool nv;
    int bb, g;     // mxfp4
    int G, s, h;   // nvfp4
};

__global__ void fp4_operands_kernel(const int * xt, const int * yt, float * out, fp4_pick pk) {
    const int l = threadIdx.x, g = l / 4, t = l % 4;
    int acc[4] = {0, 0, 0, 0};
    float dx[4], dy[4];
    if (!pk.nv) {
        int a[4], b[2];
        mmq_mxfp4_q4_a(xt, 0, l, pk.bb, a);
        mmq_fp4_q4_b(yt, 0, l, pk.g, b);
        nabla_emu::mma_m16n8k32_s8(acc, a, b);
        for (int i = 0; i < 4; ++i) {
            dx[i] = mmq_mxfp4_q4_dx(xt, g + 8 * (i / 2), pk.bb);
            dy[i] = mmq_mxfp4_q4_dy(yt, 2 * t + i % 2, pk.g);
        }
    } else {
        int a0, a1, b[2];
        mmq_nvfp4_q4_a(xt, 0, l, pk.bb, pk.G, a0, a1);
        mmq_fp4_q4_b(yt, 0, l, pk.s, b);
        nabla_emu::mma_m16n8k16_s8(acc, a0, a1, b[pk.h]);
        for (int i = 0; i < 4; ++i) {
            dx[i] = mmq_nvfp4_q4_dx(xt, g + 8 * (i / 2), pk.bb, pk.G);
            dy[i] = mmq_nvfp4_q4_dy(yt, 2 * t + i % 2, 2 * pk.s + pk.h);
        }
    }
    for (int i = 0; i < 4; ++i) {
        out[(g + 8 * (i / 2)) * 8 + 2 * t + i % 2] = (float) acc[i] * dx[i] * dy[i];
    }
}

// Twice the E2M1 value of nibble n (0: low) of byte b.
double code_of(uint8_t b, int n) { return kvalues_fp4[(b >> (4 * n)) & 15]; }

TEST(CudaEmuMmaFp4, OperandsAndScalesOfTheFourBitTiles) {
    const fp4_pick picks[] = {
        {false, 0, 0, 0, 0, 0}, {false, 5, 3, 0, 0, 0}, {false, 15, 7, 0, 0, 0}, {true, 0, 0, 0, 0, 0},
        {true, 3, 0, 1, 6, 1},  {true, 7, 0, 3, 7, 1},  {true, 6, 0, 2, 5, 0},
    };
    std::mt19937 rng(11);
    std::vector<int> xt(16 * W), yt(8 * Y);
    for (int & w : xt) {
        w = (int) rng();
    }
    for (int & w : yt) {
        w = (int) rng();
    }
    const uint8_t * xb = (const uint8_t *) xt.data();
    const uint8_t * yb = (const uint8_t *) yt.data();
    for (int r = 0; r < 16; ++r) {   // scale bytes of usable size (exact, never flushed products)
        for (int j = 0; j < 16; ++j) {
            ((uint8_t *) (xt.data() + r * W + 64))[j] = (uint8_t) (116 + rng() % 24);
        }
    }
    for (int c = 0; c < 8; ++c) {
        for (int j = 0; j < 16; ++j) {
            ((uint8_t *) (yt.data() + c * Y))[j] = (uint8_t) (116 + rng() % 24);
        }
    }
    for (const fp4_pick & pk : picks) {
        SCOPED_TRACE(pk.nv ? "nvfp4 block " + std::to_string(pk.bb) + " group " + std::to_string(pk.G)
                           : "mxfp4 block " + std::to_string(pk.bb) + " group " + std::to_string(pk.g));
        std::vector<float> out(16 * 8, -1.0f);
        ASSERT_TRUE(nabla_emu::launch(fp4_operands_kernel, dim3(1), dim3(32), 0, xt.data(), yt.data(), out.data(), pk));
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 8; ++c) {
                const uint8_t * xr = xb + 4 * (r * W);
                const uint8_t * yr = yb + 4 * (c * Y);
                double sum = 0.0, sx, sy;
                if (!pk.nv) {
                    // weight block bb: code byte j of words 4 bb .. holds values j, j + 16; its
                    // exponent is byte bb of word 64; record group g: byte 16 + 16 g + j holds
                    // values 32 g + j and + 16, its exponent byte 4 (g / 2) + g mod 2
                    for (int v = 0; v < 32; ++v) {
                        sum += code_of(xr[16 * pk.bb + v % 16], v / 16) * code_of(yr[16 + 16 * pk.g + v % 16], v / 16);
                    }
                    sx = nabla_e8m0_to_fp32_half(xr[4 * 64 + pk.bb]);
                    sy = nabla_e8m0_to_fp32_half(yr[4 * (pk.g / 2) + pk.g % 2]);
                } else {
                    // weight block bb: 32 code bytes from word 8 bb, group G's eight from byte
                    // 32 bb + 8 G, byte k holding values k and k + 8; its scale byte G of word
                    // 64 + bb; record half h of group s: values 32 s + 16 h + k, scale byte 2 s + h
                    for (int v = 0; v < 16; ++v) {
                        sum +=
                            code_of(xr[32 * pk.bb + 8 * pk.G + v % 8], v / 8) * code_of(yr[16 + 16 * pk.s + v], pk.h);
                    }
                    sx = 0.5 * nabla_ue4m3_to_fp32(xr[4 * (64 + pk.bb) + pk.G]);
                    sy = 0.5 * nabla_ue4m3_to_fp32(yr[2 * pk.s + pk.h]);
                }
                EXPECT_EQ((double) out[r * 8 + c], sum * sx * sy) << "row " << r << " column " << c;
            }
        }
    }
}

}   // namespace
