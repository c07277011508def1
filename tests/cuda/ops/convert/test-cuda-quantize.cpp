// The CUDA activation quantizers without a GPU: the launchers' checks in order and launch shapes,
// the scale layout of each weight type, the instance tables (every instance a plan can name
// links), and the block functions the kernels' thread groups compute, run on the host: q8_1 rows
// against the CPU's reference quantizer bit for bit, tile blocks against a double-precision model,
// fp4 blocks decoded through the library's fp4 tables, and the few-column byte map.
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-args.h"
#include "ops/convert/cuda-quantize-kernels.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Rows of varied magnitude: uniform values times a per-block power of two, some blocks all zero.
std::vector<float> seeded_values(size_t n, uint32_t seed, size_t block) {
    // The fixed seed gives a repeatable engine sequence, so a failing block can be reproduced from
    // the seed and index that the messages print.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> ex(-12, 12);
    std::vector<float> v(n);
    // Each block draws its exponent first, so neighbouring blocks can differ in magnitude by up to
    // 2^24. That exposes a quantizer that takes its maximum over the wrong values. About one block
    // in nine is all zero, which exercises the division by a zero maximum. The inner bound j < n
    // allows a short last block.
    for (size_t b = 0; b < n; b += block) {
        const float s = std::ldexp(1.0f, ex(rng));
        const bool zero = rng() % 9 == 0;
        for (size_t j = b; j < b + block && j < n; ++j) {
            v[j] = zero ? 0.0f : u(rng) * s;
        }
    }
    return v;
}

// Reads a half from a byte offset. The memcpy keeps the read valid whatever the alignment, since
// the blocks under test are plain byte arrays.
float half_at(const uint8_t * p) {
    nabla_fp16_t h;
    memcpy(&h, p, 2);
    return nabla_fp16_to_fp32(h);
}

float f32_at(const uint8_t * p) {
    float f;
    memcpy(&f, p, 4);
    return f;
}

// |got - want| within rel of want plus abs (the half step of f16 subnormals); zeros stay zero.
void expect_rel(double want, double got, double rel, const std::string & what, double abs = 0.0) {
    // A zero target leaves no room for a relative error, so it must be met exactly, even where the
    // caller passes an absolute allowance.
    if (want == 0.0) {
        EXPECT_EQ(got, 0.0) << what;
    } else {
        EXPECT_LE(std::fabs(got - want), rel * std::fabs(want) + abs) << what << ": want " << want << " got " << got;
    }
}

// ---------------------------------------------------------------------------------------------
// checks and launch shapes
// ---------------------------------------------------------------------------------------------

TEST(CudaQuantizePlan, ScaleLayoutOfEachWeightType) {
    struct row {
        nabla_type type;
        int layout;
    };
    const row rows[] = {
        {NABLA_TYPE_Q4_1, 1},   {NABLA_TYPE_Q8_0, 0},    {NABLA_TYPE_Q2_K, 2},     {NABLA_TYPE_Q4_0, 1},
        {NABLA_TYPE_Q5_0, 0},   {NABLA_TYPE_Q5_1, 1},    {NABLA_TYPE_Q3_K, 0},     {NABLA_TYPE_Q4_K, 1},
        {NABLA_TYPE_Q5_K, 1},   {NABLA_TYPE_Q6_K, 0},    {NABLA_TYPE_IQ1_S, 1},    {NABLA_TYPE_IQ1_M, 0},
        {NABLA_TYPE_IQ1_XS, 1}, {NABLA_TYPE_IQ1_XXS, 1}, {NABLA_TYPE_IQ1_XXXS, 1}, {NABLA_TYPE_IQ2_XXS, 0},
        {NABLA_TYPE_IQ2_XS, 0}, {NABLA_TYPE_IQ2_S, 0},   {NABLA_TYPE_IQ3_XXS, 0},  {NABLA_TYPE_IQ3_S, 0},
        {NABLA_TYPE_IQ4_NL, 0}, {NABLA_TYPE_IQ4_XS, 0},  {NABLA_TYPE_MXFP4, 0},    {NABLA_TYPE_NVFP4, 0},
        {NABLA_TYPE_Q1_0, 0},   {NABLA_TYPE_Q2_0, 0},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(r.type), r.layout) << nabla_type_name(r.type);
    }
    // Types with no layout must stop the program rather than fall back to layout 0. Q8_1 is
    // refused too: it is the activation format here, not a weight type.
    expect_fatal([] { nabla_cuda_mmq_q8_1_layout(NABLA_TYPE_F16); }, "fatal error");
    expect_fatal([] { nabla_cuda_mmq_q8_1_layout(NABLA_TYPE_Q8_1); }, "fatal error");
}

void expect_shape(const nabla_cuda_quantize_plan & p, dim3 grid, dim3 block, size_t shared, const char * name) {
    EXPECT_EQ(p.grid.x, grid.x) << name;
    EXPECT_EQ(p.grid.y, grid.y) << name;
    EXPECT_EQ(p.grid.z, grid.z) << name;
    EXPECT_EQ(p.block.x, block.x) << name;
    EXPECT_EQ(p.block.y, block.y) << name;
    EXPECT_EQ(p.block.z, block.z) << name;
    EXPECT_EQ(p.nbytes_shared, shared) << name;
}

TEST(CudaQuantizePlan, LaunchShapes) {
    struct row {
        const char * name;
        std::function<nabla_cuda_quantize_plan()> plan;
        dim3 grid, block;
        size_t shared;
    };
    // Worked shapes. Rows of 4096 in thread blocks of 256 give 16 groups, and 96 values still take
    // one. Tile and mxfp4 launches count 512 values per grid row: 4096 / 512 = 8 and 3072 / 512 =
    // 6, while 768 rounds up to 2. The nvfp4 launch has one group per row, so its grid y is 2 * 3
    // = 6 planes. Thirteen few columns round up to two tiles of 8. The expert launch has 8 * 4 =
    // 32 pairs and asks for 8 * 64 + 4 = 516 shared bytes.
    const row rows[] = {
        {"q8_1 rows of 4096, 3 columns, 2 x 5 planes", [] { return nabla_cuda_plan_quantize_q8_1(4096, 3, 2, 5); },
         dim3(16, 3, 10), dim3(256, 1, 1), 0},
        {"q8_1 rows of 96: a partial block of threads", [] { return nabla_cuda_plan_quantize_q8_1(96, 1, 1, 1); },
         dim3(1, 1, 1), dim3(256, 1, 1), 0},
        {"tile blocks: ne00 4000 padded to 4096 (32 blocks a row)",
         [] { return nabla_cuda_plan_quantize_mmq_q8_1(NABLA_TYPE_Q8_0, 4000, 4096, 7, 3, 2); }, dim3(7, 8, 6),
         dim3(128, 1, 1), 0},
        {"tile blocks broadcast: one block row per token",
         [] { return nabla_cuda_plan_quantize_mmq_q8_1_bcast(NABLA_TYPE_Q4_K, 4096, 4096, 5); }, dim3(5, 8, 1),
         dim3(128, 1, 1), 0},
        {"mxfp4 blocks",
         [] { return nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_MXFP4, false, false, 2880, 3072, 4, 2, 1); },
         dim3(4, 6, 2), dim3(32, 8, 1), 0},
        {"nvfp4 blocks: one block per whole row",
         [] { return nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_NVFP4, true, true, 4096, 4096, 4, 2, 3); },
         dim3(4, 6, 1), dim3(128, 1, 1), 0},
        {"mxfp4 broadcast",
         [] { return nabla_cuda_plan_quantize_mmq_fp4_bcast(NABLA_TYPE_MXFP4, false, false, 1024, 1024, 9); },
         dim3(9, 2, 1), dim3(32, 8, 1), 0},
        {"nvfp4 broadcast",
         [] { return nabla_cuda_plan_quantize_mmq_fp4_bcast(NABLA_TYPE_NVFP4, true, false, 1024, 1024, 9); },
         dim3(9, 1, 1), dim3(128, 1, 1), 0},
        {"few columns: 13 columns launch 16 column blocks",
         [] { return nabla_cuda_plan_quantize_mmq_few_q8_1(0, 768, 13, 2, 1); }, dim3(16, 2, 2), dim3(128, 1, 1), 0},
        {"few columns grouped by expert: one block row per pair",
         [] { return nabla_cuda_plan_quantize_mmq_few_id_q8_1(1, 2048, 64, 8, 4, 49152); }, dim3(32, 4, 1),
         dim3(128, 1, 1), 8 * 64 + 4},
    };
    for (const row & r : rows) {
        expect_shape(r.plan(), r.grid, r.block, r.shared, r.name);
    }
    // The launch shape does not show which instance was chosen, so the layout and the nvfp4 and
    // aligned flags are checked on their own.
    EXPECT_EQ(nabla_cuda_plan_quantize_mmq_q8_1(NABLA_TYPE_Q2_K, 512, 512, 1, 1, 1).layout, 2);
    const nabla_cuda_quantize_plan nv =
        nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_NVFP4, true, false, 64, 512, 1, 1, 1);
    EXPECT_TRUE(nv.nvfp4);
    EXPECT_FALSE(nv.aligned);
    // The z part of the fast-division constants holds the divisor itself, here the ne2 of 3.
    EXPECT_EQ(nabla_cuda_plan_quantize_q8_1(64, 1, 3, 1).ne2_fd.z, 3u);
}

TEST(CudaQuantizePlan, ChecksInOrder) {
    struct row {
        const char * name;
        std::function<void()> call;
        std::string message;
    };
    // Several rows break two rules at once, and the expected message pins which check fires first.
    // 4098 is neither a multiple of 4 nor of 128, and must report the ne00 check. An nvfp4 row of
    // 100 without scales must report the scale before the length. The expert case with 6144
    // experts needs 8 * 6144 + 4 = 49156 bytes against a limit of 49152, so it misses by just the
    // four extra bytes. Reordering checks in a launcher therefore breaks this test.
    const row rows[] = {
        {"row length not a multiple of 32", [] { nabla_cuda_plan_quantize_q8_1(4010, 1, 1, 1); },
         assert_text("ne0 % QK8_1 == 0")},
        {"ne2 of 0", [] { nabla_cuda_plan_quantize_q8_1(64, 1, 0, 1); }, assert_text("d_64 != 0")},
        {"ne2 of 2^31 + 1", [] { nabla_cuda_plan_quantize_q8_1(64, 1, (int64_t(1) << 31) + 1, 1); },
         "undefined behavior in fastdiv"},
        {"ne00 4098: the ne00 check comes first",
         [] { nabla_cuda_plan_quantize_mmq_q8_1(NABLA_TYPE_Q8_0, 4098, 4098, 1, 1, 1); }, assert_text("ne00 % 4 == 0")},
        {"ne0 not a multiple of 128", [] { nabla_cuda_plan_quantize_mmq_q8_1(NABLA_TYPE_Q8_0, 4000, 4000, 1, 1, 1); },
         assert_text("ne0 % QK8_1_MMQ == 0")},
        {"tile blocks for f16 weights", [] { nabla_cuda_plan_quantize_mmq_q8_1(NABLA_TYPE_F16, 512, 512, 1, 1, 1); },
         "fatal error"},
        {"broadcast with ne00 4098", [] { nabla_cuda_plan_quantize_mmq_q8_1_bcast(NABLA_TYPE_Q4_0, 4098, 4608, 2); },
         assert_text("ne00 % 4 == 0")},
        {"fp4 blocks for q4_0 weights",
         [] { nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_Q4_0, true, false, 512, 512, 1, 1, 1); },
         assert_text("type_src0 == NABLA_TYPE_MXFP4 || type_src0 == NABLA_TYPE_NVFP4")},
        {"fp4 blocks of an empty row",
         [] { nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_MXFP4, false, false, 0, 0, 1, 1, 1); },
         assert_text("ne0 > 0")},
        {"nvfp4 without scales: the scale check comes first",
         [] { nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_NVFP4, false, false, 100, 512, 1, 1, 1); },
         assert_text("scale")},
        {"nvfp4 rows not a multiple of 64",
         [] { nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_NVFP4, true, false, 100, 512, 1, 1, 1); },
         assert_text("ne00 % QK_NVFP4 == 0")},
        {"mxfp4 with ne0 of 96",
         [] { nabla_cuda_plan_quantize_mmq_fp4(NABLA_TYPE_MXFP4, false, false, 96, 96, 1, 1, 1); },
         assert_text("ne0 % (2 * QK_MXFP4) == 0")},
        {"broadcast fp4 of an empty row",
         [] { nabla_cuda_plan_quantize_mmq_fp4_bcast(NABLA_TYPE_NVFP4, true, false, 64, 0, 1); },
         assert_text("ne0 > 0")},
        {"broadcast nvfp4 without scales",
         [] { nabla_cuda_plan_quantize_mmq_fp4_bcast(NABLA_TYPE_NVFP4, false, false, 100, 512, 1); },
         assert_text("scale")},
        {"broadcast fp4 for q8_0 weights",
         [] { nabla_cuda_plan_quantize_mmq_fp4_bcast(NABLA_TYPE_Q8_0, false, false, 512, 512, 1); },
         assert_text("type_src0 == NABLA_TYPE_MXFP4")},
        {"few columns of 300 values", [] { nabla_cuda_plan_quantize_mmq_few_q8_1(0, 300, 8, 1, 1); },
         assert_text("ne00 % QK_K == 0")},
        {"few columns in layout 2", [] { nabla_cuda_plan_quantize_mmq_few_q8_1(2, 512, 8, 1, 1); }, "fatal error"},
        {"few-id with 33 tokens", [] { nabla_cuda_plan_quantize_mmq_few_id_q8_1(0, 512, 8, 2, 33, 49152); },
         assert_text("n_tokens <= 32")},
        {"few-id with more experts than shared memory holds",
         [] { nabla_cuda_plan_quantize_mmq_few_id_q8_1(0, 512, 6144, 2, 4, 49152); },
         assert_text("nbytes_shared <= nabla_cuda_info().devices[nabla_cuda_get_device()].smpb")},
        {"few-id in layout 2", [] { nabla_cuda_plan_quantize_mmq_few_id_q8_1(2, 512, 8, 2, 4, 49152); }, "fatal error"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        expect_fatal(r.call, r.message);
    }
}

TEST(CudaQuantizeInstances, EveryInstanceAPlanNamesExists) {
    // Layouts 0 to 2 exist both with and without broadcast. Layout 3 must give null, so a bad
    // layout shows up as a missing instance rather than as some other kernel.
    for (int layout = 0; layout < 3; ++layout) {
        EXPECT_NE(nabla_cuda_quantize_mmq_q8_1_instance(layout, false), nullptr) << layout;
        EXPECT_NE(nabla_cuda_quantize_mmq_q8_1_instance(layout, true), nullptr) << layout;
    }
    EXPECT_EQ(nabla_cuda_quantize_mmq_q8_1_instance(3, false), nullptr);
    for (bool bcast : {false, true}) {
        EXPECT_NE(nabla_cuda_quantize_mxfp4_instance(bcast), nullptr);
        for (bool aligned : {false, true}) {
            EXPECT_NE(nabla_cuda_quantize_nvfp4_instance(bcast, aligned), nullptr);
        }
    }
    // The few-column tables stop at layout 1, in step with the few-column planners, which end in a
    // fatal error for layout 2.
    for (int layout = 0; layout < 2; ++layout) {
        EXPECT_NE(nabla_cuda_quantize_few_instance(layout), nullptr) << layout;
        EXPECT_NE(nabla_cuda_quantize_few_id_instance(layout), nullptr) << layout;
    }
    EXPECT_EQ(nabla_cuda_quantize_few_instance(2), nullptr);
    // Taking the address refers to the launch function without calling it, so the test needs no
    // GPU.
    EXPECT_NE((void *) &nabla_cuda_quantize_q8_1_launch, nullptr);
}

// ---------------------------------------------------------------------------------------------
// q8_1 rows against the library's reference quantizer
// ---------------------------------------------------------------------------------------------

TEST(CudaQuantizeBlocks, Q8_1RowsMatchTheReferenceBitForBit) {
    // 4000 values are 125 blocks of 32 and 4096 are 128, so the last three blocks are made wholly
    // of padding.
    const int64_t ne00 = 4000, ne0 = 4096;
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::vector<float> x = seeded_values(ne00, seed, 32);
        // The random zero blocks depend on the seed, so block 0 is forced to zero to make the
        // checks on got[0] hold for every seed.
        std::fill(x.begin(), x.begin() + 32, 0.0f);   // an all-zero block
        std::vector<float> padded(ne0);
        for (int64_t i = 0; i < ne0; ++i) {
            // The load helper returns zero from index ne00 on, which is why x can be shorter than
            // the padded row. Both quantizers then read the same padded values.
            padded[i] = nabla_cuda_quantize_load(x.data(), i, ne00);
        }
        std::vector<block_q8_1> want(ne0 / 32), got(ne0 / 32);
        nabla_quantize_row_q8_1_ref(padded.data(), want.data(), ne0);
        for (int64_t b = 0; b < ne0 / 32; ++b) {
            nabla_cuda_quantize_q8_1_block(padded.data() + 32 * b, &got[b]);
        }
        // Comparing raw bytes also covers the bits of the two half fields, d and s, where a
        // comparison within a tolerance would hide a different rounding.
        ASSERT_EQ(memcmp(want.data(), got.data(), want.size() * sizeof(block_q8_1)), 0) << seed;
        EXPECT_EQ(got[0].d, 0);
        EXPECT_EQ(got[0].s, 0);
        for (int j = 0; j < 32; ++j) {   // values 4000 .. 4095 are zero codes
            EXPECT_EQ(got[ne0 / 32 - 1].qs[j], 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// tile blocks against a double-precision model
// ---------------------------------------------------------------------------------------------

// The model of one group: codes x * 127 / amax rounded half away from zero, d = amax / 127.
struct group_model {
    double d;
    std::vector<int> q;
};
// Finds the largest magnitude, then scales it to 127. With amax = 2, a value of 1 gives 63.5 and
// so code 64, and -1 gives -64; d is 2 / 127. A group of zeros takes code 0 directly, because 0 *
// 127 / 0 would be NaN.
group_model model_group(const float * v, int n) {
    double amax = 0.0;
    for (int j = 0; j < n; ++j) {
        amax = std::fmax(amax, std::fabs((double) v[j]));
    }
    group_model g{amax / 127.0, std::vector<int>(n)};
    for (int j = 0; j < n; ++j) {
        g.q[j] = amax == 0.0 ? 0 : (int) std::round((double) v[j] * 127.0 / amax);
    }
    return g;
}

// Checks one 144-byte block: 16 bytes of scales, then 128 signed codes in value order. Codes must
// equal the model exactly, while scales may differ by rounding. A failed ASSERT leaves this
// function alone, so the caller goes on to the next chunk.
template <int layout> void check_chunk(const float * v, const uint8_t * block, const std::string & where) {
    const int group = layout == 2 ? 64 : 32;
    std::vector<group_model> groups;
    for (int g0 = 0; g0 < 128; g0 += group) {
        groups.push_back(model_group(v + g0, group));
    }
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ((int) (int8_t) block[16 + i], groups[i / group].q[i % group]) << where << " value " << i;
    }
    // A correctly rounded float is within 2^-24 of its value, and three such roundings are
    // allowed. A normal half adds 2^-11, half a step of its 11-bit significand.
    const double f32_rel = 3.0 * std::ldexp(1.0, -24), f16_rel = std::ldexp(1.0, -11) + f32_rel;
    // Half of the subnormal step 2^-24. Small groups need it: a maximum of 2^-12 gives d of about
    // 1.9e-6, well below 2^-14, the smallest normal half, where a relative bound no longer holds.
    const double f16_sub = std::ldexp(1.0, -25);
    // Adds up the model's codes, not the block's, so an error in the quantizer cannot cancel
    // itself out in the sums.
    auto sum_of = [&](int from, int n) {
        double s = 0;
        for (int i = from; i < from + n; ++i) {
            s += groups[i / group].q[i % group];
        }
        return s;
    };
    if (layout == 0) {
        for (int k = 0; k < 4; ++k) {
            expect_rel(groups[k].d, f32_at(block + 4 * k), f32_rel, where + " d");
        }
    } else if (layout == 1) {
        // Each group of 32 owns four bytes: d as a half, then d times the sum of its codes as a
        // half. The product gets twice the relative tolerance because it carries more than one
        // rounding.
        for (int k = 0; k < 4; ++k) {
            const double d = groups[k].d;
            expect_rel(d, half_at(block + 4 * k), f16_rel, where + " d", f16_sub);
            expect_rel(d * sum_of(32 * k, 32), half_at(block + 4 * k + 2), 2 * f16_rel, where + " d * sum", f16_sub);
        }
    } else {
        for (int h = 0; h < 2; ++h) {
            expect_rel(groups[h].d, half_at(block + 2 * h), f16_rel, where + " d", f16_sub);
        }
        // Six halves from byte 4 fill the 16-byte header. Each covers 16 values, and four of them
        // share one group of 64, hence j / 4. For j = 5 the sum runs over values 80 to 95, uses
        // the scale of group 1 and sits at byte 14. Values 96 to 127 have no stored sum.
        for (int j = 0; j < 6; ++j) {
            expect_rel(groups[j / 4].d * sum_of(16 * j, 16), half_at(block + 4 + 2 * j), 2 * f16_rel,
                       where + " partial sum", f16_sub);
        }
    }
}

template <int layout> void check_layout() {
    const int64_t ne00 = 4000, ne0 = 4096;   // padded as the product entries pad
    // Magnitudes change every 32 values, so in layout 2 a group of 64 spans two of them and must
    // take the larger maximum.
    const std::vector<float> x = seeded_values(ne00, 7 + layout, 32);
    std::vector<float> row(ne0);
    for (int64_t i = 0; i < ne0; ++i) {
        row[i] = nabla_cuda_quantize_load(x.data(), i, ne00);
    }
    // There are 32 chunks. The last one mixes data and padding: it starts at value 3968, so it
    // holds 32 real values followed by 96 zeros.
    for (int64_t c = 0; c < ne0 / QK8_1_MMQ; ++c) {
        uint8_t block[144];
        nabla_cuda_mmq_q8_1_chunk<layout>(row.data() + 128 * c, block);
        check_chunk<layout>(row.data() + 128 * c, block,
                            "layout " + std::to_string(layout) + " chunk " + std::to_string(c));
    }
    // The array starts uninitialised, so the chunk function has to write all 144 bytes itself,
    // scales and sums included, for this check to hold.
    uint8_t zero[144];
    const std::vector<float> zeros(128, 0.0f);
    nabla_cuda_mmq_q8_1_chunk<layout>(zeros.data(), zero);
    for (uint8_t b : zero) {
        ASSERT_EQ(b, 0);
    }
}

TEST(CudaQuantizeBlocks, TileBlocksMatchTheDoubleModel) {
    check_layout<0>();
    check_layout<1>();
    check_layout<2>();
}

TEST(CudaQuantizeBlocks, TileBlockPlacement) {
    // plane p starts at p * ne1 * 4 * ceil(ne0 / 512); chunk c of column i1 is block c * ne1 + i1
    EXPECT_EQ(nabla_cuda_mmq_q8_1_block_index(0, 0, 5, 4096, 7), 5);
    EXPECT_EQ(nabla_cuda_mmq_q8_1_block_index(0, 3, 5, 4096, 7), 26);
    // 4096 values take ceil(4096 / 512) = 8 rows of four blocks, so a plane of 7 columns has 7 *
    // 32 = 224 blocks. Plane 2 starts at 448, and chunk 1 adds 7, giving 455.
    EXPECT_EQ(nabla_cuda_mmq_q8_1_block_index(2, 1, 0, 4096, 7), 2 * 7 * 32 + 7);
    // 640 values need just five chunks, but the plane is padded to two whole rows of four, so
    // plane 1 starts at 3 * 8 = 24 and not at 15.
    EXPECT_EQ(nabla_cuda_mmq_q8_1_block_index(1, 0, 0, 640, 3), 3 * 4 * 2);
    // An fp4 block holds 256 values, so 4096 values take 16 blocks per column: 48 for plane 0,
    // then 3 + 2, giving 53.
    EXPECT_EQ(nabla_cuda_mmq_fp4_block_index(1, 1, 2, 4096, 3), 3 * 16 + 3 + 2);
}

// ---------------------------------------------------------------------------------------------
// fp4 blocks, decoded through the library's tables
// ---------------------------------------------------------------------------------------------

TEST(CudaQuantizeBlocks, E2M1Codes) {
    struct row {
        float v;
        uint8_t code;
    };
    // Ties go to the even code: 0.25 lies between 0 and 0.5 and gives 0, 0.75 gives 2 (the value
    // 1), 2.5 gives 4 (the value 2). Magnitudes above 6 saturate at code 7, as does NaN. Bit 3 is
    // the sign, so -0.5 is 8 + 1 = 9, but -0.2 rounds to plain 0 and not to a negative zero.
    const row rows[] = {
        {0.0f, 0},  {0.25f, 0},  {0.26f, 1}, {0.75f, 2}, {1.25f, 2},    {1.3f, 3},       {1.75f, 4},
        {2.5f, 4},  {2.6f, 5},   {3.5f, 6},  {5.0f, 6},  {5.1f, 7},     {6.0f, 7},       {100.0f, 7},
        {-0.5f, 9}, {-6.5f, 15}, {-0.2f, 0}, {NAN, 7},   {INFINITY, 7}, {-INFINITY, 15},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_fp32_to_e2m1(r.v), r.code) << r.v;
    }
}

// The decoded value is a nearest point of the scaled grid, within the format's rounding.
void expect_nearest(float x, float decoded, float unit, const std::string & where) {
    double best = INFINITY;
    // Tries all 16 codes. The table holds doubled values, hence the factor 0.5. Comparing
    // distances rather than codes accepts either neighbour on a tie, and an input beyond the grid
    // is measured against its end point.
    for (int c = 0; c < 16; ++c) {
        best = std::fmin(best, std::fabs((double) x - (double) kvalues_fp4[c] * 0.5 * unit));
    }
    EXPECT_LE(std::fabs((double) x - decoded), best + 1e-6 * std::fabs((double) x)) << where << ": x " << x;
}

TEST(CudaQuantizeBlocks, Mxfp4BlocksDecodeThroughTheLibraryTables) {
    const std::vector<float> v = seeded_values(256 * 12, 11, 32);
    for (int b = 0; b < 12; ++b) {
        const float * x = v.data() + 256 * b;
        uint8_t block[144];
        nabla_cuda_mmq_mxfp4_block(x, block);
        // Each of the four header words has two exponent bytes, for groups 2w and 2w + 1, and two
        // bytes that must be zero.
        for (int w = 0; w < 4; ++w) {
            EXPECT_EQ(block[4 * w + 2], 0);
            EXPECT_EQ(block[4 * w + 3], 0);
        }
        for (int g = 0; g < 8; ++g) {
            float amax = 0;
            for (int j = 0; j < 32; ++j) {
                amax = std::fmax(amax, std::fabs(x[32 * g + j]));
            }
            const uint8_t e = block[4 * (g / 2) + g % 2];
            // With the exponent bias of 127, adding 125 makes the scale a quarter of the power of
            // two nearest amax. For amax = 1 that is e = 125, a scale of 0.25 and a largest value
            // of 6 * 0.25 = 1.5. Rounding the logarithm keeps amax below 1.42 times that power, so
            // the group's maximum always fits the grid.
            EXPECT_EQ(e, amax == 0 ? 0 : (int) std::lround(std::log2((double) amax)) + 125);
            for (int j = 0; j < 32; ++j) {
                const int i = 32 * g + j;
                // A group has 16 bytes. Values j and j + 16 share one byte, the earlier in the low
                // half. Value 52 is j = 20 of group 1, so it is the high half of byte 16 + 16 + 4
                // = 36.
                const int code = (block[16 + 16 * g + j % 16] >> (j < 16 ? 0 : 4)) & 15;
                // The half-scale conversion cancels the doubling in the table, so no further
                // factor is needed here; the grid unit passed below is twice that half.
                const float decoded = (float) kvalues_fp4[code] * nabla_e8m0_to_fp32_half(e);
                expect_nearest(x[i], decoded, 2.0f * nabla_e8m0_to_fp32_half(e), "mxfp4 value " + std::to_string(i));
            }
        }
    }
}

TEST(CudaQuantizeBlocks, Nvfp4BlocksDecodeThroughTheLibraryTables) {
    // Magnitudes change every 16 values, matching the span of one nvfp4 scale.
    const std::vector<float> v = seeded_values(256 * 8, 12, 16);
    float amax_row = 0;
    // The row scale comes from the maximum over all eight blocks, so it must be known before the
    // first block is quantized. Scales computed block by block would not decode with one row
    // scale.
    for (float x : v) {
        amax_row = std::fmax(amax_row, std::fabs(x));
    }
    const float row_scale = nabla_cuda_nvfp4_row_scale(amax_row);
    for (int b = 0; b < 8; ++b) {
        const float * x = v.data() + 256 * b;
        uint8_t block[144];
        nabla_cuda_mmq_nvfp4_block(x, row_scale, block);
        for (int s = 0; s < 16; ++s) {
            float amax = 0;
            for (int j = 0; j < 16; ++j) {
                amax = std::fmax(amax, std::fabs(x[16 * s + j]));
            }
            const float sd = nabla_ue4m3_to_fp32(block[s]);
            EXPECT_LE(block[s], 0x7E);
            // The block scale aims to put amax on 6, the largest fp4 value. Three mantissa bits
            // round within 1 / 16 for normal scales, but below 2^-6 the steps no longer shrink, so
            // the relative check is skipped there. The values themselves are still checked against
            // the scale that was stored.
            if (amax > 0 && amax / (6.0f * row_scale) >= std::ldexp(1.0f, -6)) {   // a normal scale: 3 bits
                expect_rel(amax / (6.0 * row_scale), sd, 1.0 / 16, "nvfp4 scale " + std::to_string(s));
            }
            for (int j = 0; j < 16; ++j) {
                const int i = 16 * s + j;
                const int code = (block[nabla_cuda_fp4_byte(i)] >> nabla_cuda_fp4_shift(i)) & 15;
                const float decoded = (float) kvalues_fp4[code] * 0.5f * sd * row_scale;
                expect_nearest(x[i], decoded, sd * row_scale, "nvfp4 value " + std::to_string(i));
            }
        }
    }
    // An all-zero row gives a row scale of 0, and the block function must accept it and write zero
    // bytes instead of dividing by it.
    EXPECT_EQ(nabla_cuda_nvfp4_row_scale(0.0f), 0.0f);
    uint8_t zero[144];
    const std::vector<float> zeros(256, 0.0f);
    nabla_cuda_mmq_nvfp4_block(zeros.data(), 0.0f, zero);
    for (uint8_t b : zero) {
        EXPECT_EQ(b, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// few-column groups
// ---------------------------------------------------------------------------------------------

TEST(CudaQuantizeBlocks, FewColumnByteMapIsABijectionOnto2304Bytes) {
    // Eight columns of 256 codes take 2048 bytes. Their eight scales of four bytes each add 256,
    // which makes 2304.
    std::vector<int> hits(2304, 0);
    for (int c = 0; c < 8; ++c) {
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 2; ++b) {
                for (int d = 0; d < 2; ++d) {
                    for (int e = 0; e < 4; ++e) {
                        for (int f = 0; f < 4; ++f) {
                            // The five loop digits run i through 0 to 255 once per column. For
                            // column 1 and i = 37 the digits are a = 0, b = 1, d = 0, e = 1, f =
                            // 1, so the byte is 16 * 5 + 4 * 2 + 1 = 89.
                            const int i = 64 * a + 32 * b + 16 * d + 4 * e + f;
                            const int want = 16 * (32 * a + 4 * c + e) + 4 * (2 * b + d) + f;
                            ASSERT_EQ(nabla_cuda_few_value_byte(c, i), want) << c << " " << i;
                            ++hits[want];
                        }
                    }
                }
                // Scales follow the codes, from byte 2048. Index 2a + b numbers the groups of 32
                // values. For column 3, a = 1 and b = 1 it gives 16 * 133 + 4 * 3 = 2140, and four
                // bytes are counted from there.
                const int want = 16 * (128 + 4 * (c / 2) + a) + 4 * (2 * b + c % 2);
                ASSERT_EQ(nabla_cuda_few_scale_byte(c, 2 * a + b), want) << c;
                for (int k = 0; k < 4; ++k) {
                    ++hits[want + k];
                }
            }
        }
    }
    // A count of 0 would be a gap and 2 an overlap; exactly one hit everywhere means columns can
    // be written independently in any order.
    for (int i = 0; i < 2304; ++i) {
        ASSERT_EQ(hits[i], 1) << "byte " << i;
    }
    EXPECT_EQ(nabla_cuda_few_block_index(1, 2, 1, 3, 2), (1 * 3 + 2) * 2 + 1);
}

template <int layout> void check_few_column() {
    const std::vector<float> v = seeded_values(256 * 8, 21 + layout, 32);
    uint8_t block[2304];
    // The fill pattern gives bytes a column fails to write a known value, rather than leftovers
    // that might happen to match.
    memset(block, 0xAA, sizeof(block));
    for (int c = 0; c < 8; ++c) {
        nabla_cuda_few_column<layout>(v.data() + 256 * c, c, block);
    }
    // Checking starts after all eight columns are written, so a column that spills into an earlier
    // one's bytes is caught.
    for (int c = 0; c < 8; ++c) {   // each column holds what the tile blocks hold for its values
        for (int h = 0; h < 2; ++h) {
            uint8_t chunk[144];
            nabla_cuda_mmq_q8_1_chunk<layout>(v.data() + 256 * c + 128 * h, chunk);
            for (int i = 0; i < 128; ++i) {
                ASSERT_EQ(block[nabla_cuda_few_value_byte(c, 128 * h + i)], chunk[16 + i]) << c << " " << i;
            }
            for (int k = 0; k < 4; ++k) {
                // Scale entry 4h + k is the group's place within the column, while 4k is its place
                // in the header of the single tile block. In layout 1 the four bytes are the scale
                // and the scaled sum together.
                ASSERT_EQ(memcmp(block + nabla_cuda_few_scale_byte(c, 4 * h + k), chunk + 4 * k, 4), 0) << c;
            }
        }
    }
}

TEST(CudaQuantizeBlocks, FewColumnBlocksHoldTheTileBlockCodes) {
    check_few_column<0>();
    check_few_column<1>();
}

TEST(CudaQuantizeBlocks, FewColumnExpertTileRanks) {
    const uint32_t mask = 0x8000F0F5u;   // 11 tokens use the expert: two tiles
    EXPECT_EQ(nabla_cuda_few_id_ntiles(mask), 2);
    EXPECT_EQ(nabla_cuda_few_id_ntiles(0), 0);
    int rank = 0;
    for (int t = 0; t < 32; ++t) {
        if (mask & (1u << t)) {
            // The rank is the number of set bits below t. Token 12 has six below it, and token 31
            // has ten, which puts it in the second tile at column 2.
            EXPECT_EQ(nabla_cuda_few_id_rank(mask, t), rank++) << t;
        }
    }
}

// The expert tiles and descriptors as the kernel forms them (every pair of the batch), against the
// rule: per expert in ascending order, its tokens in ascending order, cut into tiles of 8.
TEST(CudaQuantizeBlocks, FewColumnExpertTilesAndDescriptors) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 200; ++trial) {
        const uint32_t n_tokens = 1 + rng() % 32, n_used = 1 + rng() % 6, n_experts = 1 + rng() % 10;
        // The limit is drawn without regard to the tiles needed, so some batches can have more
        // tiles than descriptors fit.
        const uint32_t max_tiles = 2 + rng() % 24;
        std::vector<int32_t> ids(n_tokens * n_used);
        for (int32_t & id : ids) {
            // Ids range from -1 to n_experts, one past either end, and a token may name the same
            // expert twice. Both cases must be handled by the mask and the join test.
            id = (int32_t) (rng() % (n_experts + 1)) - (rng() % 16 == 0 ? 1 : 0);   // some out of range
        }
        // as the kernel: masks, first tiles, then each pair's descriptor words
        std::vector<uint32_t> mask(n_experts, 0), first(n_experts);
        for (uint32_t t = 0; t < n_tokens; ++t) {
            for (uint32_t k = 0; k < n_used; ++k) {
                const int32_t e = ids[t * n_used + k];
                if (e >= 0 && (uint32_t) e < n_experts) {
                    // One bit per token, so a repeated expert counts once. This is also why a
                    // batch is held to 32 tokens.
                    mask[e] |= 1u << t;
                }
            }
        }
        const uint32_t ntiles = nabla_cuda_few_id_first_tiles(mask.data(), n_experts, first.data());
        // Ten words per tile: the expert, the columns in use, and eight pair indices. Words still
        // at -7 were never written, and the final comparison requires unused columns to stay that
        // way.
        std::vector<int32_t> got(10 * max_tiles, -7);
        // Tiles past the last real one get a count of 0, with their other words left alone. If
        // more tiles are needed than fit, this loop does not run.
        for (uint32_t t = ntiles; t < max_tiles; ++t) {
            got[10 * t + 1] = 0;
        }
        for (uint32_t t = 0; t < n_tokens; ++t) {
            for (uint32_t k = 0; k < n_used; ++k) {
                // Lets one slot per token and expert through and drops ids out of range, so
                // duplicates do not take a second column.
                if (nabla_cuda_few_id_joins(ids.data(), n_used, t, k, n_experts)) {
                    uint32_t tile;
                    int col, used;
                    nabla_cuda_few_id_describe(got.data(), mask.data(), first.data(), ids[t * n_used + k], t, k, n_used,
                                               max_tiles, &tile, &col, &used);
                }
            }
        }
        // the rule
        std::vector<int32_t> want(10 * max_tiles, -7);
        uint32_t tile = 0;
        for (uint32_t e = 0; e < n_experts; ++e) {
            std::vector<int32_t> pairs;   // the first slot of each token that chose e
            for (uint32_t t = 0; t < n_tokens; ++t) {
                for (uint32_t k = 0; k < n_used; ++k) {
                    if (ids[t * n_used + k] == (int32_t) e) {
                        pairs.push_back((int32_t) (t * n_used + k));
                        // Stopping at the first match is what makes a token join once; its pair
                        // index is t * n_used + k, so token 3, slot 1 with two slots per token is
                        // 7.
                        break;
                    }
                }
            }
            // Eleven pairs give a tile of 8 and a tile of 3. The tile counter advances even past
            // max_tiles, because ntiles must report the full need while descriptors beyond the
            // limit are dropped.
            for (size_t r = 0; r < pairs.size(); r += 8, ++tile) {
                if (tile < max_tiles) {
                    want[10 * tile] = (int32_t) e;
                    want[10 * tile + 1] = (int32_t) std::min<size_t>(8, pairs.size() - r);
                    for (size_t c = 0; c < 8 && r + c < pairs.size(); ++c) {
                        want[10 * tile + 2 + c] = pairs[r + c];
                    }
                }
            }
        }
        ASSERT_EQ(ntiles, tile) << "trial " << trial;
        for (uint32_t t = tile; t < max_tiles; ++t) {
            want[10 * t + 1] = 0;
        }
        ASSERT_EQ(got, want) << "trial " << trial;
    }
}

// The tile product's record, as the instance units read it: the activation scales under both names.
TEST(CudaMmqArgs, ActivationScalesUnderBothNames) {
    const float scales[2] = {0.5f, 2.0f};
    mmq_launch_args a;
    EXPECT_EQ(a.y_scales, nullptr);
    EXPECT_EQ(a.fusion.gate, nullptr);
    EXPECT_EQ(a.type_x, NABLA_TYPE_COUNT);
    // The value is written under one name and read back under the other through the argument
    // record, so the two names must stay tied to the same pointer.
    a.y_scale = scales;
    const nabla_cuda_mmq_args & b = a;
    EXPECT_EQ(b.y_scales, scales);
}

}   // namespace
