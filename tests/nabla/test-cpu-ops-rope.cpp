// ROPE and ROPE_BACK: every mode against a scalar model of the angle rule and the pairings, the
// round trip ROPE then ROPE_BACK, untouched elements outside the rotated run, and the refusals.
#include "op-harness.h"

#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tarn_test;

namespace {

// Operation parameters are 32-bit integers, so floats travel as their raw bits; a value conversion
// would turn a freq_scale of 0.25 into 0.
int32_t fbits(float f) {
    return (int32_t) f32_bits(f);
}

// One rotary setup. n_dims elements starting at n_offs are rotated in rows of ne0, except in mode
// 24, which rotates the whole row. sections counts pairs, not elements: {8, 8, 8, 0} covers the 24
// pairs of 48 dimensions.
struct rope_cfg {
    const char * what;
    int          mode;
    int64_t      ne0, n_dims, n_offs;
    int          sections[4];
    bool         freq_factors;
    float        freq_scale, ext_factor, attn_factor;
    bool         rounding;   // op_params[3] == 0
};

// PositionZeroKeepsValuesAndInPlaceWorks takes entry 2 by its index, so new entries are best added
// at the end.
const rope_cfg k_cfgs[] = {
    {"normal, all dims", 0, 32, 32, 0, {0, 0, 0, 0}, false, 1.0f, 0.0f, 1.0f, true},
    {"normal, partial with offset", 0, 40, 16, 6, {0, 0, 0, 0}, false, 1.0f, 0.0f, 1.0f, true},
    {"neox, partial, yarn", 2, 48, 32, 0, {0, 0, 0, 0}, true, 0.25f, 1.0f, 1.0f, true},
    {"neox, yarn unrounded, magnitude", 2, 32, 32, 0, {0, 0, 0, 0}, false, 0.5f, 0.5f, 1.3f, false},
    {"multi-section", 8, 64, 48, 0, {8, 8, 8, 0}, false, 1.0f, 0.0f, 1.0f, true},
    {"multi-section with factors", 8, 64, 64, 0, {10, 6, 8, 8}, true, 1.0f, 0.0f, 1.0f, true},
    {"vision", 24, 32, 16, 0, {4, 4, 0, 0}, false, 1.0f, 0.0f, 1.0f, true},
    {"interleaved multi-section", 40, 64, 64, 0, {12, 10, 10, 0}, false, 1.0f, 0.0f, 1.0f, true},
    {"interleaved, offset run", 40, 72, 64, 8, {24, 20, 20, 0}, false, 1.0f, 0.0f, 1.0f, true},
};

const float k_base = 10000.0f, k_beta_fast = 32.0f, k_beta_slow = 1.0f;
const int k_n_ctx_orig = 4096;

// Scalar model: the cache of one token.
std::vector<float> model_cache(const rope_cfg & c, const int32_t * pos, int64_t i2, int64_t ne2, const float * ff,
                               float sin_sign) {
    // Each pair turns slower than the one before by this factor: for 32 dimensions it is
    // 10000^(-1/16), about 0.562. The model steps the angle by repeated float multiplication
    // instead of calling powf per pair, because results are compared bit for bit and another way
    // of rounding would show.
    const float theta_scale = powf(k_base, -2.0f / (float) c.n_dims);
    float corr[2];
    nabla_rope_yarn_corr_dims((int) c.n_dims, k_n_ctx_orig, k_base, k_beta_fast, k_beta_slow, c.rounding, corr);
    auto angle = [&](float te, int64_t i0, float * cs, float * sn) {
        const float ti = te * c.freq_scale;
        float th = ti, ms = c.attn_factor;
        if (c.ext_factor != 0.0f) {
            const float y = ((float) (i0 / 2) - corr[0]) / std::max(0.001f, corr[1] - corr[0]);
            // ramp is 1 up to corr[0] and falls to 0 at corr[1]. With ext_factor 1, pairs at ramp
            // 1 keep the unscaled angle te and pairs at ramp 0 use the scaled angle ti. The 0.001
            // avoids a division by zero when both limits coincide.
            const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
            const float mix = ramp * c.ext_factor;
            th = (1.0f - mix) * ti + mix * te;
            // With freq_scale 0.25 and attn_factor 1 the magnitude is 0.1 * ln 4 + 1, about 1.139;
            // it multiplies both cosine and sine and so lengthens the rotated pair.
            ms = (0.1f * logf(1.0f / c.freq_scale) + 1.0f) * c.attn_factor;
        }
        *cs = cosf(th) * ms;
        *sn = sinf(th) * ms;
    };
    std::vector<float> cache((size_t) c.ne0);
    // Modes 8, 24 and 40 all contain bit 8 and take four positions per token; modes 0 and 2 take
    // one and are finished in this branch.
    if ((c.mode & 8) == 0) {
        float theta = (float) pos[i2];
        for (int64_t i0 = 0; i0 + 1 < c.ne0; i0 += 2) {
            // The cache spans the full row, but ff has only n_dims / 2 entries. For 48 elements
            // and 32 dimensions, pairs 16 to 23 therefore divide by 1 and do not read past its
            // end.
            const float te = ff ? theta / (i0 / 2 < c.n_dims / 2 ? ff[i0 / 2] : 1.0f) : theta;
            float cs, sn;
            angle(te, i0, &cs, &sn);
            cache[i0] = cs;
            // A negative sine turns the rotation around, which is all that separates ROPE_BACK
            // from ROPE in this model.
            cache[i0 + 1] = sn * sin_sign;
            theta *= theta_scale;
        }
        return cache;
    }
    // The positions lie in four runs of ne2 values, one run per section, so the position tensor
    // needs 4 * ne2 entries.
    const float p[4] = {(float) pos[i2], (float) pos[i2 + ne2], (float) pos[i2 + 2 * ne2], (float) pos[i2 + 3 * ne2]};
    float a[4] = {p[0], p[1], p[2], p[3]};
    const int* s = c.sections;
    const int sect = s[0] + s[1] + s[2] + s[3];
    for (int64_t i0 = 0; i0 + 1 < c.ne0; i0 += 2) {
        const int64_t sector = (i0 / 2) % sect;
        if (c.mode == 24) {
            // In mode 24 every section starts again from its plain position. With sections {4, 4,
            // 0, 0}, a[1] is reset at pair 4, and because sector wraps after 8 pairs the pattern
            // repeats for pairs 8 to 15.
            if (sector == 0) a[0] = p[0];
            else if (sector == s[0]) a[1] = p[1];
            else if (sector == s[0] + s[1]) a[2] = p[2];
            else if (sector == s[0] + s[1] + s[2]) a[3] = p[3];
        }
        int which;
        if (c.mode == 40) {
            const int64_t r = sector % 3;
            // The first three sections take turns pair by pair until one is used up, and what is
            // left goes to the fourth. With {12, 10, 10, 0}, pair 30 goes to section 0 since 30 <
            // 36, but pair 31 goes to section 3 since 31 is not below 30.
            which = (r == 1 && sector < 3 * s[1]) ? 1 : (r == 2 && sector < 3 * s[2]) ? 2 : (r == 0 && sector < 3 * s[0]) ? 0 : 3;
        } else {
            which = sector < s[0] ? 0 : sector < s[0] + s[1] ? 1 : sector < s[0] + s[1] + s[2] ? 2 : 3;
        }
        // Unlike the single-position branch, this one reads a factor for every pair of the row, so
        // a multi-section setup with factors needs n_dims equal to ne0.
        const float te = ff ? a[which] / ff[i0 / 2] : a[which];
        float cs, sn;
        angle(te, i0, &cs, &sn);
        cache[i0] = cs;
        cache[i0 + 1] = sin_sign * sn;
        // All four angles advance at every pair, whichever section was used, so outside mode 24 a
        // section starts with the frequency of its place in the row.
        for (float & v : a) v *= theta_scale;
    }
    return cache;
}

std::vector<float> model_row(const rope_cfg & c, const std::vector<float> & x, const std::vector<float> & cache) {
    std::vector<float> y = x;
    // rot reads from x and writes to y, so no pair sees values that were already rotated, and
    // elements that no pair names stay copies of the input.
    auto rot = [&](int64_t ia, int64_t ib, int64_t ci) {
        const float a = x[ia], b = x[ib];
        y[ia] = a * cache[ci] - b * cache[ci + 1];
        y[ib] = a * cache[ci + 1] + b * cache[ci];
    };
    if (c.mode == 0) {
        // Mode 0 rotates neighbours: with an offset of 6 the pairs are (6, 7), (8, 9) and so on.
        // The cache is indexed from the start of the run, so the offset does not change the
        // angles.
        for (int64_t i0 = 0; i0 < c.n_dims; i0 += 2) rot(c.n_offs + i0, c.n_offs + i0 + 1, i0);
    } else if (c.mode == 24) {
        // Partners are n_dims apart over the whole row. That works only if n_dims is half of ne0:
        // for 32 and 16 the pairs are (0, 16) to (15, 31).
        for (int64_t i0 = 0; i0 < c.ne0; i0 += 2) rot(i0 / 2, i0 / 2 + c.n_dims, i0);
    } else {
        // The remaining modes pair the two halves of the run: 32 dimensions at offset 0 give (0,
        // 16), (1, 17) up to (15, 31).
        for (int64_t i0 = 0; i0 < c.n_dims; i0 += 2) rot(c.n_offs + i0 / 2, c.n_offs + i0 / 2 + c.n_dims / 2, i0);
    }
    return y;
}

nabla_tensor * make_rope(op_ctx & oc, const rope_cfg & c, nabla_op op, nabla_tensor * x, nabla_tensor * pos,
                         nabla_tensor * ff, nabla_tensor * dst) {
    std::vector<int32_t> p(16, 0);
    p[1] = (int32_t) c.n_dims;
    p[2] = c.mode;
    // The flag is inverted on the way: 0 in this slot means that the correction limits are
    // rounded.
    p[3] = c.rounding ? 0 : 1;
    p[4] = k_n_ctx_orig;
    p[5] = fbits(k_base);
    p[6] = fbits(c.freq_scale);
    p[7] = fbits(c.ext_factor);
    p[8] = fbits(c.attn_factor);
    p[9] = fbits(k_beta_fast);
    p[10] = fbits(k_beta_slow);
    for (int i = 0; i < 4; ++i) p[11 + i] = c.sections[i];
    p[15] = (int32_t) c.n_offs;
    return oc.node(dst, op, {x, pos, ff}, p);
}

// Passes an expected float through the node's storage type, so half-precision results can be
// compared bit for bit with what the kernel was able to store.
float stored(nabla_type t, float v) {
    if (t == NABLA_TYPE_F16) return nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
    if (t == NABLA_TYPE_BF16) return nabla_bf16_to_fp32(nabla_fp32_to_bf16(v));
    return v;
}

TEST(CpuOpsRope, EveryModeMatchesModel) {
    for (const rope_cfg & c : k_cfgs) {
        for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            for (nabla_op op : {NABLA_OP_ROPE, NABLA_OP_ROPE_BACK}) {
                SCOPED_TRACE(std::string(c.what) + " " + nabla_type_name(t) + (op == NABLA_OP_ROPE ? " rope" : " back"));
                op_ctx oc(1 << 20);
                const int64_t ne1 = 3, ne2 = 5, ne3 = 2;
                nabla_tensor * x = oc.padded(t, {c.ne0, ne1, ne2, ne3}, 2);
                fill_random(x, 31, -2.0f, 2.0f);
                const int64_t npos = (c.mode & 8) ? 4 * ne2 : ne2;
                nabla_tensor * pos = oc.tensor(NABLA_TYPE_I32, {npos});
                // The positions jump about and include a negative one: -3, 34, 71, 7 and so on. A
                // kernel that mixes up tokens or assumes rising positions would not match.
                for (int64_t i = 0; i < npos; ++i) ((int32_t *) pos->data)[i] = (int32_t) (i * 37 % 101) - 3;
                nabla_tensor * ff = nullptr;
                if (c.freq_factors) {
                    ff = oc.tensor(NABLA_TYPE_F32, {c.n_dims / 2});
                    fill_random(ff, 5, 0.5f, 4.0f);
                }
                nabla_tensor * y = oc.padded(t, {c.ne0, ne1, ne2, ne3}, 4);
                make_rope(oc, c, op, x, pos, ff, y);
                expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });

                const std::vector<float> xv = read_f32(x), yv = read_f32(y);
                const std::vector<uint8_t> xb = read_bytes(x), yb = read_bytes(y);
                const size_t ts = nabla_type_size(t);
                const float sign = op == NABLA_OP_ROPE ? 1.0f : -1.0f;
                for (int64_t i3 = 0; i3 < ne3; ++i3)
                for (int64_t i2 = 0; i2 < ne2; ++i2) {
                    // The angles depend only on the token index i2, so one cache serves all rows
                    // i1 and is the same for both values of i3.
                    const std::vector<float> cache = model_cache(c, (const int32_t *) pos->data, i2, ne2,
                                                                 ff ? (const float *) ff->data : nullptr, sign);
                    for (int64_t i1 = 0; i1 < ne1; ++i1) {
                        const size_t r0 = (size_t) (((i3 * ne2 + i2) * ne1 + i1) * c.ne0);
                        const std::vector<float> row(xv.begin() + r0, xv.begin() + r0 + c.ne0);
                        const std::vector<float> want = model_row(c, row, cache);
                        for (int64_t j = 0; j < c.ne0; ++j) {
                            const bool rotated = c.mode == 24 || (j >= c.n_offs && j < c.n_offs + c.n_dims);
                            if (rotated) {
                                ASSERT_EQ(f32_bits(yv[r0 + j]), f32_bits(stored(t, want[j]))) << "row " << r0 / c.ne0 << " elem " << j;
                            } else {
                                // Elements outside the run are compared as raw bytes of the
                                // storage type, because they have to be copied and not recomputed.
                                ASSERT_EQ(0, memcmp(&yb[(r0 + j) * ts], &xb[(r0 + j) * ts], ts)) << "copied elem " << j;
                            }
                        }
                    }
                }
                EXPECT_TRUE(gaps_untouched(y));
            }
        }
    }
}

TEST(CpuOpsRope, RopeThenBackIsIdentity) {
    for (const rope_cfg & c : k_cfgs) {
        if (c.ext_factor != 0.0f || c.attn_factor != 1.0f) {
            continue;   // a magnitude factor other than 1 scales both passes
        }
        SCOPED_TRACE(c.what);
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.ne0, 4, 6});
        fill_random(x, 8);
        const int64_t npos = (c.mode & 8) ? 24 : 6;
        nabla_tensor * pos = oc.tensor(NABLA_TYPE_I32, {npos});
        for (int64_t i = 0; i < npos; ++i) ((int32_t *) pos->data)[i] = (int32_t) (i * 13 + 1);
        nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {c.ne0, 4, 6});
        make_rope(oc, c, NABLA_OP_ROPE, x, pos, nullptr, y);
        nabla_tensor * z = oc.tensor(NABLA_TYPE_F32, {c.ne0, 4, 6});
        // y is the source of z, so running the graph of z computes the forward pass and then the
        // backward pass.
        make_rope(oc, c, NABLA_OP_ROPE_BACK, y, pos, nullptr, z);
        run_graph(z, 3);
        const std::vector<float> xv = read_f32(x), zv = read_f32(z);
        for (size_t i = 0; i < xv.size(); ++i) {
            // A tolerance is needed here because cos² + sin² is not exactly 1 in float.
            ASSERT_NEAR(zv[i], xv[i], 1e-5f) << i;
        }
    }
}

TEST(CpuOpsRope, PositionZeroKeepsValuesAndInPlaceWorks) {
    op_ctx oc(1 << 20);
    const rope_cfg & c = k_cfgs[2];   // neox, partial
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.ne0, 2, 3});
    fill_random(x, 4);
    nabla_tensor * pos = oc.tensor(NABLA_TYPE_I32, {3});
    // The values have to be saved before the run, since the result is written over x.
    const std::vector<float> before = read_f32(x);
    rope_cfg plain = c;
    plain.freq_factors = false;
    // The extension has to be off: with freq_scale 0.25 it would scale values by about 1.139 even
    // at angle 0, where the rotation itself changes nothing.
    plain.ext_factor = 0.0f;
    nabla_tensor * in_place = nabla_view_tensor(oc.ctx(), x);
    make_rope(oc, plain, NABLA_OP_ROPE, x, pos, nullptr, in_place);
    run_graph(in_place, 3);
    const std::vector<float> after = read_f32(x);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i], before[i]);
    }
}

TEST(CpuOpsRope, Refusals) {
    struct bad {
        rope_cfg cfg;
        const char * message;
    };
    // Each setup is meant to trip one particular check. An offset of 18 with 16 dimensions, for
    // example, is even and fits by its dimensions alone, but ends at 34 in a row of 32. For the
    // sections, the fourth entry alone does not count.
    const bad cases[] = {
        {{"odd dims", 0, 32, 15, 0, {0}, false, 1, 0, 1, true}, "NABLA_ASSERT(n_dims % 2 == 0) failed"},
        {{"too many dims", 0, 32, 34, 0, {0}, false, 1, 0, 1, true}, "NABLA_ASSERT(n_dims <= ne0) failed"},
        {{"odd offset", 0, 32, 16, 3, {0}, false, 1, 0, 1, true}, "NABLA_ASSERT(n_offs % 2 == 0) failed"},
        {{"run past row", 0, 32, 16, 18, {0}, false, 1, 0, 1, true}, "NABLA_ASSERT(n_offs + n_dims <= ne0) failed"},
        {{"no sections", 8, 32, 32, 0, {0, 0, 0, 4}, false, 1, 0, 1, true},
         "NABLA_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0) failed"},
        {{"vision dims", 24, 32, 32, 0, {4, 4, 0, 0}, false, 1, 0, 1, true}, "NABLA_ASSERT(n_dims == ne0/2) failed"},
        {{"unknown mode", 4, 32, 32, 0, {0}, false, 1, 0, 1, true}, "rope type not supported"},
    };
    for (const bad & b : cases) {
        EXPECT_TRUE(aborts_with(
            [&] {
                op_ctx oc(1 << 20);
                nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {b.cfg.ne0, 2, 2});
                nabla_tensor * pos = oc.tensor(NABLA_TYPE_I32, {(b.cfg.mode & 8) ? 8 : 2});
                nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {b.cfg.ne0, 2, 2});
                make_rope(oc, b.cfg, NABLA_OP_ROPE, x, pos, nullptr, y);
                run_direct(nabla_compute_forward_rope, y, 2, 4096);
            },
            b.message))
            << b.cfg.what;
    }
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_I32, {8, 2});
        nabla_tensor * pos = oc.tensor(NABLA_TYPE_I32, {1});
        nabla_tensor * y = oc.tensor(NABLA_TYPE_I32, {8, 2});
        // The second parameter gives a valid n_dims of 8 for rows of 8, so it is the integer
        // element type that has to cause the abort.
        oc.node(y, NABLA_OP_ROPE, {x, pos}, {0, 8});
        run_direct(nabla_compute_forward_rope, y, 1, 4096);
    }, "fatal error"));
}

} // namespace
