// The quantized tile products of mxfp4 and nvfp4 weights with 4-bit activations on an emulated
// 12.0 device (their bodies exist only in 12.x code): every width the selector picks, bounds-checked
// and plain, k-steps split between stream-k blocks, expert products and nvfp4's gate-fused tiles.
//
// The CPU multiplies fp4 weights with 8-bit activations (q8_0), not 4-bit ones, so each product is
// checked over the activations as the 4-bit quantizer rounds them (its host block functions, which
// test-cuda-emu-quantize holds to the emulated quantizer byte for byte), twice: against a
// double-precision sum of the dequantized operands, within the f32 rounding of the kernel's scaled
// block sums (one rounding per 16 values at most and a few at write-back and fix-up), and against
// the CPU's MUL_MAT (MUL_MAT_ID) of those rounded activations within the 8-bit cases' tolerance.
#include "base/nabla-quant-blocks.h"
#include "mmq-test.h"
#include "mmq/cuda-mmq-fp4.h"
#include "ops/convert/cuda-quantize-threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

constexpr nabla_type MXFP4 = NABLA_TYPE_MXFP4;
constexpr nabla_type NVFP4 = NABLA_TYPE_NVFP4;

// The emulated device as a 12.0 one while it lives (the 4-bit path is 12.x's only).
struct device_cc {
    int saved;
    explicit device_cc(int cc) : saved(nabla_emu_device_info().devices[0].cc) {
        nabla_emu_device_info().devices[0].cc = cc;
    }
    ~device_cc() { nabla_emu_device_info().devices[0].cc = saved; }
};

// One row of k activations as the 4-bit records of weight type t decode: 256-value records of
// E2M1 codes, mxfp4 style with an E8M0 exponent per 32 values, nvfp4 style with an E4M3 scale per
// 16 values relative to the row's scale. Exact in double.
std::vector<double> fp4_rounded_row(const float * v, int64_t k, nabla_type t) {
    const int64_t ne0 = (k + 511) / 512 * 512;
    std::vector<float> padded((size_t) ne0, 0.0f);
    std::copy(v, v + k, padded.begin());
    float amax = 0.0f;
    for (int64_t i = 0; i < k; ++i) {
        amax = std::fmax(amax, std::fabs(v[i]));
    }
    const float row_scale = nabla_cuda_nvfp4_row_scale(amax);
    std::vector<double> out((size_t) k);
    uint8_t rec[144];
    for (int64_t c = 0; c * 256 < k; ++c) {
        if (t == MXFP4) {
            nabla_cuda_mmq_mxfp4_block(padded.data() + 256 * c, rec);
        } else {
            nabla_cuda_mmq_nvfp4_block(padded.data() + 256 * c, row_scale, rec);
        }
        for (int i = 0; i < 256 && 256 * c + i < k; ++i) {
            const int code = (rec[nabla_cuda_fp4_byte(i)] >> nabla_cuda_fp4_shift(i)) & 15;
            const double q = kvalues_fp4[code];   // twice the E2M1 value
            const int g = i / 32;
            out[(size_t) (256 * c + i)] = t == MXFP4 ? q * nabla_e8m0_to_fp32_half(rec[4 * (g / 2) + g % 2])
                                                     : q * 0.5 * nabla_ue4m3_to_fp32(rec[i / 16]) * (double) row_scale;
        }
    }
    return out;
}

// The product in double over the dequantized weights and the rounded activations yq (y's layout),
// with the sums of the terms' magnitudes: plain products broadcast the weights over channels and
// samples; with ids, output (row, slot, token) takes expert ids[slot, token] and activation row
// slot (one per slot) or 0 (one per token).
struct reference {
    std::vector<double> sum, mag;
};

reference reference_product(const nabla_tensor * w, const nabla_tensor * y, const std::vector<double> & yq,
                            const nabla_tensor * ids, const nabla_tensor * dst) {
    std::vector<float> wf((size_t) nabla_nelements(w));
    nabla_get_type_traits(w->type)->to_float(w->data, wf.data(), nabla_nelements(w));
    const int64_t k = w->ne[0], m = w->ne[1];
    reference r;
    r.sum.assign((size_t) nabla_nelements(dst), 0.0);
    r.mag.assign(r.sum.size(), 0.0);
    auto dot = [&](int64_t wmat, int64_t row, int64_t ycol, size_t out) {
        const float * wr = wf.data() + (wmat * m + row) * k;
        const double * yr = yq.data() + ycol * k;
        for (int64_t i = 0; i < k; ++i) {
            r.sum[out] += (double) wr[i] * yr[i];
            r.mag[out] += std::fabs((double) wr[i] * yr[i]);
        }
    };
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                int64_t wmat, ycol;
                if (ids) {   // i1: slot, i2: token
                    wmat = ((const int32_t *) ((const char *) ids->data + i2 * ids->nb[1]))[i1];
                    ycol = i2 * y->ne[1] + (y->ne[1] > 1 ? i1 : 0);
                } else {
                    wmat = (i3 / (y->ne[3] / w->ne[3])) * w->ne[2] + i2 / (y->ne[2] / w->ne[2]);
                    ycol = (i3 * y->ne[2] + i2) * y->ne[1] + i1;
                }
                for (int64_t row = 0; row < m; ++row) {
                    dot(wmat, row, ycol, (size_t) (((i3 * dst->ne[2] + i2) * dst->ne[1] + i1) * m + row));
                }
            }
        }
    }
    return r;
}

// Every value within the f32 rounding of the kernel's sums of k values: its scaled block sums are
// exact, each fold rounds once (a 16-value group at the finest), then write-back and fix-up.
void expect_near_reference(const reference & ref, const float * got, int64_t k) {
    const double tol = (double) (k / 16 + 8) * std::ldexp(1.0, -24);
    int bad = 0;
    for (size_t i = 0; i < ref.sum.size(); ++i) {
        if (!(std::fabs((double) got[i] - ref.sum[i]) <= tol * ref.mag[i] + 1e-30) && bad++ < 3) {
            ADD_FAILURE() << "element " << i << " of " << ref.sum.size() << ": want " << ref.sum[i] << " got " << got[i]
                          << " (terms " << ref.mag[i] << ")";
        }
    }
    EXPECT_EQ(bad, 0);
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// One case on the 12.0 device: the selected launcher must be the 4-bit one of the case's width and
// variant; the product against the double reference and the CPU's; with a gate, the fused launch
// against SwiGLU of the two double references.
void run_q4_case(const mmq_case & r) {
    SCOPED_TRACE(std::string(r.name) + ", " + nabla_type_name(r.type));
    const emu_mmq::device_sms sms(r.nsm);
    const device_cc cc(1200);
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(256);
    nabla_context * c = ctx.get();
    std::mt19937 rng(3000u + (unsigned) r.type + (unsigned) r.m + (unsigned) r.n);
    emu_mmq::case_operands ops(c, r, rng);
    nabla_tensor *x = ops.x, *g = ops.g, *y = ops.y, *ids = ops.ids;

    // the activations as the 4-bit records hold them, in double and as an f32 tensor for the CPU
    std::vector<double> yq;
    nabla_tensor * yq_f32 = nabla_new_tensor(c, NABLA_TYPE_F32, 4, y->ne);
    nabla_tensor * yq_abs = nabla_new_tensor(c, NABLA_TYPE_F32, 4, y->ne);
    for (int64_t row = 0; row < nabla_nrows(y); ++row) {
        const std::vector<double> q = fp4_rounded_row((const float *) y->data + row * r.k, r.k, r.type);
        for (int64_t i = 0; i < r.k; ++i) {
            ((float *) yq_f32->data)[row * r.k + i] = (float) q[(size_t) i];
            ((float *) yq_abs->data)[row * r.k + i] = (float) std::fabs(q[(size_t) i]);
        }
        yq.insert(yq.end(), q.begin(), q.end());
    }
    auto product = [&](nabla_tensor * w, nabla_tensor * b) { return ops.product(c, w, b); };
    const std::vector<nabla_emu::schedule> schedules = emu_mmq::schedules_for(r);

    std::vector<reference> refs;
    for (nabla_tensor * w : {x, g}) {
        if (w == nullptr) {
            continue;
        }
        nabla_tensor * want = product(w, yq_f32);
        nabla_tensor * mag = product(emu_mm::abs_dequantized(c, w), yq_abs);
        nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
        emu_mmq::reached got;
        const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
            out->data, nabla_nbytes(out), [&] { got = emu_mmq::run_product(w, y, ids, out, nullptr); }, schedules);
        EXPECT_EQ(got.key.prec, NABLA_PREC_Q4) << "the 4-bit-activation launcher";
        EXPECT_EQ(got.key.J, r.want_J) << "the selected width";
        EXPECT_EQ(got.key.fallback, r.want_checked) << "the bounds-checked variant";
        EXPECT_FALSE(got.key.has_fusion);
        EXPECT_EQ(got.plan.config.k_tile, MMQ_FP4_Q4_KSTEP) << "the 4-bit tile configuration";
        if (r.want_split >= 0) {
            EXPECT_EQ(got.plan.fixup, r.want_split == 1)
                << "blocks sharing a tile (" << got.plan.nblocks << " blocks, " << got.plan.ntiles_dst << " tiles)";
        }
        tarn_test::cpu_compute(c, want);
        tarn_test::cpu_compute(c, mag);
        refs.push_back(reference_product(w, y, yq, ids, want));
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::string(w == x ? "product, " : "gate product, ") +
                         nabla_emu::order_name(schedules[i].ord));
            expect_near_reference(refs.back(), (const float *) runs[i].data(), r.k);
            emu_mm::expect_near_cpu(want, mag, runs[i].data(), 1e-2f);
        }
    }
    if (!r.gate) {
        return;
    }

    // the fused tiles: SwiGLU of the gate sum g and the up sum u, each within its own bound
    nabla_cuda_mm_fusion_args_host fusion;
    fusion.gate = g;
    fusion.glu_op = NABLA_GLU_OP_SWIGLU;
    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, product(x, y)->ne);
    emu_mmq::reached got;
    const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
        out->data, nabla_nbytes(out), [&] { got = emu_mmq::run_product(x, y, ids, out, &fusion); }, schedules);
    EXPECT_TRUE(got.key.has_fusion) << "the gate-fused launcher";
    EXPECT_EQ(got.key.prec, NABLA_PREC_Q4);
    EXPECT_EQ(got.key.J, r.want_J);
    const double tol = (double) (r.k / 16 + 8) * std::ldexp(1.0, -24);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string("fused, ") + nabla_emu::order_name(schedules[i].ord));
        const float * v = (const float *) runs[i].data();
        int bad = 0;
        for (size_t e = 0; e < refs[0].sum.size(); ++e) {
            const double u = refs[0].sum[e], a = refs[1].sum[e];
            const double want = silu(a) * u;
            // silu's slope stays below 1.1; its approximate exponential adds a relative 1e-5
            const double bound = 1.1 * std::fabs(u) * tol * refs[1].mag[e] + std::fabs(silu(a)) * tol * refs[0].mag[e] +
                                 1e-5 * std::fabs(want) + 1e-30;
            if (!(std::fabs((double) v[e] - want) <= bound) && bad++ < 3) {
                ADD_FAILURE() << "element " << e << ": want " << want << " got " << v[e];
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

// The narrowest listed width that reaches the fewest column tiles: n columns of one tile each, one
// k-step (rows ending inside a k-step are below); the two variants apart, so that they run side by
// side under ctest.
struct width {
    int J;
    int64_t n;
};

TEST(CudaEmuMmqFp4Q4, CheckedWidthsTheSelectorPicks) {
    const width checked[] = {{8, 7}, {16, 11}, {32, 21}, {64, 45}, {128, 97}};
    for (const width & w : checked) {
        run_q4_case({"checked width", MXFP4, 512, 40, w.n, 1, 1, 0, 0, false, routing::spread, false, w.J, true, -1, 0,
                     w.J == 8 ? 3 : 1});
    }
}

TEST(CudaEmuMmqFp4Q4, UncheckedWidthsTheSelectorPicks) {
    const width unchecked[] = {{8, 8},   {16, 16}, {24, 21}, {32, 29},  {40, 35},  {48, 41},
                               {64, 53}, {80, 67}, {96, 90}, {112, 99}, {128, 121}};
    for (const width & w : unchecked) {
        run_q4_case({"unchecked width", MXFP4, 512, 128, w.n, 1, 1, 0, 0, false, routing::spread, false, w.J, false, -1,
                     0, w.J == 8 ? 2 : 1});
    }
}

// nvfp4 at both row-tile regimes of the tile (one 16-row sub-tile a warp below width 48, two from
// it), checked and plain.
TEST(CudaEmuMmqFp4Q4, Nvfp4Widths) {
    const mmq_case cases[] = {
        {"checked, partial tiles, row ending inside a k-step", NVFP4, 768, 70, 5, 1, 1, 0, 0, false, routing::spread,
         false, 8, true, -1},
        {"checked, two row regimes", NVFP4, 512, 200, 45, 1, 1, 0, 0, false, routing::spread, false, 64, true, -1, 0,
         1},
        {"unchecked, partial column tile", NVFP4, 512, 128, 13, 1, 1, 0, 0, false, routing::spread, false, 16, false,
         -1, 0, 2},
        {"unchecked, width 48", NVFP4, 512, 128, 41, 1, 1, 0, 0, false, routing::spread, false, 48, false, -1, 0, 1},
        {"unchecked, width 128", NVFP4, 512, 128, 121, 1, 1, 0, 0, false, routing::spread, false, 128, false, -1, 0, 1},
    };
    for (const mmq_case & r : cases) {
        run_q4_case(r);
    }
}

TEST(CudaEmuMmqFp4Q4, StreamKOneColumnAndBroadcast) {
    const mmq_case cases[] = {
        // three row tiles over the two blocks: the first block ends inside the second tile
        {"three row tiles over two blocks", MXFP4, 1536, 300, 6, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1,
         0, 2},
        {"one column", NVFP4, 576, 70, 1, 1, 1, 0, 0, false, routing::spread, false, 8, true, -1, 0, 2},
        // one tile over five blocks, one k-step each: the fix-up walks four blocks back
        {"one tile over five blocks", NVFP4, 2560, 70, 5, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1, 0, 1,
         5},
        {"channels and samples broadcast", MXFP4, 512, 128, 3, 2, 2, 0, 0, false, routing::spread, false, 8, false, -1,
         1, 1},
    };
    for (const mmq_case & r : cases) {
        run_q4_case(r);
    }
}

TEST(CudaEmuMmqFp4Q4, Experts) {
    const mmq_case cases[] = {
        {"many experts with one token each", MXFP4, 512, 128, 8, 0, 1, 16, 2, false, routing::one_each, false, 8, false,
         -1, 0, 1},
        {"experts no token names, a slot repeated", NVFP4, 512, 70, 8, 0, 1, 16, 4, false, routing::spread, false, 8,
         true, -1, 0, 2},
        {"one activation row per slot, repeated slots", MXFP4, 512, 128, 6, 0, 1, 4, 3, true, routing::repeats, false,
         8, false, -1, 0, 1},
        {"one activation row per slot", NVFP4, 768, 70, 10, 0, 1, 4, 2, true, routing::spread, false, 8, true, -1, 0,
         1},
    };
    for (const mmq_case & r : cases) {
        run_q4_case(r);
    }
}

TEST(CudaEmuMmqFp4Q4, FusedGateTiles) {
    const mmq_case cases[] = {
        {"fused gate, narrow", NVFP4, 1024, 128, 5, 1, 1, 0, 0, false, routing::spread, true, 8, false, -1, 0, 2},
        {"fused gate, width 48", NVFP4, 512, 128, 41, 1, 1, 0, 0, false, routing::spread, true, 48, false, -1, 0, 1},
    };
    for (const mmq_case & r : cases) {
        run_q4_case(r);
    }
}

}   // namespace
