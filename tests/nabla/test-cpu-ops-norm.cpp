// Normalizations against scalar models of their exact summation and rounding order, the fused
// RMS_NORM·MUL and NORM·MUL·ADD steps against the unfused nodes, and the fusion test's refusals.
#include "op-harness.h"

#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tarn_test;

namespace {

// Operator parameters are int32 slots, so a float is passed by its bit pattern; an ordinary
// conversion would turn 1e-5 into 0.
int32_t fbits(float f) {
    return (int32_t) f32_bits(f);
}

// The variance helper's order: per group of 8, (s0+s4 + s1+s5) + (s2+s6 + s3+s7) in float, widened.
double model_center_var(const std::vector<float> & x, float mean, std::vector<float> & y) {
    const size_t n = x.size();
    y.resize(n);
    double sum = 0.0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The tests compare bits, so the grouping has to be copied exactly: float addition is not
        // associative, and a plain running sum could differ in the last place.
        float sq[8];
        for (int j = 0; j < 8; ++j) {
            y[i + j] = x[i + j] - mean;
            sq[j] = y[i + j] * y[i + j];
        }
        const float t0 = sq[0] + sq[4], t1 = sq[1] + sq[5], t2 = sq[2] + sq[6], t3 = sq[3] + sq[7];
        sum += (double) ((t0 + t1) + (t2 + t3));
    }
    // Elements after the last whole group are widened and added one at a time. A row of 45 has
    // five groups of 8 and then 5 single additions; a row of 7 goes through this loop alone.
    for (; i < n; ++i) {
        y[i] = x[i] - mean;
        sum += (double) (y[i] * y[i]);
    }
    // Divides by n, not n - 1, and stays in double; the caller rounds it to float.
    return sum / (double) n;
}

std::vector<float> model_norm_row(const std::vector<float> & x, float eps) {
    double sum = 0.0;
    for (float v : x) sum += (double) v;
    // The double sum is rounded to float first and then divided in float. model_rms_scale and the
    // group norm test divide in double and round afterwards, and the orders are not
    // interchangeable when bits are compared.
    const float mean = (float) sum / (float) x.size();
    std::vector<float> y;
    const float var = (float) model_center_var(x, mean, y);
    // eps sits inside the root, so a constant row with zero variance gets a finite scale when eps
    // is positive, and its centred values stay 0.
    const float scale = 1.0f / sqrtf(var + eps);
    // Multiplies by the rounded reciprocal; dividing by the root directly could give a different
    // last bit.
    for (float & v : y) v = scale * v;
    return y;
}

// The squares summed in double in the order RMS_NORM documents: sixteen partial sums over the whole
// multiples of 16 (element i into sum i % 16), lane j of four (p[j] + p[4 + j]) + (p[8 + j] +
// p[12 + j]), the lanes as (l0 + l1) + (l2 + l3), then the rest in index order.
float model_rms_scale(const std::vector<float> & x, float eps) {
    // Each square is formed in float and only then widened to double. A row of 67 puts 64 elements
    // through the sixteen sums and adds 3 afterwards; a row of 5 skips the sums, which stay 0, and
    // uses the last loop alone.
    double p[16] = {};
    size_t i = 0;
    for (; i + 16 <= x.size(); i += 16) {
        for (size_t j = 0; j < 16; ++j)
            p[j] += (double) (x[i + j] * x[i + j]);
    }
    double l[4];
    for (int j = 0; j < 4; ++j)
        l[j] = (p[j] + p[4 + j]) + (p[8 + j] + p[12 + j]);
    double sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (; i < x.size(); ++i)
        sum += (double) (x[i] * x[i]);
    // The mean is taken in double and rounded once, and eps is added in float after that. A row of
    // zeros therefore gets the scale 1 / sqrt(eps).
    const float mean = (float) (sum / (double) x.size());
    return 1.0f / sqrtf(mean + eps);
}

// Cuts the values from read_f32 into rows of ne[0], in logical order. It does not touch the
// tensor's memory itself, so the models can use it for padded, spread and transposed tensors
// alike.
std::vector<std::vector<float>> rows_of(const nabla_tensor * t) {
    const std::vector<float> v = read_f32(t);
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < v.size(); i += (size_t) t->ne[0]) {
        rows.emplace_back(v.begin() + i, v.begin() + i + t->ne[0]);
    }
    return rows;
}

// Bit comparison tells -0 from +0 and lets a NaN match an identical NaN, which == would not. A
// failed ASSERT leaves only this helper, so the calling test goes on with its next checks.
void expect_bits(const std::vector<float> & got, const std::vector<float> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << "element " << i << ": " << got[i] << " vs " << want[i];
    }
}

TEST(CpuOpsNorm, NormMatchesModel) {
    // 1 centres to zero, 7 is shorter than a group, 8 is exactly one group, 45 leaves 5 elements
    // over and 300 leaves 4, so both loops of model_center_var are used alone and together.
    for (int64_t ne0 : {1, 7, 8, 45, 300}) {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.padded(NABLA_TYPE_F32, {ne0, 5, 3}, 2);
        fill_random(x, (uint64_t) ne0, -3.0f, 5.0f);
        nabla_tensor * y = oc.padded(NABLA_TYPE_F32, {ne0, 5, 3}, 1);
        oc.node(y, NABLA_OP_NORM, {x}, {fbits(1e-5f)});
        expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });
        std::vector<float> want;
        for (const auto & r : rows_of(x)) {
            const std::vector<float> m = model_norm_row(r, 1e-5f);
            want.insert(want.end(), m.begin(), m.end());
        }
        expect_bits(read_f32(y), want);
        // The rows of y have padding between them, so a store that runs past the end of a row is
        // caught here even when the values themselves are right.
        EXPECT_TRUE(gaps_untouched(y));
    }
    // spread elements: single-precision sums
    op_ctx oc(1 << 20);
    nabla_tensor * base = oc.tensor(NABLA_TYPE_F32, {6, 11});
    fill_random(base, 3);
    nabla_tensor * xt = nabla_transpose(oc.ctx(), base);   // [11, 6], element stride 24 bytes
    nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {11, 6});
    oc.node(y, NABLA_OP_NORM, {xt}, {fbits(1e-6f)});
    run_direct(nabla_compute_forward_norm, y, 3, 0);
    std::vector<float> want;
    for (const auto & r : rows_of(xt)) {
        // For elements that are not adjacent, the mean and the squares are both summed in float
        // and in index order. model_norm_row sums in double and by groups, so it cannot serve as
        // the reference for this layout.
        float sum = 0.0f;
        for (float v : r) sum += v;
        const float mean = sum / (float) r.size();
        float acc = 0.0f;
        std::vector<float> d(r.size());
        for (size_t i = 0; i < r.size(); ++i) {
            d[i] = r[i] - mean;
            acc += d[i] * d[i];
        }
        const float scale = 1.0f / sqrtf(acc / (float) r.size() + 1e-6f);
        for (float & v : d) want.push_back(scale * v);
    }
    expect_bits(read_f32(y), want);
}

TEST(CpuOpsNorm, RmsNormF32AndBf16MatchModel) {
    // rows with and without elements past the last multiple of 16, and shorter than 16
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_BF16})
        for (int64_t n : {67, 2048, 5}) {
            SCOPED_TRACE(testing::Message() << nabla_type_name(t) << ", rows of " << n);
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.padded(t, {n, 4, 3}, 3);
            fill_random(x, 8, -2.0f, 2.0f);
            nabla_tensor * y = oc.padded(t, {n, 4, 3}, 5);
            oc.node(y, NABLA_OP_RMS_NORM, {x}, {fbits(1e-6f)});
            expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });
            std::vector<float> want;
            for (const auto & r : rows_of(x)) {
                const float s = model_rms_scale(r, 1e-6f);
                for (float v : r) {
                    // The product is rounded to float first and to bf16 second. The scale comes
                    // from the bf16 inputs widened to float, since rows_of reads the stored
                    // values.
                    const float p = v * s;
                    want.push_back(t == NABLA_TYPE_F32 ? p : nabla_bf16_to_fp32(nabla_fp32_to_bf16(p)));
                }
            }
            expect_bits(read_f32(y), want);
            EXPECT_TRUE(gaps_untouched(y));
        }
}

TEST(CpuOpsNorm, ZeroRowsStayZeroAndNaNSpreads) {
    op_ctx oc(1 << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_BF16, {16, 2});
    std::vector<float> v(32, 0.0f);
    // Index 20 is element 4 of the second row. One NaN makes that row's sum and scale NaN, and so
    // all 16 outputs, while the first row must stay 0: its scale is 1 / sqrt(1e-5), about 316,
    // times 0.
    v[20] = NAN;
    write_f32(x, v);
    nabla_tensor * y = oc.tensor(NABLA_TYPE_BF16, {16, 2});
    oc.node(y, NABLA_OP_RMS_NORM, {x}, {fbits(1e-5f)});
    run_direct(nabla_compute_forward_rms_norm, y, 2, 0);
    const std::vector<float> out = read_f32(y);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i], 0.0f);
        EXPECT_TRUE(std::isnan(out[16 + i]));
    }
    for (nabla_op op : {NABLA_OP_NORM, NABLA_OP_L2_NORM}) {
        // z is not filled, so this relies on new tensor data starting out as zeros.
        nabla_tensor * z = oc.tensor(NABLA_TYPE_F32, {16, 2});
        nabla_tensor * zy = oc.tensor(NABLA_TYPE_F32, {16, 2});
        oc.node(zy, op, {z}, {fbits(1e-5f)});
        run_direct(op == NABLA_OP_NORM ? nabla_compute_forward_norm : nabla_compute_forward_l2_norm, zy, 2, 0);
        for (float f : read_f32(zy)) EXPECT_EQ(f, 0.0f);
    }
}

TEST(CpuOpsNorm, L2NormMatchesModel) {
    for (bool spread : {false, true}) {
        op_ctx oc(1 << 20);
        // In the spread view the elements are 8 bytes apart, so 13 of them span 100 bytes of each
        // 128-byte row, and 6 rows make the 768 bytes of a plane. A kernel that steps by 4 bytes
        // would read the gaps.
        nabla_tensor * x = spread ? oc.view(NABLA_TYPE_F32, {13, 6}, {8, 128, 768, 768}) : oc.padded(NABLA_TYPE_F32, {45, 6}, 2);
        fill_random(x, 17, -1.0f, 1.0f);
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {x->ne[0], 6});
        const float eps = 0.5f;   // large enough that short rows divide by eps
        oc.node(y, NABLA_OP_L2_NORM, {x}, {fbits(eps)});
        expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });
        std::vector<float> want;
        for (const auto & r : rows_of(x)) {
            double sum = 0.0;
            for (float v : r) sum += (double) (v * v);
            // Here eps is a lower limit on the length and is not added under the root. A sum of
            // 0.04 gives the length 0.2, which is raised to 0.5, so the scale is 2; a sum of 4
            // gives the scale 0.5 and eps plays no part.
            const float scale = 1.0f / fmaxf(sqrtf((float) sum), eps);
            for (float v : r) want.push_back(scale * v);
        }
        expect_bits(read_f32(y), want);
    }
}

TEST(CpuOpsNorm, GroupNormMatchesModel) {
    for (int groups : {3, 4, 7}) {
        op_ctx oc(1 << 20);
        const int64_t ne0 = 9, ne1 = 5, ne2 = 10, ne3 = 2;
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {ne0, ne1, ne2, ne3});
        fill_random(x, 5, -2.0f, 3.0f);
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {ne0, ne1, ne2, ne3});
        oc.node(y, NABLA_OP_GROUP_NORM, {x}, {groups, fbits(1e-6f)});
        expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });
        const std::vector<float> xv = read_f32(x);
        std::vector<float> want(xv.size());
        // Channels per group, rounded up. Ten channels in 3 groups split as 4, 4, 2 and in 4
        // groups as 3, 3, 3, 1; with 7 groups the size is 2, so five groups use up all the
        // channels and two are empty.
        const int64_t per = (ne2 + groups - 1) / groups;
        for (int g = 0; g < groups; ++g) {
            const int64_t start = g * per, end = std::min(start + per, ne2);
            // For 7 groups, group 6 would start at 12 and end at 10, which gives a negative
            // element count, so groups past the last channel are skipped before anything is
            // divided.
            if (start >= ne2) continue;
            for (int64_t i3 = 0; i3 < ne3; ++i3) {
                double sum = 0.0;
                for (int64_t i2 = start; i2 < end; ++i2)
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    // Each row is summed from zero and the row totals are then added. One running
                    // sum over the group could round differently.
                    double row = 0.0;
                    for (int64_t i0 = 0; i0 < ne0; ++i0) row += (double) xv[((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0];
                    sum += row;
                }
                const double count = (double) (ne0 * ne1 * (end - start));
                // The quotient is formed in double and rounded once, unlike the row mean in
                // model_norm_row.
                const float mean = (float) (sum / count);
                double total = 0.0;
                for (int64_t i2 = start; i2 < end; ++i2)
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    double row = 0.0;
                    for (int64_t i0 = 0; i0 < ne0; ++i0) {
                        const size_t k = (size_t) (((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0);
                        const float d = xv[k] - mean;
                        // The centred value is parked in want because the scale is not known until
                        // the whole group has been summed; the last loop multiplies it in place.
                        want[k] = d;
                        row += (double) (d * d);
                    }
                    total += row;
                }
                const float scale = 1.0f / sqrtf((float) (total / count) + 1e-6f);
                for (int64_t i2 = start; i2 < end; ++i2)
                for (int64_t k = 0; k < ne0 * ne1; ++k) {
                    float & w = want[(size_t) ((i3 * ne2 + i2) * ne1 * ne0 + k)];
                    w = w * scale;
                }
            }
        }
        expect_bits(read_f32(y), want);
    }
}

TEST(CpuOpsNorm, RmsNormBackMatchesModel) {
    op_ctx oc(1 << 20);
    nabla_tensor * dz = oc.padded(NABLA_TYPE_F32, {37, 4, 2}, 3);
    nabla_tensor * x = oc.padded(NABLA_TYPE_F32, {37, 4, 2}, 1);
    fill_random(dz, 1);
    fill_random(x, 2);
    nabla_tensor * dx = oc.tensor(NABLA_TYPE_F32, {37, 4, 2});
    const float eps = 1e-5f;
    // The source order is the incoming gradient first and the forward input second.
    oc.node(dx, NABLA_OP_RMS_NORM_BACK, {dz, x}, {fbits(eps)});
    expect_thread_invariant(oc, [&](int n) { run_graph(dx, n); });
    const auto dzr = rows_of(dz), xr = rows_of(x);
    std::vector<float> want;
    for (size_t r = 0; r < xr.size(); ++r) {
        double sxx = 0.0, sxdz = 0.0;
        for (size_t i = 0; i < xr[r].size(); ++i) {
            sxx += (double) (xr[r][i] * xr[r][i]);
            sxdz += (double) (xr[r][i] * dzr[r][i]);
        }
        const float n = (float) xr[r].size();
        const float rrms = 1.0f / sqrtf((float) sxx / n + eps);
        // The gradient is (dz - x * (x·dz) / (n * eps + x·x)) * rrms, and k holds the negated
        // quotient. With eps left out, x = {3, 4} and dz = {1, 0} give k = -3/25 = -0.12 and
        // {0.64, -0.48} before scaling. That is perpendicular to x, because changing the length of
        // x does not change a normalized row.
        const float k = (float) (-sxdz) / (n * eps + (float) sxx);
        for (size_t i = 0; i < xr[r].size(); ++i) want.push_back((k * xr[r][i] + dzr[r][i]) * rrms);
    }
    expect_bits(read_f32(dx), want);
}

// The graph loop runs RMS_NORM and the MUL reading it as one pass when it may; the result must be
// the same bits as the two nodes computed one after the other (reference mode turns fusion off).
TEST(CpuOpsNorm, FusedRmsNormMulEqualsUnfused) {
    struct fuse_case {
        const char * what;
        std::vector<int64_t> x_ne, w_ne;
        bool w_first;       // MUL(w, rms) rather than MUL(rms, w)
        bool fused;         // whether the pass may be fused
        bool extra_reader;  // the RMS_NORM result is also read by another node
    };
    // The last two cases must not fuse. In one the norm has a single row that is repeated over six
    // weight rows, so the product and the norm differ in shape. In the other a second node needs
    // the norm's own result, which a fused pass would leave unwritten.
    const fuse_case cases[] = {
        {"weight row broadcast", {64, 5, 3}, {64, 1, 1}, false, true, false},
        {"weight per plane", {40, 3, 2}, {40, 1, 2}, false, true, false},
        {"weight on the left, same shape", {24, 4}, {24, 4}, true, true, false},
        {"norm broadcast over a larger weight", {32, 1}, {32, 6}, true, false, false},
        {"norm read twice", {16, 3}, {16, 1}, false, false, true},
    };
    for (const fuse_case & fc : cases) {
        SCOPED_TRACE(fc.what);
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, fc.x_ne);
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, fc.w_ne);
        fill_random(x, 1, -2.0f, 2.0f);
        fill_random(w, 2, 0.5f, 1.5f);
        nabla_tensor * rms = nabla_rms_norm(oc.ctx(), x, 1e-6f);
        // The product takes the shape of the left operand, so the case with the larger weight
        // needs w on the left.
        nabla_tensor * mul = fc.w_first ? nabla_mul(oc.ctx(), w, rms) : nabla_mul(oc.ctx(), rms, w);
        nabla_tensor * out = mul;
        if (fc.extra_reader) {
            // Gives the norm a second reader and keeps the product in the same graph, so that
            // running out computes both.
            out = nabla_sub(oc.ctx(), nabla_sqr(oc.ctx(), mul), nabla_sqr(oc.ctx(), rms));
        }
        // Marks the norm's memory so that a later write to it can be seen. This has to come before
        // the save, because the restore must bring the marks back for the second run.
        memset(rms->data, 0x7F, nabla_nbytes(rms));
        const std::vector<uint8_t> initial = oc.save();

        run_graph(out, 3, /*use_ref=*/true);
        const std::vector<float> unfused = read_f32(mul);
        // Clears the results of the reference run, so the second run cannot pass on values left
        // over from the first.
        oc.restore(initial);
        run_graph(out, 3, /*use_ref=*/false);
        expect_bits(read_f32(mul), unfused);

        // the fused pass never writes the RMS_NORM node's own data
        const bool rms_untouched = read_bytes(rms) == std::vector<uint8_t>(nabla_nbytes(rms), 0x7F);
        // Works in both directions: a pair that may be fused but falls back to two nodes fails,
        // and so does one that is fused although it must not be.
        EXPECT_EQ(rms_untouched, fc.fused);

        // and both equal the scalar model
        const auto xr = rows_of(x);
        const std::vector<float> wv = read_f32(w);
        const std::vector<float> got = read_f32(mul);
        for (int64_t i3 = 0; i3 < mul->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < mul->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < mul->ne[1]; ++i1) {
            // The remainder maps a row of the product to the row of x it came from. With one x row
            // under six weight rows, i1 % 1 picks row 0 each time.
            const auto & r = xr[(size_t) ((i3 * x->ne[2] + i2 % x->ne[2]) * x->ne[1] + i1 % x->ne[1])];
            const float s = model_rms_scale(r, 1e-6f);
            for (int64_t i0 = 0; i0 < mul->ne[0]; ++i0) {
                const float wv_ = wv[(size_t) ((((i3 % w->ne[3]) * w->ne[2] + i2 % w->ne[2]) * w->ne[1] + i1 % w->ne[1]) * w->ne[0] + i0)];
                // The input is scaled first and weighted second. Multiplying the scale by the
                // weight beforehand would save work in a kernel but could change the last bit.
                const float want = fc.w_first ? wv_ * (r[i0] * s) : (r[i0] * s) * wv_;
                ASSERT_EQ(f32_bits(got[(size_t) (((i3 * mul->ne[2] + i2) * mul->ne[1] + i1) * mul->ne[0] + i0)]), f32_bits(want));
            }
        }
    }
}

// A layer norm with its weight and bias (NORM, MUL, ADD) runs as one pass when the two middle
// results have no other reader; either way the result is the same bits as the three nodes one
// after the other and as the scalar model.
TEST(CpuOpsNorm, FusedNormMulAddEqualsUnfused) {
    struct fuse_case {
        const char * what;
        std::vector<int64_t> x_ne, w_ne, b_ne;
        bool operands_first;   // MUL(w, norm) and ADD(b, mul) rather than the norm's result first
        int extra_reader;      // 0: none; 1: the NORM result is also read; 2: the MUL result is
        bool fused;            // whether the pass may be fused
    };
    // The 37-wide rows leave 5 elements after groups of 8. In the two refused cases one middle
    // result is needed outside the chain, so its own memory has to be filled.
    const fuse_case cases[] = {
        {"weight and bias rows broadcast", {64, 5, 3}, {64}, {64}, false, 0, true},
        {"weight and bias per plane", {40, 3, 2}, {40, 1, 2}, {40, 1, 2}, false, 0, true},
        {"operands on the left, same shape", {24, 4}, {24, 4}, {24, 4}, true, 0, true},
        {"odd row length", {37, 4}, {37}, {37}, false, 0, true},
        {"norm read twice", {16, 3}, {16}, {16}, false, 1, false},
        {"weighted norm read twice", {16, 3}, {16}, {16}, false, 2, false},
    };
    for (const fuse_case & fc : cases) {
        SCOPED_TRACE(fc.what);
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, fc.x_ne);
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, fc.w_ne);
        nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, fc.b_ne);
        fill_random(x, 3, -2.0f, 3.0f);
        fill_random(w, 4, 0.5f, 1.5f);
        fill_random(b, 5, -0.5f, 0.5f);
        nabla_tensor * norm = nabla_norm(oc.ctx(), x, 1e-5f);
        nabla_tensor * mul = fc.operands_first ? nabla_mul(oc.ctx(), w, norm) : nabla_mul(oc.ctx(), norm, w);
        nabla_tensor * add = fc.operands_first ? nabla_add(oc.ctx(), b, mul) : nabla_add(oc.ctx(), mul, b);
        nabla_tensor * out = add;
        if (fc.extra_reader != 0) {
            // extra_reader picks which middle result gets the second reader; squaring and
            // subtracting ties that reader to the sum in one graph.
            out = nabla_sub(oc.ctx(), nabla_sqr(oc.ctx(), add), nabla_sqr(oc.ctx(), fc.extra_reader == 1 ? norm : mul));
        }
        // Both middle results are marked before the save, for the same reason as in the RMS_NORM
        // test.
        memset(norm->data, 0x7F, nabla_nbytes(norm));
        memset(mul->data, 0x7F, nabla_nbytes(mul));
        const std::vector<uint8_t> initial = oc.save();

        run_graph(out, 3, /*use_ref=*/true);
        const std::vector<float> unfused = read_f32(add);
        oc.restore(initial);
        run_graph(out, 3, /*use_ref=*/false);
        expect_bits(read_f32(add), unfused);

        // the fused pass writes neither the NORM's nor the MUL's own data
        const std::vector<uint8_t> poison(nabla_nbytes(mul), 0x7F);
        // A write to either middle result makes the left side false, so a partly fused chain that
        // still stores one of them does not count as fused.
        EXPECT_EQ(read_bytes(norm) == poison && read_bytes(mul) == poison, fc.fused);

        const auto xr = rows_of(x);
        const std::vector<float> wv = read_f32(w);
        const std::vector<float> bv = read_f32(b);
        const std::vector<float> got = read_f32(add);
        // Wraps the row and plane by the tensor's own extents: a {64} weight gives its one row to
        // each position, and a {40, 1, 2} weight gives one row per plane. i0 is not wrapped, as
        // weight, bias and input rows are equally long.
        const auto at = [](const nabla_tensor * t, const std::vector<float> & v, int64_t i1, int64_t i2, int64_t i0) {
            return v[(size_t) (((i2 % t->ne[2]) * t->ne[1] + i1 % t->ne[1]) * t->ne[0] + i0)];
        };
        for (int64_t i2 = 0; i2 < add->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < add->ne[1]; ++i1) {
                // No wrapping is needed for x, since the sum has its shape in each of these cases.
                const std::vector<float> n = model_norm_row(xr[(size_t) (i2 * x->ne[1] + i1)], 1e-5f);
                for (int64_t i0 = 0; i0 < add->ne[0]; ++i0) {
                    const float want = n[(size_t) i0] * at(w, wv, i1, i2, i0) + at(b, bv, i1, i2, i0);
                    ASSERT_EQ(f32_bits(got[(size_t) ((i2 * add->ne[1] + i1) * add->ne[0] + i0)]), f32_bits(want));
                }
            }
    }
}

TEST(CpuOpsNorm, Failures) {
    // These three run through the graph loop with a type they support, so the negative eps is what
    // stops them.
    for (nabla_op op : {NABLA_OP_NORM, NABLA_OP_RMS_NORM, NABLA_OP_L2_NORM}) {
        EXPECT_TRUE(aborts_with(
            [op] {
                op_ctx oc(1 << 20);
                nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
                nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {8, 2});
                oc.node(y, op, {x}, {fbits(-1.0f)});
                run_graph(y, 1);
            },
            "NABLA_ASSERT(eps >= 0.0f) failed"))
            << nabla_op_name(op);
    }
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {8});
        nabla_tensor * rms = oc.tensor(NABLA_TYPE_F32, {8, 2});
        oc.node(rms, NABLA_OP_RMS_NORM, {x}, {fbits(-1.0f)});
        nabla_tensor * mul = oc.tensor(NABLA_TYPE_F32, {8, 2});
        oc.node(mul, NABLA_OP_MUL, {rms, w});
        // The parameters are built by hand because the fused function takes two nodes, while
        // run_direct is made for functions with one destination. The fused function must check eps
        // itself, as the plain RMS_NORM code is not called here.
        nabla_compute_params p = {0, 1, 0, nullptr, nullptr, false};
        nabla_compute_forward_rms_norm_mul(&p, rms, mul);
    }, "NABLA_ASSERT(eps >= 0.0f) failed"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F16, {8, 2});
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F16, {8, 2});
        // eps is valid here, so the abort comes from the F16 type: RMS_NORM is tested with F32 and
        // BF16 above and has to refuse this one.
        oc.node(y, NABLA_OP_RMS_NORM, {x}, {fbits(1.0f)});
        run_direct(nabla_compute_forward_rms_norm, y, 1, 0);
    }, "fatal error"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
        nabla_tensor * rms = oc.tensor(NABLA_TYPE_F32, {8, 2});
        nabla_tensor * mul = oc.tensor(NABLA_TYPE_F32, {8, 2});
        // The MUL reads x twice and not rms, so the two nodes are no pair. rms is given no
        // operator or source of its own, so the link has to be checked before the function uses
        // them.
        oc.node(mul, NABLA_OP_MUL, {x, x});
        nabla_compute_params p = {0, 1, 0, nullptr, nullptr, false};
        nabla_compute_forward_rms_norm_mul(&p, rms, mul);
    }, "NABLA_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm) failed"));
}

} // namespace
