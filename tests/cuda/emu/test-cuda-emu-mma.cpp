// The emulator's tensor-core products, matrix loads, register transpose and asynchronous copies,
// through the kernels' own wrappers where they have one, against operands placed by the PTX ISA's
// fragment layouts written out here (lane l, g = l / 4, t = l mod 4) and a direct product: every
// shape and type the kernels issue on the emulated architecture, integer sums exact, float sums
// within f32 rounding.
#include "emu-device.h"

#include "ptx/cuda-ptx-cp-async.cuh"
#include "ptx/cuda-ptx-ldmatrix.cuh"
#include "ptx/cuda-ptx-mma.cuh"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t pack8(const int8_t * v) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
        w |= (uint32_t) (uint8_t) v[j] << (8 * j);
    }
    return w;
}

uint16_t bits16(float x, bool bf) {
    uint16_t b;
    if (bf) {
        const __nv_bfloat16 h = __float2bfloat16_rn(x);
        std::memcpy(&b, &h, 2);
    } else {
        const __half h = __float2half_rn(x);
        std::memcpy(&b, &h, 2);
    }
    return b;
}

// 8-bit products: A 16 x K row-major, B K x 8 (column n at b[n * K + k]), C 16 x 8 row-major.
constexpr int K8 = 32;
__global__ void mma_s8_kernel(const int8_t * a, const int8_t * b, int * c, int shape) {
    const int l = threadIdx.x, g = l / 4, t = l % 4;
    int acc[4] = {1, -2, 3, -4};
    if (shape == 32) {   // m16n8k32: a_i row g + 8 (i mod 2), k 4t + 16 (i / 2); b_i k 4t + 16 i
        int ra[4], rb[2];
        for (int i = 0; i < 4; ++i) {
            ra[i] = (int) pack8(a + (g + 8 * (i % 2)) * K8 + 4 * t + 16 * (i / 2));
        }
        for (int i = 0; i < 2; ++i) {
            rb[i] = (int) pack8(b + g * K8 + 4 * t + 16 * i);
        }
        nabla_emu::mma_m16n8k32_s8(acc, ra, rb);
    } else if (shape == 16) {   // m16n8k16: a0 row g, a1 row g + 8, k 4t; b k 4t
        nabla_emu::mma_m16n8k16_s8(acc, (int) pack8(a + g * K8 + 4 * t), (int) pack8(a + (g + 8) * K8 + 4 * t),
                                   (int) pack8(b + g * K8 + 4 * t));
    } else {   // m8n8k16: rows 0-7 only; c0, c1 row g, columns 2t, 2t + 1
        int c2[2] = {acc[0], acc[1]};
        nabla_emu::mma_m8n8k16_s8(c2, (int) pack8(a + g * K8 + 4 * t), (int) pack8(b + g * K8 + 4 * t));
        acc[0] = c2[0], acc[1] = c2[1], acc[2] = 0, acc[3] = 0;
    }
    for (int i = 0; i < 4; ++i) {   // c_i row g + 8 (i / 2), column 2t + i mod 2
        c[(g + 8 * (i / 2)) * 8 + 2 * t + i % 2] = acc[i];
    }
}

TEST(CudaEmuMma, IntegerProductsAreExact) {
    std::mt19937 rng(3);
    std::vector<int8_t> a(16 * K8), b(8 * K8);
    for (auto & v : a) {
        v = (int8_t) rng();
    }
    for (auto & v : b) {
        v = (int8_t) rng();
    }
    const int init[4] = {1, -2, 3, -4};
    for (int shape : {32, 16, 8}) {
        SCOPED_TRACE(shape);
        const int k = shape == 32 ? 32 : 16, rows = shape == 8 ? 8 : 16;
        std::vector<int> c(16 * 8, 0);
        ASSERT_TRUE(nabla_emu::launch(mma_s8_kernel, dim3(1), dim3(32), 0, a.data(), b.data(), c.data(), shape));
        for (int r = 0; r < rows; ++r) {
            for (int n = 0; n < 8; ++n) {
                int want = init[2 * (r / 8) + n % 2];
                for (int q = 0; q < k; ++q) {
                    want += (int) a[r * K8 + q] * (int) b[n * K8 + q];
                }
                EXPECT_EQ(c[r * 8 + n], want) << "row " << r << " column " << n;
            }
        }
    }
}

// 16-bit and tf32 products: A 16 x 16 row-major, B column n at b[n * 16 + k], floats as given.
enum class fform {
    f16_f32,
    f16_f16,
    bf16_f32,
    tf32_f32
};

__global__ void mma_float_kernel(const float * a, const float * b, float * c, int form) {
    const int l = threadIdx.x, g = l / 4, t = l % 4;
    const fform f = (fform) form;
    const bool bf = f == fform::bf16_f32;
    float acc[4] = {0.5f, -0.25f, 1.0f, 2.0f};
    if (f == fform::tf32_f32) {   // a_i (g + 8 (i mod 2), t + 4 (i / 2)); b_i (k t + 4 i, column g)
        uint32_t ra[4];
        for (int i = 0; i < 4; ++i) {
            std::memcpy(&ra[i], &a[(g + 8 * (i % 2)) * 16 + t + 4 * (i / 2)], 4);
        }
        uint32_t rb0, rb1;
        std::memcpy(&rb0, &b[g * 16 + t], 4);
        std::memcpy(&rb1, &b[g * 16 + t + 4], 4);
        nabla_emu::mma_m16n8k8_tf32_f32(acc, ra, rb0, rb1);
    } else {   // a_i rows g + 8 (i mod 2), k 2t, 2t + 1 (+8 for i >= 2); b_i k 2t, 2t + 1 (+8 i)
        uint32_t ra[4], rb[2];
        for (int i = 0; i < 4; ++i) {
            const float * p = a + (g + 8 * (i % 2)) * 16 + 2 * t + 8 * (i / 2);
            ra[i] = (uint32_t) bits16(p[0], bf) | (uint32_t) bits16(p[1], bf) << 16;
        }
        for (int i = 0; i < 2; ++i) {
            const float * p = b + g * 16 + 2 * t + 8 * i;
            rb[i] = (uint32_t) bits16(p[0], bf) | (uint32_t) bits16(p[1], bf) << 16;
        }
        if (f == fform::f16_f32) {
            nabla_cuda_mma_f16_f32(acc, ra, rb[0], rb[1]);
        } else if (f == fform::bf16_f32) {
            nabla_emu::mma_m16n8k16_bf16_f32(acc, ra, rb[0], rb[1]);
        } else {
            uint32_t d[2] = {(uint32_t) bits16(acc[0], false) | (uint32_t) bits16(acc[1], false) << 16,
                             (uint32_t) bits16(acc[2], false) | (uint32_t) bits16(acc[3], false) << 16};
            nabla_cuda_mma_f16_f16(d, ra, rb[0], rb[1]);
            for (int i = 0; i < 4; ++i) {
                __half_raw h;
                h.x = (uint16_t) (d[i / 2] >> (16 * (i % 2)));
                acc[i] = __half2float(__half(h));
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        c[(g + 8 * (i / 2)) * 8 + 2 * t + i % 2] = acc[i];
    }
}

TEST(CudaEmuMma, FloatProductsWithinF32Rounding) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(16 * 16), b(8 * 16);
    for (auto & v : a) {   // values exact in f16, bf16 and tf32: 8 significant bits
        v = std::round(u(rng) * 128.0f) / 128.0f;
    }
    for (auto & v : b) {
        v = std::round(u(rng) * 128.0f) / 128.0f;
    }
    const float init[4] = {0.5f, -0.25f, 1.0f, 2.0f};
    for (fform f : {fform::f16_f32, fform::f16_f16, fform::bf16_f32, fform::tf32_f32}) {
        SCOPED_TRACE((int) f);
        const int k = f == fform::tf32_f32 ? 8 : 16;
        std::vector<float> c(16 * 8, 0.0f);
        ASSERT_TRUE(nabla_emu::launch(mma_float_kernel, dim3(1), dim3(32), 0, a.data(), b.data(), c.data(), (int) f));
        for (int r = 0; r < 16; ++r) {
            for (int n = 0; n < 8; ++n) {
                double want = init[2 * (r / 8) + n % 2];
                for (int q = 0; q < k; ++q) {
                    want += (double) a[r * 16 + q] * (double) b[n * 16 + q];
                }
                const double tol = f == fform::f16_f16 ? 4e-3 : 1e-5;
                EXPECT_NEAR(c[r * 8 + n], want, tol * std::max(1.0, std::fabs(want))) << "row " << r << " col " << n;
            }
        }
    }
}

// Four 8x8 matrices of 16-bit values in shared memory, element (m, r, c) = 1000 m + 10 r + c (as
// integers); each lane supplies row l mod 8 of matrix l / 8.
__global__ void ldmatrix_kernel(uint32_t * out, int nmat, int trans) {
    __shared__ uint16_t s[4][8][8];
    const int l = threadIdx.x;
    for (int e = l; e < 256; e += 32) {
        s[e / 64][e / 8 % 8][e % 8] = (uint16_t) (1000 * (e / 64) + 10 * (e / 8 % 8) + e % 8);
    }
    __syncwarp();
    uint32_t r[4] = {0, 0, 0, 0};
    const half * p = (const half *) &s[(l / 8) % nmat][l % 8][0];
    if (nmat == 4) {
        nabla_cuda_ldmatrix_x4(r, p, trans != 0);
    } else if (nmat == 2) {
        uint32_t r2[2];
        nabla_cuda_ldmatrix_x2(r2, p);
        r[0] = r2[0], r[1] = r2[1];
    } else {
        nabla_emu::ldmatrix(r, 1, p, false);
    }
    for (int m = 0; m < 4; ++m) {
        out[4 * l + m] = r[m];
    }
}

TEST(CudaEmuMma, MatrixLoadsFollowTheFragmentLayout) {
    for (int nmat : {1, 2, 4}) {
        for (int trans : {0, 1}) {
            if (trans && nmat != 4) {
                continue;
            }
            SCOPED_TRACE(std::to_string(nmat) + (trans ? " trans" : ""));
            std::vector<uint32_t> out(128);
            ASSERT_TRUE(nabla_emu::launch(ldmatrix_kernel, dim3(1), dim3(32), 0, out.data(), nmat, trans));
            for (int l = 0; l < 32; ++l) {
                const int g = l / 4, t = l % 4;
                for (int m = 0; m < nmat; ++m) {
                    // word t of row g, or with trans rows 2t and 2t + 1 of column g
                    const uint32_t lo = trans ? 1000 * m + 10 * (2 * t) + g : 1000 * m + 10 * g + 2 * t;
                    const uint32_t hi = trans ? 1000 * m + 10 * (2 * t + 1) + g : 1000 * m + 10 * g + 2 * t + 1;
                    EXPECT_EQ(out[4 * l + m], lo | hi << 16) << "lane " << l << " matrix " << m;
                }
            }
        }
    }
}

__global__ void movmatrix_kernel(uint32_t * out) {
    const int l = threadIdx.x, g = l / 4, t = l % 4;
    const uint32_t x = (uint32_t) (10 * g + 2 * t) | (uint32_t) (10 * g + 2 * t + 1) << 16;
    out[l] = nabla_cuda_movmatrix_trans(x);
}

TEST(CudaEmuMma, RegisterTranspose) {
    std::vector<uint32_t> out(32);
    ASSERT_TRUE(nabla_emu::launch(movmatrix_kernel, dim3(1), dim3(32), 0, out.data()));
    for (int l = 0; l < 32; ++l) {
        const int g = l / 4, t = l % 4;   // element (r, c) was 10 r + c; now word t of column g
        EXPECT_EQ(out[l], (uint32_t) (10 * (2 * t) + g) | (uint32_t) (10 * (2 * t + 1) + g) << 16) << "lane " << l;
    }
}

// Each thread copies 16 bytes to shared memory asynchronously: before the wait it still reads the
// old bytes, after it the new; commit groups complete oldest first.
__global__ void cp_async_kernel(const uint4 * src, uint4 * out) {
    __shared__ uint4 s[2][32];
    const int l = threadIdx.x;
    s[0][l] = make_uint4(7, 7, 7, 7);
    s[1][l] = make_uint4(9, 9, 9, 9);
    nabla_cuda_cp_async_16<0>(&s[0][l], &src[l]);
    out[4 * l + 0] = s[0][l];
    nabla_cuda_cp_async_wait_all();
    out[4 * l + 1] = s[0][l];
    nabla_emu::cp_async(&s[1][l], &src[32 + l], 16);
    nabla_emu::cp_async_commit();
    nabla_emu::cp_async(&s[0][l], &src[32 + l], 16);
    nabla_emu::cp_async_commit();
    nabla_emu::cp_async_wait_group(1);   // the first group only
    out[4 * l + 2] = s[1][l];
    out[4 * l + 3] = s[0][l];
    nabla_emu::cp_async_wait_group(0);
}

TEST(CudaEmuMma, AsyncCopiesLandAtTheWait) {
    std::vector<uint4> src(64), out(128);
    for (int i = 0; i < 64; ++i) {
        src[i] = make_uint4(i, i + 1, i + 2, i + 3);
    }
    ASSERT_TRUE(nabla_emu::launch(cp_async_kernel, dim3(2), dim3(32), 0, src.data(), out.data()));
    for (int l = 0; l < 32; ++l) {
        EXPECT_EQ(out[4 * l + 0].x, 7u) << "read before the wait";
        EXPECT_EQ(out[4 * l + 1].y, (unsigned) l + 1) << "read after the wait";
        EXPECT_EQ(out[4 * l + 2].z, (unsigned) (32 + l) + 2) << "the first group waited for";
        EXPECT_EQ(out[4 * l + 3].x, (unsigned) l) << "the second group still pending";
    }
}

}   // namespace
